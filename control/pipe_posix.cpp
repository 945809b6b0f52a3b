// Named pipes on Linux are Unix domain stream sockets in the abstract namespace, under the same name
// "\\.\pipe\{}" that Windows gives them. Any local user may bind such a name first, so the listener's
// credentials decide whether it is spoken to.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control/control.h"
#include "control/control_native.h"
#include "support/format.h"
#include "support/text.h"

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<int64_t>(left, 0));
}

// Waits for the events until the deadline; false when it passed first.
bool waitFor(int socket, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd wait{socket, events, 0};
    const int ready = poll(&wait, 1, millisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

std::optional<uid_t> userId(const std::string& user) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return std::nullopt;
  return found->pw_uid;
}

// Root, the updater's own user, and the users the services run as.
std::set<uid_t> trustedUsers(const std::vector<std::u16string>& services) {
  std::set<uid_t> users = {0, geteuid()};
  for (const std::u16string& service : services) {
    const std::optional<std::string> user = serviceUser(service);
    if (!user) continue;
    if (const auto id = userId(*user)) users.insert(*id);
  }
  return users;
}

bool listenerIsTrusted(int socket, const std::vector<std::u16string>& services) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return trustedUsers(services).contains(credentials.uid);
}

}  // namespace

wPipeOutcome notifyPipe(std::u16string_view name, const std::vector<std::u16string>& services,
                        const std::function<void()>& onOpen) {
  if (!isSafePipeName(name)) return wPipeOutcome::NotListening;
  const std::string path = toUtf8(formatText(u"\\\\.\\pipe\\{}", name));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The leading zero byte of sun_path selects the abstract namespace.
  if (path.size() + 1 > sizeof(address.sun_path)) return wPipeOutcome::NotListening;
  memcpy(address.sun_path + 1, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  const int pipe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (pipe < 0) return wPipeOutcome::NotListening;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPipeWaitMilliseconds);
  wPipeOutcome outcome = wPipeOutcome::NotListening;
  // A Unix socket connects at once or not at all: a listener whose backlog is full gives EAGAIN, and is
  // passed over like a Windows pipe with every instance busy.
  if (connect(pipe, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    outcome = listenerIsTrusted(pipe, services) ? wPipeOutcome::Notified : wPipeOutcome::Untrusted;
  }
  if (outcome == wPipeOutcome::Notified) {
    onOpen();
    // The zero-byte read: the server's data or its close, for no longer than the wait allows.
    waitFor(pipe, POLLIN, deadline);
  }
  close(pipe);
  return outcome;
}
