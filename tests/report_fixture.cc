// A fixture of tests/gtest-report.sh, never a test of its own: one case
// that fails with bytes that are not UTF-8, beside one that passes, under
// the unit tests' main.

#include <gtest/gtest.h>

#include <string>

TEST(ReportFixture, FailsWithBytesThatAreNotUtf8) {
  SCOPED_TRACE("trace \xC3");
  ADD_FAILURE() << "raw \xFF\xFE, kept \xE2\x80\x9C\xC3\xA9\xE2\x80\x9D, "
                   "not a character \xEF\xBF\xBE, cut \xE2\x80";
}

TEST(ReportFixture, Passes) { EXPECT_EQ(std::string("a"), "a"); }
