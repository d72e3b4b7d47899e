// The sign-in flow and the credentials of Google calls. Errors are built from Google's reply or
// from our own words, never from what we sent, so no code, token or secret reaches their text.
#include "integrations/google/oauth.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "integrations/google/google_http.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "runtime/thread_annotations.hpp"
#include "telemetry/telemetry.hpp"
#include "utils/crypto.hpp"
#include "utils/ids.hpp"
#include "utils/timezone.hpp"
#include "utils/outside_json.hpp"

namespace zoral::integrations::google {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
using Json = nlohmann::json;

auto oauth_logger() { return log::get("zoral.integrations.oauth"); }

// Shorter than the 30 s default of the other calls, because revoke_token deletes the local entry
// whether or not Google answers.
constexpr std::chrono::milliseconds kRevokeTimeout{10000};
// Unknown, already used and stale states share this one text, as PendingStates::take reports them
// all as nothing.
constexpr const char* kInvalidState = "Invalid OAuth state. Please try connecting again.";

TimePoint now() { return std::chrono::system_clock::now(); }

// ---- configuration ----

runtime::Mutex oauth_config_mutex;
// While this holds a value, it replaces the environment's settings as a whole, not field by field.
std::optional<OAuthConfig> oauth_config_override ZORAL_GUARDED_BY(oauth_config_mutex);

// ---- pending states ----

struct PendingState {
  // What the sign-in asked for, kept as the fallback for a token reply that names no scopes.
  std::vector<std::string> scopes;
  TimePoint created_at;
};

// Links generate_auth_url, which records a state, to exchange_code, which takes it out once. The
// states live only in this process's memory, so a sign-in begun before a restart cannot be
// finished after it. Callers pass the time in, which lets a test plant a state of any age.
class PendingStates {
 public:
  // Records the state, drops the stale ones and, past the cap, the oldest: one locked step.
  void record(const std::string& state, std::vector<std::string> scopes, TimePoint at) {
    runtime::MutexLock lock(mutex_);
    states_[state] = {std::move(scopes), at};
    // Uses the same strict comparison as take, so a state exactly kStateLifetime old still counts
    // in both places. The entry just added has age zero and survives this step.
    std::erase_if(states_, [&](const auto& item) { return at - item.second.created_at > kStateLifetime; });
    // Each call adds at most one entry, so this normally removes one at most. The search for the
    // oldest walks the whole map, which the cap keeps bounded.
    while (states_.size() > kMaxPendingStates) {
      states_.erase(std::min_element(states_.begin(), states_.end(), [](const auto& a, const auto& b) {
        return a.second.created_at < b.second.created_at;
      }));
    }
  }

  // Takes the state out, used up whatever follows; a stale one is refused like an unknown one.
  std::optional<std::vector<std::string>> take(const std::string& state, TimePoint at) {
    runtime::MutexLock lock(mutex_);
    const auto found = states_.find(state);
    if (found == states_.end()) return std::nullopt;
    // Moved out first, because erasing the entry invalidates the iterator.
    auto pending = std::move(found->second);
    states_.erase(found);
    // Tested only after the erase, so a stale state is also gone from the map once it has been
    // presented.
    if (at - pending.created_at > kStateLifetime) return std::nullopt;
    return std::move(pending.scopes);
  }

  std::size_t size() {
    runtime::MutexLock lock(mutex_);
    return states_.size();
  }

