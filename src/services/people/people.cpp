// People and contacts: reads, writes in one transaction each with its push and its index resync
// inside it. Also the People keys of settings and the person-notes links of the knowledge graph.
#include "services/people/people.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include "database/like.hpp"
#include "database/schema_errors.hpp"
#include "services/index/fts.hpp"
#include "sync/outbox.hpp"
#include "utils/field.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::people {
namespace {

using database::Connection;
using database::Params;
using database::Transaction;
using models::people::kProfileTextFields;

// Counted in code points, not bytes, so cutting the notes for a link's context never splits a
// UTF-8 character.
constexpr std::size_t kNotesSnippetLength = 200;
// Also in code points. Notes of 9 get no links, notes of 10 are matched; shorter notes still have
// their old links removed by sync_person_notes_to_kg.
constexpr std::size_t kShortestNotesForLinks = 10;

PersonWithContacts with_contacts(Connection& connection, Person person) {
  // The contacts are fetched before `person` is moved from. Inside the braced return the move
  // would come first, and the id read after it could already be gone.
  auto contacts = get_contacts(connection, person.base.id);
  return {std::move(person), std::move(contacts)};
}

// A soft-deleted person looks the same as an unknown one. get_person and update_person both rest
// on this.
std::optional<Person> live_person(Connection& connection, const std::string& person_id) {
  auto row = get_live_person_row(connection, person_id);
  if (!row) return std::nullopt;
  return Person::from_row(*row);
}

// A settings key holds true when its stored text is exactly the JSON literal.
bool setting_is_true(Connection& connection, std::string_view key) {
  auto row = connection.query_one("SELECT value FROM settings WHERE key = ?", {key});
  // A missing row and a null value both give false, since an empty optional never equals "true".
  return row && (*row)["value"].as_optional_text() == "true";
}

// The newest active Google connection's address and picture; a missing table means none.
std::optional<database::Row> active_google_connection(Connection& connection) {
  // The empty optional passed first is the answer when the table does not exist, so
  // get_or_create_self and check_people_feature_active need no case of their own for it.
  return database::unless_schema_missing(std::optional<database::Row>{}, [&] {
    return connection.query_one(
        "SELECT email, profile_picture_url FROM google_connections WHERE is_active = 1"
        " ORDER BY created_at DESC LIMIT 1");
  });
}

// The display name when it names someone: set, valid JSON text, and not the default "User".
std::optional<std::string> user_display_name(Connection& connection) {
  auto row = connection.query_one("SELECT value FROM settings WHERE key = 'display_name'");
  const auto stored = row ? (*row)["value"].as_optional_text() : std::nullopt;
  if (!stored || stored->empty()) return std::nullopt;
  // The last argument turns off exceptions: invalid JSON gives a discarded value, which fails the
  // is_string test below. Stored text "Mira" with its quotes decodes to a name, while the same
  // letters without quotes, or a number such as 42, count as no name.
  const auto decoded = nlohmann::json::parse(*stored, nullptr, false);
  if (!decoded.is_string()) return std::nullopt;
  auto name = decoded.get<std::string>();
  if (name.empty() || name == "User") return std::nullopt;
  return name;
}

// Lowers the whole Unicode range one code point at a time, where lower_ascii would leave "Ö"
// alone. sync_person_notes_to_kg needs this so that notes can match entity names with letters
// outside ASCII.
std::string lower_case(std::string_view text) {
  std::string lowered;
  std::size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t code_point = 0;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                                         static_cast<utf8proc_ssize_t>(text.size() - offset), &code_point);
    if (length <= 0) {  // a broken byte stays as it is
      lowered.push_back(text[offset++]);
      continue;
    }
    utf8proc_uint8_t encoded[4];
    // The lowered code point can take a different number of bytes than the original, so `written`
    // sizes the output while `length` moves the input offset. Four bytes are the longest UTF-8
    // encoding, which fixes the buffer's size.
    const auto written = utf8proc_encode_char(utf8proc_tolower(code_point), encoded);
    lowered.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
    offset += static_cast<std::size_t>(length);
  }
  return lowered;
}

// Builds the SET list from the fields the update carries. An absent field leaves its column
// untouched; a present one is written even when it holds no value. It opens no transaction and
// neither pushes nor indexes: update_person does that around it.
void write_profile(Connection& connection, const std::string& person_id, const models::people::PersonUpdate& update) {
  std::vector<std::string> columns;
  Params params;
  auto add = [&](std::string_view column, const utils::Field<std::string>& field) {
    if (!field.present()) return;
    // The column and its parameter are appended together, so placeholders and values stay in step.
    // Only fixed column names enter the SQL text; what the user typed is bound.
    columns.push_back(fmt::format("{} = ?", column));
    params.emplace_back(field.value_or_none());
  };
  add("name", update.name);
  // update.texts is matched to kProfileTextFields by index alone, and create_person relies on the
  // same order. Reordering one without the other would write values into the wrong columns.
  for (std::size_t i = 0; i < kProfileTextFields.size(); ++i) add(kProfileTextFields[i], update.texts[i]);
  add("birthday", update.birthday);
  // An update that changes only contacts names no column, and an UPDATE with an empty SET list
  // would be a syntax error.
  if (columns.empty()) return;
  params.emplace_back(person_id);
  connection.execute(fmt::format("UPDATE people SET {} WHERE id = ?", fmt::join(columns, ", ")), params);
}

}  // namespace

