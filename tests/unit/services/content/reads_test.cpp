// The reads service on a real database with pages from a loopback server: saving with its
// follow-up work, updates, deletes, listing filters and refreshing.
// Touches the test program's throw-away database and loopback ports.
#include "services/content/reads.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>

#include "app/app.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "fakes/fake_pages.hpp"
#include "services/content/extraction_retry.hpp"
#include "support/recording_enrichment.hpp"
#include "support/recording_push_buffer.hpp"
#include "support/telemetry_capture.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::content {
namespace {

using test::PushedChange;

// Saves pages from a loopback server through the reads service and checks the stored row, the
// search index, the pushes, the enrichment requests and the scheduled retries. The database is set
// up once and shared by the suite, so the fixture empties the reads and their index before each
// test and then publishes three pages: a full article, one with metadata only, and one that is
// refused. A test can replace a page between saving and refreshing to act out a site that changes.
// The recorders also see the saves a test uses as preparation, so tests clear them before the step
// they measure.
class ReadsService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database::init_db(app::migrations_folder()); }

  void SetUp() override {
    connection = database::get_connection();
    // The index is a table of its own and is emptied along with the reads, so that entries of an
    // earlier test cannot match a search here.
    connection->exec_script("DELETE FROM reads; DELETE FROM reads_fts;");
    pages.set_page("/article", page(test::article_page_html()));
    pages.set_page("/teaser", page(test::metadata_only_page_html()));
    test::FakePage refused;
    refused.status = 403;
    pages.set_page("/refused", refused);
  }

  static test::FakePage page(std::string html) {
    test::FakePage page;
    page.body = std::move(html);
    return page;
  }

  // Creates a read through the service; arguments left out stay unset in the request, which is
  // different from passing an empty string.
  Read save(const std::string& url, std::optional<std::string> title = std::nullopt,
            std::optional<std::string> date_added = std::nullopt, std::optional<std::string> folder_id = std::nullopt) {
    models::content::ReadCreate read;
    read.url = url;
    read.title = std::move(title);
    read.date_added = std::move(date_added);
    read.folder_id = std::move(folder_id);
    return create_read(*connection, read);
  }

  // Counts index entries for an FTS5 expression, so operators such as OR work in the argument.
  std::size_t indexed(const std::string& words) {
    return connection->query("SELECT rowid FROM reads_fts WHERE reads_fts MATCH ?", {words}).size();
  }

  // Members are destroyed in reverse order: the recorders go first, then the connection, and the
  // page server last.
  test::FakePageServer pages;
  std::unique_ptr<database::Connection> connection;
  test::TelemetryCapture telemetry;  // reports stay in the test, not on threads outliving it
  test::ScopedPushRecorder pushes;
  test::ScopedEnrichmentRecorder enrichment;
};

TEST_F(ReadsService, SavingAnArticleStoresIndexesPushesAndAsksForEnrichment) {
  const Read row = save(pages.url("/article"));
  const std::string id = row.id;
  EXPECT_EQ(row.extraction_status, "full");
  EXPECT_EQ(row.title, "Tidal Power Comes of Age");
  // The domain keeps the port here, since it equals the host the server reports for itself.
  EXPECT_EQ(row.source_domain, pages.host());
  EXPECT_EQ(row.date_added, utils::today_date());
  const auto stored = connection->query_one("SELECT extraction_retry_count FROM reads WHERE id = ?", {id});
  EXPECT_EQ((*stored)["extraction_retry_count"].as_int(), 0);
  EXPECT_EQ(indexed("tidal"), 1u);
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{id, "read", "upsert"}}));
  // Article text is there at once, so enrichment is requested with a delay of 5 seconds.
  EXPECT_EQ(enrichment->requests(), (std::vector<test::EnrichmentRequest>{{id, "read", std::chrono::seconds(5)}}));
}

TEST_F(ReadsService, AGivenTitleWinsOverThePageTitle) {
  EXPECT_EQ(save(pages.url("/article"), "My own title").title, "My own title");
  // An empty title counts as no title, so the one found on the page is used.
  EXPECT_EQ(save(pages.url("/article"), "").title, "Tidal Power Comes of Age");
}

