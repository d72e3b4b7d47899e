// The AI services that compare stored times, each time stored as its writer stores it, under
// zones on both sides of UTC (one across the date line): every zone gives the same answer.
#include <gtest/gtest.h>

#include "services/ai/activity.hpp"
#include "services/ai/digest_polling.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"
#include "utils/stored_time.hpp"

namespace zoral::services::ai {
namespace {

using std::chrono::hours;

constexpr const char* kZones[] = {"UTC", "Etc/GMT+8", "Etc/GMT-13"};

utils::Instant at(const char* utc_text) { return *utils::stored_instant(utc_text, utils::Offsetless::utc); }

// A deliver_at without an offset counts as local time already: due by the local clock, and
// delivered under that local time.
TEST(StoredTimesInAi, ADigestIsDueByTheInstantItsDeliveryTimeNames) {
  const auto now = at("2026-03-24T12:00:00Z");
  const auto local_text = [](utils::Instant moment) { return utils::format_local_seconds(utils::local_at(moment)); };
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    test::ScopedTimezone scoped(zone);
    EXPECT_TRUE(delivery_on_arrival(local_text(now + std::chrono::minutes(30)), now).scheduled);
    EXPECT_FALSE(delivery_on_arrival(local_text(now - std::chrono::minutes(30)), now).scheduled);
    EXPECT_TRUE(delivery_on_arrival("2026-03-24T21:00:00+08:30", now).scheduled);
    auto iso = local_text(now - hours(1));
    iso[10] = 'T';
    EXPECT_EQ(delivery_on_release(iso, now).delivered_at, local_text(now - hours(1)));
  }
}

// The activity push opens its window at local midnight: an hour either side of it, in the form
// each column's writer uses (the user's content with its offset, tags and the cloud in UTC).
TEST(StoredTimesInAi, TheActivityWindowOpensAtLocalMidnightForEveryColumn) {
  const utils::Instant now = at("2026-03-24T12:00:00Z");
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    test::ScopedTimezone scoped(zone);
    const auto today = std::chrono::floor<std::chrono::days>(utils::local_at(now).local);
    const utils::Instant opens = utils::to_instant(
        utils::DateTime{std::chrono::local_time<std::chrono::microseconds>(today - std::chrono::days(7)), std::nullopt});
    test::MigratedDatabase db;
    db->exec_script("INSERT INTO tags (id, name, display_name) VALUES ('t', 't', 'T')");
    const std::pair<std::string, utils::Instant> moments[] = {{"in", opens + hours(1)}, {"out", opens - hours(1)}};
    for (const auto& [id, moment] : moments) {
      db->execute("INSERT INTO notes (id, title, text, created_at) VALUES (?, ?, 'x', ?)",
                  {std::string(id), std::string(id), utils::format_iso(utils::local_at(moment))});
      db->execute("INSERT INTO entity_tags (tag_id, entity_type, entity_id, created_at) VALUES ('t', 'note', ?, ?)",
                  {std::string(id), utils::instant_sql_text(moment)});
      db->execute("INSERT INTO digests (id, headline, content, generated_at) VALUES (?, ?, 'x', ?)",
                  {std::string(id), std::string(id),
                   utils::format_local_seconds(utils::utc_datetime(std::chrono::system_clock::time_point(moment)))});
    }
    const auto record = collect_activity_data(*db, 7, std::chrono::system_clock::time_point(now));
    EXPECT_EQ(record["notes_created_titles"], nlohmann::ordered_json::array({"in"}));
    EXPECT_EQ(record["top_topics"], nlohmann::ordered_json::parse(R"([{"name": "t", "count": 1}])"));
    EXPECT_EQ(record["digest_headlines"], nlohmann::ordered_json::array({"in"}));
  }
}

}  // namespace
}  // namespace zoral::services::ai
