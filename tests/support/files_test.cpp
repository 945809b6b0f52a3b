/*
 * Exercises the wFile wrapper and the free file helpers: creation dispositions, positional and
 * current-position transfers, directory creation and removal, wildcard listing of ModuleDirectory,
 * last-write times and path joining. The Files fixture points the process-wide ModuleDirectory at
 * a fresh TempDir for each test and restores it afterwards, so listModuleDirectory sees only what
 * that test wrote. Helpers open files inside that folder and turn listings into sorted names or
 * single entries for comparison.
 */
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/errors.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class Files : public testing::Test {
protected:
  // ModuleDirectory is global state read by listModuleDirectory. Saving it first lets TearDown put
  // it back, so later tests are not left pointing at a removed folder.
  void SetUp() override {
    savedModuleDirectory_ = ModuleDirectory;
    ModuleDirectory = dir.path().u16string();
  }
  void TearDown() override { ModuleDirectory = savedModuleDirectory_; }

  // Fixes every open argument except the disposition, so the cases that use it differ in that
  // alone. The name is resolved inside the fixture's temporary folder.
  uint32_t openForReadWrite(wFile& file, std::u16string_view name, uint32_t disposition) {
    return file.open(dir.file(name), true, true, true, false, false, disposition, 0);
  }

  TempDir dir;

private:
  std::u16string savedModuleDirectory_;
};

std::vector<std::u16string> sortedNames(const std::vector<wDirectoryEntry>& entries) {
  std::vector<std::u16string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Returns a pointer into the given vector, usable only while that vector lives unchanged. Returns
// nullptr when no entry has exactly that name.
const wDirectoryEntry* findEntry(const std::vector<wDirectoryEntry>& entries, std::u16string_view name) {
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.name == name; });
  return found == entries.end() ? nullptr : &*found;
}

// 2020-01-02 03:04:05.1234567 UTC in 100 ns units since 1601.
constexpr wFileTime kSomeFileTime = (13222407845ull * 10000000ull) + 1234567;

}  // namespace

TEST_F(Files, ClosedFileRefusesEveryOperation) {
  wFile file;
  char byte = 0;
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(file.size(), kUnknownSize);
  EXPECT_EQ(file.flush(), kErrorInvalidHandle);
  const wTransferResult result = file.transfer(kTransferRead, 0, &byte, 1);
  EXPECT_EQ(result.error, kErrorInvalidHandle);
  EXPECT_EQ(result.transferred, 0u);
  // The handle is checked before the length, so even a zero-byte transfer on a closed file fails.
  EXPECT_EQ(file.transfer(kTransferRead, 0, &byte, 0).error, kErrorInvalidHandle);
  // close on a file that was never opened is allowed and leaves the path empty.
  file.close();
  EXPECT_TRUE(file.path().empty());
}

TEST_F(Files, TransferChecksItsArgumentsInOrder) {
  wFile file;
  ASSERT_EQ(openForReadWrite(file, u"data", kCreateAlways), 0u);
  char byte = 0;
  const struct {
    uint32_t kind;
    void* buffer;
    uint32_t length;
    uint32_t error;
  } cases[] = {
      {kTransferRead, nullptr, 0, kErrorInvalidParameter},
      {kTransferWrite, nullptr, 5, kErrorInvalidParameter},
      {kTransferWrite, &byte, 0, 0},
      {7, &byte, 0, 0},
  };
  // The cases show the order of checks. A null buffer fails with kErrorInvalidParameter before the
  // length is looked at, even with length 0. A non-null buffer with length 0 succeeds without
  // transferring anything, even for the unknown kind 7.
  for (const auto& c : cases) {
    const wTransferResult result = file.transfer(c.kind, 0, c.buffer, c.length);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.transferred, 0u);
  }
  EXPECT_EQ(file.size(), 0u) << "a zero-length write does not touch the file";
  try {
    // Only with a nonzero length is the kind examined, and an unknown kind is thrown as its own
    // uint32_t value.
    file.transfer(7, 0, &byte, 1);
    ADD_FAILURE() << "an unknown kind must throw";
  } catch (uint32_t kind) {
    EXPECT_EQ(kind, 7u);
  }
  try {
    // unsupported throws a fixed code, compared here as a literal.
    file.unsupported();
    ADD_FAILURE() << "slot 7 must throw";
  } catch (uint32_t code) {
    EXPECT_EQ(code, 0x91223569u);
  }
}

