// The file side of Granola access. The credential file belongs to the Granola application, so
// its write-back replaces the file whole and only when nobody changed its tokens in between.
#include "integrations/granola/files.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/config.hpp"
#include "log/log.hpp"
#include "utils/files.hpp"
#include "utils/outside_json.hpp"

namespace zoral::integrations::granola {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

auto files_logger() { return log::get("zoral.integrations.granola"); }

// Reads the bytes unchanged, as binary mode does no line-end translation. An empty file gives an
// empty string, not an exception. The error names only the file, not the folder, so the user's
// home path stays out of the message.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.filename().string());
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

// The JSON of a file's text; throws for text that is not JSON or nests too deeply.
template <class Json>
Json parse_text(const std::string& text) {
  Json parsed = utils::parse_outside_json<Json>(text);
  if (parsed.is_discarded()) throw std::runtime_error("the file is not JSON");
  return parsed;
}

// The JSON text under `key` of the outer object, decoded; "{}" when the key is absent.
template <class Json>
Json decode_inner(const Json& outer, const char* key) {
  if (!outer.is_object()) throw std::runtime_error("the file does not hold a JSON object");
  const auto found = outer.find(key);
  if (found == outer.end()) return Json::object();
  if (!found->is_string()) throw std::runtime_error(std::string(key) + " is not JSON text");
  // The text is borrowed by reference, which spares a copy of what may be a large inner document.
  return parse_text<Json>(found->template get_ref<const std::string&>());
}

}  // namespace

fs::path granola_folder() {
  const fs::path home = config::process_env("HOME").value_or("");
#if defined(__APPLE__)
  return home / "Library" / "Application Support" / "Granola";
#elif defined(_WIN32)
  return home / "AppData" / "Roaming" / "Granola";
#else
  return home / ".config" / "Granola";
#endif
}

fs::path get_cache_path() { return granola_folder() / "cache-v3.json"; }

fs::path get_credentials_path() { return granola_folder() / "supabase.json"; }

// Decodes in two steps: the file's text gives an outer object, and the string under its `cache`
// key is parsed again to reach `state`. A missing `cache` or `state` gives an empty object, while
// a `cache` that is not text, or whose text is not an object, throws. The type of `state` itself
// is not checked here.
json load_cache_state() {
  const json outer = parse_text<json>(read_file(get_cache_path()));
  json cache = decode_inner(outer, "cache");
  if (!cache.is_object()) throw std::runtime_error("the cache is not a JSON object");
  const auto state = cache.find("state");
  if (state == cache.end()) return json::object();
  return std::move(*state);
}

std::optional<json> read_credentials() {
  const fs::path path = get_credentials_path();
  std::error_code error;
  // With the error code given, a path that cannot be examined does not throw; it ends here like an
  // absent file, without a log line.
  if (!fs::exists(path, error)) return std::nullopt;
  try {
    // A file without `workos_tokens` decodes to an empty object, so a caller can receive a value
    // that holds no token at all.
    json tokens = decode_inner(parse_text<json>(read_file(path)), "workos_tokens");
    if (!tokens.is_object()) throw std::runtime_error("workos_tokens is not a JSON object");
    return tokens;
  } catch (const std::exception& failure) {
    files_logger()->warn("Failed to parse Granola credentials: {}", failure.what());
    return std::nullopt;
  }
}

bool save_credentials(const json& read_tokens, const json& tokens) {
  const fs::path path = get_credentials_path();
  try {
    std::error_code missing;
    // Taken before the file is replaced, because the new file is given these permissions.
    const auto status = fs::status(path, missing);
    if (missing || !fs::exists(status)) return false;
    ordered_json outer = parse_text<ordered_json>(read_file(path));  // the application's key order kept
    // The conversion to plain json lets both sides be compared whatever their key order.
    // decode_inner also throws unless `outer` is an object, which the assignment below relies on.
    if (json(decode_inner(outer, "workos_tokens")) != read_tokens) {
      files_logger()->info("Granola credentials changed meanwhile; the refreshed token is not written back");
      return false;
    }
    constexpr auto kReplace = json::error_handler_t::replace;
    // The tokens go back as text inside the JSON, the form decode_inner expects: {"a":1} is stored
    // as the string "{\"a\":1}". The replace handler writes U+FFFD for invalid UTF-8 where the
    // default would throw.
    outer["workos_tokens"] = tokens.dump(-1, ' ', false, kReplace);
    utils::write_file_atomically(path, outer.dump(-1, ' ', false, kReplace), status.permissions());
    return true;
  } catch (const std::exception& failure) {
    files_logger()->warn("Failed to save Granola credentials: {}", failure.what());
    return false;
  }
}

}  // namespace zoral::integrations::granola
