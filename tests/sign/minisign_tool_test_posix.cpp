// Our signatures and minisign's, each checked by the other side, with a key pair minisign makes afresh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sign/minisign.h"
#include "tests/common/temp_dir.h"

namespace {

// Drops minisign's output and returns std::system's raw status, which the tests only compare with
// 0.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The text between the first and second newline, here the key line of a .pub file; with no second
// newline the rest of the text is taken.
std::string secondLine(const std::string& text) {
  const size_t start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Skipped where minisign is not on the path; -W makes a key pair with no password, which
// parseSecretKeyFile needs.
class MinisignTool : public ::testing::Test {
protected:
  void SetUp() override {
    if (run("command -v minisign") != 0) GTEST_SKIP() << "needs minisign";
    ASSERT_EQ(run("minisign -G -W -p " + path("key.pub") + " -s " + path("key.sec")), 0);
    folder_.write(u"manifest.json", manifest_);
  }
  std::string path(const std::string& name) const { return (folder_.path() / name).string(); }
  std::vector<uint8_t> manifestBytes() const { return {manifest_.begin(), manifest_.end()}; }

  TempDir folder_;
  const std::string manifest_ = "{\"files\":[{\"n\":\"app\",\"h\":\"00\",\"s\":1}]}\r\n";
};

// minisign -V reads the signature from the file's name with ".minisig" appended, where our
// signature is written.
TEST_F(MinisignTool, VerifiesOurSignature) {
  std::string error;
  const auto secret = parseSecretKeyFile(readFile(path("key.sec")), error);
  ASSERT_TRUE(secret) << error;
  folder_.write(u"manifest.json.minisig", signFile(manifestBytes(), *secret, 1800000000, "manifest.json"));
  EXPECT_EQ(run("minisign -V -p " + path("key.pub") + " -m " + path("manifest.json")), 0);
  // One byte appended to the manifest must make minisign refuse the same signature.
  folder_.write(u"manifest.json", manifest_ + " ");
  EXPECT_NE(run("minisign -V -p " + path("key.pub") + " -m " + path("manifest.json")), 0);
}

// minisign -S writes manifest.json.minisig next to the file, with a trusted comment from which a
// timestamp must be read.
TEST_F(MinisignTool, ItsSignatureVerifiesWithOurs) {
  ASSERT_EQ(run("minisign -S -s " + path("key.sec") + " -m " + path("manifest.json")), 0);
  const auto key = parsePublicKey(secondLine(readFile(path("key.pub"))));
  ASSERT_TRUE(key);
  wMinisignSignature signature;
  EXPECT_EQ(checkSignature(manifestBytes(), readFile(path("manifest.json.minisig")), std::vector{*key}, signature),
            wSignatureCheck::Valid);
  EXPECT_TRUE(trustedTimestamp(signature.trustedComment));
}

}  // namespace
