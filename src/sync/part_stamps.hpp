// Where device sync keeps, per synced item, the stamps of the parts it last held in common with
// the cloud service (sync_part_stamps) and the parts the user's waiting changes touched
// (sync_touched_parts). What the parts are and how they merge is sync/merge's; this is their
// storage, which the item formats read too. Reads and writes those two tables only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace zoral::sync {

// The blob members that carry the parts' stamps: `field_stamps` names each part the blob holds
// with its stamp, or null for a part changed in this very version (its stamp is the one the
// service gives the version); `removed_parts` does the same for removed elements.
inline constexpr std::string_view kFieldStampsMember = "field_stamps";
inline constexpr std::string_view kRemovedPartsMember = "removed_parts";

// Part keys: a field's name, or a collection's name, "/" and the element's id.
using PartKeys = std::set<std::string>;
std::string part_key(std::string_view collection, std::string_view element_id);

// One part as held in common with the service: a short hash of its value (nothing: an element
// removed) and the stamp of the version that set it.
struct PartStamp {
  std::optional<std::string> hash;
  std::string stamp;
  bool operator==(const PartStamp&) const = default;
};
// By part key (see PartKeys).
using PartStamps = std::map<std::string, PartStamp>;

// Nothing when the item has no stored stamps (never synced since the merge came, or deleted).
std::optional<PartStamps> read_part_stamps(database::Connection& connection, const std::string& content_id);
void write_part_stamps(database::Connection& connection, const std::string& content_id,
                       std::string_view content_type, const PartStamps& stamps);
void forget_part_stamps(database::Connection& connection, const std::string& content_id);
// Forgets the stored stamps of these parts only (nothing happens for an item without stored
// stamps): each then counts as never shared, so as changed here, until the item's next push.
void forget_stamps_of_parts(database::Connection& connection, const std::string& content_id, const PartKeys& parts);

// The parts the user's changes touched since the item was last pushed (sync_touched_parts):
// recording adds to them, and they are forgotten once no change of the item waits. Nothing
// read when none were recorded (a change queued before they were kept, or by the pull itself).
void record_touched_parts(database::Connection& connection, const std::string& content_id, const PartKeys& touched);
std::optional<PartKeys> read_touched_parts(database::Connection& connection, const std::string& content_id);
void forget_touched_parts_once_pushed(database::Connection& connection, const std::string& content_id);

}  // namespace zoral::sync
