// The far end of the keystroke round trip: puts its terminal in raw mode,
// announces "<ready>" once it is, then writes back every byte it reads, one
// read and one write per byte, until it reads EOT (0x04) or its input ends.
// Nothing else runs in between, so the time a byte takes to come back is the
// relays' time plus two pseudo-terminal hops.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

constexpr char kEndOfTransmission = 0x04;

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main() {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return 1;
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return 1;
  if (!write_all("<ready>")) return 1;
  for (;;) {
    char byte;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kEndOfTransmission) break;
    if (!write_all(std::string_view(&byte, 1))) return 1;
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return 0;
}
