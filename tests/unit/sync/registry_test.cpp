// The synced types' formats against the content type table: a type given a sync rank without a
// format would be queued and never sent, a format without a rank never reached.
#include "sync/items/registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zoral::test {
namespace {

TEST(SyncTypeFormats, EverySyncedTypeHasOneFormatInSyncOrder) {
  const auto& synced = models::synced_content_types();
  const auto& formats = sync::items::type_formats_in_sync_order();
  ASSERT_EQ(formats.size(), synced.size());
  for (std::size_t i = 0; i < synced.size(); ++i) {
    SCOPED_TRACE(std::string(synced[i]->name));
    EXPECT_EQ(formats[i].type, synced[i]);
    EXPECT_NE(formats[i].deserialize, nullptr);
    EXPECT_NE(formats[i].remove, nullptr);
    // Every type but settings travels row by row.
    EXPECT_EQ(formats[i].serialize == nullptr, synced[i] == &models::content_types::settings);
  }
  for (const models::ContentType* type : models::content_types::kAll)
    EXPECT_EQ(sync::items::type_format(type->name) != nullptr, type->sync_rank.has_value()) << type->name;
}

}  // namespace
}  // namespace zoral::test
