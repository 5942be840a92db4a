// Linux side of the process-tree addon: the only code of the addon that reads
// /proc. Each call lists /proc once, reads every process's stat file to learn
// who is whose child, searches breadth first from the root, and for each
// process reported reads its stat, cmdline and environ files once. Nothing is
// kept between calls except two system constants. The byte parsing lives in
// linux_proc_parse.h; this file decides what is read and how much.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "linux_proc_parse.h"
#include "morvik_proclist.h"

namespace morvik::proclist {
namespace {

// Single-read limits: stat and cmdline fit in a page for every process worth
// naming; environ is searched only within its first 256 KiB.
constexpr size_t kStatBytes = 4096;
constexpr size_t kCmdlineBytes = 4096;
constexpr size_t kEnvironBytes = 262144;

// No search ever returns more pids than this.
constexpr size_t kMaxDescendants = 4096;
constexpr size_t kInitialReserve = 512;

// Who is whose child, as one listing of /proc saw it.
struct LinuxProcessTreeSnapshot {
  std::unordered_map<int32_t, std::vector<int32_t>> children;
};

std::string procPath(int32_t pid, std::string_view file) {
  std::string path = "/proc/";
  path += std::to_string(pid);
  path += '/';
  path += file;
  return path;
}

// One read of at most size bytes from the start of path. Returns the number
// of bytes read, or -1 with errno from the open or the read (closing the file
// does not disturb it).
ssize_t readOnce(const std::string& path, char* buffer, size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buffer, size);
  int readErrno = errno;
  close(fd);
  errno = readErrno;
  return n;
}

bool readProcStat(int32_t pid, LinuxProcSnapshot& snapshot) {
  std::vector<char> buffer(kStatBytes);
  ssize_t n = readOnce(procPath(pid, "stat"), buffer.data(), buffer.size());
  if (n <= 0) return false;
  return parseProcStat(pid, std::string_view(buffer.data(), static_cast<size_t>(n)), snapshot);
}

// A /proc entry name that is a pid: all digits, between 1 and 2147483647.
bool pidFromName(const char* name, int32_t& pid) {
  if (*name == '\0') return false;
  int64_t value = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (!isDigit(*c)) return false;
    if (value <= INT32_MAX) value = value * 10 + (*c - '0');  // beyond: already out of range
  }
  if (value < 1 || value > INT32_MAX) return false;
  pid = static_cast<int32_t>(value);
  return true;
}

LinuxProcessTreeSnapshot scanProcessTree() {
  LinuxProcessTreeSnapshot tree;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return tree;
  // The scan ends at the first entry that cannot be had, whether /proc is
  // exhausted or the read failed; what was gathered so far stands.
  while (const dirent* entry = readdir(proc)) {
    int32_t pid = 0;
    if (!pidFromName(entry->d_name, pid)) continue;  // self, net, sys, ...
    LinuxProcSnapshot snapshot;
    if (!readProcStat(pid, snapshot)) continue;  // exited meanwhile, or unreadable
    tree.children[snapshot.ppid].push_back(pid);
  }
  closedir(proc);
  return tree;
}

int64_t systemValueOr(int name, int64_t fallback) {
  long value = sysconf(name);
  return value > 0 ? value : fallback;
}

}  // namespace

std::vector<int32_t> getDescendantPids(int32_t rootPid, bool includeRoot) {
  const LinuxProcessTreeSnapshot tree = scanProcessTree();

  std::vector<int32_t> result;
  result.reserve(kInitialReserve);
  // Holds the root so that a pid reused for it further down is not listed.
  std::unordered_set<int32_t> visited{rootPid};
  if (includeRoot) result.push_back(rootPid);

  std::vector<int32_t> queue;
  queue.reserve(kInitialReserve);
  queue.push_back(rootPid);
  for (size_t next = 0; next < queue.size() && result.size() < kMaxDescendants; ++next) {
    auto found = tree.children.find(queue[next]);
    if (found == tree.children.end()) continue;
    for (int32_t child : found->second) {
      if (!visited.insert(child).second) continue;
      result.push_back(child);
      queue.push_back(child);
      if (result.size() >= kMaxDescendants) break;
    }
  }
  return result;
}

bool getProcessInformation(int32_t pid, ProcessInfo& info) {
  // Constant for the life of the process; concurrent first calls store the same
  // value, so relaxed atomics are enough.
  static std::atomic<int64_t> ticksPerSecond{0};
  static std::atomic<int64_t> pageSize{0};

  LinuxProcSnapshot snapshot;
  if (!readProcStat(pid, snapshot)) return false;

  if (ticksPerSecond.load(std::memory_order_relaxed) == 0) {
    ticksPerSecond.store(systemValueOr(_SC_CLK_TCK, 100), std::memory_order_relaxed);
  }
  if (pageSize.load(std::memory_order_relaxed) == 0) {
    pageSize.store(systemValueOr(_SC_PAGESIZE, 4096), std::memory_order_relaxed);
  }

  info.pid = snapshot.pid;
  info.ppid = snapshot.ppid;  // read anew: the process may have been re-parented
  info.cpuTimeMs = cpuTimeMsFromTicks(snapshot.utime, snapshot.stime,
                                      ticksPerSecond.load(std::memory_order_relaxed));
  info.memoryMiB = memoryMiBFromPages(snapshot.rss, pageSize.load(std::memory_order_relaxed));

  // Kernel threads and unreaped processes have an empty command line; they go
  // by the kernel's name.
  std::vector<char> cmdline(kCmdlineBytes);
  ssize_t n = readOnce(procPath(pid, "cmdline"), cmdline.data(), cmdline.size());
  std::string_view name;
  if (n > 0) name = firstCmdlineElement(std::string_view(cmdline.data(), static_cast<size_t>(n)));
  if (name.empty()) {
    info.name = snapshot.comm;
  } else {
    info.name = name;
  }

  // Unreadable for other users' processes: no marker then. The buffer is not
  // cleared: only the bytes read are looked at, and clearing 256 KiB for every
  // process would cost about as much as a fourth file read.
  std::unique_ptr<char[]> environment(new char[kEnvironBytes]);
  n = readOnce(procPath(pid, "environ"), environment.get(), kEnvironBytes);
  if (n > 0) {
    info.extensionId = findExtensionId(std::string_view(environment.get(), static_cast<size_t>(n)));
  } else {
    info.extensionId.clear();
  }
  return true;
}

}  // namespace morvik::proclist
