// One fuzz target: a function that takes any bytes, runs one parser of
// outside input on them and checks what the parser gave.
//
//   FUZZ_TARGET(address) {
//     std::string_view text = AsText(data, size);
//     ...
//     FUZZ_CHECK(a == b, "address {} reads back as {}", x, y);
//     return 0;
//   }
//
// In the fuzzing build (ENMIRA_FUZZ_ENTRY) the target is the program's
// libFuzzer entry point. Otherwise every target registers itself by name
// with the replay program, which runs stored inputs through it.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace fuzz {

using TargetFn = int (*)(const std::uint8_t* data, std::size_t size);

// Replay builds: adds a target to the table the replay program reads.
struct Registration {
  Registration(const char* name, TargetFn fn);
};

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A failed property: prints it and aborts, which libFuzzer and the replay
// program both report as a finding.
template <typename... Args>
[[noreturn]] void Fail(const char* file, int line, fmt::format_string<Args...> format,
                       Args&&... args) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line,
               fmt::format(format, std::forward<Args>(args)...).c_str());
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond, ...)                                                  \
  do {                                                                         \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, "(" #cond ") " __VA_ARGS__); \
  } while (0)

#ifdef ENMIRA_FUZZ_ENTRY
#define FUZZ_TARGET(name)                                                             \
  static int FuzzTarget_##name(const std::uint8_t* data, std::size_t size);           \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return FuzzTarget_##name(data, size);                                             \
  }                                                                                   \
  static int FuzzTarget_##name(const std::uint8_t* data, std::size_t size)
#else
#define FUZZ_TARGET(name)                                                           \
  static int FuzzTarget_##name(const std::uint8_t* data, std::size_t size);         \
  static const ::fuzz::Registration kRegistration_##name(#name, FuzzTarget_##name); \
  static int FuzzTarget_##name(const std::uint8_t* data, std::size_t size)
#endif
