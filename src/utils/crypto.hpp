// Hashes, keyed hashes, secret random values and constant-time comparison over OpenSSL.
// No state and no I/O besides the random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zoral::utils {

// HMAC-SHA256 of `message` keyed with the bytes of `key`, as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// SHA-256 of the bytes of `text`, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

// `byte_count` bytes from the secure random source as lower-case hex; throws when it fails.
std::string random_hex(std::size_t byte_count);

// `byte_count` bytes from the secure random source in unpadded URL-safe Base64 (32 bytes: 43
// characters), for one-use tokens such as sign-in states; throws when it fails.
std::string random_urlsafe_base64(std::size_t byte_count);

// Equality that takes the same time wherever the texts differ, for secrets and signatures.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace zoral::utils
