// The message bodies of the authentication commands and their common reply.
//
// Plain records without locks. The JSON forms use the keys named beside each
// field; reading takes the keys it knows, ignores others and keeps the
// record's value for a missing or null key. A key of the wrong JSON type
// throws storage::DecodeError, whose text names the key and never the value
// (the bodies carry passwords and tokens).
#pragma once

#include <cstdint>
#include <string>

#include "framework/storage/record_json.h"

namespace plinth::auth {

// Body of "cmd.auth.login".
struct LoginCredentials {
  std::string Username;    // username
  std::string Password;    // password
  bool Encrypted = false;  // encrypted; passed on to the application as it is

  friend bool operator==(const LoginCredentials&, const LoginCredentials&) = default;
};

// Body of "cmd.auth.set_tokens": an OAuth2 token response.
struct OAuth2TokenResponse {
  std::string AccessToken;    // access_token
  std::string TokenType;      // token_type
  std::int64_t ExpiresIn{};   // expires_in, seconds
  std::string RefreshToken;   // refresh_token
  storage::RecordJson Scope;  // scope, any JSON value

  friend bool operator==(const OAuth2TokenResponse&, const OAuth2TokenResponse&) = default;
};

// Reply of every authentication command ("evt.auth.status_report").
// `errors` is written only when not empty; the other keys always.
struct AuthenticationReport {
  std::string Status;     // status: the authentication state after the command
  std::string ErrorText;  // error_text
  std::string ErrorCode;  // error_code
  std::string Errors;     // errors

  friend bool operator==(const AuthenticationReport&, const AuthenticationReport&) = default;
};

void to_json(storage::RecordJson& j, const LoginCredentials& c);
void from_json(const storage::RecordJson& j, LoginCredentials& c);
void to_json(storage::RecordJson& j, const OAuth2TokenResponse& t);
void from_json(const storage::RecordJson& j, OAuth2TokenResponse& t);
void to_json(storage::RecordJson& j, const AuthenticationReport& r);
void from_json(const storage::RecordJson& j, AuthenticationReport& r);

}  // namespace plinth::auth
