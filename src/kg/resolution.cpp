// Normalisation, the bounded edit distance and the resolution steps (see resolution.hpp).
#include "kg/resolution.hpp"

#include <algorithm>
#include <numeric>

#include <utf8proc.h>

#include "kg/constants.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"

namespace zoral::kg {
namespace {

using database::Connection;

// Code points of `text`; a byte that starts no valid sequence counts as one code point.
std::u32string code_points(std::string_view text) {
  std::u32string points;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t point = 0;
    const auto size = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &point);
    // utf8proc reports an invalid sequence with a negative size. Taking that one byte as a point
    // and moving on by one keeps the loop advancing whatever the input.
    if (size <= 0) {
      points.push_back(static_cast<char32_t>(bytes[at]));
      ++at;
    } else {
      points.push_back(static_cast<char32_t>(point));
      at += static_cast<std::size_t>(size);
    }
  }
  return points;
}

// Levenshtein distance that gives up early: the exact value when it is at most `limit`, else
// `limit + 1`, which means only "too far". "jon" and "john" give 1 with a limit of 2; "jon" and
// "jonathan" differ by five in length and give 3 at once.
std::size_t distance_within(const std::u32string& left, const std::u32string& right, std::size_t limit) {
  // Each edit changes the length by at most one, so the difference in length is a lower bound. It
  // is taken as larger minus smaller because the sizes are unsigned.
  if (std::max(left.size(), right.size()) - std::min(left.size(), right.size()) > limit) return limit + 1;
  // Two rows of the table are enough, as each cell needs only its left, upper and upper-left
  // neighbours. The first row, 0, 1, 2 and so on, is the cost of building each prefix of `right`
  // from nothing.
  std::vector<std::size_t> previous(right.size() + 1), current(right.size() + 1);
  std::iota(previous.begin(), previous.end(), std::size_t{0});
  for (std::size_t i = 1; i <= left.size(); ++i) {
    current[0] = i;
    std::size_t row_best = current[0];
    for (std::size_t j = 1; j <= right.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (left[i - 1] == right[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      row_best = std::min(row_best, current[j]);
    }
    if (row_best > limit) return limit + 1;  // no later row comes back under the limit
    std::swap(previous, current);
  }
  // After the last swap the finished row is in `previous`. With an empty `left` no swap happens,
  // and the initial row gives the length of `right`.
  return std::min(previous[right.size()], limit + 1);
}

// Splits at single spaces: "j. smith" gives "j." and "smith", an empty text gives no words. It
// relies on normalise_text having collapsed runs of spaces, since a double space would yield an
// empty word.
std::vector<std::string> words_of(const std::string& normalised) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start < normalised.size();) {
    const auto end = std::min(normalised.find(' ', start), normalised.size());
    words.push_back(normalised.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Cuts the word before decoding, so a long word costs no more than a short one. An empty word
// gives 0.
char32_t first_code_point(const std::string& word) {
  const auto points = code_points(utils::truncate_code_points(word, 1));
  return points.empty() ? 0 : points.front();
}

// The id must name an existing row, because the result is dereferenced unchecked; callers pass an
// id they have just found or inserted. `is_new` stays false, and create_entity sets it afterwards.
ResolvedEntity entity_row(Connection& connection, const std::string& entity_id) {
  const auto row = connection.query_one(
      "SELECT id, name, normalised_name, entity_type, zoral_person_id FROM kg_entities WHERE id = ?", {entity_id});
  return {.entity_id = (*row)["id"].as_text(),
          .name = (*row)["name"].as_text(),
          .normalised_name = (*row)["normalised_name"].as_text(),
          .entity_type = (*row)["entity_type"].as_text(),
          .zoral_person_id = row->text("zoral_person_id")};
}

// OR IGNORE drops a row that would break a uniqueness rule of the table, so callers add an alias
// on each match without looking for it first.
void add_alias(Connection& connection, const std::string& entity_id, const std::string& alias, std::string_view type) {
  connection.execute("INSERT OR IGNORE INTO kg_entity_aliases (id, entity_id, alias, alias_type) VALUES (?, ?, ?, ?)",
                     {utils::new_id(), entity_id, alias, type});
}

// Returns the entity as stored, so the caller gets its established name and not the spelling of
// this mention.
ResolvedEntity count_mention(Connection& connection, const std::string& entity_id) {
  connection.execute(
      "UPDATE kg_entities SET mention_count = mention_count + 1, last_seen_at = CURRENT_TIMESTAMP WHERE id = ?",
      {entity_id});
  return entity_row(connection, entity_id);
}

// Keeps the raw spelling as the display name and stores the normalised form both on the entity and
// as an alias, so that the next mention of that form is settled by entity_by_alias. A `person_id`
// argument takes precedence over the raw entity's own.
ResolvedEntity create_entity(Connection& connection, const RawEntity& raw, const std::string& normalised,
                             const std::optional<std::string>& person_id = std::nullopt) {
  const auto id = utils::new_id();
  connection.execute(
      "INSERT INTO kg_entities (id, name, normalised_name, entity_type, source, confidence, zoral_person_id)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)",
      {id, raw.name, normalised, raw.entity_type, raw.source, raw.confidence, person_id ? person_id : raw.zoral_person_id});
  add_alias(connection, id, normalised, raw.extraction_method == "mention" ? "mention" : "name");
  if (raw.email && !raw.email->empty()) add_alias(connection, id, utils::lower_text(*raw.email), "email");
  auto created = entity_row(connection, id);
  created.is_new = true;
  return created;
}

// The entity that a name alias (never an e-mail one) of this type points at.
std::optional<std::string> entity_by_alias(Connection& connection, const std::string& normalised,
                                           const std::string& entity_type) {
  // The type is part of the match, so a topic and a company of the same name stay two entities.
  // When several fit, the alias stored first wins, which keeps the answer stable between calls.
  const auto row = connection.query_one(
      "SELECT e.id FROM kg_entity_aliases a JOIN kg_entities e ON e.id = a.entity_id"
      " WHERE a.alias = ? AND a.alias_type IN ('name', 'tag', 'mention') AND e.entity_type = ?"
      " ORDER BY a.rowid LIMIT 1",
      {normalised, entity_type});
  return row ? row->text("id") : std::nullopt;
}

std::optional<std::string> entity_by_name(Connection& connection, const std::string& normalised,
                                          const std::string& entity_type) {
  const auto row = connection.query_one(
      "SELECT id FROM kg_entities WHERE normalised_name = ? AND entity_type = ? ORDER BY rowid LIMIT 1",
      {normalised, entity_type});
  return row ? row->text("id") : std::nullopt;
}

std::optional<std::string> entity_of_person(Connection& connection, const std::string& person_id) {
  const auto row =
      connection.query_one("SELECT id FROM kg_entities WHERE zoral_person_id = ? ORDER BY rowid LIMIT 1", {person_id});
  return row ? row->text("id") : std::nullopt;
}

// The nearest person within the threshold (the first stored on a tie); the distance rule needs
// both names long enough, an exact match does not.
const PeopleSnapshot::Person* nearest_person(const std::vector<PeopleSnapshot::Person>& people,
                                             const std::string& normalised) {
  const auto points = code_points(normalised);
  const bool long_enough = points.size() >= MIN_FUZZY_NAME_LENGTH;
  const PeopleSnapshot::Person* best = nullptr;
  // One more than the threshold stands for "none yet", so the first limit passed below is the
  // threshold itself. Each find tightens it: after a person at distance 2 the next must come
  // within 1, so a tie keeps the earlier one.
  std::size_t best_distance = NORMALISATION_LEVENSHTEIN_THRESHOLD + 1;
  for (const auto& person : people) {
    // Tested before the length rule, so short names can still match exactly, and the loop runs on
    // after a near match because an exact one further down must win.
    if (person.normalised_name == normalised) return &person;
    if (!long_enough || person.code_points.size() < MIN_FUZZY_NAME_LENGTH) continue;
    const auto distance = distance_within(person.code_points, points, best_distance - 1);
    if (distance < best_distance) {
      best = &person;
      best_distance = distance;
    }
  }
  return best;
}

// "j. smith" and "john smith": same last word, first words beginning alike.
const PeopleSnapshot::Person* person_by_initial(const std::vector<PeopleSnapshot::Person>& people,
                                                const std::string& normalised) {
  const auto words = words_of(normalised);
  // A single word has no last word apart from the first, so there is nothing to compare by
  // initial.
  if (words.size() < 2) return nullptr;
  for (const auto& person : people)
    if (person.words.size() >= 2 && person.words.back() == words.back() &&
        first_code_point(person.words.front()) == first_code_point(words.front()))
      return &person;
  return nullptr;
}

// Suppose "j. smith" matches the person John Smith, who has no entity yet. One is created under
// "john smith", the person's own normalised name. The next "j. smith" finds that entity through
// the person id and becomes its alias; from the third on, the alias look-up settles it without any
// person matching.
ResolvedEntity link_to_person(Connection& connection, const RawEntity& raw, const std::string& normalised,
                              const PeopleSnapshot::Person& person) {
  if (const auto linked = entity_of_person(connection, person.id)) {
    add_alias(connection, *linked, normalised, "name");
    return count_mention(connection, *linked);
  }
  return create_entity(connection, raw, person.normalised_name, person.id);
}

ResolvedEntity resolve_by_person_id(Connection& connection, const RawEntity& raw, const std::string& normalised) {
  const auto& person_id = *raw.zoral_person_id;
  if (const auto linked = entity_of_person(connection, person_id)) {
    add_alias(connection, *linked, normalised, "mention");
    auto resolved = count_mention(connection, *linked);
    // Changes only the returned record, not the table: entity_of_person does not filter by type,
    // and the caller must get a person here.
    resolved.entity_type = "person";
    resolved.zoral_person_id = person_id;
    return resolved;
  }
  const auto record = connection.query_one("SELECT name FROM people WHERE id = ?", {person_id});
  const auto record_name = record ? record->text("name") : std::nullopt;
  // The name in the person's record is preferred to the mention's spelling; the latter serves when
  // the record or its name is missing.
  return create_entity(connection, raw, record_name ? normalise_text(*record_name) : normalised, person_id);
}

std::optional<ResolvedEntity> match_person(Connection& connection, const RawEntity& raw, const std::string& normalised,
                                           PeopleSnapshot& snapshot) {
  // A known person id settles the matter without comparing names, and the snapshot is not even
  // loaded for it.
  if (raw.zoral_person_id) return resolve_by_person_id(connection, raw, normalised);
  const auto& people = snapshot.people(connection);
  // The near match goes first; initials are tried only when no name is close enough. Both return
  // pointers into the snapshot's list, so the snapshot must outlive their use.
  const auto* person = nearest_person(people, normalised);
  if (!person) person = person_by_initial(people, normalised);
  if (!person) return std::nullopt;
  return link_to_person(connection, raw, normalised, *person);
}

}  // namespace

std::string normalise_text(std::string_view name) {
  auto lowered = utils::lower_text(utils::trim(name));
  // Strips leading @ signs, so "@Ada" and "ada" become the same key. A name made only of them has
  // no kept character and becomes empty, which resolve_entity handles apart.
  const auto first_kept = lowered.find_first_not_of('@');
  lowered.erase(0, first_kept == std::string::npos ? lowered.size() : first_kept);
  return utils::collapse_spaces(lowered);
}

// Counts code points and not bytes, so replacing one accented letter costs one edit however many
// bytes it takes. A result of `limit + 1` is no distance, only "farther than the limit".
std::size_t bounded_edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
  return distance_within(code_points(a), code_points(b), limit);
}

// Loads the people at the first call and keeps them, so later changes to the table stay unseen for
// the life of the snapshot. The rowid order is what makes "first stored" the rule on ties.
const std::vector<PeopleSnapshot::Person>& PeopleSnapshot::people(Connection& connection) {
  if (!people_) {
    people_.emplace();
    for (const auto& row : connection.query("SELECT id, name FROM people WHERE is_deleted = 0 ORDER BY rowid")) {
      auto normalised = normalise_text(row.text("name").value_or(""));
      // Words and points are derived before `normalised` is moved into the record below;
      // afterwards it could no longer be read.
      auto words = words_of(normalised);
      auto points = code_points(normalised);
      people_->push_back({row["id"].as_text(), std::move(normalised), std::move(points), std::move(words)});
    }
  }
  return *people_;
}

ResolvedEntity resolve_entity(Connection& connection, const RawEntity& raw, PeopleSnapshot& people) {
  const auto normalised = normalise_text(raw.name);
  if (normalised.empty()) {
    // Normalising left nothing: a name such as "@@" keeps its trimmed form "@@", while one of
    // blanks alone becomes "unknown".
    const auto fallback = utils::lower_text(utils::trim(raw.name));
    return create_entity(connection, raw, fallback.empty() ? "unknown" : fallback);
  }
  // The steps run from cheapest and surest to loosest: alias, then stored name, then person
  // matching, then a new entity. Each match ends the search, so names are compared by distance
  // only when neither look-up knows them.
  if (const auto aliased = entity_by_alias(connection, normalised, raw.entity_type))
    return count_mention(connection, *aliased);
  if (const auto named = entity_by_name(connection, normalised, raw.entity_type)) {
    // Adds the alias that was missing, so the next mention of this name is found one step earlier.
    add_alias(connection, *named, normalised, "name");
    return count_mention(connection, *named);
  }
  if (raw.entity_type == "person")
    if (auto matched = match_person(connection, raw, normalised, people)) return std::move(*matched);
  return create_entity(connection, raw, normalised);
}

// For a single entity: the snapshot lives for this call alone, so the people are read again
// whenever a name has to be matched. A loop over many entities should share one snapshot through
// the other overload.
ResolvedEntity resolve_entity(Connection& connection, const RawEntity& raw) {
  PeopleSnapshot people;
  return resolve_entity(connection, raw, people);
}

}  // namespace zoral::kg
