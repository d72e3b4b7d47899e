// The app lock as sequences of requests on a real database with a hand-driven monotonic clock:
// the attempt limit and its window, the legacy hash upgrade, password rules, switching off.
#include "services/shell/lock.hpp"

#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <thread>

#include "support/migrated_db.hpp"
#include "utils/json.hpp"

namespace zoral::services::shell::lock {
namespace {

using Outcome = lock::Outcome;
using namespace std::chrono_literals;

// Plays lists of steps against the app lock and compares the outcome of each. A LockCase holds the
// steps and the state expected at the end; LockTest::run turns each step into a request on the
// database, a move of this clock or a direct write of a hash. The clock stands still until a step
// moves it, so the attempt window is tested without waiting. Steps of a case share one database
// and one limiter, so their order matters. Separate tests cover the stored values themselves and
// the limiter under threads.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

enum class Op { unlock, set, disable, advance, store_hash };

struct Step {
  Op op;
  std::string password;                // the password, or the stored hash for store_hash
  std::optional<std::string> current;  // set: current_password
  // Steps that make no request leave this at done, which is also what run returns for them.
  Outcome expected = Outcome::done;
  std::chrono::seconds advance{0};
};

Step unlock(std::string password, Outcome expected) { return {Op::unlock, std::move(password), {}, expected}; }
Step set(std::string password, std::optional<std::string> current, Outcome expected = Outcome::done) {
  return {Op::set, std::move(password), std::move(current), expected};
}
// run passes on the optional, not the plain text, so a request without a password stays distinct
// from one with an empty password.
Step disable(std::optional<std::string> password, Outcome expected) {
  return {Op::disable, password.value_or(""), password, expected};
}
Step wait(std::chrono::seconds seconds) { return {Op::advance, "", {}, Outcome::done, seconds}; }
Step store_hash(std::string hash) { return {Op::store_hash, std::move(hash), {}}; }

// Builds the legacy form of a stored hash, two digits per byte with the high half first: 0xAF
// becomes "af", or "AF" with upper set.
std::string sha256_hex(const std::string& text, bool upper = false) {
  std::array<unsigned char, 32> digest{};
  EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) out += {hex[byte >> 4], hex[byte & 0xF]};
  return out;
}

std::vector<Step> five_wrong() { return std::vector<Step>(5, unlock("wrong", Outcome::invalid_password)); }

std::vector<Step> five_wrong_a_second_apart() {
  std::vector<Step> all;
  // The first attempt has no wait before it, so the five fall at 0, 1, 2, 3 and 4 seconds.
  for (int i = 0; i < 5; ++i) all.insert(all.end(), {wait(i ? 1s : 0s), unlock("wrong", Outcome::invalid_password)});
  return all;
}

// Joins lists of steps from left to right. The fold over the comma operator keeps that order, on
// which the outcomes depend.
template <class... Parts>
std::vector<Step> steps(Parts... parts) {
  std::vector<Step> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

struct LockCase {
  const char* name;
  std::vector<Step> steps;
  // False also for the cases that store a hash directly: that writes the hash row alone, and
  // unlocking does not switch the lock on.
  bool enabled_after;
  // A prefix is enough for bcrypt, whose salt makes each hash different; a legacy hash that must
  // stay untouched is given in full.
  std::optional<std::string> hash_prefix_after;  // nothing: no hash stored
};

// In the window case the failures fall at 0 to 4 seconds. At 59 the right password is still
// refused, and that refusal takes no place in the list. At 60 the oldest failure drops out, the
// wrong password fills the free place, and the next attempt is refused again. The password cases
// differ in unit: the minimum of four counts code points, so eight bytes of four umlauts and the
// like pass, while the maximum of 72 counts bytes.
const LockCase kCases[] = {
    {"FiveFailuresThenRefusedEvenForTheRightPassword",
     steps(std::vector{set("right pw", {})}, five_wrong(), std::vector{unlock("right pw", Outcome::too_many_attempts)}),
     true, "$2b$12$"},
    {"OneMoreAttemptOnceTheOldestIsAWindowOld",
     steps(std::vector{set("right pw", {})}, five_wrong_a_second_apart(),
           std::vector{wait(55s), unlock("right pw", Outcome::too_many_attempts), wait(1s),
                       unlock("wrong", Outcome::invalid_password), unlock("right pw", Outcome::too_many_attempts)}),
     true, "$2b$12$"},
    {"SuccessEmptiesTheAttemptList",
     steps(std::vector{set("right pw", {})}, std::vector(4, unlock("wrong", Outcome::invalid_password)),
           std::vector{unlock("right pw", Outcome::done)}, five_wrong(),
           std::vector{unlock("right pw", Outcome::too_many_attempts)}),
     true, "$2b$12$"},
    {"UnlockWithoutAnyPasswordFails",
     {unlock("", Outcome::invalid_password), unlock("x", Outcome::invalid_password)},
     false,
     std::nullopt},
    {"LegacyHashUpgradesToBcryptOnFirstSuccess",
     {store_hash(sha256_hex("hunter22")), unlock("wrong", Outcome::invalid_password), unlock("hunter22", Outcome::done),
      unlock("hunter22", Outcome::done)},
     false,
     "$2b$12$"},
    {"UpperCaseLegacyHashNeverVerifies",
     {store_hash(sha256_hex("hunter22", true)), unlock("hunter22", Outcome::invalid_password)},
     false,
     sha256_hex("hunter22", true)},
    {"ThreeCodePointsTooShortFourNonAsciiAccepted",
     {set("abc", {}, Outcome::password_too_short), set("", {}, Outcome::password_too_short),
      set("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", {}), unlock("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", Outcome::done)},
     true,
     "$2b$12$"},
    {"PasswordsBcryptCannotHashAreRefused",
     {set(std::string(73, 'x'), {}, Outcome::password_unusable),
      set(std::string("ab\0cd", 5), {}, Outcome::password_unusable), set(std::string(72, 'x'), {}),
      unlock(std::string(72, 'x'), Outcome::done)},
     true,
     "$2b$12$"},
    {"ChangingThePasswordNeedsTheCurrentOne",
     {set("first pw", {}), set("second pw", std::nullopt, Outcome::invalid_password),
      set("second pw", "wrong", Outcome::invalid_password), set("second pw", "first pw"),
      unlock("first pw", Outcome::invalid_password), unlock("second pw", Outcome::done)},
     true,
     "$2b$12$"},
    {"WrongCurrentPasswordsCountAgainstTheLimit",
     steps(std::vector{set("first pw", {})}, std::vector(5, set("other pw", "wrong", Outcome::invalid_password)),
           std::vector{set("other pw", "first pw", Outcome::too_many_attempts)}),
     true, "$2b$12$"},
    {"DisableNeedsTheCurrentPasswordAndForgetsIt",
     {set("right pw", {}), disable(std::nullopt, Outcome::invalid_password),
      disable("wrong", Outcome::invalid_password), disable("right pw", Outcome::done),
      unlock("right pw", Outcome::invalid_password), disable(std::nullopt, Outcome::done)},
     false,
     std::nullopt},
};

class LockTest : public ::testing::TestWithParam<LockCase> {
 protected:
  test::MigratedDatabase db;
  FakeClock clock;
  // Reads the fixture's clock on each call, so an advance step takes effect at once. Unlocking,
  // changing the password and switching off all draw on this one limiter.
  UnlockLimiter limiter{[this] { return clock.now; }};

  Outcome run(const Step& step) {
    switch (step.op) {
      case Op::unlock:
        return request_unlock((*db), step.password, limiter);
      case Op::set:
        return request_set_password((*db), step.password, step.current, limiter);
      case Op::disable:
        return request_disable_lock((*db), step.current, limiter);
      case Op::advance:
        clock.now += step.advance;
        return Outcome::done;
      // Goes around the request functions to plant a hash they would not write themselves. The
      // settings table holds JSON, so the hash is stored as a quoted string.
      case Op::store_hash:
        (*db).execute("UPDATE settings SET value = ? WHERE key = 'lock_password_hash'",
                      {utils::dump_spaced_ascii(nlohmann::json(step.password))});
        return Outcome::done;
    }
    return Outcome::done;
  }

  // A JSON null in the row means that no password is set and becomes an empty optional. The row
  // itself must exist, as it does after the migrations.
  std::optional<std::string> stored_hash() {
    auto text =
        (*db).query_one("SELECT value FROM settings WHERE key = 'lock_password_hash'")->operator[]("value").as_text();
    auto value = nlohmann::json::parse(text);
    return value.is_null() ? std::nullopt : std::optional(value.get<std::string>());
  }
};

TEST_P(LockTest, StepsGiveTheirOutcomes) {
  const auto& lock_case = GetParam();
  for (std::size_t i = 0; i < lock_case.steps.size(); ++i)
    EXPECT_EQ(run(lock_case.steps[i]), lock_case.steps[i].expected) << "step " << i;
  // Read after the last step, so this and the hash show what the whole sequence left behind.
  EXPECT_EQ(is_lock_enabled((*db)), lock_case.enabled_after);
  auto hash = stored_hash();
  if (!lock_case.hash_prefix_after) {
    EXPECT_FALSE(hash.has_value());
  } else {
    // Stops the test here if there is no hash, since the next line dereferences it.
    ASSERT_TRUE(hash.has_value());
    EXPECT_TRUE(hash->starts_with(*lock_case.hash_prefix_after)) << *hash;
  }
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Lock, LockTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LockStore, OnlyTheJsonBooleanTrueEnablesTheLock) {
  test::MigratedDatabase db;
  // The quoted "true" is a JSON string and 1 a number, so neither counts. The empty text is not
  // JSON at all and must read as off, not throw.
  for (auto [stored, enabled] :
       {std::pair{"true", true}, {"\"true\"", false}, {"1", false}, {"false", false}, {"", false}}) {
    (*db).execute("UPDATE settings SET value = ? WHERE key = 'lock_enabled'", {stored});
    EXPECT_EQ(is_lock_enabled((*db)), enabled) << stored;
  }
}

TEST(LockStore, ChangesWithoutTheSeededRowsFailAndWriteNothing) {
  test::MigratedDatabase db;
  (*db).execute("DELETE FROM settings WHERE key = 'lock_enabled'");
  // Setting a password changes both the hash and the enabled flag. With the flag's row gone the
  // change must fail as a whole, which the hash still being JSON null confirms.
  EXPECT_THROW(set_password((*db), "right pw"), std::runtime_error);
  EXPECT_EQ((*db).query_one("SELECT value FROM settings WHERE key = 'lock_password_hash'")->operator[]("value"),
            database::Value("null"));
  EXPECT_FALSE(is_lock_enabled((*db)));
}

TEST(LockStore, ForeignCryptSchemesDoNotVerify) {
  test::MigratedDatabase db;
  // A valid crypt() hash of "right pw", but not bcrypt: only bcrypt and the legacy form count.
  auto data = std::make_unique<crypt_data>();
  // The "$1$" prefix selects MD5 in crypt(), which could confirm this password, so the refusal has
  // to come from a check of the scheme.
  const std::string md5_crypt = crypt_rn("right pw", "$1$abcdefgh$", data.get(), sizeof(crypt_data));
  (*db).execute("UPDATE settings SET value = ? WHERE key = 'lock_password_hash'",
                {utils::dump_spaced_ascii(nlohmann::json(md5_crypt))});
  EXPECT_FALSE(verify_password((*db), "right pw"));
}

TEST(UnlockLimiter, AdmitsExactlyFivePerWindowUnderParallelAttempts) {
  // Nothing moves this clock, so all twenty attempts fall in one window and the threads only read
  // it.
  FakeClock clock;
  UnlockLimiter limiter{[&clock] { return clock.now; }};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  // If checking for room and recording the attempt were two separate steps, threads could slip in
  // between and more than the limit would be admitted.
  for (int i = 0; i < 20; ++i) threads.emplace_back([&] { admitted += limiter.try_admit() ? 1 : 0; });
  // The count is final only once every thread has ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted, _MAX_UNLOCK_ATTEMPTS);
}

}  // namespace
}  // namespace zoral::services::shell::lock
