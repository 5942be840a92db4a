// Whole-buffer writes on a blocking descriptor, written once for every module
// that writes to a file, the pseudo-terminal or the user's terminal.
#pragma once

#include <string_view>

#include "error.h"

namespace morvik {

// Writes all of bytes to fd: repeats after a partial write and after EINTR;
// a write that accepts no bytes fails with "failed to write whole buffer",
// any other failure with the system error.
Status write_all_fd(int fd, std::string_view bytes);

}  // namespace morvik
