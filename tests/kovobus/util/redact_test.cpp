/*
 * Tests the helpers that hide secrets in text before it is logged. IsCredentialKey and
 * IsRedactedMessageType decide by name which keys or message types are secret. RedactCredentials
 * replaces the value of each credential key with a quoted <redacted>, even in malformed, truncated
 * or non-JSON text. RedactEnvelope also hides the whole val of an envelope whose type is redacted.
 * RedactPeerText and RedactSecret hide one known secret wherever it appears, including cut-off
 * copies and JSON-escaped spellings.
 */
#include "kovobus/util/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovobus {
namespace {

TEST(RedactTest, CredentialKeys) {
  // Accepted here are keys ending in token, secret or password in any letter case, plus
  // Authorization; refused are keys that only start with token, such as token_type, and the empty
  // key.
  for (const char* key : {"access_token", "refresh_token", "mqtt_server_password", "Password",
                          "client_secret", "accessToken", "token", "Authorization", "id_token"}) {
    EXPECT_TRUE(IsCredentialKey(key)) << key;
  }
  for (const char* key :
       {"token_type", "token_expires_at", "mqtt_server_username", "client_id", "val", "type", ""}) {
    EXPECT_FALSE(IsCredentialKey(key)) << key;
  }
}

TEST(RedactTest, RedactedMessageTypes) {
  for (const char* type :
       {"cmd.config.set_access_token", "cmd.config.set_refresh_token", "cmd.config.set_client_id",
        "evt.config.access_token_report", "cmd.auth.set_tokens", "cmd.auth.login"}) {
    EXPECT_TRUE(IsRedactedMessageType(type)) << type;
  }
  for (const char* type : {"cmd.config.get_access_token", "evt.auth.status_report",
                           "cmd.config.set_polling_interval", "cmd.auth.logout", ""}) {
    EXPECT_FALSE(IsRedactedMessageType(type)) << type;
  }
}

TEST(RedactTest, HidesCredentialValuesInJsonAndLookalikes) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Whatever the value was, a number, an object or a string with escaped quotes, it becomes
  // "<redacted>" in double quotes, even where the source used single quotes or none. A value cut
  // short is replaced up to the end of the text, and a key with nothing after its colon is left
  // alone. Keys are matched after their escapes are decoded, and JSON inside a string is redacted
  // too.
  const Case cases[] = {
      {"config file, tab indented",
       "{\n\t\"access_token\": \"eyJhbGciOi.J9\",\n\t\"refresh_token\": \"r-77\",\n"
       "\t\"token_expires_at\": \"2024-05-01T10:30:45Z\",\n\t\"mqtt_server_username\": \"hub\",\n"
       "\t\"mqtt_server_password\": \"pw\"\n}",
       "{\n\t\"access_token\": \"<redacted>\",\n\t\"refresh_token\": \"<redacted>\",\n"
       "\t\"token_expires_at\": \"2024-05-01T10:30:45Z\",\n\t\"mqtt_server_username\": \"hub\",\n"
       "\t\"mqtt_server_password\": \"<redacted>\"\n}"},
      {"nested and non-string values",
       R"({"val":{"access_token":"a","token_type":"Bearer","expires_in":3600},"password":12345})",
       R"({"val":{"access_token":"<redacted>","token_type":"Bearer","expires_in":3600},"password":"<redacted>"})"},
      {"object value of a credential key", R"({"client_secret": {"k": "v", "l": [1]}, "b": 2})",
       R"({"client_secret": "<redacted>", "b": 2})"},
      {"escaped key", R"({"access\u005ftoken":"x1"})", R"({"access\u005ftoken":"<redacted>"})"},
      {"escaped quote inside the value", R"({"refresh_token":"a\"b","c":1})",
       R"({"refresh_token":"<redacted>","c":1})"},
      {"json text inside a string", R"({"body":"{\"access_token\":\"abc\"}"})",
       R"({"body":"{\"access_token\":"<redacted>"}"})"},
      {"colons in other values", R"({"mqtt_server_uri":"tcp://localhost:1883","t":"12:30:45"})",
       R"({"mqtt_server_uri":"tcp://localhost:1883","t":"12:30:45"})"},
      {"truncated inside the value", R"({"a": 1, "access_token": "eyJhbGciOiJIUz)",
       R"({"a": 1, "access_token": "<redacted>")"},
      {"truncated inside an object value", R"({"password": {"x": "abc)",
       R"({"password": "<redacted>")"},
      {"unquoted key and value", "{access_token: abc123 , a: 1}",
       R"({access_token: "<redacted>" , a: 1})"},
      {"single quotes", "{'refresh_token': 'r-123', 'a': 'b'}",
       R"({'refresh_token': "<redacted>", 'a': 'b'})"},
      {"key without its opening quote", R"({access_token": "x2"})",
       R"({access_token": "<redacted>"})"},
      {"stray apostrophe before the key", R"({note: it's broken, "password": "pw"})",
       R"({note: it's broken, "password": "<redacted>"})"},
      {"value up to the line end", "password: hunter2\nnext: 1",
       "password: \"<redacted>\"\nnext: 1"},
      {"nothing after the colon", R"({"password":)", R"({"password":)"},
      {"no credential", "plain text: nothing to hide", "plain text: nothing to hide"},
      {"empty", "", ""},
  };
  // Colons inside other values, as in a URI or a clock time, change nothing, and a lone apostrophe
  // in free text does not open a string that would hide the next key.
  for (const Case& c : cases) {
    EXPECT_EQ(RedactCredentials(c.text), c.want) << c.name;
  }
}

