// Services on Linux: systemd units through systemctl when systemd runs, else the init scripts in
// /etc/init.d, run the way service(8) runs them (clean environment, "/" as current directory). Both
// start without a shell, and the name is checked first so that it can only ever name a service.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control.h"
#include "control/control_native.h"
#include "support/errors.h"
#include "support/text.h"

namespace {

constexpr char kInitScripts[] = "/etc/init.d/";
const char* const kEnvironment[] = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C",
                                    nullptr};

// Exit codes of systemctl and of LSB init scripts.
constexpr int kExitNoPermission = 4;
constexpr int kExitNotInstalled = 5;
constexpr int kExitNotRunning = 7;

bool isNameUnit(char16_t unit) {
  return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
         std::u16string_view(u"_.@:+-").find(unit) != std::u16string_view::npos;
}

bool isSafeServiceName(std::u16string_view name) {
  if (name.empty() || name.size() > 200 || name[0] == u'-' || name[0] == u'.') return false;
  for (const char16_t unit : name) {
    if (!isNameUnit(unit)) return false;
  }
  return true;
}

bool systemdRuns() {
  struct stat status {};
  return lstat("/run/systemd/system", &status) == 0 && S_ISDIR(status.st_mode);
}

// By its full path: the updater's own PATH has no say in which program controls the services.
std::string systemctl() { return access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl"; }

struct CommandResult {
  int exitCode = -1;  // -1 when it ended by a signal
  std::string output;
};

// Runs a program with its arguments and no shell, in "/"; its standard output is kept when asked
// for, and nothing it starts (a daemon) keeps a stream of ours open.
std::optional<CommandResult> run(std::vector<std::string> arguments, bool keepOutput) {
  int output[2] = {-1, -1};
  if (keepOutput && pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
  const wSpawnStreams streams{kNullStream, keepOutput ? output[1] : kNullStream, kNullStream};
  const std::string program = arguments[0];
  int child = 0;
  const int error = spawnProgram(program, std::move(arguments), kEnvironment, "/", streams, false, child);
  if (keepOutput) close(output[1]);
  CommandResult result;
  if (keepOutput && error == 0) {
    char buffer[4096];
    for (ssize_t got; (got = read(output[0], buffer, sizeof(buffer))) != 0;) {
      if (got > 0) result.output.append(buffer, static_cast<size_t>(got));
      else if (errno != EINTR) break;
    }
  }
  if (keepOutput) close(output[0]);
  if (error != 0) return std::nullopt;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

std::vector<std::string> command(const wServiceHandle& service, const char* verb) {
  if (service.systemd) return {systemctl(), "--no-block", verb, "--", service.name};
  return {kInitScripts + service.name, verb};
}

// The value of one property in systemctl's "Name=value" lines; empty when it cannot be read.
std::string unitProperty(const std::string& unit, const std::string& property) {
  const auto shown = run({systemctl(), "show", "--property=" + property, "--", unit}, true);
  if (!shown || shown->exitCode != 0) return {};
  const std::string prefix = property + "=";
  if (shown->output.rfind(prefix, 0) != 0) return {};
  const std::string value = shown->output.substr(prefix.size());
  return value.substr(0, value.find('\n'));
}

// The service the name stands for, or the code that OpenServiceW would give.
uint32_t openService(std::u16string_view name, wServiceHandle& service) {
  if (!isSafeServiceName(name)) return kErrorInvalidName;
  service.systemd = systemdRuns();
  service.name = toUtf8(name);
  if (service.systemd) {
    if (!service.name.ends_with(".service")) service.name += ".service";
    const std::string loaded = unitProperty(service.name, "LoadState");
    return loaded.empty() || loaded == "not-found" ? kErrorServiceDoesNotExist : 0;
  }
  struct stat status {};
  if (stat((kInitScripts + service.name).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return kErrorServiceDoesNotExist;
  }
  // Only root may run the scripts, as only administrators may open the service manager.
  return geteuid() == 0 ? 0 : kErrorAccessDenied;
}

uint32_t control(const wServiceHandle& service, const char* verb) {
  const auto result = run(command(service, verb), false);
  if (!result) return kErrorServiceSpecificError;
  switch (result->exitCode) {
    case 0: return 0;
    case kExitNoPermission: return kErrorAccessDenied;
    case kExitNotInstalled: return kErrorServiceDoesNotExist;
    case kExitNotRunning: return kErrorServiceNotActive;
    default: return kErrorServiceSpecificError;
  }
}

// Asks the service to go to a state unless it is known to be there already (then: alreadyThere).
uint32_t changeState(std::u16string_view name, const char* verb, uint32_t wanted, uint32_t alreadyThere) {
  wServiceHandle service;
  if (const uint32_t error = openService(name, service)) return error;
  uint32_t state = 0;
  if (queryServiceState(service, state) && state == wanted) return alreadyThere;
  const uint32_t error = control(service, verb);
  if (error == 0) waitForServiceState(service, wanted);
  return error;
}

}  // namespace

bool queryServiceState(const wServiceHandle& service, uint32_t& state) {
  if (service.systemd) {
    const std::string active = unitProperty(service.name, "ActiveState");
    if (active == "active" || active == "reloading") state = kServiceRunning;
    else if (active == "inactive" || active == "failed") state = kServiceStopped;
    else if (active == "activating") state = kServiceStartPending;
    else if (active == "deactivating") state = kServiceStopPending;
    else return false;
    return true;
  }
  // LSB status: 0 running; 1 to 3 not running (with or without a stale pid or lock file).
  const auto status = run(command(service, "status"), false);
  if (!status || status->exitCode < 0 || status->exitCode > 3) return false;
  state = status->exitCode == 0 ? kServiceRunning : kServiceStopped;
  return true;
}

std::optional<std::string> serviceUser(std::u16string_view name) {
  wServiceHandle service;
  if (openService(name, service) != 0 || !service.systemd) return std::nullopt;
  const std::string user = unitProperty(service.name, "User");
  return user.empty() ? "root" : user;
}

uint32_t stopService(std::u16string_view name) {
  return changeState(name, "stop", kServiceStopped, kErrorServiceNotActive);
}

uint32_t startService(std::u16string_view name) {
  return changeState(name, "start", kServiceRunning, kErrorServiceAlreadyRunning);
}
