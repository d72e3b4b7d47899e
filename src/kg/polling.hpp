// The runner's two polls: content items changed after the content mark, and items whose AI
// suggestions or tags arrived after the enrichment mark. Reads the six content tables,
// ai_suggestions, entity_tags and the marks; writes nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "kg/records.hpp"
#include "kg/state.hpp"

namespace zoral::kg {

// Every poll compares UTC instants in this one text form, whatever form a table stores.
inline constexpr const char* POLL_TIME_FORMAT = "%Y-%m-%dT%H:%M:%fZ";

// SQL for the stored text of `column` as a UTC instant in POLL_TIME_FORMAT (NULL when it is not a
// time), `modifier` (e.g. ", 'utc'") applied; the poll indexes of migration 081 hold this expression.
std::string utc_instant(std::string_view column, std::string_view modifier = "");

// Items after the content mark in (time, source order, id) order, at most `limit`: notes, reads,
// finds, tasks, events and delivered digests that carry something to extract.
std::vector<ContentItem> poll_new_content(database::Connection& connection, std::size_t limit = 20);
// Items with a summary or tags suggestion, or a user tag, newer than the enrichment mark, in
// (time, type, id) order, each with its newest such time among the oldest rows after the mark
// (a window of a few rows per item), at most `limit`.
std::vector<ContentItem> poll_enriched_content(database::Connection& connection, std::size_t limit = 20);

}  // namespace zoral::kg
