/*
 * Implements Router as MessageRouter, plus the stats and panic options and the topic-pattern
 * builders. Start creates a channel holding cfg_.buffer messages, registers it with the bus under
 * channelID_ and starts cfg_.concurrency jthreads running Work. Each worker offers every message
 * it takes to every route through ProcessMessage, which asks the voters, runs the handler,
 * publishes any reply at the address ResponseAddress picks, and reports stats or a panic. mu_
 * guards Start, Stop and WithOptions, but workers read cfg_ without it, so options are changed
 * only while the router is stopped.
 */
#include "framework/router/router.h"

#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "kovobus/util/log.h"
#include "kovobus/util/redact.h"
#include "kovobus/util/stack.h"

namespace plinth {
namespace log = kovobus::log;
using kovobus::Address;
using kovobus::Error;
using kovobus::Result;

namespace {

// Serialising changes the address (an empty payload type becomes "j1"), so
// logs serialise a copy.
std::string TopicOf(const Address* addr) {
  // A missing address logs as an empty topic.
  if (addr == nullptr) return "";
  Address copy = *addr;
  return copy.Serialize();
}

// The envelope as a log field: credentials never reach the log.
std::string EnvelopeText(const kovobus::KovoMessage& msg) {
  auto json = msg.SerializeToJson();
  return json ? kovobus::RedactEnvelope(*json) : json.error().Text();
}

class MessageRouter final : public Router {
 public:
  MessageRouter(kovobus::MessageBus& bus, std::string channelID, Routes routes)
      : bus_(bus), channelID_(std::move(channelID)), routing_(std::move(routes)) {}

  // Stop only fails when the router is not running, so ignoring its result here just covers
  // destroying a stopped router.
  ~MessageRouter() override { (void)Stop(); }

  Result<void> Start() override {
    std::lock_guard lock(mu_);
    // channel_ doubles as the running flag: Start sets it and Stop resets it.
    if (channel_) {
      return kovobus::Fail(Error("message router: cannot be started as it is already running"));
    }
    // Buffer and concurrency are read only here, so changing them affects the next Start, not a
    // running router.
    channel_ = kovobus::NewMessageCh(cfg_.buffer);
    bus_.RegisterChannel(channelID_, channel_);
    for (std::size_t i = 0; i < cfg_.concurrency; ++i) {
      // Each worker holds its own shared_ptr to the channel, so the channel stays alive after Stop
      // resets channel_ until the workers are joined.
      workers_.emplace_back([this, ch = channel_](std::stop_token stop) { Work(*ch, stop); });
    }
    return {};
  }

  Result<void> Stop() override {
    std::lock_guard lock(mu_);
    if (!channel_) {
      return kovobus::Fail(Error("message router: cannot be stopped as it is already not running"));
    }
    bus_.UnregisterChannel(channelID_);
    for (auto& w : workers_) w.request_stop();
    // What is still queued is dropped: a stopped worker takes nothing more,
    // and the closed channel refuses anything new.
    channel_->Close();
    channel_.reset();
    // The join happens under mu_, so a concurrent Start waits until every old worker has ended.
    workers_.clear();  // joins; each worker finishes its current message first
    return {};
  }

  Router& WithOptions(const std::vector<Option>& options) override {
    std::lock_guard lock(mu_);
    for (const auto& option : options) option(cfg_);
    return *this;
  }

 private:
  // A failure that escapes route processing (a voter's, or the loop's own)
  // is logged and thrown on: nothing above catches it, so it ends the process.
  void Work(kovobus::MessageCh& ch, std::stop_token stop) {
    try {
      while (auto msg = ch.Take(stop)) {
        // Handler failures are caught inside ProcessMessage, so later routes still get the
        // message; a voter that throws escapes to the catch below.
        for (const RoutingPtr& route : routing_) ProcessMessage(*route, *msg);
      }
    } catch (...) {
      log::Errorf("{}", kovobus::CurrentStack());
      log::Errorf("{}", kovobus::CurrentExceptionText());
      throw;
    }
  }

  void ProcessMessage(const Routing& route, const Message& msg) {
    // The first refusing voter ends this route; a route with no voters takes every message.
    for (const MessageVoterPtr& voter : route.voters) {
      if (!voter->Vote(msg)) return;
    }
    try {
      auto start = std::chrono::steady_clock::now();
      // A route without a handler is logged and skipped, with no stats reported.
      if (!route.handler) {
        log::Errorf("[plinth] No handler for msg topic={}", msg.Topic);
        return;
      }
      std::optional<ReplyMessage> reply = route.handler->Handle(msg);
      // Measured before Publish, so the reported duration covers only the handler.
      auto duration = std::chrono::steady_clock::now() - start;
      if (reply) Publish(msg, *reply);
      if (cfg_.statsCallback) {
        // Stats holds a reference to msg and a pointer into reply, both valid only during the
        // callback.
        cfg_.statsCallback(Stats{msg, reply ? &*reply : nullptr, duration});
      }
    } catch (const std::exception& e) {
      // Exceptions from Publish or the stats callback also land here and are reported as a panic
      // of this message.
      OnPanic(msg, e.what());
    } catch (...) {
      OnPanic(msg, "unknown exception");
    }
  }

