// The record that the ftruncate-counting shim shares with the harness: a
// file mapped by both, holding one entry per ftruncate call of the process
// the shim is preloaded into. A snapshot rewrite ends with exactly one
// ftruncate of the snapshot file, so the entries count rewrites exactly, and
// each carries the time since the lseek that started it on the same thread.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>

inline constexpr const char* kTruncateLogVariable = "MORVIK_BENCH_TRUNCATE_LOG";

struct TruncateLog {
  static constexpr uint64_t capacity = 65536;
  struct Entry {
    // CLOCK_MONOTONIC (the steady clock) when ftruncate returned.
    int64_t end_ns;
    // From the preceding lseek on the same thread and descriptor; 0 if none.
    int64_t duration_ns;
  };
  std::atomic<uint64_t> count;
  Entry entries[capacity];

  // A zeroed log in a new file at `path`, mapped shared; nullptr on failure.
  static TruncateLog* create(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    TruncateLog* log = nullptr;
    if (::ftruncate(fd, sizeof(TruncateLog)) == 0) log = map(fd);
    ::close(fd);
    return log;
  }
  static TruncateLog* map(int fd) {
    void* memory = ::mmap(nullptr, sizeof(TruncateLog), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<TruncateLog*>(memory);
  }
  static void destroy(TruncateLog* log) { ::munmap(log, sizeof(TruncateLog)); }
};

static_assert(std::atomic<uint64_t>::is_always_lock_free);
