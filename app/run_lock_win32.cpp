/*
 * Takes the run lock on Windows. It creates "_state", refuses the folder when it is a reparse
 * point, opens or creates the lock file as a reparse point itself, and refuses the file when it is
 * one. It then locks the file's first byte exclusively without waiting, and the handle held until
 * destruction keeps that lock.
 */
#include <windows.h>

#include "app/run_lock.h"
#include "support/files.h"
#include "support/wide.h"

std::u16string wRunLock::path() { return joinPath(joinPath(ModuleDirectory, u"_state"), u"lock"); }

wRunLock::wRunLock() {
  const std::u16string folder = joinPath(ModuleDirectory, u"_state");
  // Its failure is ignored: a folder that already exists is fine, and a real failure shows up in
  // the attribute check.
  CreateDirectoryW(wide(folder), nullptr);
  const DWORD attributes = GetFileAttributesW(wide(folder));
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    error_ = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_ACCESS_DENIED;
    return;
  }
  // Opened as the reparse point itself when the name is one, which is then refused.
  HANDLE file = CreateFileW(wide(path()), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = GetLastError();
    return;
  }
  // Kept before the checks that follow, so the destructor closes the handle even when the lock is
  // refused.
  file_ = file;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    error_ = ERROR_ACCESS_DENIED;
    return;
  }
  OVERLAPPED whole{};
  // One byte at offset 0 is enough, since every run locks the same byte.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    const DWORD error = GetLastError();
    // ERROR_IO_PENDING is read as held by another run too.
    error_ = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? kErrorLockViolation : error;
  }
}

wRunLock::~wRunLock() {
  if (file_ != kNoFile) CloseHandle(file_);
}
