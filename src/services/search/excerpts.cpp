// Note excerpts: one byte past the excerpt is read, so that a cut inside a character is seen.
#include "services/search/excerpts.hpp"

#include "utils/text.hpp"

namespace zoral::services::search {

std::string_view excerpt_of(std::string_view text) { return utils::truncate_bytes(text, kExcerptBytes); }

NoteExcerpts::NoteExcerpts(database::Connection& connection) : reader_(connection, "notes", "text") {}

std::string NoteExcerpts::of(std::int64_t rowid) {
  auto text = reader_.read(rowid, kExcerptBytes + 1).value_or("");
  text.resize(excerpt_of(text).size());
  return text;
}

}  // namespace zoral::services::search
