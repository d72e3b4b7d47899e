// The content type table against the schema the migrations build: a misspelt table, index or
// column there would only show when a sync, snapshot or search reached that type.
#include "models/content_types.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

// sqlite_master also lists indexes, views and triggers, and the query does not filter by kind, so
// the same check serves a table and an fts_index.
bool has_table(MigratedDatabase& db, std::string_view name) {
  return db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = ?", {std::string(name)}) == 1;
}

bool has_column(MigratedDatabase& db, std::string_view table, std::string_view column) {
  return db.count("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {std::string(table), std::string(column)}) == 1;
}

TEST(ContentTypes, EachTypeNamesWhatTheMigratedSchemaHolds) {
  MigratedDatabase db;
  for (const models::ContentType* type : models::content_types::kAll) {
    SCOPED_TRACE(std::string(type->name));
    EXPECT_TRUE(has_table(db, type->table));
    EXPECT_TRUE(type->fts_index.empty() || has_table(db, type->fts_index));
    // Equality checks both ways: a table that has is_deleted while its type denies soft_delete
    // fails too.
    EXPECT_EQ(has_column(db, type->table, "is_deleted"), type->soft_delete);
    EXPECT_TRUE(type->date_column.empty() || has_column(db, type->table, type->date_column));
    EXPECT_TRUE(type->title_column.empty() || has_column(db, type->table, type->title_column));
    EXPECT_EQ(has_column(db, type->table, "folder_id"), type->in_folders);
    // Pointers are compared, so two entries sharing a name fail for at least one of them.
    EXPECT_EQ(models::find_content_type(type->name), type);
  }
  EXPECT_EQ(models::find_content_type("notes"), nullptr);
}

TEST(ContentTypes, SyncedTypesHaveDistinctRanksAndSnapshotKeys) {
  const auto& synced = models::synced_content_types();
  std::set<std::string_view> keys;
  for (std::size_t rank = 0; rank < synced.size(); ++rank) {
    // The rank must be the entry's place, so ranks run from 0 without gaps or repeats.
    EXPECT_EQ(synced[rank]->sync_rank, static_cast<int>(rank)) << synced[rank]->name;
    EXPECT_TRUE(keys.insert(synced[rank]->snapshot_key).second) << synced[rank]->name;
  }
}

}  // namespace
}  // namespace zoral::test
