// The settings store: decoding of stored values, the keys the routes never show or change,
// the stored text form of changes and their push to device sync.
// Writes migrated databases in temporary folders; installs a recording push buffer.
#include "services/shell/settings.hpp"

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"
#include "support/recording_push_buffer.hpp"

namespace zoral::test {
namespace {

using nlohmann::json;

// Reads and changes settings through the service and compares the results with the raw text in the
// table, which stored_text fetches. That helper dereferences the query result unchecked, so its
// key must exist. Values are stored as JSON text: reading decodes them, updating encodes them and
// records a push, and ScopedPushRecorder catches those pushes for the tests to inspect.
std::optional<std::string> stored_text(database::Connection& c, const std::string& key) {
  return c.query_one("SELECT value FROM settings WHERE key = ?", {key})->begin()->second.as_optional_text();
}

TEST(SettingsRead, OneUnreadableValueHidesOnlyItself) {
  MigratedDatabase db;
  db->execute(
      "INSERT INTO settings (key, value) VALUES ('broken', '{not json'), ('empty', ''), ('unset', NULL), "
      "('kg_self_person_ids', '[\"p1\"]')");
  const json all = services::shell::get_all_settings(*db);
  // The full listing leaves an undecodable value out so that the other settings stay readable,
  // while asking for that one key throws, as checked below.
  EXPECT_FALSE(all.contains("broken"));
  EXPECT_FALSE(all.contains("lock_password_hash"));
  EXPECT_EQ(all["empty"], json());
  EXPECT_EQ(all["unset"], json());
  EXPECT_EQ(all["kg_self_person_ids"], json::array({"p1"}));
  // lock_enabled may be read here, although update_setting refuses to change it.
  EXPECT_EQ(all["lock_enabled"], false);
  EXPECT_EQ(all["display_name"], "User");

  EXPECT_THROW(services::shell::get_setting(*db, "broken"), services::shell::UnreadableSetting);
  EXPECT_EQ(services::shell::get_setting(*db, "kg_self_person_ids"), json::array({"p1"}));
  // A hidden key gives the same answer as a key that does not exist, so the caller cannot tell
  // that a hash is stored.
  EXPECT_EQ(services::shell::get_setting(*db, "lock_password_hash"), std::nullopt);
  EXPECT_EQ(services::shell::get_setting(*db, "no_such_key"), std::nullopt);
}

TEST(SettingsUpdate, StoresTheSpacedAsciiJsonTextAndPushesTheWholeTable) {
  // The stored text escapes non-ASCII letters, puts a space after each colon and comma, and sorts
  // object keys: theme is given first but sizes is stored first.
  struct Case {
    json value;
    const char* stored;
  } cases[] = {
      {"Zoë", R"("Zo\u00eb")"},
      {true, "true"},
      {42, "42"},
      {json{{"theme", "dark"}, {"sizes", {1, 2}}}, R"({"sizes": [1, 2], "theme": "dark"})"},
  };
  MigratedDatabase db;
  ScopedPushRecorder pushed;
  // Sets the time far back so that a new stamp shows, even if the clock has moved less than a
  // second.
  db->execute("UPDATE settings SET updated_at = '2000-01-01 00:00:00' WHERE key = 'display_name'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_TRUE(services::shell::update_setting(*db, "display_name", c.value));
    EXPECT_EQ(stored_text(*db, "display_name"), c.stored);
    EXPECT_EQ(services::shell::get_setting(*db, "display_name"), c.value);
  }
  EXPECT_NE(db->query_one("SELECT updated_at FROM settings WHERE key = 'display_name'")->begin()->second.as_text(),
            "2000-01-01 00:00:00");
  // One push for each of the four updates. The recorded change names the settings as a whole, not
  // the key that was changed.
  EXPECT_EQ(pushed->changes().size(), std::size(cases));
  EXPECT_EQ(pushed->changes().front(), (PushedChange{"user-settings", "settings", "upsert"}));
}

TEST(SettingsUpdate, UnknownAndLockKeysChangeAndPushNothing) {
  MigratedDatabase db;
  ScopedPushRecorder pushed;
  for (const char* key : {"never_seeded", "lock_enabled", "lock_password_hash"}) {
    SCOPED_TRACE(key);
    const auto before = db->query("SELECT key, value, updated_at FROM settings");
    // The value true would be stored as "true", so the "false" read back below proves that
    // lock_enabled was not written.
    EXPECT_FALSE(services::shell::update_setting(*db, key, true));
    // Comparing row counts catches an update that quietly inserts the unknown key.
    EXPECT_EQ(db->query("SELECT key, value, updated_at FROM settings").size(), before.size());
    EXPECT_EQ(stored_text(*db, "lock_enabled"), "false");
  }
  EXPECT_EQ(db->query_one("SELECT count(*) FROM settings WHERE key = 'never_seeded'")->begin()->second.as_int(), 0);
  EXPECT_TRUE(pushed->changes().empty());
}

}  // namespace
}  // namespace zoral::test
