// Contacts sync and look-ups. The index row of a contact is replaced with the contact in the
// same transaction, so the two never disagree; search text goes through the one FTS5 builder.
#include "services/integrations/contacts_sync.hpp"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <map>
#include <unordered_set>

#include "database/like.hpp"
#include "integrations/google/people_api.hpp"
#include "log/log.hpp"
#include "models/integrations/google_contact.hpp"
#include "services/index/fts_query.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::integrations {
namespace {

namespace google = zoral::integrations::google;
using database::Connection;
using Json = nlohmann::json;

// Mirrors the people of one Google account into google_contacts and its full-text table, and
// answers two look-ups over what is stored. A sync reads the pages into memory first, turns each
// person into columns with parse_contact, then updates, inserts or deletes rows in one
// transaction, matching on the Google resource name. An index row shares the rowid of its contact,
// which is how the search joins the two, so a write to one must be paired with a write to the
// other. Both look-ups filter on active connections: contacts of an inactive account may stay
// stored but are not shown. Sync errors end in the SyncResult, while look-up errors reach the
// caller.
auto contacts_sync_logger() { return log::get("zoral.integrations.contacts"); }

// Resource names that begin with this come from the other-contacts list; write_contacts uses it to
// tell which stored rows a failed read of that list says nothing about.
constexpr std::string_view kOtherContactPrefix = "otherContacts/";
// Spliced into the IN clause of both look-ups. It is fixed text without parameters, so it does not
// disturb the placeholders around it.
constexpr const char* kActiveConnections = "SELECT id FROM google_connections WHERE is_active = 1";

// Answers a reference into person, or the shared empty array when the key is missing or holds
// something else, so callers can loop without checks. person must outlive the result.
const Json& list_of(const Json& person, const char* key) {
  static const Json empty = Json::array();
  const auto found = person.find(key);
  return found != person.end() && found->is_array() ? *found : empty;
}

// Only the front entry counts: a list of null followed by an object gives the empty object, not
// the second entry.
const Json& first_object(const Json& list) {
  static const Json empty = Json::object();
  return !list.empty() && list.front().is_object() ? list.front() : empty;
}

// The first entry marked primary wins; with none marked, the front entry is taken. For names A
// (unmarked) and B (primary) the answer is B.
const Json& primary_name(const Json& names) {
  for (const auto& name : names) {
    if (!name.is_object()) continue;
    const auto metadata = name.find("metadata");
    // value() throws on anything but an object, hence the test before it. A missing flag reads as
    // null and, like the text "true", does not equal the JSON value true.
    if (metadata != name.end() && metadata->is_object() && metadata->value("primary", Json()) == true) return name;
  }
  return first_object(names);
}

// {value, type} for each entry with a value; nothing when none has one.
std::optional<std::string> entries_json(const Json& list) {
  // The ordered type keeps value ahead of type in the stored text. An entry with value 555 and no
  // type is kept as value 555, type other; an entry without a value is dropped.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& entry : list) {
    const auto value = google::text_of(entry, "value");
    if (!value) continue;
    entries.push_back({{"value", *value}, {"type", google::text_of(entry, "type").value_or("other")}});
  }
  if (entries.empty()) return std::nullopt;
  return utils::dump_spaced_ascii(entries);
}

// ---- fetching ----

using PageFetch = google::PeoplePage (google::PeopleApi::*)(const std::optional<std::string>&);

// Asks for pages until one comes without a next token; the first request carries none. People are
// appended page by page, so when a later page throws, those of the earlier pages remain in into.
void fetch_all(google::PeopleApi& api, PageFetch fetch, std::vector<Json>& into) {
  std::optional<std::string> page_token;
  do {
    auto page = (api.*fetch)(page_token);
    for (auto& person : page.people)
      if (person.is_object()) into.push_back(std::move(person));
    page_token = page.next_page_token;
  } while (page_token);
}

struct Fetched {
  std::vector<Json> people;
  // When false, people may lack some other contacts, so a contact's absence from the list must not
  // be taken as its deletion.
  bool other_contacts_read = true;
};

