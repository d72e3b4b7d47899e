// OpenSSL's digests, HMAC, RAND_bytes and CRYPTO_memcmp behind plain string functions.
#include "utils/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <cstdint>
#include <vector>

namespace zoral::utils {
namespace {

// Each byte gives two digits, high half first: 0xA7 becomes "a7".
std::string to_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(count * 2, '0');
  for (std::size_t i = 0; i < count; ++i) {
    hex[2 * i] = digits[bytes[i] >> 4];
    hex[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return hex;
}

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC answers null on failure; on success `length` is 32, the digest size, though the buffer
  // has room for the largest digest.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length))
    throw std::runtime_error("HMAC computation failed");
  return to_hex(digest, length);
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return to_hex(digest, length);
}

std::string random_hex(std::size_t byte_count) {
  std::vector<unsigned char> bytes(byte_count);
  if (RAND_bytes(bytes.data(), static_cast<int>(byte_count)) != 1) throw std::runtime_error("Random generator failed");
  return to_hex(bytes.data(), byte_count);
}

std::string random_urlsafe_base64(std::size_t byte_count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<unsigned char> bytes(byte_count);
  if (RAND_bytes(bytes.data(), static_cast<int>(byte_count)) != 1) throw std::runtime_error("Random generator failed");
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;  // bits held in `bits` not yet written
  for (unsigned char byte : bytes) {
    // Older bits shift out at the top harmlessly: only the lowest `pending` bits are still to be
    // written, and the mask with 63 cuts off the rest.
    bits = (bits << 8) | byte;
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      out.push_back(kAlphabet[(bits >> pending) & 63]);
    }
  }
  // Leftover bits are padded with zeros on the right to a full six. The single byte 0xFF writes
  // '_' for its top six bits, then the remaining 11 becomes 110000, which is 48, 'w'.
  if (pending > 0) out.push_back(kAlphabet[(bits << (6 - pending)) & 63]);
  return out;
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// texts.
bool constant_time_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zoral::utils
