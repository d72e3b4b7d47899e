// The app lock: bcrypt through libxcrypt, the legacy unsalted SHA-256 form, and the attempt
// limiter. Every comparison of secret material is constant-time.
#include "services/shell/lock.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "utils/crypto.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

namespace zoral::services::shell::lock {
namespace {

using database::Connection;

constexpr const char* kHashKey = "lock_password_hash";
constexpr const char* kEnabledKey = "lock_enabled";
// The cost is an exponent: 12 means 2^12 = 4096 rounds. Each hash carries its own cost, so a
// change here affects new hashes only and stored ones still verify.
constexpr int kBcryptCost = 12;
// "$2b$12$" takes 7 characters, the encoded salt 22 and the digest 31, which makes 60.
constexpr std::size_t kBcryptHashLength = 60;

// The decoded value of one settings row; nothing for a missing row or an empty/NULL value.
std::optional<nlohmann::json> read_setting(Connection& conn, const char* key) {
  auto row = conn.query_one("SELECT value FROM settings WHERE key = ?", {key});
  if (!row) return std::nullopt;
  auto text = (*row)["value"].as_optional_text();
  if (!text || text->empty()) return std::nullopt;
  // The column holds JSON text, so a stored `null` comes back as a JSON null value, not as
  // nothing. Text that is not JSON makes parse throw.
  return nlohmann::json::parse(*text);
}

// Updates only and never inserts. The exception for a missing row passes through the callers' open
// transaction before its commit, so a two-row change is not half made.
void write_setting(Connection& conn, const char* key, const nlohmann::json& value) {
  int changed = conn.execute("UPDATE settings SET value = ?, updated_at = CURRENT_TIMESTAMP WHERE key = ?",
                             {utils::dump_spaced_ascii(value), key});
  if (changed == 0) throw std::runtime_error(std::string("Lock setting is missing: ") + key);
}

// disable_lock stores JSON null here; it is not a string, so it counts as no password.
std::optional<std::string> stored_hash(Connection& conn) {
  auto value = read_setting(conn, kHashKey);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool equal_in_constant_time(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp reads a.size() bytes from both buffers, so the size test has to come first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_legacy_hash(const std::string& hash) {
  // The parameter is unsigned char because isxdigit is undefined for negative values other than
  // EOF.
  return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The prefix picks the algorithm inside crypt, so this test keeps any other kind of stored text
// from being used as a setting.
bool is_bcrypt_hash(const std::string& hash) {
  return hash.size() == kBcryptHashLength &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

// crypt_rn of the password with `setting` (a salt or a whole hash); nothing on failure.
std::optional<std::string> bcrypt(const std::string& password, const std::string& setting) {
  // crypt_data is tens of kilobytes, so it lives on the heap. A buffer for each call also keeps
  // concurrent requests from overwriting each other's result.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // libxcrypt can report failure with a string starting with '*', which no real hash does. The
  // result points into `data`, so it is copied before that is freed.
  if (!out || out[0] == '*') return std::nullopt;
  return std::string(out);
}

bool verify_bcrypt(const std::string& password, const std::string& hash) {
  // bcrypt ignores bytes past the 72nd, so without the length test a longer password sharing those
  // 72 bytes would match.
  if (!is_bcrypt_hash(hash) || !fits_bcrypt(password)) return false;
  // The stored hash serves as the setting: crypt takes the cost and salt from its start, and the
  // right password reproduces the whole string.
  auto computed = bcrypt(password, hash);
  return computed && equal_in_constant_time(*computed, hash);
}

}  // namespace

// The limit counts bytes, not characters: 36 two-byte characters fill it exactly.
bool fits_bcrypt(const std::string& password) {
  // crypt() reads a C string: a NUL would silently cut the password short.
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string::npos;
}

std::string hash_password(const std::string& password) {
  if (!fits_bcrypt(password)) throw std::invalid_argument("Password cannot be hashed with bcrypt");
  std::array<unsigned char, 16> salt_bytes{};
  if (RAND_bytes(salt_bytes.data(), salt_bytes.size()) != 1) throw std::runtime_error("No random bytes for a salt");
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  // Writes the prefix, cost and encoded salt as one setting string, which bcrypt() then takes in
  // place of a stored hash.
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(salt_bytes.data()), salt_bytes.size(),
                        salt.data(), salt.size()))
    throw std::runtime_error("bcrypt salt generation failed");
  auto hash = bcrypt(password, salt.data());
  if (!hash) throw std::runtime_error("bcrypt hashing failed");
  return *hash;
}

bool verify_password(Connection& conn, const std::string& password) {
  auto hash = stored_hash(conn);
  if (!hash) return false;
  // Stored text of neither form also goes this way, and verify_bcrypt answers false for it.
  if (!is_legacy_hash(*hash)) return verify_bcrypt(password, *hash);
  if (!equal_in_constant_time(utils::sha256_hex(password), *hash)) return false;
  // The legacy form has no salt: replace it the first time the password proves itself.
  if (fits_bcrypt(password)) {
    // Reached only after a match. A matching password that bcrypt cannot hold skips this and keeps
    // its legacy hash, so it still unlocks next time.
    database::Transaction transaction(conn);
    write_setting(conn, kHashKey, hash_password(password));
    transaction.commit();
  }
  return true;
}

bool has_password(Connection& conn) { return stored_hash(conn).has_value(); }

bool is_lock_enabled(Connection& conn) {
  auto value = read_setting(conn, kEnabledKey);
  return value && value->is_boolean() && value->get<bool>();
}

void set_password(Connection& conn, const std::string& password) {
  // Hashing is slow by design and can throw, so it finishes before the transaction opens.
  const std::string hash = hash_password(password);
  database::Transaction transaction(conn);
  write_setting(conn, kHashKey, hash);
  write_setting(conn, kEnabledKey, true);
  transaction.commit();
}

void disable_lock(Connection& conn) {
  database::Transaction transaction(conn);
  write_setting(conn, kEnabledKey, false);
  // With the hash gone, has_password is false and a later set request asks for no current
  // password.
  write_setting(conn, kHashKey, nullptr);
  transaction.commit();
}

UnlockLimiter::UnlockLimiter(Clock clock) : clock_(std::move(clock)) {}

bool UnlockLimiter::try_admit() {
  runtime::MutexLock lock(mutex_);
  // Read under the mutex, so times enter the deque in order; expiry looks only at the front and
  // relies on that.
  const auto now = clock_();
  const auto window = std::chrono::seconds(_UNLOCK_WINDOW_SECONDS);
  while (!attempts_.empty() && now - attempts_.front() >= window) attempts_.pop_front();
  // With attempts at 0, 10, 20, 30 and 40 seconds, one at 50 is refused; at 60 the first has
  // expired and one is admitted. Refused attempts are not recorded, so they do not prolong the
  // wait.
  if (attempts_.size() >= static_cast<std::size_t>(_MAX_UNLOCK_ATTEMPTS)) return false;
  attempts_.push_back(now);
  return true;
}

void UnlockLimiter::reset() {
  runtime::MutexLock lock(mutex_);
  attempts_.clear();
}

UnlockLimiter& unlock_limiter() {
  static UnlockLimiter limiter;
  return limiter;
}

Outcome request_unlock(Connection& conn, const std::string& password, UnlockLimiter& limiter) {
  // The attempt is recorded before the password is checked, so concurrent guesses cannot all pass
  // ahead of the count.
  if (!limiter.try_admit()) return Outcome::too_many_attempts;
  if (!verify_password(conn, password)) return Outcome::invalid_password;
  limiter.reset();
  return Outcome::done;
}

Outcome request_set_password(Connection& conn, const std::string& password,
                             const std::optional<std::string>& current_password, UnlockLimiter& limiter) {
  // Both tests of the new password come before the limiter, so an unacceptable one uses up no
  // attempt.
  if (utils::code_point_length(password) < kMinPasswordLength) return Outcome::password_too_short;
  if (!fits_bcrypt(password)) return Outcome::password_unusable;
  if (has_password(conn)) {
    // A missing current password is checked as an empty one, so it counts as an attempt. The new
    // password is stored only after this check succeeds.
    if (auto checked = request_unlock(conn, current_password.value_or(""), limiter); checked != Outcome::done)
      return checked;
  }
  set_password(conn, password);
  return Outcome::done;
}

Outcome request_disable_lock(Connection& conn, const std::optional<std::string>& password, UnlockLimiter& limiter) {
  // Without a stored hash there is nothing to check, so the lock is switched off without touching
  // the limiter.
  if (has_password(conn)) {
    if (auto checked = request_unlock(conn, password.value_or(""), limiter); checked != Outcome::done) return checked;
  }
  disable_lock(conn);
  return Outcome::done;
}

}  // namespace zoral::services::shell::lock
