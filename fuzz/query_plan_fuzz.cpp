// A cloud query plan checked and, when it is one, run against a seeded store.
#include "fuzz_store.hpp"
#include "services/search/query_plan.hpp"
#include "utils/outside_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zoral;
  static auto& connection = fuzz::seeded_store();
  nlohmann::ordered_json reply;
  try {
    reply = utils::parse_outside_json<nlohmann::ordered_json>(fuzz::text_of(data, size));
  } catch (const utils::JsonTooDeep&) {
    return 0;
  }
  try {
    const auto plan = services::search::plan_from_json(reply, "query");
    services::search::execute_with_query_plan(connection, plan);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
