// The people views: one connection each, reads only. Times of people are the database clock's
// UTC stamps and notes' times the user's local ones, compared in SQL as the instants they name
// (utils/stored_time); how long ago a note was written is counted on its own wall clock.
#include "services/people/directory.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "database/like.hpp"
#include "database/schema_errors.hpp"
#include "kg/constants.hpp"
#include "models/integrations/google_contact.hpp"
#include "models/stored_row.hpp"
#include "services/people/people.hpp"
#include "utils/stored_time.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::people {
namespace {

using database::Connection;
using database::Row;
using models::people::OrganizationGroup;
using models::people::PersonKgContext;
using models::people::PersonWithInteraction;
using models::people::UnifiedContact;
using models::people::UnifiedSearchResult;

// Builds people lists for display: recently contacted people, search hits, groups by organisation
// and one person's graph neighbourhood. The people lists first read the person rows, then fetch
// contacts and mentions in batches and attach them through maps keyed by person id. Search fills
// one result from local people and then from Google contacts, so the order of those two steps
// decides which hits survive the final cut. Organisation grouping and graph lookups treat absent
// graph tables as an empty answer. Apart from one cached SQL text, calls share no state here.
constexpr std::size_t kContextTitleLength = 30;
// The boundary is inclusive and compared with fractional days: an age of 30.0 still counts as
// recent, 30.01 does not.
constexpr std::int64_t kRecentSearchDays = 30;
// Equals the two display caps together (10 people and 15 topics), but the 25 strongest neighbours
// are chosen before they are split by kind. With 20 topics and 5 people among them, 15 topics and
// 5 people are shown.
constexpr std::int64_t kCoOccurrencesRead = 25;
constexpr std::size_t kRelatedPeopleShown = 10;
constexpr std::size_t kTopicsShown = 15;

// The instant `days` days before now.
utils::Instant days_back(std::int64_t days) {
  // Days are fixed 24-hour spans, so 30 means exactly 720 hours ago, whatever daylight-saving
  // changes fell in between.
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) - std::chrono::days(days);
}

// Negative ages, from a stamp slightly ahead of the current time, read as today rather than as a
// negative count.
std::string mentioned_ago(std::int64_t days_ago) {
  if (days_ago <= 0) return "Mentioned today";
  if (days_ago == 1) return "Mentioned yesterday";
  return fmt::format("Mentioned {} days ago", days_ago);
}

// "Mentioned yesterday in 'Title'", from the created_at and title of the newest live note that
// mentions the person.
std::optional<std::string> latest_mention_context(std::string_view created_at, const std::string& title) {
  // An unreadable stamp costs only the context text; the caller has set the interaction count by
  // then.
  const auto created = utils::parse_datetime(created_at);
  if (!created) return std::nullopt;
  // Whole days on the local wall clock, the note's own offset dropped.
  const auto days_ago = std::chrono::floor<std::chrono::days>(utils::now_with_timezone().local - created->local).count();
  auto context = mentioned_ago(days_ago);
  if (title.empty()) return context;
  const auto shown = utils::truncate_code_points(title, kContextTitleLength);
  // Byte sizes are enough to detect a cut, because the shown text is either the whole title or a
  // shorter piece of it. A title of exactly 30 code points therefore gets no dots, one of 31 does.
  return fmt::format("{} in '{}{}'", context, shown, shown.size() < title.size() ? "..." : "");
}

// The ids of the rows, as a JSON list for json_each.
std::string ids_json(const std::vector<Row>& rows) {
  // Starts as an explicit array so that no rows dump as "[]". A default JSON value would dump as
  // "null", which json_each turns into one NULL row, and NOT IN over a NULL would then reject
  // every person in the fill-up query of get_recent_people.
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& row : rows) ids.push_back(row["id"].as_text());
  return ids.dump();
}

// The contacts of each of the people (a JSON list of ids), in stored order.
std::unordered_map<std::string, std::vector<models::people::PersonContact>> contacts_of(Connection& connection,
                                                                                       const std::string& ids) {
  std::unordered_map<std::string, std::vector<models::people::PersonContact>> contacts;
  // The whole id list travels as one bound parameter, so the statement text stays the same for any
  // number of people. People without contacts get no entry in the map.
  for (const auto& row : connection.query(
           "SELECT * FROM people_contacts WHERE person_id IN (SELECT value FROM json_each(?)) ORDER BY rowid", {ids}))
    contacts[row["person_id"].as_text()].push_back(models::people::PersonContact::from_row(row));
  return contacts;
}

