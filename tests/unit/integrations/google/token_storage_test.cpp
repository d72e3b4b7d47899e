// The token stores over the credential stores: round trips, absent entries, malformed entries
// read as absent without their content in the log, and a Secret Service that cannot be reached
// failing every operation with "Secure token storage is unavailable", said once in the log.
#include "integrations/google/token_storage.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/credential_store.hpp"
#include "support/log_capture.hpp"

namespace zoral::test {
namespace {

namespace google = integrations::google;

// KeychainTokenStorage is driven here over two credential stores: an in-memory one, where a test
// can read or plant the raw text behind an entry, and the Secret Service one with its bus made
// unreachable. Entries pass through as JSON text under a service and account pair. Absent or
// malformed entries give an empty result, while a store that cannot be used throws, so a caller
// can tell "not connected" from "cannot look".
TEST(KeychainTokenStorage, StoresEntriesAsJsonInTheirKeyOrderAndKeepsExtraKeys) {
  auto store = std::make_shared<runtime::InMemoryCredentialStore>();
  google::KeychainTokenStorage storage("zoral-google-oauth", store);
  google::TokenEntry entry;
  entry["access_token"] = "at";
  entry["refresh_token"] = nullptr;
  entry["token_expiry"] = "2030-01-01T00:00:00";
  entry["scopes"] = {"openid"};
  entry["written_by"] = "shell";
  storage.store_tokens("ada@example.com", entry);
  EXPECT_EQ(store->get("zoral-google-oauth", "ada@example.com"),
            R"({"access_token": "at", "refresh_token": null, "token_expiry": "2030-01-01T00:00:00", )"
            R"("scopes": ["openid"], "written_by": "shell"})");
  EXPECT_EQ(storage.get_tokens("ada@example.com"), entry);
  EXPECT_TRUE(storage.has_tokens("ada@example.com"));
  EXPECT_FALSE(storage.get_tokens("nobody"));
  EXPECT_FALSE(storage.delete_tokens("nobody"));
  EXPECT_TRUE(storage.delete_tokens("ada@example.com"));
  EXPECT_FALSE(storage.has_tokens("ada@example.com"));
}

TEST(KeychainTokenStorage, AnEntryThatIsNoJsonObjectReadsAsAbsentAndIsNotLogged) {
  LogCapture log("zoral.integrations.tokens");
  auto store = std::make_shared<runtime::InMemoryCredentialStore>();
  google::KeychainTokenStorage storage("zoral-google-oauth", store);
  // The three texts are an object cut short, valid JSON of the wrong kind, and no JSON at all.
  // Each contains the marker that the log is searched for afterwards.
  for (const char* secret : {"{\"access_token\": \"secret-at", "[\"secret-at\"]", "secret-at"}) {
    SCOPED_TRACE(secret);
    // Writing straight to the credential store gets around the JSON form that store_tokens would
    // produce.
    store->set("zoral-google-oauth", "conn", secret);
    EXPECT_FALSE(storage.get_tokens("conn"));
  }
  EXPECT_TRUE(log.contains("Stored tokens for conn are not a JSON object"));
  EXPECT_FALSE(log.contains("secret-at"));
}

// Each operation fails alike; the log says once what is missing, not at every call.
TEST(SecretServiceStore, WithoutASecretServiceEveryOperationSaysStorageIsUnavailable) {
  LogCapture log("zoral.integrations.credentials");
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string previous = saved ? saved : "";
  // The address names a socket that does not exist, and it is set before the store is made.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zoral-test-bus", 1);
  google::KeychainTokenStorage storage("zoral-google-oauth", std::make_shared<runtime::SecretServiceStore>());
  const std::vector<std::function<void()>> operations = {
      [&] { storage.get_tokens("conn"); },
      [&] { storage.has_tokens("conn"); },
      [&] { storage.delete_tokens("conn"); },
      [&] { storage.store_tokens("conn", {{"access_token", "at"}}); },
  };
  for (const auto& operation : operations) {
    try {
      operation();
      // ADD_FAILURE records a failure without throwing, so the loop still tries the remaining
      // operations.
      ADD_FAILURE() << "no error";
    } catch (const runtime::CredentialStoreUnavailable& error) {
      EXPECT_STREQ(error.what(), "Secure token storage is unavailable");
    }
  }
  // A variable that was unset is removed again, since an empty address is not the same as none.
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string logged = log.text();
  const auto first_warning = logged.find("warning | The OS credential store cannot be used (");
  ASSERT_NE(first_warning, std::string::npos) << logged;
  // Four operations failed, yet no second warning may follow the first.
  EXPECT_EQ(logged.find("warning |", first_warning + 1), std::string::npos) << logged;
  EXPECT_EQ(logged.find("error |"), std::string::npos) << logged;
}

}  // namespace
}  // namespace zoral::test