TEST_F(ReadsService, SavingWithoutFullContentSchedulesARetryForArticlesOnly) {
  asio::io_context loop;  // never run: the attempts stay pending
  // The service gets a function that opens connections instead of the connection of this test.
  auto retry = init_retry_service([] { return database::get_connection(); });
  retry->start(loop);
  const Read refused = save(pages.url("/refused"), std::nullopt, "2024-05-06");
  // A refused page does not make saving fail: the read is stored with its address, domain and day,
  // but without title and content.
  EXPECT_EQ(refused.extraction_status, "failed");
  EXPECT_FALSE(refused.title);
  EXPECT_FALSE(refused.content);
  EXPECT_EQ(refused.source_domain, pages.host());
  EXPECT_EQ(refused.date_added, "2024-05-06");
  EXPECT_EQ(save(pages.url("/teaser")).extraction_status, "metadata_only");
  // One attempt for the refused page and one for the teaser: metadata without content is also a
  // reason to try again.
  EXPECT_EQ(retry->get_pending_count(), 2u);

  // A video site is never retried, and without content it is not enriched either.
  save("http://www.youtube.com.localhost:" + std::to_string(pages.port()) + "/refused");
  EXPECT_EQ(retry->get_pending_count(), 2u);
  // None of the three saves brought content, so there is nothing to enrich.
  EXPECT_TRUE(enrichment->requests().empty());
  retry->stop();
}

TEST_F(ReadsService, UpdatesWriteOnlyValuesAndStampTheReadDate) {
  const std::string id = save(pages.url("/refused"), "Old", "2024-01-01", "folder-1").id;
  // Drops the push of the save, so the counts below belong to the updates.
  pushes->clear();

  // Fields left unset in the changes are not written, which is why the folder is still "folder-1"
  // afterwards.
  ReadChanges changes;
  changes.read_status = "read";
  changes.url = "https://www.Example.org:8443/x";
  auto row = update_read(*connection, id, changes);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->date_read, utils::today_date());
  EXPECT_EQ(row->source_domain, "Example.org:8443");
  EXPECT_EQ(row->folder_id, "folder-1");
  EXPECT_EQ(indexed("old"), 1u);

  // A date that cannot be today's makes it visible whether the next update stamps the field again
  // or clears it.
  connection->execute("UPDATE reads SET date_read = '2024-02-02' WHERE id = ?", {id});
  changes = {};
  // Going back to unread leaves the earlier read date alone.
  changes.read_status = "unread";
  changes.title = "New words";
  row = update_read(*connection, id, changes);
  EXPECT_EQ(row->date_read, "2024-02-02");
  EXPECT_EQ(indexed("new"), 1u);
  // The index entry is replaced, not added to: the words of the former title no longer match.
  EXPECT_EQ(indexed("old"), 0u);
  EXPECT_EQ(pushes->changes().size(), 2u);

  // Nothing to write: the read as it is, nothing pushed.
  EXPECT_EQ(update_read(*connection, id, ReadChanges{})->title, "New words");
  EXPECT_EQ(pushes->changes().size(), 2u);
}

TEST_F(ReadsService, ADeletedReadIsGoneForEveryOperation) {
  const std::string id = save(pages.url("/refused"), "Doomed words").id;
  pushes->clear();
  EXPECT_TRUE(delete_read(*connection, id));
  EXPECT_FALSE(delete_read(*connection, id));
  EXPECT_FALSE(get_read(*connection, id));
  ReadChanges changes;
  changes.title = "Back again";
  EXPECT_FALSE(update_read(*connection, id, changes));
  EXPECT_FALSE(refresh_read_content(*connection, id));
  // Covers both the title from before the deletion and the one the refused update tried to write.
  EXPECT_EQ(indexed("doomed OR back"), 0u);
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{id, "read", "delete"}}));
}

