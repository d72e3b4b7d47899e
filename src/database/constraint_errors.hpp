// Tells a refusal by a uniqueness rule of the schema from other database failures, so that
// services can answer it as the caller's mistake. Pure inspection of an exception.
#pragma once

#include <exception>

namespace zoral::database {

// True only for a UNIQUE constraint (or unique index) refusing a write.
bool is_unique_violation(const std::exception& error);

}  // namespace zoral::database
