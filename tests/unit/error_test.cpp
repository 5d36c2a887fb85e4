/*
 * Checks that system error text is the system's message followed by "(os error N)", and that
 * os_error keeps both the number and that text and classes ENOENT as missing.
 */
#include "core/error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Error, SystemTextIsTheSystemMessageThenTheNumber) {
  struct Case {
    int code;
    std::string want;
  } cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {ENOSPC, "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::system_error_text(c.code), c.want);
}

// Only the suffix is checked for an unknown number. ASSERT_GT first makes sure some message
// precedes the suffix, so the substr start cannot fall below zero.
TEST(Error, SystemTextOfAnUnknownNumberStillNamesIt) {
  const std::string text = core::system_error_text(98765);
  const std::string tail = " (os error 98765)";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(Error, OsErrorCarriesTheNumberAndItsText) {
  const core::Error e = core::os_error(ENOENT);
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_EQ(e.message, "No such file or directory (os error 2)");
  EXPECT_EQ(e.fault(), core::Fault::missing);
}

}  // namespace
