// A benchmark main that also prints, for every pair of benchmarks named
// "ours/<case>" and "<peer>/<case>", the time ratio ours / peer: of the
// medians where a benchmark runs in repetitions, else of the one run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ostrelid::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Single runs of one name overwrite each other until a median arrives; from then on the
      // median stays. Without repetitions there is no median and the one run's time stands.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians_.count(r.run_name.str()))
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_.insert(r.run_name.str());
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Call it after the benchmarks have run. It pairs names by what follows the first slash:
  // "ours/seal/33" and "openssl-evp/seal/33" both leave "seal/33".
  void PrintRatios() const {
    std::printf("\n%-40s %14s %14s %8s\n", "case (ours vs peer)", "ours", "peer", "ratio");
    for (const auto& [name, ours] : times_) {
      if (name.rfind("ours/", 0) != 0) continue;
      const std::string rest = name.substr(5);
      for (const auto& [peer_name, peer] : times_) {
        const auto slash = peer_name.find('/');
        if (slash == std::string::npos || peer_name.rfind("ours/", 0) == 0) continue;
        if (peer_name.substr(slash + 1) != rest) continue;
        // Below 1.00 ours is the faster. Times are in each benchmark's own unit, so both halves of
        // a pair must be registered with the same Unit for the ratio to mean anything.
        std::printf("%-40s %14.1f %14.1f %8.2f  (%s)\n", rest.c_str(), ours, peer, ours / peer,
                    peer_name.substr(0, slash).c_str());
      }
    }
  }

 private:
  // Keyed by the full run name, including arguments and other suffixes the library adds.
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

inline int run_with_ratios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace ostrelid::bench

#define OSTRELID_BENCH_MAIN() \
  int main(int argc, char** argv) { return ostrelid::bench::run_with_ratios(argc, argv); }
