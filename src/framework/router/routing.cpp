/*
 * Builds routes from function-backed voters and processors, and the standard handler that turns a
 * processor's result into a reply. NewMessageHandler folds the options into a MessageHandlerConfig
 * and wraps the processor in StandardHandler. Handle optionally try-locks the shared locker and
 * calls Process: a non-null envelope becomes a reply at ReplyAddr, a null one gives no reply or a
 * success report, and an error is logged and, unless silenced, answered with an error report.
 * Reply addresses come from ReplyAddress applied to the default address, the request's address or
 * an empty Address.
 */
#include "framework/router/routing.h"

#include <string_view>
#include <utility>

#include "kovobus/util/log.h"

namespace plinth {
namespace log = kovobus::log;
using kovobus::Address;
using kovobus::KovoMessagePtr;
using kovobus::Result;

namespace {

class FnVoter final : public MessageVoter {
 public:
  explicit FnVoter(MessageVoterFn fn) : fn_(std::move(fn)) {}
  // fn_ is called through a const method from several workers at once, so the wrapped function
  // must tolerate concurrent calls.
  bool Vote(const Message& msg) const override { return fn_(msg); }

 private:
  MessageVoterFn fn_;
};

class FnProcessor final : public MessageProcessor {
 public:
  explicit FnProcessor(MessageProcessorFn fn) : fn_(std::move(fn)) {}
  Result<KovoMessagePtr> Process(const Message& msg) override { return fn_(msg); }

 private:
  MessageProcessorFn fn_;
};

class ProcessorLocker final : public MessageHandlerLocker {
 public:
  // The mutex is held only for the check, never while a handler runs: while the flag is set, each
  // further Lock returns false at once until Unlock.
  bool Lock() override {
    std::lock_guard lock(mu_);
    if (isLocked_) return false;
    isLocked_ = true;
    return true;
  }
  void Unlock() override {
    // Clears the flag whoever set it; the caller must hold the lock.
    std::lock_guard lock(mu_);
    isLocked_ = false;
  }

 private:
  std::mutex mu_;
  bool isLocked_ = false;
};

// Properties naming the command an error or success report answers.
kovobus::Props CommandProps(const Message& msg) {
  // These three properties are shared by success and error reports.
  return {{"cmd_topic", msg.Topic},
          {"cmd_service", msg.Payload->Service},
          {"cmd_type", msg.Payload->Interface}};
}

class StandardHandler final : public MessageHandler {
 public:
  StandardHandler(std::shared_ptr<MessageProcessor> processor, MessageHandlerConfig cfg)
      : processor_(std::move(processor)), cfg_(std::move(cfg)) {}

  std::optional<ReplyMessage> Handle(const Message& msg) override {
    if (cfg_.locker) {
      // A busy lock rejects the message with an error report (subject to silentErrors); it is not
      // queued or retried.
      if (!cfg_.locker->Lock()) {
        return OnError(msg, kovobus::Error("another operation is already running, skipping message"));
      }
      // The guard releases the lock even when Process throws, so a failing processor cannot leave
      // the lock held for good.
      struct Unlock {
        MessageHandlerLocker& locker;
        ~Unlock() { locker.Unlock(); }
      } unlock{*cfg_.locker};
      return Run(msg);
    }
    return Run(msg);
  }

 private:
  std::optional<ReplyMessage> Run(const Message& msg) {
    Result<KovoMessagePtr> reply = processor_->Process(msg);
    if (!reply) return OnError(msg, reply.error());
    // A non-null envelope is returned as the reply without changes.
    if (*reply) return ReplyMessage{ReplyAddr(msg), std::move(*reply)};
    // A null envelope means no reply unless confirmSuccess asks for a success report carrying
    // CommandProps.
    if (!cfg_.confirmSuccess) return std::nullopt;
    auto report = kovobus::NewNullMessage("evt.success.report", msg.Payload->Service,
                                          CommandProps(msg), {}, msg.Payload.get());
    return ReplyMessage{ReplyAddr(msg), std::move(report)};
  }

