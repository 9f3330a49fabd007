// Hiding credentials in text that goes into log lines and error texts.
//
// Access and refresh tokens and passwords never appear in a log line or an
// error text. Where such a text shows a whole envelope or a whole file, the
// text goes through one of the functions below first, and every credential
// value in it becomes "<redacted>".
//
// The scan is tolerant: it works on valid JSON and on text that only looks
// like it (truncated, unbalanced, unquoted or single-quoted keys), because the
// texts that end up in error messages are often the ones that failed to
// parse. A credential value that runs to the end of the text is hidden to the
// end. All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovobus {

// What a hidden value is replaced with.
inline constexpr std::string_view kRedacted = "<redacted>";

// Whether a member with this key holds a credential: any key ending in
// "token" (access_token, refresh_token, accessToken), naming a password or a
// secret (mqtt_server_password, client_secret), or "authorization". Letter
// case is ignored. Keys that only mention tokens, such as token_type or
// token_expires_at, are not credentials.
bool IsCredentialKey(std::string_view key);

// Whether the whole value of messages of this type is a credential: the
// setters of the tokens and the client id, the access token report, and the
// two sign-in commands.
bool IsRedactedMessageType(std::string_view type);

// `text` with the value of every credential key replaced by "<redacted>"
// (quoted, so valid JSON stays valid). Everything else is kept as it is.
std::string RedactCredentials(std::string_view text);

// A text that may hold a copy of `secret`: every copy becomes kRedacted, and
// so does the text's end when it is the secret's start (of at least
// kShortestSecretStart characters), as peers cut what they send (a close
// reason holds 123 bytes, an answer may break off). A copy written with JSON
// string escapes ("\u0065yJ", "a\/b") counts too, as it reads as the secret
// once decoded; a replacement takes whole escapes, so JSON text stays JSON.
// An empty `secret` hides nothing.
inline constexpr std::size_t kShortestSecretStart = 8;
std::string RedactSecret(std::string_view text, std::string_view secret);

// Text that a peer sent (an HTTP body, a WebSocket frame, a close reason) for
// a log line or an error text: RedactCredentials, then RedactSecret of
// `secret`, the token the peer was given, which nothing keeps it from
// echoing under any key or none; control bytes escaped (EscapeControls).
std::string RedactPeerText(std::string_view text, std::string_view secret);

// An envelope's JSON (or a received payload that should be one) for a log
// line: RedactCredentials, and when a "type" member names a redacted message
// type, every "val" member hidden as a whole too.
std::string RedactEnvelope(std::string_view envelope_json);

}  // namespace kovobus
