// A small store holding one or more rows of every synced content type with their extras (tags,
// mentions, references, subtasks, contacts, a Google contact link), for the sync item tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "database/connection.hpp"

namespace zoral::test {

// The calendar and the bare rows of its events: every device's own calendar sync makes these.
void seed_sync_calendar(database::Connection& connection);

// seed_sync_calendar, the events' content, and the rows of every other type.
void seed_sync_store(database::Connection& connection);

// (content type, id) of every item of seed_sync_store that makes the same blob on a store it
// is applied to, items that others point at first (tags before the people that carry them).
std::vector<std::pair<std::string, std::string>> sync_store_items();

}  // namespace zoral::test
