// Loading, creating and saving instance.json, and signing cloud requests with its key.
// Reads and writes only the identity file and its folder.
#include "ai/instance.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "log/log.hpp"
#include "utils/crypto.hpp"
#include "utils/files.hpp"
#include "utils/ids.hpp"
#include "utils/timezone.hpp"

namespace zoral::ai {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Holds the identity file as one JSON mapping in memory: the constructor loads it or replaces it
// with a fresh identity, and each setter changes the mapping and writes the whole file under one
// hold of the mutex. The id and secret are copied out once at construction, so they are read
// without the lock, while the key and the device id go through text_member. sign_request works
// only once a signing key has been stored, which the cloud client does after registering.
auto instance_logger() { return log::get("zoral.ai.instance"); }

constexpr std::string_view kNotRegistered = "Instance not registered - call register() first";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Failing to open or read is kept apart from unusable content: the exception leaves the
  // constructor, so a file that is merely locked or forbidden is not moved aside and replaced.
  if (!in) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
  return text.str();
}

std::chrono::sys_time<std::chrono::microseconds> utc_now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// YYYY-MM-DDTHH:MM:SS[.ffffff]Z
std::string utc_iso(std::chrono::sys_time<std::chrono::microseconds> time) {
  return utils::format_iso({std::chrono::local_time<std::chrono::microseconds>{time.time_since_epoch()},
                            std::chrono::seconds{0}},
                           utils::ZeroOffset::z);
}

// "20261215T080721.123456Z": sortable and safe in a file name.
std::string file_name_stamp(std::chrono::sys_time<std::chrono::microseconds> time) {
  std::string stamp = utc_iso(time);
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  return stamp;
}

// Why `text` cannot serve as an identity, or nothing when it can. Parse errors are described
// by position only: the message of the parser quotes the text around it, which may be the secret.
std::optional<std::string> unusable_reason(const std::string& text, Json& parsed) {
  try {
    parsed = Json::parse(text);
  } catch (const Json::parse_error& error) {
    return "invalid JSON at byte " + std::to_string(error.byte);
  }
  if (!parsed.is_object()) return std::string("not a JSON object");
  // The constructor reads these two as strings without checking again. The signing key is not
  // tested, since an identity without one is valid and merely unregistered.
  for (const char* key : {"instance_id", "instance_secret"}) {
    auto member = parsed.find(key);
    if (member == parsed.end() || !member->is_string() || member->get_ref<const std::string&>().empty())
      return std::string("no ") + key;
  }
  return std::nullopt;
}

}  // namespace

fs::path resolve_instance_file_path(Platform platform, const config::EnvLookup& lookup) {
  if (platform == Platform::windows) {
    auto local = lookup("LOCALAPPDATA");
    // A variable that is set but empty counts as unset; otherwise the path would become relative
    // to the working directory.
    const fs::path base = local && !local->empty() ? fs::path(*local) : config::home_dir(lookup);
    return base / "Zoral" / "instance.json";
  }
  return config::home_dir(lookup) / ".config" / "zoral" / "instance.json";
}

fs::path get_instance_file_path() {
#if defined(_WIN32)
  return resolve_instance_file_path(Platform::windows, config::process_env);
#else
  return resolve_instance_file_path(Platform::other, config::process_env);
#endif
}

std::string request_signature(std::string_view instance_id, std::string_view signing_key, std::int64_t timestamp,
                              std::string_view path) {
  std::string message;
  // Two colons and at most 20 characters for a 64-bit number make 22, so the message fits without
  // growing.
  message.reserve(instance_id.size() + path.size() + 24);
  message.append(instance_id).append(":").append(std::to_string(timestamp)).append(":").append(path);
  return utils::hmac_sha256_hex(signing_key, message);
}


InstanceManager::InstanceManager(fs::path file) : file_(std::move(file)) {
  // No other thread can know the object yet; the lock is taken because load_or_create is declared
  // to require it.
  runtime::MutexLock lock(mutex_);
  load_or_create();
  instance_id_ = config_["instance_id"].get<std::string>();
  instance_secret_ = config_["instance_secret"].get<std::string>();
}