// Ordering by rowid gives the same sequence on each read. It does not check whether the person is
// live; callers that care look the person up first.
std::vector<models::people::PersonContact> get_contacts(Connection& connection, const std::string& person_id) {
  std::vector<models::people::PersonContact> contacts;
  for (const auto& row :
       connection.query("SELECT * FROM people_contacts WHERE person_id = ? ORDER BY rowid", {person_id}))
    contacts.push_back(models::people::PersonContact::from_row(row));
  return contacts;
}

// Opens no transaction of its own, so callers wrap it with the person's other writes and the push.
// It gives each row a fresh id and does not look for duplicates, which is why google_links filters
// addresses before calling it.
void insert_contacts(Connection& connection, const std::string& person_id,
                     const std::vector<models::people::PersonContactCreate>& contacts) {
  for (const auto& contact : contacts)
    connection.execute(
        "INSERT INTO people_contacts (id, person_id, contact_type, contact_label, contact_value, is_primary)"
        " VALUES (?, ?, ?, ?, ?, ?)",
        {utils::new_id(), person_id, contact.contact_type, contact.contact_label, contact.contact_value,
         contact.is_primary});
}

// Returns people without their contacts, and the own card is among them. A limit of 50 with an
// offset of 100 gives the 101st to 150th live person by name.
std::vector<Person> list_people(Connection& connection, std::int64_t limit, std::int64_t offset) {
  std::vector<Person> people;
  for (const auto& row :
       connection.query("SELECT * FROM people WHERE is_deleted = 0 ORDER BY name LIMIT ? OFFSET ?", {limit, offset}))
    people.push_back(Person::from_row(row));
  return people;
}

std::optional<PersonWithContacts> get_person(Connection& connection, const std::string& person_id) {
  auto person = live_person(connection, person_id);
  if (!person) return std::nullopt;
  return with_contacts(connection, std::move(*person));
}

std::optional<database::Row> get_live_person_row(Connection& connection, const std::string& person_id) {
  return connection.query_one("SELECT * FROM people WHERE id = ? AND is_deleted = 0", {person_id});
}

// Folds case over all of Unicode on both sides, where get_person_by_name compares with a plain
// `=`. Among namesakes the lowest rowid is chosen, so repeated calls agree.
std::optional<database::Row> find_live_person_named(Connection& connection, const std::string& name) {
  return connection.query_one(
      "SELECT * FROM people WHERE is_deleted = 0 AND lower_unicode(name) = lower_unicode(?) ORDER BY rowid LIMIT 1",
      {name});
}

std::vector<database::Row> find_live_people_containing(Connection& connection, const std::string& text,
                                                       std::int64_t limit) {
  // `last_interaction_at IS NULL` is 0 for people with an interaction and 1 for those without, so
  // the latter come last and the former run from newest to oldest. The limit applies after this
  // ordering.
  return connection.query(
      "SELECT * FROM people WHERE is_deleted = 0 AND (lower_unicode(name) LIKE lower_unicode(?1)"
      " OR lower_unicode(nickname) LIKE lower_unicode(?1))"
      " ORDER BY last_interaction_at IS NULL, last_interaction_at DESC LIMIT ?2",
      {database::like_contains_wildcards(text), limit});
}

std::optional<Person> get_person_by_name(Connection& connection, const std::string& name) {
  auto row = connection.query_one("SELECT * FROM people WHERE name = ? AND is_deleted = 0 LIMIT 1", {name});
  if (!row) return std::nullopt;
  return Person::from_row(*row);
}

// Several people may share an address, hence a list. The IN subquery returns each person once,
// even if the address is stored twice for them. lower() folds ASCII letters by default, in line
// with lower_ascii in google_links.
std::vector<PersonWithContacts> find_people_by_email(Connection& connection, const std::string& email) {
  std::vector<PersonWithContacts> people;
  for (const auto& row :
       connection.query("SELECT * FROM people WHERE is_deleted = 0 AND id IN (SELECT person_id FROM people_contacts"
                        " WHERE contact_type = 'email' AND lower(contact_value) = lower(?))",
                        {email}))
    people.push_back(with_contacts(connection, Person::from_row(row)));
  return people;
}