// The live notes that mention a person: the newest by the instant its created_at names (the
// first such mention on a tie, to the millisecond, as SQL's max() keeps), and how many name an
// instant at or after the window's start.
struct Mentions {
  // Unset only until the person's first datable note is seen, which then wins without a
  // comparison; entries are created only for such notes, so a returned entry has it set.
  std::optional<std::chrono::sys_time<std::chrono::milliseconds>> newest;
  std::string newest_created_at, newest_title;
  std::int64_t in_window = 0;
};

// The mentions of each of the people (a JSON list of ids), read in one pass in the order of their
// links; the instants are read here rather than in SQL, once each.
std::unordered_map<std::string, Mentions> mentions_of(Connection& connection, const std::string& ids,
                                                      utils::Instant window) {
  // Cut to the same precision as the note instants below. Otherwise a window starting at .123456
  // would reject a note at .123900, since that note is floored to .123.
  const auto window_start = std::chrono::floor<std::chrono::milliseconds>(window);
  std::unordered_map<std::string, Mentions> mentions;
  connection.for_each_row(
      "SELECT np.person_id, n.created_at, n.title FROM note_people np JOIN notes n ON n.id = np.note_id"
      " WHERE np.person_id IN (SELECT value FROM json_each(?)) AND n.is_deleted = 0 ORDER BY np.person_id, np.rowid",
      {ids}, [&](const database::RowView& row) {
        // A stamp without an offset is read as the user's local time. A note whose created_at is
        // NULL or unreadable is skipped entirely: it is neither a candidate for the newest nor
        // counted.
        const auto instant = row.is_null(1) ? std::nullopt : utils::stored_instant(row.text(1), utils::Offsetless::local);
        if (!instant) return;
        const auto at = std::chrono::floor<std::chrono::milliseconds>(*instant);
        auto& of_person = mentions[std::string(row.text(0))];
        // Strictly greater, because rows arrive in link order and the first link must win a tie:
        // instants ending in .1231 and .1239 both floor to .123, so the later link does not
        // replace the earlier one.
        if (!of_person.newest || at > *of_person.newest) {
          of_person.newest = at;
          of_person.newest_created_at = row.text(1);
          of_person.newest_title = row.text(2);
        }
        if (at >= window_start) ++of_person.in_window;
      });
  return mentions;
}

PersonWithInteraction person_with_interaction(
    const Row& row, std::unordered_map<std::string, std::vector<models::people::PersonContact>>& contacts) {
  PersonWithInteraction person;
  // Moves the contacts out of the map, so each person may be built only once from it. The
  // subscript yields an empty list for a person who has no contacts.
  person.person = {models::people::Person::from_row(row), std::move(contacts[row["id"].as_text()])};
  return person;
}

}  // namespace

std::vector<PersonWithInteraction> get_recent_people(Connection& connection, std::int64_t limit, std::int64_t days) {
  const auto window = days_back(days);
  // Formatted once, on the first call, and reused. Offsetless stamps are read as UTC here, unlike
  // the notes' stamps in mentions_of, because the database clock writes them.
  static const std::string recent = fmt::format(
      "SELECT * FROM people WHERE is_deleted = 0 AND is_self = 0 AND {} >= ? ORDER BY last_interaction_at DESC LIMIT ?",
      utils::stored_instant_sql("last_interaction_at", utils::Offsetless::utc));
  const auto rows = connection.query(recent, {utils::instant_sql_text(window), limit});
  const auto listed = ids_json(rows);
  auto contacts = contacts_of(connection, listed);
  // Uses the same window that selected the people, so interaction_count covers exactly the period
  // the list stands for, while the newest mention may be older than that.
  const auto mentions = mentions_of(connection, listed, window);
  std::vector<PersonWithInteraction> people;
  for (const auto& row : rows) {
    auto& person = people.emplace_back(person_with_interaction(row, contacts));
    const auto found = mentions.find(row["id"].as_text());
    // Someone can be recent without any live note naming them, for instance after an event; they
    // stay in the list with the default count and no context.
    if (found == mentions.end()) continue;
    person.interaction_count = found->second.in_window;
    person.interaction_context = latest_mention_context(found->second.newest_created_at, found->second.newest_title);
  }
  // With a limit of 20 and 14 recent people, 6 places remain for the fill-up; a full list returns
  // before the second query.
  const auto missing = limit - static_cast<std::int64_t>(people.size());
  if (missing <= 0) return people;
  // The ids already listed are excluded so nobody appears twice. Sorting on IS NULL first puts
  // stamped people (0) ahead of never-contacted ones (1), who then follow by name. These people
  // get contacts but no mention details.
  const auto others = connection.query(
      "SELECT * FROM people WHERE is_deleted = 0 AND is_self = 0 AND id NOT IN (SELECT value FROM json_each(?))"
      " ORDER BY last_interaction_at IS NULL, last_interaction_at DESC, name LIMIT ?",
      {listed, missing});
  auto others_contacts = contacts_of(connection, ids_json(others));
  for (const auto& row : others) people.push_back(person_with_interaction(row, others_contacts));
  return people;
}

