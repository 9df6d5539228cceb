/*
 * Checks that wrapping layers keep the sentinel's identity for Is, that equal text never means
 * equal identity, and that Result carries a formatted error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace {

const base::Error& errSentinel() {
  // A function-local static keeps one identity for every call.
  static const base::Error e("sentinel");
  return e;
}

TEST(Error, WrapKeepsIdentityThroughLayers) {
  base::Error wrapped = base::Wrap(base::Wrapf(errSentinel(), "HTTP error: {}", errSentinel().Text()), "save config");
  EXPECT_EQ(wrapped.Text(), "save config: HTTP error: sentinel");
  EXPECT_TRUE(base::Is(wrapped, errSentinel()));
  // Same text, other identity: never equal.
  EXPECT_FALSE(base::Is(base::Error("sentinel"), errSentinel()));
  // Is looks only down the cause chain, so a cause never matches its wrapper.
  EXPECT_FALSE(base::Is(errSentinel(), wrapped));
}

TEST(Error, ResultCarriesError) {
  base::Result<int> r = base::Fail(base::Errorf("bad {}", 7));
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("x: {}", r.error()), "x: bad 7");
}

}  // namespace
