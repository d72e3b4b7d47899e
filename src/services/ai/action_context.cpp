// The context builder: ranked full-text look-ups per kind, tag and entity look-ups by the topic's
// words, then the sectioned text and its cap. Each look-up fails on its own: a failing one gives
// an empty list, so one broken table never empties the whole context.
#include "services/ai/action_context.hpp"

#include <optional>
#include <set>

#include "database/like.hpp"
#include "log/log.hpp"
#include "services/index/fts_query.hpp"
#include "utils/text.hpp"

namespace zoral::services::ai {
namespace {

using database::Connection;

// Builds one text and a small summary from what is stored about a topic. The topic and each focus
// area become full-text expressions whose hits are merged by id, while the topic's separate words
// drive the tag and entity look-ups. Each list is turned into lines, the lines into a headed
// section, and the sections into one text that is capped last. An empty list passes through these
// steps without leaving a heading, which is how a failed look-up drops out. The limits below bound
// each single look-up, not the merged lists.
constexpr std::int64_t kTopicReads = 20;
constexpr std::int64_t kTopicNotes = 10;
constexpr std::int64_t kTopicFinds = 5;
constexpr std::int64_t kFocusReads = 5;
constexpr std::int64_t kFocusNotes = 5;
// Equal to the LIMIT 10 of the tag and entity queries, so raising one alone does not lengthen the
// summary's lists.
constexpr std::size_t kTopCounted = 10;

auto action_context_logger() { return log::get("zoral.services.ai.action_context"); }

// One saved item as the context shows it; `body` is the summary, text or description.
struct ContextItem {
  std::string id;
  std::string title;
  std::string body;
  std::string url;
};

// A tag or entity with the number of its links.
struct CountedName {
  std::string name;
  std::string type;
  std::int64_t count = 0;
};

// Each selects id, title, body and url of live rows matching ?1, best rank first, at most ?2.
constexpr const char* kReadsSql =
    "SELECT r.id, r.title, r.summary AS body, r.url FROM reads_fts JOIN reads AS r ON r.rowid = reads_fts.rowid"
    " WHERE reads_fts MATCH ?1 AND r.is_deleted = 0 ORDER BY reads_fts.rank LIMIT ?2";
// Notes have no address; the NULL url keeps the four columns that search_items reads from each
// query.
constexpr const char* kNotesSql =
    "SELECT n.id, n.title, n.text AS body, NULL AS url FROM notes_fts JOIN notes AS n ON n.rowid = notes_fts.rowid"
    " WHERE notes_fts MATCH ?1 AND n.is_deleted = 0 ORDER BY notes_fts.rank LIMIT ?2";
// A find is shown by its description, else its summary, else its name.
constexpr const char* kFindsSql =
    "SELECT f.id, NULL AS title, COALESCE(NULLIF(f.description, ''), NULLIF(f.summary, ''), f.name) AS body, f.url"
    " FROM finds_fts JOIN finds AS f ON f.rowid = finds_fts.rowid"
    " WHERE finds_fts MATCH ?1 AND f.is_deleted = 0 ORDER BY finds_fts.rank LIMIT ?2";

// The tag and entity look-ups around the name condition (one LIKE per topic word): a plain OR
// list, which SQLite evaluates several times faster than matching against a JSON list per row.
constexpr const char* kTagsHead =
    "SELECT t.name AS name, '' AS type, COUNT(et.tag_id) AS uses FROM tags AS t"
    " LEFT JOIN entity_tags AS et ON et.tag_id = t.id WHERE ";
// The LEFT JOIN keeps a tag without links, and COUNT over the joined column gives it 0. The name
// breaks ties, so equal counts come out in a steady order.
constexpr const char* kTagsTail = " GROUP BY t.name ORDER BY uses DESC, t.name LIMIT 10";
constexpr const char* kEntitiesHead =
    "SELECT e.name AS name, e.entity_type AS type, COUNT(ce.entity_id) AS uses FROM kg_entities AS e"
    " LEFT JOIN kg_content_entities AS ce ON ce.entity_id = e.id WHERE ";
constexpr const char* kEntitiesTail = " GROUP BY e.name, e.entity_type ORDER BY uses DESC, e.name LIMIT 10";

// A NULL column becomes empty text, which the formatting below takes as absent: no title gives
// "Untitled", no url gives no source line.
std::string text_or_empty(const database::Row& row, std::string_view column) {
  return row.text(column).value_or("");
}

// The look-up's items; a failing look-up (or no expression) gives none.
std::vector<ContextItem> search_items(Connection& connection, const char* sql, const std::string& text,
                                      std::int64_t limit) {
  // Text that yields no expression ends here, because an empty MATCH expression is an error in
  // FTS5, not a search without hits.
  const std::string expression = index::build_fts5_query(text);
  if (expression.empty()) return {};
  try {
    // Filled inside the try, so a query that fails midway gives an empty list and not the rows
    // read so far.
    std::vector<ContextItem> items;
    for (const auto& row : connection.query(sql, {expression, limit}))
      items.push_back({text_or_empty(row, "id"), text_or_empty(row, "title"), text_or_empty(row, "body"),
                       text_or_empty(row, "url")});
    return items;
  } catch (const std::exception& error) {
    action_context_logger()->debug("Context search failed: {}", error.what());
    return {};
  }
}

// Appends the items whose id is new, in their order; the first occurrence wins. With a and b
// present, adding b and c leaves a, b, c. `seen` must be the set kept for this same list.
void append_unique(std::vector<ContextItem>& items, std::set<std::string>& seen, std::vector<ContextItem> more) {
  for (auto& item : more)
    if (seen.insert(item.id).second) items.push_back(std::move(item));
}

struct ContextItems {
  std::vector<ContextItem> reads, notes, finds;
};

ContextItems search_saved_content(Connection& connection, const std::string& topic_query,
                                  const std::vector<std::string>& focus_areas) {
  ContextItems found;
  // One set per kind, so an id is compared only with ids of its own kind.
  std::set<std::string> read_ids, note_ids, find_ids;
  append_unique(found.reads, read_ids, search_items(connection, kReadsSql, topic_query, kTopicReads));
  append_unique(found.notes, note_ids, search_items(connection, kNotesSql, topic_query, kTopicNotes));
  append_unique(found.finds, find_ids, search_items(connection, kFindsSql, topic_query, kTopicFinds));
  // Runs after the topic look-ups, so topic hits stay in front and an area only adds what they
  // missed. With two areas there are at most 20 + 2 * 5 = 30 reads and 10 + 2 * 5 = 20 notes.
  // Finds are searched by the topic alone.
  for (const auto& area : focus_areas) {
    append_unique(found.reads, read_ids, search_items(connection, kReadsSql, area, kFocusReads));
    append_unique(found.notes, note_ids, search_items(connection, kNotesSql, area, kFocusNotes));
  }
  return found;
}

// The topic's lower-cased words as "contains" patterns, each once.
database::Params word_patterns(const std::string& topic_query) {
  database::Params patterns;
  std::set<std::string> seen;
  // Lower-cased before the words are compared, so "Rust rust" gives one pattern and not two.
  const std::string words = utils::collapse_spaces(utils::lower_text(topic_query));
  for (std::size_t start = 0; start < words.size();) {
    // The last word has no space after it: find gives npos, and min turns that into the text's
    // length. For "rust async" the words are [0, 4) and [5, 10); start then becomes 11 and the
    // loop ends.
    const std::size_t end = std::min(words.find(' ', start), words.size());
    const std::string word = words.substr(start, end - start);
    if (seen.insert(word).second) patterns.push_back(database::like_contains(word));
    start = end + 1;
  }
  return patterns;
}

std::vector<CountedName> counted_names(Connection& connection, const char* head, std::string_view column,
                                       const char* tail, const database::Params& patterns) {
  // Without a word there is no name condition to put between head and tail, so no query is made.
  if (patterns.empty()) return {};
  try {
    std::vector<CountedName> names;
    // Only the number of patterns shapes the SQL; the words themselves are bound as parameters.
    // The condition is sized from the same list that is bound, which keeps placeholders and values
    // equal in number.
    const std::string sql = head + database::like_any(column, patterns.size()) + tail;
    for (const auto& row : connection.query(sql, patterns))
      names.push_back({text_or_empty(row, "name"), text_or_empty(row, "type"), row["uses"].as_int()});
    return names;
  } catch (const std::exception& error) {
    action_context_logger()->debug("Context look-up failed: {}", error.what());
    return {};
  }
}

// Asks SQLite's own schema table, so a database without the graph table gives no entities without
// a failing query and its log line on every build.
bool has_graph(Connection& connection) {
  return connection.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kg_entities'")
      .has_value();
}

// The limit counts code points and not bytes, so 200 characters of a non-Latin script are kept
// whole although they take more than 200 bytes.
std::string first_chars(std::string_view text) {
  return std::string(utils::truncate_code_points(text, kContextItemChars));
}

std::string title_line(const ContextItem& item) {
  return "- **" + (item.title.empty() ? std::string("Untitled") : item.title) + "**";
}

void add_line_when(std::vector<std::string>& lines, const std::string& value, const std::string& prefix) {
  if (!value.empty()) lines.push_back(prefix + value);
}

// The separator depends on the text so far, not on the position: empty parts at the front add
// none, while an empty part further on still gets one ("a", "", "b" gives "a, , b").
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// Adds nothing for an empty list, so no heading stands without content. `lines` is a copy of its
// own because the heading is inserted into it.
void add_section(std::vector<std::string>& sections, const std::string& heading, std::vector<std::string> lines) {
  if (lines.empty()) return;
  lines.insert(lines.begin(), heading);
  sections.push_back(joined(lines, "\n"));
}

std::vector<std::string> read_lines(const std::vector<ContextItem>& reads) {
  std::vector<std::string> lines;
  for (const auto& read : reads) {
    lines.push_back(title_line(read));
    add_line_when(lines, first_chars(read.body), "  ");
    add_line_when(lines, read.url, "  Source: ");
  }
  return lines;
}

std::vector<std::string> note_lines(const std::vector<ContextItem>& notes) {
  std::vector<std::string> lines;
  for (const auto& note : notes) {
    lines.push_back(title_line(note));
    add_line_when(lines, first_chars(note.body), "  ");
  }
  return lines;
}

// Finds carry no title (their query selects NULL), so the shortened body is the list line itself
// and not an indented line below a bold title.
std::vector<std::string> find_lines(const std::vector<ContextItem>& finds) {
  std::vector<std::string> lines;
  for (const auto& find : finds) {
    lines.push_back("- " + first_chars(find.body));
    add_line_when(lines, find.url, "  Source: ");
  }
  return lines;
}

// The one line of a counted section; nothing when there are no names.
std::vector<std::string> counted_line(const std::vector<CountedName>& names, bool with_type) {
  if (names.empty()) return {};
  std::vector<std::string> parts;
  for (const auto& name : names) {
    // With a type the part reads "Rust (language, 3 mentions)", without one "rust (3)"; an empty
    // type is shown as "unknown".
    const std::string count = std::to_string(name.count);
    parts.push_back(with_type ? name.name + " (" + (name.type.empty() ? "unknown" : name.type) + ", " + count +
                                    " mentions)"
                              : name.name + " (" + count + ")");
  }
  return {joined(parts, ", ")};
}

// A text of exactly 32000 code points is left as it is. A longer one is cut to 32000 and the note
// is added after the cut, so the result is 33 code points over the limit: two line breaks and the
// note's 31.
std::string capped(std::string text) {
  if (utils::code_point_length(text) <= kContextMaxChars) return text;
  return std::string(utils::truncate_code_points(text, kContextMaxChars)) + "\n\n" +
         std::string(kContextTruncatedNote);
}

nlohmann::ordered_json first_names(const std::vector<CountedName>& names) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < names.size() && i < kTopCounted; ++i) list.push_back(names[i].name);
  return list;
}

}  // namespace