Fetched fetch_people(google::PeopleApi& api) {
  Fetched fetched;
  // Kept outside the try on purpose: a partial list of own contacts would make write_contacts
  // delete the missing ones, so a failure here has to end the sync.
  fetch_all(api, &google::PeopleApi::fetch_contacts, fetched.people);
  try {
    fetch_all(api, &google::PeopleApi::fetch_other_contacts, fetched.people);
  } catch (const std::exception& error) {
    contacts_sync_logger()->warn("Could not fetch other contacts (this is optional): {}", error.what());
    // Other contacts from pages read before the failure stay in people and are still written; the
    // flag only holds back deletions.
    fetched.other_contacts_read = false;
  }
  return fetched;
}

// ---- writing ----

struct StoredContact {
  std::string id;
  // Also the rowid of the contact's row in google_contacts_fts.
  std::int64_t rowid;
};

// Loads the account's rows once, keyed by resource name, which spares a query per fetched person.
// write_contacts also walks the map to find the rows to delete.
std::map<std::string, StoredContact> stored_contacts(Connection& connection, const std::string& connection_id) {
  std::map<std::string, StoredContact> stored;
  for (const auto& row : connection.query(
           "SELECT rowid, id, google_resource_name FROM google_contacts WHERE connection_id = ?", {connection_id}))
    stored[row["google_resource_name"].as_text()] = {row["id"].as_text(), row["rowid"].as_int()};
  return stored;
}

// Delete then insert serves new and changed contacts alike; for a new contact the delete normally
// finds nothing. Missing values are indexed as empty text. E-mails and phone numbers are not
// indexed, so a search cannot find a contact by them.
void write_index_row(Connection& connection, std::int64_t rowid, const ContactColumns& contact) {
  connection.execute("DELETE FROM google_contacts_fts WHERE rowid = ?", {rowid});
  connection.execute(
      "INSERT INTO google_contacts_fts (rowid, display_name, given_name, family_name, organization, job_title)"
      " VALUES (?, ?, ?, ?, ?, ?)",
      {rowid, contact.display_name.value_or(""), contact.given_name.value_or(""), contact.family_name.value_or(""),
       contact.organization.value_or(""), contact.job_title.value_or("")});
}

// Both the UPDATE and the INSERT bind these by position, so the order here must match their column
// lists. A column added here needs its place in both statements.
database::Params contact_params(const ContactColumns& c) {
  return {c.display_name,  c.given_name,   c.family_name, c.emails,
          c.phone_numbers, c.organization, c.job_title,   c.photo_url};
}

// Every contact column is overwritten, with null when Google no longer gives a value. The id, the
// rowid and linked_person_id are not touched, so a link to a person survives the sync.
void update_contact(Connection& connection, const StoredContact& stored, const ContactColumns& contact,
                    const std::string& now) {
  auto params = contact_params(contact);
  // The eight contact values come first, so the time lands on synced_at and the id on the WHERE
  // clause.
  params.insert(params.end(), {now, stored.id});
  connection.execute(
      "UPDATE google_contacts SET display_name = ?, given_name = ?, family_name = ?, emails = ?, phone_numbers = ?,"
      " organization = ?, job_title = ?, photo_url = ?, synced_at = ? WHERE id = ?",
      params);
  write_index_row(connection, stored.rowid, contact);
}

// Tells a row the table refuses, which costs that one contact, from other database failures, which
// must end the sync.
bool is_constraint_error(const SQLite::Exception& error) { return error.getErrorCode() == SQLITE_CONSTRAINT; }

