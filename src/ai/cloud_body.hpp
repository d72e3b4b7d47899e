// What the endpoint operations share when they build a body or a path: code-point caps, the
// "only when given and not empty" rule, nulls for absent texts, and ids as path segments.
// Pure functions; internal to the cloud client.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cloud_requests.hpp"

namespace zoral::ai::cloud_body {

// The first `max_code_points` characters of `text`.
std::string first_chars(std::string_view text, std::size_t max_code_points);

CloudJson text_or_null(const std::optional<std::string>& text);

// Given and not empty: neither null nor an empty text, list or mapping.
bool is_given(const CloudJson& value);
void add_when_given(CloudJson& body, std::string_view key, const CloudJson& value);

// The first `count` items of a list of texts, or of a JSON list (anything else: an empty list).
CloudJson first_items(const std::vector<std::string>& items, std::size_t count);
CloudJson first_items(const CloudJson& items, std::size_t count);

// A mapping without its null members.
CloudJson without_nulls(const CloudJson& mapping);

// `id` percent-encoded as one path segment; "." and ".." are encoded too, so that no client or
// server on the way takes them for a step up the path.
std::string path_segment(std::string_view id);

}  // namespace zoral::ai::cloud_body
