// GoogleTest assertions for Result values that show the error's text.
//
//   ASSERT_OK(peer->SetHomes(homes));
//   ASSERT_OK_AND_ASSIGN(auto subs, peer->WaitForSubscriptions(1));
#pragma once

#include <gtest/gtest.h>

#include <utility>

// Binds the result to a const reference, so `expr` is evaluated once and a temporary lives to the
// end of the block. GoogleTest evaluates the streamed message only when the check fails, so
// error() is called only when there is no value. ASSERT_TRUE returns from the enclosing function,
// which must therefore return void.
#define ASSERT_OK(expr)                                                           \
  do {                                                                            \
    const auto& assert_ok_result = (expr);                                        \
    ASSERT_TRUE(assert_ok_result.has_value()) << assert_ok_result.error().Text(); \
  } while (false)

// Same as ASSERT_OK, but a failure is recorded and the test goes on.
#define EXPECT_OK(expr)                                                           \
  do {                                                                            \
    const auto& expect_ok_result = (expr);                                        \
    EXPECT_TRUE(expect_ok_result.has_value()) << expect_ok_result.error().Text(); \
  } while (false)

// Not wrapped in do/while, because `lhs` may declare a variable that later lines use. The
// temporary is named after the line, so only one use per line is possible.
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  ASSERT_OK_AND_ASSIGN_IMPL_(ASSERT_OK_CONCAT_(assert_ok_value_, __LINE__), lhs, expr)

#define ASSERT_OK_CONCAT_INNER_(a, b) a##b
// The extra level makes __LINE__ expand to its number before ## pastes it.
#define ASSERT_OK_CONCAT_(a, b) ASSERT_OK_CONCAT_INNER_(a, b)
// The temporary stays in scope after the move, holding a moved-from value.
#define ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr)    \
  auto tmp = (expr);                                  \
  ASSERT_TRUE(tmp.has_value()) << tmp.error().Text(); \
  lhs = std::move(*tmp)
