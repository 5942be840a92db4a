/*
 * Builds operating-system errors from errno, wraps an error under a new outer message, and renders
 * the message with its cause chain for the top-level report.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

namespace morvik {

Error Error::os(int errnum) {
  Error e(std::string(strerror(errnum)) + " (os error " + std::to_string(errnum) + ")");
  e.errno_ = errnum;
  return e;
}

Error Error::last_os() { return os(errno); }

Error Error::context(std::string message) && {
  Error outer(std::move(message));
  outer.causes_.reserve(causes_.size() + 1);
  // The old message becomes the nearest cause, ahead of its own causes, so the chain stays ordered
  // nearest first.
  outer.causes_.push_back(std::move(message_));
  for (auto& c : causes_) outer.causes_.push_back(std::move(c));
  return outer;
}

std::string Error::report() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    ";
    out += causes_.front();
    return out;
  }
  for (size_t i = 0; i < causes_.size(); ++i) {
    std::string index = std::to_string(i);
    out += '\n';
    // Right-aligns the index in five columns: index 3 gets four spaces, giving "    3: ".
    out.append(index.size() < 5 ? 5 - index.size() : 0, ' ');
    out += index;
    out += ": ";
    out += causes_[i];
  }
  return out;
}

}  // namespace morvik
