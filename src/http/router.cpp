// Route matching in registration order, and the one place where handler failures become replies:
// an unexpected failure answers 500 with its own text (paths left out), a full disk 507.
#include "http/http.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include <re2/re2.h>
#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

#include "log/log.hpp"
#include "log/repeats.hpp"
#include "utils/text.hpp"

namespace zoral::http {
namespace {

// Splits "/a/b/" into {"a", "b"}: empty segments (and so a trailing slash) do not count.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Path parameters end up in TEXT columns and in replies: bytes that are not UTF-8 go no further.
void refuse_invalid_params(const std::map<std::string, std::string, std::less<>>& params) {
  for (const auto& [name, value] : params)
    if (!utils::is_valid_utf8(value))
      throw ValidationError(Json::array({"path", name}), "Input should be a valid UTF-8 string", "string_unicode");
}

// A full disk, told by SQLite's code or the system's.
bool is_disk_full(const std::exception& error) {
  if (const auto* sqlite_error = dynamic_cast<const SQLite::Exception*>(&error))
    return (sqlite_error->getErrorCode() & 0xff) == SQLITE_FULL;  // the primary code of an extended one
  if (const auto* system_error = dynamic_cast<const std::system_error*>(&error))
    return system_error->code() == std::errc::no_space_on_device || system_error->code().value() == EDQUOT;
  return false;
}

// The text with every absolute path in it (the names of the user's folders and files, as
// file-system errors quote them) replaced by "[path]".
std::string without_paths(std::string text) {
  static const RE2 path(R"((^|[\s\[('"=:])/[^\s\])'",]*)");
  RE2::GlobalReplace(&text, path, "\\1[path]");
  return text;
}

// One failure met by every request (a full disk, a damaged store) is logged with a count, not
// once per request.
void log_failure(const Request& request, const std::string& what) {
  static log::RepeatLimiter repeats;
  if (const auto held_back = repeats.admit(what))
    log::get("zoral.http")
        ->error("Unhandled error in {} {}: {}{}", request.method, request.path, what, log::held_back_note(*held_back));
}

}  // namespace

Response error_reply(int status, Json detail) { return Response::json({{"detail", std::move(detail)}}, status); }

Response error_reply(const HttpError& error) { return error_reply(error.status(), error.detail()); }

Response failure_reply(const Request& request) {
  std::string what = "an exception of unknown type";
  bool disk_full = false;
  try {
    throw;
  } catch (const HttpError& error) {
    return error_reply(error);
  } catch (const std::bad_alloc&) {
    what = "Out of memory";
  } catch (const std::exception& error) {
    what = error.what();
    disk_full = is_disk_full(error);
  } catch (...) {
  }
  log_failure(request, what);
  if (disk_full) return error_reply(507, "Not enough disk space to save this change");
  return error_reply(500, without_paths(what));
}

std::vector<Router::Segment> Router::compile(const std::string& pattern) {
  std::vector<Segment> segments;
  for (std::string_view part : split_path(pattern)) {
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      if (name.ends_with(":path"))
        segments.push_back({std::string(name.substr(0, name.size() - 5)), Segment::kRest});
      else
        segments.push_back({std::string(name), Segment::kParam});
    } else {
      segments.push_back({std::string(part), Segment::kLiteral});
    }
  }
  return segments;
}

void Router::add_route(std::string method, std::string pattern, Handler handler, std::size_t max_body_bytes,
                       std::optional<RouteDoc> doc) {
  auto segments = compile(pattern);
  routes_.push_back({std::move(method), std::move(pattern), std::move(segments), std::move(handler),
                     max_body_bytes ? max_body_bytes : kDefaultMaxBody, std::move(doc)});
}

bool Router::match(const Route& route, const std::vector<std::string_view>& parts,
                   std::map<std::string, std::string, std::less<>>& params) {
  params.clear();
  const auto& segs = route.segments;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].kind == Segment::kRest) {
      if (i >= parts.size()) return false;
      std::string rest;
      for (std::size_t j = i; j < parts.size(); ++j) rest.append(j > i ? "/" : "").append(parts[j]);
      params[segs[i].text] = rest;
      return true;
    }
    if (i >= parts.size()) return false;
    if (segs[i].kind == Segment::kLiteral) {
      if (segs[i].text != parts[i]) return false;
    } else {
      params[segs[i].text] = std::string(parts[i]);
    }
  }
  return segs.size() == parts.size();
}

std::size_t Router::largest_body_limit() const {
  std::size_t largest = kDefaultMaxBody;
  for (const auto& route : routes_) largest = std::max(largest, route.max_body_bytes);
  return largest;
}

std::vector<Router::RouteInfo> Router::routes() const {
  std::vector<RouteInfo> table;
  table.reserve(routes_.size());
  for (const auto& route : routes_) table.push_back({route.method, route.pattern, route.max_body_bytes, route.doc});
  return table;
}

Response Router::dispatch(Request& request) const {
  const auto parts = split_path(request.path);
  bool path_known = false;
  for (const auto& route : routes_) {
    if (!match(route, parts, request.path_params)) continue;
    if (route.method != request.method) {
      path_known = true;
      continue;
    }
    if (request.content_bytes() > route.max_body_bytes)
      return error_reply(413, "Request body too large");
    try {
      refuse_invalid_params(request.path_params);
      return route.handler(request);
    } catch (...) {
      return failure_reply(request);
    }
  }
  request.path_params.clear();
  if (path_known) return error_reply(405, "Method Not Allowed");
  return error_reply(404, "Not Found");
}

}  // namespace zoral::http
