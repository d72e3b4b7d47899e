// The texts an item is embedded as: chunks of a header line (title, kind, tags) and a piece of
// the item's text, one composer per content type, notes read as plain text. Reads the content
// tables, their tags and person interactions; writes nothing. Lengths count code points.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"

namespace zoral::kg {

inline constexpr std::size_t CHUNK_TARGET_TOKENS = 300;
inline constexpr std::size_t CHARS_PER_TOKEN = 4;
inline constexpr std::size_t CHUNK_TARGET_CHARS = CHUNK_TARGET_TOKENS * CHARS_PER_TOKEN;
inline constexpr std::size_t MIN_TEXT_LENGTH_FOR_EMBEDDING = 20;
inline constexpr std::size_t READ_CHUNK_THRESHOLD = 500;  // words
inline constexpr std::size_t EVENT_DESC_MIN_LENGTH = 30;
inline constexpr std::size_t EVENT_RECURRING_THRESHOLD = 3;

// The item's chunk texts in chunk-index order; empty when there is nothing to embed (a missing
// or deleted row, too little text, a thin or recurring event, a type that is not embedded).
std::vector<std::string> compose_chunks(database::Connection& connection, std::string_view content_type,
                                        const std::string& content_id);

// The parts present, joined by single spaces: title, "[label]", "[tag, tag]", extra.
std::string _build_header(std::string_view label, const std::optional<std::string>& title,
                          const std::vector<std::string>& tags, const std::optional<std::string>& extra);
// The item's user tag names, then its AI tags, as stored.
std::vector<std::string> _get_tags_for_entity(database::Connection& connection, std::string_view content_type,
                                              const std::string& content_id);
// The text packed by paragraphs (blank-line separated) into bodies of about CHUNK_TARGET_CHARS,
// each behind `header`; a paragraph longer than that is first cut at sentence or word ends.
std::vector<std::string> _paragraph_chunk(std::string_view text, const std::string& header);
// Whether the event is worth embedding: neither thin nor one of a recurring series.
bool _should_embed_event(database::Connection& connection, const std::string& event_id);

// Stored note text as plain text: markup removed, character references decoded, every block
// ending in a blank line. Text without markup comes back as it is.
std::string note_plain_text(std::string_view stored);

}  // namespace zoral::kg
