// Parsing of query parameters; every refusal is one 422 item located at ["query", name].
#include "http/query.hpp"

#include <charconv>

#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::http {
namespace {

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" leaves `end` short of the text
  // and is refused. An empty text, a leading "+" or space, and a number beyond 64 bits fail as
  // well.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Being noreturn lets callers end on this call without returning a value, as query_optional_bool
// does.
[[noreturn]] void throw_query_issue(std::string_view name, std::string msg, std::string type) {
  throw ValidationError(Json::array({"query", name}), std::move(msg), std::move(type));
}

[[noreturn]] void throw_missing(std::string_view name) { throw ValidationError({missing_field(Json::array({"query", name}))}); }

}  // namespace

std::optional<std::int64_t> query_optional_int(const Request& request, std::string_view name) {
  auto text = request.query_value(name);
  // Nothing is returned only for an absent parameter; one sent empty goes on to parse_int and is
  // refused.
  if (!text) return std::nullopt;
  auto value = parse_int(*text);
  if (!value) throw_query_issue(name, "Input should be a valid integer, unable to parse string as an integer", "int_parsing");
  return value;
}

std::int64_t query_int(const Request& request, std::string_view name, std::int64_t fallback,
                       std::optional<std::int64_t> min, std::optional<std::int64_t> max) {
  auto value = query_optional_int(request, name);
  // The fallback is returned before the range checks, so a caller may choose a default outside min
  // and max.
  if (!value) return fallback;
  // Both bounds are inclusive: with a min of 1, 0 is refused and 1 passes.
  if (min && *value < *min)
    throw_query_issue(name, "Input should be greater than or equal to " + std::to_string(*min), "greater_than_equal");
  if (max && *value > *max)
    throw_query_issue(name, "Input should be less than or equal to " + std::to_string(*max), "less_than_equal");
  return *value;
}

std::optional<bool> query_optional_bool(const Request& request, std::string_view name) {
  auto text = request.query_value(name);
  if (!text) return std::nullopt;
  const std::string lowered = utils::lower_ascii(*text);
  if (lowered == "true" || lowered == "1" || lowered == "yes" || lowered == "on") return true;
  if (lowered == "false" || lowered == "0" || lowered == "no" || lowered == "off") return false;
  throw_query_issue(name, "Input should be a valid boolean, unable to interpret input", "bool_parsing");
}

bool query_bool(const Request& request, std::string_view name, bool fallback) {
  // The fallback replaces only an absent value; a malformed one has already thrown.
  return query_optional_bool(request, name).value_or(fallback);
}

std::optional<std::string> query_date(const Request& request, std::string_view name) {
  auto text = request.query_value(name);
  if (!text) return std::nullopt;
  auto date = utils::iso_date(*text);
  if (!date)
    throw_query_issue(name, "Input should be a valid date in the format YYYY-MM-DD", "date_from_datetime_parsing");
  return date;
}

std::string query_required_date(const Request& request, std::string_view name) {
  auto date = query_date(request, name);
  // A malformed date has thrown inside query_date, so an empty result here can only mean that the
  // parameter was absent.
  if (!date) throw_missing(name);
  return *date;
}

std::optional<std::string> query_text(const Request& request, std::string_view name, std::size_t max_length) {
  auto text = request.query_value(name);
  // A text never has more code points than bytes, so the cheap byte size settles most cases and
  // the count runs only when it exceeds the limit. With a limit of 10, ten two-byte letters make
  // 20 bytes but still pass.
  if (text && text->size() > max_length && utils::code_point_length(*text) > max_length)
    throw_query_issue(name, "String should have at most " + std::to_string(max_length) + " characters", "string_too_long");
  return text;
}

std::string query_required(const Request& request, std::string_view name, std::size_t min_length,
                           std::size_t max_length) {
  // The upper limit is checked first, then presence, then the minimum.
  auto text = query_text(request, name, max_length);
  if (!text) throw_missing(name);
  // With the default minimum of 0, a parameter that is present but empty is accepted; only absence
  // is refused.
  if (utils::code_point_length(*text) < min_length)
    throw_query_issue(name, "String should have at least " + std::to_string(min_length) + " character" +
                                (min_length == 1 ? "" : "s"),
                      "string_too_short");
  return *text;
}

}  // namespace zoral::http
