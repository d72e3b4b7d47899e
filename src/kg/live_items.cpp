// The live-item condition over the content tables that the graph links to.
#include "kg/live_items.hpp"

#include <fmt/format.h>

namespace zoral::kg {

std::string live_item_condition(std::string_view type_column, std::string_view id_column) {
  return fmt::format(
      "CASE {0}"
      " WHEN 'note' THEN EXISTS (SELECT 1 FROM notes WHERE id = {1} AND is_deleted = 0)"
      " WHEN 'read' THEN EXISTS (SELECT 1 FROM reads WHERE id = {1} AND is_deleted = 0)"
      " WHEN 'find' THEN EXISTS (SELECT 1 FROM finds WHERE id = {1} AND is_deleted = 0)"
      " WHEN 'task' THEN EXISTS (SELECT 1 FROM tasks WHERE id = {1} AND is_deleted = 0)"
      " WHEN 'event' THEN EXISTS (SELECT 1 FROM google_calendar_events WHERE id = {1})"
      " WHEN 'digest' THEN EXISTS (SELECT 1 FROM digests WHERE id = {1})"
      " WHEN 'person_note' THEN EXISTS (SELECT 1 FROM people WHERE id = {1} AND is_deleted = 0)"
      " WHEN 'person' THEN EXISTS (SELECT 1 FROM people WHERE id = {1} AND is_deleted = 0)"
      " ELSE 1 END",
      type_column, id_column);
}

}  // namespace zoral::kg
