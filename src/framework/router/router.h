// The message router: takes every message the bus delivers into its channel
// and offers it to every route in order; publishes the handlers' replies.
//
// A fixed pool of workers serves one bounded channel, so messages are handled
// concurrently and their order is not kept; one message runs through all its
// routes on one worker. Start and Stop may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/router/routing.h"
#include "kovobus/message_bus.h"

namespace plinth {

struct Stats {
  const Message& InputMessage;
  const ReplyMessage* OutputMessage;  // null when there was no reply
  std::chrono::nanoseconds ProcessingDuration;
};

struct RouterConfig {
  std::size_t buffer = 10;      // capacity of the router's channel
  std::size_t concurrency = 5;  // worker threads
  bool preserveGlobalPrefix = false;
  // After a handler failed abruptly: the message and the failure's text.
  std::function<void(const Message&, const std::string&)> panicCallback;
  // After every handled message.
  std::function<void(const Stats&)> statsCallback;
};
using Option = std::function<void(RouterConfig&)>;

Option WithStatsCallback(std::function<void(const Stats&)> callback);
Option WithPanicCallback(std::function<void(const Message&, const std::string&)> callback);

class Router {
 public:
  virtual ~Router() = default;
  virtual kovobus::Result<void> Start() = 0;
  // Waits for the workers; a worker finishes the message it is handling.
  // Messages still queued are dropped.
  virtual kovobus::Result<void> Stop() = 0;
  // Applies options to a stopped router.
  virtual Router& WithOptions(const std::vector<Option>& options) = 0;
};

// `bus` must outlive the router. The channel is registered under `channelID`.
std::unique_ptr<Router> NewRouter(kovobus::MessageBus& bus, std::string channelID, Routes routes);

// Subscription patterns of a service's command topics: "pt:", "mt:", "rt:",
// "rn:", "ad:", "sv:", "ad:" with the value, or "+" for an empty field.
struct TopicPattern {
  std::string PayloadType;
  std::string MsgType;
  std::string ResourceType;
  std::string ResourceName;
  std::string ResourceAddress;
  std::string ServiceName;
  std::string ServiceAddress;

  std::string String() const;
};

// "pt:j1/mt:cmd/rt:ad/rn:<name>/ad:1".
TopicPattern TopicPatternAdapter(std::string resourceName);
// "pt:j1/mt:cmd/rt:dev/rn:<name>/ad:1/+/+".
TopicPattern TopicPatternDevice(std::string resourceName);

}  // namespace plinth
