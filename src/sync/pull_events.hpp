// What the pull decided on its own while applying other devices' changes (a tag it had to
// create, bring back, merge or drop, a tag found by name alone, an item skipped): counted per
// kind in sync_pull_events for the status route, and logged once per kind and pass.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace zoral::sync {

enum class PullEvent {
  tag_created,
  tag_recreated,
  tags_merged,
  tag_dropped,
  tag_resolved_by_name,
  tag_links_kept,  // links made here before their item arrived, kept and sent with it
  item_skipped
};

// The kind's name in the table, the status reply and the log.
std::string_view pull_event_name(PullEvent event);

// Counts one event on `connection`, inside the caller's transaction: an item that fails and
// rolls back takes its events with it.
void record_pull_event(database::Connection& connection, PullEvent event);

struct PullEventCount {
  std::int64_t count = 0;
  std::string since;  // UTC, YYYY-MM-DDTHH:MM:SSZ: when the kind was first counted
};

// Every kind counted so far, by name.
using PullEventCounts = std::map<std::string, PullEventCount>;
PullEventCounts read_pull_events(database::Connection& connection);

// Logs one WARNING per kind whose count grew from `before` to `after`, with the growth.
void log_pass_events(const PullEventCounts& before, const PullEventCounts& after);

}  // namespace zoral::sync
