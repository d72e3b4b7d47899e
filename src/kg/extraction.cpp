// The extractors of each content type and the readers they share (see extraction.hpp).
#include "kg/extraction.hpp"

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "kg/constants.hpp"
#include "log/log.hpp"
#include "utils/text.hpp"

namespace zoral::kg {
namespace {

using database::Connection;

// Turns the stored rows about one content item into raw entities, with a lookup by content type at
// the bottom choosing the extractor. Small builders fill in the common fields, readers turn one
// query or JSON text into a list, and the extractors join those lists in a fixed order. The tag
// and interaction readers need the type string together with the id, because their tables hold
// rows of several content types. Nothing is merged here, so one name can come out twice with
// different methods or confidences. The database is only read, and no state is kept between calls.
auto extraction_logger() { return log::get("zoral.kg"); }

// The four text parameters share one type, so a swapped pair still compiles: the order is name,
// type, source, method. Person id, email and context snippet stay at their defaults until a caller
// sets them.
RawEntity entity(std::string name, std::string type, std::string source, std::string method, double confidence) {
  RawEntity raw;
  raw.name = std::move(name);
  raw.entity_type = std::move(type);
  raw.source = std::move(source);
  raw.extraction_method = std::move(method);
  raw.confidence = confidence;
  return raw;
}

RawEntity topic(std::string name, std::string source, std::string method, double confidence) {
  return entity(std::move(name), "topic", std::move(source), std::move(method), confidence);
}

// Takes the second list by value so that a reader's returned list is moved in and its strings are
// moved on, not copied. Order is kept.
void append(std::vector<RawEntity>& to, std::vector<RawEntity> from) {
  std::ranges::move(from, std::back_inserter(to));
}

// The inner join drops a link whose tag row is gone. Rowid breaks ties between links created at
// the same moment, which keeps the order repeatable.
std::vector<RawEntity> user_tags(Connection& connection, std::string_view type, const std::string& id) {
  std::vector<RawEntity> found;
  for (const auto& row : connection.query(
           "SELECT t.name, t.display_name FROM entity_tags et JOIN tags t ON t.id = et.tag_id"
           " WHERE et.entity_type = ? AND et.entity_id = ? ORDER BY et.created_at, et.rowid",
           {type, id})) {
    // A NULL and an empty display name are treated alike: with display name "" and name "ml" the
    // topic is called "ml".
    auto name = row.text("display_name").value_or("");
    if (name.empty()) name = row.text("name").value_or("");
    found.push_back(topic(std::move(name), "explicit", "tag", EXPLICIT_CONFIDENCE));
  }
  return found;
}

std::vector<RawEntity> ai_tags(Connection& connection, std::string_view type, const std::string& id) {
  std::vector<RawEntity> found;
  for (const auto& row :
       connection.query("SELECT tag FROM ai_tags WHERE entity_type = ? AND entity_id = ? ORDER BY rowid", {type, id}))
    found.push_back(topic(row["tag"].as_text(), "ai_extracted", "ai_tag", AI_TAG_CONFIDENCE));
  return found;
}

// Looks at the newest folder suggestion only; when that one is NULL or empty the result is empty,
// with no fall back to an older one. The topic carries the same source and method as an AI tag, so
// its confidence is what sets it apart.
std::vector<RawEntity> ai_folder(Connection& connection, std::string_view type, const std::string& id) {
  const auto row = connection.query_one(
      "SELECT suggestion_value FROM ai_suggestions WHERE entity_type = ? AND entity_id = ?"
      " AND suggestion_type = 'folder' ORDER BY created_at DESC LIMIT 1",
      {type, id});
  const auto folder = row ? row->text("suggestion_value").value_or("") : "";
  if (folder.empty()) return {};
  return {topic(folder, "ai_extracted", "ai_tag", AI_FOLDER_CONFIDENCE)};
}

RawEntity person(std::string name, std::string source, std::string method, double confidence) {
  return entity(std::move(name), "person", std::move(source), std::move(method), confidence);
}

std::vector<RawEntity> interactions(Connection& connection, std::string_view type, const std::string& id) {
  std::vector<RawEntity> found;
  for (const auto& row : connection.query(
           "SELECT person_id, person_name, person_email, context_snippet, interaction_type FROM person_interactions"
           " WHERE content_type = ? AND content_id = ? ORDER BY rowid",
           {type, id})) {
    // Two methods come out of this column: "mention" stays as it is, and every other interaction
    // type counts as "attendee".
    auto raw = person(row["person_name"].as_text(), "explicit",
                      row["interaction_type"].as_text() == "mention" ? "mention" : "attendee", EXPLICIT_CONFIDENCE);
    raw.zoral_person_id = row.text("person_id");
    raw.email = row.text("person_email");
    raw.context_snippet = row.text("context_snippet");
    found.push_back(std::move(raw));
  }
  return found;
}

// Tags, AI tags and the AI folder: what notes, reads and finds share.
std::vector<RawEntity> tag_entities(Connection& connection, std::string_view type, const std::string& id) {
  auto found = user_tags(connection, type, id);
  append(found, ai_tags(connection, type, id));
  append(found, ai_folder(connection, type, id));
  return found;
}

// For values read from a column of the item itself. The confidence is left to the caller because
// an author and a location are not rated by the same constant.
RawEntity structured(std::string name, std::string entity_type, double confidence) {
  return entity(std::move(name), std::move(entity_type), "explicit", "structured_field", confidence);
}

// The network location of an absolute URL ("scheme://" then up to the path, query or fragment),
// without user info; empty when there is none.
std::string_view network_location(std::string_view url) {
  const auto scheme_end = url.find("://");
  // Text with nothing before "://" is refused too, so "://host" yields no location.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  auto rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

// The first code point in upper case, the rest in lower case.
std::string capitalised(std::string_view word) {
  utf8proc_int32_t first = 0;
  const auto size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(word.data()),
                                     static_cast<utf8proc_ssize_t>(word.size()), &first);
  // Empty text gives 0 and a malformed first sequence a negative code; neither has a code point to
  // raise, so the word is only lowered.
  if (size <= 0) return utils::lower_text(word);
  // Four bytes hold the longest UTF-8 sequence. The upper-case form can differ in length from the
  // original, hence separate sizes for what was read and what was written. "gitHub" becomes "G"
  // plus "ithub".
  utf8proc_uint8_t upper[4];
  const auto written = utf8proc_encode_char(utf8proc_toupper(first), upper);
  return std::string(reinterpret_cast<const char*>(upper), static_cast<std::size_t>(written)) +
         utils::lower_text(word.substr(static_cast<std::size_t>(size)));
}

// A missing key, a null and a value of another type all give nothing, where reading the value as a
// string directly would throw on a wrong type.
std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Parses with exceptions off: malformed text gives a discarded value and absent text a null one.
// Both fail is_array(), so that one test is all callers need before looping.
nlohmann::json parsed_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
}

std::vector<RawEntity> attendee_list(const std::optional<std::string>& attendees) {
  const auto list = parsed_or_null(attendees);
  if (!list.is_array()) return {};
  std::vector<RawEntity> found;
  for (const auto& attendee : list) {
    // The flag is compared as a JSON value, so an odd type does not throw. Only the boolean true
    // skips the attendee; a missing flag, 1 or "true" does not.
    if (!attendee.is_object() || attendee.value("is_self", nlohmann::json(false)) == true) continue;
    const auto email = text_field(attendee, "email").value_or("");
    auto name = text_field(attendee, "display_name").value_or("");
    // The email stands in for a missing display name; an attendee with neither is dropped, since
    // the entity would have no name.
    if (name.empty()) name = email;
    if (name.empty()) continue;
    auto raw = person(std::move(name), "explicit", "attendee", EXPLICIT_CONFIDENCE);
    if (!email.empty()) raw.email = email;
    found.push_back(std::move(raw));
  }
  return found;
}

// Notes of a meeting inherit the people of the meeting's calendar event.
std::vector<RawEntity> meeting_attendees(Connection& connection, const std::string& meeting_id) {
  // The meeting id is used as the content id of an event. These people are marked "inferred" with
  // their own confidence because the note itself does not name them, and the SQL test on the name
  // also drops NULL names.
  std::vector<RawEntity> found;
  for (const auto& row : connection.query(
           "SELECT person_id, person_name, person_email FROM person_interactions"
           " WHERE content_type = 'event' AND content_id = ? AND person_name <> '' ORDER BY rowid",
           {meeting_id})) {
    auto raw = person(row["person_name"].as_text(), "inferred", "attendee", MEETING_ATTENDEE_INHERITED_CONFIDENCE);
    raw.zoral_person_id = row.text("person_id");
    raw.email = row.text("person_email");
    found.push_back(std::move(raw));
  }
  return found;
}

// Reads and finds: the company of the link, then (reads only) the author, then the tags.
std::vector<RawEntity> link_entities(Connection& connection, std::string_view type, const database::Row& item) {
  std::vector<RawEntity> found;
  if (auto company = company_from_domain(item.text("url").value_or(""), item.text("source_domain").value_or("")))
    found.push_back(std::move(*company));
  // The column is looked up by name because the query for finds does not select it. The type test
  // keeps a NULL author from being read as text.
  if (const auto author = item.find("author"); author && author->is_text() && !author->as_text().empty())
    found.push_back(structured(author->as_text(), "person", AUTHOR_CONFIDENCE));
  append(found, tag_entities(connection, type, item["id"].as_text()));
  return found;
}

}  // namespace

