// The installation's identity with the cloud service: id, secret, issued signing key and the
// mirrored sync device id, kept in instance.json outside the database; and request signatures.
// Touches only the identity file (and its moved-aside copy when it cannot be read).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "runtime/thread_annotations.hpp"

namespace zoral::ai {

enum class Platform { windows, other };

// Where instance.json lies on `platform` for the given environment (pure).
std::filesystem::path resolve_instance_file_path(Platform platform, const config::EnvLookup& lookup);
// Where instance.json lies for this process, computed at each call.
std::filesystem::path get_instance_file_path();

// HMAC-SHA256 over "id:timestamp:path", keyed with the key's text, as 64 lower-case hex digits.
// `path` is what follows the base URL, query string included.
std::string request_signature(std::string_view instance_id, std::string_view signing_key, std::int64_t timestamp,
                              std::string_view path);

class InstanceManager {
 public:
  // Loads the identity from `file`, or creates and writes a new one when the file is missing or
  // unreadable as an identity (that file is first moved aside under a timestamped name).
  // Failures to read, move or write reach the caller.
  explicit InstanceManager(std::filesystem::path file);

  const std::string& instance_id() const { return instance_id_; }
  const std::string& instance_secret() const { return instance_secret_; }
  const std::filesystem::path& file_path() const { return file_; }

  std::optional<std::string> signing_key() const;
  // Stores the key and saves the file at once; when saving fails the key still holds in memory.
  void set_signing_key(std::optional<std::string> key);
  bool is_registered() const;

  // (Unix time in whole seconds, signature of `request_path` at that time).
  // Throws std::invalid_argument when no signing key is stored.
  std::pair<std::int64_t, std::string> sign_request(std::string_view request_path) const;

  // {instance_id, created_at (null when the file lacks it), is_registered}.
  nlohmann::ordered_json get_instance_info() const;

  std::optional<std::string> get_sync_device_id() const;
  void set_sync_device_id(const std::string& device_id);
  // Removes the mirrored id and saves; writes nothing when none is stored.
  void clear_sync_device_id();

  // Writes the whole mapping, keys in their stored order, unknown keys included.
  void save_config();

 private:
  void load_or_create() ZORAL_REQUIRES(mutex_);
  void create_identity() ZORAL_REQUIRES(mutex_);
  void save_locked() const ZORAL_REQUIRES(mutex_);
  std::optional<std::string> text_member(std::string_view key) const;

  std::filesystem::path file_;
  mutable runtime::Mutex mutex_;  // the key and the device id change while others read
  nlohmann::ordered_json config_ ZORAL_GUARDED_BY(mutex_);
  std::string instance_id_;      // fixed for the life of the object
  std::string instance_secret_;  // fixed for the life of the object
};

// The process-wide identity, created on first use (thread-safe; one identity per process).
InstanceManager& get_instance_manager();

}  // namespace zoral::ai
