// Field-by-field merge of two versions of one synced item. An item is taken apart into parts:
// each field of its blob, and each element of a sub-collection by its id (a subtask by `id`, a
// mention by `person_id`, a reference by `target_id`, a tag by its name or, in `tag_refs`, its
// id). Every part carries the cloud service's timestamp of the version that set it; the later
// one wins, and a part the user changed here and did not push yet wins over any version that
// arrives (it is stamped after it). This device keeps the stamps of the parts it last held in common with the
// service (sync_part_stamps), and each pushed blob carries its parts' stamps in two extra
// members that devices without this merge ignore. Their storage is sync/part_stamps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "sync/items/blob.hpp"
#include "sync/part_stamps.hpp"

namespace zoral::sync {

using items::Blob;

// Outgoing: adds the two stamp members to `blob`, the item's current state. A part whose value
// is not the stored one, or that has no stored stamp, is marked changed (null).
void add_part_stamps(const std::optional<PartStamps>& stored, Blob& blob);
// The stamps once the service accepted `blob` (as add_part_stamps left it) at `server_timestamp`:
// the parts it marked changed take that stamp, the others keep theirs.
PartStamps stamps_of_accepted(const Blob& blob, std::string_view server_timestamp);
// Stores the stamps of a version the service accepted at `server_timestamp` (`blob` as sent; a
// delete's null blob forgets them). Without a timestamp nothing is known and nothing changes.
void record_accepted_stamps(database::Connection& connection, const std::string& content_id,
                            std::string_view content_type, const Blob& blob, std::string_view server_timestamp);

// The parts whose value differs between `before` (nothing: the item did not exist) and `after`,
// including parts either one lacks: what one change of the item touched.
PartKeys parts_changed_between(const std::optional<Blob>& before, const Blob& after);

// The stored stamps as the item was last held in common: every part of `current` not in
// `touched` at its stored stamp (else `held_stamp`), and a stored
// element it no longer holds as removed at its stamp; a part in `touched` keeps its stored entry,
// so that where it differs it counts as changed here. Where an untouched part differs from its
// stored stamps, it is this device's own rendering or a side effect of another item's pulled
// change (a folder's deletion clears its items' folder, a renamed tag changes a note's copy of
// it), which must not win over a later stamp as a change made here would.
PartStamps stamps_as_last_shared(const Blob& current, const PartStamps& stored, std::string_view held_stamp,
                                 const PartKeys& touched = {});
// The stamps the item's outgoing blob `current` is marked against: the stored ones, with only
// the touched parts counting as changed when the touched parts are known.
std::optional<PartStamps> stamps_for_outgoing(database::Connection& connection, const std::string& content_id,
                                              const Blob& current);

// This device's side of a merge: the item's current blob, its stored stamps, and for an item
// without them the stamp every part counts as having (its held version's), or whether a local
// change waits, which then wins every part.
struct LocalVersion {
  Blob blob;
  std::optional<PartStamps> stamps;
  std::string held_stamp;
  bool change_waits = false;
};

// Which version a part was taken from: its stamp (nothing for a part changed here and not
// pushed yet), and whether it won as removed.
struct PartDecision {
  std::optional<std::string> stamp;
  bool removed = false;
};

// What a merge decided, part by part, and the merged blob.
struct Merged {
  Blob blob;
  bool changes_local = false;          // some part differs from the local one
  bool differs_from_incoming = false;  // some part differs from what arrived: push the result
  std::map<std::string, PartDecision> decisions;  // by part key
};

// Merges the incoming version (stamped `incoming_stamp`, its blob with the stamp members) into
// the local one. A version from a device without the merge is no partial change and is not
// merged: the version-wide rule takes it whole or not at all.
Merged merge_versions(const LocalVersion& local, const Blob& incoming, std::string_view incoming_stamp);

// The incoming version taken whole: every part of it at its stamp.
Merged take_incoming(const Blob& incoming, std::string_view incoming_stamp);

// The stamps to store once the merged blob was written and the row read back as `written`
// (which may differ from the merged blob where the apply normalises a value). A part still
// changed here keeps its old stored stamp, so that it stays marked changed until it is pushed.
PartStamps stamps_after_merge(const Merged& merged, const std::optional<PartStamps>& stored, const Blob& written);

}  // namespace zoral::sync
