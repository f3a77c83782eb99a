// What the benchmarks that print a ratio between two of their rows share: the console's
// usual table, with each row's time per iteration kept by its name, so that main can print
// the ratio beside its goal once every row has run.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

namespace brevant::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      for (const auto& [key, counter] : run.counters) {
        counters_[run.benchmark_name() + "." + key] = counter.value;
      }
    }
  }

  // A counter the named row set (in the row's own unit), or 0.
  double counter(const std::string& name, const std::string& key) const {
    auto it = counters_.find(name + "." + key);
    return it == counters_.end() ? 0 : it->second;
  }

  // The time per iteration of the named row, or 0 when it did not run.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

  // Prints top / bottom beside the goal, when both rows ran.
  void ratio(const char* what, const std::string& top, const std::string& bottom,
             const char* goal) const {
    print(what, time(top), time(bottom), goal);
  }

  // Prints top / bottom beside the goal, when both are known.
  static void print(const char* what, double top, double bottom, const char* goal) {
    if (top <= 0 || bottom <= 0) return;
    printf("%-58s %8.2f    goal %s\n", what, top / bottom, goal);
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> counters_;
};

}  // namespace brevant::bench