namespace {

// Whether any Google account is connected; a missing table means none.
bool has_active_google_connection(Connection& connection) {
  return database::unless_schema_missing(false, [&] {
    return connection.query_one("SELECT 1 FROM google_connections WHERE is_active = 1 LIMIT 1").has_value();
  });
}

// Expects the computed columns email and age_days from the query in add_people_hits, besides the
// stored ones.
UnifiedContact person_hit(const Row& row) {
  UnifiedContact hit;
  hit.id = row["id"].as_text();
  hit.name = row["name"].as_optional_text();
  hit.email = row["email"].as_optional_text();
  hit.company = row["company"].as_optional_text();
  hit.role = row["role"].as_optional_text();
  hit.photo_url = row["photo_url"].as_optional_text();
  hit.source = "zoral";
  hit.google_contact_id = row["linked_google_contact_id"].as_optional_text();
  const auto& age = row["age_days"];
  // Without a last interaction there is no age to judge, so the hit leaves before recency or
  // context is set and is listed under all.
  if (age.is_null()) return hit;
  hit.is_recent = age.as_double() <= static_cast<double>(kRecentSearchDays);
  const auto type = row["last_interaction_type"].as_optional_text();
  // The cast drops the fraction: 0.9 days reads as today and 1.9 as yesterday. Interaction types
  // other than mention and event leave the context empty.
  if (type == "mention") hit.interaction_context = mentioned_ago(static_cast<std::int64_t>(age.as_double()));
  if (type == "event") hit.interaction_context = "Event attendance";
  return hit;
}

void add_people_hits(Connection& connection, const std::string& pattern, std::int64_t limit, bool for_mentions,
                     UnifiedSearchResult& result) {
  // The age subtracts two UTC values, as julianday('now') is UTC too. The e-mail shown is the
  // primary one, else the earliest stored. A NULL nickname or role makes only its own LIKE
  // unknown, so another matching column still finds the person. The limit covers recent and older
  // hits together.
  const std::string sql = fmt::format(
      "SELECT p.id, p.name, p.company, p.role, p.photo_url, p.linked_google_contact_id, p.last_interaction_type,"
      " julianday('now') - julianday(p.last_interaction_at) AS age_days,"
      " (SELECT c.contact_value FROM people_contacts c WHERE c.person_id = p.id AND c.contact_type = 'email'"
      "  ORDER BY c.is_primary DESC, c.rowid LIMIT 1) AS email"
      " FROM people p WHERE p.is_deleted = 0"
      " AND (p.name LIKE ?1 OR p.nickname LIKE ?1 OR p.company LIKE ?1 OR p.role LIKE ?1){}"
      " ORDER BY p.last_interaction_at IS NULL, p.last_interaction_at DESC, p.name LIMIT ?2",
      for_mentions ? " AND EXISTS (SELECT 1 FROM people_contacts c WHERE c.person_id = p.id AND c.contact_type = 'email')"
                   : "");
  for (const auto& row : connection.query(sql, {pattern, limit})) {
    auto hit = person_hit(row);
    (hit.is_recent ? result.recent : result.all).push_back(std::move(hit));
  }
}

// The addresses of a stored e-mail list, read as JSON: a list that is not valid JSON or not a
// list has none, and its text (keys, types) never matches.
constexpr const char* kEmailAddressMatches =
    "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(c.emails) THEN"
    " CASE json_type(c.emails) WHEN 'array' THEN c.emails END END) AS e"
    " WHERE CASE e.type WHEN 'object' THEN json_extract(e.value, '$.value') END LIKE ?1)";

// json_valid must be tested first, since json_extract raises an error on malformed text. Invalid
// JSON, a NULL column and an empty list all end as NULL, which coalesce turns into an empty
// string, so the condition is false.
constexpr const char* kFirstEmailPresent =
    "coalesce(CASE WHEN json_valid(c.emails) THEN json_extract(c.emails, '$[0].value') END, '') <> ''";

void add_google_hits(Connection& connection, const std::string& pattern, std::int64_t limit, bool for_mentions,
                     UnifiedSearchResult& result) {
  // The mention picker needs a real name and a first address, and searches names and organisation
  // only; plain search also matches addresses. The parentheses round the OR terms matter, because
  // the text is joined to other conditions with AND, which binds tighter.
  const std::string matches =
      for_mentions ? fmt::format(
                         "coalesce(c.display_name, '') NOT IN ('', 'Unknown') AND {} AND (c.display_name LIKE ?1"
                         " OR c.given_name LIKE ?1 OR c.family_name LIKE ?1 OR c.organization LIKE ?1)",
                         kFirstEmailPresent)
                   : fmt::format(
                         "(c.display_name LIKE ?1 OR c.given_name LIKE ?1 OR c.family_name LIKE ?1"
                         " OR c.organization LIKE ?1 OR {})",
                         kEmailAddressMatches);
  // The IS NOT NULL in the subquery is essential: a single NULL link in the set would make NOT IN
  // true for no contact at all. Deleted people are not counted as linking, so their contacts show
  // up again as Google hits.
  const std::string sql = fmt::format(
      "SELECT c.id, c.display_name, c.given_name, c.family_name, c.organization, c.job_title, c.photo_url, c.emails"
      " FROM google_contacts c"
      " WHERE c.connection_id IN (SELECT id FROM google_connections WHERE is_active = 1)"
      // One pass over people builds the set of linked contacts (a correlated NOT EXISTS would
      // scan every person for every contact: no index holds the link).
      " AND c.id NOT IN (SELECT linked_google_contact_id FROM people"
      "  WHERE is_deleted = 0 AND linked_google_contact_id IS NOT NULL)"
      " AND {} ORDER BY c.display_name LIMIT ?2",
      matches);
  for (const auto& row : connection.query(sql, {pattern, limit})) {
    const auto contact = models::integrations::GoogleContact::from_row(row);
    UnifiedContact hit;
    hit.id = contact.id;
    hit.google_contact_id = contact.id;
    hit.name = contact.name_or("Unknown");
    hit.email = contact.first_email();
    hit.company = contact.organization;
    hit.role = contact.job_title;
    hit.photo_url = contact.photo_url;
    hit.source = "google";
    // Google hits carry no interaction date, so they go to all and never to recent, behind the
    // people added earlier.
    result.all.push_back(std::move(hit));
  }
}

template <class T>
void cut_to(std::vector<T>& items, std::int64_t limit) {
  // Guarded because resize on a shorter list would pad it with blank hits.
  if (static_cast<std::int64_t>(items.size()) > limit) items.resize(static_cast<std::size_t>(limit));
}

}  // namespace

