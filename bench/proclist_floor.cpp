// The floor for the process-tree addon's benchmark: the least work that gives
// the same answer. One listing of /proc, one read of each process's stat file
// (also the only stat read of a reported process), then one read each of the
// cmdline and environ of every descendant, all into buffers reused across the
// whole run. No Node, no allocation per process beyond the tree itself.
// It also builds the trees the benchmark measures: forked copies of itself
// that wait, made one at a time so that the machine is not flooded.
//
// Usage: proclist_floor_bench read <root pid> <calls>
//          prints "<descendants> <ms per call>"
//        proclist_floor_bench tree <groups> <leaves>
//          forks <groups> children with <leaves> children each, prints
//          "ready" and waits to be killed; every process dies with its parent.
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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

// Forks a child that dies with its parent and runs body; false when fork fails.
template <typename Body>
bool forkChild(Body body) {
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) return false;
  if (child > 0) return true;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);  // the parent died before the line above
  body();
  _exit(0);
}

[[noreturn]] void waitForever() {
  for (;;) pause();
}

int makeTree(int groups, int leaves) {
  for (int g = 0; g < groups; ++g) {
    int ready[2];
    if (pipe(ready) != 0) return 1;
    bool forked = forkChild([&] {
      close(ready[0]);
      for (int l = 0; l < leaves; ++l) {
        if (!forkChild(waitForever)) _exit(1);
      }
      // One byte once all leaves exist (they hold the pipe too, so no end of file).
      if (write(ready[1], "x", 1) != 1) _exit(1);
      waitForever();
    });
    close(ready[1]);
    char byte;
    if (!forked || read(ready[0], &byte, 1) != 1) return 1;
    close(ready[0]);
  }
  printf("ready\n");
  fflush(stdout);
  waitForever();
}

int measureFloor(int32_t root, int calls) {
  Buffers buffers;
  size_t descendants = oneCall(root, buffers);  // warm-up
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) descendants = oneCall(root, buffers);
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  printf("%zu %.3f\n", descendants, elapsed.count() / calls);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "read") == 0) return measureFloor(atoi(argv[2]), atoi(argv[3]));
  if (argc == 4 && strcmp(argv[1], "tree") == 0) return makeTree(atoi(argv[2]), atoi(argv[3]));
  fprintf(stderr, "usage: %s read <root pid> <calls> | tree <groups> <leaves>\n", argv[0]);
  return 2;
}
