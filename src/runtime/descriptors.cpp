// Reading and raising RLIMIT_NOFILE.
#include "runtime/descriptors.hpp"

#include <sys/resource.h>

#include <limits>

namespace zoral::runtime {

std::size_t descriptor_limit() {
  rlimit limit{};
  // An unlimited or unreadable limit answers the largest size_t, so a caller comparing against it
  // sees no bound.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return descriptor_limit();
}

}  // namespace zoral::runtime