// False when a constraint of the table refused the row.
bool insert_contact(Connection& connection, const std::string& connection_id, const ContactColumns& contact,
                    const std::string& now) {
  // Three keys, the eight values of contact_params and the time make the twelve values of the
  // statement, in its column order.
  database::Params params = {utils::new_contact_id(), contact.google_resource_name, connection_id};
  const auto columns = contact_params(contact);
  params.insert(params.end(), columns.begin(), columns.end());
  params.push_back(now);
  try {
    connection.execute(
        "INSERT INTO google_contacts (id, google_resource_name, connection_id, display_name, given_name, family_name,"
        " emails, phone_numbers, organization, job_title, photo_url, synced_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        params);
  } catch (const SQLite::Exception& error) {
    // Any other error leaves write_contacts before its commit. A constraint failure by default
    // undoes just its own statement in SQLite, so the surrounding transaction can go on with the
    // next contact.
    if (!is_constraint_error(error)) throw;
    contacts_sync_logger()->warn("Skipping contact due to constraint error: {}: {}", contact.google_resource_name, error.what());
    return false;
  }
  // The rowid is read before write_index_row runs its own insert, which would change what
  // last_insert_rowid answers.
  write_index_row(connection, connection.last_insert_rowid(), contact);
  return true;
}

void delete_contact(Connection& connection, const StoredContact& stored) {
  connection.execute("DELETE FROM google_contacts_fts WHERE rowid = ?", {stored.rowid});
  connection.execute("DELETE FROM google_contacts WHERE id = ?", {stored.id});
}

void write_contacts(Connection& connection, const std::string& connection_id, const Fetched& fetched,
                    const std::string& now, SyncResult& result) {
  auto stored = stored_contacts(connection, connection_id);
  std::unordered_set<std::string> seen;
  database::Transaction transaction(connection);
  for (const auto& person : fetched.people) {
    const auto contact = parse_contact(person);
    // Without a resource name a person cannot be matched to a row. The insert into seen fails for
    // a repeated name, so the first occurrence wins and a contact is written and counted once.
    if (contact.google_resource_name.empty() || !seen.insert(contact.google_resource_name).second) continue;
    if (const auto found = stored.find(contact.google_resource_name); found != stored.end()) {
      update_contact(connection, found->second, contact, now);
      ++result.contacts_updated;
    } else if (insert_contact(connection, connection_id, contact, now)) {
      ++result.contacts_added;
    }
  }
  // The map holds the rows from before this pass, so contacts just inserted are not candidates.
  // With A and B stored and B and C fetched, B is updated, C added and A removed.
  for (const auto& [resource_name, contact] : stored) {
    if (seen.contains(resource_name)) continue;
    // Unread other contacts stay: deleted and inserted again later, they would get new ids and
    // lose the people linked to them.
    if (!fetched.other_contacts_read && resource_name.starts_with(kOtherContactPrefix)) continue;
    delete_contact(connection, contact);
    ++result.contacts_removed;
  }
  transaction.commit();
}

}  // namespace

ContactColumns parse_contact(const Json& person) {
  ContactColumns contact;
  // Anything but an object gives empty columns, and write_contacts then passes over it for want of
  // a resource name.
  if (!person.is_object()) return contact;
  const Json& name = primary_name(list_of(person, "names"));
  contact.display_name = google::text_of(name, "displayName");
  contact.given_name = google::text_of(name, "givenName");
  contact.family_name = google::text_of(name, "familyName");
  contact.emails = entries_json(list_of(person, "emailAddresses"));
  contact.phone_numbers = entries_json(list_of(person, "phoneNumbers"));
  // Organization and job title are taken from the same entry, so they describe one position.
  const Json& organization = first_object(list_of(person, "organizations"));
  contact.organization = google::text_of(organization, "name");
  contact.job_title = google::text_of(organization, "title");
  contact.photo_url = google::text_of(first_object(list_of(person, "photos")), "url");
  contact.google_resource_name = google::text_of(person, "resourceName").value_or("");
  return contact;
}

SyncResult sync_contacts(Connection& connection, const std::string& connection_id, const std::string& email,
                         const SyncSettings& settings) {
  SyncResult result;
  try {
    auto api = google::get_people_service(connection_id, email, settings.token_storage);
    // Fetching ends before the transaction opens, so no write lock is held during network calls
    // and a failed fetch leaves the stored contacts as they were.
    const auto fetched = fetch_people(api);
    // One clock reading stamps both the contacts and the connection, so they mean the same instant
    // although the formats differ.
    const auto now = settings.clock();
    write_contacts(connection, connection_id, fetched, utils::format_local_seconds(utils::utc_datetime(now)), result);
    // Reached only after the contacts were committed, so last_contacts_sync does not advance for a
    // sync that failed earlier.
    connection.execute("UPDATE google_connections SET last_contacts_sync = ? WHERE id = ?",
                       {utils::format_iso(utils::utc_datetime(now)), connection_id});
    contacts_sync_logger()->info("Contacts sync for {}: {} added, {} updated, {} removed", email, result.contacts_added,
                   result.contacts_updated, result.contacts_removed);
    result.success = true;
  } catch (const std::exception& error) {
    contacts_sync_logger()->error("Contacts sync failed: {}", error.what());
    result.error = error.what();
  }
  return result;
}

