// Helpers for the JSON form of persisted records.
//
// A record kept by `Storage` is decoded *over* its current contents: a key
// missing in the file keeps the record's value. Records therefore write their
// `from_json` with `ReadKey`, which only touches the field when its key is
// present, and their `to_json` with `WriteKey`, which knows the forms of the
// types below:
//
//   std::string, bool      as themselves
//   integers               JSON integers; a fraction, a bool or an out-of-range
//                          number is an error (no silent truncation)
//   kovobus::Nanos         an integer of nanoseconds
//   kovobus::TimePoint     RFC 3339 text with up to nine fraction digits; an
//                          unreadable one keeps the field (see ReadKey)
//   std::optional<T>       null when absent; null read into it empties it
//   std::vector<T>         an array; null read into it empties it
//   std::map<string, T>    an object; read into the existing map, key by key
//   other records          their own to_json/from_json, decoded over the field
//
// A null read into a plain scalar or record keeps the field. A record that
// embeds another one's keys in the same flat object calls the embedded
// record's to_json first and then appends its own keys; from_json of each
// reads only its own keys, so both can decode the same object.
//
// Decoding failures throw `DecodeError`, which names the key path.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kovobus/util/clock.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/log.h"
#include "kovobus/util/time_format.h"

namespace plinth::storage {

// The JSON type of persisted records: keys stay in the order they were written.
using RecordJson = nlohmann::ordered_json;

class DecodeError : public std::runtime_error {
 public:
  DecodeError(std::string key_path, std::string problem)
      : std::runtime_error(problem + " at key " + key_path),
        key_path_(std::move(key_path)),
        problem_(std::move(problem)) {}

  const std::string& KeyPath() const { return key_path_; }
  const std::string& Problem() const { return problem_; }

 private:
  std::string key_path_;
  std::string problem_;
};

namespace internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

[[noreturn]] inline void Mismatch(const char* want, const char* got) {
  throw DecodeError("", std::string("cannot decode ") + got + " into " + want);
}

// Runs `decode`, prefixing the key path of a DecodeError it throws with `key`.
template <typename F>
void AtKey(std::string_view key, F&& decode) {
  try {
    decode();
  } catch (const DecodeError& e) {
    std::string path(key);
    if (!e.KeyPath().empty()) {
      if (e.KeyPath().front() != '[') path += '.';
      path += e.KeyPath();
    }
    throw DecodeError(std::move(path), e.Problem());
  }
}

}  // namespace internal

// Decodes one JSON value into `field` following the rules above.
template <typename Json, typename T>
void DecodeValue(const Json& v, T& field) {
  using internal::Mismatch;
  if constexpr (internal::IsOptional<T>::value) {
    if (v.is_null()) {
      field.reset();
      return;
    }
    if (!field) field.emplace();
    DecodeValue(v, *field);
  } else if (v.is_null()) {
    if constexpr (internal::IsVector<T>::value || internal::IsStringMap<T>::value) field.clear();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) Mismatch("string", v.type_name());
    field = v.template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) Mismatch("bool", v.type_name());
    field = v.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        Mismatch("integer in range", "number");
      }
      field = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto i = v.template get<std::int64_t>();
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (std::is_signed_v<T> && i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))) {
        Mismatch("integer in range", "number");
      }
      field = static_cast<T>(i);
    } else {
      Mismatch("integer", v.is_number_float() ? "fractional number" : v.type_name());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) Mismatch("number", v.type_name());
    field = v.template get<T>();
  } else if constexpr (std::is_same_v<T, kovobus::Nanos>) {
    std::int64_t n = 0;
    DecodeValue(v, n);
    field = kovobus::Nanos(n);
  } else if constexpr (std::is_same_v<T, kovobus::TimePoint>) {
    if (!v.is_string()) Mismatch("time", v.type_name());
    auto t = kovobus::ParseRFC3339(v.template get_ref<const std::string&>());
    if (!t) throw DecodeError("", t.error().Text());
    field = *t;
  } else if constexpr (internal::IsVector<T>::value) {
    if (!v.is_array()) Mismatch("list", v.type_name());
    T items;
    items.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      internal::AtKey("[" + std::to_string(i) + "]",
                      [&] { DecodeValue(v[i], items.emplace_back()); });
    }
    field = std::move(items);
  } else if constexpr (internal::IsStringMap<T>::value) {
    if (!v.is_object()) Mismatch("object", v.type_name());
    for (auto it = v.begin(); it != v.end(); ++it) {
      internal::AtKey(it.key(), [&] { DecodeValue(it.value(), field[it.key()]); });
    }
  } else {
    if (!v.is_object()) Mismatch("object", v.type_name());
    from_json(v, field);
  }
}

// Reads `key` of the object `j` into `field` when the key is present.
//
// A time point that cannot be read (not RFC 3339, or outside the years 1677
// to 2262 that 64-bit nanoseconds hold) keeps the field's value, with a
// warning: one stray time must not make a whole configuration unreadable.
template <typename Json, typename T>
void ReadKey(const Json& j, std::string_view key, T& field) {
  auto it = j.find(std::string(key));
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, kovobus::TimePoint>) {
    try {
      DecodeValue(*it, field);
    } catch (const DecodeError& e) {
      kovobus::log::With({{"error", e.Problem()}})
          .Warnf("[plinth] Unreadable time in {} ignored", key);
    }
  } else {
    internal::AtKey(key, [&] { DecodeValue(*it, field); });
  }
}

// The JSON form of one value following the rules above.
template <typename Json, typename T>
Json EncodeValue(const T& value) {
  if constexpr (internal::IsOptional<T>::value) {
    return value ? EncodeValue<Json>(*value) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, kovobus::Nanos>) {
    return Json(static_cast<std::int64_t>(value.count()));
  } else if constexpr (std::is_same_v<T, kovobus::TimePoint>) {
    return Json(kovobus::FormatRFC3339Nano(value));
  } else if constexpr (internal::IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& item : value) a.push_back(EncodeValue<Json>(item));
    return a;
  } else if constexpr (internal::IsStringMap<T>::value) {
    Json o = Json::object();
    for (const auto& [k, item] : value) o[k] = EncodeValue<Json>(item);
    return o;
  } else {
    return Json(value);
  }
}

// Appends `key` with the JSON form of `value` to the object `j`.
template <typename Json, typename T>
void WriteKey(Json& j, std::string_view key, const T& value) {
  j[std::string(key)] = EncodeValue<Json>(value);
}

}  // namespace plinth::storage
