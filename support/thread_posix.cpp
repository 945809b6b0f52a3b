/*
 * Implements wThread's system side with pthreads and names threads with pthread_setname_np. Each
 * pthread error code is thrown after conversion through win32FromErrno, so callers see one kind of
 * error code on both systems.
 */
#include <pthread.h>

#include <type_traits>

#include "support/errors.h"
#include "support/text.h"
#include "support/thread.h"

// The handle passes straight to the pthread calls, so wNativeThread must be pthread_t itself.
static_assert(std::is_same_v<pthread_t, wNativeThread>);

namespace {

// Linux keeps 15 bytes of a thread's name; a cut never splits a UTF-8 sequence.
constexpr size_t kLinuxNameBytes = 15;

std::string linuxThreadName(std::u16string_view name) {
  std::string bytes = toUtf8(name);
  if (bytes.size() <= kLinuxNameBytes) return bytes;
  size_t length = kLinuxNameBytes;
  while (length > 0 && (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80) --length;
  bytes.resize(length);
  return bytes;
}

}  // namespace

wNativeThread wThread::createThread(wThread* self) {
  pthread_t thread{};
  auto entry = [](void* object) -> void* {
    run(static_cast<wThread*>(object));
    return nullptr;
  };
  if (const int error = pthread_create(&thread, nullptr, entry, self)) throw win32FromErrno(error);
  return thread;
}

void wThread::joinThread(wNativeThread thread) {
  if (const int error = pthread_join(thread, nullptr)) throw win32FromErrno(error);
}

void wThread::detachThread(wNativeThread thread) {
  if (const int error = pthread_detach(thread)) throw win32FromErrno(error);
}

bool wThread::isCurrentThread(wNativeThread thread) { return pthread_equal(thread, pthread_self()); }

void findThreadDescription() {}

void SetThreadName(std::u16string_view name) { pthread_setname_np(pthread_self(), linuxThreadName(name).c_str()); }
