// An LD_PRELOAD shim that logs every ftruncate of the process it is loaded
// into (see wrapper_count_truncate.h), and the time since the lseek that
// began the same descriptor's rewrite on the same thread. Inert unless the
// log variable names a log file. Only the harness's snapshot section loads
// it; the wrapper is otherwise measured untouched.
#include <dlfcn.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "wrapper_count_truncate.h"

namespace {

int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

TruncateLog* shared_log() {
  static TruncateLog* log = [] () -> TruncateLog* {
    const char* path = std::getenv(kTruncateLogVariable);
    if (path == nullptr) return nullptr;
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    TruncateLog* mapped = TruncateLog::map(fd);
    ::close(fd);
    return mapped;
  }();
  return log;
}

thread_local int seek_fd = -1;
thread_local int64_t seek_ns = 0;

void note_seek(int fd) {
  seek_fd = fd;
  seek_ns = now_ns();
}

void note_truncate(int fd) {
  TruncateLog* log = shared_log();
  if (log == nullptr) return;
  int64_t end = now_ns();
  uint64_t slot = log->count.fetch_add(1);
  if (slot >= TruncateLog::capacity) return;
  log->entries[slot] = {end, seek_fd == fd ? end - seek_ns : 0};
  seek_fd = -1;
}

template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

off_t lseek(int fd, off_t offset, int whence) noexcept {
  static auto real = next_definition<off_t (*)(int, off_t, int)>("lseek");
  if (offset == 0 && whence == SEEK_SET) note_seek(fd);
  return real(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
  static auto real = next_definition<off64_t (*)(int, off64_t, int)>("lseek64");
  if (offset == 0 && whence == SEEK_SET) note_seek(fd);
  return real(fd, offset, whence);
}

int ftruncate(int fd, off_t length) noexcept {
  static auto real = next_definition<int (*)(int, off_t)>("ftruncate");
  int result = real(fd, length);
  note_truncate(fd);
  return result;
}

int ftruncate64(int fd, off64_t length) noexcept {
  static auto real = next_definition<int (*)(int, off64_t)>("ftruncate64");
  int result = real(fd, length);
  note_truncate(fd);
  return result;
}

}  // extern "C"
