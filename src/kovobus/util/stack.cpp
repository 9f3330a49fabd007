#include "kovobus/util/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <unwind.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <memory>
#include <mutex>
#include <vector>

#ifdef KOVOBUS_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace kovobus {
namespace {

struct Capture {
  void** out;
  std::size_t size;
  std::size_t count;
};

_Unwind_Reason_Code OnUnwindFrame(_Unwind_Context* context, void* arg) {
  auto* capture = static_cast<Capture*>(arg);
  if (capture->count >= capture->size) return _URC_END_OF_STACK;
  auto ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  capture->out[capture->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

std::string Demangle(const char* name) {
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// One function at a code address; several when functions were inlined there.
struct Location {
  std::string function;
  std::string file;
  int line = 0;
};

struct Symbol {
  std::string name;
  std::uintptr_t address = 0;
};

// The debug information readers keep state that is not safe for concurrent
// use; stacks are written rarely, so one lock serialises them all.
std::mutex& SymbolizerMutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: threads may log during exit
  return *mu;
}

#ifdef KOVOBUS_HAVE_LIBBACKTRACE

// Missing debug information is normal (stripped binaries); the dladdr names
// stand in then, so errors are not reported.
void IgnoreError(void*, const char*, int) {}

backtrace_state* DebugInfo() {
  // Created on first use under SymbolizerMutex; libbacktrace cannot free it.
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/0, IgnoreError, nullptr);
  return state;
}

int OnLocation(void* arg, std::uintptr_t, const char* file, int line, const char* function) {
  if (function == nullptr) return 0;
  static_cast<std::vector<Location>*>(arg)->push_back(
      Location{Demangle(function), file ? file : "", line});
  return 0;
}

void OnSymbol(void* arg, std::uintptr_t, const char* name, std::uintptr_t value, std::uintptr_t) {
  if (name != nullptr) *static_cast<Symbol*>(arg) = Symbol{Demangle(name), value};
}

// Innermost first: the inlined functions, then the function that holds them.
std::vector<Location> Locations(std::uintptr_t pc) {
  std::vector<Location> locations;
  if (backtrace_state* state = DebugInfo()) {
    backtrace_pcinfo(state, pc, OnLocation, IgnoreError, &locations);
  }
  return locations;
}

Symbol SymbolFromTable(std::uintptr_t pc) {
  Symbol symbol;
  if (backtrace_state* state = DebugInfo()) {
    backtrace_syminfo(state, pc, OnSymbol, IgnoreError, &symbol);
  }
  return symbol;
}

#else

std::vector<Location> Locations(std::uintptr_t) { return {}; }
Symbol SymbolFromTable(std::uintptr_t) { return {}; }

#endif

// `pc` is the frame's address, `lookup` the address inside the instruction
// that belongs to the frame (one byte before a return address).
void AppendFrame(std::string& out, std::uintptr_t pc, std::uintptr_t lookup,
                 std::string_view indent) {
  Dl_info module{};
  std::string where;
  if (::dladdr(reinterpret_cast<void*>(lookup), &module) != 0 && module.dli_fname != nullptr) {
    where = fmt::format("[{}+{:#x}]", module.dli_fname,
                        pc - reinterpret_cast<std::uintptr_t>(module.dli_fbase));
  } else {
    where = fmt::format("[{:#x}]", pc);
  }

  Symbol symbol = SymbolFromTable(lookup);
  if (symbol.name.empty() && module.dli_sname != nullptr) {
    symbol = Symbol{Demangle(module.dli_sname), reinterpret_cast<std::uintptr_t>(module.dli_saddr)};
  }

  std::vector<Location> locations = Locations(lookup);
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const Location& l = locations[i];
    const bool inlined = i + 1 < locations.size();
    out += indent;
    // Debug information may give a member function's short name only; the
    // symbol names it in full.
    out += !inlined && !symbol.name.empty() ? symbol.name : l.function;
    if (!l.file.empty()) out += fmt::format(" at {}:{}", l.file, l.line);
    out += inlined ? " (inlined)" : " " + where;
    out += '\n';
  }
  if (!locations.empty()) return;

  if (symbol.name.empty()) {
    out += fmt::format("{}?? {}\n", indent, where);
  } else {
    out += fmt::format("{}{}+{:#x} {}\n", indent, symbol.name, pc - symbol.address, where);
  }
}

}  // namespace

// Not inlined, so that its own frame is always the first one.
[[gnu::noinline]] int CaptureStackFrames(std::span<void*> out) {
  Capture capture{out.data(), out.size(), 0};
  _Unwind_Backtrace(OnUnwindFrame, &capture);
  return static_cast<int>(capture.count);
}

std::string FormatStackFrames(std::span<void* const> frames, bool first_is_exact,
                              std::string_view indent) {
  std::string out;
  std::lock_guard lock(SymbolizerMutex());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (pc == 0) continue;
    AppendFrame(out, pc, (i == 0 && first_is_exact) ? pc : pc - 1, indent);
  }
  return out;
}

// Not inlined, so that the frames to drop are this function's and
// CaptureStackFrames's.
[[gnu::noinline]] std::string CurrentStack(int skip) {
  void* frames[64];
  int n = CaptureStackFrames(frames);
  int first = 2 + (skip > 0 ? skip : 0);
  if (first >= n) return {};
  return FormatStackFrames(std::span<void* const>(frames + first, frames + n));
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return "exception of type " + std::string(status == 0 && name ? name.get() : type->name());
  }
}

}  // namespace kovobus
