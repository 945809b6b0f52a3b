#pragma once
// OrxShare: the host that runs the share service on the folder it lives in.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sign/minisign.h"

class wHasher;

struct wShareOptions {
  uint16_t port = 1011;
  std::u16string settingsPath;  // empty: "OrxShare.json" beside the program, when it exists
  std::u16string signingKeyPath;  // a minisign secret key without a password; empty: the settings' one
  std::u16string outputPath;      // where --print-manifest writes (and its signature beside); empty: stdout
  bool printManifest = false;
  bool help = false;
};

// The options of a command line (program name first), or an error message.
std::optional<wShareOptions> parseShareOptions(std::span<const std::u16string> arguments, std::u16string& error);
// Reads a settings file into the hasher's served settings and exclusions, and the path of the signing key
// (resolved against the settings file's folder); false with a message when the file cannot be read or
// holds something it should not.
bool readShareSettings(const std::u16string& path, wHasher& hasher, std::u16string& signingKeyPath,
                       std::u16string& error);
// Reads the key that signs the served manifests. It must not be shared: a key inside the folder that
// the hasher does not leave out is refused.
std::optional<wMinisignSecretKey> readSigningKey(const std::u16string& path, const wHasher& hasher,
                                                 std::u16string& error);
// Runs OrxShare with its command line; returns the exit code.
int runShareHost(std::span<const std::u16string> arguments);

// Stop requests (SIGINT and SIGTERM, or Ctrl+C and closing the console on Windows). Blocked before the
// program starts any thread, so that only the waiting call receives them.
void blockStopRequests();
void waitForStopRequest();
