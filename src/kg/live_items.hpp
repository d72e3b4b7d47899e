// What "still stands" means for an item the graph points at by (content type, content id):
// one SQL condition that every reader of the graph's links filters with. Pure text, no SQL run.
#pragma once

#include <string>
#include <string_view>

namespace zoral::kg {

// An SQL condition, true when the item named by the two columns exists and is not deleted:
// soft-deleted notes, reads, finds, tasks and people (their person notes) do not stand, nor do
// events and digests whose rows are gone. Types the graph does not title (none today) stand.
// The column names are the caller's fixed SQL, never outside text.
std::string live_item_condition(std::string_view type_column, std::string_view id_column);

}  // namespace zoral::kg
