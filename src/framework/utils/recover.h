// Logging an abrupt failure (an escaping exception) with a stack trace.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace plinth {

// The text of a caught failure: what() of a std::exception, the text of a
// thrown string, or a note naming the unknown kind.
std::string FailureText(std::exception_ptr failure);

namespace internal {
void LogPanic(std::string_view name);
void LogFailure(std::exception_ptr failure);
}  // namespace internal

// Runs `fn` and gives back its result. An exception escaping `fn` is logged at
// error level as "panic in <name>:\n<stack>"; then it is thrown again when
// `raise_again`, or else its text is logged at error level and a
// value-initialised result is given back (so a guarded function returning a
// Result ends in success, as if it had returned normally).
//
// The stack is the one of the guard (the throwing frames are gone when the
// exception is caught): it tells which loop or task the failure ended.
template <typename F>
std::invoke_result_t<F> PrintStackOnRecover(std::string_view name, bool raise_again, F&& fn) {
  using R = std::invoke_result_t<F>;
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>,
                "a recovered function's result must be default-constructible");
  try {
    return std::invoke(std::forward<F>(fn));
  } catch (...) {
    internal::LogPanic(name);
    if (raise_again) throw;
    internal::LogFailure(std::current_exception());
    if constexpr (!std::is_void_v<R>) return R{};
  }
}

}  // namespace plinth
