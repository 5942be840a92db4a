// The seam between the Node-API entry and the platform code of the process-tree
// addon: the per-process record and the two functions every platform file
// implements. Nothing here knows about Node-API, and nothing here reads /proc;
// the Linux file is the only implementation this addon is built with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvik::proclist {

// What the addon reports about one process. The caller creates it with empty
// strings; getProcessInformation sets every field or none.
struct ProcessInfo {
  int32_t pid = 0;
  int32_t ppid = 0;         // 0 when the process table gives 0 or less
  std::string name;         // first command-line element, else the kernel's name
  uint64_t cpuTimeMs = 0;   // user plus kernel time, rounded down
  uint64_t memoryMiB = 0;   // resident set size, rounded down
  std::string extensionId;  // MORVIK_SPAWNED_BY_EXTENSION_ID of the process, or empty
};

// The descendants of rootPid, breadth first, at most 4096 pids; the root leads
// the list when includeRoot is true. Never fails: what cannot be read is left out.
std::vector<int32_t> getDescendantPids(int32_t rootPid, bool includeRoot);

// Fills info for pid; false (info untouched) when the process is gone or its
// status cannot be read.
bool getProcessInformation(int32_t pid, ProcessInfo& info);

}  // namespace morvik::proclist
