/*
 * Checks the error type's text: an OS error's message and errno, and a report where each added
 * context goes on top and earlier messages become causes, numbered once there are two or more.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace morvik {
namespace {

TEST(Error, OsErrorDisplayText) {
  EXPECT_EQ(Error::os(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::os(ENOENT).os_errno(), ENOENT);
}

TEST(Error, ReportLayout) {
  struct Case {
    const char* name;
    Error error;
    const char* expected;
  };
  // Each context call wraps the error built so far, so the last call gives the top line.
  const Case cases[] = {
      {"no cause", Error("plain"), "plain"},
      {"one cause", Error("inner").context("outer"), "outer\n\nCaused by:\n    inner"},
      {"two causes", Error("root").context("middle").context("top"),
       "top\n\nCaused by:\n    0: middle\n    1: root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.report(), c.expected);
  }
}

}  // namespace
}  // namespace morvik
