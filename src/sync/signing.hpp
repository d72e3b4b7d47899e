// The device signature of device-sync requests: HMAC-SHA256 over "id:timestamp:METHOD:path:
// sha256(body)", keyed with the 64 hex characters of the device key. Pure functions; the fake
// sync service verifies with the same ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace zoral::sync {

inline constexpr std::string_view kDeviceIdHeader = "X-Zoral-Device-ID";
inline constexpr std::string_view kTimestampHeader = "X-Zoral-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-Zoral-Signature";

// The device key of a secret: the hex SHA-256 of its bytes (64 lower-case digits).
std::string hmac_key_for_secret(std::string_view device_secret);

// Lower-case hex HMAC-SHA256 of the canonical string, keyed with the bytes of the `hmac_key`
// text (not the 32 bytes it encodes). `method` is upper-cased; a query string on `path` is not
// signed; `body` is hashed exactly as given (empty when the request has none).
std::string sync_v2_signature(std::string_view device_id, std::string_view hmac_key, std::string_view timestamp,
                              std::string_view method, std::string_view path, std::string_view body);

// The three signature headers for a request sent now.
http::HeaderList sign_sync_v2_request(std::string_view device_id, std::string_view hmac_key, std::string_view method,
                                      std::string_view path, std::string_view body);
// The same at a given time, in whole Unix seconds.
http::HeaderList sign_sync_v2_request(std::string_view device_id, std::string_view hmac_key, std::string_view method,
                                      std::string_view path, std::string_view body, std::int64_t unix_seconds);

}  // namespace zoral::sync
