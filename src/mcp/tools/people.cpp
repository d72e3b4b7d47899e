// The `get_person_context` tool: one person found by id or name, with the AI summary of the
// relationship, contacts, notes and the recent interactions of types the connection may read.
// Reads through the people services and the content titles.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/item_titles.hpp"
#include "mcp/registry.hpp"
#include "mcp/reply_text.hpp"
#include "models/content_types.hpp"
#include "services/people/people.hpp"
#include "services/people/person_interactions.hpp"

namespace zoral::mcp {
namespace {

using database::Row;
namespace people = services::people;

// Handed to the substring lookup in find_person, so it limits how many people an ambiguous name
// can list in the reply.
constexpr std::int64_t kNameMatches = 5;
// How many rows the query is asked for; the section heading counts these rows, while
// kListedInteractions limits how many are written out.
constexpr std::int64_t kSelectedInteractions = 15;
constexpr std::size_t kListedInteractions = 10;
// Length to which first_chars cuts a context snippet in add_interactions before the ellipsis is
// added.
constexpr std::size_t kSnippetLength = 150;
// Interactions with these content types show their item's title; others have none.
constexpr const models::ContentType* kTitledInteractionTypes[] = {&models::content_types::note, &models::content_types::read,
                                                                  &models::content_types::find, &models::content_types::event};

// Used when neither the exact nor the substring lookup finds anybody. It is an ordinary reply, not
// an error, so the hints can steer the next call.
std::string no_person_reply(const std::string& name) {
  return reply_of({"No person found matching '" + name + "'.", "", "Try:", "- Using their full name",
                   "- Searching with a different spelling", "- Using the search tool first"});
}

// Each line carries the person's ID, because the closing sentence asks for a second call by
// person_id, which skips the name matching altogether. Company and role are there to tell people
// of the same name apart, and are left out when present() rejects them.
std::string several_people_reply(const std::string& name, const std::vector<Row>& people) {
  std::vector<std::string> lines = {"Multiple people match '" + name + "':", ""};
  for (const auto& person : people) {
    std::string line = "- **" + column_text(person, "name") + "**";
    if (const auto company = person.text("company"); present(company)) line += " at " + *company;
    if (const auto role = person.text("role"); present(role)) line += " (" + *role + ")";
    lines.push_back(line + " — ID: `" + column_text(person, "id") + "`");
  }
  lines.insert(lines.end(), {"", "Please use get_person_context with the specific person_id."});
  return reply_of(std::move(lines));
}

// The one live person meant, or the reply that says why there is none.
std::variant<Row, std::string> find_person(database::Connection& db, const std::string& person_id, const std::string& name) {
  // An ID wins over a name: when both are sent the name is ignored, and an ID that matches nobody
  // is answered as such instead of falling back to the name. With an empty ID the name is not
  // empty, because the handler has checked that one of the two was given.
  if (!person_id.empty()) {
    auto person = people::get_live_person_row(db, person_id);
    if (!person) return "Person not found with ID: " + person_id;
    return std::move(*person);
  }
  // The exact match must come before the substring search. Otherwise asking for "Ann" would be
  // ambiguous as soon as an "Anna" is stored too.
  if (auto exact = people::find_live_person_named(db, name)) return std::move(*exact);
  auto people = people::find_live_people_containing(db, name, kNameMatches);
  if (people.empty()) return no_person_reply(name);
  if (people.size() > 1) return several_people_reply(name, people);
  // Exactly one candidate is left here, so a partial name is enough when it fits a single person.
  // The move hands the row to the variant without copying it.
  return std::move(people.front());
}

// The stored list of topics; a text that is not JSON is a list of that one text.
std::vector<std::string> key_topics(const std::string& stored) {
  // The last argument turns exceptions off, so malformed text gives a discarded value that can be
  // tested instead of a throw.
  const auto parsed = nlohmann::json::parse(stored, nullptr, false);
  // For example, the stored text AI, cooking is not valid JSON and comes back as one topic, "AI,
  // cooking", while ["AI", "cooking"] gives two topics below. Empty text is not valid JSON either
  // and gives no topics.
  if (parsed.is_discarded()) return stored.empty() ? std::vector<std::string>{} : std::vector<std::string>{stored};
  std::vector<std::string> topics;
  // Elements that are not strings are dropped, so ["AI", 3] yields only "AI". Valid JSON of
  // another kind, such as a number or an object, leaves the list empty.
  if (parsed.is_array()) {
    for (const auto& topic : parsed)
      if (topic.is_string()) topics.push_back(topic.get<std::string>());
  } else if (parsed.is_string()) {
    topics.push_back(parsed.get<std::string>());
  }
  return topics;
}

// Like the other section helpers, it appends to the shared lines and adds nothing when there is no
// row, so person_reply can call it without a check.
void add_summary(std::vector<std::string>& lines, database::Connection& db, const std::string& person_id) {
  const auto summary = people::get_person_summary_row(db, person_id);
  if (!summary) return;
  lines.emplace_back("## Summary");
  // The long summary is preferred and the short one is only a fallback; the two are not shown
  // together.
  auto text = summary->text("summary_long");
  if (!present(text)) text = summary->text("summary_short");
  if (present(text)) lines.push_back(*text);
  if (const auto topics = key_topics(column_text(*summary, "key_topics")); !topics.empty())
    lines.insert(lines.end(), {"", "**Key topics**: " + join(topics, ", ")});
  lines.emplace_back();
}

// Contacts keep the order the service returns them in; the primary one is marked, not moved to the
// front.
void add_contacts(std::vector<std::string>& lines, database::Connection& db, const std::string& person_id) {
  const auto contacts = people::get_contacts(db, person_id);
  if (contacts.empty()) return;
  lines.emplace_back("## Contact Info");
  for (const auto& contact : contacts) {
    lines.push_back("- **" + contact.fields.contact_type + "**: " + contact.fields.contact_value +
                    (contact.fields.is_primary ? " (primary)" : ""));
  }
  lines.emplace_back();
}

// Gives nothing for types outside kTitledInteractionTypes, without a title lookup;
// add_interactions then prints "Untitled".
std::optional<std::string> interaction_title(database::Connection& db, const Row& interaction) {
  const std::string type = column_text(interaction, "content_type");
  for (const auto* titled : kTitledInteractionTypes)
    if (type == titled->name) return live_title(db, type, column_text(interaction, "content_id"));
  return std::nullopt;
}

// The readable types go into the query together with the row limit, instead of being filtered out
// of the result afterwards. This way interactions the connection may not read do not use up places
// among those selected.
void add_interactions(std::vector<std::string>& lines, database::Connection& db, const std::string& person_id,
                      const ConnectionPermissions& rights) {
  const std::vector<std::string> readable(rights.read_types.begin(), rights.read_types.end());
  const auto interactions = people::get_recent_interactions(db, person_id, readable, kSelectedInteractions);
  // Unlike the other sections, this one writes a heading even when there is nothing to list. The
  // text is the same whether nothing is recorded or nothing is of a readable type.
  if (interactions.empty()) {
    lines.insert(lines.end(), {"## Interactions", "", "No recorded interactions yet."});
    return;
  }
  lines.insert(lines.end(), {"## Recent Interactions (" + std::to_string(interactions.size()) + ")", ""});
  // With 12 rows the heading says 12 and the loop stops after the tenth; with 4 rows it ends at
  // the fourth.
  for (std::size_t i = 0; i < interactions.size() && i < kListedInteractions; ++i) {
    const auto& interaction = interactions[i];
    lines.push_back("**" + std::to_string(i + 1) + ". [" + upper_ascii(column_text(interaction, "content_type")) + "] " +
                    or_fallback(interaction_title(db, interaction), "Untitled") + "**");
    // Ten characters are the date part of a timestamp written as YYYY-MM-DDTHH:MM:SS.
    if (const auto date = interaction.text("interaction_date"); present(date)) lines.push_back("   Date: " + first_chars(date, 10));
    if (const auto role = interaction.text("interaction_type"); present(role)) lines.push_back("   Role: " + *role);
    if (const auto snippet = interaction.text("context_snippet"); present(snippet)) {
      // The ellipsis depends on whether the cut removed something: an ASCII snippet of 200
      // characters shows 150 and "...", one of exactly 150 is shown whole without it.
      const std::string shown = first_chars(snippet, kSnippetLength);
      lines.push_back("   > " + shown + (shown.size() < snippet->size() ? "..." : ""));
    }
    lines.emplace_back();
  }
}

// Links are gathered before anything is written, so the heading appears only when at least one
// column has a value. As the last section it opens with a blank line and does not close with one.
void add_links(std::vector<std::string>& lines, const Row& person) {
  std::vector<std::string> links;
  const auto add = [&](std::string_view column, std::string_view prefix) {
    if (const auto value = person.text(column); present(value)) links.push_back(std::string(prefix) + *value);
  };
  add("linkedin_url", "LinkedIn: ");
  add("twitter_handle", "Twitter: @");
  add("github_handle", "GitHub: @");
  add("website_url", "Website: ");
  if (links.empty()) return;
  lines.insert(lines.end(), {"", "## Links"});
  for (const auto& link : links) lines.push_back("- " + link);
}

// Builds the reply from top to bottom. The helpers append to the same list of lines, so the order
// of the calls is the order of the sections.
std::string person_reply(database::Connection& db, const Row& person, const ConnectionPermissions& rights) {
  const std::string id = column_text(person, "id");
  std::vector<std::string> lines = {"# " + column_text(person, "name"), ""};
  const auto role = person.text("role");
  const auto company = person.text("company");
  if (present(role) || present(company)) {
    // Both values give, for instance, "Designer at Studio"; with one missing, the other stands
    // alone without the "at". The outer condition guarantees that the last branch has a company to
    // dereference.
    const std::string both = present(role) && present(company) ? *role + " at " + *company : present(role) ? *role : *company;
    lines.insert(lines.end(), {"**" + both + "**", ""});
  }
  if (const auto relationship = person.text("relationship_type"); present(relationship))
    lines.push_back("**Relationship**: " + *relationship);
  if (const auto last = person.text("last_interaction_at"); present(last))
    lines.push_back("**Last interaction**: " + first_chars(last, 10));
  lines.emplace_back();
  add_summary(lines, db, id);
  add_contacts(lines, db, id);
  if (const auto met = person.text("how_we_met"); present(met)) lines.insert(lines.end(), {"## How You Met", *met, ""});
  if (const auto notes = person.text("notes"); present(notes)) lines.insert(lines.end(), {"## Your Notes", *notes, ""});
  // The only section that takes the connection's rights, because interactions refer to items of
  // several content types.
  add_interactions(lines, db, id, rights);
  add_links(lines, person);
  return reply_of(std::move(lines));
}

// Checks that there is something to look up, lets find_person settle on one person or a finished
// reply, and has person_reply write out the person.
std::string handle_get_person_context(const Arguments& arguments, ToolContext& context) {
  const std::string person_id = arguments.text("person_id");
  const std::string name = arguments.text("name");
  if (person_id.empty() && name.empty()) return "Please provide either person_id or name to look up a person.";
  auto& db = context.db();
  auto found = find_person(db, person_id, name);
  // A string in the variant is already the complete answer, whether nobody or several people
  // matched. Past this line the variant must hold a Row, so the std::get below cannot throw.
  if (auto* reply = std::get_if<std::string>(&found)) return *reply;
  return person_reply(db, std::get<Row>(found), context.permissions);
}

constexpr const char* kPersonContextDescription =
    "Get comprehensive context about a person.\n"
    "\n"
    "Returns:\n"
    "- Name, company, role and relationship type\n"
    "- AI summary of your relationship (when available)\n"
    "- Key topics you discuss\n"
    "- Recent interactions (notes mentioning them, meetings, emails)\n"
    "- Last interaction date\n"
    "\n"
    "Use before meetings or when the user asks about someone.\n"
    "\n"
    "**Parameters:**\n"
    "- person_id: the person's ID (from search results)\n"
    "- name: the person's name (searched when there is no exact match)\n"
    "\n"
    "**Examples:**\n"
    "- get_person_context(name=\"Sarah Chen\")\n"
    "- get_person_context(person_id=\"abc123\")\n";

// Neither property is declared as required, since either one is enough; the check that at least
// one was sent is made in handle_get_person_context.
const ToolGroup people_tools({
    {5,
     tool_descriptor("get_person_context", kPersonContextDescription,
                     {{"person_id", text_property("Person ID (from search results)")},
                      {"name", text_property("Person's name (will search for matches)")}}),
     handle_get_person_context, {"person"}, std::nullopt, services::mcp::Counter::total_reads},
});

}  // namespace
}  // namespace zoral::mcp
