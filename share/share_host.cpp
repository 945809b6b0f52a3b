/*
 * Command-line host of the share service: runShareHost parses the options, reads JSON settings
 * into a fresh hasher, loads an optional signing key, then either writes the folder's manifest and
 * exits or runs HttpShare until a stop request. The hasher carries settings, exclusions and
 * directory into both printManifest and serve. Exit codes are 2 for bad options, settings or key,
 * 1 when the manifest cannot be written or the port cannot be listened on, and 0 otherwise.
 */
#include "share/share_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "crash/crash.h"
#include "json/json.h"
#include "net/networking.h"
#include "share/endpoints.h"
#include "share/exclusions.h"
#include "share/hasher.h"
#include "share/manifest.h"
#include "share/share.h"
#include "support/atomic_file.h"
#include "support/completion_port.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/host.h"
#include "support/logger.h"
#include "support/text.h"

namespace {

// Printed as is for --help; the settings line names exactly the twelve keys readShareSettings
// accepts, so the two must change together.
constexpr char16_t kUsage[] =
    u"OrxShare: serves the files of the folder it lives in to the OrxUpdater runs of its LAN.\n"
    u"\n"
    u"Usage: OrxShare [--port N] [--settings FILE] [--signing-key FILE] [--print-manifest [--output FILE]]\n"
    u"                [--help]\n"
    u"  --port N            UDP and HTTP port (default 1011; updaters query port 1011)\n"
    u"  --settings FILE     JSON settings (default: OrxShare.json beside the program, if present)\n"
    u"  --signing-key FILE  minisign secret key without a password (minisign -G -W), kept outside this\n"
    u"                      folder: /GetHashes.minisig serves the signature of /GetHashes\n"
    u"  --print-manifest    write the manifest of this folder for a plain web server, and exit\n"
    u"  --output FILE       where --print-manifest writes (default: standard output); with a signing key\n"
    u"                      it writes FILE.minisig beside it\n"
    u"  --help              this text\n"
    u"\n"
    u"Settings: {\"urlPrefix\": \"/files/\", \"stop\": [], \"close\": [], \"pipe\": [], \"kill\": [],\n"
    u"           \"delete\": [], \"start\": [], \"exe\": \"\", \"arg\": \"\", \"noWindow\": true,\n"
    u"           \"exclude\": [\"relative/path\"], \"signingKey\": \"/etc/orx/share.key\"}\n"
    u"Stops on SIGINT or SIGTERM (Ctrl+C on Windows).\n";

// Flushes after every write so that a message printed just before the process returns is not left
// in the buffer.
void print(std::FILE* stream, std::u16string_view text) {
  const std::string bytes = toUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

// Takes one to five decimal digits, which keeps value below 100000 and free of overflow, then 1 to
// 65535; signs, spaces and 0 are refused but leading zeros are not: "080" gives 80, "65536" gives
// nothing.
std::optional<uint16_t> portNumber(std::u16string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char16_t unit : text) {
    if (unit < u'0' || unit > u'9') return std::nullopt;
    value = value * 10 + (unit - u'0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// A missing setting leaves text as it was and succeeds, so defaults stay; a value of another type
// fails with a message naming the setting, and the caller adds the path.
bool readText(const wJsonObject& settings, std::u16string_view name, std::u16string& text, std::u16string& error) {
  const wJsonHandle value = settings.find(name);
  if (!value) return true;
  if (value->type != wJsonType::String) {
    error = formatText(u"\"{}\" must be a string", name);
    return false;
  }
  text = static_cast<const wJsonString&>(*value).value;
  return true;
}

// Every element is checked before list is touched, so a bad array leaves the old list intact; a
// good one replaces it, and an empty array clears it.
bool readList(const wJsonObject& settings, std::u16string_view name, std::vector<std::u16string>& list,
              std::u16string& error) {
  const wJsonHandle value = settings.find(name);
  if (!value) return true;
  const auto* array = value->type == wJsonType::Array ? static_cast<const wJsonArray*>(value.get()) : nullptr;
  for (size_t i = 0; array && i < array->elements.size(); ++i) {
    if (!array->elementOfType(i, wJsonType::String)) array = nullptr;
  }
  if (!array) {
    error = formatText(u"\"{}\" must be an array of strings", name);
    return false;
  }
  list.clear();
  for (size_t i = 0; i < array->elements.size(); ++i) list.push_back(array->stringAt(i));
  return true;
}

// The whole file is read in one transfer; getting fewer bytes than the size taken at open counts
// as failure, as does any transfer error.
bool readWholeFile(const std::u16string& path, std::string& bytes, std::u16string& error) {
  wFile file;
  if (const uint32_t code = file.open(path, true, false, true, false, false, kOpenExisting, 0); code != 0) {
    error = formatText(u"cannot open {} (error {})", path, code);
    return false;
  }
  bytes.assign(file.size(), '\0');
  const wTransferResult read = file.transfer(kTransferRead, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (read.error != 0 || read.transferred != bytes.size()) {
    error = formatText(u"cannot read {}", path);
    return false;
  }
  return true;
}

// The path of a file relative to the shared folder, with "/", when the hasher would share it.
std::optional<std::u16string> sharedRelativePath(const std::u16string& path, const wHasher& hasher) {
  namespace fs = std::filesystem;
  std::error_code failed;
  const fs::path file = fs::weakly_canonical(fs::path(path), failed);
  const fs::path folder = fs::weakly_canonical(fs::path(ModuleDirectory), failed);
  if (failed) return std::nullopt;
  // lexically_relative gives an empty path when no relative path exists, and one starting with
  // ".." climbs out of the folder: with folder /opt/app and file /etc/share.key the result is
  // "../../etc/share.key", so the file is not shared.
  const fs::path relative = file.lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  // The generic form uses "/" on every platform; it is what isLeftOut is given here and what
  // readSigningKey's message shows.
  const std::u16string slashed = relative.generic_u16string();
  if (hasher.isLeftOut(slashed)) return std::nullopt;
  return slashed;
}

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// --print-manifest: the manifest on standard output, or in a file with its signature beside it.
int printManifest(const wShareOptions& options, wHasher& hasher, const std::optional<wMinisignSecretKey>& key) {
  // Scans the program folder at once, on this thread, before the manifest is built from the
  // hasher's table.
  hasher.directory = ModuleDirectory;
  hasher.scan();
  const std::u16string text = buildManifest(hasher, false) + u"\r\n";
  if (options.outputPath.empty()) {
    print(stdout, text);
    return 0;
  }
  const std::string manifest = toUtf8(text);
  const std::u16string signaturePath = options.outputPath + u".minisig";
  const std::string fileName = toUtf8(std::filesystem::path(options.outputPath).filename().u16string());
  // The manifest is written first and is signed only when that succeeded; the signature covers
  // exactly the UTF-8 bytes written, and signFile also gets the current time and the output's file
  // name.
  uint32_t error = writeFileAtomically(options.outputPath, manifest);
  if (error == 0 && key) {
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    error = writeFileAtomically(signaturePath, signFile(bytesOf(manifest), *key, now, fileName));
  }
  if (error != 0) {
    print(stderr, formatText(u"OrxShare: cannot write {} (error {}).\n", key ? signaturePath : options.outputPath, error));
    return 1;
  }
  return 0;
}

// Serves until a stop request comes.
int serve(uint16_t port, const std::shared_ptr<wHasher>& hasher) {
  // A folder of its own inside the updater's: the updater, run as root, never writes where the share
  // service's less privileged user may, and what lies under "_logs" is never shared.
  const std::u16string logFolder = joinPath(kLogFolder, u"OrxShare");
  // The crash handler and logger come before anything that can fail, so a failing start is still
  // logged.
  installCrashHandler(logFolder);
  startLogger(u"OrxShare", {}, logFolder);
  startNetworking();
  // These fields are set before startService, which listens on port and answers from the hasher.
  HttpShare.port = port;
  HttpShare.hasher = hasher;
  HttpShare.logSink = [](std::u16string_view line) { logLine(line); };
  hasher->directory = ModuleDirectory;
  // Exclusions that match no path are only logged, and serving goes on.
  for (const std::u16string& entry : unmatchedExclusions(*hasher)) logFormat(u"Excluded path matches nothing. {}", entry);
  if (const uint32_t error = HttpShare.startService(u"wHttpShare"); error != 0) {
    // The hint about privileged ports is added only for an access-denied error on a port below
    // 1024, such as the default 1011.
    const bool privileged = port < 1024 && error == kErrorAccessDenied;
    print(stderr, formatText(u"OrxShare: cannot listen on port {} (error {}){}.\n", port, error,
                             privileged ? u": ports below 1024 need root or the CAP_NET_BIND_SERVICE capability" : u""));
    logFormat(u"OrxShare could not listen on port {}. (0x{:08X})", port, error);
    stopLogger();
    return 1;
  }
  logFormat(u"OrxShare serving {} on port {}.", ModuleDirectory, port);
  // Blocks until SIGINT or SIGTERM. runShareHost blocked these before any thread started, so this
  // call is the one that receives them.
  waitForStopRequest();
  HttpShare.stopService();
  logLine(u"OrxShare stopped.");
  cleanupNetworking();
  while (LiveSocketCount.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The logger, graphics and completion engine go down only after LiveSocketCount, polled every
  // millisecond above, has reached zero.
  stopLogger();
  shutdownGdiplus();
  shutdownCompletionEngine();
  return 0;
}

}  // namespace

// arguments[0] is the program name and is skipped. When an option is repeated, its last value is
// kept.
std::optional<wShareOptions> parseShareOptions(std::span<const std::u16string> arguments, std::u16string& error) {
  wShareOptions options;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::u16string& option = arguments[i];
    // An option that takes a value matches only when another argument follows; otherwise it falls
    // to the last branch, so a trailing "--port" reports "--port needs a value" rather than an
    // unknown option.
    const bool hasValue = i + 1 < arguments.size();
    if (option == u"--help" || option == u"-h") {
      options.help = true;
    } else if (option == u"--print-manifest") {
      options.printManifest = true;
    } else if (option == u"--port" && hasValue) {
      const std::optional<uint16_t> port = portNumber(arguments[++i]);
      if (!port) {
        error = formatText(u"--port takes a number from 1 to 65535, not \"{}\"", arguments[i]);
        return std::nullopt;
      }
      options.port = *port;
    } else if (option == u"--settings" && hasValue) {
      options.settingsPath = arguments[++i];
    } else if (option == u"--signing-key" && hasValue) {
      options.signingKeyPath = arguments[++i];
    } else if (option == u"--output" && hasValue) {
      options.outputPath = arguments[++i];
    } else {
      const bool needsValue =
          option == u"--port" || option == u"--settings" || option == u"--signing-key" || option == u"--output";
      error = needsValue ? formatText(u"{} needs a value", option) : formatText(u"unknown option \"{}\"", option);
      return std::nullopt;
    }
  }
  // Checked after the loop, so the order of --output and --print-manifest does not matter.
  if (!options.outputPath.empty() && !options.printManifest) {
    error = u"--output goes with --print-manifest";
    return std::nullopt;
  }
  return options;
}

bool readShareSettings(const std::u16string& path, wHasher& hasher, std::u16string& signingKeyPath,
                       std::u16string& error) {
  std::string bytes;
  if (!readWholeFile(path, bytes, error)) return false;
  const auto settings = parseObject(fromUtf8(bytes));
  if (!settings) {
    error = formatText(u"{} is not a JSON object", path);
    return false;
  }
  // Any name outside this list fails the whole file, so a misspelt setting is reported instead of
  // being silently ignored.
  static const std::u16string_view kKnown[] = {u"urlPrefix", u"stop", u"close", u"pipe",     u"kill",   u"delete",
                                              u"start",     u"exe",  u"arg",   u"noWindow", u"exclude",
                                              u"signingKey"};
  for (const auto& [name, value] : settings->members) {
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
      error = formatText(u"{}: unknown setting \"{}\"", path, name);
      return false;
    }
  }
  std::vector<std::u16string> excluded;
  std::u16string signingKey;
  wHasher::Actions& actions = hasher.actions;
  // The chain stops at the first bad setting, and the settings read before it are already in the
  // hasher; runShareHost exits when this returns false.
  const bool valid = readText(*settings, u"signingKey", signingKey, error) && readText(*settings, u"urlPrefix", hasher.urlPrefix, error) &&
                     readText(*settings, u"exe", hasher.exe, error) && readText(*settings, u"arg", hasher.arg, error) &&
                     readList(*settings, u"stop", actions.stop, error) &&
                     readList(*settings, u"close", actions.close, error) &&
                     readList(*settings, u"pipe", actions.pipe, error) &&
                     readList(*settings, u"kill", actions.kill, error) &&
                     readList(*settings, u"delete", actions.remove, error) &&
                     readList(*settings, u"start", actions.start, error) &&
                     readList(*settings, u"exclude", excluded, error);
  if (!valid) {
    error = formatText(u"{}: {}", path, error);
    return false;
  }
  if (const wJsonHandle noWindow = settings->find(u"noWindow")) {
    if (noWindow->type != wJsonType::Boolean) {
      error = formatText(u"{}: \"noWindow\" must be true or false", path);
      return false;
    }
    hasher.noWindow = static_cast<const wJsonBoolean&>(*noWindow).value;
  }
  // exclusionEntries keeps the entries as written; excluded gets only the forms
  // normalizedExclusion accepts, added to whatever it already held.
  hasher.exclusionEntries = excluded;
  for (const std::u16string& entry : excluded) {
    if (const std::optional<std::u16string> normalized = normalizedExclusion(entry)) hasher.excluded.insert(*normalized);
  }
  if (!signingKey.empty()) {
    // A relative key path is taken from the settings file's folder, and an absolute one is used as
    // it is: with /srv/share/settings.json, "keys/share.key" gives /srv/share/keys/share.key,
    // while "/etc/orx/share.key" stays.
    signingKeyPath = (std::filesystem::path(path).parent_path() / std::filesystem::path(signingKey)).u16string();
  }
  return true;
}

std::optional<wMinisignSecretKey> readSigningKey(const std::u16string& path, const wHasher& hasher,
                                                 std::u16string& error) {
  // The location is checked before the key is read, so a key in the shared folder is refused even
  // when it is valid; the hasher's exclusions must already be loaded for an excluded key to pass.
  if (const std::optional<std::u16string> shared = sharedRelativePath(path, hasher)) {
    error = formatText(u"the signing key {} lies in the shared folder, where anyone on the LAN could fetch it: keep "
                       u"it outside, or list \"{}\" in \"exclude\"",
                       path, *shared);
    return std::nullopt;
  }
  std::string bytes;
  if (!readWholeFile(path, bytes, error)) return std::nullopt;
  std::string reason;
  std::optional<wMinisignSecretKey> key = parseSecretKeyFile(bytes, reason);
  if (!key) error = formatText(u"{}: {}", path, fromUtf8(reason));
  return key;
}

int runShareHost(std::span<const std::u16string> arguments) {
  std::u16string error;
  const std::optional<wShareOptions> options = parseShareOptions(arguments, error);
  if (!options) {
    print(stderr, formatText(u"OrxShare: {}. See OrxShare --help.\n", error));
    return 2;
  }
  if (options->help) {
    print(stdout, kUsage);
    return 0;
  }
  // Stop signals are blocked first, before any thread is started, so that only waitForStopRequest
  // receives them.
  blockStopRequests();
  prepareProcess();
  auto hasher = std::make_shared<wHasher>();
  const std::u16string defaultSettings = joinPath(ModuleDirectory, u"OrxShare.json");
  // --settings wins; otherwise the default file beside the program is read when fileSizeOf finds
  // it, and with neither, no settings are read.
  const std::u16string settingsPath =
      !options->settingsPath.empty() ? options->settingsPath : fileSizeOf(defaultSettings) ? defaultSettings : u"";
  std::u16string signingKeyPath;
  if (!settingsPath.empty() && !readShareSettings(settingsPath, *hasher, signingKeyPath, error)) {
    print(stderr, formatText(u"OrxShare: {}.\n", error));
    return 2;
  }
  if (!options->signingKeyPath.empty()) signingKeyPath = options->signingKeyPath;
  std::optional<wMinisignSecretKey> signingKey;
  if (!signingKeyPath.empty() && !(signingKey = readSigningKey(signingKeyPath, *hasher, error))) {
    print(stderr, formatText(u"OrxShare: {}.\n", error));
    return 2;
  }
  if (options->printManifest) {
    // A signature is only ever written beside an output file, so a key combined with standard
    // output is refused rather than dropped.
    if (signingKey && options->outputPath.empty()) {
      print(stderr, u"OrxShare: a signed manifest needs --output FILE, for its signature to go beside it.\n");
      return 2;
    }
    return printManifest(*options, *hasher, signingKey);
  }
  // The server gets its own immutable copy of the key before serve starts the service.
  if (signingKey) HttpShare.httpServer->signingKey = std::make_shared<const wMinisignSecretKey>(*signingKey);
  return serve(options->port, hasher);
}
