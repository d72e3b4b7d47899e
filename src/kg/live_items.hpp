// What "still stands" means for an item pointed at by (content type, content id): one SQL
// condition that every reader of the graph's links filters with, and the one look-up of a live
// item's title that the graph and the MCP tools share. Reads the content tables only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace zoral::kg {

// An SQL condition, true when the item named by the two columns exists and is not deleted:
// soft-deleted notes, reads, finds, tasks and people (their person notes) do not stand, nor do
// events and digests whose rows are gone. Types the graph does not title (none today) stand.
// The column names are the caller's fixed SQL, never outside text.
std::string live_item_condition(std::string_view type_column, std::string_view id_column);

// An SQL expression: the stored title of the item named by the two columns, as written (markup
// included): note and read: title, find: name, task: text, event: title, digest: headline. NULL
// for a missing item or any other type. It does not ask whether the item still stands: a query
// pairs it with live_item_condition, so that a list reads its titles in the same statement.
std::string item_title_sql(std::string_view type_column, std::string_view id_column);

// The stored title of a live item (item_title_sql of an item that live_item_condition admits).
// Nothing for a deleted or missing item, an empty title or any other type. A missing table throws
// as SQLite does.
std::optional<std::string> live_item_title(database::Connection& connection, std::string_view content_type,
                                           const std::string& content_id);

}  // namespace zoral::kg
