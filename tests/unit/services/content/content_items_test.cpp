// The live rows and counts of any content type, read through the facts of its type: a
// soft-deleted row is no live item of a type that soft-deletes, and every row is live otherwise.
#include "services/content/content_items.hpp"

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

namespace types = models::content_types;

struct LiveRowCase {
  const models::ContentType* type;
  // Stores a row under id ?1 with is_deleted ?2 (a type without the column keeps ?2 elsewhere).
  const char* insert;
};

const LiveRowCase kLiveRowCases[] = {
    {&types::note, "INSERT INTO notes (id, text, is_deleted) VALUES (?1, 'x', ?2)"},
    {&types::read, "INSERT INTO reads (id, url, is_deleted) VALUES (?1, 'https://a.example/', ?2)"},
    {&types::find, "INSERT INTO finds (id, name, is_deleted) VALUES (?1, 'f', ?2)"},
    {&types::task, "INSERT INTO tasks (id, text, is_deleted) VALUES (?1, 't', ?2)"},
    {&types::person, "INSERT INTO people (id, name, is_deleted) VALUES (?1, 'p', ?2)"},
    {&types::digest, "INSERT INTO digests (id, headline) VALUES (?1, 'marked ' || ?2)"},
};

TEST(LiveRows, ADeletedRowIsNoLiveItemOnlyOfATypeThatSoftDeletes) {
  MigratedDatabase db;  // each type has a table of its own
  for (const auto& test_case : kLiveRowCases) {
    SCOPED_TRACE(std::string(test_case.type->name));
    db->execute(test_case.insert, {std::string("kept"), 0});
    db->execute(test_case.insert, {std::string("marked"), 1});
    const bool soft = test_case.type->soft_delete;

    EXPECT_EQ(services::content::count_live_items(*db, *test_case.type), soft ? 1 : 2);
    const auto kept = services::content::find_live_row(*db, *test_case.type, "id", "kept");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ((*kept)["id"].as_text(), "kept");
    EXPECT_EQ(services::content::find_live_row(*db, *test_case.type, "id", "marked").has_value(), !soft);
    EXPECT_FALSE(services::content::find_live_row(*db, *test_case.type, "id", "missing").has_value());
  }
}

}  // namespace
}  // namespace zoral::test