void InstanceManager::load_or_create() {
  if (!fs::exists(file_)) return create_identity();
  Json parsed;
  if (auto reason = unusable_reason(read_text(file_), parsed)) {
    // The old file may still hold a key someone can recover by hand: keep it beside the new one.
    fs::path aside = file_;
    aside += ".unreadable-" + file_name_stamp(utc_now());
    // The move comes before create_identity, which writes to the same path; if it fails, the
    // exception leaves the old file where it was.
    fs::rename(file_, aside);
    instance_logger()->warn("Instance file was unusable ({}); moved it to {} and creating a new identity", *reason,
                      aside.string());
    return create_identity();
  }
  // Keeping the whole mapping carries keys this class does not know into the next save.
  config_ = std::move(parsed);
  instance_logger()->info("Loaded instance: {}", utils::shortened_id(config_["instance_id"].get<std::string>()));
}

void InstanceManager::create_identity() {
  config_ = Json::object();
  config_["instance_id"] = utils::new_uuid();
  config_["instance_secret"] = utils::random_hex(32);
  config_["signing_key"] = nullptr;
  config_["created_at"] = utc_iso(utc_now());
  fs::create_directories(file_.parent_path());
  save_locked();
  instance_logger()->info("Created new instance: {}", utils::shortened_id(config_["instance_id"].get<std::string>()));
}

std::optional<std::string> InstanceManager::text_member(std::string_view key) const {
  runtime::MutexLock lock(mutex_);
  auto member = config_.find(key);
  // Missing, null and non-string all read as no value. The returned copy is made under the lock,
  // so it stays valid when a setter runs next.
  if (member == config_.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::string> InstanceManager::signing_key() const { return text_member("signing_key"); }

void InstanceManager::set_signing_key(std::optional<std::string> key) {
  runtime::MutexLock lock(mutex_);
  // Passing no key stores null, which makes the installation unregistered, so the next identified
  // call registers again.
  config_["signing_key"] = key ? Json(*key) : Json(nullptr);
  save_locked();
}

bool InstanceManager::is_registered() const {
  auto key = signing_key();
  return key && !key->empty();
}

std::pair<std::int64_t, std::string> InstanceManager::sign_request(std::string_view request_path) const {
  // Works on one copy of the key instead of asking is_registered first: a set_signing_key in
  // between could otherwise leave the tested key and the used key different.
  auto key = signing_key();
  if (!key || key->empty()) throw std::invalid_argument(std::string(kNotRegistered));
  const std::int64_t timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  return {timestamp, request_signature(instance_id_, *key, timestamp, request_path)};
}

Json InstanceManager::get_instance_info() const {
  auto created_at = text_member("created_at");
  return Json{{"instance_id", instance_id_},
              {"created_at", created_at ? Json(*created_at) : Json(nullptr)},
              {"is_registered", is_registered()}};
}

std::optional<std::string> InstanceManager::get_sync_device_id() const { return text_member("sync_device_id"); }

void InstanceManager::set_sync_device_id(const std::string& device_id) {
  runtime::MutexLock lock(mutex_);
  config_["sync_device_id"] = device_id;
  save_locked();
}

void InstanceManager::clear_sync_device_id() {
  runtime::MutexLock lock(mutex_);
  if (config_.erase("sync_device_id") == 0) return;
  save_locked();
}

void InstanceManager::save_config() {
  runtime::MutexLock lock(mutex_);
  save_locked();
}

void InstanceManager::save_locked() const {
  // Text that is not valid UTF-8 is written with replacement characters, where the default handler
  // would throw and the save would fail; other non-ASCII text is escaped.
  utils::write_private_file_atomically(file_, config_.dump(2, ' ', true, Json::error_handler_t::replace));
}

// If construction throws, the static stays uninitialised and the next call tries again.
InstanceManager& get_instance_manager() {
  // Never destroyed: telemetry's daemon threads may still read it while the process exits.
  static InstanceManager* const manager = new InstanceManager(get_instance_file_path());
  return *manager;
}

}  // namespace zoral::ai