std::vector<nlohmann::ordered_json> search_contacts(Connection& connection, const std::string& query,
                                                    std::int64_t limit) {
  std::vector<nlohmann::ordered_json> contacts;
  const auto expression = index::build_fts5_query(query);
  // An empty expression holds nothing to search for and answers no contacts, not all of them.
  if (expression.empty()) return contacts;
  // FTS5 gives better matches a lower rank, so ascending order puts the best first and the limit
  // cuts the weakest.
  for (const auto& row : connection.query(
           std::string("SELECT c.id, c.google_resource_name, c.connection_id, c.display_name, c.given_name,"
                       " c.family_name, c.emails, c.phone_numbers, c.organization, c.job_title, c.photo_url,"
                       " c.linked_person_id, c.synced_at"
                       " FROM google_contacts_fts JOIN google_contacts AS c ON c.rowid = google_contacts_fts.rowid"
                       " WHERE google_contacts_fts MATCH ? AND c.connection_id IN (") +
               kActiveConnections + ") ORDER BY google_contacts_fts.rank LIMIT ?",
           {expression, limit})) {
    // Columns are copied by name and as text, so emails and phone_numbers arrive as JSON inside a
    // string, not as nested lists.
    nlohmann::ordered_json contact = nlohmann::ordered_json::object();
    for (const auto& [column, value] : row)
      contact[column] = value.is_null() ? nlohmann::ordered_json() : nlohmann::ordered_json(value.as_text());
    contacts.push_back(std::move(contact));
  }
  return contacts;
}

// UNION drops repeated rowids, so a contact whose display and given names both match is listed
// once. An empty query puts the constant 1 in place of the name test and lists the first contacts
// by display name.
std::vector<nlohmann::ordered_json> get_contacts_for_autocomplete(Connection& connection, const std::string& query,
                                                                  std::int64_t limit) {
  // A prefix is looked up in each name's case-insensitive index; no query walks the display
  // names in order. The "+" keeps the account's index out of the plan, which would sort them all.
  const std::string matching =
      query.empty() ? std::string("1")
                    : "rowid IN (SELECT rowid FROM google_contacts WHERE display_name LIKE ?1 ESCAPE '\\'"
                      " UNION SELECT rowid FROM google_contacts WHERE given_name LIKE ?1 ESCAPE '\\'"
                      " UNION SELECT rowid FROM google_contacts WHERE family_name LIKE ?1 ESCAPE '\\')";
  std::vector<nlohmann::ordered_json> suggestions;
  // The limit is numbered ?2 so that it keeps its index when an empty query leaves ?1 out of the
  // text; the same two values are bound either way.
  for (const auto& row : connection.query(
           "SELECT id, display_name, given_name, family_name, organization, job_title, photo_url, emails"
           " FROM google_contacts WHERE " +
               matching + " AND +connection_id IN (" + kActiveConnections + ") ORDER BY display_name LIMIT ?2",
           {database::like_prefix(query), limit})) {
    const auto contact = models::integrations::GoogleContact::from_row(row);
    nlohmann::ordered_json suggestion = {
        {"id", contact.id}, {"name", contact.name_or("")}, {"photo_url", utils::json_or_null(contact.photo_url)}};
    // The email key is left out when there is no address, while photo_url is a key of every
    // suggestion.
    if (const auto email = contact.first_email()) suggestion["email"] = *email;
    suggestions.push_back(std::move(suggestion));
  }
  return suggestions;
}

}  // namespace zoral::services::integrations
