/*
 * Converts the authentication message bodies to and from their JSON records, key by key through
 * the storage helpers, so reading and writing use the same key names.
 */
#include "framework/auth/model.h"

namespace plinth::auth {

using storage::ReadKey;
using storage::RecordJson;
using storage::WriteKey;

void to_json(RecordJson& j, const LoginCredentials& c) {
  // Starts from an empty object, so any keys j held before are dropped.
  j = RecordJson::object();
  WriteKey(j, "username", c.Username);
  WriteKey(j, "password", c.Password);
  WriteKey(j, "encrypted", c.Encrypted);
}

void from_json(const RecordJson& j, LoginCredentials& c) {
  ReadKey(j, "username", c.Username);
  ReadKey(j, "password", c.Password);
  ReadKey(j, "encrypted", c.Encrypted);
}

void to_json(RecordJson& j, const OAuth2TokenResponse& t) {
  j = RecordJson::object();
  WriteKey(j, "access_token", t.AccessToken);
  WriteKey(j, "token_type", t.TokenType);
  WriteKey(j, "expires_in", t.ExpiresIn);
  WriteKey(j, "refresh_token", t.RefreshToken);
  // Assigned directly rather than through WriteKey, so the stored scope goes out as it is,
  // whatever its JSON type.
  j["scope"] = t.Scope;
}

void from_json(const RecordJson& j, OAuth2TokenResponse& t) {
  ReadKey(j, "access_token", t.AccessToken);
  ReadKey(j, "token_type", t.TokenType);
  ReadKey(j, "expires_in", t.ExpiresIn);
  ReadKey(j, "refresh_token", t.RefreshToken);
  // Any value, null included.
  if (auto it = j.find("scope"); it != j.end()) t.Scope = *it;
}

void to_json(RecordJson& j, const AuthenticationReport& r) {
  j = RecordJson::object();
  WriteKey(j, "status", r.Status);
  WriteKey(j, "error_text", r.ErrorText);
  WriteKey(j, "error_code", r.ErrorCode);
  // An empty errors string is left out; reading such a record back keeps the record's own value,
  // which is empty by default.
  if (!r.Errors.empty()) WriteKey(j, "errors", r.Errors);
}

void from_json(const RecordJson& j, AuthenticationReport& r) {
  ReadKey(j, "status", r.Status);
  ReadKey(j, "error_text", r.ErrorText);
  ReadKey(j, "error_code", r.ErrorCode);
  ReadKey(j, "errors", r.Errors);
}

}  // namespace plinth::auth
