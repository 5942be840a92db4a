// Node-API entry of the process-tree addon: registers the module and turns the
// platform code's records into the JavaScript result. Only this file talks to
// the host; the process table itself is read by the platform file behind
// morvik_proclist.h. Built without C++ exceptions: a failing host call leaves a
// pending JavaScript exception and an empty handle, and the code carries on.
#include "morvik_proclist.h"

#include <napi.h>
#include <unistd.h>

namespace {

using morvik::proclist::getDescendantPids;
using morvik::proclist::getProcessInformation;
using morvik::proclist::ProcessInfo;

// Largest pid a caller may ask for; anything else selects the host itself.
constexpr double kMaxPid = 2147483647.0;

// JavaScript: morvik_proclist([pid]) -> [[pid, ppid, name, extensionId,
// cpuTimeMs, memoryMiB], ...]. Arguments are never rejected.
Napi::Array morvikProcList(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();

  int32_t root = static_cast<int32_t>(getpid());
  if (info.Length() >= 1 && info[0].IsNumber()) {
    // NaN fails both comparisons; the cast truncates toward zero, so 0.5
    // selects pid 0 and 1.9 selects pid 1.
    double requested = info[0].As<Napi::Number>().DoubleValue();
    if (requested > 0 && requested <= kMaxPid) root = static_cast<int32_t>(requested);
  }

  std::vector<int32_t> pids = getDescendantPids(root, false);

  Napi::Array result = Napi::Array::New(env);
  uint32_t next = 0;
  for (int32_t pid : pids) {
    ProcessInfo process;
    if (!getProcessInformation(pid, process)) continue;  // exited since the scan

    Napi::Array entry = Napi::Array::New(env, 6);
    entry.Set(uint32_t{0}, Napi::Number::New(env, process.pid));
    entry.Set(uint32_t{1}, Napi::Number::New(env, process.ppid));
    entry.Set(uint32_t{2}, Napi::String::New(env, process.name.data(), process.name.size()));
    entry.Set(uint32_t{3},
              Napi::String::New(env, process.extensionId.data(), process.extensionId.size()));
    entry.Set(uint32_t{4}, Napi::Number::New(env, static_cast<double>(process.cpuTimeMs)));
    entry.Set(uint32_t{5}, Napi::Number::New(env, static_cast<double>(process.memoryMiB)));
    result.Set(next++, entry);
  }
  return result;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set(Napi::String::New(env, "morvik_proclist"), Napi::Function::New(env, morvikProcList));
  return exports;
}

}  // namespace

NODE_API_MODULE(morvik_proclist, Init)
