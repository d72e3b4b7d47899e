// Handlers of /api/search: smart search for text in smart mode, keyword search otherwise. Every
// parameter is validated in both modes, so a bad one answers 422 either way.
#include "routers/search.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/like.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "http/query.hpp"
#include "http/validation.hpp"
#include "utils/text.hpp"
#include "services/search/keyword.hpp"
#include "services/search/search.hpp"
#include "services/search/smart.hpp"
#include "services/search/query.hpp"

namespace zoral::routers {
namespace {

using http::Json;
using http::Request;
using http::Response;

// Turns the query string of a search request into a SearchQuery or SmartSearchRequest and hands
// it, with a database connection opened for the request, to the search services. keyword_query
// runs first in either mode: it parses the text, lays the explicit parameters over it and throws a
// ValidationError through refuse on a bad value. search then picks the mode, and smart_search
// takes over only the limit, offset and sort order from the parsed query. Suggestions take a
// separate, shorter path with their own limits.
[[noreturn]] void refuse(Json loc, std::string msg, std::string type) {
  throw http::ValidationError(std::move(loc), std::move(msg), std::move(type));
}

// The `types` parameter, when sent, in place of the text's own type filters.
void apply_query_types(const Request& request, models::search::SearchQuery& query) {
  // Values come as a list because the parameter may be repeated. An empty list means it was not
  // sent, and the filters parsed from the text then stay in force.
  const auto values = request.query_values("types");
  if (values.empty()) return;
  query.types.clear();
  // The index goes into the error's location, so types=note&types=foo is refused at ["query",
  // "types", 1], the second value.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto type = models::search::parse_search_entity_type(values[i]);
    if (!type)
      refuse(Json::array({"query", "types", i}), "Input should be 'note', 'read', 'find', 'person', 'event' or 'digest'",
             "enum");
    services::search::add_search_type(query, *type);
  }
}

// The `folders` parameter, when sent, in place of the text's own folder filters.
void apply_query_folders(const Request& request, models::search::SearchQuery& query) {
  // As with the types, the text's folders are dropped only when at least one value was sent; the
  // clear must come before the loop, or both sets would add up.
  const auto values = request.query_values("folders");
  if (values.empty()) return;
  query.folder_ids.clear();
  // A false result means the folder no longer fits under kMaxSearchFolders. The refusal names the
  // whole list, without an index, because its length is at fault and not one value.
  for (const auto& folder : values)
    if (!services::search::add_search_folder(query, folder))
      refuse(Json::array({"query", "folders"}),
             fmt::format("List should have at most {} distinct items", services::search::kMaxSearchFolders), "too_long");
}

// A missing sort_by means relevance, but an unknown one is refused instead of falling back to the
// default.
models::search::SearchSort query_sort(const Request& request) {
  const auto text = request.query_value("sort_by");
  if (!text) return models::search::SearchSort::relevance;
  const auto sort = models::search::parse_search_sort(*text);
  if (!sort) refuse(Json::array({"query", "sort_by"}), "Input should be 'relevance', 'date_desc' or 'date_asc'", "literal_error");
  return *sort;
}

// The parsed text, then the explicit parameters on top, as the search box sends them.
models::search::SearchQuery keyword_query(const Request& request) {
  // The text must be parsed first, since the later steps overwrite what it set. With type:note in
  // the text and types=read in the request, the type filter ends up as read alone.
  auto query = services::search::parse_query_string(request.query_value("q").value_or(""));
  apply_query_types(request, query);
  apply_query_folders(request, query);
  // Each date replaces its counterpart only when sent, so a date found in the text survives, and
  // an `after` from the parameters can combine with a `before` from the text.
  if (auto after = http::query_date(request, "after")) query.after = std::move(after);
  if (auto before = http::query_date(request, "before")) query.before = std::move(before);
  // Limit and offset are assigned in every case, with 20 and 0 when absent, so the parsed text has
  // no say in paging. The offset has a lower bound only.
  query.limit = http::query_int(request, "limit", 20, 1, 100);
  query.offset = http::query_int(request, "offset", 0, 0);
  query.sort_by = query_sort(request);
  return query;
}

// Smart search reads its filters from the words alone and brings its own graph look-ups.
Response smart_search(Request& request, const models::search::SearchQuery& parameters) {
  auto connection = database::get_connection();
  services::search::SmartSearchRequest smart;
  // The raw text is passed on, not the parsed query; type, folder and date parameters have been
  // checked by now but have no effect in this mode.
  smart.query = request.query_value("q").value_or("");
  smart.limit = parameters.limit;
  smart.offset = parameters.offset;
  smart.local_only = http::query_bool(request, "local_only", false);
  smart.sort_by = parameters.sort_by;
  // Stays an optional: a request without a session passes none on, which differs from an empty
  // text.
  smart.session_id = request.query_value("session_id");
  return record_reply(services::search::smart_search_with_names(*connection, std::move(smart)));
}

Response search(Request& request) {
  // Built before the mode is chosen, so that a bad `types` or `after` is refused even when smart
  // search will not use it.
  const auto query = keyword_query(request);
  const bool smart = http::query_bool(request, "smart", true);
  // Trimming serves the test alone. A missing q or one of blanks only, such as "   ", goes to
  // keyword search although smart defaults to true.
  if (smart && !utils::trim(request.query_value("q").value_or("")).empty()) return smart_search(request, query);
  http::query_bool(request, "local_only", false);  // validated in keyword mode too
  auto connection = database::get_connection();
  return record_reply(services::search::search_with_graph(*connection, query));
}

// Here q is required, from 1 to kMaxLikeTextLength characters, unlike in search, where it may be
// missing. Both parameters are checked before a connection is opened.
Response suggestions(Request& request) {
  const auto text = http::query_required(request, "q", 1, database::kMaxLikeTextLength);
  const auto limit = http::query_int(request, "limit", 5, 1, 10);
  auto connection = database::get_connection();
  return Response::json(services::search::search_suggestions(*connection, text, limit));
}

}  // namespace

