/*
 * Writes a whole buffer to a descriptor, looping over partial writes until the view is empty.
 */
#include "fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace morvik {

Status write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    // Without this, a zero-byte write would repeat forever on the same unshrunk view.
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace morvik
