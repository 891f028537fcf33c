// One traces build of a recording as a process, as the service's build thread runs it: the
// kept topics, laps.parquet and telemetry.parquet in a traces cache folder. Exits 1 when the
// build left no telemetry table (its "[traces] " line says why). bench/traces_e2e.sh runs it
// beside CPython's decode of the same recording (bench/traces_reference.py).
//   traces_build <recording.jsonl> <session path> <traces cache folder>
#include <cstdio>
#include <filesystem>

#include "feed/cache.h"
#include "views/traces.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: traces_build <recording.jsonl> <session path> <traces cache folder>\n", stderr);
    return 2;
  }
  const std::filesystem::path root = argv[3];
  kvt::views::build_traces(root, argv[2], argv[1]);
  std::error_code ec;
  return std::filesystem::exists(kvt::cache::session_dir(argv[2], root) / "telemetry.parquet", ec) ? 0 : 1;
}
