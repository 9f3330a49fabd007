/*
 * Gives a configuration record a readable type name, converts the app's reply records to and from
 * RecordJson in field order through WriteKey and ReadKey, and turns a bus message's value into
 * JSON.
 */
#include "framework/app/records.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <variant>

namespace plinth::app {

std::string ConfigRecord::TypeName() const {
  // The name typeid reports for *this is demangled with the C++ ABI routine. Its buffer is freed
  // by the unique_ptr, and the mangled name is returned when demangling fails.
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

using storage::ReadKey;
using storage::RecordJson;
using storage::WriteKey;

void to_json(RecordJson& j, const ConfigurationReport& r) {
  j = RecordJson::object();
  WriteKey(j, "op_status", r.OpStatus);
  WriteKey(j, "op_error", r.OpError);
  WriteKey(j, "app_state", r.AppState);
}

void from_json(const RecordJson& j, ConfigurationReport& r) {
  ReadKey(j, "op_status", r.OpStatus);
  ReadKey(j, "op_error", r.OpError);
  ReadKey(j, "app_state", r.AppState);
}

void to_json(RecordJson& j, const DiagReport& r) {
  j = RecordJson::object();
  WriteKey(j, "uptime", r.Uptime);
  WriteKey(j, "restarts_count", r.RestartsCount);
  WriteKey(j, "errors", r.Errors);
}

void from_json(const RecordJson& j, DiagReport& r) {
  ReadKey(j, "uptime", r.Uptime);
  ReadKey(j, "restarts_count", r.RestartsCount);
  ReadKey(j, "errors", r.Errors);
}

void to_json(RecordJson& j, const ButtonActionResponse& r) {
  j = RecordJson::object();
  WriteKey(j, "op", r.Operation);
  WriteKey(j, "op_status", r.OperationStatus);
  WriteKey(j, "next", r.Next);
  WriteKey(j, "error_code", r.ErrorCode);
  WriteKey(j, "error_text", r.ErrorText);
}

void from_json(const RecordJson& j, ButtonActionResponse& r) {
  ReadKey(j, "op", r.Operation);
  ReadKey(j, "op_status", r.OperationStatus);
  ReadKey(j, "next", r.Next);
  ReadKey(j, "error_code", r.ErrorCode);
  ReadKey(j, "error_text", r.ErrorText);
}

kovobus::Result<RecordJson> MessageValueJson(const kovobus::KovoMessage& msg) {
  // A message without a typed value carries it as JSON text in ValueObj; a parse failure becomes a
  // DecodeFailure result instead of an exception.
  if (std::holds_alternative<std::monostate>(msg.Value)) {
    try {
      return RecordJson::parse(msg.ValueObj);
    } catch (const std::exception& e) {
      return kovobus::Fail(storage::DecodeFailure(e));
    }
  }
  return std::visit(
      [](const auto& v) -> RecordJson {
        using V = std::decay_t<decltype(v)>;
        // The visitor must compile for every alternative, and RecordJson cannot be built from
        // monostate; this branch is not reached because monostate returned above.
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else {
          return RecordJson(v);
        }
      },
      msg.Value);
}

}  // namespace plinth::app
