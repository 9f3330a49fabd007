/*
 * Builds, writes and parses KovoMessage envelopes. The constructors stamp version "1", the current
 * time and a fresh random UUID, and copy a request's UID into CorrelationID. SerializeToJson
 * writes the JSON by hand in fixed key order, visiting the Value variant to pick an AppendValue
 * overload. NewMessageFromBytes parses the text once, then reads "type", the headers, "val" by its
 * "val_t" tag, and finally props, storage and tags. A bad "serv" or optional header is only
 * logged, while a bad "type", value tag, value or record fails the parse.
 */
#include "kovobus/message.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <concepts>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kovobus/util/clock.h"
#include "kovobus/util/json_extract.h"
#include "kovobus/util/json_write.h"
#include "kovobus/util/log.h"
#include "kovobus/util/redact.h"
#include "kovobus/util/text.h"
#include "kovobus/util/time_format.h"

namespace kovobus {
namespace {

// A version 4 UUID from the operating system's random source. Each thread
// keeps its own generator, so no lock is needed.
std::string NewUUID() {
  // A generator is built once per thread on first use; its construction or a draw throws when the
  // random source fails, which lands in the catch.
  try {
    thread_local boost::uuids::random_generator_pure generator;
    return boost::uuids::to_string(generator());
  } catch (const std::exception& e) {
    // Without random ids replies cannot be told apart: nothing sensible is left to do.
    log::Fatalf("[kovobus] Random source failed err: {}", e.what());
    // abort ends the process even if Fatalf returns, so no path leaves the function without a
    // value.
    std::abort();
  }
}

// ---- Default text forms of values, for the getters' errors ----

std::string ValueText(const std::string& v) { return v; }
std::string ValueText(double v) { return FormatFloat(v); }
std::string ValueText(bool v) { return v ? "true" : "false"; }
template <std::integral I>
std::string ValueText(I v) {
  return fmt::format("{}", v);
}
std::string ValueText(std::monostate) { return "<nil>"; }
std::string ValueText(const nlohmann::ordered_json& v) {
  // error_handler_t::replace substitutes invalid UTF-8 instead of throwing, so building an error
  // text does not fail on bad bytes.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
template <typename T>
std::string ValueText(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    // The cast turns vector<bool>'s proxy reference into a plain bool so the bool overload is
    // picked; for {"a","b"} the text is "[a b]".
    out += ValueText(static_cast<T>(v[i]));
  }
  return out + "]";
}
template <typename T>
std::string ValueText(const std::map<std::string, T>& m) {
  // std::map iterates in key order, so {"b":"2","a":"1"} reads "map[a:1 b:2]".
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += ValueText(v);
  }
  return out + "]";
}

// The type names of the hub's other services, which read these error texts.
template <typename T>
constexpr std::string_view TypeName() {
  // Each test is resolved at compile time; a held type not listed yields an empty name in the
  // error.
  if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, double>) return "float64";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, std::vector<std::string>>) return "[]string";
  if constexpr (std::is_same_v<T, std::vector<PlatformInt>>) return "[]int";
  if constexpr (std::is_same_v<T, std::vector<double>>) return "[]float64";
  if constexpr (std::is_same_v<T, std::vector<bool>>) return "[]bool";
  if constexpr (std::is_same_v<T, StrMap>) return "map[string]string";
  if constexpr (std::is_same_v<T, IntMap>) return "map[string]int";
  if constexpr (std::is_same_v<T, FloatMap>) return "map[string]float64";
  if constexpr (std::is_same_v<T, BoolMap>) return "map[string]bool";
  return "";
}

std::string_view TypeName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "<nil>";
    case nlohmann::ordered_json::value_t::object:
      return "map[string]interface {}";
    case nlohmann::ordered_json::value_t::array:
      return "[]interface {}";
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    default:
      // Every JSON number kind, integer or floating, lands here, as do binary and discarded
      // values.
      return "float64";
  }
}

