#include "logger/line_format.hpp"

#include <gtest/gtest.h>

namespace verdane::logger {
namespace {

TEST(LevelNameTest, PrintsNames) {
  EXPECT_EQ(LevelName(Level::Warn), "WARN");
}

}  // namespace
}  // namespace verdane::logger
