// What the bus transport hands to its consumers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "kovobus/address.h"
#include "kovobus/message.h"
#include "kovobus/util/channel.h"

namespace kovobus {

// One received bus message. The address and the envelope are shared
// read-only by every consumer that gets the same message.
struct Message {
  std::string Topic;  // as received, without the global prefix
  std::shared_ptr<const Address> Addr;
  std::shared_ptr<const KovoMessage> Payload;
};

// A consumer's bounded queue of received messages. The consumer creates it
// with the capacity it chooses and shares it with the transport.
using MessageCh = Channel<Message>;

inline std::shared_ptr<MessageCh> NewMessageCh(std::size_t capacity) {
  return std::make_shared<MessageCh>(capacity);
}

// Which messages a registered channel wants: the topic matches the pattern
// `Topic` (MQTT wildcards), and the envelope's service and type equal
// `Service` and `Interface`, where "*" accepts any.
struct KovoFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

}  // namespace kovobus