template <typename T>
Result<T> GetAs(const Value& value, std::string_view expected) {
  // Only the exact alternative matches: a held int64 does not satisfy a bool or double request,
  // and no conversion is tried.
  if (const T* v = std::get_if<T>(&value)) return *v;
  return std::visit(
      [&](const auto& v) -> Result<T> {
        using Held = std::decay_t<decltype(v)>;
        std::string_view type;
        // A JSON record's kind is only known at run time, so its name comes from the value.
        if constexpr (std::is_same_v<Held, nlohmann::ordered_json>) {
          type = TypeName(v);
        } else {
          type = TypeName<Held>();
        }
        // The slots read as coded: type= gets the requested name and exp= the held one, so
        // GetStringValue on a held true gives "invalid value=true type=string exp=bool".
        return Failf("invalid value={} type={} exp={}", ValueText(v), expected, type);
      },
      value);
}

// ---- Serialising ----

Result<void> AppendValue(std::string& out, std::monostate) {
  out += "null";
  return {};
}
Result<void> AppendValue(std::string& out, const std::string& v) {
  json::AppendString(out, v);
  return {};
}
// Of the scalar writers only the float one returns an error, which the vector and map writers pass
// up unchanged.
Result<void> AppendValue(std::string& out, double v) { return json::AppendFloat(out, v); }
Result<void> AppendValue(std::string& out, bool v) {
  json::AppendBool(out, v);
  return {};
}
template <std::integral I>
Result<void> AppendValue(std::string& out, I v) {
  json::AppendInt(out, v);
  return {};
}
Result<void> AppendValue(std::string& out, const nlohmann::ordered_json& v) {
  try {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // Any exception from dump becomes an error result instead of escaping SerializeToJson.
    return Fail(Error(e.what()));
  }
  return {};
}
template <typename T>
Result<void> AppendValue(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    // Stops at the first failing element, leaving half-written text in out; SerializeToJson then
    // discards the whole string.
    if (auto r = AppendValue(out, static_cast<T>(v[i])); !r) return r;
  }
  out += ']';
  return {};
}
template <typename T>
Result<void> AppendValue(std::string& out, const std::map<std::string, T>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    // Keys go through the string writer so they are escaped like any value, and appear in std::map
    // order.
    json::AppendString(out, k);
    out += ':';
    if (auto r = AppendValue(out, v); !r) return r;
  }
  out += '}';
  return {};
}

// Appends ,"key":"value".
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  // The leading comma means this may only follow an earlier member; SerializeToJson writes "type"
  // first, so every call has one before it.
  out += ",\"";
  out += key;
  out += "\":";
  json::AppendString(out, value);
}

// ---- Parsing ----

enum class VType {
  kUnknown,
  kString,
  kBin,
  kInt,
  kFloat,
  kBool,
  kNull,
  kObject,
  kStrArray,
  kIntArray,
  kFloatArray,
  kBoolArray,
  kStrMap,
  kIntMap,
  kFloatMap,
  kBoolMap,
};

// A linear, case-sensitive scan of fifteen tags; anything else, including an empty tag, is
// kUnknown and fails the parse.
VType ParseVType(std::string_view t) {
  static constexpr std::pair<std::string_view, VType> kTypes[] = {
      {vtype::kString, VType::kString},
      {vtype::kBin, VType::kBin},
      {vtype::kInt, VType::kInt},
      {vtype::kFloat, VType::kFloat},
      {vtype::kBool, VType::kBool},
      {vtype::kNull, VType::kNull},
      {vtype::kObject, VType::kObject},
      {vtype::kStrArray, VType::kStrArray},
      {vtype::kIntArray, VType::kIntArray},
      {vtype::kFloatArray, VType::kFloatArray},
      {vtype::kBoolArray, VType::kBoolArray},
      {vtype::kStrMap, VType::kStrMap},
      {vtype::kIntMap, VType::kIntMap},
      {vtype::kFloatMap, VType::kFloatMap},
      {vtype::kBoolMap, VType::kBoolMap},
  };
  for (const auto& [name, type] : kTypes) {
    if (name == t) return type;
  }
  return VType::kUnknown;
}

// A missing key gives Get's error; a present non-string gives String()'s error; neither is
// redacted here.
Result<std::string> GetString(const json::Object& doc, std::string_view key) {
  Result<json::RawValue> v = doc.Get(key);
  if (!v) return Fail(v.error());
  return v->String();
}

// Members of containers, by element type.
Result<std::string> ReadStr(const json::RawValue& v) { return v.String(); }
// Array and map integers use Long to fit PlatformInt, whereas a scalar "int" is read with Int64 in
// ReadValue.
Result<PlatformInt> ReadInt(const json::RawValue& v) { return v.Long(); }
Result<double> ReadFloat(const json::RawValue& v) { return v.Float(); }
Result<bool> ReadBool(const json::RawValue& v) { return v.Bool(); }

