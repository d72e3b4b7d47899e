// The detail of a failed reply of a cloud service (the AI proxy, device sync), for the error the
// caller raises. Pure function.
#pragma once

#include <string>

namespace zoral::ai {

// What a reply that is a JSON object without a `detail` member gives: the services differ.
enum class ObjectWithoutDetail { unknown_error, reply_text };

// The `detail` member of a JSON object reply (its JSON text when it is no string); for a reply
// that is no JSON object, its text, or "Unknown error" when it is empty; for one nested past the
// depth limit, that refusal.
std::string reply_detail(const std::string& body, ObjectWithoutDetail without_detail);

}  // namespace zoral::ai