UnifiedSearchResult search_unified(Connection& connection, const std::string& query, std::int64_t limit,
                                   bool for_mentions) {
  UnifiedSearchResult result;
  const auto text = utils::trim(query);
  // Stops before any SQL runs, as empty text is contained in every name and would match everyone.
  if (text.empty()) return result;
  const auto pattern = database::like_contains_wildcards(text);
  // People go in first so that the cut below drops Google hits before them. With a limit of 20, 12
  // older people and 20 Google contacts make 32 entries in all, of which the 12 people and 8
  // contacts remain.
  add_people_hits(connection, pattern, limit, for_mentions, result);
  if (has_active_google_connection(connection)) add_google_hits(connection, pattern, limit, for_mentions, result);
  cut_to(result.recent, limit);
  cut_to(result.all, limit);
  return result;
}

namespace {

// The name is the grouping key and the source records whether it came from an e-mail domain or the
// company field.
struct Organization {
  std::string name, source;
};

// The domain of the first work address (exactly one "@", a domain that is not webmail), else
// the trimmed company name; nothing for neither.
std::optional<Organization> organization_of(const Row& person, const nlohmann::ordered_json& contacts) {
  for (const auto& contact : contacts) {
    // The string check comes before get, which throws on a stored NULL. Subscripting a const JSON
    // object requires the key to exist, so the contacts must be full people_contacts rows.
    if (contact["contact_type"] != "email" || !contact["contact_value"].is_string()) continue;
    const auto value = contact["contact_value"].get<std::string>();
    const auto at = value.find('@');
    if (at == std::string::npos || value.find('@', at + 1) != std::string::npos) continue;
    const auto domain = utils::lower_text(value.substr(at + 1));
    // An address that ends at its "@" names no domain.
    if (!domain.empty() && !kg::is_generic_email_domain(domain)) return Organization{domain, "email"};
  }
  // Reached only when no address qualified. Unlike a domain, the company name keeps its case, so
  // it is compared exactly when grouping.
  auto company = utils::trim(person["company"].as_optional_text().value_or(""));
  if (company.empty()) return std::nullopt;
  return Organization{std::move(company), "company"};
}

// Every live person's contacts (the own card's too), as stored rows, in stored order.
std::unordered_map<std::string, nlohmann::ordered_json> contacts_by_person(Connection& connection) {
  std::unordered_map<std::string, nlohmann::ordered_json> contacts;
  // Filters people just as the query in get_people_by_organization does, so the map covers those
  // it lists; someone without contacts has no entry.
  for (const auto& row : connection.query(
           "SELECT c.* FROM people_contacts c JOIN people p ON p.id = c.person_id"
           " WHERE p.is_deleted = 0 AND p.is_self = 0 ORDER BY c.rowid")) {
    auto& list = contacts[row["person_id"].as_text()];
    if (list.is_null()) list = nlohmann::ordered_json::array();
    list.push_back(models::StoredRow{row}.to_json());
  }
  return contacts;
}

// The graph's company entity for each group; a missing graph leaves the rest without one.
void attach_company_entities(Connection& connection, std::vector<OrganizationGroup>& groups) {
  database::unless_schema_missing([&] {
    for (auto& group : groups) {
      // Lower-cased to compare with normalised_name. For a group formed by e-mail the text looked
      // up is the domain itself, such as "acme.com", not a company's display name.
      const auto entity = connection.query_one(
          "SELECT id FROM kg_entities WHERE normalised_name = ? AND entity_type = 'company' LIMIT 1",
          {utils::lower_text(group.organization)});
      if (entity) group.entity_id = (*entity)["id"].as_text();
    }
  });
}

}  // namespace

