// A stored time read by the C++ reader and by SQL under every rule, in a zone with daylight
// saving: both give one answer, and a text names a date exactly when it names an instant.
#include <cstdlib>

#include "fuzz_store.hpp"
#include "utils/stored_time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zoral;
  static auto& connection = []() -> database::Connection& {
    setenv("TZ", "Europe/Berlin", 1);
    return fuzz::seeded_store();
  }();
  const std::string text(fuzz::text_of(data, size));
  for (const auto rule : {utils::Offsetless::utc, utils::Offsetless::local, utils::Offsetless::calendar}) {
    const auto instant = utils::stored_instant(text, rule);
    const auto instant_text = instant ? std::optional(utils::instant_sql_text(*instant)) : std::nullopt;
    const auto date = utils::stored_local_date(text, rule);
    const auto row = connection.query_one("SELECT " + utils::stored_instant_sql("?1", rule) + " AS instant, " +
                                              utils::stored_local_date_sql("?1", rule) + " AS date",
                                          {text});
    if ((*row)["instant"].as_optional_text() != instant_text || (*row)["date"].as_optional_text() != date ||
        instant.has_value() != date.has_value())
      std::abort();
  }
  return 0;
}
