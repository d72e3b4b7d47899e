// The records of the digests routes: the list's query and the promotion's outcome. Parsing and
// shaping only; no database access.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/http.hpp"

namespace zoral::models::ai {

// The query of GET /api/digests; a non-integer limit or offset, or a malformed date, answers 422.
struct DigestFilter {
  std::optional<std::string> action_id;
  std::optional<std::string> date;  // YYYY-MM-DD
  std::int64_t limit = 20;
  std::int64_t offset = 0;

  static DigestFilter parse(const http::Request& request);
};

struct DigestPromotion {
  std::string note_id;
  bool already_promoted = false;

  // {success: true, note_id} and already_promoted true when it was.
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::ai
