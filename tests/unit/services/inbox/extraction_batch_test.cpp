// The extraction of synced reads against fake pages and the fake cloud: the background batch
// with its enrichment after the delays (AI off, read summaries off, deleted reads), local
// addresses never fetched (redirects included), and the manual batch of ten with its count.
#include "services/inbox/extraction_batch.hpp"

#include <gtest/gtest.h>

#include "services/settings/ai_settings.hpp"
#include "support/commit_counter.hpp"
#include "support/log_capture.hpp"
#include "support/recording_enrichment.hpp"
#include "unit/services/inbox/inbox_fixture.hpp"

namespace zoral::services::inbox {
namespace {

using namespace std::chrono_literals;

// Inserts reads whose addresses point at the fake page server, runs the background or the manual
// batch over them, and checks the stored status, the search index, the page hits and the
// enrichment requests. The page decides the outcome: "/article" ends as full, "/metadata" as
// metadata_only, and just the full ones are enriched. Reads begin as failed, so that status alone
// cannot tell a skipped read from one that was tried in vain; the tests pair it with hit counts or
// the log.
class ExtractionBatch : public ::testing::Test, protected test::InboxFixture {
 protected:
  void SetUp() override {
    test::FakePage article;
    article.body = test::article_page_html();
    pages.set_page("/article", article);
    test::FakePage metadata;
    metadata.body = test::metadata_only_page_html();
    pages.set_page("/metadata", metadata);
  }

