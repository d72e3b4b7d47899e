// Bootstrap snapshots over real stores: the age ranges (unreadable times included), what is
// taken and left out, the size rule at its edges, oversized items, and chunk texts that decode
// to every live item once with the settings in the first chunk only.
#include "sync/bootstrap.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/migrated_db.hpp"
#include "support/sync_store.hpp"
#include "utils/json.hpp"

namespace zoral::test {
namespace {

using Json = nlohmann::ordered_json;

struct SentChunk {
  sync::BootstrapChunk chunk;
  std::string blob_json;
};

// Every chunk as it would be sent, each checked against its own declared size and encoding.
std::vector<SentChunk> sent_chunks(database::Connection& connection) {
  auto snapshot = sync::generate_bootstrap_snapshot(connection, "device-target");
  std::vector<SentChunk> sent;
  snapshot.for_each_chunk([&](const sync::BootstrapChunk& chunk, const std::string& blob_json) {
    sent.push_back({chunk, blob_json});
  });
  EXPECT_EQ(sent.size(), snapshot.chunks().size());
  for (std::size_t index = 0; index < sent.size(); ++index) {
    const auto& [chunk, blob_json] = sent[index];
    EXPECT_EQ(chunk.chunk_index, static_cast<int>(index));
    EXPECT_EQ(chunk.size_bytes, blob_json.size());
    EXPECT_EQ(utils::dump_spaced_ascii(Json::parse(blob_json)), blob_json) << "chunk " << index;
    EXPECT_EQ(Json::parse(blob_json).contains("settings"), index == 0) << "chunk " << index;
  }
  return sent;
}

// "<key>/<content_id>" of every item in the chunks, with the label of each chunk it came in.
std::multimap<std::string, std::string> items_by_label(const std::vector<SentChunk>& sent) {
  std::multimap<std::string, std::string> items;
  for (const auto& [chunk, blob_json] : sent) {
    const Json blob = Json::parse(blob_json);
    for (const auto& [key, value] : blob.items())
      if (key != "settings")
        for (const auto& item : value) items.emplace(key + "/" + item["content_id"].get<std::string>(), chunk.time_range_label);
  }
  return items;
}

std::string utc_days_ago(database::Connection& connection, const std::string& days) {
  return connection.query_one("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?) AS t", {"-" + days + " days"})
      ->text("t")
      .value();
}

void insert_note(database::Connection& connection, const std::string& id, const std::optional<std::string>& updated_at,
                 const std::optional<std::string>& created_at, const std::string& text = "<p>x</p>") {
  connection.execute("INSERT INTO notes (id, text, created_at, updated_at) VALUES (?, ?, ?, ?)",
                     {id, text, created_at, updated_at});
}

TEST(BootstrapSnapshot, EmptyStoreSendsOneChunkOfSettings) {
  MigratedDatabase db;
  const auto sent = sent_chunks(*db);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chunk.time_range_label, "last_7_days");
  const Json blob = Json::parse(sent[0].blob_json);
  ASSERT_EQ(blob.size(), 1u);
  EXPECT_EQ(blob["settings"]["content_id"], "user-settings");
}

TEST(BootstrapSnapshot, ItemsLandInTheRangeOfTheirLastChange) {
  MigratedDatabase db;
  // 7 days and 3 hours ago written as +05:00 local time: read as UTC it would look 2 hours too
  // young and fall in the first week.
  const std::string offset_time =
      db->query_one("SELECT strftime('%Y-%m-%dT%H:%M:%S', 'now', '-7 days', '+2 hours') || '+05:00' AS t")
          ->text("t")
          .value();
  insert_note(*db, "n-10d", utc_days_ago(*db, "10"), utc_days_ago(*db, "400"));
  // Folders, whose table sets no change time of its own, for the rows without one.
  struct Case {
    std::string id;
    std::optional<std::string> updated_at, created_at;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"fo-created-40d", std::nullopt, utc_days_ago(*db, "40"), "30_to_90_days"},
      {"fo-offset", offset_time, std::nullopt, "7_to_30_days"},
      {"fo-200d", utc_days_ago(*db, "200"), utc_days_ago(*db, "200"), "90_to_365_days"},
      {"fo-500d", utc_days_ago(*db, "500"), utc_days_ago(*db, "500"), "365_plus_days"},
      {"fo-unreadable", "not a time", "2026-13-45", "365_plus_days"},
      {"fo-no-times", std::nullopt, std::nullopt, "365_plus_days"},
  };
  for (const auto& c : cases)
    db->execute("INSERT INTO folders (id, name, entity_type, created_at, updated_at) VALUES (?, ?, 'note', ?, ?)",
                {c.id, c.id, c.created_at, c.updated_at});

  const auto sent = sent_chunks(*db);
  // Nothing changed this week: the first chunk is still "last_7_days", holding the settings only.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].chunk.time_range_label, "last_7_days");
  EXPECT_EQ(Json::parse(sent[0].blob_json).size(), 1u);
  const auto items = items_by_label(sent);
  EXPECT_EQ(items.size(), cases.size() + 1);
  ASSERT_EQ(items.count("notes/n-10d"), 1u);
  EXPECT_EQ(items.find("notes/n-10d")->second, "7_to_30_days");
  for (const auto& c : cases) {
    ASSERT_EQ(items.count("folders/" + c.id), 1u) << c.id;
    EXPECT_EQ(items.find("folders/" + c.id)->second, c.label) << c.id;
  }
}

