// kvt-engine's start beside a trivial C++ program's (bare_start.cpp): `kvt-engine --version` and
// the reference as whole processes in turn, pair by pair in the same run, each run's CPU time
// (user + system, from wait4) and wall time; the medians, the median of the pairs' ratios, and
// how many shared libraries each program loads at start (the loader's own list, as ldd prints
// it). Pin it to two cores (`taskset -c 6,7`): the machine is shared.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Run {
  double cpu = 0, wall = 0;
};

// One run of `program args` with its output thrown away; `env` replaces the environment when set.
Run run(const std::vector<std::string>& argv, char** env = environ) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  Run r;
  if (posix_spawn(&pid, args[0], &io, nullptr, args.data(), env) == 0) {
    int status = 0;
    rusage use{};
    ::wait4(pid, &status, 0, &use);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
            static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
  }
  posix_spawn_file_actions_destroy(&io);
  return r;
}

// The libraries the loader maps for `program` at start, as ldd counts them (without the vDSO
// and the loader itself).
int libraries(const std::string& program) {
  const std::string cmd = "LD_TRACE_LOADED_OBJECTS=1 '" + program + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int n = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, p))
    if (std::string_view(line).find(" => ") != std::string_view::npos) ++n;
  pclose(p);
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_VersionBesideTrivialProgram(benchmark::State& state) {
  const std::vector<std::string> engine = {KVT_ENGINE, "--version"}, bare = {KVT_BARE};
  run(engine);  // both programs' files in the page cache first
  run(bare);
  std::vector<double> e_cpu, b_cpu, e_wall, b_wall, cpu_ratio, wall_ratio;
  for (auto _ : state) {
    // Each pair in both orders across iterations, so neither always runs on a warmer core.
    const bool engine_first = e_cpu.size() % 2 == 0;
    Run e, b;
    if (engine_first) {
      e = run(engine);
      b = run(bare);
    } else {
      b = run(bare);
      e = run(engine);
    }
    e_cpu.push_back(e.cpu), b_cpu.push_back(b.cpu), e_wall.push_back(e.wall), b_wall.push_back(b.wall);
    cpu_ratio.push_back(e.cpu / std::max(b.cpu, 1e-6));
    wall_ratio.push_back(e.wall / std::max(b.wall, 1e-6));
    state.SetIterationTime(e.wall);
  }
  state.counters["engine_cpu_ms"] = median(e_cpu) * 1e3;
  state.counters["bare_cpu_ms"] = median(b_cpu) * 1e3;
  state.counters["engine_wall_ms"] = median(e_wall) * 1e3;
  state.counters["bare_wall_ms"] = median(b_wall) * 1e3;
  state.counters["cpu_ratio"] = median(cpu_ratio);
  state.counters["wall_ratio"] = median(wall_ratio);
  state.counters["engine_libs"] = libraries(KVT_ENGINE);
  state.counters["bare_libs"] = libraries(KVT_BARE);
}
BENCHMARK(BM_VersionBesideTrivialProgram)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
