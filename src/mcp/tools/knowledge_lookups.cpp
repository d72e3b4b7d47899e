// The knowledge lookups: `get_entity_context` finds an entity of the knowledge graph by name and
// shows its aliases, threads, recent content and co-occurring entities; `get_related_content`
// shows an item's stored similar items, the items sharing its entities and its threads' items.
// Reads through the graph's look-ups, the people service and the content titles; writes nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kg/lookups.hpp"
#include "mcp/item_titles.hpp"
#include "mcp/registry.hpp"
#include "mcp/reply_text.hpp"
#include "services/people/people.hpp"
#include "utils/text.hpp"

namespace zoral::mcp {
namespace {

using database::Row;
using kg::ContentKey;

// Answers two questions from the knowledge graph: what is known about a named entity, and what
// surrounds a given item. The entity look-up resolves a name to one row, or replies with a list of
// choices when no match clearly leads, and then builds its reply as a vector of lines filled by
// the `add_` helpers. The item look-up builds up to three sections in a fixed order, and these
// share one set of shown keys so that an item appears under the first section that takes it. Both
// check that the entity table exists before any graph query, and both pass content titles through
// the connection's permissions.
constexpr std::int64_t kMatchLimit = 10;
// Lower than the ten matches read, so an ambiguous name lists its first eight matches at most.
constexpr std::size_t kListedMatches = 8;
constexpr std::int64_t kRecentContent = 15;
constexpr std::int64_t kCoOccurring = 10;
// A `std::size_t`, unlike most limits here, because `std::min` compares it with a vector's size
// and needs both arguments of one type.
constexpr std::size_t kContextEntities = 10;
// The default and the maximum are also written out in the tool's description and its `limit`
// property, so keep the three in step.
constexpr std::int64_t kDefaultRelatedLimit = 15;
constexpr std::int64_t kMaxRelatedLimit = 30;
constexpr const char* kNotAvailable =
    "Knowledge Graph is not available yet. The graph activates automatically once you have enough content.";

// A null count reads as 0, so callers can compare and print it without a check of their own.
std::int64_t int_of(const Row& row, std::string_view column) { return row[column].as_optional_int().value_or(0); }

// "{n}. [{TYPE}] "{title}"{tail} — ID: `{id}`"
std::string item_line(std::size_t number, const ContentKey& key, const std::string& title, const std::string& tail) {
  // The tail must bring its own leading space. Number 3, type `note`, title `Plan`, id `abc` and
  // tail ` — similarity: 0.87` give: 3. [NOTE] "Plan" — similarity: 0.87 — ID: `abc`.
  return std::to_string(number) + ". [" + upper_ascii(key.type) + "] \"" + title + "\"" + tail + " — ID: `" + key.id +
         "`";
}

// "- **Threads**: "A", "B" (archived)" from rows of name and status.
std::string threads_line(const std::vector<Row>& threads) {
  std::vector<std::string> shown;
  for (const auto& thread : threads) {
    std::string entry = "\"" + column_text(thread, "name") + "\"";
    // Only the exact status `active` goes unmarked; other statuses are shown in brackets after the
    // name.
    if (const auto status = column_text(thread, "status"); status != "active") entry += " (" + status + ")";
    shown.push_back(std::move(entry));
  }
  return "- **Threads**: " + join(shown, ", ");
}

// ---- get_entity_context -------------------------------------------------------------------

std::string no_entity_reply(const std::string& name) {
  return reply_of({"No entity found matching '" + name + "'.", "", "Try:", "- A different spelling or alias",
                   "- Removing the entity_type filter", "- Using `search` to find content first"});
}

// Compares just the first two matches, so it depends on the order the look-up returns. The first
// wins outright with at least three times the mentions of the second: 30 against 10 is clear, 29
// against 10 is ambiguous. Two matches with 0 mentions count as clear, since 0 < 0 is false, and
// the first is taken.
bool is_ambiguous(const std::vector<Row>& matches) {
  return matches.size() >= 2 && int_of(matches[0], "mention_count") < 3 * int_of(matches[1], "mention_count");
}

std::string ambiguity_reply(const std::string& name, const std::vector<Row>& matches) {
  std::vector<std::string> lines = {"## Multiple matches for '" + name + "'", "", "Please specify which entity you mean:", ""};
  for (std::size_t i = 0; i < matches.size() && i < kListedMatches; ++i) {
    const auto& match = matches[i];
    lines.push_back("- **" + column_text(match, "name") + "** (" + column_text(match, "entity_type") + ") — " +
                    std::to_string(int_of(match, "mention_count")) + " mentions — ID: `" + column_text(match, "id") + "`");
  }
  lines.insert(lines.end(), {"", "Tip: Use `entity_type` to filter, or use the full name."});
  return reply_of(std::move(lines));
}

// "- **Zoral contact**: {name} ({role} at {company})" for a live person the connection may read.
std::optional<std::string> contact_line(database::Connection& db, const Row& entity, const ConnectionPermissions& rights) {
  const auto person_id = entity.text("zoral_person_id");
  // The permission is tested before the person is read, so a connection without the right to
  // people causes no people query here.
  if (!present(person_id) || !rights.can_read("person")) return std::nullopt;
  // The entity may still point to a person who is no longer live; the line is then left out
  // instead of failing the reply.
  const auto person = services::people::get_live_person_row(db, *person_id);
  if (!person) return std::nullopt;
  const auto role = person->text("role");
  const auto company = person->text("company");
  std::string line = "- **Zoral contact**: " + column_text(*person, "name");
  // Role and company are each optional, which gives four endings: "(Editor at Acme)", "(Editor)",
  // "(at Acme)" or none.
  if (present(role) && present(company)) {
    line += " (" + *role + " at " + *company + ")";
  } else if (present(role)) {
    line += " (" + *role + ")";
  } else if (present(company)) {
    line += " (at " + *company + ")";
  }
  return line;
}

void add_entity_facts(std::vector<std::string>& lines, database::Connection& db, const Row& entity,
                      const ConnectionPermissions& rights) {
  const std::string id = column_text(entity, "id");
  lines.push_back("## Entity: \"" + column_text(entity, "name") + "\" (" + column_text(entity, "entity_type") + ")");
  // Ten characters is the length of a YYYY-MM-DD date, so the time part of a longer timestamp is
  // cut off.
  lines.push_back("- **Mentions**: " + std::to_string(int_of(entity, "mention_count")) +
                  " | **First seen**: " + first_chars(entity.text("first_seen_at"), 10) +
                  " | **Last seen**: " + first_chars(entity.text("last_seen_at"), 10));
  // Not every store's entity table has a description column.
  if (const auto* description = entity.find("description"); description && description->is_text()) {
    if (!description->as_text().empty()) lines.push_back("- **Description**: " + description->as_text());
  }
  std::vector<std::string> aliases;
  for (const auto& alias : kg::get_entity_aliases(db, id))
    aliases.push_back(column_text(alias, "alias"));
  if (!aliases.empty()) lines.push_back("- **Also known as**: " + join(aliases, ", "));
  // Absent for an entity without a linked person, for a person who is not live and for a
  // connection that may not read people.
  if (auto contact = contact_line(db, entity, rights)) lines.push_back(std::move(*contact));
  const auto threads = kg::get_entity_threads(db, id);
  if (!threads.empty()) lines.push_back(threads_line(threads));
}

void add_recent_content(std::vector<std::string>& lines, database::Connection& db, const std::string& entity_id,
                        const ConnectionPermissions& rights) {
  // The heading shows this full count, while the list is capped separately: with 40 items the
  // heading says 40 and at most 15 are listed.
  const std::int64_t count = kg::count_entity_items(db, entity_id);
  if (count == 0) return;
  lines.insert(lines.end(), {"", "### Recent content (" + std::to_string(count) + " items)", ""});
  const auto associations = kg::get_entity_items(db, entity_id, kRecentContent);
  for (std::size_t i = 0; i < associations.size(); ++i) {
    const ContentKey key{column_text(associations[i], "content_type"), column_text(associations[i], "content_id")};
    const auto title = readable_title(db, rights, key.type, key.id);
    // Numbers follow the position in the query result, so if the second of three rows has no title
    // the list reads 1, 3. `Section` below numbers its lines without such gaps.
    if (!title) continue;  // its number stays taken
    const auto date = associations[i].text("content_date");
    lines.push_back(item_line(i + 1, key, *title, present(date) ? " (" + first_chars(date, 10) + ")" : ""));
  }
}

void add_co_occurring(std::vector<std::string>& lines, database::Connection& db, const std::string& entity_id) {
  const auto related = kg::get_co_occurring_entities(db, entity_id, kCoOccurring);
  // Returns before the heading is added, so an entity without companions leaves no empty section.
  if (related.empty()) return;
  lines.insert(lines.end(), {"", "### Co-occurring concepts", ""});
  for (const auto& other : related) {
    lines.push_back("- " + column_text(other, "name") + " (" + column_text(other, "entity_type") + ", " +
                    std::to_string(int_of(other, "evidence_count")) + " co-occurrences)");
  }
}

std::string handle_get_entity_context(const Arguments& arguments, ToolContext& context) {
  const std::string name = arguments.text("name");
  if (name.empty()) return "Please provide an entity name to look up.";
  const std::string type = arguments.text("entity_type");
  auto& db = context.db();
  // Has to precede the look-ups below, which query the graph; without the table the caller gets an
  // explanation in place of a database error.
  if (!kg::has_entity_table(db)) return kNotAvailable;

  // Only the query uses the lowered name. The replies below quote the name as the caller typed it.
  const auto matches = kg::find_entities_by_name(db, utils::lower_text(name), type, kMatchLimit);
  if (matches.empty()) return no_entity_reply(name);
  // Checked before anything more is read, so an unclear name costs a single look-up and the caller
  // can choose by type or full name.
  if (is_ambiguous(matches)) return ambiguity_reply(name, matches);
  // The match supplies only the id; the facts come from this second read. The row can be gone by
  // then, hence the check that follows.
  const auto entity = kg::get_entity_row(db, column_text(matches[0], "id"));
  if (!entity) return "Entity not found.";

  const std::string id = column_text(*entity, "id");
  std::vector<std::string> lines;
  add_entity_facts(lines, db, *entity, context.permissions);
  add_recent_content(lines, db, id, context.permissions);
  add_co_occurring(lines, db, id);
  lines.insert(lines.end(), {"", "---",
                             "Use `get_note`/`get_read`/`get_find` with an ID for full content. Use "
                             "`get_related_content` with a content type and ID for deeper exploration."});
  return reply_of(std::move(lines));
}

// ---- get_related_content ------------------------------------------------------------------

// The numbered lines of one section: candidates already shown or without title are skipped, the
// rest join the shown keys, numbered from 1, until `limit` are taken.
class Section {
 public:
  // Keeps references to the connection, the permissions and the shown keys, so all three must
  // outlive the section. `limit` must not be negative, because the cast to an unsigned type would
  // turn it into a huge number.
  Section(database::Connection& db, const ConnectionPermissions& rights, std::set<ContentKey>& shown, std::int64_t limit)
      : db_(db), rights_(rights), shown_(shown), limit_(static_cast<std::size_t>(limit)) {}

