// The detail of a failed cloud reply (see cloud_reply.hpp).
#include "ai/cloud_reply.hpp"

#include <string_view>

#include "ai/cloud_requests.hpp"
#include "utils/json.hpp"
#include "utils/outside_json.hpp"

namespace zoral::ai {

namespace {
// Picks the error text out of a failed reply, going from its detail member to the whole body to a
// fixed text.
constexpr std::string_view kUnknownError = "Unknown error";
}  // namespace

std::string reply_detail(const std::string& body, ObjectWithoutDetail without_detail) {
  CloudJson parsed;
  try {
    parsed = utils::parse_outside_json<CloudJson>(body);
  } catch (const utils::JsonTooDeep& error) {
    return error.what();
  }
  // An empty body parses to no object and leaves with the fixed text on the next line; {} is not
  // empty and reaches the without_detail choice.
  const std::string text = body.empty() ? std::string(kUnknownError) : body;
  if (!parsed.is_object()) return text;
  const auto detail = parsed.find("detail");
  if (detail == parsed.end())
    return without_detail == ObjectWithoutDetail::unknown_error ? std::string(kUnknownError) : text;
  return detail->is_string() ? detail->get<std::string>() : utils::dump_spaced_ascii(*detail);
}

}  // namespace zoral::ai
