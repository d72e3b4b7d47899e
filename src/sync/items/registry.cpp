// The one list of synced types' formats.
#include "sync/items/registry.hpp"

#include <algorithm>
#include <array>

#include "sync/items/event.hpp"
#include "sync/items/find.hpp"
#include "sync/items/folder.hpp"
#include "sync/items/note.hpp"
#include "sync/items/person.hpp"
#include "sync/items/read.hpp"
#include "sync/items/settings.hpp"
#include "sync/items/tag.hpp"
#include "sync/items/task.hpp"
#include "sync/items/task_list.hpp"

namespace zoral::sync::items {
namespace {

namespace types = models::content_types;

// Ties each synced type to the functions that write, read and delete it, and finds them by name or
// in sync order. The order of this table carries no meaning, as the sync order comes from
// models::synced_content_types(). Rows that end early leave parts_of_column null, and settings has
// no serializer, so callers must test both pointers before use.
const std::array<TypeFormat, 10> kFormats = {{
    {&types::note, serialize_note, deserialize_note, delete_note, filed_item_parts_of_column},
    {&types::read, serialize_read, deserialize_read, delete_read, filed_item_parts_of_column},
    {&types::find, serialize_find, deserialize_find, delete_find, filed_item_parts_of_column},
    {&types::task, serialize_task, deserialize_task, delete_task, task_parts_of_column},
    {&types::task_list, serialize_task_list, deserialize_task_list, delete_task_list},
    {&types::event, serialize_event, deserialize_event, delete_event},
    {&types::person, serialize_person, deserialize_person, delete_person},
    {&types::folder, serialize_folder, deserialize_folder, delete_folder},
    {&types::tag, serialize_tag, deserialize_tag, delete_tag},
    {&types::settings, nullptr, deserialize_settings, delete_settings},
}};

}  // namespace

const TypeFormat* type_format(std::string_view content_type) {
  // Each entry's type is dereferenced, so the array size must match its rows: a spare entry would
  // hold a null type.
  const auto it = std::find_if(kFormats.begin(), kFormats.end(),
                               [&](const TypeFormat& format) { return format.type->name == content_type; });
  return it == kFormats.end() ? nullptr : &*it;
}

const std::vector<TypeFormat>& type_formats_in_sync_order() {
  // Built on the first call and then shared. The entries are copies, so their addresses differ
  // from those type_format returns.
  static const std::vector<TypeFormat> formats = [] {
    std::vector<TypeFormat> ordered;
    for (const models::ContentType* type : models::synced_content_types())
      if (const TypeFormat* format = type_format(type->name)) ordered.push_back(*format);
    return ordered;
  }();
  return formats;
}

}  // namespace zoral::sync::items
