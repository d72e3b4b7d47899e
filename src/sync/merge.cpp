// The field-by-field merge: blobs taken apart into parts and put together again, the claim each
// side makes on every part, and the stored stamps in sync_part_stamps.
#include "sync/merge.hpp"

#include <array>
#include <compare>
#include <set>
#include <utility>
#include <vector>

#include "sync/bookkeeping.hpp"
#include "utils/crypto.hpp"
#include "utils/json.hpp"

namespace zoral::sync {
namespace {

using database::Connection;

// The sub-collections merged by element, and the member that names an element. An element that
// is a plain text (a tag's display name, a merged person's id) names itself.
struct Collection {
  std::string_view key;
  std::string_view id_member;
};
constexpr std::array<Collection, 6> kCollections = {{
    {"subtasks", "id"},
    {"mentions", "person_id"},
    {"references", "target_id"},
    {"tags", ""},
    {"tag_refs", "content_id"},
    {"merged_people", ""},
}};

const Collection* collection_of(std::string_view key, const Blob& value) {
  if (!value.is_array()) return nullptr;
  for (const auto& collection : kCollections)
    if (collection.key == key) return &collection;
  return nullptr;
}

bool is_stamp_member(std::string_view key) {
  return key == kFieldStampsMember || key == kRemovedPartsMember || key == "content_id";
}

// 48 bits of SHA-256: enough to tell one value of a part from the next.
std::string part_hash(const Blob& value) { return utils::sha256_hex(utils::dump_spaced_ascii(value)).substr(0, 12); }

std::string element_key(const Collection& collection, const Blob& element) {
  if (element.is_string()) return part_key(collection.key, element.get<std::string>());
  if (element.is_object()) {
    const auto id = element.find(collection.id_member);
    if (id != element.end() && id->is_string() && !id->get<std::string>().empty())
      return part_key(collection.key, id->get<std::string>());
  }
  return part_key(collection.key, "#" + part_hash(element));  // an element without an id is known by its value
}

// The parts of a blob by key, and the order its top-level members and elements come in.
struct Parts {
  std::map<std::string, Blob> values;
  std::vector<std::pair<std::string, std::vector<std::string>>> layout;  // member → its element keys
};

Parts parts_of(const Blob& blob) {
  Parts parts;
  if (!blob.is_object()) return parts;
  for (const auto& [key, value] : blob.items()) {
    if (is_stamp_member(key)) continue;
    std::vector<std::string> elements;
    if (const Collection* collection = collection_of(key, value)) {
      for (const auto& element : value) {
        std::string part = element_key(*collection, element);
        parts.values.emplace(part, element);
        elements.push_back(std::move(part));
      }
    } else {
      parts.values.emplace(key, value);
    }
    parts.layout.emplace_back(key, std::move(elements));
  }
  return parts;
}

// ---- Claims -----------------------------------------------------------------------------------

// What one side says about a part: nothing known, a value or a removal at a stamp, or a change
// made here that is not pushed yet (stamped later than anything that can arrive).
struct Claim {
  enum class Rank { unknown, stamped, pending } rank = Rank::unknown;
  std::string stamp;
  std::optional<Blob> value;  // nothing: removed
  // An incoming part that kept the stamp of an earlier version rather than taking its own.
  bool inherited = false;
  std::string hash() const { return value ? part_hash(*value) : std::string(); }
};

// True when `a` beats `b`. One stamp on both sides settles on the greater value hash (a value
// over a removal), so that every device makes the same choice.
bool beats(const Claim& a, const Claim& b) {
  if (a.rank != b.rank) return a.rank > b.rank;
  if (a.rank == Claim::Rank::stamped) {
    const auto order = compare_server_times(a.stamp, b.stamp);
    if (order != 0) return order > 0;
  }
  return a.hash() > b.hash();
}

bool same_content(const Claim& a, const Claim& b) { return a.value.has_value() == b.value.has_value() && a.hash() == b.hash(); }

// The stamp a blob gives one of its parts: its own, else the version's.
std::optional<std::string> own_stamp(const Blob& blob, std::string_view member, const std::string& key) {
  const auto stamps = blob.find(member);
  if (stamps == blob.end() || !stamps->is_object()) return std::nullopt;
  const auto stamp = stamps->find(key);
  if (stamp == stamps->end() || !stamp->is_string()) return std::nullopt;
  return stamp->get<std::string>();
}

std::string stamp_in(const Blob& blob, std::string_view member, const std::string& key, std::string_view version) {
  return own_stamp(blob, member, key).value_or(std::string(version));
}

Claim incoming_claim(const Blob& blob, std::string_view member, const std::string& key, std::string_view version,
                     std::optional<Blob> value) {
  const auto stamp = own_stamp(blob, member, key);
  return {Claim::Rank::stamped, stamp.value_or(std::string(version)), std::move(value), stamp.has_value()};
}

std::map<std::string, Claim> incoming_claims(const Blob& incoming, const Parts& parts, std::string_view stamp) {
  std::map<std::string, Claim> claims;
  for (const auto& [key, value] : parts.values)
    claims[key] = incoming_claim(incoming, kFieldStampsMember, key, stamp, value);
  if (const auto removed = incoming.find(kRemovedPartsMember); removed != incoming.end() && removed->is_object())
    for (const auto& [key, ignored] : removed->items())
      if (!claims.contains(key)) claims[key] = incoming_claim(incoming, kRemovedPartsMember, key, stamp, std::nullopt);
  return claims;
}

std::map<std::string, Claim> local_claims(const LocalVersion& local, const Parts& parts) {
  std::map<std::string, Claim> claims;
  for (const auto& [key, value] : parts.values) {
    if (!local.stamps) {
      claims[key] = {local.change_waits ? Claim::Rank::pending : Claim::Rank::stamped, local.held_stamp, value};
      continue;
    }
    const auto stored = local.stamps->find(key);
    const bool unchanged = stored != local.stamps->end() && stored->second.hash == part_hash(value);
    claims[key] = unchanged ? Claim{Claim::Rank::stamped, stored->second.stamp, value}
                            : Claim{Claim::Rank::pending, "", value};
  }
  if (!local.stamps) return claims;
  for (const auto& [key, stored] : *local.stamps) {
    if (parts.values.contains(key)) continue;
    // A stored element that is gone was removed here; a stored removal stands at its stamp.
    claims[key] = stored.hash ? Claim{Claim::Rank::pending, "", std::nullopt}
                              : Claim{Claim::Rank::stamped, stored.stamp, std::nullopt};
  }
  return claims;
}

// ---- The merged blob ----------------------------------------------------------------------------

// Members and elements in the incoming order, then what only the local blob has. A collection's
// own name is no part (its elements are), so an empty one still holds its place.
Blob assemble(const Parts& incoming, const Parts& local, const std::map<std::string, Claim>& winners) {
  Blob blob = Blob::object();
  std::set<std::string> placed;
  const auto winning_value = [&](const std::string& key) -> const std::optional<Blob>& {
    static const std::optional<Blob> none;
    const auto winner = winners.find(key);
    return winner == winners.end() ? none : winner->second.value;
  };
  for (const Parts* parts : {&incoming, &local})
    for (const auto& [member, elements] : parts->layout) {
      if (parts->values.contains(member)) {
        if (placed.insert(member).second && winning_value(member)) blob[member] = *winning_value(member);
        continue;
      }
      if (!blob.contains(member)) blob[member] = Blob::array();
      for (const auto& element : elements)
        if (placed.insert(element).second && winning_value(element)) blob[member].push_back(*winning_value(element));
    }
  return blob;
}

}  // namespace

void add_part_stamps(const std::optional<PartStamps>& stored, Blob& blob) {
  const Parts parts = parts_of(blob);
  Blob field_stamps = Blob::object(), removed = Blob::object();
  for (const auto& [key, value] : parts.values) {
    const auto held = stored ? stored->find(key) : PartStamps::const_iterator();
    const bool unchanged = stored && held != stored->end() && held->second.hash == part_hash(value);
    field_stamps[key] = unchanged ? Blob(held->second.stamp) : Blob(nullptr);
  }
  if (stored)
    for (const auto& [key, held] : *stored)
      if (!parts.values.contains(key)) removed[key] = held.hash ? Blob(nullptr) : Blob(held.stamp);
  blob[kFieldStampsMember] = std::move(field_stamps);
  blob[kRemovedPartsMember] = std::move(removed);
}

PartStamps stamps_of_accepted(const Blob& blob, std::string_view server_timestamp) {
  PartStamps stamps;
  const Parts parts = parts_of(blob);
  for (const auto& [key, value] : parts.values)
    stamps[key] = {part_hash(value), stamp_in(blob, kFieldStampsMember, key, server_timestamp)};
  if (const auto removed = blob.find(kRemovedPartsMember); removed != blob.end() && removed->is_object())
    for (const auto& [key, ignored] : removed->items())
      stamps[key] = {std::nullopt, stamp_in(blob, kRemovedPartsMember, key, server_timestamp)};
  return stamps;
}

void record_accepted_stamps(Connection& connection, const std::string& content_id, std::string_view content_type,
                            const Blob& blob, std::string_view server_timestamp) {
  if (blob.is_null()) {
    forget_part_stamps(connection, content_id);
    return;
  }
  if (server_timestamp.empty() || !blob.contains(kFieldStampsMember)) return;
  write_part_stamps(connection, content_id, content_type, stamps_of_accepted(blob, server_timestamp));
}

PartKeys parts_changed_between(const std::optional<Blob>& before, const Blob& after) {
  const Parts old_parts = before ? parts_of(*before) : Parts(), new_parts = parts_of(after);
  PartKeys touched;
  for (const auto& [key, value] : new_parts.values) {
    const auto old_value = old_parts.values.find(key);
    if (old_value == old_parts.values.end() || part_hash(old_value->second) != part_hash(value)) touched.insert(key);
  }
  for (const auto& [key, ignored] : old_parts.values)
    if (!new_parts.values.contains(key)) touched.insert(key);
  return touched;
}

PartStamps stamps_as_last_shared(const Blob& current, const PartStamps& stored, std::string_view held_stamp,
                                 const PartKeys& touched) {
  const Parts parts = parts_of(current);
  PartStamps stamps;
  for (const auto& [key, value] : parts.values) {
    const auto held = stored.find(key);
    if (touched.contains(key)) {
      if (held != stored.end()) stamps[key] = held->second;
    } else {
      stamps[key] = {part_hash(value), held == stored.end() ? std::string(held_stamp) : held->second.stamp};
    }
  }
  for (const auto& [key, held] : stored)
    if (!parts.values.contains(key)) stamps[key] = touched.contains(key) ? held : PartStamp{std::nullopt, held.stamp};
  return stamps;
}

std::optional<PartStamps> stamps_for_outgoing(Connection& connection, const std::string& content_id,
                                              const Blob& current) {
  auto stored = read_part_stamps(connection, content_id);
  if (!stored) return stored;
  const auto touched = read_touched_parts(connection, content_id);
  if (!touched) return stored;
  // A part without a stored stamp was never shared: it goes out as changed.
  PartStamps stamps = stamps_as_last_shared(current, *stored, "", *touched);
  std::erase_if(stamps, [&](const auto& part) { return !stored->contains(part.first); });
  return stamps;
}

Merged merge_versions(const LocalVersion& local, const Blob& incoming, std::string_view incoming_stamp) {
  const Parts local_parts = parts_of(local.blob), incoming_parts = parts_of(incoming);
  const auto mine = local_claims(local, local_parts);
  const auto theirs = incoming_claims(incoming, incoming_parts, incoming_stamp);

  Merged merged;
  std::map<std::string, Claim> winners;
  std::set<std::string> keys;
  for (const auto* claims : {&mine, &theirs})
    for (const auto& [key, claim] : *claims) keys.insert(key);
  for (const auto& key : keys) {
    const auto their = theirs.find(key);
    const auto my = mine.find(key);
    const Claim none;
    const Claim& their_claim = their == theirs.end() ? none : their->second;
    const Claim& my_claim = my == mine.end() ? none : my->second;
    // A part both sides hold from one version: a difference is this device's own rendering of
    // it (a value the apply normalised, a link only this device has), not a change to send.
    const bool one_origin = their_claim.inherited && my_claim.rank == Claim::Rank::stamped &&
                            compare_server_times(their_claim.stamp, my_claim.stamp) == 0;
    const bool take_incoming = !one_origin && beats(their_claim, my_claim);
    const Claim& winner = take_incoming ? their_claim : my_claim;
    if (take_incoming && !same_content(winner, my_claim)) merged.changes_local = true;
    if (!take_incoming && !one_origin && !same_content(winner, their_claim)) merged.differs_from_incoming = true;
    merged.decisions[key] = {winner.rank == Claim::Rank::pending ? std::nullopt : std::optional(winner.stamp),
                             !winner.value};
    winners[key] = winner;
  }
  merged.blob = assemble(incoming_parts, local_parts, winners);
  return merged;
}

Merged take_incoming(const Blob& incoming, std::string_view incoming_stamp) {
  return merge_versions(LocalVersion{.blob = Blob::object(), .stamps = PartStamps(), .held_stamp = "", .change_waits = false}, incoming, incoming_stamp);
}

PartStamps stamps_after_merge(const Merged& merged, const std::optional<PartStamps>& stored, const Blob& written) {
  const Parts parts = parts_of(written);
  PartStamps stamps;
  for (const auto& [key, decision] : merged.decisions) {
    if (!decision.stamp) {
      if (stored && stored->contains(key)) stamps[key] = stored->at(key);
      continue;
    }
    if (decision.removed) {
      stamps[key] = {std::nullopt, *decision.stamp};
      continue;
    }
    // A value the apply dropped (a mention of a person this device lacks) is not held.
    if (const auto value = parts.values.find(key); value != parts.values.end())
      stamps[key] = {part_hash(value->second), *decision.stamp};
  }
  return stamps;
}

}  // namespace zoral::sync
