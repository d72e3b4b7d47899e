// The usage meter's remap.
#include "services/ai/usage.hpp"

#include "log/log.hpp"
#include "models/ai/cloud.hpp"

namespace zoral::services::ai {

// Works on its own copy and fills only the members that are absent, so a value the service sent is
// kept. For example, {"percentage_used": 100} gets a language-model use of 100, a voice use of 0
// and voice_available false.
nlohmann::ordered_json remap_usage(nlohmann::ordered_json meter) {
  if (!meter.is_object()) meter = nlohmann::ordered_json::object();
  if (!meter.contains("llm_percentage_used") && meter.contains("percentage_used"))
    meter["llm_percentage_used"] = meter["percentage_used"];
  if (!meter.contains("voice_percentage_used")) meter["voice_percentage_used"] = 0;
  // Has to follow the two steps above, because it is derived from the percentages they fill in. A
  // percentage that is absent or not a number counts as 0 here.
  if (!meter.contains("voice_available")) {
    const auto percentage = [&](const char* key) {
      const auto found = meter.find(key);
      return found != meter.end() && found->is_number() ? found->get<double>() : 0.0;
    };
    meter["voice_available"] = percentage("llm_percentage_used") < 100 && percentage("voice_percentage_used") < 100;
  }
  return models::ai::ai_usage(meter);
}

nlohmann::ordered_json get_usage_meter(zoral::ai::ProxyClient& client) {
  // The remap is inside the try as well, so a reply that the record refuses ends in the same
  // default answer as a failed request.
  try {
    return remap_usage(client.get_usage());
  } catch (const std::exception& error) {
    log::get("zoral.services.usage")->error("Failed to get AI usage: {}", error.what());
    return models::ai::default_ai_usage(error.what());
  }
}

}  // namespace zoral::services::ai