std::optional<RawEntity> company_from_domain(std::string_view url, std::string_view source_domain) {
  std::string_view domain = source_domain.empty() ? network_location(url) : source_domain;
  if (domain.starts_with("www.")) domain.remove_prefix(4);
  if (domain.empty() || is_skipped_domain(domain)) return std::nullopt;
  auto company =
      entity(capitalised(domain.substr(0, domain.find('.'))), "company", "inferred", "url_domain", URL_DOMAIN_CONFIDENCE);
  company.context_snippet = std::string(domain);
  return company;
}

std::vector<RawEntity> extract_note_entities(Connection& connection, const std::string& note_id) {
  auto found = interactions(connection, "note", note_id);
  append(found, tag_entities(connection, "note", note_id));
  const auto note =
      connection.query_one("SELECT location, meeting_id FROM notes WHERE id = ? AND is_deleted = 0", {note_id});
  // A missing or deleted note row ends only the part that needs its columns; the interactions and
  // tags gathered above are still returned.
  if (!note) return found;
  if (const auto location = note->text("location"); location && !location->empty())
    found.push_back(structured(*location, "location", EXPLICIT_CONFIDENCE));
  if (const auto meeting = note->text("meeting_id")) append(found, meeting_attendees(connection, *meeting));
  return found;
}