TEST_F(Files, ReadsAndWritesAtOffsetsAndAtTheCurrentPosition) {
  wFile file;
  // A non-ASCII name checks that UTF-16 paths survive the conversion to the native form and come
  // back unchanged from path().
  const std::u16string path = dir.file(u"\uD30C\uC77C.bin");
  ASSERT_EQ(file.open(path, true, true, true, false, false, kCreateNew, 0), 0u);
  EXPECT_TRUE(file.isOpen());
  EXPECT_EQ(file.path(), path);
  EXPECT_NE(file.nativeHandle(), kNoFile);

  char hello[] = {'h', 'e', 'l', 'l', 'o'};
  char xy[] = {'X', 'Y'};
  char bang[] = {'!'};
  EXPECT_EQ(file.transfer(kTransferWrite, 0, hello, 5).transferred, 5u);
  // Traced: hello at offset 0, then XY at offset 1, gives hXYlo and leaves the current position at
  // 3. So "!" at kCurrentPosition overwrites the second l, giving hXY!o, still five bytes.
  EXPECT_EQ(file.transfer(kTransferWrite, 1, xy, 2).transferred, 2u);
  EXPECT_EQ(file.transfer(kTransferWrite, kCurrentPosition, bang, 1).transferred, 1u);
  EXPECT_EQ(file.flush(), 0u);
  EXPECT_EQ(file.size(), 5u);

  char read[8] = {};
  wTransferResult result = file.transfer(kTransferRead, 0, read, sizeof(read));
  EXPECT_EQ(result.error, 0u);
  EXPECT_EQ(std::string(read, result.transferred), "hXY!o");
  // The read at offset 0 moved the current position to the end (5), so a current-position read
  // returns no bytes and no error.
  result = file.transfer(kTransferRead, kCurrentPosition, read, sizeof(read));
  EXPECT_EQ(result.error, 0u);
  EXPECT_EQ(result.transferred, 0u) << "at the end of the file";

  file.close();
  EXPECT_FALSE(file.isOpen());
  EXPECT_TRUE(file.path().empty());
  // A second close is a no-op.
  file.close();
  EXPECT_EQ(readFile(fs::path(path)), "hXY!o");
}

TEST_F(Files, CreationDispositionsActAsOnWindows) {
  const struct {
    uint32_t disposition;
    bool exists;
    uint32_t error;
    uint64_t sizeAfter;  // of the file on disk, kUnknownSize when there is none
  } cases[] = {
      {kCreateNew, true, 80, 5},       {kCreateNew, false, 0, 0},
      {kCreateAlways, true, 0, 0},     {kCreateAlways, false, 0, 0},
      {kOpenExisting, true, 0, 5},     {kOpenExisting, false, 2, kUnknownSize},
      {kOpenAlways, true, 0, 5},       {kOpenAlways, false, 0, 0},
      {kTruncateExisting, true, 0, 0}, {kTruncateExisting, false, 2, kUnknownSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " on a file" : " on nothing"));
    const fs::path path = dir.path() / "subject";
    // Each case starts from a clean slate: the subject is removed and, when the case wants a file,
    // rewritten with five bytes. So a sizeAfter of 5 means the content was kept, and 0 means it
    // was truncated or newly created.
    fs::remove(path);
    if (c.exists) dir.write(u"subject", "12345");
    wFile file;
    EXPECT_EQ(openForReadWrite(file, u"subject", c.disposition), c.error);
    EXPECT_EQ(file.isOpen(), c.error == 0);
    file.close();
    std::error_code missing;
    // The error_code overload of file_size does not throw for a missing file. A set error maps to
    // kUnknownSize, matching the cases where open failed and nothing was created.
    const uint64_t size = fs::file_size(path, missing);
    EXPECT_EQ(missing ? kUnknownSize : size, c.sizeAfter);
  }
}

