// The inbox sync against a fake cloud inbox: paging, the items as one table (duplicates live and
// deleted, missing and hostile URLs, names, dates, domains, broken kinds), the first-save hint,
// two syncs at once and a failing confirmation.
#include "services/inbox/inbox_sync.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "services/inbox/inbox_polling.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_timezone.hpp"
#include "unit/services/inbox/inbox_fixture.hpp"
#include "utils/text.hpp"

namespace zoral::services::inbox {
namespace {

using test::eventually;
using test::inbox_item;
using Json = test::InboxJson;
using namespace std::chrono_literals;

class InboxSync : public ::testing::Test, protected test::InboxFixture {
 protected:
  std::optional<database::Row> stored(const std::string& table, const std::string& sync_id) {
    return db->query_one("SELECT * FROM " + table + " WHERE sync_source_id = ?", {sync_id});
  }
  std::int64_t rows(const std::string& table) { return db.count("SELECT COUNT(*) FROM " + table); }
  void insert_read(const std::string& sync_id, bool deleted, const std::string& source = "browser_extension") {
    db->execute(
        "INSERT INTO reads (id, url, source, sync_source_id, is_deleted) VALUES (?, 'https://a.example/', ?, ?, ?)",
        {"r-" + sync_id, source, sync_id, deleted});
  }
};

TEST_F(InboxSync, FetchesEveryPageOverTheCursorBeforeStoringAnything) {
  Json items = Json::array();
  for (int i = 0; i < 250; ++i) items.push_back(inbox_item("i" + std::to_string(i), "find", {{"title", "Find"}}));
  seed_inbox(items);

  // The third page fails: nothing of the first two is stored.
  cloud.fake.fail_every(3, "/api/sync/pending", 500, R"({"detail": "inbox down"})");
  EXPECT_THROW(sync(), zoral::ai::ProxyError);
  ASSERT_EQ(cloud.fake.requests_to("/api/sync/pending").size(), 3u);
  EXPECT_EQ(rows("finds"), 0);
  EXPECT_EQ(inbox_size(), 250u);

  cloud.fake.clear_faults();
  EXPECT_EQ(sync().finds_synced, 250);
  const auto pages = cloud.fake.requests_to("/api/sync/pending");
  ASSERT_EQ(pages.size(), 6u);
  EXPECT_EQ(pages[3].query_value("after"), std::nullopt);
  EXPECT_EQ(pages[4].query_value("after"), "i99");
  EXPECT_EQ(pages[5].query_value("after"), "i199");
  for (const auto& page : pages) EXPECT_EQ(page.query_value("limit"), "100");
  EXPECT_EQ(rows("finds"), 250);
  EXPECT_EQ(cloud.fake.requests_to("/api/sync/confirm").size(), 1u);
  EXPECT_EQ(inbox_size(), 0u);
}

TEST_F(InboxSync, EachItemIsStoredConfirmedOrLeftWaitingByItsOwnRules) {
  test::ScopedTimezone india("Asia/Kolkata");
  insert_read("dup-live", false);
  insert_read("dup-deleted", true);
  const std::string long_title = [] {
    std::string title;
    for (int i = 0; i < 600; ++i) title += "é";
    return title;
  }();

  struct Case {
    const char* what;
    Json item;
    bool confirmed;
    bool error;
    std::map<std::string, database::Value> columns;  // of the stored row; empty: no new row
  };
  const std::vector<Case> cases = {
      {"live duplicate", inbox_item("dup-live", "read", {{"url", "https://a.example/"}}), true, false, {}},
      {"deleted duplicate", inbox_item("dup-deleted", "read", {{"url", "https://a.example/"}}), true, false, {}},
      {"read without URL", inbox_item("no-url", "read", {{"title", "Nothing"}}), false, false, {}},
      {"javascript: read", inbox_item("js-read", "read", {{"url", "javascript:alert(1)"}}), false, false, {}},
      {"untitled find",
       inbox_item("untitled", "find", Json::object()),
       true,
       false,
       {{"name", "Untitled"}, {"url", nullptr}, {"source_domain", nullptr}, {"status", "to_try"}}},
      {"javascript: find",
       inbox_item("js-find", "find", {{"url", "javascript:alert(1)"}}),
       true,
       false,
       {{"name", "Untitled"}, {"url", nullptr}}},
      {"long multi-byte title",
       inbox_item("long", "find", {{"title", long_title}, {"note", "why"}}),
       true,
       false,
       {{"name", std::string(utils::truncate_code_points(long_title, 500))}, {"description", "why"}}},
      {"late UTC save in +05:30",
       inbox_item("late", "read",
                  {{"url", "http://www.example.test:8080/a"},
                   {"client_created_at", "2026-01-06T23:30:00Z"},
                   {"note", "later"}}),
       true,
       false,
       {{"date_added", "2026-01-07"},
        {"source_domain", "example.test:8080"},
        {"notes", "later"},
        {"title", ""},
        {"source", "browser_extension"},
        {"extraction_status", "failed"}}},
      {"unknown type", inbox_item("bookmark", "bookmark", {{"url", "https://b.example/"}}), false, false, {}},
      {"item_data not an object", inbox_item("bad-data", "read", "https://c.example/"), false, true, {}},
      {"url not text", inbox_item("bad-url", "read", {{"url", 5}}), false, true, {}},
      {"url too long",
       inbox_item("long-url", "read", {{"url", "https://d.example/" + std::string(8000, 'a')}}),
       false,
       true,
       {}},
      {"title not text", inbox_item("bad-title", "find", {{"title", {{"x", 1}}}}), false, true, {}},
  };
  Json items = Json::array();
  for (const auto& c : cases) items.push_back(c.item);
  seed_inbox(items);
  const auto reads_before = rows("reads");

  const auto result = sync();

  int errors = 0;
  for (const auto& c : cases) {
    const std::string id = c.item["id"];
    const bool confirmed = std::find(result.synced_ids.begin(), result.synced_ids.end(), id) != result.synced_ids.end();
    EXPECT_EQ(confirmed, c.confirmed) << c.what;
    errors += c.error;
    if (c.columns.empty()) continue;
    const auto row = stored(c.item["item_type"] == "read" ? "reads" : "finds", id);
    ASSERT_TRUE(row) << c.what;
    for (const auto& [column, value] : c.columns) EXPECT_EQ((*row)[column], value) << c.what << ": " << column;
  }
  EXPECT_EQ(result.errors, errors);
  EXPECT_EQ(result.reads_synced, 3);  // two duplicates and the late save
  EXPECT_EQ(rows("reads") - reads_before, 1);
  EXPECT_EQ(db.count("SELECT is_deleted FROM reads WHERE sync_source_id = 'dup-deleted'"), 1);
  // What was not confirmed waits in the inbox and is offered again.
  EXPECT_EQ(inbox_size(), cases.size() - result.synced_ids.size());
  EXPECT_EQ(sync().synced_ids, std::vector<std::string>{});
}

TEST_F(InboxSync, AFirstSaveOfTheStorePageAnswersTheHintAndStoresNoRow) {
  const std::string store_page = "https://" + std::string(EXTENSION_STORE_URL) + "?hl=en";
  seed_inbox({inbox_item("store", "read", {{"url", store_page}}), inbox_item("other", "find", {{"title", "Kept"}})});
  const auto result = sync();
  EXPECT_TRUE(result.extension_first_save_hint);
  EXPECT_EQ(result.to_json()["extension_first_save_hint"], true);
  EXPECT_EQ(result.synced_ids, (std::vector<std::string>{"store", "other"}));
  EXPECT_FALSE(stored("reads", "store"));

  // Once the extension saved something, the store page is filtered without the hint.
  seed_inbox({inbox_item("store-2", "read", {{"url", store_page}})});
  const auto later = sync();
  EXPECT_FALSE(later.extension_first_save_hint);
  EXPECT_FALSE(later.to_json().contains("extension_first_save_hint"));
  EXPECT_EQ(rows("reads"), 0);
}

TEST_F(InboxSync, TwoSyncsAtOnceStoreEachItemOnce) {
  ASSERT_TRUE(cloud.client.register_instance());
  cloud.fake.update_state([](test::FakeCloudState& state) { state.devices = {{{"device_id", "d1"}}}; });
  Json items = Json::array();
  for (int i = 0; i < 5; ++i) items.push_back(inbox_item("i" + std::to_string(i), "find", {{"title", "Find"}}));
  seed_inbox(items);
  // While the first confirms, the second would fetch the same items, unless it waits.
  cloud.fake.stall("/api/sync/confirm", 300ms);
  SyncPollingService poller([this] { return db.connect(); }, {.sync = options});
  test::LogCapture sync_log("zoral.services.inbox");

  models::inbox::SyncResult by_route;
  std::thread route([&] {
    auto connection = db.connect();
    by_route = SyncService(*connection, cloud.client, options).sync_pending_items();
  });
  poller.check();
  route.join();

  EXPECT_EQ(by_route.errors, 0);
  EXPECT_FALSE(sync_log.contains("Failed to store")) << sync_log.text();
  EXPECT_EQ(rows("finds"), 5);
  EXPECT_EQ(inbox_size(), 0u);
  // The second sync waited for the first and found the inbox empty.
  EXPECT_EQ(cloud.fake.requests_to("/api/sync/confirm").size(), 1u);
}

TEST_F(InboxSync, AFailedConfirmationKeepsTheRowsExtractsThemAndTheNextSyncConfirmsThem) {
  test::FakePage article;
  article.body = test::article_page_html();
  pages.set_page("/article", article);
  seed_inbox({inbox_item("r1", "read", {{"url", pages.url("/article")}}), inbox_item("f1", "find", {{"title", "F"}})});
  cloud.fake.fail("/api/sync/confirm", 500, R"({"detail": "confirm broke"})");
  const test::LogCapture batch_log("zoral.services.inbox.extraction");

  EXPECT_THROW(sync(), zoral::ai::ProxyError);
  EXPECT_TRUE(stored("reads", "r1"));
  EXPECT_TRUE(stored("finds", "f1"));
  EXPECT_TRUE(eventually([&] {
    return db.count("SELECT COUNT(*) FROM reads WHERE sync_source_id = 'r1' AND extraction_status = 'full'") == 1;
  }));
  // The enrichment follows on the batch's own thread; waited for until it has logged its outcome,
  // so that it is done with this test's cloud client (the request reaching the fake is not enough:
  // the client still reads the reply, after the test ended and freed the client on a loaded machine).
  EXPECT_TRUE(eventually([&] { return batch_log.contains("Enriched read"); })) << batch_log.text();

  cloud.fake.clear_faults();
  const auto again = sync();
  EXPECT_EQ(again.synced_ids, (std::vector<std::string>{"r1", "f1"}));
  EXPECT_EQ(rows("reads"), 1);
  EXPECT_EQ(rows("finds"), 1);
  EXPECT_EQ(inbox_size(), 0u);
}

// A broken finds index must not cost the user the items: they are stored and confirmed, and the
// index is left for the count check.
TEST_F(InboxSync, ABrokenIndexStillStoresAndConfirmsTheItems) {
  seed_inbox({inbox_item("f1", "find", {{"title", "Quokka tracker"}})});
  db->exec_script("ALTER TABLE finds_fts RENAME TO finds_fts_away");
  EXPECT_EQ(sync().finds_synced, 1);
  EXPECT_TRUE(stored("finds", "f1"));
  EXPECT_EQ(inbox_size(), 0u);
}

}  // namespace
}  // namespace zoral::services::inbox
