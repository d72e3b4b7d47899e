// The app lock: the password hash and switch in the settings table, and the process-wide
// limiter of password attempts. Reads and writes only the two lock rows of `settings`.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "database/connection.hpp"
#include "runtime/thread_annotations.hpp"

namespace zoral::services::shell::lock {

inline constexpr int _MAX_UNLOCK_ATTEMPTS = 5;
inline constexpr int _UNLOCK_WINDOW_SECONDS = 60;
// bcrypt reads at most this many bytes of a password; longer ones are refused when set.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// bcrypt ($2b$, cost 12) of the password's UTF-8 bytes with a fresh random salt.
std::string hash_password(const std::string& password);

// True when the password matches the stored hash; a matching legacy SHA-256 hash is replaced
// by a bcrypt hash (committed) before answering.
bool verify_password(database::Connection& conn, const std::string& password);
// True when a password hash is stored.
bool has_password(database::Connection& conn);
bool is_lock_enabled(database::Connection& conn);
// Both write the two lock rows in one commit; they throw std::runtime_error (and write nothing)
// when a seeded lock row is missing, so a lock change never reports a success it did not make.
void set_password(database::Connection& conn, const std::string& password);
void disable_lock(database::Connection& conn);

// Whether bcrypt can hash the password as given: no NUL byte and at most 72 bytes.
bool fits_bcrypt(const std::string& password);

// Recent attempt times on a monotonic clock, shared by every request thread.
class UnlockLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit UnlockLimiter(Clock clock = std::chrono::steady_clock::now);

  // Forgets attempts a window old; refuses when the window is full, else records this attempt.
  bool try_admit();
  // A successful check forgets every attempt.
  void reset();

 private:
  Clock clock_;
  runtime::Mutex mutex_;
  std::deque<std::chrono::steady_clock::time_point> attempts_ ZORAL_GUARDED_BY(mutex_);
};

UnlockLimiter& unlock_limiter();

inline constexpr std::size_t kMinPasswordLength = 4;  // code points

// What a lock request came to; the routes turn each into its answer.
enum class Outcome { done, password_too_short, password_unusable, too_many_attempts, invalid_password };

// The three requests of the lock routes. Every check of a password against a stored hash goes
// through the limiter; set and disable check the current password only when a hash is stored.
Outcome request_unlock(database::Connection& conn, const std::string& password,
                       UnlockLimiter& limiter = unlock_limiter());
Outcome request_set_password(database::Connection& conn, const std::string& password,
                             const std::optional<std::string>& current_password,
                             UnlockLimiter& limiter = unlock_limiter());
Outcome request_disable_lock(database::Connection& conn, const std::optional<std::string>& password,
                             UnlockLimiter& limiter = unlock_limiter());

}  // namespace zoral::services::shell::lock
