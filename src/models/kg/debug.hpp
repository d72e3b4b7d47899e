// Request records of the knowledge graph's developer routes: query filters and pages, and the
// bodies of the re-embedding and the community re-run. Values outside their ranges answer 422;
// sort keys and orders come only from fixed allow-lists. Pure request parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::kg {

// One page of entities. `sort` is a column of the allow-list ("mention_count" otherwise) and
// `order` is "ASC" or "DESC" ("DESC" otherwise), so both may be written into the SQL.
struct DebugEntityPage {
  std::optional<std::string> entity_type;
  std::optional<std::string> source;
  std::string sort = "mention_count";
  std::string order = "DESC";
  std::int64_t limit = 100;
  std::int64_t offset = 0;

  static DebugEntityPage parse(const http::Request& request);
};

struct DebugThreadsQuery {
  std::optional<std::string> status;
  std::int64_t limit = 50;

  static DebugThreadsQuery parse(const http::Request& request);
};

// The co-occurrence graph's filters: `entity_types` from a comma-separated list, blanks trimmed.
struct CooccurrenceQuery {
  std::int64_t min_evidence = 1;
  std::optional<std::vector<std::string>> entity_types;

  static CooccurrenceQuery parse(const http::Request& request);
};

// An item named by the query (content-entities, similar chunks) or the body (re-embedding).
struct ContentItemKey {
  std::string content_type;
  std::string content_id;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("content_type", &ContentItemKey::content_type).required("content_id", &ContentItemKey::content_id);
  }
  static ContentItemKey from_query(const http::Request& request);
  static ContentItemKey parse(const http::Json& body);
};

// A finite number of at least 0.
const Rule<double>& resolution_rule();

// The re-run's resolution: absent, or a finite number of at least 0.
struct LeidenRerunRequest {
  std::optional<double> resolution_parameter;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("resolution_parameter", &LeidenRerunRequest::resolution_parameter, resolution_rule());
  }

  static LeidenRerunRequest parse(const http::Json& body);
};

}  // namespace zoral::models::kg
