// How a stored time is read: the rule each stored time column follows for text without a UTC
// offset, and the one reader of stored times, in C++ and as SQL, that every comparison of
// stored times goes through. Reads the local zone (TZ) for the local rule; keeps no state.
//
// The rules, by who writes the column:
//   - SQLite's own clock (datetime('now'), CURRENT_TIMESTAMP, strftime(..., 'now')), the cloud
//     service and Google give UTC: `Offsetless::utc`. Among them: every created_at and updated_at
//     that a schema default or trigger fills (tasks, subtasks, task lists, notes.updated_at,
//     reads.updated_at, finds.updated_at, settings, ai_settings, people), person_interactions
//     .created_at, person_summaries/event_summaries.last_refreshed, actions.next_run_at,
//     digests.generated_at, sync_metadata.last_synced_at and the server timestamps of sync.
//   - Times of the user's content, taken with now_iso (the local time with its offset) or
//     imported as the source's wall time: `Offsetless::local`. Among them: notes.created_at,
//     reads.created_at, finds.created_at, notes.timestamp and digests.delivered_at (local time
//     by design, so that its date is the user's day).
//   - Calendar event times (start_time, end_time): `Offsetless::calendar`: a date-time without an
//     offset is UTC, a bare date (an all-day event) starts at local midnight.
// A time that carries an offset ("Z" included) names that instant under every rule.
//
// SQL reads stored times through this file's own C++ reader, registered on every connection as
// the functions stored_instant(text, rule) and stored_local_date(text, rule) (rule: 'utc',
// 'local' or 'calendar'), so both sides give one answer for every text: a local wall time in a
// daylight-saving gap names the later instant (utils::to_instant), a local time of any year is
// read by that year's zone rules, fractions of a millisecond are cut off, and an instant outside
// the clock's range is held at its edge, while its date stays the one written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/timezone.hpp"

namespace zoral::utils {

enum class Offsetless { utc, local, calendar };

// The rule's name in SQL ('utc', 'local', 'calendar'), and back; nothing for another name.
std::string_view to_string(Offsetless rule);
std::optional<Offsetless> parse_offsetless(std::string_view name);

// The instant a stored time names under its column's rule; nothing when the text is no time.
// Reads every stored form: ISO 8601 with or without offset, "T" or a space, SQLite's clock form,
// and a bare date YYYY-MM-DD (its first moment).
std::optional<Instant> stored_instant(std::string_view text, Offsetless rule);

// The local date (YYYY-MM-DD) of the instant a stored time names under its column's rule; for a
// time outside the clock's range, the date written in it. Nothing when the text is no time.
std::optional<std::string> stored_local_date(std::string_view text, Offsetless rule);

// The local date of the instant `value` names: the date written in it when it has no offset or
// names an instant outside the clock's range.
std::string local_date_of(const DateTime& value);

// SQL: the stored time in the column expression (fixed SQL, never outside text) as an instant,
// written as UTC text YYYY-MM-DDTHH:MM:SS.SSSZ, which sorts in time order; NULL for no time.
// Deterministic under the utc rule, the only one an index may hold (the others read the zone).
std::string stored_instant_sql(std::string_view column, Offsetless rule);

// SQL: whether the stored time in the column expression carries its own offset (or "Z"), so
// that every rule reads it as the same instant.
std::string carries_offset_sql(std::string_view column);

// SQL: stored_local_date of the stored time in the column expression; NULL for no time.
std::string stored_local_date_sql(std::string_view column, Offsetless rule);

// An instant in the form stored_instant_sql writes, for bound comparison values.
std::string instant_sql_text(Instant instant);

// Text bounds on the stored times that name an instant at or after `instant` (written_floor) or
// before it (written_ceiling): every such stored time compares, as text, at or above the floor,
// or below the ceiling. A range condition on the stored column itself, which its index serves,
// ahead of the exact comparison of instants, so that the reader runs on the rows near the bound
// only. Both are dates (YYYY-MM-DD) a few days wider than any offset, written or the zone's,
// can move a wall time from the instant it names. `instant` lies within the clock's range.
std::string written_floor(Instant instant);
std::string written_ceiling(Instant instant);

}  // namespace zoral::utils
