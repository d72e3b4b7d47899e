// The device signature against vectors computed apart from this code: the key is the hex text,
// the query is not signed, an absent body hashes as empty, and non-ASCII bodies are signed as
// their escaped bytes.
#include "sync/signing.hpp"

#include <gtest/gtest.h>

#include "utils/json.hpp"

namespace zoral::sync {
namespace {

constexpr std::string_view kSecret = "device-secret-1";
constexpr std::string_view kKey = "3f4b1b20bfa21ee660dbbe821f70c2f035dc780dd4e98abd4732f25db6ac5ca2";
constexpr std::string_view kPullSignature = "b9840ff86edd0a29c61133828f8d6d4ed97fa7bcc58619cb761e14f905e4c9e5";

TEST(SyncSigning, KeyIsTheHexDigestOfTheSecret) { EXPECT_EQ(hmac_key_for_secret(kSecret), kKey); }

TEST(SyncSigning, GetWithoutBodyOrQueryMatchesTheVector) {
  EXPECT_EQ(sync_v2_signature("dev-42", kKey, "1700000000", "GET", "/sync/pull", ""), kPullSignature);
  // The query string and the method's case change nothing.
  EXPECT_EQ(sync_v2_signature("dev-42", kKey, "1700000000", "get", "/sync/pull?limit=50", ""), kPullSignature);
}

TEST(SyncSigning, KeyedWithTheHexTextNotItsBytes) {
  const std::string raw_key = {'\x3f', '\x4b', '\x1b', '\x20', '\xbf', '\xa2', '\x1e', '\xe6', '\x60', '\xdb', '\xbe',
                               '\x82', '\x1f', '\x70', '\xc2', '\xf0', '\x35', '\xdc', '\x78', '\x0d', '\xd4', '\xe9',
                               '\x8a', '\xbd', '\x47', '\x32', '\xf2', '\x5d', '\xb6', '\xac', '\x5c', '\xa2'};
  EXPECT_EQ(sync_v2_signature("dev-42", raw_key, "1700000000", "GET", "/sync/pull", ""),
            "3c34a3b29db69436f2fd6db206399f6b293130779e8923f00e9236a8426f618a");
}

TEST(SyncSigning, NonAsciiBodyIsSignedAsItsEscapedBytes) {
  const std::string body =
      utils::dump_spaced_ascii(nlohmann::ordered_json{{"items", {{{"title", "caf\xc3\xa9 \xe2\x98\x95"}}}}});
  ASSERT_EQ(body, R"({"items": [{"title": "caf\u00e9 \u2615"}]})");
  EXPECT_EQ(sync_v2_signature("dev-42", kKey, "1700000000", "POST", "/sync/push", body),
            "a5df818008d95236fcf8c5a30202aa84c65f790459db53d358ff787be6023aef");
}

TEST(SyncSigning, HeadersCarryIdTimestampAndSignature) {
  const http::HeaderList expected = {{"X-Zoral-Device-ID", "dev-42"},
                                     {"X-Zoral-Timestamp", "1700000000"},
                                     {"X-Zoral-Signature", std::string(kPullSignature)}};
  EXPECT_EQ(sign_sync_v2_request("dev-42", kKey, "GET", "/sync/pull?limit=50", "", 1700000000), expected);
}

}  // namespace
}  // namespace zoral::sync