std::vector<RawEntity> extract_read_entities(Connection& connection, const std::string& read_id) {
  // The shared link reader takes the id, the URL and the source domain from this row by name, so
  // these columns must stay in the query.
  const auto read =
      connection.query_one("SELECT id, url, source_domain, author FROM reads WHERE id = ? AND is_deleted = 0", {read_id});
  return read ? link_entities(connection, "read", *read) : std::vector<RawEntity>{};
}

std::vector<RawEntity> extract_find_entities(Connection& connection, const std::string& find_id) {
  const auto find =
      connection.query_one("SELECT id, url, source_domain FROM finds WHERE id = ? AND is_deleted = 0", {find_id});
  return find ? link_entities(connection, "find", *find) : std::vector<RawEntity>{};
}

// Tasks yield the user's own tags and nothing else; the task's row is not consulted.
std::vector<RawEntity> extract_task_entities(Connection& connection, const std::string& task_id) {
  return user_tags(connection, "task", task_id);
}

std::vector<RawEntity> extract_event_entities(Connection& connection, const std::string& event_id) {
  auto found = interactions(connection, "event", event_id);
  const auto event =
      connection.query_one("SELECT attendees, location FROM google_calendar_events WHERE id = ?", {event_id});
  if (!event) return found;
  // The calendar's own JSON list is a fallback for events without stored interactions. A single
  // stored interaction of any kind switches it off, which keeps the same people from being listed
  // twice.
  if (found.empty()) found = attendee_list(event->text("attendees"));
  // Trimmed before the test below, so that a link with leading spaces is still recognised as one.
  const auto location = utils::trim(event->text("location").value_or(""));
  // A location that is a web link is the meeting's address, not a place.
  if (!location.empty() && !location.starts_with("http"))
    found.push_back(structured(location, "location", EXPLICIT_CONFIDENCE));
  return found;
}

std::vector<RawEntity> extract_digest_entities(Connection& connection, const std::string& digest_id) {
  const auto digest = connection.query_one("SELECT key_topics, sources FROM digests WHERE id = ?", {digest_id});
  if (!digest) return {};
  std::vector<RawEntity> found;
  if (const auto topics = parsed_or_null(digest->text("key_topics")); topics.is_array())
    for (const auto& element : topics)
      if (element.is_string() && !element.get<std::string>().empty())
        found.push_back(topic(element.get<std::string>(), "ai_extracted", "ai_extracted", DIGEST_TOPIC_CONFIDENCE));
  // Read independently of the topics, so malformed text in one column does not lose the other. Two
  // sources on the same site give the company twice.
  if (const auto sources = parsed_or_null(digest->text("sources")); sources.is_array())
    for (const auto& source : sources)
      if (source.is_object())
        if (const auto url = text_field(source, "url"); url && !url->empty())
          if (auto company = company_from_domain(*url, "")) found.push_back(std::move(*company));
  return found;
}

std::vector<RawEntity> extract_entities(Connection& connection, std::string_view content_type,
                                        const std::string& content_id) {
  // The type must match a table entry exactly. A new content type needs its own entry in
  // EXTRACTORS to be reached from here.
  for (const auto& [type, extractor] : EXTRACTORS)
    if (type == content_type) return extractor(connection, content_id);
  extraction_logger()->warn("No extractor for content type: {}", content_type);
  return {};
}

}  // namespace zoral::kg
