// The text form of protocol messages: a received payload is shown exactly as
// the frame wrote it, and an init payload never.
#include "internal/stream/client_message.h"

#include <gtest/gtest.h>

#include <string>

namespace enmira::stream {
namespace {

// Decodes each frame with DecodeMessage and checks that MessageText shows the id, the type and the
// payload's own source text, trimmed of the whitespace around it, rather than the payload written
// out again. The only exception is a connection_init payload, which is replaced by
// kInitPayloadPlaceholder. The other tests probe the decoder's nesting limit from both sides and
// check messages built in code.
TEST(ClientMessageTest, TextShowsTheReceivedPayloadAsWritten) {
  struct Case {
    std::string name;
    std::string frame;
    std::string text;
  };
  const Case cases[] = {
      {"numbers and spacing kept", R"({"type":"next","payload": { "b" : 1.50, "a":[1e2 , -0] } })",
       R"([id: '', type: 'next', payload: '{ "b" : 1.50, "a":[1e2 , -0] }'])"},
      {"brackets and quotes inside strings",
       R"({"payload":{"m":"}]\"{["},"id":"7","type":"error"})",
       R"([id: '7', type: 'error', payload: '{"m":"}]\"{["}'])"},
      {"a scalar payload before the end", "{\"type\":\"ping\",\"payload\":42\n}",
       "[id: '', type: 'ping', payload: '42']"},
      {"null is a payload too", R"({"type":"ping","payload":null})",
       "[id: '', type: 'ping', payload: 'null']"},
      {"the last of repeated keys, as parsed",
       R"({"payload":"first","type":"ping","payload":"second"})",
       R"([id: '', type: 'ping', payload: '"second"'])"},
      {"a key written with an escape", R"({"type":"ping","pay\u006coad":[true]})",
       "[id: '', type: 'ping', payload: '[true]']"},
      {"other members with the key in their text",
       R"({"x":{"payload":1},"type":"ping","y":"payload"})", "[id: '', type: 'ping', payload: '']"},
      {"byte order mark", "\xEF\xBB\xBF{\"type\":\"ping\",\"payload\":{}}",
       "[id: '', type: 'ping', payload: '{}']"},
      {"init payload hidden", R"({"type":"connection_init","payload":{"token":"secret"}})",
       "[id: '', type: 'connection_init', payload: '" + std::string(kInitPayloadPlaceholder) +
           "']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeMessage(c.frame);
    // ASSERT rather than EXPECT, because *m below must not be read after a failed decode; the
    // decoder's error text is printed instead.
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(MessageText(*m), c.text);
  }
}

// The payload is copied and walked recursively later: a frame nested deeper
// than kovobus::json::kMaxDepth is refused before it could overflow the stack.
TEST(ClientMessageTest, NestingIsBounded) {
  // Builds a valid array nested levels deep; for example, nested(2) is "[[]]".
  const auto nested = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // 511 array levels inside the top-level object make 512 nesting levels, the most the refusal
  // text below still allows.
  auto within = DecodeMessage(R"({"type":"next","payload":)" + nested(511) + "}");
  ASSERT_TRUE(within) << within.error().Text();
  EXPECT_EQ(within->Type, "next");

  // 100000 levels exceed the limit, and the parser's own parse_error 101 text comes back behind
  // DecodeMessage's prefix.
  auto deeper = DecodeMessage(R"({"type":"next","payload":)" + nested(100000) + "}");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().Text(),
            "the frame is no JSON: [json.exception.parse_error.101] parse error: JSON nested "
            "deeper than 512 levels");
}

TEST(ClientMessageTest, TextOfASentMessageShowsWhatIsWrittenButNeverTheToken) {
  ClientMessage init;
  init.Type = kConnectionInit;
  init.Payload = {{"token", "secret"}};
  // The encoded frame carries the token in clear and omits the unset id, so only MessageText hides
  // the token.
  EXPECT_EQ(EncodeMessage(init), R"({"type":"connection_init","payload":{"token":"secret"}})");
  EXPECT_EQ(MessageText(init), "[id: '', type: 'connection_init', payload: '" +
                                   std::string(kInitPayloadPlaceholder) + "']");
  ClientMessage complete;
  complete.ID = "id-1";
  complete.Type = kComplete;
  // No payload was set, so the text shows an empty payload, not null.
  EXPECT_EQ(MessageText(complete), "[id: 'id-1', type: 'complete', payload: '']");
}

}  // namespace
}  // namespace enmira::stream