TEST(RedactTest, EnvelopeOfARedactedTypeHidesItsWholeValue) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // val is hidden whole when the type is redacted, in either member order and even when the type
  // is escaped or the payload cut short; for other types only credential keys inside, as in props,
  // are hidden.
  const Case cases[] = {
      {"string value",
       R"({"type":"cmd.config.set_access_token","serv":"enmira","val_t":"string","val":"tok-1","props":null})",
       R"({"type":"cmd.config.set_access_token","serv":"enmira","val_t":"string","val":"<redacted>","props":null})"},
      {"object value",
       R"({"type":"cmd.auth.set_tokens","val_t":"object","val":{"access_token":"a","scope":"x"},"uid":"u"})",
       R"({"type":"cmd.auth.set_tokens","val_t":"object","val":"<redacted>","uid":"u"})"},
      {"type after the value", R"({"val":"client-9","type":"cmd.config.set_client_id"})",
       R"({"val":"<redacted>","type":"cmd.config.set_client_id"})"},
      {"escaped type", R"({"type":"cmd.config.set\u005frefresh_token","val":"r"})",
       R"({"type":"cmd.config.set\u005frefresh_token","val":"<redacted>"})"},
      {"truncated payload",
       R"({"type":"cmd.auth.login","val_t":"object","val":{"username":"u","pass)",
       R"({"type":"cmd.auth.login","val_t":"object","val":"<redacted>")"},
      {"other type keeps its value but not its credentials",
       R"({"type":"cmd.config.set_polling_interval","val":"90s","props":{"password":"p"}})",
       R"({"type":"cmd.config.set_polling_interval","val":"90s","props":{"password":"<redacted>"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactEnvelope(c.text), c.want) << c.name;
  }
}

TEST(RedactTest, PeerTextHidesTheGivenSecretAnywhere) {
  // The secret is hidden inside or outside JSON, credential keys are redacted as well, as
  // refresh_token shows, and an empty secret hides nothing.
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0";
  EXPECT_EQ(RedactPeerText("close reason: bad token " + token + " (" + token + ")", token),
            "close reason: bad token <redacted> (<redacted>)");
  EXPECT_EQ(RedactPeerText(R"({"echo":")" + token + R"(","refresh_token":"r-1"})", token),
            R"({"echo":"<redacted>","refresh_token":"<redacted>"})");
  EXPECT_EQ(RedactPeerText("nothing to hide", ""), "nothing to hide");
  // Cut short: the end that starts the token goes, a shorter one stays.
  EXPECT_EQ(RedactPeerText("bad token " + token.substr(0, 20), token), "bad token <redacted>");
  EXPECT_EQ(RedactPeerText("code eyJhbGc", token), "code eyJhbGc");
  EXPECT_EQ(RedactPeerText(token + " and " + token.substr(0, token.size() - 1), token),
            "<redacted> and <redacted>");
}

