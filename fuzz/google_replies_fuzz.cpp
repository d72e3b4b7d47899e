// Google's replies as the readers take them: a calendar event and its meeting link, a contact.
#include "fuzz_store.hpp"
#include "services/integrations/calendar_mapping.hpp"
#include "services/integrations/contacts_sync.hpp"
#include "utils/outside_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zoral;
  nlohmann::json reply;
  try {
    reply = utils::parse_outside_json<nlohmann::json>(fuzz::text_of(data, size));
  } catch (const utils::JsonTooDeep&) {
    return 0;
  }
  if (!reply.is_object()) return 0;
  try {
    services::integrations::parse_google_event(reply);
    services::integrations::detect_meeting_info(reply);
  } catch (const std::invalid_argument&) {
  }
  try {
    services::integrations::parse_contact(reply);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
