// The embedding texts of each content type (see embedding_text.hpp).
#include "kg/embedding_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <functional>
#include <map>

#include "extractor/dom.hpp"
#include "extractor/html_document.hpp"
#include "utils/stored_time.hpp"
#include "utils/text.hpp"

namespace zoral::kg {
namespace {

using database::Connection;

// Turns a stored item into the texts that get embedded. compose_chunks picks a composer by content
// type; the composer reads the item's row, gives up with an empty list when the row or its text
// falls short, and puts a header line in front of the body. Notes, and reads or digests above a
// word limit, go through _paragraph_chunk, which packs the pieces cut by paragraph_pieces; the
// other types become a single chunk. Note markup is first flattened by a walk over the parsed
// tree, whose blank lines then serve as the paragraph borders. Nothing is kept between calls but
// two constant statics.
bool is_ascii_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Counts the steps from blank to non-blank, so a run of blanks separates two words once: "a  b"
// gives 2.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    if (is_ascii_space(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

bool long_enough(std::string_view text) { return utils::code_point_length(text) >= MIN_TEXT_LENGTH_FOR_EMBEDDING; }

std::string single_chunk(std::string_view body, const std::string& header) { return header + "\n" + utils::trim(body); }

// Where a paragraph longer than the target is cut: after the last sentence end in the window,
// else at its last blank, else at the window's end; a cut in the window's first half would
// leave a crumb, so it is not taken.
std::size_t cut_position(std::string_view paragraph) {
  // The target counts code points while the scans below index bytes, hence the conversion. For
  // plain ASCII the window is 1200 bytes and half is 600; with two-byte characters they are 2400
  // and 1200. The caller must pass a paragraph longer than the target.
  const std::size_t window = utils::byte_offset(paragraph, CHUNK_TARGET_CHARS);
  const std::size_t half = window / 2;
  // Here i is the cut itself, just after a blank that follows a sentence mark. Scanning backwards
  // finds the latest such place. An ASCII blank cannot be part of a multi-byte UTF-8 character, so
  // the cut splits none.
  for (std::size_t i = window; i > half + 1; --i)
    if (is_ascii_space(paragraph[i - 1]) && (paragraph[i - 2] == '.' || paragraph[i - 2] == '!' || paragraph[i - 2] == '?'))
      return i;
  for (std::size_t i = window; i > half; --i)
    if (is_ascii_space(paragraph[i - 1])) return i;
  // Reached when the second half has no blank, as in a very long link or a script written without
  // spaces. The window ends between two code points, so this cut is clean too.
  return window;
}

// The text's paragraphs, each cut into pieces of at most the target length.
struct Pieces {
  std::vector<std::string> pieces;
  // Counts non-empty paragraphs, not pieces: one paragraph cut in three still adds 1.
  std::size_t paragraphs = 0;
  bool cut = false;  // some paragraph was longer than the target
};

Pieces paragraph_pieces(std::string_view text) {
  Pieces found;
  // The bound includes text.size() so that an empty rest is still a valid substr start. When no
  // further blank line is found, end becomes the size and start moves past it, which ends the
  // loop.
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = std::min(text.find("\n\n", start), text.size());
    const std::string paragraph = utils::trim(text.substr(start, end - start));
    start = end + 2;
    // Four newlines in a row produce an empty paragraph between two separators; it must not count
    // towards the paragraph total.
    if (paragraph.empty()) continue;
    ++found.paragraphs;
    std::string_view rest = paragraph;
    // Trims the blank that cut_position leaves at a piece's end, and drops a piece that was
    // nothing but blanks.
    const auto keep = [&found](std::string_view piece) {
      if (auto trimmed = utils::trim(piece); !trimmed.empty()) found.pieces.push_back(std::move(trimmed));
    };
    // Every cut is above zero, so the rest shrinks each round. 2500 ASCII letters without a blank
    // give pieces of 1200, 1200 and 100.
    while (utils::code_point_length(rest) > CHUNK_TARGET_CHARS) {
      found.cut = true;
      const auto cut = cut_position(rest);
      keep(rest.substr(0, cut));
      rest = rest.substr(cut);
    }
    keep(rest);
  }
  return found;
}

// The query must take the content id as its one parameter and return a person_name column. Null
// and empty names are dropped after the query's LIMIT, so the list can be shorter than that limit.
std::vector<std::string> attendee_names(Connection& connection, std::string_view sql, const std::string& content_id) {
  std::vector<std::string> names;
  for (const auto& row : connection.query(sql, {content_id}))
    if (auto name = row["person_name"].as_optional_text(); name && !name->empty()) names.push_back(std::move(*name));
  return names;
}

// Folds NULL and the empty string into one "absent" value, so the composers need a single test.
std::optional<std::string> non_empty(const database::Row& row, const char* column) {
  auto value = row[column].as_optional_text();
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::vector<std::string> compose_note(Connection& connection, const std::string& id) {
  const auto row = connection.query_one("SELECT text, title, meeting_id FROM notes WHERE id = ? AND is_deleted = 0", {id});
  if (!row) return {};
  const auto stored = non_empty(*row, "text");
  if (!stored) return {};
  const auto text = note_plain_text(*stored);
  // Measured on the plain text, not the markup: "<p><strong>Hi</strong></p>" is 26 characters as
  // stored but has 2 to embed.
  if (!long_enough(text)) return {};
  const bool meeting = non_empty(*row, "meeting_id").has_value();
  std::optional<std::string> extra;
  if (meeting) {
    const auto names = attendee_names(connection,
                                      "SELECT DISTINCT person_name FROM person_interactions WHERE content_type = 'note'"
                                      " AND content_id = ? AND interaction_type = 'mention' LIMIT 10",
                                      id);
    // With no names the extra part stays unset, which keeps an empty attendee bracket out of the
    // header.
    if (!names.empty()) extra = fmt::format("[attendees: {}]", fmt::join(names, ", "));
  }
  const auto header = _build_header(meeting ? "meeting-note" : "note", non_empty(*row, "title"),
                                    _get_tags_for_entity(connection, "note", id), extra);
  return _paragraph_chunk(text, header);
}

// Reads and digests: paragraphs only above READ_CHUNK_THRESHOLD words.
std::vector<std::string> long_or_single(std::string_view text, const std::string& header) {
  // Exactly 500 words still make a single chunk. Above that, _paragraph_chunk decides, and it too
  // may return one chunk when there are few paragraphs.
  if (word_count(text) > READ_CHUNK_THRESHOLD) return _paragraph_chunk(text, header);
  return {single_chunk(text, header)};
}

std::vector<std::string> compose_read(Connection& connection, const std::string& id) {
  const auto row = connection.query_one("SELECT title, summary FROM reads WHERE id = ? AND is_deleted = 0", {id});
  if (!row) return {};
  const auto summary = non_empty(*row, "summary");
  if (!summary || !long_enough(*summary)) return {};
  return long_or_single(*summary, _build_header("read", non_empty(*row, "title"), _get_tags_for_entity(connection, "read", id), {}));
}

std::vector<std::string> compose_find(Connection& connection, const std::string& id) {
  const auto row = connection.query_one("SELECT name, summary FROM finds WHERE id = ? AND is_deleted = 0", {id});
  if (!row) return {};
  std::vector<std::string> parts;
  // Either column may be absent. With both absent the body is empty and fails the length test
  // below.
  for (const auto* column : {"name", "summary"})
    if (auto value = non_empty(*row, column)) parts.push_back(std::move(*value));
  const auto body = fmt::format("{}", fmt::join(parts, "\n"));
  if (!long_enough(body)) return {};
  return {single_chunk(body, _build_header("find", non_empty(*row, "name"), _get_tags_for_entity(connection, "find", id), {}))};
}

std::vector<std::string> compose_task(Connection& connection, const std::string& id) {
  const auto row = connection.query_one("SELECT text, description FROM tasks WHERE id = ? AND is_deleted = 0", {id});
  if (!row) return {};
  auto body = non_empty(*row, "text");
  // The task's text is required; a description alone yields nothing. The length test comes after
  // joining, so a short text can pass with its description.
  if (!body) return {};
  if (const auto description = non_empty(*row, "description")) *body += "\n" + *description;
  if (!long_enough(*body)) return {};
  return {single_chunk(*body, _build_header("task", std::nullopt, _get_tags_for_entity(connection, "task", id), {}))};
}

std::vector<std::string> compose_event(Connection& connection, const std::string& id) {
  const auto row = connection.query_one("SELECT title, description FROM google_calendar_events WHERE id = ?", {id});
  if (!row) return {};
  const auto title = non_empty(*row, "title");
  // A title is required here, whatever the description holds.
  if (!title) return {};
  std::vector<std::string> parts = {*title};
  if (auto description = non_empty(*row, "description")) parts.push_back(std::move(*description));
  // Attendees go into the body rather than the header, so they count towards the minimum length.
  // Interactions of any type are taken, while a note takes mentions alone.
  const auto names = attendee_names(
      connection, "SELECT DISTINCT person_name FROM person_interactions WHERE content_type = 'event' AND content_id = ? LIMIT 15",
      id);
  if (!names.empty()) parts.push_back(fmt::format("Attendees: {}", fmt::join(names, ", ")));
  const auto body = fmt::format("{}", fmt::join(parts, "\n"));
  if (!long_enough(body)) return {};
  return {single_chunk(body, _build_header("event", title, {}, {}))};
}

std::vector<std::string> compose_digest(Connection& connection, const std::string& id) {
  const auto row = connection.query_one("SELECT headline, content FROM digests WHERE id = ?", {id});
  if (!row) return {};
  const auto content = non_empty(*row, "content");
  if (!content) return {};
  // Tags are removed before both the length test and the word count, so markup does not help a
  // digest pass either.
  const auto text = utils::trim(utils::remove_tags(*content));
  if (!long_enough(text)) return {};
  return long_or_single(text, _build_header("digest", non_empty(*row, "headline"), {}, {}));
}

using Composer = std::vector<std::string> (*)(Connection&, const std::string&);

// A content type is embedded only if it has an entry here; compose_chunks answers an empty list
// for others. The keys are views of string literals, which live as long as the program.
const std::map<std::string_view, Composer>& composers() {
  static const std::map<std::string_view, Composer> by_type = {
      {"note", compose_note},   {"read", compose_read},   {"find", compose_find},
      {"task", compose_task},   {"event", compose_event}, {"digest", compose_digest},
  };
  return by_type;
}

// Appends the text under `node` in document order, with a blank line at each block's ends.
void append_block_text(const GumboNode* root, std::string& out) {
  struct Step {
    const GumboNode* node;
    bool closing;
  };
  std::vector<Step> stack = {{root, false}};
  // Drops trailing spaces, then tops the newlines up to two: "Hi " and "Hi\n" both become
  // "Hi\n\n". Output that is empty or already ends in a blank line gets nothing, so nested blocks
  // that close together leave one gap.
  const auto end_block = [&out] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && !out.ends_with("\n\n")) out += out.ends_with('\n') ? "\n" : "\n\n";
  };
  while (!stack.empty()) {
    const auto [node, closing] = stack.back();
    stack.pop_back();
    if (extractor::is_text(node)) {
      out += node->v.text.text;
      continue;
    }
    if (!extractor::is_element(node)) continue;
    const auto tag = extractor::tag_of(node);
    if (tag == GUMBO_TAG_BR) {
      out += '\n';
      continue;
    }
    const bool block = extractor::is_block_tag(tag);
    if (closing) {
      if (block) end_block();
      continue;
    }
    if (block) end_block();
    // The closing step goes below the children on the stack and so comes up after them. The
    // children are pushed last to first, which makes the first child the next one popped.
    stack.push_back({node, true});
    const auto& children = node->v.element.children;
    for (unsigned i = children.length; i > 0; --i) stack.push_back({static_cast<const GumboNode*>(children.data[i - 1]), false});
  }
}

