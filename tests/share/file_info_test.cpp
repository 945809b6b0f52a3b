// The record of a file on disk: digest and size, or nothing for what is not a readable file.
#include <gtest/gtest.h>

#include <string>

#include "share/share.h"
#include "support/text.h"
#include "tests/common/engine_environment.h"
#include "tests/common/temp_dir.h"

namespace {

// Files of 0, 200000 and 3 bytes, plus a folder and a missing name; the last two must both give an
// empty digest and UINT64_MAX, yet still echo the path asked.
TEST(FileInfo, FilesHaveTheirDigestAndSizeAndAnythingElseHasNeither) {
  TempDir folder;
  const std::string big(200000, 'x');
  folder.write(u"empty", "");
  folder.write(u"big", big);
  folder.write(u"sub/inner", "abc");
  const struct {
    const char16_t* name;
    std::vector<uint8_t> hash;
    uint64_t size;
  } cases[] = {
      {u"empty", sha1Of(""), 0},
      {u"big", sha1Of(big), big.size()},
      {u"sub/inner", sha1Of("abc"), 3},
      {u"sub", {}, UINT64_MAX},
      {u"missing", {}, UINT64_MAX},
  };
  for (const auto& test : cases) {
    const std::u16string path = folder.file(test.name);
    const wHttpShare::FileInfo info = wHttpShare::fileInfoOf(path);
    EXPECT_EQ(info.path, path);
    EXPECT_EQ(info.hash, test.hash) << toUtf8(test.name);
    EXPECT_EQ(info.size, test.size) << toUtf8(test.name);
  }
}

TEST(FileInfo, ManyFilesComeBackInTheOrderAsked) {
  TempDir folder;
  std::vector<std::u16string> paths;
  // Indices with i % 7 == 3 (3, 10, 17, …) are never written, so the batch call must keep missing
  // files in their slots rather than drop them.
  for (int i = 0; i < 300; ++i) {
    const std::u16string name = fromUtf8("file" + std::to_string(i));
    // File i holds i*37 copies of byte i: file 0 is empty, file 5 is 185 bytes.
    if (i % 7 != 3) folder.write(name, std::string(static_cast<size_t>(i * 37), static_cast<char>(i)));
    paths.push_back(folder.file(name));
  }
  const std::vector<wHttpShare::FileInfo> infos = wHttpShare::fileInfosOf(paths);
  ASSERT_EQ(infos.size(), paths.size());
  for (int i = 0; i < 300; ++i) {
    // The single-file call serves as the reference digest, so the batch and one-by-one results
    // must agree for every index.
    const wHttpShare::FileInfo one = wHttpShare::fileInfoOf(paths[i]);
    EXPECT_EQ(infos[i].path, paths[i]);
    EXPECT_EQ(infos[i].hash, one.hash) << i;
    EXPECT_EQ(infos[i].size, i % 7 == 3 ? UINT64_MAX : uint64_t(i) * 37) << i;
  }
}

}  // namespace
