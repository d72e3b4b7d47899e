// The bounded part of a hit's note text that its preview and highlight are made from, read
// without loading the rest of a large note (an import can hold tens of megabytes). Reads
// notes.text only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "database/value_prefix.hpp"

namespace zoral::services::search {

// Far beyond any preview and highlight window, and beyond the text of nearly every note written
// by hand, whose hits so read their whole text; for a longer note, a query word that first
// appears further on is not marked, and its hit is highlighted from the text's start.
inline constexpr std::size_t kExcerptBytes = 256 * 1024;

// The excerpt of `text`: the text itself up to kExcerptBytes, else its first kExcerptBytes cut
// back to whole characters.
std::string_view excerpt_of(std::string_view text);

// The excerpts of the notes of one search, on one connection that outlives it (see
// database::ValuePrefixReader: one thread at a time, and a read snapshot while it lives).
class NoteExcerpts {
 public:
  explicit NoteExcerpts(database::Connection& connection);

  // The excerpt of the note with this rowid; empty when no note has it.
  std::string of(std::int64_t rowid);

 private:
  database::ValuePrefixReader reader_;
};

}  // namespace zoral::services::search
