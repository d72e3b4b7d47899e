// The storage of the parts' stamps and of the parts the user's waiting changes touched.
#include "sync/part_stamps.hpp"

#include <nlohmann/json.hpp>

#include "utils/json.hpp"

namespace zoral::sync {
namespace {

using database::Connection;
using Json = nlohmann::ordered_json;

// Stored as {"t": [stamps], "p": {part key: [hash or null, index into "t"]}}: an item's parts
// share a few stamps, so each is written once.
std::string parts_json(const PartStamps& stamps) {
  Json times = Json::array(), parts = Json::object();
  std::map<std::string, std::size_t> index;
  for (const auto& [key, part] : stamps) {
    // times.size() is the index the stamp gets if it is new; a known stamp keeps its first index.
    // Parts stamped A, B, A store "t" as [A, B] and the indexes 0, 1, 0.
    const auto [at, fresh] = index.try_emplace(part.stamp, times.size());
    if (fresh) times.push_back(part.stamp);
    parts[key] = Json::array({part.hash ? Json(*part.hash) : Json(nullptr), at->second});
  }
  return utils::dump_spaced_ascii(Json{{"t", std::move(times)}, {"p", std::move(parts)}});
}

PartStamps parse_parts(const std::string& text) {
  PartStamps stamps;
  // With exceptions off, malformed text parses to a discarded value, which is no object, so the
  // result is an empty map instead of a throw.
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("t") || !json["t"].is_array() || !json.contains("p") || !json["p"].is_object())
    return stamps;
  const Json& times = json["t"];
  for (const auto& [key, part] : json["p"].items()) {
    // Skips a bad entry alone and keeps the rest. The order matters: the index must be known to be
    // unsigned and in range before times is read with it; with two stamps, index 2 is dropped.
    if (!part.is_array() || part.size() != 2 || !part[1].is_number_unsigned() || part[1].get<std::size_t>() >= times.size() ||
        !times[part[1].get<std::size_t>()].is_string())
      continue;
    stamps[key] = {part[0].is_string() ? std::optional<std::string>(part[0].get<std::string>()) : std::nullopt,
                   times[part[1].get<std::size_t>()].get<std::string>()};
  }
  return stamps;
}

}  // namespace

// An element's key is the collection and its id joined by a slash: "subtasks" and "7" give
// "subtasks/7".
std::string part_key(std::string_view collection, std::string_view element_id) {
  return std::string(collection) + "/" + std::string(element_id);
}

// Nothing means the item has no row, while a row with unreadable parts gives an empty map.
// merge_versions tells them apart: without stamps all parts share one claim, but against an empty
// map each local part counts as changed here.
std::optional<PartStamps> read_part_stamps(Connection& connection, const std::string& content_id) {
  const auto row = connection.query_one("SELECT parts FROM sync_part_stamps WHERE content_id = ?", {content_id});
  if (!row) return std::nullopt;
  return parse_parts(row->text("parts").value_or("{}"));
}

void write_part_stamps(Connection& connection, const std::string& content_id, std::string_view content_type,
                       const PartStamps& stamps) {
  connection.execute("INSERT OR REPLACE INTO sync_part_stamps (content_id, content_type, parts) VALUES (?, ?, ?)",
                     {content_id, content_type, parts_json(stamps)});
}

void forget_part_stamps(Connection& connection, const std::string& content_id) {
  connection.execute("DELETE FROM sync_part_stamps WHERE content_id = ?", {content_id});
}

// Rewrites an existing row and never creates one. A part erased here that the item still holds has
// no stored stamp, so add_part_stamps marks it changed in the next outgoing blob.
void forget_stamps_of_parts(Connection& connection, const std::string& content_id, const PartKeys& parts) {
  if (parts.empty()) return;
  auto stamps = read_part_stamps(connection, content_id);
  if (!stamps) return;
  for (const auto& part : parts) stamps->erase(part);
  connection.execute("UPDATE sync_part_stamps SET parts = ? WHERE content_id = ?", {parts_json(*stamps), content_id});
}

// Adds to the parts already recorded, so a second change before the push does not lose what the
// first one touched.
void record_touched_parts(Connection& connection, const std::string& content_id, const PartKeys& touched) {
  PartKeys all = read_touched_parts(connection, content_id).value_or(PartKeys());
  all.insert(touched.begin(), touched.end());
  connection.execute("INSERT OR REPLACE INTO sync_touched_parts (content_id, parts) VALUES (?, ?)",
                     {content_id, utils::dump_spaced_ascii(Json(all))});
}

// Nothing and an empty set differ: without a row stamps_for_outgoing returns the stored stamps as
// they are, while an empty set tells it that no part was touched.
std::optional<PartKeys> read_touched_parts(Connection& connection, const std::string& content_id) {
  const auto row = connection.query_one("SELECT parts FROM sync_touched_parts WHERE content_id = ?", {content_id});
  if (!row) return std::nullopt;
  const Json keys = Json::parse(row->text("parts").value_or("[]"), nullptr, false);
  PartKeys touched;
  if (keys.is_array())
    for (const auto& key : keys)
      if (key.is_string()) touched.insert(key.get<std::string>());
  return touched;
}

// Keeps the record while an unpushed queue row for the item remains, since that change still needs
// its touched parts. It has an effect only once pushed_at is set on the item's queue rows or they
// are gone.
void forget_touched_parts_once_pushed(Connection& connection, const std::string& content_id) {
  connection.execute(
      "DELETE FROM sync_touched_parts WHERE content_id = ? AND NOT EXISTS"
      " (SELECT 1 FROM sync_push_queue WHERE content_id = ? AND pushed_at IS NULL)",
      {content_id, content_id});
}

}  // namespace zoral::sync