  // The default source matters: the manual batch counts browser_extension reads with this failed
  // status, and leaves out those saved as manual.
  std::string insert_read(const std::string& id, const std::string& url, const std::string& created_at = "2026-01-01",
                          const std::string& title = "", const std::string& source = "browser_extension") {
    db->execute(
        "INSERT INTO reads (id, url, title, source, created_at, extraction_status) VALUES (?, ?, ?, ?, ?, 'failed')",
        {id, url, title, source, created_at});
    return id;
  }
  // The id must exist, as the row is dereferenced without a check.
  std::string status(const std::string& id) {
    return (*db->query_one("SELECT extraction_status FROM reads WHERE id = ?", {id}))["extraction_status"].as_text();
  }
  // Takes the database path, not the open connection, and returns once the enrichments are done,
  // so a test can check the results at once.
  void run(const std::vector<std::string>& ids) { run_extraction_batch(db.path(), ids, options.extraction); }
  std::size_t enrichments() { return cloud.fake.requests_to("/api/enrich").size(); }
};

TEST_F(ExtractionBatch, FullArticlesAreEnrichedAfterTheDelays) {
  insert_read("full-1", pages.url("/article"));
  insert_read("meta", pages.url("/metadata"));
  insert_read("full-2", pages.url("/article?second"));
  const auto started = std::chrono::steady_clock::now();
  run({"full-1", "meta", "full-2"});
  const auto elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(status("full-1"), "full");
  EXPECT_EQ(status("meta"), "metadata_only");
  EXPECT_EQ(enrichments(), 2u);
  // The fixture sets 40 ms before the first enrichment and 20 ms between two. Two full articles
  // make one gap, so the run takes at least 60 ms.
  EXPECT_GE(elapsed, options.extraction.before_enrichment + options.extraction.between_enrichments);
  // The two full articles are found by a word from their page; the metadata read is not.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM reads_fts WHERE reads_fts MATCH 'tidal'"), 2);
}

TEST_F(ExtractionBatch, TheAiSwitchesStopOrSkipTheEnrichment) {
  for (const char* key : {"ai_enabled", "reads_summary_suggest"}) {
    settings::update_ai_setting(*db, key, false);
    const std::string id = insert_read(std::string("r-") + key, pages.url("/article"));
    run({id});
    EXPECT_EQ(status(id), "full") << key;
    EXPECT_EQ(enrichments(), 0u) << key;
    // Switched back on so that the next round tests its own switch alone. The request count is
    // never reset, so it must still be zero then.
    settings::update_ai_setting(*db, key, true);
  }
}

TEST_F(ExtractionBatch, ADeletedReadIsSkippedAndTheNextOneGoesOn) {
  insert_read("gone", pages.url("/metadata"));
  db->execute("UPDATE reads SET is_deleted = 1 WHERE id = 'gone'");
  insert_read("kept", pages.url("/metadata"));
  run({"missing", "gone", "kept"});
  // Both reads share one address, so a single hit proves that the deleted one was not fetched. Its
  // status is simply the one it was inserted with.
  EXPECT_EQ(pages.hits("/metadata"), 1u);
  EXPECT_EQ(status("gone"), "failed");
  EXPECT_EQ(status("kept"), "metadata_only");
}

TEST_F(ExtractionBatch, LocalAddressesAreNeverFetchedAlsoAfterARedirect) {
  test::FakePageServer elsewhere;  // another local service, not the pages the test lets through
  test::FakePage secret;
  secret.body = test::article_page_html();
  elsewhere.set_page("/secret", secret);
  // The first address is on the allowed port and the target on another, so the filter has to judge
  // the redirect's target as well as the address it was given.
  pages.set_redirect("/hop", elsewhere.url("/secret"));
  insert_read("redirected", pages.url("/hop"));
  test::LogCapture extractor_log("zoral.extractor");
  run({"redirected"});
  EXPECT_EQ(pages.hits("/hop"), 2u);  // the own download and the fallback
  EXPECT_EQ(elsewhere.hits("/secret"), 0u);
  EXPECT_EQ(status("redirected"), "failed");
  EXPECT_TRUE(extractor_log.contains("a loopback or link-local address")) << extractor_log.text();

  // The inbox's own settings refuse every local address, the pages' own too.
  options.extraction.fetch = inbox_fetch_settings();
  insert_read("direct", pages.url("/article"));
  run({"direct"});
  // The same page server was reachable a moment ago through the fixture's filter; with the inbox's
  // own settings not even one request arrives.
  EXPECT_EQ(pages.hits("/article"), 0u);
  EXPECT_EQ(status("direct"), "failed");
}

TEST_F(ExtractionBatch, TheManualBatchTakesTheTenNewestAndFillsOnlyEmptyTitles) {
  test::ScopedEnrichmentRecorder recorder;
  for (int i = 0; i < 12; ++i) {
    // Days below 10 get a leading zero so that the dates also sort correctly as text: r0 is
    // 2026-01-01 and r11 is 2026-01-12.
    const std::string day = "2026-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1);
    insert_read("r" + std::to_string(i), pages.url(i == 11 ? "/metadata" : "/article"), day, i == 10 ? "Mine" : "");
  }
  // The newest read of all, yet its manual source keeps it out: the count is 12, not 13, and the
  // batch starts at r11.
  insert_read("by-hand", pages.url("/article"), "2026-02-01", "", "manual");
  EXPECT_EQ(count_pending_extractions(*db), 12);

  const auto reply = process_pending_extractions(*db, options.extraction.fetch);
  EXPECT_EQ(reply["message"], "Processed 10 items");
  EXPECT_EQ(reply["count"], 10);
  ASSERT_EQ(reply["results"].size(), 10u);
  EXPECT_EQ(reply["results"][0]["id"], "r11");
  EXPECT_EQ(reply["results"][0]["status"], "metadata_only");
  // Ten reads from r11 downwards end at r2, which leaves r1 and r0 for the next call.
  EXPECT_EQ(reply["results"][9]["id"], "r2");
  EXPECT_TRUE(reply["results"][1]["time"].is_number());
  EXPECT_EQ((*db->query_one("SELECT title FROM reads WHERE id = 'r10'"))["title"].as_text(), "Mine");
  EXPECT_EQ((*db->query_one("SELECT title FROM reads WHERE id = 'r9'"))["title"].as_text(), "Tidal Power Comes of Age");
  // Ten were processed, but r11 gave metadata only, so nine are queued for enrichment, r10 first.
  EXPECT_EQ(recorder->requests().size(), 9u);
  EXPECT_EQ(recorder->requests()[0], (test::EnrichmentRequest{"r10", "read", 5s}));
  EXPECT_EQ(count_pending_extractions(*db), 2);

  EXPECT_EQ(process_pending_extractions(*db, options.extraction.fetch)["count"], 2);
  // With nothing left the reply has no results member at all, rather than an empty list.
  EXPECT_EQ(process_pending_extractions(*db, options.extraction.fetch),
            nlohmann::ordered_json({{"message", "No items pending extraction"}, {"count", 0}}));
}

TEST_F(ExtractionBatch, AnExtractedArticleAndItsIndexRowAreOneCommit) {
  insert_read("one", pages.url("/article"));
  // Attached after the insert, so that commit is not counted. Storing the article and its index
  // row separately would give two commits, and a stop in between would leave the index out of
  // step.
  test::CommitCounter counter(*db);
  EXPECT_EQ(process_pending_extractions(*db, options.extraction.fetch)["count"], 1);
  EXPECT_EQ(counter.commits(), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM reads_fts WHERE reads_fts MATCH 'tidal'"), 1);
}

}  // namespace
}  // namespace zoral::services::inbox
