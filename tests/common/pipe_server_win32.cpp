/*
 * Windows side of the test pipe server: one instance of a byte-mode named pipe, whose connect wait
 * runs on its own thread, records whether a client came, then disconnects it.
 */
#include <windows.h>

#include "support/format.h"
#include "support/wide.h"
#include "tests/common/pipe_server.h"

struct PipeServer::Native {
  std::u16string path;
  HANDLE pipe = INVALID_HANDLE_VALUE;
};

PipeServer::PipeServer(const std::u16string& name) : native_(std::make_unique<Native>()) {
  native_->path = formatText(u"\\\\.\\pipe\\{}", name);
  native_->pipe = CreateNamedPipeW(wide(native_->path), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0,
                                   nullptr);
  listening_ = native_->pipe != INVALID_HANDLE_VALUE;
  if (!listening_) return;
  thread_ = std::thread([this] {
    // ERROR_PIPE_CONNECTED means a client connected between creation and this call, which also
    // counts as a client.
    sawClient_ = ConnectNamedPipe(native_->pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    DisconnectNamedPipe(native_->pipe);
  });
}

PipeServer::~PipeServer() {
  if (thread_.joinable()) {
    // Lets a wait that no client answered end.
    const HANDLE self =
        CreateFileW(wide(native_->path), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    thread_.join();
    if (self != INVALID_HANDLE_VALUE) CloseHandle(self);
  }
  if (native_->pipe != INVALID_HANDLE_VALUE) CloseHandle(native_->pipe);
}

bool PipeServer::sawClient() {
  // The join makes the thread's write to sawClient_ visible here.
  if (thread_.joinable()) thread_.join();
  return sawClient_;
}
