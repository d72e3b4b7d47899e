// get_credentials on a fresh entry (no refresh due): in memory, and through the Secret Service
// next to a bare libsecret lookup of the same entry, interleaved in one run. The keyring half
// needs a Secret Service: run as tests/tools/with_keyring.sh build/release/bench/credentials_bench.

#include <libsecret/secret.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>

#include "http_bench_support.hpp"
#include "integrations/google/oauth.hpp"
#include "log/log.hpp"
#include "runtime/credential_store.hpp"

namespace {

namespace google = zoral::integrations::google;
using zoral::bench::Clock;
using zoral::bench::median;

// The bare lookup and the token storage use the same service and account, so both sides read one
// entry. A change on one side only would make the bare lookup throw.
constexpr const char* kService = "zoral-google-oauth";
constexpr const char* kAccount = "bench-connection";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The expiry lies an hour ahead, so that the timed calls find a token that is still valid. A run
// close to that long would start to measure something else.
google::TokenEntry fresh_entry() {
  return google::make_token_entry("ya29.bench-access-token", std::string("bench-refresh-token"),
                                  std::chrono::system_clock::now() + std::chrono::hours(1), {"openid"});
}

// A template rather than a std::function, so the timed span holds the call itself with no
// indirection, which counts at a few microseconds.
template <class Call>
double time_once(Call call) {
  const auto start = Clock::now();
  call();
  return micros(Clock::now() - start);
}

// The entry is stored once, outside the timing. The bar is printed for the reader and not checked
// here.
void in_memory(int iterations) {
  google::InMemoryTokenStorage storage;
  storage.store_tokens(kAccount, fresh_entry());
  std::vector<double> samples;
  for (int i = 0; i < iterations; ++i) samples.push_back(time_once([&] { google::get_credentials(kAccount, &storage); }));
  std::printf("get_credentials, in memory: p50 %.2f us (bar: under 20 us)\n", median(samples));
}

// The lookup the store makes, with nothing around it.
void bare_lookup() {
  // Static, so it is set up on the first call only. The flag makes libsecret match on the
  // attributes and ignore the schema name, and the attribute with a null name ends the list.
  static const SecretSchema schema = {"app.zoral.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // The attribute pairs end with a null pointer, as the variadic call requires. No error object is
  // asked for, so a failed lookup and a missing entry both come back as null and throw below.
  gchar* secret = secret_password_lookup_sync(&schema, nullptr, nullptr, "service", kService, "account", kAccount,
                                              nullptr);
  if (!secret) throw std::runtime_error("bench entry missing");
  // The string belongs to the caller, and freeing it is part of the timed lookup.
  secret_password_free(secret);
}

void through_keyring(int iterations) {
  auto store = std::make_shared<zoral::runtime::SecretServiceStore>();
  google::KeychainTokenStorage storage(kService, store);
  try {
    // Storing the entry also shows whether a Secret Service is there. Only its absence skips this
    // half; other failures leave the function as exceptions.
    storage.store_tokens(kAccount, fresh_entry());
  } catch (const zoral::runtime::CredentialStoreUnavailable&) {
    std::printf("get_credentials, Secret Service: skipped (no Secret Service; run under tests/tools/with_keyring.sh)\n");
    return;
  }
  std::vector<double> bare, ours;
  for (int i = 0; i < iterations; ++i) {
    // One bare lookup and one full call per round, so a change in machine load falls on both
    // medians alike.
    bare.push_back(time_once(bare_lookup));
    ours.push_back(time_once([&] { google::get_credentials(kAccount, &storage); }));
  }
  const double bare_p50 = median(bare), ours_p50 = median(ours);
  std::printf("bare secret_password_lookup_sync: p50 %.1f us\n", bare_p50);
  std::printf("get_credentials, Secret Service: p50 %.1f us, %.2fx the bare lookup (bar: at most 1.5x)\n", ours_p50,
              ours_p50 / bare_p50);
  // The entry sits in the real keyring and would outlast the process if it were not deleted.
  storage.delete_tokens(kAccount);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"get_credentials: in memory and through the Secret Service"};
  int memory_iterations = 20000, keyring_iterations = 1000;
  cli.add_option("--memory-iterations", memory_iterations)->capture_default_str();
  cli.add_option("--keyring-iterations", keyring_iterations)->capture_default_str();
  CLI11_PARSE(cli, argc, argv);
  // Raised before the timing, so that messages below warning level from this logger are not
  // written during the measured calls.
  zoral::log::get("zoral.integrations.oauth")->set_level(spdlog::level::warn);
  in_memory(memory_iterations);
  through_keyring(keyring_iterations);
  return 0;
}
