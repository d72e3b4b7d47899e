// The cloud service's daily usage meter as the desktop shell shows it: older meters that report
// only percentage_used are read as language-model use, and voice availability is derived when
// the meter does not say. Touches the network only, through the cloud client.
#pragma once

#include <nlohmann/json.hpp>

#include "ai/proxy_client.hpp"

namespace zoral::services::ai {

// The AIUsage reply; never throws: a failure gives every member at its default with `error`.
nlohmann::ordered_json get_usage_meter(zoral::ai::ProxyClient& client = zoral::ai::get_proxy_client());

// The remap of a meter reply into AIUsage; throws on a member of a type the record refuses.
nlohmann::ordered_json remap_usage(nlohmann::ordered_json meter);

}  // namespace zoral::services::ai
