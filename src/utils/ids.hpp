// Random identifiers: row ids, Google contact ids and UUIDs, from OpenSSL's generator.
// No state; throws std::runtime_error when the generator fails.
#pragma once

#include <string>

namespace zoral::utils {

// 21 characters over A-Z a-z 0-9 _ -.
std::string new_id();
// 12 characters over the same alphabet.
std::string new_contact_id();
// Version 4 UUID, lower-case hex with hyphens.
std::string new_uuid();

}  // namespace zoral::utils
