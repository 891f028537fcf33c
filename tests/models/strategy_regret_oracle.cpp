// Strategy regret on synthetic races against its NumPy transcription over the same reference
// BLAS and LAPACK (tests/models/regret_transcribe.py): the seed, the draws in Z, zf, zt order,
// the symmetrised covariance with its eigen-decomposition, L, eps = Z·Lᵀ, the drawn and point
// paces and every stop's regret agree to the bit; with and without the covariance and side fits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <tuple>
#include <cstring>
#include <map>
#include <sstream>

#include "models/strategy_regret_cases.h"
#include "numerics/nprand.h"
#include "testing/testing.h"

namespace kvt::strategy {
namespace {

// Passes the dump to the Python script through files and returns its output as a map from the text
// before the first tab to the text after it. A name the script didn't write later reads as an
// empty string, which parses to no numbers and so fails the size check in differ.
std::map<std::string, std::string> run_transcription(const std::string& dump) {
  testing::TempDir dir;
  testing::write_file(dir / "in.tsv", dump);
  int code = -1;
  const std::string log = testing::run(testing::python() + " '" +
                                           (testing::source_dir() / "tests/models/regret_transcribe.py").string() +
                                           "' '" + (dir / "in.tsv").string() + "' '" + (dir / "out.txt").string() +
                                           "' 2>&1",
                                       {}, &code);
  // EXPECT, since an ASSERT can't be used in a function that returns a value; the log carries
  // stderr too, because of the 2>&1 in the command.
  EXPECT_EQ(code, 0) << log;
  std::map<std::string, std::string> out;
  std::istringstream in(testing::read_file(dir / "out.txt"));
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    // A line without a tab becomes a key with an empty value.
    out[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
  }
  return out;
}

// Reads words first and converts them with strtod, because strtod takes hexadecimal floats and
// nan, which stream extraction of doubles doesn't reliably do. Hexadecimal text keeps every bit of
// a double.
std::vector<double> parse(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> out;
  std::string w;
  while (in >> w) out.push_back(std::strtod(w.c_str(), nullptr));
  return out;
}

// Entries whose bits differ (NaN payloads aside, a NaN equals a NaN).
size_t differ(const std::vector<double>& a, const std::vector<double>& b) {
  // One more than the longer size can't be mistaken for a count of differing entries: sizes 0 and
  // 3 give 4, never 0.
  if (a.size() != b.size()) return std::max(a.size(), b.size()) + 1;
  size_t n = 0;
  // Comparing bits also tells +0.0 from -0.0, which == would take as equal.
  for (size_t i = 0; i < a.size(); ++i)
    n += !(std::bit_cast<uint64_t>(a[i]) == std::bit_cast<uint64_t>(b[i]) || (std::isnan(a[i]) && std::isnan(b[i])));
  return n;
}

TEST(RegretNumpy, SameBitsAsTheTranscription) {
  struct Row {
    const char* name;
    testing::RaceSpec setup;
    bool cov, shift;
  };
  const std::vector<Row> rows = {
      {"20 x 57 with covariance and side fits", {.seed = 3, .drivers = 20, .laps = 57, .sigma_s = 0.3}, true, true},
      {"16 x 50, diagonal covariance, no fuel shift", {.seed = 11, .drivers = 16, .laps = 50, .sigma_s = 0.25}, false,
       false},
      {"12 x 44 with covariance, noisier", {.seed = 29, .drivers = 12, .laps = 44, .sigma_s = 0.5, .ar1 = 0.3}, true,
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto c = testing::regret_case(r.setup, r.cov, r.shift);
    ASSERT_TRUE(c);
    // The draws expose the intermediate arrays, while regret below works from the same inputs.
    // Their windows must match in number, as result i is compared with the script's row "r" + i.
    auto d = regret_draws(c->laps, c->snap, c->lo, c->hi, c->stops);
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_FALSE(d->windows.empty());
    auto res = regret(c->laps, c->snap, c->lo, c->hi, c->stops);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->size(), d->windows.size());

    auto want = run_transcription(testing::regret_dump(*c, d->windows));
    // Keys are joined as driver:stint with commas, for example 1:1,1:2, so both their order and
    // their number are compared.
    std::string keys;
    for (size_t i = 0; i < d->keys.size(); ++i)
      keys += (i ? "," : "") + d->keys[i].first + ":" + std::to_string(d->keys[i].second);
    EXPECT_EQ(want["keys"], keys);
    // The pointers refer into d, so d has to outlive this list. The names are those the script
    // writes.
    const std::vector<std::pair<const char*, const std::vector<double>*>> arrays = {
        {"theta", &d->theta}, {"w", &d->w},   {"values", &d->values}, {"vectors", &d->vectors}, {"l", &d->l},
        {"dtheta", &d->dtheta}, {"mt", &d->mt}, {"z", &d->z},           {"zf", &d->zf},           {"zt", &d->zt},
        {"eps", &d->eps},     {"m_f", &d->m_f}, {"b_f", &d->b_f},       {"b0", &d->b0}};
    // A 32-bit seed fits a double exactly, so comparing as doubles loses nothing.
    EXPECT_EQ(parse(want["seed"]), std::vector<double>{static_cast<double>(d->seed)});
    for (const auto& [name, xs] : arrays) EXPECT_EQ(differ(parse(want[name]), *xs), 0u) << name << " of " << xs->size();
    size_t shifted = 0, targeted = 0;
    for (double x : d->dtheta) shifted += x != 0.0;
    for (double x : d->mt) targeted += x != 0.0;
    for (size_t i = 0; i < res->size(); ++i) {
      const auto& o = (*res)[i];
      // The order has to match the script's row: best lap, regret, standard error, then the draws.
      std::vector<double> got = {static_cast<double>(o.best_lap), o.regret_s, o.regret_se};
      got.insert(got.end(), o.draws.begin(), o.draws.end());
      EXPECT_EQ(differ(parse(want["r" + std::to_string(i)]), got), 0u) << o.driver << " lap " << o.lap;
    }
    std::printf("%s: %zu stops, %zu keys, %zu shifted and %zu target entries, first regret %.3f +- %.3f\n", r.name,
                res->size(), d->keys.size(), shifted, targeted, res->front().regret_s, res->front().regret_se);
  }
}

// The draws alone, for seeds of texts of several shapes: D normals per row, then zf, then zt.
TEST(RegretNumpy, DrawsInZZfZtOrder) {
  // Each input line holds a seed text, D and S, parted by tabs; the answer is one line with the
  // seed, a space and the 400 x D, 400 and 400 x S normals.
  const std::string script = R"(
import sys, zlib, numpy as np
for line in sys.stdin:
    text, d, s = line.rstrip("\n").split("\t")
    seed = zlib.crc32(text.encode())
    rng = np.random.default_rng(seed)
    xs = [rng.standard_normal((400, int(d))).ravel(), rng.standard_normal(400), rng.standard_normal((400, int(s))).ravel()]
    print(seed, " ".join(float(x).hex() for x in np.concatenate(xs)))
)";
  testing::TempDir dir;
  testing::write_file(dir / "draws.py", script);
  // The texts hold spaces, quotes and commas but no tab, so the script's split on tabs gives three
  // fields.
  const std::vector<std::tuple<std::string, int, int>> cases = {
      {"regret:57:14:('12', 1)", 2, 1}, {"regret:5:1:('1', 2)", 6, 3}, {"regret:70:30:('99', 4)", 80, 40}};
  std::string input;
  for (const auto& [t, d, s] : cases) input += t + "\t" + std::to_string(d) + "\t" + std::to_string(s) + "\n";
  int code = -1;
  const std::string out = testing::run(testing::python() + " '" + (dir / "draws.py").string() + "'", input, &code);
  ASSERT_EQ(code, 0) << out;
  std::istringstream in(out);
  for (const auto& [t, d, s] : cases) {
    SCOPED_TRACE(t);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const auto sp = line.find(' ');
    // stoul, because a CRC-32 can be above the largest signed 32-bit value.
    const uint32_t seed = static_cast<uint32_t>(std::stoul(line.substr(0, sp)));
    EXPECT_EQ(seed, regret_seed(t));
    nprand::Rng rng(seed);
    std::vector<double> got(400 * (d + 1 + s));
    // One flat loop is enough, since NumPy fills its arrays row by row from the same stream: for D
    // = 2 and S = 1 that is 400 x 4 = 1600 values.
    for (double& x : got) x = rng.standard_normal();
    EXPECT_EQ(differ(parse(line.substr(sp + 1)), got), 0u);
  }
}

}  // namespace
}  // namespace kvt::strategy