// Control characters are escaped, so a peer's text cannot start a log line of
// its own; the escapes cannot spell out a short secret anew.
TEST(RedactTest, PeerTextEscapesControlCharactersWithoutShowingTheSecret) {
  struct Case {
    const char* name;
    std::string text;
    std::string secret;
    std::string want;
  };
  // The secret is also looked for in the escaped text: a copy right after a backslash takes the
  // backslash with it, so \n becomes one marker, while in \x1b only the digits after \x are
  // covered.
  const Case cases[] = {
      {"line break", "bad\nE forged line", "eyJ0", "bad\\nE forged line"},
      {"secret n and a line break", "a\nb", "n", "a<redacted>b"},
      {"secret 1b and an escape byte", "esc\x1b", "1b", "esc\\x<redacted>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactPeerText(c.text, c.secret), c.want) << c.name;
  }
}

// A peer's JSON may write the token with escapes; decoded, it is the token.
TEST(RedactTest, SecretWrittenWithEscapesIsHidden) {
  // The token holds a slash so that the \/ escape can be tried.
  const std::string token = "eyJhbGci/OiJIUzI1NiJ9.c2VjcmV0";
  struct Case {
    const char* name;
    std::string secret;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"escaped slash", token, R"({"m":"eyJhbGci\/OiJIUzI1NiJ9.c2VjcmV0"})",
       R"({"m":"<redacted>"})"},
      {"unicode escapes, either case", token, R"(x \u0065yJhbGci/OiJIUzI1NiJ9\u002Ec2VjcmV0 y)",
       "x <redacted> y"},
      {"after an escaped backslash", token, R"(\\\u0065yJhbGci/OiJIUzI1NiJ9.c2VjcmV0)",
       R"(\\<redacted>)"},
      {"cut inside an escape", token, R"(bad eyJhbGci\/OiJ\u00)", "bad <redacted>"},
      {"cut after a short start stays", token, R"(bad \u0065yJh)", R"(bad \u0065yJh)"},
      {"surrogate pair", "pass\xF0\x9F\x94\x91word-long", R"(a pass\uD83D\uDD11word-long b)",
       "a <redacted> b"},
      {"escape standing for another character", token, R"(eyJhbGci\nOiJIUzI1NiJ9.c2VjcmV0)",
       R"(eyJhbGci\nOiJIUzI1NiJ9.c2VjcmV0)"},
      {"cut inside a surrogate pair", "password\xF0\x9F\x94\x91-rest", R"(x password\uD83D\uDD)",
       "x <redacted>"},
      {"cut after a pair's first half", "password\xF0\x9F\x94\x91-rest", R"(x password\uD83D)",
       "x <redacted>"},
      // The backslash in front goes along, or the JSON would end there.
      {"copy after an escaped backslash", token, R"({"m":"C:\\eyJhbGci/OiJIUzI1NiJ9.c2VjcmV0"})",
       R"({"m":"C:<redacted>"})"},
      {"escape after an escaped backslash", token,
       R"({"m":"\\u0065yJhbGci/OiJIUzI1NiJ9.c2VjcmV0"})", R"({"m":"<redacted>"})"},
      {"a secret holding a backslash, as it is", R"(pa\ss-word-1)",
       R"(wrong password pa\ss-word-1 given)", "wrong password <redacted> given"},
      {"a secret holding a backslash, cut", R"(pa\ss-word-1)", R"(cut: pa\ss-word)",
       "cut: <redacted>"},
      {"a secret holding a backslash, escaped", R"(pa\ss-word-1)", R"({"p":"pa\\ss-word-1"})",
       R"({"p":"<redacted>"})"},
      {"a secret starting with a backslash, escaped", R"(\secret-word)",
       R"({"p":"\u005csecret-word"})", R"({"p":"<redacted>"})"},
      {"a secret ending in a backslash, before an escape", R"(abcdefgh\)", R"(["abcdefgh\\"])",
       R"(["<redacted>"])"},
      {"a copy inside an escape's digits", "e9f3a1b2c3d4", R"(["caf\u00e9f3a1b2c3d4"])",
       R"(["caf<redacted>"])"},
  };
  // A cut copy at the end is hidden even inside an escape or between the halves of a pair, but a
  // short cut start stays; a copy that begins in an escape's hex digits takes that whole escape
  // with it.
  for (const Case& c : cases) {
    EXPECT_EQ(RedactSecret(c.text, c.secret), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kovobus
