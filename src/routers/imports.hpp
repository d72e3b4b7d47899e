// Routes under /api/import: the Apple Notes import and the already-imported test of the pickers.
// Also the helpers every import route set shares.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "log/log.hpp"

namespace zoral::routers {

// The largest body of the two import routes (Apple notes, Google Docs with content): thousands
// of notes with their HTML do not fit the default cap.
inline constexpr std::size_t kMaxImportBodyBytes = 256 * 1024 * 1024;

void add_import_routes(http::Router& router);

// The ids of a comma-separated query value, trimmed, empty ones dropped.
std::vector<std::string> split_ids(const std::string& joined);

// {"task_id": ..., "status": "accepted"}: the reply of a submitted import.
http::Response accepted(const std::string& task_id);
// The reply of an import route in words: the submitted task, or the counts of an import made
// inside the request before the task service exists.
inline constexpr const char* kImportReply =
    "{\"task_id\", \"status\": \"accepted\"} (follow it under /api/import-tasks); before start-up the "
    "import's counts";

// Runs `call`; a failure other than a refused request answers 500 with its text, logged to `log`
// after `what`.
http::Response answering_failures(spdlog::logger& log, const char* what, const std::function<http::Response()>& call);

}  // namespace zoral::routers