  void offer(const ContentKey& key, const std::string& tail) {
    // The cheap tests come first, so a full section or a repeated key does not cost a title
    // look-up.
    if (full() || shown_.contains(key)) return;
    const auto title = readable_title(db_, rights_, key.type, key.id);
    if (!title) return;
    // The key is recorded only once a title was found and the line is certain. Since the set is
    // shared, later sections then pass this item over.
    shown_.insert(key);
    // The number comes from the lines kept so far, so skipped candidates leave no gap.
    lines_.push_back(item_line(lines_.size() + 1, key, *title, tail));
  }

  // With a limit of 0 this holds from the start and the section stays empty.
  bool full() const { return lines_.size() >= limit_; }

  // The heading, the lines and an empty line, when there are any lines.
  void append_to(std::vector<std::string>& out, const std::string& heading) const {
    if (lines_.empty()) return;
    out.insert(out.end(), {heading, ""});
    out.insert(out.end(), lines_.begin(), lines_.end());
    out.emplace_back();
  }

  bool empty() const { return lines_.empty(); }

 private:
  database::Connection& db_;
  const ConnectionPermissions& rights_;
  // One set for the whole reply, owned by the handler and written by each section in turn. A copy
  // here would let the same item appear in several sections.
  std::set<ContentKey>& shown_;
  std::size_t limit_;
  std::vector<std::string> lines_;
};

ContentKey key_of(const Row& row, std::string_view type_column, std::string_view id_column) {
  return {column_text(row, type_column), column_text(row, id_column)};
}

std::string similarity_tail(const Row& row) {
  const auto& value = row["similarity"];
  // The column may hold an integer as well as a real number, so a stored 1 is converted first and
  // prints as 1.00, while 0.876 prints as 0.88.
  const double similarity = value.is_int() ? static_cast<double>(value.as_int()) : value.as_double();
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", similarity);
  return std::string(" — similarity: ") + text;
}

// Asks the graph for no more than `limit` rows, so a row skipped for want of a title is not
// replaced and the section can end up shorter than the limit. Returning by value is fine although
// the section holds references, since they refer to the caller's objects.
Section most_similar(database::Connection& db, const ConnectionPermissions& rights, const ContentKey& item,
                     std::set<ContentKey>& shown, std::int64_t limit) {
  Section section(db, rights, shown, limit);
  for (const auto& row : kg::get_similar_items(db, item, limit))
    section.offer(key_of(row, "target_type", "target_id"), similarity_tail(row));
  return section;
}

Section shared_concepts(database::Connection& db, const ConnectionPermissions& rights, const ContentKey& item,
                        std::set<ContentKey>& shown, std::int64_t limit) {
  Section section(db, rights, shown, limit);
  // The shown keys go into the query too, so they must already include the item itself and
  // whatever the similar section took. `offer` checks them again for each row.
  for (const auto& row : kg::get_items_sharing_entities(db, item, shown, limit))
    section.offer(key_of(row, "content_type", "content_id"), " — " + std::to_string(int_of(row, "shared")) + " shared concepts");
  return section;
}

Section same_threads(database::Connection& db, const ConnectionPermissions& rights, const ContentKey& item,
                     std::set<ContentKey>& shown, std::int64_t limit) {
  Section section(db, rights, shown, limit);
  // Twice the limit read: items already shown or without a title are passed over.
  for (const auto& row : kg::get_items_of_same_threads(db, item, 2 * limit)) {
    section.offer(key_of(row, "content_type", "content_id"), " — thread: \"" + column_text(row, "name") + "\"");
    // Stops once the section is full. With a limit of 15 the query asks for 30 rows, and if none
    // is skipped the loop ends after the fifteenth.
    if (section.full()) break;
  }
  return section;
}

std::string handle_get_related_content(const Arguments& arguments, ToolContext& context) {
  const ContentKey item{arguments.text("content_type"), arguments.text("content_id")};
  const std::int64_t limit = arguments.limit("limit", kDefaultRelatedLimit, kMaxRelatedLimit);
  if (item.type.empty() || item.id.empty()) return "Please provide both content_type and content_id.";
  auto& db = context.db();
  if (!kg::has_entity_table(db)) return kNotAvailable;
  const auto& rights = context.permissions;
  // Serves as the check on the item as well as the source of its title. Without a title the reply
  // is the same whatever the cause, and no graph data about the item is read.
  const auto title = readable_title(db, rights, item.type, item.id);
  if (!title) return "No " + item.type + " found with ID '" + item.id + "'.";

  std::vector<std::string> lines = {"## Related content for [" + upper_ascii(item.type) + "] \"" + *title + "\"", ""};
  // Threads and entities are read before the sections because they also decide which of them run:
  // no entities means no shared concepts query, and no threads means no thread query.
  const auto threads = kg::get_item_threads(db, item);
  std::vector<std::string> entities;
  for (const auto& entity : kg::get_item_entities(db, item))
    entities.push_back(column_text(entity, "name") + " (" + column_text(entity, "entity_type") + ")");
  if (!threads.empty() || !entities.empty()) {
    lines.insert(lines.end(), {"### Context", ""});
    if (!threads.empty()) lines.push_back(threads_line(threads));
    if (!entities.empty()) {
      // `std::min` keeps the resize from padding a short list with empty strings. At least one
      // entry remains, so the later `entities.empty()` tests still tell whether the item had
      // entities.
      entities.resize(std::min(entities.size(), kContextEntities));
      lines.push_back("- **Entities**: " + join(entities, ", "));
    }
    lines.emplace_back();
  }

  // Starts with the item itself, so it cannot be listed as related to itself.
  std::set<ContentKey> shown = {item};
  // The order of the three sections sets their priority. An item that is both similar and in the
  // same thread is shown here and left out of the thread section.
  const auto similar = most_similar(db, rights, item, shown, limit);
  similar.append_to(lines, "### Most similar (by content)");
  if (!entities.empty()) shared_concepts(db, rights, item, shown, limit).append_to(lines, "### Shared concepts");
  if (!threads.empty()) same_threads(db, rights, item, shown, limit).append_to(lines, "### Same threads");
  // True only when neither the context block nor any section was printed. An item with threads or
  // entities but no related items keeps its context block and does not get this message.
  if (similar.empty() && threads.empty() && entities.empty()) {
    lines.insert(lines.end(), {"No related content found yet. This item may not have been processed by the "
                               "Knowledge Graph yet.",
                               ""});
  }
  lines.insert(lines.end(), {"---", "Use `get_note`/`get_read`/`get_find` with an ID for full content. Use "
                                    "`get_entity_context` to explore a specific concept."});
  return reply_of(std::move(lines));
}

// ---- descriptors --------------------------------------------------------------------------

constexpr const char* kEntityContextDescription =
    "Look up a person, topic, company, tool, project, or location in the user's Knowledge Graph.\n"
    "\n"
    "Returns all content mentioning the entity, the threads it belongs to, its aliases and the "
    "concepts that co-occur with it.\n"
    "\n"
    "**When to use:**\n"
    "- \"What do I know about machine learning?\" → get_entity_context(name=\"machine learning\")\n"
    "- \"What have I discussed with Sarah?\" → get_entity_context(name=\"Sarah\")\n"
    "- \"Which projects involve Figma?\" → get_entity_context(name=\"Figma\")\n"
    "\n"
    "**Input:**\n"
    "- name: the entity name (matched loosely against names and aliases)\n"
    "- entity_type: optional filter to disambiguate (person, company, topic, tool, project, location)\n"
    "\n"
    "**Follows up with:** get_note, get_read, get_find, get_related_content\n";

// The limits and type names are repeated in the descriptor below, and the handler reads the
// arguments by the names given here, so a rename has to reach all three.
constexpr const char* kRelatedContentDescription =
    "Find content related to a specific item via semantic similarity, shared concepts, and thread connections.\n"
    "\n"
    "Use after search results to explore around one item. Returns:\n"
    "- Most similar items (by pre-computed embedding similarity)\n"
    "- Items sharing concepts (the same people, topics or tools)\n"
    "- Items in the same threads\n"
    "\n"
    "**When to use:**\n"
    "- A search found one relevant note and you want everything around it\n"
    "- You want background for an article the user saved\n"
    "- You want to see which threads a task or event belongs to\n"
    "\n"
    "**Input:**\n"
    "- content_type: \"note\", \"read\", \"find\", \"task\" or \"event\"\n"
    "- content_id: the item's ID\n"
    "- limit: max items per section (default 15, max 30)\n";

using services::mcp::Counter;

// The schemas mark `name`, and `content_type` with `content_id`, as required, yet the handlers
// test for empty values themselves and answer with a plain sentence.
const ToolGroup knowledge_lookup_tools({
    {6,
     tool_descriptor("get_entity_context", kEntityContextDescription,
                     {{"name", text_property("Entity name to look up (fuzzy matched against names and aliases)")},
                      {"entity_type", choice_property({"person", "company", "topic", "tool", "project", "location"},
                                                      "Optional type filter to disambiguate")}},
                     {"name"}),
     handle_get_entity_context, {"find", "note", "read"}, std::nullopt, Counter::total_reads},
    {7,
     tool_descriptor("get_related_content", kRelatedContentDescription,
                     {{"content_type", choice_property({"note", "read", "find", "task", "event"}, "The content type of the item")},
                      {"content_id", text_property("The content item's ID")},
                      {"limit", integer_property("Max related items per section (default: 15, max: 30)")}},
                     {"content_type", "content_id"}),
     handle_get_related_content, {"find", "note", "read"}, std::nullopt, Counter::total_reads},
});

}  // namespace
}  // namespace zoral::mcp
