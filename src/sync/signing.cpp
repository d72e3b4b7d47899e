// Canonical string and HMAC of the device signature, over the shared OpenSSL helpers.
#include "sync/signing.hpp"

#include <chrono>

#include "utils/crypto.hpp"
#include "utils/text.hpp"

namespace zoral::sync {
namespace {

// Builds the signature headers of a request. The overload without a time reads the system clock
// and hands on to the timed one, which signs through sync_v2_signature; callers pass the key
// derived by hmac_key_for_secret, not the secret. No state is kept between calls.
std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string hmac_key_for_secret(std::string_view device_secret) { return utils::sha256_hex(device_secret); }

std::string sync_v2_signature(std::string_view device_id, std::string_view hmac_key, std::string_view timestamp,
                              std::string_view method, std::string_view path, std::string_view body) {
  std::string canonical;
  canonical.append(device_id).append(":").append(timestamp).append(":");
  // Method "get" with path "/items?since=5" adds "GET:/items:"; without a '?', find gives npos and
  // substr keeps the whole path.
  canonical.append(utils::upper_ascii(method)).append(":").append(without_query(path)).append(":");
  // An empty body still adds 64 digits, the hash of zero bytes, so this last field is never blank.
  canonical.append(utils::sha256_hex(body));
  return utils::hmac_sha256_hex(hmac_key, canonical);
}

http::HeaderList sign_sync_v2_request(std::string_view device_id, std::string_view hmac_key, std::string_view method,
                                      std::string_view path, std::string_view body) {
  return sign_sync_v2_request(device_id, hmac_key, method, path, body, unix_seconds_now());
}

http::HeaderList sign_sync_v2_request(std::string_view device_id, std::string_view hmac_key, std::string_view method,
                                      std::string_view path, std::string_view body, std::int64_t unix_seconds) {
  // One text serves both the header and the signature: a verifier rebuilding the canonical string
  // from the header needs the same characters.
  const std::string timestamp = std::to_string(unix_seconds);
  return {{std::string(kDeviceIdHeader), std::string(device_id)},
          {std::string(kTimestampHeader), timestamp},
          {std::string(kSignatureHeader), sync_v2_signature(device_id, hmac_key, timestamp, method, path, body)}};
}

}  // namespace zoral::sync
