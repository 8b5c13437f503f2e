// Measuring the library against its limit in the same run: both operations are timed
// in turn, round after round, in the same process, and the best round of each is kept,
// so that a busy machine's noise hits both alike and a stolen time slice does not
// count. The ratio is then reported next to the goal it is held to.
#ifndef BENCH_SIDE_BY_SIDE_H
#define BENCH_SIDE_BY_SIDE_H

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs f and returns the seconds it took.
template <class F>
double time_of(F&& f) {
  const Clock::time_point start = Clock::now();
  std::forward<F>(f)();
  return seconds_since(start);
}

// How a figure is held to its goal.
enum class Goal {
  at_least,  // the library's rate over the limit's: higher is better
  at_most,   // the library's time over the limit's: lower is better
};

// One figure of the run, for the table printed at its end.
struct Figure {
  std::string name;
  double value;
  double goal;
  Goal kind;
};

// Every figure reported so far in this process.
inline std::vector<Figure>& figures() {
  static std::vector<Figure> all;
  return all;
}

// The best (shortest) time of each side over the rounds seen.
class SideBySide {
 public:
  // Adds one round: the library's time and the limit's, in seconds, for the same work.
  void add(double library_seconds, double limit_seconds) {
    if (library_seconds < library_best_) library_best_ = library_seconds;
    if (limit_seconds < limit_best_) limit_best_ = limit_seconds;
  }
  double library_best() const { return library_best_; }
  double limit_best() const { return limit_best_; }
  bool empty() const { return library_best_ == kNone || limit_best_ == kNone; }

  // Puts the figure (rate ratio or time ratio, as kind says) into the benchmark's
  // counters, and with a goal, the goal too and both into the run's table under name.
  // `units` is the amount of work one round does, for the two rate counters (per
  // second).
  void report(benchmark::State& state, const std::string& name, const char* ratio_name,
              std::optional<double> goal, Goal kind, double units = 0,
              const char* unit_name = nullptr) const {
    if (empty()) return;
    const double value =
        kind == Goal::at_least ? limit_best_ / library_best_ : library_best_ / limit_best_;
    state.counters[ratio_name] = value;
    if (units > 0 && unit_name != nullptr) {
      state.counters[unit_name] = units / library_best_;
      state.counters[std::string("limit_") + unit_name] = units / limit_best_;
    }
    if (!goal) return;
    state.counters["goal"] = *goal;
    // The benchmark library may run a function more than once while it settles on an
    // iteration count; the last run's figure stands.
    for (Figure& f : figures())
      if (f.name == name) {
        f = {name, value, *goal, kind};
        return;
      }
    figures().push_back({name, value, *goal, kind});
  }

 private:
  static constexpr double kNone = std::numeric_limits<double>::infinity();
  double library_best_ = kNone;
  double limit_best_ = kNone;
};

// Prints every figure of the run with its goal, one line each.
inline void print_figures() {
  if (figures().empty()) return;
  std::printf("\n%-52s %9s %9s  %s\n", "figure (best rounds)", "value", "goal", "met");
  for (const Figure& f : figures()) {
    const bool met = f.kind == Goal::at_least ? f.value >= f.goal : f.value <= f.goal;
    std::printf("%-52s %9.3f %s%8.2f  %s\n", f.name.c_str(), f.value,
                f.kind == Goal::at_least ? ">=" : "<=", f.goal, met ? "yes" : "no");
  }
}

// The main of a benchmark that reports figures: runs what the command line selects and
// prints the table.
inline int run_and_print(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_figures();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

#endif  // BENCH_SIDE_BY_SIDE_H
