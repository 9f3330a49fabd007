/*
 * Turns a caught exception into text and logs the guard's panic and failure, the two steps
 * PrintStackOnRecover takes, in that order.
 */
#include "framework/utils/recover.h"

#include "kovobus/util/log.h"
#include "kovobus/util/stack.h"

namespace plinth {

std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A thrown null C string gives empty text.
    return s != nullptr ? s : "";
  } catch (...) {
    return "failure of an unknown kind";
  }
}

namespace internal {

void LogPanic(std::string_view name) {
  // Skips this function's frame: the stack starts in the guard.
  kovobus::log::Errorf("panic in {}:\n{}", name, kovobus::CurrentStack(1));
}

void LogFailure(std::exception_ptr failure) { kovobus::log::Errorf("{}", FailureText(failure)); }

}  // namespace internal
}  // namespace plinth
