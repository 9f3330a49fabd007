// Error values: a text and, when the error wraps another one, that cause.
//
// Errors travel as values (`Result<T>`), never as exceptions. Wrapping keeps
// the cause so a caller can ask whether a given error sits anywhere in the
// chain (`Is`). Copies are cheap: the cause is shared and immutable.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kovobus {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error with the given text that keeps `cause` retrievable.
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& Text() const { return text_; }

  // The wrapped error, or nullptr when this error wraps nothing.
  const Error* Cause() const { return cause_.get(); }

  // The innermost error of the chain (this error when it wraps nothing).
  const Error& Root() const;

  // Whether this error or any error it wraps has exactly the text `text`.
  bool Is(std::string_view text) const;

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// A plain error from a format: Errorf("unknown payload type={}", pt).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause`: the format's last "{}" receives the cause's text, the ones
// before it the other arguments. Wrap(err, "val={} err: {}", "int_map").
template <typename... Args>
Error Wrap(Error cause, std::string_view format, const Args&... args) {
  std::string text = fmt::vformat(format, fmt::make_format_args(args..., cause.Text()));
  return Error(std::move(text), std::move(cause));
}

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function giving Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Errorf(format, std::forward<Args>(args)...));
}

}  // namespace kovobus

// An error prints as its text ("%v" of an error).
template <>
struct fmt::formatter<kovobus::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kovobus::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
