#pragma once
// The lock that keeps runs of the updater on one installation apart: a scheduler's run and an admin's,
// or a long run and the next tick, would otherwise share "_update" and undo each other's files. It is
// an exclusive lock on "_state/lock" beside the executable (opened without following links), taken
// without waiting and held for as long as the object lives.
#include <cstdint>
#include <string>

#include "support/native.h"

// ERROR_LOCK_VIOLATION: another run holds the lock.
constexpr uint32_t kErrorLockViolation = 33;

class wRunLock {
public:
  wRunLock();
  ~wRunLock();
  wRunLock(const wRunLock&) = delete;
  wRunLock& operator=(const wRunLock&) = delete;

  // 0 when this run holds the lock, kErrorLockViolation when another run does, else why it failed.
  uint32_t error() const { return error_; }
  static std::u16string path();

private:
  wNativeFile file_ = kNoFile;
  uint32_t error_ = 0;
};
