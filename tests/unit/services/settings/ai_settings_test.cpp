// The AI settings store and its switch tests: decoding, one-transaction upserts, the two tests
// over (value x ai_enabled), and the settings reply built from stored rows.
// Writes migrated databases in temporary folders.
#include "services/settings/ai_settings.hpp"

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"

namespace zoral::services::settings {
namespace {

using models::ai::ai_settings_response;

// Writes rows of ai_settings, directly or through the update functions, and reads them back as
// values that are either a bool or a text. Those values then go to is_feature_enabled and
// is_auto_apply_enabled, which combine a key's value with the master switch ai_enabled, and to
// ai_settings_response, which builds the reply for the settings screen. The two paths must agree
// on what a missing row means, and one test compares them key by key. Tests that need a database
// open their own.
TEST(AiSettingsStore, DecodesOnlyExactTrueAndFalseAsSwitches) {
  test::MigratedDatabase db;
  db->execute(
      "INSERT INTO ai_settings (setting_key, setting_value) VALUES ('a', 'true'), ('b', 'false'), "
      "('c', 'True'), ('d', 'yes'), ('e', '')");
  const AiSettings expected = {{"a", true}, {"b", false}, {"c", "True"}, {"d", "yes"}, {"e", ""}};
  EXPECT_EQ(get_ai_settings(*db), expected);
  EXPECT_EQ(get_ai_setting(*db, "d"), AiSettingValue("yes"));
  // A key without a row gives nothing here; defaults come in later, in the switch tests and the
  // reply.
  EXPECT_EQ(get_ai_setting(*db, "smart_search_enabled"), std::nullopt);
}

TEST(AiSettingsStore, UpsertsReplaceTheValueAndMoveTheTimeForward) {
  test::MigratedDatabase db;
  update_ai_settings(*db, {{"notes_title_suggest", false}, {"note", "text"}});
  // Sets both rows back to a date long past, so the next update shows a newer time without any
  // waiting.
  db->execute("UPDATE ai_settings SET updated_at = '2000-01-01 00:00:00'");
  update_ai_setting(*db, "notes_title_suggest", true);
  const auto row = db->query_one("SELECT setting_value, updated_at FROM ai_settings WHERE setting_key = ?",
                                 {std::string("notes_title_suggest")});
  EXPECT_EQ((*row)["setting_value"].as_text(), "true");
  // Comparing as text works because year, month and day come first, at fixed widths.
  EXPECT_GT((*row)["updated_at"].as_text(), "2000-01-01 00:00:00");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_settings"), 2);
  // The row that was not updated keeps its old time, so the upsert touched its own key and no
  // other.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_settings WHERE updated_at = '2000-01-01 00:00:00'"), 1);
}

TEST(AiSettingsStore, AFailedWriteStoresNoneOfTheBatch) {
  test::MigratedDatabase db;
  // Makes the database refuse one key of the batch; the keys around it are acceptable, so any that
  // stayed behind would show in the count.
  db->execute(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON ai_settings WHEN NEW.setting_key = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_ANY_THROW(update_ai_settings(*db, {{"aaa", true}, {"bad", true}, {"zzz", true}}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_settings"), 0);
  // The failed batch must also close its transaction, or the connection's next write would run
  // inside it.
  EXPECT_FALSE(db->in_transaction());
}

TEST(AiSwitchTests, ReadTheValueUnderTheMasterSwitch) {
  struct Case {
    std::optional<AiSettingValue> master;  // nothing: no ai_enabled row
    std::optional<AiSettingValue> value;   // nothing: no row for the key
    bool feature;
    // The two columns differ in just one situation: no row for the key and a master switch that is
    // not off. A feature is then on, but applying its result unasked is not.
    bool auto_apply;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, false},
      {std::nullopt, true, true, true},
      {std::nullopt, false, false, false},
      {std::nullopt, "yes", true, true},
      {std::nullopt, "", false, false},
      {true, std::nullopt, true, false},
      {true, "True", true, true},
      {"on", true, true, true},
      {"", true, false, false},
      {false, std::nullopt, false, false},
      {false, true, false, false},
      {false, "yes", false, false},
  };
  for (const auto& c : cases) {
    AiSettings settings;
    // A row is added only where the case has one, so a missing row stays distinct from an empty
    // text, which reads as off.
    if (c.master) settings.emplace("ai_enabled", *c.master);
    if (c.value) settings.emplace("a_key_the_reply_does_not_show", *c.value);
    SCOPED_TRACE(testing::PrintToString(c.feature) + " / " + testing::PrintToString(c.auto_apply));
    // The made-up key has no default of its own and gets the general rule; the next test covers
    // the keys that the reply lists.
    EXPECT_EQ(is_feature_enabled(settings, "a_key_the_reply_does_not_show"), c.feature);
    EXPECT_EQ(is_auto_apply_enabled(settings, "a_key_the_reply_does_not_show"), c.auto_apply);
  }
}

// Enrichment must act on an absent key as the settings screen shows it.
TEST(AiSwitchTests, AKeyWithoutARowReadsAsTheSettingsReplyShowsIt) {
  const auto shown = ai_settings_response({});
  for (auto entry = shown.begin(); entry != shown.end(); ++entry) {
    // The suffix decides which switch test applies to a key, and the loop runs over the reply
    // itself, so a key added there is checked too.
    const bool read = entry.key().ends_with("_auto_apply") ? is_auto_apply_enabled({}, entry.key())
                                                           : is_feature_enabled({}, entry.key());
    EXPECT_EQ(read, entry.value().get<bool>()) << entry.key();
  }
}

TEST(AiSettingsReply, ShowsTheDefaultsAndStoredValuesAsBooleansInOrder) {
  const auto defaults = ai_settings_response({});
  ASSERT_EQ(defaults.size(), 24u);
  EXPECT_EQ(defaults.begin().key(), "ai_enabled");
  for (auto entry = defaults.begin(); entry != defaults.end(); ++entry) {
    // On by default are the finds_ auto-apply keys except the folder one, and the keys without the
    // auto-apply suffix. finds_folder_auto_apply, for example, gives false || !true, so off.
    const bool finds_auto = entry.key().starts_with("finds_") && entry.key().ends_with("_auto_apply") &&
                            entry.key() != "finds_folder_auto_apply";
    const bool auto_apply = entry.key().ends_with("_auto_apply");
    EXPECT_EQ(entry.value(), finds_auto || !auto_apply) << entry.key();
  }
  EXPECT_FALSE(defaults.contains("reads_title_suggest"));

  // Mixes a bool, a non-empty text, an empty text and a key that the reply does not list.
  const auto shown = ai_settings_response(
      {{"notes_title_suggest", false}, {"ai_enabled", "yes"}, {"notes_tags_suggest", ""}, {"kg_enabled", "false"}});
  EXPECT_EQ(shown["notes_title_suggest"], false);
  EXPECT_EQ(shown["ai_enabled"], true) << "a non-empty text is on, as the switch tests read it";
  EXPECT_EQ(shown["notes_tags_suggest"], false);
  EXPECT_FALSE(shown.contains("kg_enabled"));
  // Stored rows change values but not the set of keys: the unlisted kg_enabled is dropped, not
  // added.
  EXPECT_EQ(shown.size(), 24u);
}

}  // namespace
}  // namespace zoral::services::settings
