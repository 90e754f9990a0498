#include "errors/error.hpp"

#include <gtest/gtest.h>

namespace verdane {
namespace {

const Error ErrKind = Error::New("kind");

// Identity survives any depth of wrapping, while equal texts never match each other.
TEST(ErrorTest, RecognisedByIdentityThroughWrapping) {
  Error wrapped = Error::Wrap(Error::Wrap(ErrKind, "outer: kind"), "top: outer: kind");
  EXPECT_TRUE(Is(wrapped, ErrKind));
  EXPECT_FALSE(Is(Error::New("kind"), ErrKind));
  EXPECT_EQ(wrapped.Text(), "top: outer: kind");
}

// A kind with a detail reads "kind: detail" and is the kind, never the detail's error.
TEST(ErrorTest, DetailIsTextOnly) {
  Error cause = Error::New("cause");
  Error err = Error::WithDetail(ErrKind, cause.Text());
  EXPECT_EQ(err.Text(), "kind: cause");
  EXPECT_TRUE(Is(err, ErrKind));
  EXPECT_FALSE(Is(err, cause));
}

TEST(ErrorTest, SystemCodeFoundThroughWrapping) {
  Error sys = Error::FromCode(std::make_error_code(std::errc::no_such_file_or_directory));
  Error err = Error::Wrap(sys, "dial: " + sys.Text());
  EXPECT_EQ(err.Code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace verdane
