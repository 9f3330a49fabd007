// A GraphQL query client over HTTP, driven by response records.
//
// A response record names its GraphQL fields once, in a specialisation of
// `GqlFields`; the query document is built from those names (a nested record
// becomes a nested selection, a list selects its element's fields) and the
// answer's `data` is decoded into the record by the same names:
//
//   struct Viewer { std::string Name; };
//   template <> struct GqlFields<Viewer> {
//     static constexpr auto kFields = std::tuple{GqlField("name", &Viewer::Name)};
//   };
//   struct Response { Viewer Viewer; };  // + GqlFields: "viewer"
//   Response r;
//   client.Query(stop, r);  // sends "query{viewer{name}}"
//
// Decoding follows the rules of plinth::storage::DecodeValue: an absent or
// null field keeps its value, a value of the wrong type is an error, keys the
// record does not name are ignored.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "framework/storage/record_json.h"
#include "internal/api/http.h"
#include "kovobus/util/error.h"

namespace enmira::api {

// One field of a response record: its GraphQL name and the member it fills.
template <typename Record, typename Member>
struct GqlField {
  constexpr GqlField(std::string_view n, Member Record::*m) : name(n), member(m) {}
  std::string_view name;
  Member Record::*member;
};

// Specialise with `static constexpr auto kFields = std::tuple{GqlField(...), ...};`.
template <typename T>
struct GqlFields;

template <typename T>
concept GqlRecord = requires {
  GqlFields<T>::kFields;
};

namespace internal {

template <typename T>
struct ElementOf {
  using type = T;
};
template <typename E, typename A>
struct ElementOf<std::vector<E, A>> {
  using type = E;
};

template <GqlRecord T>
void AppendSelection(std::string& out);

template <typename Record, typename Member>
void AppendField(std::string& out, const GqlField<Record, Member>& field, bool& first) {
  if (!first) out += ' ';
  first = false;
  out += field.name;
  using Element = typename ElementOf<Member>::type;
  if constexpr (GqlRecord<Element>) AppendSelection<Element>(out);
}

template <GqlRecord T>
void AppendSelection(std::string& out) {
  out += '{';
  bool first = true;
  std::apply([&](const auto&... field) { (AppendField(out, field, first), ...); },
             GqlFields<T>::kFields);
  out += '}';
}

}  // namespace internal

// The query operation (no name, no variables) that selects every field of T.
template <GqlRecord T>
std::string QueryDocument() {
  std::string document = "query";
  internal::AppendSelection<T>(document);
  return document;
}

// Decodes a JSON object into a response record by its GraphQL field names.
// Throws plinth::storage::DecodeError.
template <typename Json, GqlRecord T>
void from_json(const Json& j, T& record) {
  std::apply(
      [&](const auto&... field) {
        (plinth::storage::ReadKey(j, field.name, record.*(field.member)), ...);
      },
      GqlFields<T>::kFields);
}

// Runs GraphQL queries. Thread-safe.
class GqlClient {
 public:
  virtual ~GqlClient() = default;

  // Runs one query `document` and gives the answer's `data` (null when the
  // answer has none). Fails on a failed request, an HTTP status other than
  // 200 and 201, a missing or undecodable body and a non-empty `errors` list.
  // `stop` aborts the request.
  virtual kovobus::Result<nlohmann::json> Execute(std::stop_token stop,
                                                  const std::string& document) = 0;

  // Runs the query that selects the fields of `response` and fills it from
  // the answer. On failure `response` may be partly filled.
  template <GqlRecord T>
  kovobus::Result<> Query(std::stop_token stop, T& response) {
    auto data = Execute(std::move(stop), QueryDocument<T>());
    if (!data) return kovobus::Fail(data.error());
    return Decode(*data, [&](const nlohmann::json& object) { from_json(object, response); });
  }

 private:
  // Runs `decode` on `data` when it is an object; turns decoding failures
  // into errors.
  static kovobus::Result<> Decode(const nlohmann::json& data,
                                  const std::function<void(const nlohmann::json&)>& decode);
};

// The client that POSTs {"query": document} as application/json to
// `endpoint` through `http`, one attempt per query.
std::shared_ptr<GqlClient> NewGraphqlHttpClient(std::string endpoint,
                                                std::shared_ptr<HttpTransport> http);

}  // namespace enmira::api