// Lines trimmed, and every run of blank lines made one.
std::string tidy_lines(std::string_view text) {
  std::string tidy;
  bool blank_pending = false;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    const auto line = utils::trim(text.substr(start, end - start));
    if (line.empty()) {
      // A blank line is only remembered here and written once another line follows, so leading and
      // trailing ones vanish. "a\n\n\n b " becomes "a\n\nb", while a single newline stays single.
      blank_pending = !tidy.empty();
    } else {
      if (!tidy.empty()) tidy += blank_pending ? "\n\n" : "\n";
      tidy += line;
      blank_pending = false;
    }
    start = end + 1;
  }
  return tidy;
}

}  // namespace

std::string note_plain_text(std::string_view stored) {
  // Without "<" or "&" there is no tag or character reference to resolve, so parsing is skipped
  // and the text keeps its own spacing.
  if (stored.find_first_of("<&") == std::string_view::npos) return std::string(stored);
  extractor::MarkupLimits limits;
  limits.flatten_beyond_depth = true;  // every word of a note counts
  const extractor::HtmlDocument document(stored, limits);
  std::string text;
  append_block_text(document.body(), text);
  return tidy_lines(text);
}

// The label is the one part that is unconditional, so a header is never empty. Title "Plan", label
// "note" and tags a and b give "Plan [note] [a, b]".
std::string _build_header(std::string_view label, const std::optional<std::string>& title,
                          const std::vector<std::string>& tags, const std::optional<std::string>& extra) {
  std::vector<std::string> parts;
  if (title && !title->empty()) parts.push_back(*title);
  parts.push_back(fmt::format("[{}]", label));
  if (!tags.empty()) parts.push_back(fmt::format("[{}]", fmt::join(tags, ", ")));
  if (extra) parts.push_back(*extra);
  return fmt::format("{}", fmt::join(parts, " "));
}

