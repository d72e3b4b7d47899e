// The credential manager: the entry's JSON form, the cached snapshot and its refresh, the
// mirrored device id and the recovery state.
#include "sync/credentials.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "runtime/slot.hpp"
#include "sync/constants.hpp"
#include "sync/problems.hpp"
#include "sync/signing.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"

namespace zoral::sync {
namespace {

// Answers which sync credentials this device holds, from a cached snapshot that goes back to the
// credential store only when nothing was read yet or a failed read has aged out. The getters and
// the recovery state all pass through get_credentials, while storing and deleting change the store
// first and then publish a new snapshot. One mutex spans each store conversation; a second guards
// just the snapshot pointer, so cached reads never wait for the store. The device id is also
// mirrored through the instance manager, which is how lost credentials are told from a device that
// never registered.
auto credentials_logger() { return log::get("zoral.sync.credentials"); }

// A missing key and a value that is not a string give the same empty result, so parse_entry can
// reject both with one check.
std::optional<std::string> entry_text(const nlohmann::json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The parser's own messages quote the text they stopped at, which may be the secret: the
// errors here name the problem only.
std::shared_ptr<const DeviceCredentials> parse_entry(const std::string& entry) {
  // With exceptions switched off, malformed text comes back as a discarded value, which keeps the
  // parser's message out of the log line that read_store writes.
  const auto parsed = nlohmann::json::parse(entry, nullptr, false);
  if (parsed.is_discarded()) throw std::runtime_error("the stored entry is not valid JSON");
  if (!parsed.is_object()) throw std::runtime_error("the stored entry is not a JSON object");
  auto device_id = entry_text(parsed, "device_id");
  auto device_secret = entry_text(parsed, "device_secret");
  auto hmac_key = entry_text(parsed, "hmac_key");
  if (!device_id || !device_secret || !hmac_key)
    throw std::runtime_error("the stored entry lacks device_id, device_secret or hmac_key");
  return std::make_shared<const DeviceCredentials>(
      DeviceCredentials{std::move(*device_id), std::move(*device_secret), std::move(*hmac_key)});
}

// Writes the three keys that parse_entry demands; renaming one here alone would make each newly
// stored entry unreadable.
std::string entry_text(const DeviceCredentials& credentials) {
  const nlohmann::ordered_json entry = {{"device_id", credentials.device_id},
                                        {"device_secret", credentials.device_secret},
                                        {"hmac_key", credentials.hmac_key}};
  return utils::dump_spaced_ascii(entry);
}

constinit runtime::Slot<SyncCredentialManager> installed_manager;

SyncCredentialManager& process_manager() {
  // Never destroyed: the push buffer's flush threads may still ask it while the process exits.
  static SyncCredentialManager* const manager =
      new SyncCredentialManager(runtime::get_credential_store(), ai::get_instance_manager());
  return *manager;
}

constexpr const char* kCredentialsMissing =
    "This device's sync credentials cannot be read from the credential store; its changes are kept "
    "and travel once the credentials can be read again or are recovered";

}  // namespace

SyncCredentialManager::SyncCredentialManager(std::shared_ptr<runtime::CredentialStore> store,
                                             ai::InstanceManager& instance, Clock clock,
                                             std::chrono::steady_clock::duration retry_interval)
    : store_(std::move(store)), instance_(instance), clock_(std::move(clock)), retry_interval_(retry_interval) {}

// A snapshot without retry_after never expires. One from a failed read does: failing at second 100
// with a 60 second interval, it still counts at 159 and is read anew from 160 on.
bool SyncCredentialManager::is_current(const std::shared_ptr<const Snapshot>& snapshot) const {
  return snapshot && (!snapshot->retry_after || clock_() < *snapshot->retry_after);
}

std::shared_ptr<const SyncCredentialManager::Snapshot> SyncCredentialManager::read_store() const {
  try {
    const auto entry = store_->get(SYNC_V2_KEYCHAIN_SERVICE, SYNC_V2_KEYCHAIN_ACCOUNT);
    // No entry is a definite answer, so the snapshot gets no retry time and absence stays cached
    // until a store or delete publishes something else.
    if (!entry) return std::make_shared<const Snapshot>();
    return std::make_shared<const Snapshot>(Snapshot{parse_entry(*entry), std::nullopt});
  } catch (const runtime::CredentialStoreUnavailable&) {
    // The store has said so, once; saying it at every poll would only fill the log.
    return std::make_shared<const Snapshot>(Snapshot{nullptr, clock_() + retry_interval_});
  } catch (const std::exception& error) {
    credentials_logger()->error("Failed to get sync V2 credentials: {}", error.what());
    // An entry that fails to parse lands here too and is treated like a failed read: no
    // credentials for now, and another try after the interval.
    return std::make_shared<const Snapshot>(Snapshot{nullptr, clock_() + retry_interval_});
  }
}

// Hands out a shared reference, so a caller can go on using its snapshot after another thread has
// swapped in a newer one.
std::shared_ptr<const SyncCredentialManager::Snapshot> SyncCredentialManager::current_snapshot() const {
  runtime::MutexLock lock(snapshot_mutex_);
  return snapshot_;
}

void SyncCredentialManager::set_snapshot(std::shared_ptr<const Snapshot> snapshot) {
  runtime::MutexLock lock(snapshot_mutex_);
  snapshot_ = std::move(snapshot);
}

void SyncCredentialManager::publish(std::shared_ptr<const DeviceCredentials> credentials) {
  set_snapshot(std::make_shared<const Snapshot>(Snapshot{std::move(credentials), std::nullopt}));
}

// Checks the cache twice: first without the store mutex, for the common case, then again under it,
// so threads that find the snapshot expired together cause one store read and not one each.
std::shared_ptr<const DeviceCredentials> SyncCredentialManager::get_credentials() {
  auto snapshot = current_snapshot();
  if (is_current(snapshot)) return snapshot->credentials;
  runtime::MutexLock lock(store_mutex_);
  snapshot = current_snapshot();  // another thread may have read or written meanwhile
  if (!is_current(snapshot)) {
    snapshot = read_store();
    set_snapshot(snapshot);
    // Reached only after a real read, so cached misses do not report again. Without a mirrored id
    // the device counts as unregistered, and finding no credentials is then no problem.
    if (!snapshot->credentials && instance_.get_sync_device_id())
      sync_problems().report(SyncProblemKind::credentials_missing, kCredentialsMissing);
  }
  return snapshot->credentials;
}

void SyncCredentialManager::store_credentials(const std::string& device_id, const std::string& device_secret) {
  runtime::MutexLock lock(store_mutex_);
  try {
    // The key is derived before anything is written, so a failure here leaves the store, the
    // snapshot and the mirrored id as they were.
    auto credentials =
        std::make_shared<const DeviceCredentials>(DeviceCredentials{device_id, device_secret, hmac_key_for_secret(device_secret)});
    // Must precede publish: if the write throws, readers keep the earlier snapshot and never see
    // credentials that were not saved.
    store_->set(SYNC_V2_KEYCHAIN_SERVICE, SYNC_V2_KEYCHAIN_ACCOUNT, entry_text(*credentials));
    publish(std::move(credentials));
    sync_problems().clear(SyncProblemKind::credentials_missing);
    credentials_logger()->info("Stored sync V2 credentials for device {}", utils::shortened_id(device_id));
    // Comes last, so an id is mirrored only once its credentials are stored. If this step fails,
    // the entry remains and get_recovery_state writes the id later.
    instance_.set_sync_device_id(device_id);
  } catch (const std::exception& error) {
    credentials_logger()->error("Failed to store sync V2 credentials: {}", error.what());
    throw;
  }
}

bool SyncCredentialManager::delete_credentials() {
  runtime::MutexLock lock(store_mutex_);
  try {
    // Read as text, not parsed: an unreadable entry is removed all the same.
    // Given up either way: nothing is missing any more.
    sync_problems().clear(SyncProblemKind::credentials_missing);
    if (!store_->get(SYNC_V2_KEYCHAIN_SERVICE, SYNC_V2_KEYCHAIN_ACCOUNT)) {
      publish(nullptr);
      return false;
    }
    // Removal comes before publishing the empty snapshot: when it throws, the cached credentials
    // stay in use, matching an entry that was not removed.
    store_->remove(SYNC_V2_KEYCHAIN_SERVICE, SYNC_V2_KEYCHAIN_ACCOUNT);
    publish(nullptr);
    credentials_logger()->info("Deleted sync V2 credentials from keychain");
    instance_.clear_sync_device_id();
    return true;
  } catch (const std::exception& error) {
    credentials_logger()->error("Failed to delete sync V2 credentials: {}", error.what());
    return false;
  }
}

bool SyncCredentialManager::is_registered() { return get_credentials() != nullptr; }

// The mirrored id is asked for only when no credentials are readable, so the answer stays true
// through a store outage.
bool SyncCredentialManager::has_registered_device() { return is_registered() || instance_.get_sync_device_id(); }

// Returns a copy taken from one snapshot. Empty covers both no entry and an unreadable one;
// has_registered_device helps tell them apart.
std::optional<std::string> SyncCredentialManager::get_hmac_key() {
  const auto credentials = get_credentials();
  if (!credentials) return std::nullopt;
  return credentials->hmac_key;
}

std::optional<std::string> SyncCredentialManager::get_device_id() {
  const auto credentials = get_credentials();
  if (!credentials) return std::nullopt;
  return credentials->device_id;
}

// Combines two facts: readable credentials mean registered whatever the mirror says; a mirrored id
// alone means recoverable; neither means not registered.
std::string SyncCredentialManager::get_recovery_state() {
  const auto credentials = get_credentials();
  const bool mirrored = instance_.get_sync_device_id().has_value();
  if (credentials) {
    // Repairs a mirror that was never written, so a later loss of the credentials shows as
    // recoverable and not as not registered.
    if (!mirrored) instance_.set_sync_device_id(credentials->device_id);
    return std::string(kStateRegistered);
  }
  return std::string(mirrored ? kStateRecoverable : kStateNotRegistered);
}

// An installed manager is answered first, and the process-wide one is not even created until a
// call finds the slot empty.
SyncCredentialManager& get_credential_manager() {
  if (const auto installed = installed_manager.get()) return *installed;
  return process_manager();
}

void install_credential_manager(SyncCredentialManager* manager) { installed_manager.install_unowned(manager); }

}  // namespace zoral::sync
