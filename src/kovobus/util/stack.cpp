#include "kovobus/util/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

#include <fmt/format.h>

namespace kovobus {
namespace {

// backtrace_symbols gives "binary(mangled+0x1f) [0xaddr]"; show the name demangled.
std::string Demangle(std::string_view symbol) {
  auto open = symbol.find('(');
  auto plus = symbol.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(symbol);
  }
  std::string mangled(symbol.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return std::string(symbol);
  return fmt::format("{}({}{}", symbol.substr(0, open), name.get(), symbol.substr(plus));
}

std::string DemangleType(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

}  // namespace

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? "exception of type " + DemangleType(type->name())
                           : std::string("unknown exception");
  }
}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  if (!symbols) return out;
  for (int i = 1 + skip; i < n; ++i) {
    out += Demangle(symbols.get()[i]);
    out += '\n';
  }
  return out;
}

}  // namespace kovobus
