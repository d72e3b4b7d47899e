// Google sign-in: the web flow's consent address with its one-use states, the code exchange,
// the credentials every Google call takes (refreshed five minutes before they expire, one
// refresh per entry at a time), and revocation. Tokens live only in the token store; no token,
// code or client secret reaches a log line, an error text or telemetry.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "integrations/google/token_storage.hpp"

namespace zoral::integrations::google {

// The texts of this family are shown to the user and classified into sync issues.
class OAuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class OAuthNotConfiguredError : public OAuthError {
 public:
  using OAuthError::OAuthError;
};
class OAuthTokenError : public OAuthError {
 public:
  using OAuthError::OAuthError;
};

inline constexpr std::chrono::minutes kStateLifetime{10};
inline constexpr std::size_t kMaxPendingStates = 1000;
inline constexpr std::chrono::minutes kRefreshMargin{5};

// The client and Google's addresses; by default from the environment (config::env()).
struct OAuthConfig {
  std::string client_id, client_secret, redirect_uri;
  std::string auth_uri, token_uri, revoke_uri, userinfo_uri;
};

OAuthConfig oauth_config();
// Tests: replaces the environment's values (nothing: back to them).
void set_oauth_config(std::optional<OAuthConfig> config);

struct AuthUrl {
  std::string url;
  std::string state;
};

struct ExchangeResult {
  std::string connection_id;
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> profile_picture_url;
  std::vector<std::string> scopes;
  std::optional<std::chrono::system_clock::time_point> token_expiry;
};

// What a Google call authenticates with.
struct Credentials {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string token_uri;
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes;
  std::optional<std::chrono::system_clock::time_point> expiry;
};

struct RefreshedToken {
  std::string access_token;
  std::optional<std::chrono::system_clock::time_point> token_expiry;
};

// Empty `scopes` means GOOGLE_SCOPES.
AuthUrl generate_auth_url(std::vector<std::string> scopes = {}, bool include_granted_scopes = true);
ExchangeResult exchange_code(const std::string& code, const std::string& state, TokenStorage* token_storage = nullptr);
Credentials get_credentials(const std::string& connection_id, TokenStorage* token_storage = nullptr,
                            const std::optional<std::string>& email = std::nullopt);
RefreshedToken refresh_token(const std::string& connection_id, TokenStorage* token_storage = nullptr);
// True when an entry was found and removed; never fails on Google's side.
bool revoke_token(const std::string& connection_id, TokenStorage* token_storage = nullptr,
                  const std::optional<std::string>& email = std::nullopt);

// The token entry in its key order.
TokenEntry make_token_entry(const std::string& access_token, const std::optional<std::string>& refresh_token,
                            const std::optional<std::chrono::system_clock::time_point>& expiry,
                            const std::vector<std::string>& scopes);
// An expiry as stored: ISO 8601 in UTC without offset.
std::string format_expiry(std::chrono::system_clock::time_point expiry);
// A stored expiry; a text without offset is UTC. Throws std::invalid_argument when unreadable.
std::chrono::system_clock::time_point parse_expiry(const std::string& text);

// Tests: a state recorded as if issued at `created_at`, and how many are held.
void record_state_for_test(const std::string& state, std::chrono::system_clock::time_point created_at);
std::size_t pending_state_count();

}  // namespace zoral::integrations::google