 private:
  runtime::Mutex mutex_;
  std::map<std::string, PendingState, std::less<>> states_ ZORAL_GUARDED_BY(mutex_);
};

// Built on first use; the language makes that initialisation thread-safe, and the members' own
// lock covers everything after it.
PendingStates& pending_states() {
  static PendingStates states;
  return states;
}

// ---- single-flight refreshes ----

// One mutex per entry key, held across the entry's refresh (it guards no member): a second
// refresh of the same entry waits for the first and then finds the entry fresh.
std::mutex& refresh_lock(const std::string& key) {
  static runtime::Mutex map_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks ZORAL_GUARDED_BY(map_mutex);
  runtime::MutexLock lock(map_mutex);
  // Slots are never removed, so the returned reference stays valid after map_mutex is released.
  // That mutex is held only for the lookup, and the caller locks the entry's mutex afterwards;
  // refreshes of different keys therefore do not wait for each other's network calls.
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// ---- entries ----

std::vector<std::string> default_scopes() { return {config::GOOGLE_SCOPES.begin(), config::GOOGLE_SCOPES.end()}; }

std::string join(const std::vector<std::string>& items, char separator) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// Runs of spaces produce no empty scopes. For "a  b" the first round takes "a" (0 to 1), the
// second finds a space at its own start 2 and adds nothing, and the third finds no further space,
// so the end becomes the length 4 and "b" is taken.
std::vector<std::string> split_scopes(const std::string& text) {
  std::vector<std::string> scopes;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find(' ', start), text.size());
    if (end > start) scopes.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return scopes;
}

// A JSON null reads as absent, which is how make_token_entry stores a missing refresh token or
// expiry.
std::optional<std::string> entry_text(const TokenEntry& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Nothing is returned only when there is no array at all, and credentials_from then uses the
// default scopes. An empty array stays an empty list.
std::optional<std::vector<std::string>> scopes_of(const TokenEntry& entry) {
  const auto found = entry.find("scopes");
  if (found == entry.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> scopes;
  for (const auto& scope : *found)
    if (scope.is_string()) scopes.push_back(scope.get<std::string>());
  return scopes;
}

// No stored expiry gives nothing, but a stored text that is not a valid time throws from
// parse_expiry.
std::optional<TimePoint> expiry_of(const TokenEntry& entry) {
  const auto text = entry_text(entry, "token_expiry");
  if (!text) return std::nullopt;
  return parse_expiry(*text);
}

// An entry with its own client (the one that issued its tokens) refreshes with it.
Credentials credentials_from(const TokenEntry& entry) {
  // The token endpoint is taken from the current settings even when the entry brings its own
  // client.
  const auto settings = oauth_config();
  return {entry_text(entry, "access_token").value_or(""),
          entry_text(entry, "refresh_token"),
          settings.token_uri,
          entry_text(entry, "client_id").value_or(settings.client_id),
          entry_text(entry, "client_secret").value_or(settings.client_secret),
          scopes_of(entry).value_or(default_scopes()),
          expiry_of(entry)};
}

// A token is due once its expiry lies within kRefreshMargin of now, so a caller does not receive
// one about to run out. Without a known expiry the answer is no: such a token is renewed only by
// the forced refresh_token call.
bool needs_refresh(const Credentials& credentials) {
  return credentials.expiry && *credentials.expiry <= now() + kRefreshMargin;
}

// Keeps the key the entry was really found under, which may be the e-mail address rather than the
// connection id. Refreshing and deleting must use this key, or they would touch a different entry.
struct FoundEntry {
  std::string key;
  TokenEntry entry;
};

std::optional<FoundEntry> find_entry(TokenStorage& storage, const std::string& connection_id,
                                     const std::optional<std::string>& email) {
  // The connection id wins; the e-mail is tried only when nothing is stored under the id.
  if (auto entry = storage.get_tokens(connection_id)) return FoundEntry{connection_id, std::move(*entry)};
  if (email) {
    if (auto entry = storage.get_tokens(*email)) return FoundEntry{*email, std::move(*entry)};
  }
  return std::nullopt;
}

// ---- Google's token endpoint ----

class GoogleCallFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reply's JSON, discarded when it is not JSON; a reply nested too deeply fails the call.
Json reply_json(const http::ClientResponse& reply) {
  try {
    return utils::parse_outside_json<Json>(reply.body);
  } catch (const utils::JsonTooDeep& error) {
    throw GoogleCallFailed(error.what());
  }
}

// Turns no reply, an error status and an unusable body into the one exception type
// GoogleCallFailed. On return "access_token" is certain to be a string, which refresh_entry and
// exchange_code rely on when they dereference it unchecked.
Json call_token_endpoint(const std::string& url, const FormFields& fields) {
  http::ClientResponse reply;
  try {
    reply = post_form(url, fields);
  } catch (const http::TransportError& error) {
    throw GoogleCallFailed(transport_error_text(error));
  }
  if (reply.status < 200 || reply.status >= 300) throw GoogleCallFailed(google_reply_error(reply));
  const auto body = reply_json(reply);
  // The tests run in this order because operator[] on a constant JSON object requires the key to
  // exist.
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string())
    throw GoogleCallFailed("Google's token reply carried no access token");
  return body;
}

// The clock counts nanoseconds and ends in 2262: a lifetime past that is held as the clock's end.
std::optional<TimePoint> expiry_from(const Json& token_reply) {
  // A missing lifetime, or one that does not convert to a 64-bit integer, means the expiry is
  // unknown, which is not the same as expired.
  const auto found = token_reply.find("expires_in");
  if (found == token_reply.end()) return std::nullopt;
  const auto lifetime = utils::checked_number<std::int64_t>(*found);
  if (!lifetime) return std::nullopt;
  const TimePoint start = now();
  // Whole seconds left until the clock's last moment, rounded down so that the sum below cannot
  // overflow. A lifetime of 3600 gives now plus an hour, -5 is raised to 0 and gives now, and a
  // huge one is cut to this bound.
  const auto room = std::chrono::floor<std::chrono::seconds>(TimePoint::max() - start).count();
  return start + std::chrono::seconds(std::clamp<std::int64_t>(*lifetime, 0, room));
}

std::optional<std::string> reply_text(const Json& reply, const char* key) {
  const auto found = reply.find(key);
  if (found == reply.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

struct UserInfo {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
};

// The e-mail is required, since the connection is reported under it; name and picture may be
// missing.
UserInfo get_user_info(const std::string& access_token) {
  http::ClientResponse reply;
  try {
    reply = get_with_token(oauth_config().userinfo_uri, access_token);
  } catch (const http::TransportError& error) {
    throw GoogleCallFailed(transport_error_text(error));
  }
  if (reply.status < 200 || reply.status >= 300) throw GoogleCallFailed(google_reply_error(reply));
  const auto body = reply_json(reply);
  if (!body.is_object() || !reply_text(body, "email")) throw GoogleCallFailed("Google's profile carried no e-mail");
  return {*reply_text(body, "email"), reply_text(body, "name"), reply_text(body, "picture")};
}

void report(const char* error_type) { telemetry::report_integration_error("oauth", error_type); }

// Refreshes the entry found under `found.key` and writes it back there, keeping every key it
// holds besides the four it replaces.
Credentials refresh_entry(TokenStorage& storage, const FoundEntry& found) {
  // Expects the entry's refresh lock to be held, as refresh_single_flight does, so that two
  // refreshes cannot overwrite each other's tokens.
  const Credentials old = credentials_from(found.entry);
  // A stored null and an empty string both end here, before any request is made; only a new
  // sign-in can supply a refresh token.
  if (!old.refresh_token || old.refresh_token->empty()) {
    report("no_refresh_token");
    throw OAuthTokenError("No refresh token available. Please reconnect.");
  }
  try {
    const auto reply = call_token_endpoint(old.token_uri, {{"grant_type", "refresh_token"},
                                                           {"refresh_token", *old.refresh_token},
                                                           {"client_id", old.client_id},
                                                           {"client_secret", old.client_secret}});
    TokenEntry entry = found.entry;
    const auto expiry = expiry_from(reply);
    entry["access_token"] = *reply_text(reply, "access_token");
    // Google often leaves the refresh token out of a refresh reply. The old one is then kept, as
    // the next refresh would otherwise have nothing to send.
    entry["refresh_token"] = reply_text(reply, "refresh_token").value_or(*old.refresh_token);
    // Without a lifetime in the reply the old expiry is cleared; leaving it would make
    // needs_refresh ask for a new token on each later call.
    entry["token_expiry"] = expiry ? TokenEntry(format_expiry(*expiry)) : TokenEntry(nullptr);
    entry["scopes"] = old.scopes;
    // Still inside the try block, so a storage error is also logged, counted and rethrown as
    // OAuthTokenError.
    storage.store_tokens(found.key, entry);
    oauth_logger()->info("Refreshed tokens for connection {}", found.key);
    // Built from the stored form, so the caller sees the same values a later read of the entry
    // gives.
    return credentials_from(entry);
  } catch (const std::exception& error) {
    oauth_logger()->error("Token refresh failed for {}: {}", found.key, error.what());
    report("refresh_failed");
    throw OAuthTokenError(std::string("Failed to refresh token: ") + error.what());
  }
}

// Refreshes unless another refresh of the same entry finished while this one waited.
Credentials refresh_single_flight(TokenStorage& storage, const FoundEntry& found, bool force) {
  // Held until return, across the network call. The entry is read again after the wait, because
  // the caller's copy dates from before it.
  std::lock_guard lock(refresh_lock(found.key));
  auto current = storage.get_tokens(found.key);
  if (!current) current = found.entry;
  FoundEntry latest{found.key, std::move(*current)};
  // Without force, the expiry shows whether the work is already done. A forced refresh cannot go
  // by expiry, so it compares entries: if the stored one differs from what the caller read,
  // somebody replaced it during the wait and its tokens are returned without asking Google again.
  if (!force) {
    auto credentials = credentials_from(latest.entry);
    if (!needs_refresh(credentials)) return credentials;
  } else if (latest.entry != found.entry) {
    return credentials_from(latest.entry);
  }
  return refresh_entry(storage, latest);
}

}  // namespace

// Returns a copy, so a caller's settings stay consistent even if the override changes during its
// call.
OAuthConfig oauth_config() {
  {
    runtime::MutexLock lock(oauth_config_mutex);
    if (oauth_config_override) return *oauth_config_override;
  }
  const auto& env = config::env();
  return {env.GOOGLE_CLIENT_ID,  env.GOOGLE_CLIENT_SECRET, config::google_redirect_uri(), env.GOOGLE_AUTH_URI,
          env.GOOGLE_TOKEN_URI,  env.GOOGLE_REVOKE_URI,    env.GOOGLE_USERINFO_URI};
}

void set_oauth_config(std::optional<OAuthConfig> config) {
  runtime::MutexLock lock(oauth_config_mutex);
  oauth_config_override = std::move(config);
}

// Writes the four keys that refresh_entry later replaces. Missing values are stored as null rather
// than left out.
TokenEntry make_token_entry(const std::string& access_token, const std::optional<std::string>& refresh_token,
                            const std::optional<TimePoint>& expiry, const std::vector<std::string>& scopes) {
  TokenEntry entry;
  entry["access_token"] = access_token;
  entry["refresh_token"] = refresh_token ? TokenEntry(*refresh_token) : TokenEntry(nullptr);
  entry["token_expiry"] = expiry ? TokenEntry(format_expiry(*expiry)) : TokenEntry(nullptr);
  entry["scopes"] = scopes;
  return entry;
}

std::string format_expiry(TimePoint expiry) {
  auto value = utils::utc_datetime(expiry);
  value.utc_offset.reset();  // stored without an offset, read back as UTC
  return utils::format_iso(value);
}

// A text without an offset counts as UTC: "2030-01-01T12:00:00" is noon UTC. An offset present in
// the text is respected.
TimePoint parse_expiry(const std::string& text) {
  auto parsed = utils::parse_datetime(text);
  if (!parsed) throw std::invalid_argument("Stored token expiry is not an ISO 8601 time");
  if (!parsed->utc_offset) parsed->utc_offset = std::chrono::seconds(0);
  return std::chrono::time_point_cast<TimePoint::duration>(utils::to_instant(*parsed));
}

AuthUrl generate_auth_url(std::vector<std::string> scopes, bool include_granted_scopes) {
  const auto settings = oauth_config();
  if (settings.client_id.empty()) {
    throw OAuthNotConfiguredError(
        "Google OAuth credentials not configured. Set GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET environment variables.");
  }
  // Must precede the join and the record, so that the address and the pending state name the same
  // scopes.
  if (scopes.empty()) scopes = default_scopes();
  const std::string state = utils::random_urlsafe_base64(32);
  // Joined before the list is moved into the pending state on the next line.
  const std::string scope_text = join(scopes, ' ');
  pending_states().record(state, std::move(scopes), now());
  // "offline" access together with the "consent" prompt makes Google issue a refresh token even to
  // an account that agreed before; without one, refresh_entry can only ask the user to reconnect.
  const FormFields query = {{"response_type", "code"},
                            {"client_id", settings.client_id},
                            {"redirect_uri", settings.redirect_uri},
                            {"scope", scope_text},
                            {"state", state},
                            {"access_type", "offline"},
                            {"include_granted_scopes", include_granted_scopes ? "true" : "false"},
                            {"prompt", "consent"}};
  oauth_logger()->info("Generated OAuth authorization URL");
  // The query is appended with "?", so the configured address must not carry a query of its own.
  return {settings.auth_uri + "?" + form_encode(query), state};
}

ExchangeResult exchange_code(const std::string& code, const std::string& state, TokenStorage* token_storage) {
  // The state is used up first, before the settings check and any network call. When a later step
  // fails, the same state cannot be tried again and the user has to start a new sign-in.
  auto requested_scopes = pending_states().take(state, now());
  if (!requested_scopes) throw OAuthError(kInvalidState);
  const auto settings = oauth_config();
  if (settings.client_id.empty()) throw OAuthNotConfiguredError("Google OAuth credentials not configured.");

  Json tokens;
  try {
    tokens = call_token_endpoint(settings.token_uri, {{"grant_type", "authorization_code"},
                                                      {"code", code},
                                                      {"client_id", settings.client_id},
                                                      {"client_secret", settings.client_secret},
                                                      {"redirect_uri", settings.redirect_uri}});
  } catch (const GoogleCallFailed& error) {
    oauth_logger()->error("OAuth code exchange failed: {}", error.what());
    report("exchange_failed");
    throw OAuthError(std::string("Failed to exchange authorization code: ") + error.what());
  }
  const std::string access_token = *reply_text(tokens, "access_token");
  // The profile is read before anything is stored, so a failure here leaves no entry behind.
  UserInfo user;
  try {
    user = get_user_info(access_token);
  } catch (const GoogleCallFailed& error) {
    oauth_logger()->error("Reading the Google profile failed: {}", error.what());
    report("user_info_failed");
    throw OAuthError(std::string("Failed to get user info: ") + error.what());
  }

  // Each exchange gets a new connection id, so connecting the same account twice creates two
  // separate entries.
  ExchangeResult result{utils::new_id(), user.email, user.name, user.picture, {}, expiry_from(tokens)};
  const auto granted = reply_text(tokens, "scope");
  // The reply's scopes take precedence, as the user may grant fewer than requested, or earlier
  // grants may be included. "openid email" becomes two items; a missing or blank text falls back
  // to the requested list.
  result.scopes = granted ? split_scopes(*granted) : std::vector<std::string>{};
  if (result.scopes.empty()) result.scopes = std::move(*requested_scopes);
  storage_or_default(token_storage)
      .store_tokens(result.connection_id, make_token_entry(access_token, reply_text(tokens, "refresh_token"),
                                                           result.token_expiry, result.scopes));
  oauth_logger()->info("OAuth tokens stored for {}", user.email);
  return result;
}

// A token that is still good is returned without taking the refresh lock. Only one that is due
// goes through refresh_single_flight, which checks again once it holds the lock.
Credentials get_credentials(const std::string& connection_id, TokenStorage* token_storage,
                            const std::optional<std::string>& email) {
  auto& storage = storage_or_default(token_storage);
  const auto found = find_entry(storage, connection_id, email);
  if (!found) throw OAuthTokenError("No tokens found for connection " + connection_id);
  auto credentials = credentials_from(found->entry);
  if (!needs_refresh(credentials)) return credentials;
  return refresh_single_flight(storage, *found, /*force=*/false);
}

// Refreshes whatever the stored expiry says, and looks only under the connection id, with no
// fallback to an e-mail.
RefreshedToken refresh_token(const std::string& connection_id, TokenStorage* token_storage) {
  auto& storage = storage_or_default(token_storage);
  auto entry = storage.get_tokens(connection_id);
  if (!entry) throw OAuthTokenError("No tokens found for connection " + connection_id);
  // The entry just read serves as the baseline for noticing that another refresh finished first.
  const auto credentials = refresh_single_flight(storage, {connection_id, std::move(*entry)}, /*force=*/true);
  return {credentials.access_token, credentials.expiry};
}

// False means only that no entry was found. True means the local entry was deleted; it does not
// tell whether Google confirmed the revocation.
bool revoke_token(const std::string& connection_id, TokenStorage* token_storage,
                  const std::optional<std::string>& email) {
  auto& storage = storage_or_default(token_storage);
  const auto found = find_entry(storage, connection_id, email);
  if (!found) {
    oauth_logger()->warn("No tokens to revoke for connection {}", connection_id);
    return false;
  }
  // The token travels in the form body rather than the query, so no address log can hold it.
  try {
    // The reply is not examined, and a failed connection is only logged, so the deletion below
    // goes ahead in both cases.
    post_form(oauth_config().revoke_uri, {{"token", entry_text(found->entry, "access_token").value_or("")}},
              kRevokeTimeout);
  } catch (const http::TransportError& error) {
    oauth_logger()->warn("Token revocation at Google failed: {}", transport_error_text(error));
  }
  storage.delete_tokens(found->key);
  oauth_logger()->info("Revoked and deleted tokens for connection {}", found->key);
  return true;
}

// A creation time in the past plants a state that take will refuse as stale.
void record_state_for_test(const std::string& state, TimePoint created_at) {
  pending_states().record(state, default_scopes(), created_at);
}

// May include stale states, since they are dropped only when another state is recorded or they are
// presented themselves.
std::size_t pending_state_count() { return pending_states().size(); }

}  // namespace zoral::integrations::google
