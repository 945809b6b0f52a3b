// Named pipes on Linux are Unix domain stream sockets in the abstract namespace, under the same name
// "\\.\pipe\{}" that Windows gives them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "control/control.h"
#include "control/control_native.h"
#include "support/format.h"
#include "support/text.h"

bool notifyPipe(std::u16string_view name, const std::function<void()>& onOpen) {
  if (!isSafePipeName(name)) return false;
  const std::string path = toUtf8(formatText(u"\\\\.\\pipe\\{}", name));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The leading zero byte of sun_path selects the abstract namespace.
  if (path.size() + 1 > sizeof(address.sun_path)) return false;
  memcpy(address.sun_path + 1, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  const int pipe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (pipe < 0) return false;
  if (connect(pipe, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(pipe);
    return false;
  }
  onOpen();
  char nothing = 0;
  (void)recv(pipe, &nothing, 0, 0);
  close(pipe);
  return true;
}
