// The credential stores: a locked map, and the Secret Service through libsecret's synchronous
// calls. Every libsecret failure means the service cannot be used, so it is reported as
// CredentialStoreUnavailable; the failure's own text goes to the log, never a secret.
#include "runtime/credential_store.hpp"

#include <libsecret/secret.h>

#include "config/config.hpp"
#include "log/log.hpp"
#include "runtime/slot.hpp"

namespace zoral::runtime {
namespace {

// Named as when only Google sign-in used the store, so that log filters keep finding it.
auto credential_store_logger() { return log::get("zoral.integrations.credentials"); }

// DONT_MATCH_NAME: an entry matches by its attributes whatever schema name its writer used.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "app.zoral.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{kServiceAttribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING},
       {kAccountAttribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// Takes the error over: answers its text and frees it.
std::string take_message(GError* error) {
  std::string message = error->message ? error->message : "unknown";
  g_error_free(error);
  return message;
}

}  // namespace

void SecretServiceStore::fail(std::string_view operation, const std::string& reason) {
  if (unavailable_reported_) {
    credential_store_logger()->debug("Credential store {} failed: {}", operation, reason);
  } else {
    unavailable_reported_ = true;
    credential_store_logger()->warn("The OS credential store cannot be used ({}): Google accounts and device sync cannot keep "
                   "their credentials until it can (said once; ZORAL_CREDENTIAL_STORE=memory keeps them in memory)",
                   reason);
  }
  throw CredentialStoreUnavailable();
}

void SecretServiceStore::succeeded() {
  if (!unavailable_reported_) return;
  unavailable_reported_ = false;
  credential_store_logger()->info("The OS credential store can be used again");
}

std::optional<std::string> InMemoryCredentialStore::get(std::string_view service, std::string_view account) {
  MutexLock lock(mutex_);
  const auto found = secrets_.find({std::string(service), std::string(account)});
  if (found == secrets_.end()) return std::nullopt;
  return found->second;
}

void InMemoryCredentialStore::set(std::string_view service, std::string_view account, std::string_view secret) {
  MutexLock lock(mutex_);
  secrets_[{std::string(service), std::string(account)}] = std::string(secret);
}

bool InMemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  MutexLock lock(mutex_);
  return secrets_.erase({std::string(service), std::string(account)}) > 0;
}

std::optional<std::string> SecretServiceStore::get(std::string_view service, std::string_view account) {
  const std::string service_text(service), account_text(account);
  MutexLock lock(mutex_);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, kServiceAttribute.data(), service_text.c_str(),
                                              kAccountAttribute.data(), account_text.c_str(), nullptr);
  if (error) fail("lookup", take_message(error));
  succeeded();
  if (!secret) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

// An entry that exists (perhaps written by the desktop shell under its own schema name) gets the
// new secret in place, so the pair never has two entries and is never absent in between.
void SecretServiceStore::set(std::string_view service, std::string_view account, std::string_view secret) {
  const std::string service_text(service), account_text(account), secret_text(secret);
  MutexLock lock(mutex_);
  GError* error = nullptr;
  SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error) fail("store", take_message(error));
  GHashTable* attributes = secret_attributes_build(schema(), kServiceAttribute.data(), service_text.c_str(),
                                                   kAccountAttribute.data(), account_text.c_str(), nullptr);
  GList* items = secret_service_search_sync(secret_service, schema(), attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                            nullptr, &error);
  if (!error && items) {
    SecretValue* value = secret_value_new(secret_text.c_str(), -1, "text/plain");
    secret_item_set_secret_sync(SECRET_ITEM(items->data), value, nullptr, &error);
    secret_value_unref(value);
    for (GList* extra = items->next; extra && !error; extra = extra->next)
      secret_item_delete_sync(SECRET_ITEM(extra->data), nullptr, &error);
  } else if (!error) {
    const std::string label = service_text + " " + account_text;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret_text.c_str(), nullptr,
                               &error, kServiceAttribute.data(), service_text.c_str(), kAccountAttribute.data(),
                               account_text.c_str(), nullptr);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(secret_service);
  if (error) fail("store", take_message(error));
  succeeded();
}

bool SecretServiceStore::remove(std::string_view service, std::string_view account) {
  const std::string service_text(service), account_text(account);
  MutexLock lock(mutex_);
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, kServiceAttribute.data(),
                                                      service_text.c_str(), kAccountAttribute.data(),
                                                      account_text.c_str(), nullptr);
  if (error) fail("removal", take_message(error));
  succeeded();
  return removed;
}

namespace {

constinit Slot<CredentialStore> process_store;

}  // namespace

bool credentials_in_memory() { return config::env().ZORAL_CREDENTIAL_STORE == "memory"; }

std::shared_ptr<CredentialStore> get_credential_store() {
  return process_store.get_or_install([]() -> std::shared_ptr<CredentialStore> {
    if (credentials_in_memory()) return std::make_shared<InMemoryCredentialStore>();
    return std::make_shared<SecretServiceStore>();
  });
}

}  // namespace zoral::runtime
