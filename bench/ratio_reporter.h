// The console report of a benchmark run, remembering for each case (its
// name up to the first "/") the mean real and CPU time per iteration and
// the items per second, so that a benchmark can print its ratio to a
// reference measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kiv::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find('/'));
      Sums& s = times_[name];
      s.real += r.GetAdjustedRealTime();
      s.cpu += r.GetAdjustedCPUTime();
      auto items = r.counters.find("items_per_second");
      if (items != r.counters.end()) s.items += items->second;
      ++s.n;
    }
  }

  // In the case's time unit.
  double MeanReal(const std::string& name) const { return Mean(name, &Sums::real); }
  double MeanCpu(const std::string& name) const { return Mean(name, &Sums::cpu); }
  // Microseconds per item of a case that counts its items; 0 otherwise.
  double MicrosPerItem(const std::string& name) const {
    double perSecond = Mean(name, &Sums::items);
    return perSecond > 0 ? 1e6 / perSecond : 0;
  }

 private:
  struct Sums {
    double real = 0;
    double cpu = 0;
    double items = 0;
    int n = 0;
  };
  double Mean(const std::string& name, double Sums::*field) const {
    auto it = times_.find(name);
    return it == times_.end() || it->second.n == 0 ? 0 : it->second.*field / it->second.n;
  }
  std::map<std::string, Sums> times_;
};

}  // namespace kiv::bench
