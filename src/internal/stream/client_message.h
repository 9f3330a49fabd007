// The frames of the "graphql-transport-ws" protocol as the stream client
// speaks it: one JSON object per text frame, {"id", "type", "payload"}.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/stream/measurements.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/error.h"

namespace enmira::stream {

inline constexpr std::string_view kSubprotocol = "graphql-transport-ws";

inline constexpr std::string_view kConnectionInit = "connection_init";
inline constexpr std::string_view kConnectionAck = "connection_ack";
inline constexpr std::string_view kSubscribe = "subscribe";
inline constexpr std::string_view kNext = "next";
inline constexpr std::string_view kErrorType = "error";
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPong = "pong";

// Stands for the payload of a `connection_init` (it holds the access token)
// wherever a message is shown as text.
inline constexpr std::string_view kInitPayloadPlaceholder = "<redacted init payload>";

struct ClientMessage {
  std::string ID;  // left out when empty
  std::string Type;
  nlohmann::json Payload;  // null: left out
  // A received message's frame as it came (its payload is shown from there);
  // empty in messages built here.
  std::string Frame;
};

// The frame text: keys in the order id, type, payload.
std::string EncodeMessage(const ClientMessage& m);

// Reads a frame. Fails when it is no JSON object, or one nested deeper than
// kovobus::json::kMaxDepth levels, or `id` or `type` is there but no string.
kovobus::Result<ClientMessage> DecodeMessage(std::string frame);

// "[id: '<id>', type: '<type>', payload: '<payload JSON>']" with the payload as
// received (a message built here: as it is sent); the payload of a
// `connection_init`, which holds the access token, is replaced by
// kInitPayloadPlaceholder.
std::string MessageText(const ClientMessage& m);

// The subscription of one home's live readings: fifteen lines joined by line
// feeds. The home identifier is written as a GraphQL string literal, so that
// no identifier can change the query around it.
std::string SubscriptionQuery(std::string_view home_id);

// The payload of a `next`: `errors` (messages) and `data.liveMeasurement`
// (null when absent). `data` and `errors` are matched regardless of case.
struct NextPayload {
  std::vector<std::string> Errors;
  nlohmann::json LiveMeasurement;
};
kovobus::Result<NextPayload> DecodeNextPayload(const nlohmann::json& payload);

// The payload of an `error`: a list of objects with `message`.
kovobus::Result<std::vector<std::string>> DecodeErrorPayload(const nlohmann::json& payload);

// The messages joined by " | ".
std::string JoinErrors(const std::vector<std::string>& messages);

}  // namespace enmira::stream
