// The OS credential store as (service, account) -> secret, the one platform service that Google
// sign-in's tokens and device sync's secret both keep their credentials in: the Secret Service
// over D-Bus in production, a map in memory for tests and development. Never falls back to a
// file: without a reachable Secret Service every operation fails with CredentialStoreUnavailable.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/thread_annotations.hpp"

namespace zoral::runtime {

// The two attributes every entry carries; the desktop shell writes its entries with the same pair.
inline constexpr std::string_view kServiceAttribute = "service";
inline constexpr std::string_view kAccountAttribute = "account";

class CredentialStoreUnavailable : public std::runtime_error {
 public:
  CredentialStoreUnavailable() : std::runtime_error("Secure token storage is unavailable") {}
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<std::string> get(std::string_view service, std::string_view account) = 0;
  // Replaces any earlier secret of the pair.
  virtual void set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // True when an entry was removed.
  virtual bool remove(std::string_view service, std::string_view account) = 0;
};

class InMemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view service, std::string_view account) override;
  void set(std::string_view service, std::string_view account, std::string_view secret) override;
  bool remove(std::string_view service, std::string_view account) override;

 private:
  Mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_ ZORAL_GUARDED_BY(mutex_);
};

// Entries are looked up by the two attributes alone, whatever schema name wrote them, so the
// desktop shell's entries are found. Calls are serialised: one D-Bus conversation at a time.
// A service that cannot be reached is logged once, as a warning saying what stops working; the
// calls after it are quiet until one succeeds again.
class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view service, std::string_view account) override;
  void set(std::string_view service, std::string_view account, std::string_view secret) override;
  bool remove(std::string_view service, std::string_view account) override;

 private:
  // Logs the failure of `operation` (a warning the first time) and raises CredentialStoreUnavailable.
  [[noreturn]] void fail(std::string_view operation, const std::string& reason) ZORAL_REQUIRES(mutex_);
  void succeeded() ZORAL_REQUIRES(mutex_);

  Mutex mutex_;  // held across each call into the service
  bool unavailable_reported_ ZORAL_GUARDED_BY(mutex_) = false;
};

// The process-wide store: created on first use, in memory when ZORAL_CREDENTIAL_STORE is
// "memory", else the Secret Service.
std::shared_ptr<CredentialStore> get_credential_store();
// Whether the process keeps its credentials in memory only (the start-up warns about it).
bool credentials_in_memory();

}  // namespace zoral::runtime
