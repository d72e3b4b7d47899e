// Test entry: every test program runs with HOME and the XDG folders inside a fresh temporary
// folder, so no test can touch the real user's data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
  int status = 0;
  {
  zoral::test::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  // Nothing of the tests may leave the machine: the cloud service's default address is replaced
  // by a closed loopback port; tests that talk to the cloud install a client over a fake.
  setenv("ZORAL_PROXY_URL", "http://127.0.0.1:9/", 1);
  unsetenv("ZORAL_MIGRATIONS_PATH");
  unsetenv("DEV_MODE");
  ::testing::InitGoogleTest(&argc, argv);
  status = RUN_ALL_TESTS();
  }
  // Telemetry sends on short-lived daemon threads that may still run: skip the library
  // tear-down at exit (OpenSSL's among them) that would pull state from under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
