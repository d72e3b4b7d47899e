// The Secret Service through gnome-keyring, as the desktop shell and the back end share it: an
// entry the shell wrote with the command-line tool is found, refreshed against the fake Google,
// written back and revoked; device sync credentials outlive the process that stored them. Runs
// only under tests/tools/with_keyring.sh (ZORAL_KEYRING_TEST set), which `make test` runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "integrations/google/oauth.hpp"
#include "runtime/credential_store.hpp"
#include "support/fake_google_sign_in.hpp"
#include "support/temp_dir.hpp"
#include "sync/credentials.hpp"

namespace zoral::test {
namespace {

namespace google = integrations::google;

// Shell and back end meet here at one real keyring: the helpers run secret-tool in a child
// process, so what a test plants or reads passes outside the C++ stores under test. The Google
// test follows one entry from planting through refresh and write-back to revocation, and each step
// needs the state the step before it left. The sync test builds a new manager over the same store
// for each stage. An entry is addressed by its service and account pair, which has to match the
// names the C++ side uses.
constexpr const char* kAttributes = "service zoral-google-oauth account ada@example.com";

std::string shell_reads(const std::string& attributes = kAttributes);

// The secret goes in through standard input, which keeps its JSON quotes away from the shell. A
// failed ASSERT leaves this helper but not the calling test.
void shell_stores(const std::string& secret) {
  const std::string command = std::string("secret-tool store --label='Zoral Google' ") + kAttributes;
  FILE* pipe = popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  std::fputs(secret.c_str(), pipe);
  // pclose waits for secret-tool to end, so the entry is stored before the test goes on.
  ASSERT_EQ(pclose(pipe), 0);
}

// An absent entry, a failed lookup and a pipe that did not open all give the empty string.
std::string shell_reads(const std::string& attributes) {
  const std::string command = "secret-tool lookup " + attributes + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
  if (pipe) pclose(pipe);
  return text;
}

TEST(SecretServiceKeyring, AnEntryTheShellWroteIsFoundRefreshedWrittenBackAndRevoked) {
  if (!std::getenv("ZORAL_KEYRING_TEST")) GTEST_SKIP() << "needs tests/tools/with_keyring.sh";
  FakeGoogleSignIn sign_in;
  const auto grant = sign_in.google.issue_grant(FakeGoogleAccount{});
  // The 2020 expiry forces a refresh at the first use, and shell_version stands for a key the back
  // end does not set itself.
  shell_stores(R"({"access_token": ")" + grant.access_token + R"(", "refresh_token": ")" + grant.refresh_token +
               R"(", "token_expiry": "2020-01-01T00:00:00", "scopes": ["openid"], "shell_version": "2.4.0"})");
  google::KeychainTokenStorage storage("zoral-google-oauth", std::make_shared<runtime::SecretServiceStore>());

  const auto credentials = google::get_credentials("conn", &storage, std::string("ada@example.com"));
  EXPECT_NE(credentials.access_token, grant.access_token);
  const auto written = nlohmann::ordered_json::parse(shell_reads());
  EXPECT_EQ(written["access_token"], credentials.access_token);
  EXPECT_EQ(written["shell_version"], "2.4.0");
  // Found by email, the entry is also written back by email, with no second copy under the
  // connection id.
  EXPECT_FALSE(storage.has_tokens("conn"));

  EXPECT_TRUE(google::revoke_token("conn", &storage, std::string("ada@example.com")));
  EXPECT_TRUE(sign_in.google.is_revoked(grant.refresh_token));
  EXPECT_EQ(shell_reads(), "");
  EXPECT_FALSE(storage.has_tokens("ada@example.com"));

  // An entry the back end writes is one the shell can read.
  storage.store_tokens("conn", google::make_token_entry("at", std::nullopt, std::nullopt, {"openid"}));
  // Without an email the connection id becomes the keyring account.
  EXPECT_EQ(nlohmann::json::parse(shell_reads("service zoral-google-oauth account conn"))["access_token"], "at");
}

TEST(SecretServiceKeyring, DeviceCredentialsAreReadBackByTheNextProcessAndRemoved) {
  if (!std::getenv("ZORAL_KEYRING_TEST")) GTEST_SKIP() << "needs tests/tools/with_keyring.sh";
  TempDir dir;
  ai::InstanceManager instance{dir / "instance.json"};
  const auto store = std::make_shared<runtime::SecretServiceStore>();
  // This manager is a temporary that ends with the statement, so the next one cannot draw on its
  // memory.
  sync::SyncCredentialManager(store, instance).store_credentials("device-1", "secret-1");

  sync::SyncCredentialManager restarted(store, instance);
  const auto credentials = restarted.get_credentials();
  ASSERT_NE(credentials, nullptr);
  EXPECT_EQ(credentials->device_id, "device-1");
  EXPECT_EQ(credentials->device_secret, "secret-1");
  EXPECT_EQ(restarted.get_recovery_state(), sync::kStateRegistered);
  EXPECT_NE(shell_reads("service zoral-sync-v2 account device-credentials"), "");

  EXPECT_TRUE(restarted.delete_credentials());
  EXPECT_EQ(shell_reads("service zoral-sync-v2 account device-credentials"), "");
  EXPECT_EQ(sync::SyncCredentialManager(store, instance).get_credentials(), nullptr);
}

}  // namespace
}  // namespace zoral::test