// The ranges and defaults in these descriptions are plain text that repeats the numbers in the
// handlers; change both together, for example the 1 to 100 and the default 20 of the limit in
// keyword_query.
void add_search_routes(http::Router& router) {
  router.get("/api/search/suggestions", suggestions,
             {.query = {{"q", "string", "1 to 1000 characters", true}, {"limit", "integer", "1 to 10; default 5"}},
              .reply = reply_of<std::vector<std::string>>,
              .errors = {422}});
  router.get("/api/search", search,
             {.query = {{"q", "string", "the search text; its filter words (type:, folder:, dates) apply too"},
                        {"types", "string", "repeatable: note, read, find, person, event or digest; in place of the text's"},
                        {"folders", "string", "repeatable: folder ids; in place of the text's"},
                        {"after", "string", "YYYY-MM-DD"},
                        {"before", "string", "YYYY-MM-DD"},
                        {"limit", "integer", "1 to 100; default 20"},
                        {"offset", "integer", "at least 0; default 0"},
                        {"sort_by", "string", "relevance, date_desc or date_asc; default relevance"},
                        {"smart", "boolean", "default true: smart search for a non-empty text"},
                        {"local_only", "boolean", "default false"},
                        {"session_id", "string", "smart search's session"}},
              .reply_text = "{\"query\", \"results\", \"grouped\": {type: its results}, \"total\", \"limit\", "
                            "\"offset\", \"summary\", \"key_results\", \"smart_search_enabled\", \"smart_search_used\", "
                            "\"parsed_by\", \"confidence\", \"applied_filters\", \"session_id\", \"session_turn\", "
                            "\"is_continuation\", \"related_content\", \"similar_content\"} and "
                            "\"cloud_unavailable\": true when smart search answered without the cloud",
              .errors = {422}});
}

}  // namespace zoral::routers