// The errors of value reads quote the value read ("value is not a string:
// ..."). Where the value is a credential, the error keeps what was wrong and
// hides the value, since these errors are logged and answered on the bus.
Error ValueError(const Error& e, bool hide) {
  if (!hide) return e;
  std::string_view text = e.Text();
  // Only the first ": " counts: for "value is not a string: 12: 34" the prefix stays and
  // everything after it becomes kRedacted.
  const std::size_t quote = text.find(": ");
  if (quote == std::string_view::npos) return e;  // quotes nothing
  return Error(fmt::format("{}: {}", text.substr(0, quote), kRedacted));
}

// An element that cannot be read is logged and left out.
template <typename T>
Result<std::vector<T>> ReadArray(const json::RawValue& val,
                                 Result<T> (*read)(const json::RawValue&),
                                 std::string_view msg_type, std::string_view name, bool hide) {
  std::vector<T> out;
  // The callback never fails, so an int array [1,"x",3] yields [1,3] plus one warning, and only
  // ForEachElement's own error can fail the read.
  auto r = val.ForEachElement([&](json::RawValue e) -> Result<void> {
    if (Result<T> v = read(e)) {
      out.push_back(std::move(*v));
    } else {
      log::Warnf("[kovobus] Parse {} {} err: {}", msg_type, name, ValueError(v.error(), hide));
    }
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

// A member that cannot be read fails the whole map.
template <typename T>
Result<std::map<std::string, T>> ReadMap(const json::RawValue& val,
                                         Result<T> (*read)(const json::RawValue&),
                                         std::string_view msg_type, std::string_view name,
                                         bool hide) {
  std::map<std::string, T> out;
  // The failing callback result, already redacted, is what ends the read; nothing of the partial
  // map is kept.
  auto r = val.ForEachMember([&](std::string key, json::RawValue m) -> Result<void> {
    Result<T> v = read(m);
    if (!v) {
      Error e = ValueError(v.error(), hide);
      log::Warnf("[kovobus] Parse {} {} err: {}", msg_type, name, e);
      return Fail(std::move(e));
    }
    // A key repeated in the JSON keeps the last value read.
    out.insert_or_assign(std::move(key), std::move(*v));
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

// Reads "val" by its known type tag into the message.
Result<void> ReadValue(const json::Object& doc, VType type, KovoMessage& msg) {
  const std::string& mt = msg.Interface;
  // hide depends only on the message type, which is why the parser must set Interface before
  // calling this.
  const bool hide = IsRedactedMessageType(mt);
  // Assigns a successful read to the value.
  auto set = [&](auto&& r) -> Result<void> {
    // On success the variant alternative is chosen by the result's type, e.g. a ReadArray of
    // ReadInt lands in std::vector<PlatformInt>.
    if (!r) return Fail(ValueError(r.error(), hide));
    msg.Value = std::move(*r);
    return {};
  };
  // "val" is not read at all for null, so it may be absent or hold anything; Value stays
  // std::monostate.
  if (type == VType::kNull) return {};
  if (type == VType::kString || type == VType::kBin) {
    Result<std::string> s = GetString(doc, "val");
    // Both tags fail through set on a bad string, but only "bin" also logs the error here.
    if (!s && type == VType::kBin) {
      log::Warnf("[kovobus] GetString {} val err: {}", mt, ValueError(s.error(), hide));
    }
    return set(std::move(s));
  }
  // A missing "val" fails here for every remaining tag, with Get's error unredacted.
  Result<json::RawValue> val = doc.Get("val");
  if (!val) return Fail(val.error());
  switch (type) {
    case VType::kInt:
      return set(val->Int64());
    case VType::kFloat:
      return set(val->Float());
    case VType::kBool:
      return set(val->Bool());
    case VType::kObject:
      // The raw text is kept, Value stays std::monostate, and nothing is decoded until
      // GetObjectValue; SerializeToJson writes it back unchanged.
      msg.ValueObj = std::string(val->text());
      return {};
    case VType::kStrArray:
      return set(ReadArray(*val, &ReadStr, mt, "VTypeStrArray", hide));
    case VType::kIntArray:
      return set(ReadArray(*val, &ReadInt, mt, "VTypeIntArray", hide));
    case VType::kFloatArray:
      return set(ReadArray(*val, &ReadFloat, mt, "VTypeFloatArray", hide));
    case VType::kBoolArray:
      return set(ReadArray(*val, &ReadBool, mt, "VTypeBoolArray", hide));
    case VType::kStrMap:
      return set(ReadMap(*val, &ReadStr, mt, "VTypeStrMap", hide));
    case VType::kIntMap:
      return set(ReadMap(*val, &ReadInt, mt, "VTypeIntMap", hide));
    case VType::kFloatMap:
      return set(ReadMap(*val, &ReadFloat, mt, "VTypeFloatMap", hide));
    case VType::kBoolMap:
      return set(ReadMap(*val, &ReadBool, mt, "VTypeBoolMap", hide));
    default:
      // kNull, kString and kBin returned above, and kUnknown is rejected by the parser before this
      // is called.
      return {};  // handled above
  }
}

// The record decoders of "props", "storage" and "tags". A null member or
// element reads as an empty string; anything else but a string fails.
Result<std::string> DecodeString(const json::RawValue& v) {
  if (v.IsNull()) return std::string();
  return v.String();
}

Result<void> DecodeProps(const json::RawValue& v, Props& out) {
  return v.ForEachMember([&](std::string key, json::RawValue m) -> Result<void> {
    Result<std::string> s = DecodeString(m);
    // Any non-string, non-null prop fails the whole message, with the quoted key added to the
    // error.
    if (!s) return Fail(Wrap(s.error(), "key={} err: {}", Quote(key)));
    out.insert_or_assign(std::move(key), std::move(*s));
    return {};
  });
}

Result<void> DecodeTags(const json::RawValue& v, Tags& out) {
  return v.ForEachElement([&](json::RawValue e) -> Result<void> {
    Result<std::string> s = DecodeString(e);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
    return {};
  });
}

// Members other than "strategy" and "sub_value" are ignored.
Result<void> DecodeStorage(const json::RawValue& v, std::optional<Storage>& out) {
  Storage storage;
  auto r = v.ForEachMember([&](std::string key, json::RawValue m) -> Result<void> {
    // Only two keys are kept; others are skipped without reading their values.
    std::string* field = key == "strategy"    ? &storage.Strategy
                         : key == "sub_value" ? &storage.SubValue
                                              : nullptr;
    if (!field) return {};
    Result<std::string> s = DecodeString(m);
    if (!s) return Fail(Wrap(s.error(), "key={} err: {}", Quote(key)));
    *field = std::move(*s);
    return {};
  });
  // On failure out is left as it was; on success it is set even for an empty object, so
  // "storage":{} parses to a Storage with two empty strings and writes back as {}.
  if (!r) return r;
  out = std::move(storage);
  return {};
}

// Decodes the member `key` with `decode` when it is present and not null;
// the decoder's error is given back as it is.
template <typename Field>
Result<void> DecodeOptional(const json::Object& doc, std::string_view key,
                            Result<void> (*decode)(const json::RawValue&, Field&), Field& field) {
  Result<json::RawValue> v = doc.Get(key);
  // Any error from Get counts as absence, like null: the field keeps whatever it held.
  if (!v || v->IsNull()) return {};
  return decode(*v, field);
}

}  // namespace

// ---- KovoMessage ----

Result<std::string> KovoMessage::SerializeToJson() const {
  std::string out;
  // A capacity guess from the variable-length fields; the text may still grow past it.
  out.reserve(192 + Interface.size() + Service.size() + ValueObj.size() + ResponseToTopic.size() +
              Topic.size());
  out += "{\"type\":";
  json::AppendString(out, Interface);
  AppendMember(out, "serv", Service);
  AppendMember(out, "val_t", ValueType);
  out += ",\"val\":";
  // Raw ValueObj is written only for a parsed "object" envelope: tag object, empty Value and
  // non-empty ValueObj; an object built by NewObjectMessage holds its record in Value and goes
  // through AppendValue.
  if (ValueType == vtype::kObject && std::holds_alternative<std::monostate>(Value) &&
      !ValueObj.empty()) {
    out += ValueObj;
  } else if (auto r = std::visit([&](const auto& v) { return AppendValue(out, v); }, Value); !r) {
    return Fail(r.error());
  }
  out += ",\"tags\":";
  // An empty list and a null "tags" both parse back to an empty list, so the round trip holds.
  if (Tags.empty()) {
    out += "null";
  } else {
    (void)AppendValue(out, Tags);  // strings cannot fail
  }
  out += ",\"props\":";
  if (Properties.empty()) {
    out += "null";
  } else {
    (void)AppendValue(out, Properties);
  }
  // With Strategy "aggregate" and SubValue empty this writes "storage":{"strategy":"aggregate"};
  // with both empty it writes {}.
  if (Storage) {
    out += ",\"storage\":{";
    if (!Storage->Strategy.empty()) {
      out += "\"strategy\":";
      json::AppendString(out, Storage->Strategy);
    }
    if (!Storage->SubValue.empty()) {
      if (!Storage->Strategy.empty()) out += ',';
      out += "\"sub_value\":";
      json::AppendString(out, Storage->SubValue);
    }
    out += '}';
  }
  // "ver", "corid", "ctime" and "uid" are written even when empty, e.g. "corid":"" for a message
  // that answers no request.
  AppendMember(out, "ver", Version);
  AppendMember(out, "corid", CorrelationID);
  if (!ResponseToTopic.empty()) AppendMember(out, "resp_to", ResponseToTopic);
  if (!Source.empty()) AppendMember(out, "src", Source);
  AppendMember(out, "ctime", CreationTime);
  AppendMember(out, "uid", UID);
  if (!Topic.empty()) AppendMember(out, "topic", Topic);
  out += '}';
  return out;
}

Result<std::string> KovoMessage::GetStringValue() const {
  return GetAs<std::string>(Value, "string");
}
Result<bool> KovoMessage::GetBoolValue() const { return GetAs<bool>(Value, "bool"); }
Result<std::vector<std::string>> KovoMessage::GetStrArrayValue() const {
  return GetAs<std::vector<std::string>>(Value, "[]string");
}
Result<StrMap> KovoMessage::GetStrMapValue() const {
  return GetAs<StrMap>(Value, "map[string]string");
}

// Replaces any earlier Storage and returns the same envelope so calls can be chained.
KovoMessage& KovoMessage::WithStorageStrategy(StorageStrategy strategy, std::string sub_value) {
  Storage = kovobus::Storage{std::move(strategy), std::move(sub_value)};
  return *this;
}

// ---- Constructors ----

KovoMessagePtr NewMessage(std::string msg_type, std::string service, std::string value_type,
                          Value value, Props props, Tags tags, const KovoMessage* request) {
  auto msg = std::make_shared<KovoMessage>();
  msg->Interface = std::move(msg_type);
  msg->Service = std::move(service);
  msg->ValueType = std::move(value_type);
  msg->Value = std::move(value);
  msg->Tags = std::move(tags);
  msg->Properties = std::move(props);
  msg->Version = "1";
  if (request) msg->CorrelationID = request->UID;
  msg->CreationTime = FormatCreationTime(SystemClock().Now());
  // NewUUID aborts the process when the random source fails.
  msg->UID = NewUUID();
  return msg;
}

KovoMessagePtr NewStringMessage(std::string msg_type, std::string service, std::string value,
                                Props props, Tags tags, const KovoMessage* request) {
  // std::in_place_type names the variant alternative explicitly instead of leaving it to the
  // converting constructor.
  return NewMessage(std::move(msg_type), std::move(service), vtype::kString,
                    Value(std::in_place_type<std::string>, std::move(value)), std::move(props),
                    std::move(tags), request);
}

KovoMessagePtr NewBoolMessage(std::string msg_type, std::string service, bool value, Props props,
                              Tags tags, const KovoMessage* request) {
  return NewMessage(std::move(msg_type), std::move(service), vtype::kBool,
                    Value(std::in_place_type<bool>, value), std::move(props), std::move(tags),
                    request);
}

KovoMessagePtr NewFloatMessage(std::string msg_type, std::string service, double value, Props props,
                               Tags tags, const KovoMessage* request) {
  return NewMessage(std::move(msg_type), std::move(service), vtype::kFloat,
                    Value(std::in_place_type<double>, value), std::move(props), std::move(tags),
                    request);
}

KovoMessagePtr NewFloatMapMessage(std::string msg_type, std::string service, FloatMap value,
                                  Props props, Tags tags, const KovoMessage* request) {
  return NewMessage(std::move(msg_type), std::move(service), vtype::kFloatMap,
                    Value(std::in_place_type<FloatMap>, std::move(value)), std::move(props),
                    std::move(tags), request);
}

KovoMessagePtr NewObjectMessage(std::string msg_type, std::string service,
                                nlohmann::ordered_json value, Props props, Tags tags,
                                const KovoMessage* request) {
  // Value holds the record and ValueObj stays empty, so serialising dumps the record in insertion
  // order.
  return NewMessage(std::move(msg_type), std::move(service), vtype::kObject,
                    Value(std::in_place_type<nlohmann::ordered_json>, std::move(value)),
                    std::move(props), std::move(tags), request);
}

KovoMessagePtr NewNullMessage(std::string msg_type, std::string service, Props props, Tags tags,
                              const KovoMessage* request) {
  return NewMessage(std::move(msg_type), std::move(service), vtype::kNull, Value(),
                    std::move(props), std::move(tags), request);
}

// ---- The parser ----

Result<KovoMessagePtr> NewMessageFromBytes(std::string_view bytes) {
  // Checking the whole text first means a malformed payload fails as a
  // whole, at the first key read.
  Result<json::Object> doc = json::Object::Parse(bytes);
  // A failed document parse takes the same log-and-fail path as a missing or non-string "type".
  Result<std::string> type = doc ? GetString(*doc, "type") : Fail(doc.error());
  if (!type) {
    log::Warnf("[kovobus] Parse type err: {}", type.error());
    return Fail(type.error());
  }
  auto msg = std::make_shared<KovoMessage>();
  msg->Interface = std::move(*type);
  const std::string& mt = msg->Interface;

  if (Result<std::string> s = GetString(*doc, "serv")) {
    msg->Service = std::move(*s);
  } else {
    log::Warnf("[kovobus] Parse {} serv err: {}", mt, s.error());
  }
  // A bad "val_t" is only logged here; the empty ValueType then maps to kUnknown and fails below.
  if (Result<std::string> s = GetString(*doc, "val_t")) {
    msg->ValueType = std::move(*s);
  } else {
    log::Warnf("[kovobus] Parse {} {} err: {}", mt, "val_t", s.error());
  }

  // Optional header keys; their log names are the ones the hub's tools grep for.
  struct Header {
    std::string_view key;
    std::string KovoMessage::*field;
    std::string_view log_name;
  };
  // Built once; each entry pairs the JSON key with a pointer to the field it fills.
  static const Header kHeaders[] = {
      {"uid", &KovoMessage::UID, "uid"},
      {"corid", &KovoMessage::CorrelationID, "coreid"},
      {"ctime", &KovoMessage::CreationTime, "ctime"},
      {"resp_to", &KovoMessage::ResponseToTopic, "resp_t"},
      {"src", &KovoMessage::Source, "src"},
      {"topic", &KovoMessage::Topic, "topic"},
      {"ver", &KovoMessage::Version, "ver"},
  };
  for (const Header& h : kHeaders) {
    if (Result<std::string> s = GetString(*doc, h.key)) {
      (*msg).*h.field = std::move(*s);
    } else {
      // A missing or non-string optional header is only traced and leaves its field empty.
      log::Tracef("[kovobus] Parse {} {} err: {}", mt, h.log_name, s.error());
    }
  }

  VType vt = ParseVType(msg->ValueType);
  if (vt == VType::kUnknown) return Fail(Error("Unknown value type"));
  if (Result<void> r = ReadValue(*doc, vt, *msg); !r) {
    // The error is prefixed with the val_t tag that was read.
    return Fail(Wrap(r.error(), "val={} err: {}", msg->ValueType));
  }

  // Props, storage and tags are decoded in that order; the first failure discards the whole
  // envelope.
  if (Result<void> r = DecodeOptional(*doc, "props", &DecodeProps, msg->Properties); !r) {
    return Fail(r.error());
  }
  if (Result<void> r = DecodeOptional(*doc, "storage", &DecodeStorage, msg->Storage); !r) {
    return Fail(r.error());
  }
  if (Result<void> r = DecodeOptional(*doc, "tags", &DecodeTags, msg->Tags); !r) {
    return Fail(r.error());
  }
  return msg;
}

// Dispatches to the overloads above by the held alternative, so std::monostate gives "<nil>" and
// an int64 its decimal digits.
std::string ValueText(const Value& value) {
  return std::visit([](const auto& v) { return ValueText(v); }, value);
}

}  // namespace kovobus
