// A cloud reply read as the ordered kind, then de-anonymised against a payload's placeholders.
#include "ai/anonymizer.hpp"
#include "fuzz_store.hpp"
#include "utils/outside_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zoral;
  nlohmann::ordered_json reply;
  try {
    reply = utils::parse_outside_json<nlohmann::ordered_json>(fuzz::text_of(data, size));
  } catch (const utils::JsonTooDeep&) {
    return 0;
  }
  if (reply.is_discarded()) return 0;
  // Built once, by the first input that parses, so every later reply is restored against the same
  // mapping.
  static const auto anonymized = ai::anonymize_payload({{"to", "ada@example.com"}, {"cc", "grace@navy.mil"}});
  const auto restored = ai::deanonymize_response(reply, anonymized.second);
  // Serialising walks the whole restored value; the replace handler substitutes invalid UTF-8,
  // where the default strict one would throw.
  restored.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