std::vector<OrganizationGroup> get_people_by_organization(Connection& connection) {
  auto contacts = contacts_by_person(connection);
  std::vector<OrganizationGroup> groups;
  // Holds positions rather than pointers, because groups reallocates as it grows. The positions
  // are valid only until the sort below reorders the groups.
  std::unordered_map<std::string, std::size_t> group_index;
  // Kept outside groups until the end, so it takes part in neither the entity lookup nor the sort
  // and stays last however many people it holds.
  OrganizationGroup other{"Other", std::nullopt, "company"};
  for (const auto& row : connection.query("SELECT * FROM people WHERE is_deleted = 0 AND is_self = 0 ORDER BY name")) {
    auto person = models::StoredRow{row}.to_json();
    auto& person_contacts = contacts[row["id"].as_text()];
    // The subscript above creates a null entry for a person without contacts; it becomes an empty
    // list here so that the field is an array for everyone.
    person["contacts"] = person_contacts.is_null() ? nlohmann::ordered_json::array() : std::move(person_contacts);
    // Must run before person is moved into a group, since it reads the contacts just placed there.
    const auto organization = organization_of(row, person["contacts"]);
    if (!organization) {
      other.people.push_back(std::move(person));
      continue;
    }
    // The size is taken before the push, so it is the index the new group will have: the third
    // organisation met gets 2. For a known name nothing is inserted and the stored index is used.
    auto [found, opened] = group_index.try_emplace(organization->name, groups.size());
    if (opened) groups.push_back({organization->name, std::nullopt, organization->source, nlohmann::ordered_json::array()});
    groups[found->second].people.push_back(std::move(person));
  }
  attach_company_entities(connection, groups);
  // Stable, so groups of equal size keep the order in which they were opened, which follows the
  // name order of their first members.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.people.size() > b.people.size(); });
  if (!other.people.empty()) groups.push_back(std::move(other));
  return groups;
}

