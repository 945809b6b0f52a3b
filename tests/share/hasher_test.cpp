// The hasher's scans of a real folder: what it shares, and that it hashes only what changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "share/exclusions.h"
#include "share/hasher.h"
#include "support/text.h"
#include "tests/common/engine_environment.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// path → content digest, as the hasher's path table has it; checks the digest table agrees.
std::map<std::u16string, std::vector<uint8_t>> shared(const wHasher& hasher) {
  std::map<std::u16string, std::vector<uint8_t>> files;
  for (const auto& [path, record] : *hasher.pathSnapshot()) {
    EXPECT_EQ(record->path, path);
    files[path] = record->hash;
    const auto& sameDigest = hasher.digestSnapshot()->at(record->hash);
    EXPECT_NE(std::find(sameDigest.begin(), sameDigest.end(), record), sameDigest.end());
  }
  return files;
}

// The updater's line for "app.bin" of folder as it lies there now, listed with digest (no line end).
std::string verifiedLine(const std::u16string& folder, const std::vector<uint8_t>& digest) {
  wBeneathFile file;
  EXPECT_EQ(file.openBeneath(folder, u"app.bin"), 0u);
  const wFileIdentity& identity = file.identity();
  return toUtf8(toHex(digest)) + " " + std::to_string(identity.size) + " " + std::to_string(identity.volume) + " " +
         std::to_string(identity.file) + " " + std::to_string(identity.lastWriteTime);
}

TEST(Hasher, SharesTheFolderButItsOwnFoldersAndWhatIsExcluded) {
  TempDir folder;
  folder.write(u"app.bin", "app");
  folder.write(u"lib/a/deep.dll", "deep");
  folder.write(u"lib/copy.dll", "deep");
  folder.write(u"_update/0123", "staged");
  folder.write(u"_logs/OrxShare.log", "log");
  folder.write(u"_state/lock", "");
  folder.write(u"private/key", "secret");
  folder.write(u"notes.txt", "notes");
  wHasher hasher;
  hasher.directory = folder.file(u"");
  hasher.excluded = {u"private", u"notes.txt"};
  EXPECT_TRUE(hasher.scan());
  EXPECT_EQ(shared(hasher), (std::map<std::u16string, std::vector<uint8_t>>{
                                {u"app.bin", sha1Of("app")}, {u"lib/a/deep.dll", sha1Of("deep")}, {u"lib/copy.dll", sha1Of("deep")}}));
  EXPECT_EQ(hasher.digestSnapshot()->at(sha1Of("deep")).size(), 2u);
  EXPECT_EQ(hasher.pathSnapshot()->at(u"app.bin")->size, 3u);
}

TEST(Hasher, RescansHashOnlyWhatChanged) {
  TempDir folder;
  folder.write(u"same.txt", "same");
  folder.write(u"grows.txt", "a");
  folder.write(u"goes.txt", "gone soon");
  wHasher hasher;
  hasher.directory = folder.file(u"");
  ASSERT_TRUE(hasher.scan());
  const auto before = hasher.pathSnapshot();
  EXPECT_FALSE(hasher.scan());
  EXPECT_EQ(hasher.pathSnapshot(), before);

  folder.write(u"grows.txt", "ab");
  fs::remove(folder.path() / "goes.txt");
  folder.write(u"new/one.txt", "new");
  ASSERT_TRUE(hasher.scan());
  EXPECT_EQ(shared(hasher), (std::map<std::u16string, std::vector<uint8_t>>{
                                {u"same.txt", sha1Of("same")}, {u"grows.txt", sha1Of("ab")}, {u"new/one.txt", sha1Of("new")}}));
  // The unchanged file kept its record: it was not hashed again.
  EXPECT_EQ(hasher.pathSnapshot()->at(u"same.txt"), before->at(u"same.txt"));
}