TEST_F(Files, OpenFailsOnAMissingFolderAndOnADirectory) {
  wFile file;
  // A missing parent folder gives 3, distinct from the 2 that kOpenExisting returns on a missing
  // file.
  EXPECT_EQ(openForReadWrite(file, u"missing/file", kCreateAlways), 3u);
  fs::create_directory(dir.path() / "folder");
  // Opening a directory as a file fails with kErrorAccessDenied and leaves the wFile closed.
  EXPECT_EQ(file.open(dir.file(u"folder"), true, false, true, false, false, kOpenExisting, 0), kErrorAccessDenied);
  EXPECT_FALSE(file.isOpen());
}

TEST_F(Files, CreateDirectoriesMakesEveryMissingFolder) {
  const std::u16string nested = dir.file(u"a/b/\uD3F4\uB354");
  EXPECT_EQ(createDirectories(nested), 0u);
  EXPECT_TRUE(fs::is_directory(fs::path(nested)));
  // createDirectories is idempotent: a folder that already exists is not an error.
  EXPECT_EQ(createDirectories(nested), 0u) << "an existing folder is success";
  dir.write(u"file", "x");
  // A path that runs through a regular file cannot be created and reports 3, like a missing folder
  // does for open.
  EXPECT_EQ(createDirectories(dir.file(u"file/below")), 3u);
}

TEST_F(Files, RemoveAllRemovesFilesFoldersAndTrees) {
  dir.write(u"file", "x");
  fs::create_directory(dir.path() / "empty");
  dir.write(u"tree/a/b/c.txt", "c");
  dir.write(u"tree/d.txt", "d");
  // A single file, an empty folder and a whole tree are each removed, and a missing path also
  // returns 0, so all four names succeed.
  for (const std::u16string_view name : {u"file", u"empty", u"tree", u"missing"}) {
    EXPECT_EQ(removeAll(dir.file(name)), 0u) << fs::path(name);
    EXPECT_FALSE(fs::exists(fs::path(dir.file(name))));
  }
}

TEST_F(Files, ListsTheModuleDirectoryByPattern) {
  dir.write(u"a.txt", "abc");
  dir.write(u"b.log", "");
  dir.write(u"abc", "");
  dir.write(u"\uD55C.txt", "");
  fs::create_directory(dir.path() / "sub");
  const struct {
    std::u16string pattern;
    std::vector<std::u16string> names;
  } cases[] = {
      {u"*", {u"a.txt", u"abc", u"b.log", u"sub", u"\uD55C.txt"}},
      {u"*.txt", {u"a.txt", u"\uD55C.txt"}},
      {u"a?c", {u"abc"}},
      {u"sub", {u"sub"}},
      {u"none*", {}},
  };
  // "*" lists folders as well as files. "a?c" needs exactly one character between a and c, so only
  // abc matches.
  for (const auto& c : cases) EXPECT_EQ(sortedNames(listModuleDirectory(c.pattern)), c.names) << fs::path(c.pattern);

  const auto entries = listModuleDirectory(u"*");
  const wDirectoryEntry* file = findEntry(entries, u"a.txt");
  const wDirectoryEntry* folder = findEntry(entries, u"sub");
  ASSERT_TRUE(file && folder);
  EXPECT_EQ(file->size, 3u);
  EXPECT_EQ(file->attributes & kAttributeDirectory, 0u);
  // Size, attributes and time come from the listing itself. Its last-write time must agree with
  // the separate lastWriteTime query.
  EXPECT_EQ(file->lastWriteTime, lastWriteTime(dir.file(u"a.txt")));
  EXPECT_NE(folder->attributes & kAttributeDirectory, 0u);
}

