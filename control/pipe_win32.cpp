// Named pipes on Windows: opened with CreateFileW, read once for zero bytes. Any user may create a pipe
// of a name first, so the server process's account decides whether it is spoken to.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/control.h"
#include "control/control_native.h"
#include "support/format.h"
#include "support/wide.h"

namespace {

using Sid = std::vector<uint8_t>;

// This copies GetLengthSid bytes, so the SID outlives the token buffer or stack array it points
// into.
Sid copySid(PSID sid) {
  const auto bytes = static_cast<const uint8_t*>(sid);
  return Sid(bytes, bytes + GetLengthSid(sid));
}

// The account a service runs as; nothing when it cannot be read.
std::optional<Sid> serviceAccount(const std::u16string& name) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return std::nullopt;
  std::optional<Sid> account;
  if (const SC_HANDLE service = OpenServiceW(manager, wide(name), SERVICE_QUERY_CONFIG)) {
    DWORD needed = 0;
    // This first call only learns the buffer size. When it fails without reporting a size, needed
    // stays 0 and the second query is skipped.
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<uint8_t> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (needed != 0 && QueryServiceConfigW(service, config, needed, &needed) && config->lpServiceStartName) {
      std::wstring user = config->lpServiceStartName;
      // A ".\\" local-account prefix is stripped, and "LocalSystem" is renamed to NT
      // AUTHORITY\\SYSTEM before the account lookup.
      if (user.starts_with(L".\\")) user.erase(0, 2);
      if (_wcsicmp(user.c_str(), L"LocalSystem") == 0) user = L"NT AUTHORITY\\SYSTEM";
      BYTE sid[SECURITY_MAX_SID_SIZE];
      DWORD sidSize = sizeof sid;
      wchar_t domain[256];
      DWORD domainSize = 256;
      SID_NAME_USE use;
      // When the lookup fails, account stays empty, and such an empty result never equals a server
      // SID in serverIsTrusted.
      if (LookupAccountNameW(nullptr, user.c_str(), sid, &sidSize, domain, &domainSize, &use)) account = copySid(sid);
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return account;
}

struct TokenFacts {
  Sid user;
  bool elevated = false;
};

// This reads TokenUser in two calls, the same way the service config is read. elevated stays false
// when TokenElevation cannot be read, so only the user SID decides.
std::optional<TokenFacts> tokenFacts(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  std::optional<TokenFacts> facts;
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<uint8_t> buffer(needed);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (needed != 0 && GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
    facts = TokenFacts{copySid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid)};
    facts->elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                      elevation.TokenIsElevated != 0;
  }
  CloseHandle(token);
  return facts;
}

// LocalSystem, an elevated token, the updater's own user or the account of one of the services.
bool serverIsTrusted(HANDLE pipe, const std::vector<std::u16string>& services) {
  ULONG processId = 0;
  // Every failure while finding the server's process or token makes it untrusted.
  if (!GetNamedPipeServerProcessId(pipe, &processId)) return false;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return false;
  const std::optional<TokenFacts> server = tokenFacts(process);
  CloseHandle(process);
  if (!server) return false;
  // Checks go from cheapest to costliest: elevation or LocalSystem first, then our own user, then
  // one service-manager query per service.
  if (server->elevated || IsWellKnownSid(const_cast<uint8_t*>(server->user.data()), WinLocalSystemSid)) return true;
  const std::optional<TokenFacts> own = tokenFacts(GetCurrentProcess());
  if (own && own->user == server->user) return true;
  for (const std::u16string& service : services) {
    // Comparing the optional with a Sid is false when the account could not be read.
    if (serviceAccount(service) == server->user) return true;
  }
  return false;
}

// The zero-byte read, given up after the wait.
void readNothing(HANDLE pipe) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return;
  char nothing = 0;
  DWORD read = 0;
  if (!ReadFile(pipe, &nothing, 0, &read, &overlapped) && GetLastError() == ERROR_IO_PENDING) {
    // After a timeout the read is cancelled. The blocking GetOverlappedResult then waits until the
    // I/O has really ended, so the stack OVERLAPPED and buffer are not freed while still in use.
    if (WaitForSingleObject(overlapped.hEvent, kPipeWaitMilliseconds) != WAIT_OBJECT_0) CancelIo(pipe);
    GetOverlappedResult(pipe, &overlapped, &read, TRUE);
  }
  CloseHandle(overlapped.hEvent);
}

}  // namespace

wPipeOutcome notifyPipe(std::u16string_view name, const std::vector<std::u16string>& services,
                        const std::function<void()>& onOpen) {
  if (!isSafePipeName(name)) return wPipeOutcome::NotListening;
  const std::u16string path = formatText(u"\\\\.\\pipe\\{}", name);
  // FILE_FLAG_OVERLAPPED is what lets readNothing give up after kPipeWaitMilliseconds rather than
  // block forever.
  const HANDLE pipe = CreateFileW(wide(path), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  // Any failure to open, a missing pipe included, is reported as NotListening.
  if (pipe == INVALID_HANDLE_VALUE) return wPipeOutcome::NotListening;
  const bool trusted = serverIsTrusted(pipe, services);
  if (trusted) {
    onOpen();
    readNothing(pipe);
  }
  CloseHandle(pipe);
  // An untrusted server is opened and closed without onOpen running or any read.
  return trusted ? wPipeOutcome::Notified : wPipeOutcome::Untrusted;
}
