// Where Google token entries live: the TokenStorage interface, the production store over the OS
// credential store and an in-memory one, and the process-wide store. An entry is a JSON object
// whose first keys are access_token, refresh_token, token_expiry and scopes; the desktop shell
// may write further keys, which every reader keeps.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "runtime/credential_store.hpp"
#include "runtime/thread_annotations.hpp"

namespace zoral::integrations::google {

using TokenEntry = nlohmann::ordered_json;

class TokenStorage {
 public:
  virtual ~TokenStorage() = default;
  virtual void store_tokens(const std::string& account_id, const TokenEntry& tokens) = 0;
  virtual std::optional<TokenEntry> get_tokens(const std::string& account_id) = 0;
  // True when an entry was removed, false when there was none.
  virtual bool delete_tokens(const std::string& account_id) = 0;
  virtual bool has_tokens(const std::string& account_id) = 0;
};

// Entries as JSON text under (service, account id). An entry whose text is not a JSON object
// reads as absent. A credential store that cannot be reached raises CredentialStoreUnavailable
// from every operation.
class KeychainTokenStorage final : public TokenStorage {
 public:
  // The store is reached on the first operation (default: the process-wide credential store).
  explicit KeychainTokenStorage(std::string service = std::string(config::GOOGLE_KEYCHAIN_SERVICE),
                                std::shared_ptr<runtime::CredentialStore> store = nullptr);

  void store_tokens(const std::string& account_id, const TokenEntry& tokens) override;
  std::optional<TokenEntry> get_tokens(const std::string& account_id) override;
  bool delete_tokens(const std::string& account_id) override;
  bool has_tokens(const std::string& account_id) override;

 private:
  runtime::CredentialStore& store();

  std::string service_;
  std::once_flag reached_;
  std::shared_ptr<runtime::CredentialStore> store_;
};

class InMemoryTokenStorage final : public TokenStorage {
 public:
  void store_tokens(const std::string& account_id, const TokenEntry& tokens) override;
  std::optional<TokenEntry> get_tokens(const std::string& account_id) override;
  bool delete_tokens(const std::string& account_id) override;
  bool has_tokens(const std::string& account_id) override;

 private:
  runtime::Mutex mutex_;
  std::map<std::string, TokenEntry, std::less<>> entries_ ZORAL_GUARDED_BY(mutex_);
};

// The store installed, or while none is (the slot is empty) the process-wide KeychainTokenStorage
// with the default service, created on first use and never destroyed. Thread-safe.
TokenStorage& get_token_storage();
// Makes get_token_storage() answer `storage` (tests); nullptr goes back to the process-wide one.
void set_token_storage(std::shared_ptr<TokenStorage> storage);
// The given store, or the process-wide one when none is given.
TokenStorage& storage_or_default(TokenStorage* storage);

}  // namespace zoral::integrations::google
