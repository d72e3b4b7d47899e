// The one line format of a benchmark's bar, which `make bench-report` gathers from every
// benchmark into its table: BAR | bench | case | figure | bar | held or missed. Bench programs only.
#pragma once

#include <cstdio>
#include <string>

namespace zoral::bench {

inline void report_bar(const std::string& bench, const std::string& name, const std::string& figure,
                       const std::string& bar, bool held) {
  std::printf("BAR | %s | %s | %s | %s | %s\n", bench.c_str(), name.c_str(), figure.c_str(), bar.c_str(),
              held ? "held" : "missed");
  std::fflush(stdout);
}

}  // namespace zoral::bench