ContextSnapshot build_kg_context(Connection& connection, const std::string& topic_query,
                                 const std::vector<std::string>& focus_areas) {
  const ContextItems found = search_saved_content(connection, topic_query, focus_areas);
  // Tags and entities follow the topic's words only; focus areas widen the content search and
  // nothing else.
  const database::Params patterns = word_patterns(topic_query);
  const auto tags = counted_names(connection, kTagsHead, "t.name", kTagsTail, patterns);
  const auto entities = has_graph(connection)
                            ? counted_names(connection, kEntitiesHead, "e.name", kEntitiesTail, patterns)
                            : std::vector<CountedName>{};

  std::vector<std::string> sections;
  add_section(sections, "## Saved Articles", read_lines(found.reads));
  add_section(sections, "## User Notes", note_lines(found.notes));
  add_section(sections, "## Saved Finds", find_lines(found.finds));
  add_section(sections, "## Related Tags", counted_line(tags, false));
  add_section(sections, "## Knowledge Graph Entities", counted_line(entities, true));
  // parse_action_topic compares the result with this exact text to tell that nothing was found, so
  // it must stand alone, without a heading or other words.
  std::string text = sections.empty() ? std::string(kNoContextText) : joined(sections, "\n\n");

  // Counted from the full lists before the text is capped, so the numbers may include items that
  // the cut removed from the text.
  nlohmann::ordered_json summary = {{"articles_count", found.reads.size()},
                                    {"notes_count", found.notes.size()},
                                    {"tags", first_names(tags)},
                                    {"top_entities", first_names(entities)}};
  return {capped(std::move(text)), std::move(summary)};
}

}  // namespace zoral::services::ai
