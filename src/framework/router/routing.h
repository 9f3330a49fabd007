// Routes: a handler and the voters that decide which received messages it
// gets; the standard message handler that turns a processor's answer or error
// into a reply; and the shared try-lock of handlers that must not overlap.
//
// Handlers, voters and processors may be called from several router workers
// at once and must be safe for that.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovobus/address.h"
#include "kovobus/message.h"
#include "kovobus/mqtt_transport_defs.h"
#include "kovobus/util/error.h"

namespace plinth {

using kovobus::Message;

// A handler's answer: the envelope and the address to publish it on (none:
// the answer is not published unless the request names a `resp_to`).
struct ReplyMessage {
  std::shared_ptr<kovobus::Address> Addr;
  kovobus::KovoMessagePtr Payload;
};

class MessageVoter {
 public:
  virtual ~MessageVoter() = default;
  virtual bool Vote(const Message& msg) const = 0;
};
using MessageVoterFn = std::function<bool(const Message&)>;
using MessageVoterPtr = std::shared_ptr<const MessageVoter>;

std::shared_ptr<const MessageVoter> NewVoter(MessageVoterFn fn);

// The message's topic equals `topic` exactly.
MessageVoterPtr ForTopic(std::string topic);
// The envelope's `type` equals `type`.
MessageVoterPtr ForType(std::string type);
// The envelope's `serv` equals `service`.
MessageVoterPtr ForService(std::string service);
// The envelope's `serv` begins with `prefix`.
MessageVoterPtr ForServicePrefix(std::string prefix);

// Gives the reply envelope (null: no reply) or an error.
class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  virtual kovobus::Result<kovobus::KovoMessagePtr> Process(const Message& msg) = 0;
};
using MessageProcessorFn = std::function<kovobus::Result<kovobus::KovoMessagePtr>(const Message&)>;

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual std::optional<ReplyMessage> Handle(const Message& msg) = 0;
};
using MessageHandlerPtr = std::shared_ptr<MessageHandler>;

// A lock shared by handlers that must not run at the same time. Lock never
// waits: it gives false when the lock is already held.
class MessageHandlerLocker {
 public:
  virtual ~MessageHandlerLocker() = default;
  virtual bool Lock() = 0;
  virtual void Unlock() = 0;
};

std::shared_ptr<MessageHandlerLocker> NewMessageHandlerLocker();

// Settings of the standard handler, changed by the options below.
struct MessageHandlerConfig {
  std::optional<kovobus::Address> defaultAddress;  // base of reply addresses
  bool silentErrors = false;    // no error report is published
  bool confirmSuccess = false;  // a success report when the processor gives no reply
  std::shared_ptr<MessageHandlerLocker> locker;
};
using MessageHandlerOption = std::function<void(MessageHandlerConfig&)>;

MessageHandlerOption WithSilentErrors();
MessageHandlerOption WithExternalLock(std::shared_ptr<MessageHandlerLocker> locker);
MessageHandlerOption WithDefaultAddress(kovobus::Address address);
MessageHandlerOption WithConfirmSuccess();

MessageHandlerPtr NewMessageHandler(std::shared_ptr<MessageProcessor> processor,
                                    std::vector<MessageHandlerOption> options = {});
MessageHandlerPtr NewMessageHandler(MessageProcessorFn processor,
                                    std::vector<MessageHandlerOption> options = {});

struct Routing {
  MessageHandlerPtr handler;
  std::vector<MessageVoterPtr> voters;  // all must agree; none means every message
};
using RoutingPtr = std::shared_ptr<const Routing>;
using Routes = std::vector<RoutingPtr>;

RoutingPtr NewRouting(MessageHandlerPtr handler, std::vector<MessageVoterPtr> voters);
// The given lists one after the other.
Routes Combine(std::initializer_list<Routes> lists);

// The address a handler answers on: `base` with message type "evt" and no
// global prefix.
kovobus::Address ReplyAddress(const kovobus::Address& base);

}  // namespace plinth
