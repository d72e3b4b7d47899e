// The token stores. Entry texts are never logged: a malformed one is reported by its account only.
#include "integrations/google/token_storage.hpp"

#include "log/log.hpp"
#include "runtime/slot.hpp"
#include "utils/json.hpp"

namespace zoral::integrations::google {
namespace {

auto token_storage_logger() { return log::get("zoral.integrations.tokens"); }

}  // namespace

KeychainTokenStorage::KeychainTokenStorage(std::string service, std::shared_ptr<runtime::CredentialStore> store)
    : service_(std::move(service)), store_(std::move(store)) {}

runtime::CredentialStore& KeychainTokenStorage::store() {
  std::call_once(reached_, [this] {
    if (!store_) store_ = runtime::get_credential_store();
  });
  return *store_;
}

void KeychainTokenStorage::store_tokens(const std::string& account_id, const TokenEntry& tokens) {
  try {
    store().set(service_, account_id, utils::dump_spaced_ascii(tokens));
  } catch (const std::exception& error) {
    token_storage_logger()->error("Failed to store tokens for {}: {}", account_id, error.what());
    throw;
  }
}

std::optional<TokenEntry> KeychainTokenStorage::get_tokens(const std::string& account_id) {
  const auto secret = store().get(service_, account_id);
  if (!secret) return std::nullopt;
  auto entry = TokenEntry::parse(*secret, nullptr, /*allow_exceptions=*/false);
  if (!entry.is_object()) {
    token_storage_logger()->error("Stored tokens for {} are not a JSON object; treated as absent", account_id);
    return std::nullopt;
  }
  return entry;
}

bool KeychainTokenStorage::delete_tokens(const std::string& account_id) {
  if (!store().get(service_, account_id)) return false;
  return store().remove(service_, account_id);
}

bool KeychainTokenStorage::has_tokens(const std::string& account_id) {
  return store().get(service_, account_id).has_value();
}

void InMemoryTokenStorage::store_tokens(const std::string& account_id, const TokenEntry& tokens) {
  runtime::MutexLock lock(mutex_);
  entries_[account_id] = tokens;
}

std::optional<TokenEntry> InMemoryTokenStorage::get_tokens(const std::string& account_id) {
  runtime::MutexLock lock(mutex_);
  const auto found = entries_.find(account_id);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

bool InMemoryTokenStorage::delete_tokens(const std::string& account_id) {
  runtime::MutexLock lock(mutex_);
  return entries_.erase(account_id) > 0;
}

bool InMemoryTokenStorage::has_tokens(const std::string& account_id) {
  runtime::MutexLock lock(mutex_);
  return entries_.contains(account_id);
}

namespace {

constinit runtime::Slot<TokenStorage> installed_storage;

TokenStorage& process_storage() {
  // Never destroyed, like the other defaults behind a slot: a thread that reads tokens while the
  // process exits still finds it.
  static TokenStorage* const storage = new KeychainTokenStorage();
  return *storage;
}

}  // namespace

TokenStorage& get_token_storage() {
  if (const auto installed = installed_storage.get()) return *installed;
  return process_storage();
}

void set_token_storage(std::shared_ptr<TokenStorage> storage) { installed_storage.install(std::move(storage)); }

TokenStorage& storage_or_default(TokenStorage* storage) { return storage ? *storage : get_token_storage(); }

}  // namespace zoral::integrations::google