PersonWithContacts create_person(Connection& connection, const models::people::PersonCreate& person) {
  const std::string id = utils::new_id();
  // The column list and `params` below must be built in the same order: id, name, the profile
  // texts, then birthday. With n profile texts that makes n + 3 columns, n + 3 placeholders and n
  // + 3 values; the two timestamps are SQL expressions and take no parameter.
  std::vector<std::string_view> columns{"id", "name"};
  columns.insert(columns.end(), kProfileTextFields.begin(), kProfileTextFields.end());
  columns.push_back("birthday");
  Params params{id, person.name};
  for (const auto& text : person.texts) params.emplace_back(text);
  params.emplace_back(person.birthday);
  // Opened once the parameters are ready, so the transaction spans only the writes. The row goes
  // in before its contacts, and the push and index resync follow so that they see the finished
  // person; a failure before the commit leaves none of it behind.
  Transaction transaction(connection);
  connection.execute(fmt::format("INSERT INTO people ({0}, created_at, updated_at) VALUES ({1}, {2}, {2})",
                                 fmt::join(columns, ", "), database::placeholders(columns.size()), sync::kSyncedNowSql),
                     params);
  insert_contacts(connection, id, person.contacts);
  sync::push_change(connection, id, kPersonType, sync::OP_UPSERT);
  index::sync_fts_in_change(connection, index::sync_person_fts, id);
  transaction.commit();
  return *get_person(connection, id);
}

// Looks for the name as given, and otherwise makes a person with nothing but that name through
// create_person, including its push and index row. The result has no contacts, even when an
// existing person has some.
Person get_or_create_person(Connection& connection, const std::string& name) {
  if (auto person = get_person_by_name(connection, name)) return std::move(*person);
  models::people::PersonCreate create;
  create.name = name;
  return create_person(connection, create).person;
}

// An existing card is returned as it stands, so later changes to the display name or Google
// connection do not alter it here. Without a usable display name no card is made; a Google
// connection is optional and only adds photo and e-mail.
std::optional<PersonWithContacts> get_or_create_self(Connection& connection) {
  if (auto row =
          connection.query_one("SELECT * FROM people WHERE is_self = 1 AND is_deleted = 0 ORDER BY rowid LIMIT 1"))
    return with_contacts(connection, Person::from_row(*row));
  const auto name = user_display_name(connection);
  if (!name) return std::nullopt;
  const auto google = active_google_connection(connection);
  const auto email = google ? (*google)["email"].as_optional_text() : std::nullopt;
  const auto photo = google ? (*google)["profile_picture_url"].as_optional_text() : std::nullopt;
  const std::string id = utils::new_id();
  Transaction transaction(connection);
  connection.execute(fmt::format("INSERT INTO people (id, name, is_self, photo_url, created_at, updated_at)"
                                 " VALUES (?, ?, 1, ?, {0}, {0})",
                                 sync::kSyncedNowSql),
                     {id, *name, photo});
  // The only contact of a new card, so it is primary from the start. A connection without an
  // address still supplies its picture.
  if (email) insert_contacts(connection, id, {{"email", "Google", *email, true}});
  index::sync_fts_in_change(connection, index::sync_person_fts, id);
  transaction.commit();
  // The own card is never handed to device sync: every device has its own.
  return get_person(connection, id);
}

std::optional<PersonWithContacts> update_person(Connection& connection, const std::string& person_id,
                                                const models::people::PersonUpdate& update) {
  if (!live_person(connection, person_id)) return std::nullopt;
  // An empty update answers with the current person and opens no transaction, so nothing is pushed
  // to other devices for it.
  if (update.empty()) return get_person(connection, person_id);
  Transaction transaction(connection);
  write_profile(connection, person_id, update);
  // A given list replaces all contacts, and an empty one removes them all; when no list is given
  // they stay. With a and b stored, sending only b deletes both rows and inserts b again under a
  // new id, so contact ids do not survive an edit.
  if (update.contacts) {
    connection.execute("DELETE FROM people_contacts WHERE person_id = ?", {person_id});
    insert_contacts(connection, person_id, *update.contacts);
  }
  sync::push_change(connection, person_id, kPersonType, sync::OP_UPSERT);
  // The index is rebuilt for this person only when the update names a field that is searched;
  // other edits skip that work but are still pushed.
  if (update.names_indexed_field()) index::sync_fts_in_change(connection, index::sync_person_fts, person_id);
  transaction.commit();
  return get_person(connection, person_id);
}

