// The per-kind counters of what the pull decided on its own, and their once-per-pass log lines.
#include "sync/pull_events.hpp"

#include "log/log.hpp"

namespace zoral::sync {

std::string_view pull_event_name(PullEvent event) {
  switch (event) {
    case PullEvent::tag_created: return "tag_created";
    case PullEvent::tag_recreated: return "tag_recreated";
    case PullEvent::tags_merged: return "tags_merged";
    case PullEvent::tag_dropped: return "tag_dropped";
    case PullEvent::tag_resolved_by_name: return "tag_resolved_by_name";
    case PullEvent::tag_links_kept: return "tag_links_kept";
    case PullEvent::item_skipped: return "item_skipped";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new kind lacks its name.
  return "unknown";
}

void record_pull_event(database::Connection& connection, PullEvent event) {
  // The upsert needs a unique `kind`: the first event inserts a count of 1, later ones add to it
  // in place and leave `since` as it stands.
  connection.execute(
      "INSERT INTO sync_pull_events (kind, count) VALUES (?, 1) ON CONFLICT (kind) DO UPDATE SET count = count + 1",
      {pull_event_name(event)});
}

PullEventCounts read_pull_events(database::Connection& connection) {
  PullEventCounts counts;
  // A kind not yet counted has no row, so it is missing from the map rather than present with 0.
  connection.for_each_row("SELECT kind, count, since FROM sync_pull_events", {}, [&](const database::RowView& row) {
    counts.emplace(std::string(row.text(0)), PullEventCount{row.integer(1), std::string(row.text(2))});
  });
  return counts;
}

void log_pass_events(const PullEventCounts& before, const PullEventCounts& after) {
  for (const auto& [kind, now] : after) {
    const auto earlier = before.find(kind);
    // A kind missing from `before` started at 0: 3 then 5 gives 2, absent then 4 gives 4.
    const std::int64_t grown = now.count - (earlier == before.end() ? 0 : earlier->second.count);
    if (grown > 0) log::get("zoral.sync.pull")->warn("[SyncV2] Pull pass: {} {} (since {}: {})", grown, kind, now.since, now.count);
  }
}

}  // namespace zoral::sync
