/*
 * Checks the empty error, lookups through a chain of wrapped errors, and errors built from a
 * system code.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/system_info.h"

namespace base {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_EQ(none.systemCode(), 0u);
  EXPECT_FALSE(none.cause());
  EXPECT_TRUE(none.is(Error()));
  EXPECT_FALSE(none.is(Error::New("x")));
}

TEST(Error, WrapKeepsTheChain) {
  Error root = Error::New("socket connection broken", 10054);
  Error mid = Error::Wrap("adb transport: ", root);
  Error top = Error::Wrap("list devices: ", mid);
  EXPECT_EQ(top.message(), "list devices: adb transport: socket connection broken");
  // Neither wrapper has a code of its own, so the walk goes from top through mid to root.
  EXPECT_EQ(top.systemCode(), 10054u);  // found through the chain
  EXPECT_TRUE(top.is(root));
  EXPECT_TRUE(top.is(mid));
  EXPECT_TRUE(top.cause().is(root));
  // Links lead from wrapper to cause only, so root cannot find top.
  EXPECT_FALSE(root.is(top));
  // Identity, not text: an equal message is another error.
  EXPECT_FALSE(top.is(Error::New("socket connection broken")));
  Error copy = root;
  EXPECT_TRUE(copy.is(root));
}

TEST(Error, FromSystemUsesTheSystemText) {
  Error e = Error::FromSystem(2, "open x: ");
  EXPECT_EQ(e.systemCode(), 2u);
  EXPECT_EQ(e.message(), "open x: " + systemErrorText(2));
  // The comparison above would also hold if the system text were empty; this rules that out.
  EXPECT_GT(e.message().size(), std::string("open x: ").size());
}

}  // namespace
}  // namespace base