TEST_F(ReadsService, ListingAndDatesFilterAndLeaveOutSampleReads) {
  // The empty folder is deliberate; the filter by an empty folder below is meant to find this
  // read.
  save(pages.url("/refused"), "a", "2024-03-01", "");
  save(pages.url("/refused"), "b", "2024-03-02", "f1");
  const std::string sample = save(pages.url("/refused"), "c", "2024-03-03").id;
  // The service has no part in this change; the read becomes a sample one through its source alone
  // and is expected in none of the results below.
  connection->execute("UPDATE reads SET source = 'onboarding_preview' WHERE id = ?", {sample});

  auto titles = [&](const ReadFilters& filters) {
    std::vector<std::string> found;
    for (const auto& row : list_reads(*connection, filters)) found.push_back(*row.title);
    return found;
  };
  // Default filters: both ordinary reads, the later day first.
  ReadFilters filters;
  EXPECT_EQ(titles(filters), (std::vector<std::string>{"b", "a"}));
  // An empty folder is a real filter here: it picks "a" and leaves out "b", which is in "f1".
  filters.folder_id = "";
  EXPECT_EQ(titles(filters), (std::vector<std::string>{"a"}));
  filters = {};
  filters.date_added = "2024-03-02";
  EXPECT_EQ(titles(filters), (std::vector<std::string>{"b"}));
  filters = {};
  // An empty status, by contrast, does not filter. The full list is b, a, so a limit of 1 at
  // offset 1 gives "a".
  filters.status = "";
  filters.limit = 1;
  filters.offset = 1;
  EXPECT_EQ(titles(filters), (std::vector<std::string>{"a"}));
  // For the dates an empty folder means no restriction, unlike in the listing above: the day of
  // "b" is included although it is in "f1".
  EXPECT_EQ(get_read_dates_with_content(*connection, "", 365), (std::vector<std::string>{"2024-03-02", "2024-03-01"}));
  EXPECT_EQ(get_read_dates_with_content(*connection, "f1", 365), (std::vector<std::string>{"2024-03-02"}));
}

TEST_F(ReadsService, ARefreshFillsAnEmptyTitleAndMakesItFindable) {
  pages.set_page("/later", page(test::metadata_only_page_html()));
  const std::string id = save(pages.url("/later")).id;
  // The same address now serves the full article, as if the site had published it after the save.
  pages.set_page("/later", page(test::article_page_html()));
  pushes->clear();
  const auto row = refresh_read_content(*connection, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->extraction_status, "full");
  EXPECT_EQ(row->title, "Watch: the barrage opens") << "the first save found this title";
  // Empties the title behind the service's back, since a refresh leaves a title that has text as
  // it is.
  connection->execute("UPDATE reads SET title = '' WHERE id = ?", {id});
  EXPECT_EQ(refresh_read_content(*connection, id)->title, "Tidal Power Comes of Age");
  EXPECT_EQ(indexed("tidal"), 1u);
  // One push for each of the two refreshes.
  EXPECT_EQ(pushes->changes().size(), 2u);
}

TEST_F(ReadsService, ARefreshThatFindsNothingKeepsWhatWasStored) {
  pages.set_page("/flaky", page(test::article_page_html()));
  const Read saved = save(pages.url("/flaky"));
  // The page worked when it was saved and now answers with 500, so the refresh comes back without
  // content or metadata.
  test::FakePage broken;
  broken.status = 500;
  pages.set_page("/flaky", broken);
  pushes->clear();
  const auto row = refresh_read_content(*connection, saved.id);
  ASSERT_TRUE(row);
  // The status describes the content that is kept, so it does not drop to "failed".
  EXPECT_EQ(row->extraction_status, "full");
  EXPECT_EQ(row->content, saved.content);
  EXPECT_EQ(row->og_title, "Tidal Power Comes of Age");
  // Nothing changed, so nothing is pushed.
  EXPECT_TRUE(pushes->changes().empty());
}

TEST_F(ReadsService, AMetadataRefreshReplacesContentButKeepsTheThumbnail) {
  pages.set_page("/changing", page(test::article_page_html()));
  const Read saved = save(pages.url("/changing"));
  // A page that loads but has just a title: unlike a failed fetch, this counts as a new result.
  test::FakePage bare = page("<html><head><title>Bare</title></head><body></body></html>");
  pages.set_page("/changing", bare);
  const auto row = refresh_read_content(*connection, saved.id);
  EXPECT_EQ(row->extraction_status, "metadata_only");
  EXPECT_FALSE(row->content);
  EXPECT_FALSE(row->og_image);
  // The thumbnail survives although the image it could be taken from is cleared just above.
  EXPECT_EQ(row->thumbnail_url, saved.thumbnail_url);
  // The new page is called "Bare", but a title that is already set is not replaced.
  EXPECT_EQ(row->title, "Tidal Power Comes of Age");
}

}  // namespace
}  // namespace zoral::services::content
