// Identifiers: random row ids, Google contact ids and UUIDs, from OpenSSL's generator (no state;
// they throw std::runtime_error when the generator fails), and the short form an id is logged in.
#pragma once

#include <string>
#include <string_view>

namespace zoral::utils {

// 21 characters over A-Z a-z 0-9 _ -.
std::string new_id();
// 12 characters over the same alphabet.
std::string new_contact_id();
// Version 4 UUID, lower-case hex with hyphens.
std::string new_uuid();

// Log form of an installation, device or snapshot id: its first eight characters, then "...".
std::string shortened_id(std::string_view id);

}  // namespace zoral::utils
