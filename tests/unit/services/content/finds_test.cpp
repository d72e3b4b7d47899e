// The finds service on a real database with pages from a loopback server: creation without
// fetching, extraction on request with its grades, trial dates, categories and sample finds.
// Touches the test program's throw-away database and loopback ports.
#include "services/content/finds.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/app.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "fakes/fake_pages.hpp"
#include "support/recording_enrichment.hpp"
#include "support/recording_push_buffer.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::content {
namespace {

// Works on the suite's shared database with loopback pages, and records pushes and enrichment
// requests instead of sending them. Rows are cleared before each test, so lists and counts see
// only what that test created.
class FindsService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database::init_db(app::migrations_folder()); }

  void SetUp() override {
    connection = database::get_connection();
    // The index is emptied along with the table, or words of earlier finds could still match.
    connection->exec_script("DELETE FROM finds; DELETE FROM finds_fts;");
    pages.set_page("/article", page(test::article_page_html()));
    // A page with a usable og:title whose body holds nothing but cookie text. Extraction should
    // drop the body and still grade the metadata.
    std::string banner = "<html><head><meta property=\"og:title\" content=\"Shop\"></head><body><main>";
    for (int i = 0; i < 3; ++i)
      banner +=
          "<p>We use cookies to improve your experience. Accept all cookies or manage cookie settings. "
          "Read our privacy policy and cookie policy to learn more about our cookies.</p>";
    pages.set_page("/banner", page(banner + "</main></body></html>"));
  }

  static test::FakePage page(std::string html) {
    test::FakePage page;
    page.body = std::move(html);
    return page;
  }

  // Creates through the service, so each call also counts among the recorded pushes.
  Find create(const std::string& name, std::optional<std::string> url = std::nullopt,
              std::optional<std::string> category = std::nullopt) {
    models::content::FindCreate find;
    find.name = name;
    find.url = std::move(url);
    find.category = std::move(category);
    return create_find(*connection, find);
  }

  test::FakePageServer pages;
  std::unique_ptr<database::Connection> connection;
  test::ScopedPushRecorder pushes;
  test::ScopedEnrichmentRecorder enrichment;
};

TEST_F(FindsService, CreatingFetchesNothingAndExtractingFillsTheContent) {
  const Find created = create("Harbour", pages.url("/article"));
  // No status at all, rather than "failed", marks a find whose page has not been tried yet.
  EXPECT_FALSE(created.extraction_status);
  EXPECT_EQ(created.status, "to_try");
  EXPECT_EQ(pages.requests().size(), 0u);

  const std::string id = created.id;
  const auto extracted = extract_find_content(*connection, id);
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->extraction_status, "full");
  EXPECT_NE(extracted->content->find("first turbine"), std::string::npos);
  EXPECT_EQ(extracted->og_title, "Tidal Power Comes of Age");
  EXPECT_EQ(extracted->source_domain, pages.host());
  EXPECT_TRUE(extracted->extracted_at);
  // One request in all, although a creation came before the extraction.
  EXPECT_EQ(enrichment->requests(), (std::vector<test::EnrichmentRequest>{{id, "find", std::chrono::seconds(5)}}));
  // Covers both calls: one push for the creation and one for the extraction.
  EXPECT_EQ(pushes->changes().size(), 2u);
}

TEST_F(FindsService, AFindWithoutUrlFailsWithoutAFetch) {
  const std::string id = create("No link").id;
  // The find exists, so a result comes back. Only its status says that there was no page to read.
  EXPECT_EQ(extract_find_content(*connection, id)->extraction_status, "failed");
  EXPECT_EQ(pages.requests().size(), 0u);
  EXPECT_TRUE(enrichment->requests().empty());
}

TEST_F(FindsService, ACookieBannerIsDiscardedAndTheMetadataGrades) {
  const std::string id = create("Shop", pages.url("/banner")).id;
  const auto row = refresh_find_content(*connection, id);
  EXPECT_EQ(row->extraction_status, "metadata_only");
  // The banner text must not be stored as content, even though the download itself worked.
  EXPECT_FALSE(row->content);
}

TEST_F(FindsService, TheFirstTrialStampsTheTryDateOnce) {
  const std::string id = create("Tool").id;
  FindChanges changes;
  changes.status = "abandoned";
  // Giving up on a find is no trial, so the date stays empty.
  EXPECT_FALSE(update_find(*connection, id, changes)->date_tried);
  // A date in the past makes an unwanted new stamp visible, which today's date would hide.
  connection->execute("UPDATE finds SET date_tried = '2020-01-01' WHERE id = ?", {id});
  // Neither another trial status nor the way back to "to_try" may overwrite or clear the date.
  for (const char* status : {"tried", "using", "to_try"}) {
    changes.status = status;
    EXPECT_EQ(update_find(*connection, id, changes)->date_tried, "2020-01-01") << status;
  }
  const std::string fresh = create("Other").id;
  changes.status = "using";
  EXPECT_EQ(update_find(*connection, fresh, changes)->date_tried, utils::today_date());
}

TEST_F(FindsService, SampleFindsStayOutOfTheListOnly) {
  create("b", std::nullopt, "apps");
  const std::string sample = create("a", std::nullopt, "Books").id;
  // The older date gives the sample a day of its own in the list of dates below.
  connection->execute("UPDATE finds SET source = 'onboarding_preview', date_added = '2020-05-05' WHERE id = ?",
                      {sample});
  EXPECT_EQ(list_finds(*connection).size(), 1u);
  // Sample finds still supply categories. The order is that of the bytes: "B" is 66 and "a" is 97,
  // so "Books" comes first, while an order ignoring case would start with "apps".
  EXPECT_EQ(get_categories(*connection), (std::vector<std::string>{"Books", "apps"}));
  // Days come newest first. The 365 is no age limit in days, since 2020-05-05 is returned as well.
  EXPECT_EQ(get_find_dates_with_content(*connection, std::nullopt, 365),
            (std::vector<std::string>{utils::today_date(), "2020-05-05"}));
  FindFilters filters;
  filters.category = "apps";
  EXPECT_EQ(list_finds(*connection, filters).size(), 1u);
}

TEST_F(FindsService, ADeletedFindIsGone) {
  const std::string id = create("Gone words").id;
  EXPECT_TRUE(delete_find(*connection, id));
  // A second deletion finds no live row and reports that instead of succeeding again.
  EXPECT_FALSE(delete_find(*connection, id));
  FindChanges changes;
  changes.name = "Back";
  EXPECT_FALSE(update_find(*connection, id, changes));
  EXPECT_FALSE(extract_find_content(*connection, id));
  // The index row has to go with the find, or a search would still hit it.
  EXPECT_TRUE(connection->query("SELECT rowid FROM finds_fts WHERE finds_fts MATCH 'gone'").empty());
}

}  // namespace
}  // namespace zoral::services::content