// The updater lists the identity of every file it verified and puts in place: such a file takes the
// listed digest without being read. The listed digest here differs from the content, which shows that
// the file was not read, and that the list is trusted by identity alone.
TEST(HasherVerifiedFiles, AFileOfAListedIdentityIsTakenUnread) {
  const std::vector<uint8_t> listed = sha1Of("what the updater verified");
  const struct {
    const char* name;
    std::string before, after;  // around the line
    bool changedAfter;          // the file is rewritten once listed
    bool taken;
  } cases[] = {
      {"listed", "", "\n", false, true},
      {"among malformed lines", "garbage\n\n", "\nAB 1 2 3 4\n", false, true},
      {"changed after it was listed", "", "\n", true, false},
      {"with a field too many", "", " 7\n", false, false},
      {"without its line end", "", "", false, false},
      {"in a list over 16 MiB", "", "\n" + std::string(16 << 20, '\n'), false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir folder;
    folder.write(u"app.bin", "content");
    folder.write(u"_state/verified-files", test.before + verifiedLine(folder.file(u""), listed) + test.after);
    if (test.changedAfter) folder.write(u"app.bin", "other content");
    wHasher hasher;
    hasher.directory = folder.file(u"");
    hasher.scan();
    const std::vector<uint8_t> read = sha1Of(test.changedAfter ? "other content" : "content");
    EXPECT_EQ(shared(hasher).at(u"app.bin"), test.taken ? listed : read);
  }
}

// A list that changes is read again: a file placed by a later run is taken by its new line.
TEST(HasherVerifiedFiles, AReplacedListIsReadAgain) {
  TempDir folder;
  wHasher hasher;
  hasher.directory = folder.file(u"");
  folder.write(u"_state/verified-files", "");
  hasher.scan();
  folder.write(u"app.bin", "content");
  const std::vector<uint8_t> listed = sha1Of("listed");
  folder.write(u"_state/verified-files", verifiedLine(folder.file(u""), listed) + "\n");
  hasher.scan();
  EXPECT_EQ(shared(hasher), (std::map<std::u16string, std::vector<uint8_t>>{{u"app.bin", listed}}));
}

TEST(HasherExclusions, EntriesAreNormalisedLikeManifestNames) {
  const struct {
    std::u16string_view entry;
    std::optional<std::u16string> normalized;
  } cases[] = {
      {u"secrets", u"secrets"},
      {u"./secrets", u"secrets"},
      {u"/secrets", u"secrets"},
      {u"secrets/", u"secrets"},
      {u"local\\settings.ini", u"local/settings.ini"},
      {u"a//b/./c", u"a/b/c"},
      {u"a/../secrets", u"secrets"},
      {u"..", std::nullopt},
      {u"../outside", std::nullopt},
      {u"a/../../outside", std::nullopt},
      {u"C:/secrets", std::nullopt},
      {u"", std::nullopt},
      {u"/", std::nullopt},
      {u".", std::nullopt},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(normalizedExclusion(test.entry), test.normalized) << toUtf8(test.entry);
  }
}

// Entries as a settings file may write them; on Windows names match without regard to case, as the
// file system matches them.
TEST(HasherExclusions, ExcludeWhatTheyNameHoweverWritten) {
  TempDir folder;
  folder.write(u"app.bin", "app");
  folder.write(u"secrets/key", "secret");
  folder.write(u"local/settings.ini", "settings");
  folder.write(u"Private/token", "token");
  folder.write(u"notes.txt", "notes");
  wHasher hasher;
  hasher.directory = folder.file(u"");
  for (const std::u16string_view entry : {u"./secrets", u"/local\\settings.ini", u"x/../notes.txt", u"private"}) {
    hasher.excluded.insert(*normalizedExclusion(entry));
  }
  ASSERT_TRUE(hasher.scan());
  std::map<std::u16string, std::vector<uint8_t>> expected = {{u"app.bin", sha1Of("app")}};
#ifndef _WIN32
  expected[u"Private/token"] = sha1Of("token");
#endif
  EXPECT_EQ(shared(hasher), expected);
}

TEST(HasherExclusions, EntriesThatNameNothingAreReported) {
  TempDir folder;
  folder.write(u"secrets/key", "secret");
  folder.write(u"notes.txt", "notes");
  wHasher hasher;
  hasher.directory = folder.file(u"");
  hasher.exclusionEntries = {u"./secrets", u"notes.txt", u"missing", u"secrets/missing", u"../secrets", u"C:/notes.txt",
                             u"NOTES.TXT"};
  std::vector<std::u16string> expected = {u"missing", u"secrets/missing", u"../secrets", u"C:/notes.txt"};
#ifndef _WIN32
  expected.push_back(u"NOTES.TXT");
#endif
  EXPECT_EQ(unmatchedExclusions(hasher), expected);
}

#ifndef _WIN32
TEST(HasherVerifiedFiles, AListThatIsALinkIsNotRead) {
  TempDir folder;
  folder.write(u"app.bin", "content");
  const fs::path list = folder.write(u"elsewhere", verifiedLine(folder.file(u""), sha1Of("listed")) + "\n");
  fs::create_directory(folder.path() / "_state");
  fs::create_symlink(list, folder.path() / "_state" / "verified-files");
  wHasher hasher;
  hasher.directory = folder.file(u"");
  hasher.scan();
  EXPECT_EQ(shared(hasher).at(u"app.bin"), sha1Of("content"));
}

TEST(Hasher, DoesNotFollowSymbolicLinks) {
  TempDir outside;
  outside.write(u"secret", "outside");
  TempDir folder;
  folder.write(u"real.txt", "real");
  fs::create_symlink(outside.path() / "secret", folder.path() / "file-link");
  fs::create_directory_symlink(outside.path(), folder.path() / "folder-link");
  wHasher hasher;
  hasher.directory = folder.file(u"");
  hasher.scan();
  EXPECT_EQ(shared(hasher), (std::map<std::u16string, std::vector<uint8_t>>{{u"real.txt", sha1Of("real")}}));
}
#endif

}  // namespace
