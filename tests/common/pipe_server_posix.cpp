/*
 * Linux side of the test pipe server: the Windows pipe path, byte for byte, names an abstract Unix
 * domain socket. PipeServer accepts on its own thread, records whether one client came and closes
 * it at once. sawClient and the destructor join that thread, and the destructor first connects to
 * itself so a pending accept returns.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "support/format.h"
#include "support/text.h"
#include "tests/common/pipe_server.h"

int listenOnPipe(const std::string& name) {
  const std::string path = "\\\\.\\pipe\\" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays 0 from the value-initialized address, which marks the name as abstract; the
  // name starts at byte 1 and has no terminator.
  memcpy(address.sun_path + 1, path.data(), path.size());
  // The length counts exactly the name: for name x the path is 10 bytes, so the length is the
  // offset of sun_path plus 11.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(listener, 8) == 0) return listener;
  close(listener);
  return -1;
}

struct PipeServer::Native {
  int listener = -1;
  sockaddr_un address{};
  socklen_t length = 0;
};

PipeServer::PipeServer(const std::u16string& name) : native_(std::make_unique<Native>()) {
  const std::string path = toUtf8(formatText(u"\\\\.\\pipe\\{}", name));
  native_->address.sun_family = AF_UNIX;
  memcpy(native_->address.sun_path + 1, path.data(), path.size());
  native_->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  native_->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  listening_ = bind(native_->listener, reinterpret_cast<sockaddr*>(&native_->address), native_->length) == 0 &&
               listen(native_->listener, 4) == 0;
  if (!listening_) return;
  thread_ = std::thread([this] {
    const int client = accept4(native_->listener, nullptr, nullptr, SOCK_CLOEXEC);
    sawClient_ = client >= 0;
    if (client >= 0) close(client);
  });
}

PipeServer::~PipeServer() {
  if (thread_.joinable()) {
    // Lets an accept that no client answered end.
    const int self = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(self, reinterpret_cast<sockaddr*>(&native_->address), native_->length);
    thread_.join();
    close(self);
  }
  close(native_->listener);
}

bool PipeServer::sawClient() {
  // The join makes the thread's write to sawClient_ visible here.
  if (thread_.joinable()) thread_.join();
  return sawClient_;
}
