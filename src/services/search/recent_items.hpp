// The newest items of one content type within a time window: what the user added lately, read
// by the instant each item's time column names (whatever form and zone a row was written in).
// Reads digests, calendar events, finds, notes, reads and tasks; writes nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "database/connection.hpp"
#include "models/content_types.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::search {

// At most `limit` live items of `type` whose time column names an instant at or after `since`,
// the newest first by that instant. Rows of id, at (the time column as stored: generated_at of a
// digest, start_time of an event, created_at otherwise), instant (that time as
// utils::instant_sql_text writes it) and title, and of the type's own columns: preview (at most
// 200 code points of a digest's content, a note's or read's summary, a find's or task's
// description); start_time, end_time and location of an event; url of a find; date of a
// note; source_domain of a read; due_date, priority and is_completed of a current task. Any type
// but these six throws std::invalid_argument; a missing table throws as SQLite does.
std::vector<database::Row> newest_items(database::Connection& connection, const models::ContentType& type,
                                        utils::Instant since, std::int64_t limit);

}  // namespace zoral::services::search
