// A person as it travels between devices: blob with the primary email and phone, row with tags,
// contacts and full-text entry, deletion.
#pragma once

#include <string>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

Blob serialize_person(database::Connection& connection, const database::Row& row);
// Upserts the person in place (reviving a soft-deleted one); the blob's email and phone become
// the primary contacts of their kind. Each merge into the person that the blob names and this
// device lacks is taken in (services::people::take_in_merge), so that mentions, interactions and
// the rest that a merge moves end alike on every device; none is ever undone here.
void deserialize_person(database::Connection& connection, const std::string& id, const Blob& blob);
// A missing id changes nothing.
void delete_person(database::Connection& connection, const std::string& id);

}  // namespace zoral::sync::items
