// One pulled sync page (a list of items) applied to a seeded store in its transaction.
#include "fuzz_store.hpp"
#include "sync/pull.hpp"
#include "utils/outside_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zoral;
  static auto& connection = fuzz::seeded_store();
  nlohmann::ordered_json items;
  try {
    items = utils::parse_outside_json<nlohmann::ordered_json>(fuzz::text_of(data, size));
  } catch (const utils::JsonTooDeep&) {
    return 0;
  }
  if (!items.is_array()) return 0;
  sync::apply_pulled_page(connection, items, "2026-12-16T07:00:00Z");
  return 0;
}
