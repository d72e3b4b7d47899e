// The Google sync pointed at an in-process fake Google for one test: sign-in, Calendar and
// People served by the fake, credentials in memory, and accounts signed in as the desktop shell
// would register them.
#pragma once

#include <string>

#include "fakes/fake_google_calendar.hpp"
#include "integrations/google/api_client.hpp"
#include "integrations/google/oauth.hpp"
#include "services/integrations/calendar_sync.hpp"
#include "services/integrations/connections.hpp"
#include "support/fake_google_sign_in.hpp"

namespace zoral::test {

// The account most tests sign in.
inline constexpr const char* kAda = "ada@example.com";

class GoogleSyncFixture {
 public:
  GoogleSyncFixture() {
    integrations::google::set_api_addresses(integrations::google::ApiAddresses{apis.calendar_url(), apis.people_url()});
  }
  ~GoogleSyncFixture() { integrations::google::set_api_addresses(std::nullopt); }

  // A connected account with valid tokens at the fake; answers its connection id.
  std::string add_account(database::Connection& connection, const std::string& email,
                          const std::string& name = "Account Owner") {
    const auto id = services::integrations::register_tauri_connection(connection, email, name, std::nullopt);
    const auto grant = sign_in.google.issue_grant({email, name, ""});
    storage.store_tokens(id, integrations::google::make_token_entry(
                                 grant.access_token, grant.refresh_token,
                                 std::chrono::system_clock::now() + std::chrono::hours(1), {"openid"}));
    return id;
  }

  services::integrations::SyncSettings settings() {
    services::integrations::SyncSettings settings;
    settings.token_storage = &storage;
    return settings;
  }

  FakeGoogleSignIn sign_in;
  FakeGoogleCalendar apis{sign_in.google};
  integrations::google::InMemoryTokenStorage storage;
};

}  // namespace zoral::test
