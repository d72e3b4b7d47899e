// This device's sync credentials (device id, secret, derived key) in the OS credential store
// under ("zoral-sync-v2", "device-credentials"), the id mirrored into instance.json, and the
// recovery state read from the two. Touches the credential store and the identity file only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/instance.hpp"
#include "runtime/credential_store.hpp"
#include "runtime/thread_annotations.hpp"

namespace zoral::sync {

struct DeviceCredentials {
  std::string device_id, device_secret, hmac_key;
};

inline constexpr std::string_view kStateRegistered = "registered";
inline constexpr std::string_view kStateRecoverable = "recoverable";
inline constexpr std::string_view kStateNotRegistered = "not_registered";

// Keeps what it last read or wrote as one immutable value swapped under a mutex of its own, so
// `is_registered` on every enqueue costs one short lock and a reference count. (Not
// std::atomic<std::shared_ptr>: GCC 12's library gives up a load's lock with relaxed order, so
// a store's write of the pointer is not ordered after a load's read of it, and ThreadSanitizer
// reports the pair.) Absence is cached as well: this manager is the only
// writer of the entry. A failed read (or an unreadable entry) counts as no credentials and is
// tried again at most once per `retry_interval`. Store reads and writes run one at a time, so a
// slow read never overwrites what a store or delete set meanwhile.
// The secret and the key leave this class only through get_credentials(), for signing.
// A read that finds no credentials for a mirrored device id opens the credentials_missing sync
// problem (sync/problems.hpp); storing or deleting the credentials closes it.
class SyncCredentialManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kReadRetryInterval{60};

  SyncCredentialManager(std::shared_ptr<runtime::CredentialStore> store, ai::InstanceManager& instance,
                        Clock clock = std::chrono::steady_clock::now,
                        std::chrono::steady_clock::duration retry_interval = kReadRetryInterval);

  // Writes the entry and the mirrored id; a failure is logged and raised.
  void store_credentials(const std::string& device_id, const std::string& device_secret);
  // nullptr: none (or the entry cannot be read).
  std::shared_ptr<const DeviceCredentials> get_credentials();
  // True when an entry (readable or not) was removed; failures are logged and give false.
  bool delete_credentials();
  bool is_registered();
  // True once this installation registered a device and has not given it up: credentials
  // readable now, or the device id mirrored into instance.json while the secret cannot be read
  // (its changes are kept for when it can).
  bool has_registered_device();
  std::optional<std::string> get_hmac_key();
  std::optional<std::string> get_device_id();
  // "registered" | "recoverable" | "not_registered"; credentials without the mirrored id
  // write the id into instance.json first.
  std::string get_recovery_state();

 private:
  struct Snapshot {
    std::shared_ptr<const DeviceCredentials> credentials;                 // nullptr: none
    std::optional<std::chrono::steady_clock::time_point> retry_after;     // set after a failed read
  };

  bool is_current(const std::shared_ptr<const Snapshot>& snapshot) const;
  std::shared_ptr<const Snapshot> read_store() const ZORAL_REQUIRES(store_mutex_);
  void publish(std::shared_ptr<const DeviceCredentials> credentials) ZORAL_EXCLUDES(snapshot_mutex_);
  std::shared_ptr<const Snapshot> current_snapshot() const ZORAL_EXCLUDES(snapshot_mutex_);
  void set_snapshot(std::shared_ptr<const Snapshot> snapshot) ZORAL_EXCLUDES(snapshot_mutex_);

  std::shared_ptr<runtime::CredentialStore> store_;  // called only under store_mutex_
  ai::InstanceManager& instance_;
  Clock clock_;
  std::chrono::steady_clock::duration retry_interval_;
  // One store conversation at a time; taken before snapshot_mutex_ when both are held.
  runtime::Mutex store_mutex_ ZORAL_ACQUIRED_BEFORE(snapshot_mutex_);
  mutable runtime::Mutex snapshot_mutex_;  // never held across a store call
  std::shared_ptr<const Snapshot> snapshot_ ZORAL_GUARDED_BY(snapshot_mutex_);  // nullptr: never read
};

// The manager installed, or while none is (the slot is empty) the process-wide manager over
// get_credential_store() and get_instance_manager(), created on first use and never destroyed.
// Thread-safe.
SyncCredentialManager& get_credential_manager();
// Makes get_credential_manager() answer `manager`, which the caller keeps alive, until called
// again (nullptr: back to the process-wide one); tests give the sync code a store and identity
// of their own with it.
void install_credential_manager(SyncCredentialManager* manager);

}  // namespace zoral::sync
