// The field-by-field merge of two versions of one item: which side each field and each element
// of a sub-collection comes from, and that the stamps a push leaves make the same version, when
// it comes back, change nothing.
#include "sync/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zoral::test::sync_merge {
namespace {

using sync::Blob;
using sync::LocalVersion;
using sync::PartStamps;

constexpr auto T1 = "2026-03-01T10:00:01Z";
constexpr auto T2 = "2026-03-01T10:00:02Z";
constexpr auto T3 = "2026-03-01T10:00:03Z";

Blob task(const std::string& title, const std::vector<std::string>& subtask_ids) {
  Blob subtasks = Blob::array();
  for (const auto& id : subtask_ids) subtasks.push_back({{"id", id}, {"text", "do " + id}});
  return {{"content_id", "task-1"}, {"title", title}, {"subtasks", subtasks}};
}

// The stamps this device holds after the service accepted `blob` at `stamp`.
PartStamps held_at(Blob blob, const std::string& stamp) {
  sync::add_part_stamps(std::nullopt, blob);
  return sync::stamps_of_accepted(blob, stamp);
}

// A version as another device with the merge sends it: its parts not in `changed` keep the stamps
// of `base`, the version it last shared, at `base_stamp`.
Blob sent(Blob blob, const Blob& base, const std::string& base_stamp) {
  sync::add_part_stamps(held_at(base, base_stamp), blob);
  return blob;
}

std::vector<std::string> subtask_ids(const Blob& blob) {
  std::vector<std::string> ids;
  for (const auto& subtask : blob.value("subtasks", Blob::array())) ids.push_back(subtask["id"]);
  std::sort(ids.begin(), ids.end());
  return ids;
}

struct MergeCase {
  std::string what;
  Blob local;            // this device's current version; it last shared `base` at T1
  Blob incoming;  // the other device's, stamped T3, built on `base` too
  std::string title;
  std::vector<std::string> subtasks;
  bool push_merged;
};

TEST(SyncMerge, EachSideKeepsWhatOnlyItChangedAndTheLaterStampTakesTheRest) {
  const Blob base = task("Pack", {"s1"});
  const std::vector<MergeCase> cases = {
      {"title changed there, subtask added here", task("Pack", {"s1", "s2"}), task("Pack the bags", {"s1"}), "Pack the bags",
       {"s1", "s2"}, true},
      {"a subtask added on each side", task("Pack", {"s1", "s2"}), task("Pack", {"s1", "s3"}), "Pack",
       {"s1", "s2", "s3"}, true},
      {"a subtask removed there", task("Pack", {"s1"}), task("Pack", {}), "Pack", {}, false},
      {"a subtask removed here", task("Pack", {}), task("Pack the bags", {"s1"}), "Pack the bags", {}, true},
      {"title changed on both: the change not pushed yet is the later", task("Mine", {"s1"}), task("Theirs", {"s1"}),
       "Mine", {"s1"}, true},
      {"nothing changed here: the incoming version", task("Pack", {"s1"}), task("Theirs", {}), "Theirs", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LocalVersion local{c.local, held_at(base, T1), T1, false};
    const auto merged = sync::merge_versions(local, sent(c.incoming, base, T1), T3);
    EXPECT_EQ(merged.blob.value("title", ""), c.title);
    EXPECT_EQ(subtask_ids(merged.blob), c.subtasks);
    EXPECT_EQ(merged.differs_from_incoming, c.push_merged);
  }
}

TEST(SyncMerge, AFieldChangedOnBothTakesTheLaterStamp) {
  const Blob base = task("Pack", {});
  // This device pushed its title at T2; the other device's arrives stamped T1 or T3.
  const LocalVersion local{task("Mine", {}), held_at(task("Mine", {}), T2), T2, false};
  for (const auto& [stamp, title] : {std::pair{T1, "Mine"}, std::pair{T3, "Theirs"}}) {
    SCOPED_TRACE(stamp);
    const auto merged = sync::merge_versions(local, sent(task("Theirs", {}), base, T1), stamp);
    EXPECT_EQ(merged.blob["title"], title);
  }
}

TEST(SyncMerge, OneStampOnBothSidesHasOneWinnerWhicheverSideMerges) {
  const Blob base = task("Pack", {});
  const Blob a = task("From A", {}), b = task("From B", {});
  const auto on_a = sync::merge_versions({a, held_at(a, T2), T2, false}, sent(b, base, T1), T2);
  const auto on_b = sync::merge_versions({b, held_at(b, T2), T2, false}, sent(a, base, T1), T2);
  EXPECT_EQ(on_a.blob["title"], on_b.blob["title"]);
}

TEST(SyncMerge, WithNoChangeOfTheUserWaitingWhatDiffersHereYieldsToALaterStamp) {
  // Shared at T1; since then this device's copy differs without a change of the user's (a side
  // effect of another item's pulled change), so it counts as the version shared at T1.
  const Blob base = task("Pack", {"s1"}), here = task("Pack (cleared)", {});
  const LocalVersion local{here, sync::stamps_as_last_shared(here, held_at(base, T1), T1), T1, false};
  struct Case {
    std::string what;
    Blob incoming;  // stamped T3, built on `base`
    std::string title;
    std::vector<std::string> subtasks;
  };
  const std::vector<Case> cases = {
      {"changed there later: theirs", task("Pack the bags", {"s1", "s2"}), "Pack the bags", {"s2"}},
      {"not changed there: this device's copy stays, nothing goes out", base, "Pack (cleared)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto merged = sync::merge_versions(local, sent(c.incoming, base, T1), T3);
    EXPECT_EQ(merged.blob.value("title", ""), c.title);
    EXPECT_EQ(subtask_ids(merged.blob), c.subtasks);
    EXPECT_FALSE(merged.differs_from_incoming);
  }
}

Blob with_subtask_text(Blob blob, const std::string& text) {
  blob["subtasks"][0]["text"] = text;
  return blob;
}

TEST(SyncMerge, WithAChangeOfTheUserWaitingOnlyThePartsItTouchedBeatALaterStamp) {
  // Shared at T1; here the user retitled the task, and a side effect removed subtask s1.
  const Blob base = task("Pack", {"s1"}), side_effect = task("Pack", {}), here = task("Pack now", {});
  const sync::PartKeys touched = sync::parts_changed_between(side_effect, here);
  EXPECT_EQ(touched, sync::PartKeys{"title"});
  const LocalVersion local{here, sync::stamps_as_last_shared(here, held_at(base, T1), T1, touched), T1, true};
  struct Case {
    std::string what;
    Blob incoming;  // stamped T3, built on `base`
    std::vector<std::string> subtasks;
  };
  const std::vector<Case> cases = {
      {"the untouched subtask changed there later: theirs", with_subtask_text(base, "do s1 first"), {"s1"}},
      {"not changed there: this device's copy stays", base, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto merged = sync::merge_versions(local, sent(c.incoming, base, T1), T3);
    EXPECT_EQ(merged.blob.value("title", ""), "Pack now");
    EXPECT_EQ(subtask_ids(merged.blob), c.subtasks);
  }

  // Going out, the untouched removal keeps the stamp it was shared at; the title is new.
  Blob outgoing = here;
  PartStamps marked = sync::stamps_as_last_shared(here, held_at(base, T1), "", touched);
  sync::add_part_stamps(marked, outgoing);
  EXPECT_TRUE(outgoing["field_stamps"]["title"].is_null());
  EXPECT_EQ(outgoing["removed_parts"]["subtasks/s1"], T1);
}

TEST(SyncMerge, TheVersionAPushLeftChangesNothingWhenItComesBack) {
  Blob pushed = task("Pack", {"s1", "s2"});
  sync::add_part_stamps(held_at(task("Pack", {"s1"}), T1), pushed);
  const PartStamps held = sync::stamps_of_accepted(pushed, T2);
  const auto merged = sync::merge_versions({task("Pack", {"s1", "s2"}), held, T2, false}, pushed, T2);
  EXPECT_FALSE(merged.changes_local);
  EXPECT_FALSE(merged.differs_from_incoming);
  EXPECT_EQ(sync::stamps_after_merge(merged, held, task("Pack", {"s1", "s2"})), held);
}

}  // namespace
}  // namespace zoral::test::sync_merge
