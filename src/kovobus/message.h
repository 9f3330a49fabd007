// The bus envelope: one JSON object per message on the hub's local bus.
//
// Envelopes are plain records without locks. A handler owns the envelope it
// builds until it hands it to the transport; a parsed envelope is shared
// read-only by every consumer of the received message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovobus/util/error.h"

namespace kovobus {

using ServiceNameT = std::string;
using ValueTypeT = std::string;
using MsgTypeT = std::string;
using ResourceNameT = std::string;
using ResourceTypeT = std::string;
// A storage strategy: "skip", "aggregate", "split".
using StorageStrategy = std::string;

// Integers inside arrays and maps are the platform's natural signed integer,
// as the hub's other services read them (32 bits on the hub).
using PlatformInt = long;

using Props = std::map<std::string, std::string>;
using Tags = std::vector<std::string>;

using StrMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, PlatformInt>;
using FloatMap = std::map<std::string, double>;
using BoolMap = std::map<std::string, bool>;

// The value of an envelope. `std::monostate` is "no value" (written as null);
// `nlohmann::ordered_json` holds the record of an object message built locally;
// its members are written in the order they were set.
using Value =
    std::variant<std::monostate, std::string, std::int64_t, double, bool, std::vector<std::string>,
                 std::vector<PlatformInt>, std::vector<double>, std::vector<bool>, StrMap, IntMap,
                 FloatMap, BoolMap, nlohmann::ordered_json>;

// The default text form of a value: strings, numbers and booleans as they
// are, lists as "[a b]", maps as "map[k:v ...]", no value as "<nil>" and a
// JSON record as its JSON.
std::string ValueText(const Value& value);

// Value type tags ("val_t").
namespace vtype {
inline constexpr const char* kString = "string";
inline constexpr const char* kBin = "bin";
inline constexpr const char* kInt = "int";
inline constexpr const char* kFloat = "float";
inline constexpr const char* kBool = "bool";
inline constexpr const char* kNull = "null";
inline constexpr const char* kObject = "object";
inline constexpr const char* kStrArray = "str_array";
inline constexpr const char* kIntArray = "int_array";
inline constexpr const char* kFloatArray = "float_array";
inline constexpr const char* kBoolArray = "bool_array";
inline constexpr const char* kStrMap = "str_map";
inline constexpr const char* kIntMap = "int_map";
inline constexpr const char* kFloatMap = "float_map";
inline constexpr const char* kBoolMap = "bool_map";
}  // namespace vtype

// Storage strategy requested from the receiving side.
struct Storage {
  StorageStrategy Strategy;  // key left out when empty
  std::string SubValue;      // key left out when empty
};

class KovoMessage;
using KovoMessagePtr = std::shared_ptr<KovoMessage>;

class KovoMessage {
 public:
  // Fields in the order of the serialised keys.
  std::string Interface;                    // "type"
  ServiceNameT Service;                     // "serv"
  ValueTypeT ValueType;                     // "val_t"
  kovobus::Value Value;                     // "val"; no value is written as null
  std::string ValueObj;                     // raw JSON of "val" kept by the parser for "object"
  kovobus::Tags Tags;                       // "tags"; null when empty
  Props Properties;                         // "props"; null when empty
  std::optional<kovobus::Storage> Storage;  // "storage"; only when set
  std::string Version;                      // "ver"
  std::string CorrelationID;                // "corid"; always written
  std::string ResponseToTopic;              // "resp_to"; only when not empty
  ResourceNameT Source;                     // "src"; only when not empty
  std::string CreationTime;                 // "ctime"
  std::string UID;                          // "uid"
  std::string Topic;                        // "topic"; only when not empty

  // The JSON object with the keys in field order. A parsed "object" message
  // writes its raw object back under "val".
  Result<std::string> SerializeToJson() const;

  // Typed getters: succeed only when Value holds exactly that type; else
  // "invalid value=%v type=%s exp=%T".
  Result<std::string> GetStringValue() const;
  Result<bool> GetBoolValue() const;
  Result<std::vector<std::string>> GetStrArrayValue() const;
  Result<StrMap> GetStrMapValue() const;

  // Decodes ValueObj into `target` (any type nlohmann::json can convert to).
  template <typename T>
  Result<void> GetObjectValue(T& target) const;
  const std::string& GetRawObjectValue() const { return ValueObj; }

  // Sets Storage and gives the envelope back.
  KovoMessage& WithStorageStrategy(StorageStrategy strategy, std::string sub_value);
};

// Builds an envelope: Version "1", CreationTime now (local time), a new
// random UUID v4, CorrelationID = the request's UID when a request is given.
KovoMessagePtr NewMessage(std::string msg_type, std::string service, std::string value_type,
                          Value value, Props props, Tags tags, const KovoMessage* request);

KovoMessagePtr NewStringMessage(std::string msg_type, std::string service, std::string value,
                                Props props, Tags tags, const KovoMessage* request);
KovoMessagePtr NewBoolMessage(std::string msg_type, std::string service, bool value, Props props,
                              Tags tags, const KovoMessage* request);
KovoMessagePtr NewFloatMessage(std::string msg_type, std::string service, double value, Props props,
                               Tags tags, const KovoMessage* request);
KovoMessagePtr NewFloatMapMessage(std::string msg_type, std::string service, FloatMap value,
                                  Props props, Tags tags, const KovoMessage* request);
KovoMessagePtr NewObjectMessage(std::string msg_type, std::string service,
                                nlohmann::ordered_json value, Props props, Tags tags,
                                const KovoMessage* request);
KovoMessagePtr NewNullMessage(std::string msg_type, std::string service, Props props, Tags tags,
                              const KovoMessage* request);

// The parser: either an envelope or an error, never both.
Result<KovoMessagePtr> NewMessageFromBytes(std::string_view bytes);

template <typename T>
Result<void> KovoMessage::GetObjectValue(T& target) const {
  try {
    nlohmann::json::parse(ValueObj).get_to(target);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return {};
}

}  // namespace kovobus
