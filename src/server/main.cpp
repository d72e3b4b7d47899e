// zoral-backend entry: parses the command line and runs the application.
#include "log/log.hpp"

int main() {
  zoral::log::configure();
  zoral::log::get("zoral.server")->info("placeholder");
  return 0;
}
