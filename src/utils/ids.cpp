// Id generation over OpenSSL RAND_bytes.
// No I/O besides the random source.
#include "utils/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace zoral::utils {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
static_assert(ALPHABET.size() == 64, "64 symbols: a byte's low six bits pick one without bias");

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) throw std::runtime_error("Random generator failed");
  return bytes;
}

// Each symbol is picked by exactly four of the 256 byte values, so all are equally likely: 0xC1 &
// 0x3F is 1, 'B'. One random byte is used per character.
template <std::size_t N>
std::string random_id() {
  std::string id;
  id.reserve(N);
  for (std::uint8_t byte : random_bytes<N>()) id += ALPHABET[byte & 0x3F];
  return id;
}

}  // namespace

// Six random bits per character make 126 bits here and 72 in new_contact_id.
std::string new_id() { return random_id<21>(); }

std::string new_contact_id() { return random_id<12>(); }

std::string new_uuid() {
  auto bytes = random_bytes<16>();
  // Only the high half changes: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so this byte's first digit is 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  std::string uuid;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    uuid += digits[bytes[i] >> 4];
    uuid += digits[bytes[i] & 0x0F];
  }
  return uuid;
}

// substr stops at the end of a shorter id, so "abc" gives "abc...".
std::string shortened_id(std::string_view id) { return std::string(id.substr(0, 8)) + "..."; }

}  // namespace zoral::utils
