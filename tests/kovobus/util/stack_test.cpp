/*
 * Checks that CurrentStack starts its text at the function that called it, one frame per line, and
 * never lists itself, that its argument drops that many further caller frames, and how
 * FormatStackFrames writes an address it cannot name.
 */
#include "kovobus/util/stack.h"

#include <gtest/gtest.h>

#include <string>

namespace kovobus {
namespace {

// Written after the calls, so that they do not become tail calls (whose
// caller frames would be gone).
volatile int sink = 0;

// Kept out of line, so it has a frame of its own that can appear as the first line of the stack.
[[gnu::noinline]] std::string StackOfDistinctlyNamedCaller(int skip) {
  std::string stack = CurrentStack(skip);
  sink = 1;
  return stack;
}

[[gnu::noinline]] std::string StackThroughOuterCaller() {
  std::string stack = StackOfDistinctlyNamedCaller(1);
  sink = 2;
  return stack;
}

TEST(StackTest, StartsAtTheCallerAndSkipsFrames) {
  std::string stack = StackOfDistinctlyNamedCaller(0);
  std::string first = stack.substr(0, stack.find('\n'));
  EXPECT_NE(first.find("StackOfDistinctlyNamedCaller"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("CurrentStack"), std::string::npos) << stack;

  stack = StackThroughOuterCaller();
  first = stack.substr(0, stack.find('\n'));
  EXPECT_NE(first.find("StackThroughOuterCaller"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("StackOfDistinctlyNamedCaller"), std::string::npos) << stack;
}

TEST(StackTest, FormatsUnknownAddressesWithoutName) {
  void* frames[] = {reinterpret_cast<void*>(0x10)};
  EXPECT_EQ(FormatStackFrames(frames, true, "  "), "  ?? [0x10]\n");
}

}  // namespace
}  // namespace kovobus