  std::optional<ReplyMessage> OnError(const Message& msg, const kovobus::Error& err) {
    log::With({{"error", err},
               {"topic", msg.Topic},
               {"service", msg.Payload->Service},
               {"type", msg.Payload->Interface}})
        .Errorf("Process incoming msg");
    if (cfg_.silentErrors) return std::nullopt;
    kovobus::Props props = CommandProps(msg);
    // The error's text travels as the "msg" property next to the command properties.
    props.emplace("msg", err.Text());
    auto report = kovobus::NewStringMessage("evt.error.report", msg.Payload->Service,
                                            "failed to process incoming message", std::move(props),
                                            {}, msg.Payload.get());
    auto addr = ReplyAddr(msg);
    // Device error reports are not worth keeping in the hub's history.
    if (addr->ResourceType == "dev" && !report->Storage) report->WithStorageStrategy("skip", "");
    return ReplyMessage{std::move(addr), std::move(report)};
  }

  std::shared_ptr<Address> ReplyAddr(const Message& msg) const {
    // Base order: defaultAddress, then the request's Addr, then an empty Address. For example,
    // with no default and a request on a "mt:cmd" address, the reply goes to the same address with
    // MsgType "evt" and no global prefix.
    const Address& base = cfg_.defaultAddress ? *cfg_.defaultAddress
                          : msg.Addr          ? *msg.Addr
                                              : Address{};
    return std::make_shared<Address>(ReplyAddress(base));
  }

  std::shared_ptr<MessageProcessor> processor_;
  MessageHandlerConfig cfg_;
};

}  // namespace

std::shared_ptr<const MessageVoter> NewVoter(MessageVoterFn fn) {
  return std::make_shared<FnVoter>(std::move(fn));
}

MessageVoterPtr ForTopic(std::string topic) {
  // Exact string equality; "+" or "#" in `topic` match only themselves.
  return NewVoter([topic = std::move(topic)](const Message& m) { return m.Topic == topic; });
}

MessageVoterPtr ForType(std::string type) {
  return NewVoter(
      [type = std::move(type)](const Message& m) { return m.Payload->Interface == type; });
}

MessageVoterPtr ForService(std::string service) {
  return NewVoter(
      [service = std::move(service)](const Message& m) { return m.Payload->Service == service; });
}

MessageVoterPtr ForServicePrefix(std::string prefix) {
  return NewVoter([prefix = std::move(prefix)](const Message& m) {
    // An empty prefix matches every service.
    return std::string_view(m.Payload->Service).starts_with(prefix);
  });
}

std::shared_ptr<MessageHandlerLocker> NewMessageHandlerLocker() {
  return std::make_shared<ProcessorLocker>();
}

MessageHandlerOption WithSilentErrors() {
  return [](MessageHandlerConfig& c) { c.silentErrors = true; };
}

MessageHandlerOption WithExternalLock(std::shared_ptr<MessageHandlerLocker> locker) {
  return [locker = std::move(locker)](MessageHandlerConfig& c) { c.locker = locker; };
}

MessageHandlerOption WithDefaultAddress(Address address) {
  return [address = std::move(address)](MessageHandlerConfig& c) { c.defaultAddress = address; };
}

MessageHandlerOption WithConfirmSuccess() {
  return [](MessageHandlerConfig& c) { c.confirmSuccess = true; };
}

MessageHandlerPtr NewMessageHandler(std::shared_ptr<MessageProcessor> processor,
                                    std::vector<MessageHandlerOption> options) {
  MessageHandlerConfig cfg;
  // Options apply in order, so a later option overrides an earlier one that sets the same field.
  for (const auto& option : options) option(cfg);
  return std::make_shared<StandardHandler>(std::move(processor), std::move(cfg));
}

MessageHandlerPtr NewMessageHandler(MessageProcessorFn processor,
                                    std::vector<MessageHandlerOption> options) {
  return NewMessageHandler(std::make_shared<FnProcessor>(std::move(processor)),
                           std::move(options));
}

RoutingPtr NewRouting(MessageHandlerPtr handler, std::vector<MessageVoterPtr> voters) {
  return std::make_shared<const Routing>(Routing{std::move(handler), std::move(voters)});
}

Routes Combine(std::initializer_list<Routes> lists) {
  Routes all;
  // Routes are copied as shared pointers without removing duplicates, so a route listed twice
  // handles each message twice.
  for (const Routes& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

Address ReplyAddress(const Address& base) {
  Address addr = base;
  // Only MsgType and GlobalPrefix change; resource and service fields come from `base` unchanged.
  addr.MsgType = "evt";
  addr.GlobalPrefix.clear();
  return addr;
}

}  // namespace plinth