  void Publish(const Message& request, ReplyMessage& reply) {
    // A reply without an envelope is dropped without a log.
    if (!reply.Payload) return;
    std::optional<Address> addr = ResponseAddress(request, reply);
    if (!addr) return;
    // An empty correlation ID is filled with the request's UID; one the handler set is kept.
    if (reply.Payload->CorrelationID.empty()) reply.Payload->CorrelationID = request.Payload->UID;
    if (auto published = bus_.Publish(*addr, *reply.Payload); !published) {
      log::With({{"error", published.error()},
                 {"topic", TopicOf(reply.Addr.get())},
                 {"message", EnvelopeText(*reply.Payload)}})
          .Errorf("failed to publish response");
    }
  }

  // Prefers the request's ResponseToTopic when non-empty, else the reply's own Addr; with neither,
  // or with an unparsable resp_to, nothing is published and there is no fallback to reply.Addr.
  std::optional<Address> ResponseAddress(const Message& request, const ReplyMessage& reply) {
    std::optional<Address> addr;
    if (const std::string& respTo = request.Payload->ResponseToTopic; !respTo.empty()) {
      auto parsed = kovobus::NewAddressFromString(respTo);
      if (!parsed) {
        log::With({{"error", parsed.error()},
                   {"topic", TopicOf(request.Addr.get())},
                   {"message", EnvelopeText(*request.Payload)}})
            .Errorf("failed to parse respond to topic address");
        return std::nullopt;
      }
      addr = std::move(*parsed);
    } else if (reply.Addr) {
      addr = *reply.Addr;
    } else {
      return std::nullopt;
    }
    // This copies the request's prefix over whatever the chosen address had, including the prefix
    // ReplyAddress cleared.
    if (cfg_.preserveGlobalPrefix && request.Addr) addr->GlobalPrefix = request.Addr->GlobalPrefix;
    return addr;
  }

  void OnPanic(const Message& msg, const std::string& what) {
    log::With({{"topic", TopicOf(msg.Addr.get())},
               {"service", msg.Payload->Service},
               {"type", msg.Payload->Interface},
               {"stack", kovobus::CurrentStack()}})
        .Errorf("message router: panic occurred while processing message: {}", what);
    // The callback runs inside ProcessMessage's catch handler, so anything it throws reaches
    // Work's rethrow.
    if (cfg_.panicCallback) cfg_.panicCallback(msg, what);
  }

  kovobus::MessageBus& bus_;
  const std::string channelID_;
  const Routes routing_;
  std::mutex mu_;  // serialises Start, Stop and option changes
  RouterConfig cfg_;
  std::shared_ptr<kovobus::MessageCh> channel_;  // set exactly while running
  std::vector<std::jthread> workers_;
};

}  // namespace

Option WithStatsCallback(std::function<void(const Stats&)> callback) {
  return [callback = std::move(callback)](RouterConfig& c) { c.statsCallback = callback; };
}

Option WithPanicCallback(std::function<void(const Message&, const std::string&)> callback) {
  return [callback = std::move(callback)](RouterConfig& c) { c.panicCallback = callback; };
}

std::unique_ptr<Router> NewRouter(kovobus::MessageBus& bus, std::string channelID, Routes routes) {
  return std::make_unique<MessageRouter>(bus, std::move(channelID), std::move(routes));
}

// Empty fields become "+"; the segment count depends on ResourceType. For example {"j1", "cmd",
// "discovery", …} gives "pt:j1/mt:cmd/rt:discovery", resource type "app" stops after the resource
// address, and any other type adds the "sv:" and "ad:" service segments.
std::string TopicPattern::String() const {
  auto seg = [](std::string_view key, const std::string& value) {
    return value.empty() ? std::string("+") : std::string(key) + value;
  };
  std::string out =
      seg("pt:", PayloadType) + "/" + seg("mt:", MsgType) + "/" + seg("rt:", ResourceType);
  if (ResourceType == "discovery") return out;
  out += "/" + seg("rn:", ResourceName) + "/" + seg("ad:", ResourceAddress);
  if (ResourceType == "ad" || ResourceType == "app" || ResourceType == "cloud") return out;
  return out + "/" + seg("sv:", ServiceName) + "/" + seg("ad:", ServiceAddress);
}

TopicPattern TopicPatternAdapter(std::string resourceName) {
  // Aggregate order: payload type, message type, resource type, resource name, resource address,
  // service name, service address.
  return TopicPattern{"j1", "cmd", "ad", std::move(resourceName), "1", "", ""};
}

TopicPattern TopicPatternDevice(std::string resourceName) {
  return TopicPattern{"j1", "cmd", "dev", std::move(resourceName), "1", "", ""};
}

}  // namespace plinth