bool delete_person(Connection& connection, const std::string& person_id) {
  // The rowid is read because the index entry is deleted by rowid while everything else uses the
  // text id. A person already deleted is not found, so a second call returns false and keeps the
  // first deletion time.
  auto row = connection.query_one("SELECT rowid FROM people WHERE id = ? AND is_deleted = 0", {person_id});
  if (!row) return false;
  const auto now = utils::now_with_timezone();
  Transaction transaction(connection);
  // The row is only marked: its contacts stay, and the live filters in the reads hide it from then
  // on. The index entry has no such mark, so it is removed outright in the same transaction.
  connection.execute("UPDATE people SET is_deleted = 1, deleted_at = ? WHERE id = ?",
                     {utils::format_iso({now.local, std::nullopt}), person_id});
  index::delete_person_fts(connection, (*row)["rowid"].as_int());
  sync::push_change(connection, person_id, kPersonType, sync::OP_DELETE);
  transaction.commit();
  return true;
}

// Sets the time and its type together and touches nothing else: it queues no push and resyncs no
// index. An unknown or deleted person matches no row, and the caller is not told.
void update_interaction(Connection& connection, const std::string& person_id, const std::string& interaction_type) {
  Transaction transaction(connection);
  connection.execute(
      "UPDATE people SET last_interaction_at = datetime('now'), last_interaction_type = ?"
      " WHERE id = ? AND is_deleted = 0",
      {interaction_type, person_id});
  transaction.commit();
}

void sync_person_notes_to_kg(Connection& connection, const std::string& person_id, const std::string& notes) {
  database::unless_schema_missing([&] {
    auto entity = connection.query_one(
        "SELECT id FROM kg_entities WHERE zoral_person_id = ? AND entity_type = 'person' LIMIT 1", {person_id});
    // Without a person entity in the graph the function stops here, leaving existing links as they
    // are.
    if (!entity) return;
    const std::string entity_id = (*entity)["id"].as_text();
    Transaction transaction(connection);
    // Old links go first, so running this again replaces them instead of piling up, and names no
    // longer in the notes lose their link. Both steps share one transaction, so readers never see
    // the gap between them.
    connection.execute("DELETE FROM kg_content_entities WHERE content_type = 'person_note' AND content_id = ?",
                       {person_id});
    // Notes are lowered before the search, so only names stored in lower case can match: "Met Ömer
    // while rowing" links "ömer" and also "row", but not a two-letter name, which is under the
    // minimum of 3. The person's own entity is left out so that nobody mentions themselves. The
    // snippet is the start of the original notes, in their own case, not the text around the
    // match.
    if (utils::code_point_length(notes) >= kShortestNotesForLinks) {
      // instr() is a plain substring test, as intended: no word boundaries.
      connection.execute(
          "INSERT OR IGNORE INTO kg_content_entities"
          " (content_type, content_id, entity_id, relationship, confidence, context_snippet)"
          " SELECT 'person_note', ?, id, 'mentions', 0.6, ? FROM kg_entities"
          " WHERE length(normalised_name) >= 3 AND id != ? AND instr(?, normalised_name) > 0",
          {person_id, std::string(utils::truncate_code_points(notes, kNotesSnippetLength)), entity_id,
           lower_case(notes)});
    }
    transaction.commit();
  });
}

// Each person is relinked in a separate transaction, so an error part way keeps the people already
// done. People with null or empty notes are not visited.
void relink_all_person_notes(Connection& connection) {
  for (const auto& row :
       connection.query("SELECT id, notes FROM people WHERE is_deleted = 0 AND notes IS NOT NULL AND notes != ''"))
    sync_person_notes_to_kg(connection, row["id"].as_text(), row["notes"].as_text());
}

PeopleFeatureStatus check_people_feature_active(Connection& connection) {
  // Once the flag is stored it decides alone: people are no longer counted, and dropping below the
  // threshold later does not switch the feature off.
  if (setting_is_true(connection, "people_feature_active"))
    return {true, setting_is_true(connection, "people_onboarding_dismissed")};
  const auto people = connection.query_one("SELECT COUNT(*) AS n FROM people WHERE is_deleted = 0 AND is_self = 0");
  constexpr std::int64_t kPeopleForActivation = 5;
  // Either condition is enough: 5 live people besides the own card activate the feature, and so
  // does 1 person with an active Google connection. With 4 people and no connection the default
  // status is returned and nothing is stored, so the next call checks again.
  if ((*people)["n"].as_int() < kPeopleForActivation && !active_google_connection(connection)) return {};
  Transaction transaction(connection);
  connection.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('people_feature_active', 'true')");
  connection.execute("INSERT OR IGNORE INTO settings (key, value) VALUES ('people_onboarding_dismissed', 'false')");
  transaction.commit();
  return {true, false};
}

// Writes the key whether or not a row exists, using the literal setting_is_true looks for. It does
// not activate the feature, which has its own key.
void dismiss_people_onboarding(Connection& connection) {
  Transaction transaction(connection);
  connection.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('people_onboarding_dismissed', 'true')");
  transaction.commit();
}

}  // namespace zoral::services::people
