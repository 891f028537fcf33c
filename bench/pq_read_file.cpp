// One Parquet file read into the engine's column table, as the engine reads its tables, timed
// in-process (the best of RUNS reads). Prints "read <seconds> <rows>".
//   pq_read_file <file> [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "feed/pq.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pq_read_file <file> [runs]\n");
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  double best = 1e9;
  size_t rows = 0;
  for (int k = 0; k < runs; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    auto t = kvt::pq::Table::read(argv[1]);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!t) {
      std::fprintf(stderr, "pq_read_file: %s\n", t.error().message().c_str());
      return 1;
    }
    rows = t->height();
    best = std::min(best, s);
  }
  std::printf("read %.6f %zu\n", best, rows);
  return 0;
}
