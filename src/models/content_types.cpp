// Look-ups over the content type table. Pure.
#include "models/content_types.hpp"

#include <algorithm>
#include <iterator>

namespace zoral::models {
namespace {

// Keeps the order of kAll. The pointers lead to constants that live as long as the program, so
// callers may hold on to them.
template <class Keep>
std::vector<const ContentType*> types_where(Keep keep) {
  std::vector<const ContentType*> types;
  std::copy_if(content_types::kAll.begin(), content_types::kAll.end(), std::back_inserter(types), keep);
  return types;
}

}  // namespace

// Compares names exactly: "note" is found, "Note" and the table name "notes" give nullptr, which
// the caller has to test for.
const ContentType* find_content_type(std::string_view name) {
  const auto it = std::find_if(content_types::kAll.begin(), content_types::kAll.end(),
                               [&](const ContentType* type) { return type->name == name; });
  return it == content_types::kAll.end() ? nullptr : *it;
}

const std::vector<const ContentType*>& synced_content_types() {
  static const std::vector<const ContentType*> types = [] {
    // Types without a rank, such as digest, must be dropped before the sort, because the
    // comparison dereferences `sync_rank` unchecked.
    auto synced = types_where([](const ContentType* type) { return type->sync_rank.has_value(); });
    // The ranks in the table are all different; two equal ones would leave their order open, as
    // std::sort is not stable.
    std::sort(synced.begin(), synced.end(), [](auto* a, auto* b) { return *a->sync_rank < *b->sync_rank; });
    return synced;
  }();
  return types;
}

const std::vector<const ContentType*>& foldered_content_types() {
  static const std::vector<const ContentType*> types = types_where([](const ContentType* type) { return type->in_folders; });
  return types;
}

}  // namespace zoral::models