TEST(BootstrapSnapshot, TakesEveryLiveItemOnceAndLeavesSoftDeletedOnesOut) {
  MigratedDatabase db;
  seed_sync_store(*db);
  db->execute("UPDATE notes SET is_deleted = 1, deleted_at = '2026-01-20T00:00:00Z' WHERE id = 'n-target'");
  db->execute("UPDATE people SET is_deleted = 1 WHERE id = 'p-cy'");

  const std::multiset<std::string> expected = {
      "events/e-bad",  "events/e-meet", "events/e-ok",    "finds/f-1",          "folders/fo-notes",
      "folders/fo-reads", "folders/fo-sub", "notes/n-main", "notes/n-meet",      "persons/p-ann",
      "persons/p-bob", "reads/r-1",     "tags/tg-ideas",  "tags/tg-q1",         "task_lists/tl-home",
      "tasks/t-done",  "tasks/t-later", "tasks/t-now"};

  const auto sent = sent_chunks(*db);
  std::multiset<std::string> taken;
  for (const auto& [item, label] : items_by_label(sent)) taken.insert(item);
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(Json::parse(sent[0].blob_json)["settings"]["preferences"]["theme"], "\"dark\"");
}

// Four notes changed 10 days ago whose "7_to_30_days" blob measures `target` bytes.
void seed_range_of_size(MigratedDatabase& db, std::size_t target) {
  const std::string when = utc_days_ago(*db, "10");
  for (const std::string id : {"n-a", "n-b", "n-c", "n-pad"}) insert_note(*db, id, when, when, std::string(500000, 'a'));
  std::size_t measured = 0;
  const auto snapshot = sync::generate_bootstrap_snapshot(*db, "device-target");  // its chunks live with it
  for (const auto& chunk : snapshot.chunks())
    if (chunk.time_range_label == "7_to_30_days") measured = chunk.size_bytes;
  ASSERT_LT(measured, target);
  // Written again rather than updated: an update of a note stamps it changed now.
  db->execute("DELETE FROM notes WHERE id = 'n-pad'");
  insert_note(*db, "n-pad", when, when, std::string(500000 + target - measured, 'a'));
}

TEST(BootstrapSnapshot, SplitsARangeOnlyAboveTwoMebibytes) {
  for (const std::size_t size : {std::size_t{2097152}, std::size_t{2097153}}) {
    MigratedDatabase db;
    seed_range_of_size(db, size);
    const auto sent = sent_chunks(*db);
    std::vector<SentChunk> range;
    for (const auto& chunk : sent)
      if (chunk.chunk.time_range_label == "7_to_30_days") range.push_back(chunk);
    if (size == 2097152) {
      ASSERT_EQ(range.size(), 1u);
      EXPECT_EQ(range[0].chunk.size_bytes, 2097152u);
    } else {
      ASSERT_GE(range.size(), 2u);
      for (std::size_t index = 0; index < range.size(); ++index) {
        EXPECT_LE(range[index].chunk.size_bytes, sync::BOOTSTRAP_SPLIT_LIMIT_BYTES);
        EXPECT_EQ(range[index].chunk.chunk_index, range[0].chunk.chunk_index + static_cast<int>(index));
      }
    }
    EXPECT_EQ(items_by_label(sent).size(), 4u) << size;
  }
}

TEST(BootstrapSnapshot, DropsAnItemTooLargeForAnySubChunkAndKeepsTheRest) {
  MigratedDatabase db;
  const std::string when = utc_days_ago(*db, "10");
  insert_note(*db, "n-huge", when, when, std::string(1800000, 'h'));
  insert_note(*db, "n-small-1", when, when, std::string(200000, 's'));
  insert_note(*db, "n-small-2", when, when, std::string(200000, 's'));

  const auto items = items_by_label(sent_chunks(*db));
  EXPECT_EQ(items.count("notes/n-huge"), 0u);
  EXPECT_EQ(items.count("notes/n-small-1"), 1u);
  EXPECT_EQ(items.count("notes/n-small-2"), 1u);
}

TEST(BootstrapSnapshot, ActiveDeviceIsOneListedWithStatusActive) {
  const Json devices = {{"devices",
                         {{{"device_id", "d-1"}, {"status", "active"}},
                          {{"device_id", "d-2"}, {"status", "revoked"}},
                          {{"device_id", 3}, {"status", "active"}},
                          {{"device_id", "d-4"}}}}};
  EXPECT_TRUE(sync::is_active_device(devices, "d-1"));
  for (const std::string id : {"d-2", "3", "d-4", "d-unknown"}) EXPECT_FALSE(sync::is_active_device(devices, id)) << id;
  EXPECT_EQ(sync::active_device_ids(devices), std::vector<std::string>{"d-1"});
  EXPECT_FALSE(sync::is_active_device(Json::object(), "d-1"));
}

}  // namespace
}  // namespace zoral::test