std::vector<std::string> _get_tags_for_entity(Connection& connection, std::string_view content_type,
                                              const std::string& content_id) {
  std::vector<std::string> tags;
  // The numbered parameters let two bound values serve both halves of the union. UNION ALL keeps a
  // name found in both tables twice.
  for (const auto& row : connection.query(
           "SELECT t.name AS tag FROM entity_tags et JOIN tags t ON t.id = et.tag_id"
           " WHERE et.entity_type = ?1 AND et.entity_id = ?2"
           " UNION ALL SELECT tag FROM ai_tags WHERE entity_type = ?1 AND entity_id = ?2",
           {content_type, content_id}))
    if (auto tag = row["tag"].as_optional_text()) tags.push_back(std::move(*tag));
  return tags;
}

std::vector<std::string> _paragraph_chunk(std::string_view text, const std::string& header) {
  const auto [pieces, paragraphs, cut] = paragraph_pieces(text);
  // One or two paragraphs within the target stay together even when their sum exceeds it: two of
  // 1000 characters make one chunk.
  if (paragraphs <= 2 && !cut) return {single_chunk(text, header)};
  std::vector<std::string> chunks;
  std::vector<std::string> running;
  std::size_t running_length = 0;
  for (const auto& piece : pieces) {
    const auto length = utils::code_point_length(piece);
    // Fills greedily in text order. Pieces of 500, 600 and 300 give a chunk of the first two
    // (1100), since 1400 would pass 1200, and a second with the third. The header and the blank
    // lines between pieces are not counted, so a chunk can run somewhat over the target.
    if (!running.empty() && running_length + length > CHUNK_TARGET_CHARS) {
      chunks.push_back(fmt::format("{}\n{}", header, fmt::join(running, "\n\n")));
      running.clear();
      running_length = 0;
    }
    running.push_back(piece);
    running_length += length;
  }
  if (!running.empty()) chunks.push_back(fmt::format("{}\n{}", header, fmt::join(running, "\n\n")));
  return chunks;
}

