// The slot of the installed full-text upkeep.
#include "database/full_text.hpp"

#include <atomic>
#include <stdexcept>

namespace zoral::database {
namespace {

// Installed at a program's start and read from any thread afterwards.
std::atomic<const FullTextUpkeep*> installed{nullptr};

}  // namespace

void install_full_text_upkeep(const FullTextUpkeep& upkeep) { installed.store(&upkeep); }

const FullTextUpkeep& full_text_upkeep() {
  const FullTextUpkeep* upkeep = installed.load();
  if (!upkeep) throw std::logic_error("No full-text upkeep is installed");
  return *upkeep;
}

}  // namespace zoral::database
