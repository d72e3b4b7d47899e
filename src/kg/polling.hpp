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

// Every poll compares the instants its columns name, in the one text form of
// utils::stored_instant_sql, whatever form a table stores; the marks hold that form too.

// Items after the content mark in (time, source order, id) order, at most `limit`: notes, reads,
// finds, tasks, events and delivered digests that carry something to extract.
std::vector<ContentItem> poll_new_content(database::Connection& connection, std::size_t limit = 20);
// Items with a summary or tags suggestion, or a user tag, newer than the enrichment mark, in
// (time, type, id) order, each with its newest such time among the oldest rows after the mark
// (a window of a few rows per item), at most `limit`.
std::vector<ContentItem> poll_enriched_content(database::Connection& connection, std::size_t limit = 20);

}  // namespace zoral::kg