bool _should_embed_event(Connection& connection, const std::string& event_id) {
  const auto row = connection.query_one("SELECT title, description FROM google_calendar_events WHERE id = ?", {event_id});
  if (!row) return false;
  const auto title = utils::trim((*row)["title"].as_optional_text().value_or(""));
  const auto description = utils::trim((*row)["description"].as_optional_text().value_or(""));
  // Both must be thin to reject: a three-word title passes with a 30-character description, and a
  // five-word title passes with none.
  if (utils::code_point_length(description) < EVENT_DESC_MIN_LENGTH && word_count(title) < 5) return false;
  // Without a title there is nothing to match a series by; the description was long enough to get
  // here.
  if (title.empty()) return true;
  static const std::string recurring_query =
      "SELECT count(*) AS n FROM google_calendar_events WHERE title = ? AND " +
      utils::stored_instant_sql("start_time", utils::Offsetless::calendar) + " >= ?";
  // The window has no upper end, so coming events with the same title count, as does this event
  // itself. Two matches are still embedded, three are not.
  const auto since = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) - std::chrono::days(30);
  const auto recurring = connection.query_one(recurring_query, {title, utils::instant_sql_text(since)});
  // count(*) returns a row even when nothing matches, so the result can be read directly.
  return (*recurring)["n"].as_int() < static_cast<std::int64_t>(EVENT_RECURRING_THRESHOLD);
}

std::vector<std::string> compose_chunks(Connection& connection, std::string_view content_type,
                                        const std::string& content_id) {
  // Tested first, so a thin or recurring event costs no attendee query.
  if (content_type == "event" && !_should_embed_event(connection, content_id)) return {};
  const auto composer = composers().find(content_type);
  if (composer == composers().end()) return {};
  return composer->second(connection, content_id);
}

}  // namespace zoral::kg
