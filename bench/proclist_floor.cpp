// The floor for the process-tree addon's benchmark: the least work that gives
// the same answer. One listing of /proc, one read of each process's stat file
// (also the only stat read of a reported process), then one read each of the
// cmdline and environ of every descendant, all into buffers reused across the
// whole run. No Node, no allocation per process beyond the tree itself.
//
// Usage: proclist_floor_bench <root pid> <calls>
// Prints: "<descendants> <ms per call>"
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Buffers {
  std::vector<char> stat = std::vector<char>(4096);
  std::vector<char> cmdline = std::vector<char>(4096);
  std::vector<char> environ = std::vector<char>(262144);
};

ssize_t readOnce(const char* path, std::vector<char>& buffer) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buffer.data(), buffer.size());
  close(fd);
  return n;
}

// Parent pid out of a stat line: the second field after the last ")".
int32_t parentOf(const char* data, ssize_t n) {
  const char* close = static_cast<const char*>(memrchr(data, ')', static_cast<size_t>(n)));
  if (close == nullptr || close + 4 >= data + n) return -1;
  return static_cast<int32_t>(strtol(close + 4, nullptr, 10));
}

// One call's worth of work; returns the number of descendants visited.
size_t oneCall(int32_t root, Buffers& buffers) {
  std::unordered_map<int32_t, std::vector<int32_t>> children;
  char path[64];
  DIR* proc = opendir("/proc");
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    ssize_t n = readOnce(path, buffers.stat);
    if (n <= 0) continue;
    int32_t parent = parentOf(buffers.stat.data(), n);
    if (parent >= 0) children[parent].push_back(static_cast<int32_t>(pid));
  }
  closedir(proc);

  std::vector<int32_t> queue{root};
  for (size_t next = 0; next < queue.size() && queue.size() <= 4096; ++next) {
    auto found = children.find(queue[next]);
    if (found == children.end()) continue;
    for (int32_t child : found->second) {
      queue.push_back(child);
      snprintf(path, sizeof path, "/proc/%d/cmdline", child);
      readOnce(path, buffers.cmdline);
      snprintf(path, sizeof path, "/proc/%d/environ", child);
      readOnce(path, buffers.environ);
    }
  }
  return queue.size() - 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <root pid> <calls>\n", argv[0]);
    return 2;
  }
  const int32_t root = atoi(argv[1]);
  const int calls = atoi(argv[2]);
  Buffers buffers;
  size_t descendants = oneCall(root, buffers);  // warm-up
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) descendants = oneCall(root, buffers);
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  printf("%zu %.3f\n", descendants, elapsed.count() / calls);
  return 0;
}
