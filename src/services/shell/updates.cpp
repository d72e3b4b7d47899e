// The update check: manifest fetch and cache, version ordering, rollout bucket, decision.
#include "services/shell/updates.hpp"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/config.hpp"
#include "config/resources.hpp"
#include "http/client.hpp"
#include "http/guard.hpp"
#include "log/log.hpp"
#include "utils/text.hpp"
#include "utils/outside_json.hpp"

namespace zoral::services::shell::updates {
namespace {

// Decides whether one machine should be offered a newer release. ReleaseSource supplies the
// release: its cached copy while fresh, else the remote manifest, else a local file.
// check_for_update then takes that release with the machine's id, version and platform, and either
// fills in an offer or names the reason for none. It does no fetching itself, so the decision
// depends on its arguments alone. The cache is the only state that changes between calls, and its
// mutex is held for the whole look-up.
auto updates_logger() { return log::get("zoral.updates"); }

struct Version {
  std::vector<unsigned long long> release;
  // (kind, number) of a pre-release; kind orders a < b < rc. A release sorts after all of them.
  std::optional<std::pair<int, unsigned long long>> pre;
};

std::optional<unsigned long long> to_number(std::string_view digits) {
  unsigned long long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow, empty text and trailing characters all count as failure: 18446744073709551616 is one
  // too large for 64 bits and makes the whole version invalid.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<Version> parse_version(std::string_view text) {
  // The whole text must match, in either case and with an optional v. "v1.2.0-RC.3" gives release
  // 1.2.0, kind "RC" and number 3; "1.2.0-beta.1" is refused, as only the short kinds are known,
  // and "1.2.0rc" because a kind needs a number.
  static const RE2 pattern(R"((?i)v?(\d+(?:\.\d+)*)(?:[-_.]?(a|b|rc)[-_.]?(\d+))?)");
  std::string release_text, pre_kind, pre_number;
  if (!RE2::FullMatch(text, pattern, &release_text, &pre_kind, &pre_number)) return std::nullopt;
  Version version;
  std::string_view rest = release_text;
  while (true) {
    const auto dot = rest.find('.');
    // At the last part dot is npos, and substr then takes all that remains.
    auto part = to_number(rest.substr(0, dot));
    if (!part) return std::nullopt;
    version.release.push_back(*part);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (!pre_kind.empty()) {
    auto number = to_number(pre_number);
    if (!number) return std::nullopt;
    // The pattern ignores case, so the kind may arrive as "RC". Its first letter is enough to tell
    // a, b and rc apart.
    const char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(pre_kind[0])));
    version.pre = {{kind == 'a' ? 0 : kind == 'b' ? 1 : 2, *number}};
  }
  return version;
}

std::strong_ordering compare(const Version& left, const Version& right) {
  // Parts compare as numbers, so 1.10 is above 1.9, and the shorter list is padded with zeros, so
  // 1.2 equals 1.2.0.
  const std::size_t parts = std::max(left.release.size(), right.release.size());
  for (std::size_t i = 0; i < parts; ++i) {
    const auto a = i < left.release.size() ? left.release[i] : 0;
    const auto b = i < right.release.size() ? right.release[i] : 0;
    if (a != b) return a <=> b;
  }
  // The pair compares kind first, then number: 1.0b2 is (1, 2) and sorts before 1.0rc1, which is
  // (2, 1).
  if (left.pre && right.pre) return *left.pre <=> *right.pre;
  if (left.pre) return std::strong_ordering::less;
  if (right.pre) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

models::shell::UpdateResponse no_update(std::string reason) {
  models::shell::UpdateResponse response;
  response.reason = std::move(reason);
  return response;
}

// Installed versions below min_version must update; a min_version that is no version forces nothing.
bool must_update(const models::shell::ReleaseConfig& release, const std::string& current_version) {
  if (!release.min_version) return false;
  auto order = compare_versions(current_version, *release.min_version);
  return order && *order == std::strong_ordering::less;
}

// Plain http is accepted only on this machine; the manifest decides what code is offered.
bool is_allowed_address(const std::string& url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view authority = std::string_view(url).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') == std::string_view::npos && http::is_loopback_host(authority);
}

// Nothing for text that is not JSON or nests too deeply.
std::optional<nlohmann::json> parse_json_text(const std::string& text) {
  nlohmann::json document;
  try {
    document = utils::parse_outside_json<nlohmann::json>(text);
  } catch (const utils::JsonTooDeep&) {
    return std::nullopt;
  }
  if (document.is_discarded()) return std::nullopt;
  return document;
}

}  // namespace

std::optional<std::strong_ordering> compare_versions(std::string_view left, std::string_view right) {
  auto a = parse_version(left);
  auto b = parse_version(right);
  if (!a || !b) return std::nullopt;
  return compare(*a, *b);
}

int rollout_bucket(const std::string& machine_id, const std::string& release_version) {
  // The version is part of the key, so a machine keeps its bucket for one release but is drawn
  // afresh for the next.
  const std::string key = machine_id + ":" + release_version;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  // The digest read as one big-endian number, reduced modulo 100 byte by byte.
  int bucket = 0;
  // Reducing at each step keeps the value small without changing the result: bytes 1 and 44 stand
  // for 300, and the loop gives 1, then (256 + 44) % 100 = 0.
  for (unsigned int i = 0; i < length; ++i) bucket = (bucket * 256 + digest[i]) % 100;
  return bucket;
}

bool is_in_rollout(const std::string& machine_id, const std::string& release_version, long long rollout_percent) {
  // Buckets run from 0 to 99, so 0 percent admits no machine and 100 admits all. Raising the
  // percentage for a release keeps the machines already admitted.
  return rollout_bucket(machine_id, release_version) < rollout_percent;
}

std::string normalize_platform(const std::string& platform) {
  const auto hyphen = platform.find('-');
  if (hyphen == std::string::npos) return platform;
  const std::string os = platform.substr(0, hyphen);
  // Only the part before the first hyphen is replaced. A bare "macos" has already been returned
  // unchanged above.
  for (const auto& [name, alias] : _PLATFORM_ALIASES)
    if (os == name) return std::string(alias) + platform.substr(hyphen);
  return platform;
}

models::shell::UpdateResponse check_for_update(const std::optional<models::shell::ReleaseConfig>& release,
                                               const std::string& machine_id, const std::string& current_version,
                                               const std::string& platform) {
  // The first test that fails gives the reason, so a platform absent from the manifest is reported
  // even when the installed version is current.
  if (!release) return no_update("no_releases");
  auto entry = release->platforms.find(normalize_platform(platform));
  if (entry == release->platforms.end()) return no_update("platform_not_available");
  auto order = compare_versions(current_version, release->version);
  if (!order) return no_update("invalid_version");
  // Equal and newer installed versions both stop here, so a downgrade is never offered.
  if (*order != std::strong_ordering::less) return no_update("up_to_date");
  // Comes before must_update is asked, so min_version does not bring in a machine outside the
  // rollout.
  if (release->rollout_percent < 100 && !is_in_rollout(machine_id, release->version, release->rollout_percent))
    return no_update("not_in_rollout");

  models::shell::UpdateResponse response;
  response.update_available = true;
  response.version = release->version;
  response.url = entry->second.url;
  response.signature = entry->second.signature;
  response.release_notes = release->release_notes;
  response.released_at = release->released_at;
  response.force_update = must_update(*release, current_version);
  return response;
}

ReleaseSource::ReleaseSource(std::string url, std::vector<std::filesystem::path> fallback_files, Clock clock)
    : url_(std::move(url)), fallback_files_(std::move(fallback_files)), clock_(std::move(clock)) {}

std::optional<nlohmann::json> ReleaseSource::fetch_remote() const {
  // Each failed check throws into this function's own handler, so that a refused address, a bad
  // status and a bad body all end as one warning and an empty result, on which the caller turns to
  // the local files.
  try {
    if (!is_allowed_address(url_)) throw std::runtime_error("the address must use https: " + url_);
    http::ClientRequest request{.url = url_, .timeout = kFetchTimeout, .connect_timeout = kFetchTimeout};
    request.user_agent = std::string(kUserAgent);
    auto response = http::send(request);
    if (response.status < 200 || response.status >= 300)
      throw std::runtime_error("HTTP status " + std::to_string(response.status));
    if (!utils::is_valid_utf8(response.body)) throw std::runtime_error("the body is not UTF-8 text");
    auto document = parse_json_text(response.body);
    if (!document) throw std::runtime_error("the body is not JSON");
    return document;
  } catch (const std::exception& error) {
    updates_logger()->warn("Failed to fetch remote releases.json: {}", error.what());
    return std::nullopt;
  }
}

std::optional<nlohmann::json> ReleaseSource::load_local() const {
  for (const auto& path : fallback_files_) {
    // Only a missing file passes the turn to the next path. The first one that exists settles the
    // result, even if it cannot be read or parsed.
    if (!std::filesystem::exists(path)) continue;
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    auto document = file ? parse_json_text(text.str()) : std::nullopt;
    if (!document) updates_logger()->error("Failed to load local releases.json: cannot read or parse {}", path.string());
    return document;
  }
  return std::nullopt;
}

std::optional<models::shell::ReleaseConfig> ReleaseSource::get_latest_release() {
  runtime::MutexLock lock(mutex_);
  // fetched_at_ means something only once cached_ is set, hence the order of the two tests.
  if (cached_ && clock_() - fetched_at_ < _CACHE_TTL) return cached_;

  auto document = fetch_remote();
  // The local files are read only when the fetch gave no document. A remote manifest that parses
  // but has no "latest" does not lead to them.
  if (!document) document = load_local();
  if (!document || (document->is_object() && document->empty())) {
    updates_logger()->warn("releases.json not available (remote or local)");
    return std::nullopt;
  }
  // A document that is not an object gets end() here, so the next test covers it together with a
  // missing key and must check for end() before dereferencing.
  auto latest = document->is_object() ? document->find("latest") : document->end();
  if (latest == document->end() || latest->is_null() || latest->empty()) return std::nullopt;
  try {
    // If parse throws, the assignment does not happen and fetched_at_ stays old, so the next call
    // tries again. An expired copy may remain in cached_ but is not returned.
    cached_ = models::shell::ReleaseConfig::parse(*latest);
  } catch (const std::invalid_argument& error) {
    updates_logger()->error("Failed to parse releases.json: {}", error.what());
    return std::nullopt;
  }
  fetched_at_ = clock_();
  return cached_;
}

ReleaseSource& release_source() {
  // Built once, on the first call, so the address and the working directory are taken at that
  // moment and later changes to them have no effect.
  static ReleaseSource source(
      config::env().ZORAL_RELEASES_URL,
      {config::get_resource_path("config/releases.json"),
       std::filesystem::current_path() / "config" / "releases.json"});
  return source;
}

std::optional<models::shell::ReleaseConfig> get_latest_release() { return release_source().get_latest_release(); }

}  // namespace zoral::services::shell::updates