namespace {

void read_threads(Connection& connection, const std::string& entity_id, PersonKgContext& context) {
  for (const auto& row : connection.query(
           "SELECT t.id, t.name, t.status, te.weight FROM kg_thread_entities te JOIN kg_threads t ON t.id = te.thread_id"
           " WHERE te.entity_id = ? AND t.status = 'active' ORDER BY te.weight DESC",
           {entity_id}))
    context.threads.push_back(
        {row["id"].as_text(), row["name"].as_text(), row["status"].as_text(), row["weight"].as_double()});
}

// Co-occurrence edges from either end, one per other entity (an older merge may have left two
// rows for one pair: their evidence is added up).
void read_co_occurrences(Connection& connection, const std::string& entity_id, PersonKgContext& context) {
  // The CASE picks whichever end is not this entity, so rows A-B with 3 and B-A with 2 become one
  // neighbour with 5; self-links are dropped. The limit applies to these sums before the joins.
  // The order is repeated outside because a join need not keep a subquery's order. The LEFT JOIN
  // keeps entities that have no live person card.
  for (const auto& row : connection.query(
           "SELECT e.id, e.name, e.entity_type, r.evidence_count, p.id AS person_id, p.name AS person_name, p.role,"
           " p.company FROM (SELECT other_id, sum(evidence_count) AS evidence_count FROM"
           "  (SELECT CASE source_entity_id WHEN ?1 THEN target_entity_id ELSE source_entity_id END AS other_id,"
           "   evidence_count FROM kg_entity_relationships WHERE relationship_type = 'co_occurs'"
           "   AND (source_entity_id = ?1 OR target_entity_id = ?1))"
           "  WHERE other_id <> ?1 GROUP BY other_id ORDER BY evidence_count DESC LIMIT ?2) AS r"
           " JOIN kg_entities e ON e.id = r.other_id"
           " LEFT JOIN people p ON p.id = e.zoral_person_id AND p.is_deleted = 0"
           " ORDER BY r.evidence_count DESC",
           {entity_id, kCoOccurrencesRead})) {
    // The sum is NULL when none of the pair's rows has a count, and is then shown as 0.
    const auto evidence = row["evidence_count"].as_optional_int().value_or(0);
    // Rows come strongest first, so each cap keeps the best-supported entries. A full list does
    // not end the loop, as later rows may still belong to the other one.
    if (row["entity_type"].as_text() != "person") {
      if (context.topics.size() < kTopicsShown)
        context.topics.push_back({row["id"].as_text(), row["name"].as_text(), row["entity_type"].as_text(), evidence});
      continue;
    }
    if (context.related_people.size() < kRelatedPeopleShown)
      context.related_people.push_back({row["id"].as_text(), row["name"].as_text(), evidence,
                                        row["person_id"].as_optional_text(), row["person_name"].as_optional_text(),
                                        row["role"].as_optional_text(), row["company"].as_optional_text()});
  }
}

}  // namespace

PersonKgContext get_person_kg_context(Connection& connection, const std::string& person_id) {
  // The context is built inside the callback, so if a graph table turns out to be missing halfway,
  // the partly filled one is discarded and the empty form returned.
  return database::unless_schema_missing(PersonKgContext{}, [&] {
    PersonKgContext context;
    const auto entity = connection.query_one(
        "SELECT id FROM kg_entities WHERE zoral_person_id = ? AND entity_type = 'person' LIMIT 1", {person_id});
    if (!entity) return context;
    const auto entity_id = (*entity)["id"].as_text();
    read_threads(connection, entity_id, context);
    read_co_occurrences(connection, entity_id, context);
    // An aggregate without GROUP BY yields one row even when nothing matches, so the result can be
    // dereferenced without a check.
    const auto links = connection.query_one("SELECT COUNT(*) AS n FROM kg_content_entities WHERE entity_id = ?", {entity_id});
    context.content_count = (*links)["n"].as_int();
    // Set after all the reads have succeeded, so an active context is also a completely filled
    // one.
    context.kg_active = true;
    context.entity_id = entity_id;
    return context;
  });
}

}  // namespace zoral::services::people