TEST_F(Files, ListingAMissingModuleDirectoryIsEmpty) {
  // A folder that does not exist gives an empty listing rather than an error.
  ModuleDirectory = dir.file(u"gone");
  EXPECT_TRUE(listModuleDirectory(u"*").empty());
}

TEST(Wildcard, MatchesStarsAndQuestionMarks) {
  const struct {
    std::u16string_view pattern, name;
    bool matches;
  } cases[] = {
      {u"*", u"", true},
      {u"*", u"anything", true},
      {u"", u"", true},
      {u"", u"a", false},
      {u"a?c", u"abc", true},
      {u"a?c", u"ac", false},
      {u"*.txt", u"a.txt", true},
      {u"*.txt", u"a.txt.bak", false},
      {u"*a", u"*ba", true},
      {u"a*b*c", u"aXbYbZc", true},
      {u"a*b*c", u"aXbYbZ", false},
      {u"??", u"\uD55C\uAE00", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesWildcard(c.pattern, c.name), c.matches) << fs::path(c.pattern) << " " << fs::path(c.name);
  }
}

TEST_F(Files, SetsOnlyTheLastWriteTime) {
  wFile file;
  ASSERT_EQ(openForReadWrite(file, u"stamped", kCreateNew), 0u);
  EXPECT_EQ(setLastWriteTime(file, kSomeFileTime), 0u);
  file.close();
  EXPECT_EQ(lastWriteTime(dir.file(u"stamped")), kSomeFileTime);
  const auto entries = listModuleDirectory(u"stamped");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].lastWriteTime, kSomeFileTime);
  // Only the write time changes: the access time read back from the listing differs from the
  // stamp.
  EXPECT_NE(entries[0].lastAccessTime, kSomeFileTime);
  // After close the wFile has no handle, so the same call fails with kErrorInvalidHandle.
  EXPECT_EQ(setLastWriteTime(file, kSomeFileTime), kErrorInvalidHandle);
}

TEST_F(Files, LastWriteTimeIsOnlyForExistingFiles) {
  fs::create_directory(dir.path() / "folder");
  // Only regular files report a time: a directory and a missing path both give a result that tests
  // false.
  EXPECT_FALSE(lastWriteTime(dir.file(u"folder")));
  EXPECT_FALSE(lastWriteTime(dir.file(u"missing")));
}

TEST(Paths, JoinAddsOneSeparator) {
  const std::u16string separator(1, kPathSeparator);
  EXPECT_EQ(joinPath(u"dir", u"name"), u"dir" + separator + u"name");
  // No separator is added when the folder already ends in '/' or kPathSeparator. An empty folder
  // yields the name alone.
  EXPECT_EQ(joinPath(u"dir/", u"name"), u"dir/name");
  EXPECT_EQ(joinPath(u"dir" + separator, u"name"), u"dir" + separator + u"name");
  EXPECT_EQ(joinPath(u"", u"name"), u"name");
}

TEST(Paths, ExecutablePathNamesThisProgram) {
  const std::u16string path = executablePath();
  const fs::path program(path);
#ifdef _WIN32
  EXPECT_EQ(program.filename(), "test_support.exe");
#else
  EXPECT_EQ(program.filename(), "test_support");
#endif
  // absoluteParent must give an absolute folder that holds the program, which is checked by
  // finding the program's file name inside it.
  const std::u16string directory = absoluteParent(path);
  EXPECT_TRUE(fs::path(directory).is_absolute());
  EXPECT_TRUE(fs::exists(fs::path(directory) / program.filename())) << program;
}

TEST(Paths, TemporaryDirectoryEndsWithASeparator) {
  const std::u16string temp = systemTempDirectory();
  ASSERT_FALSE(temp.empty());
  // Either separator is accepted, so the check holds on both platforms.
  EXPECT_TRUE(temp.back() == u'/' || temp.back() == kPathSeparator);
}
