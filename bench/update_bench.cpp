// The self-updater's check and unpack of a 60 MB package (a program-like mix of incompressible
// and repetitive files, gzip-compressed tar) beside the reference tools on the same files in the
// same run: `openssl pkeyutl -verify -rawin` for the Ed25519 signature over the release's
// statement, `sha256sum -c` for the package's digest and `bsdtar -xf` for the unpack. Counters: ours_ms, reference_ms (their sum) and ratio (at most 1.5 expected).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "update/manifest.h"
#include "update/package.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Makes the directory on the first call and returns the same path afterwards. The process id in
// its name keeps two benchmark runs at the same time apart.
fs::path scratch() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kvt-update-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // This registration happens before dir finishes construction, so at exit dir is destroyed
    // before the handler runs. The handler therefore has to build the path again instead of using
    // dir, and the error code keeps a failed removal from throwing during exit.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("kvt-update-bench-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

// Blocks until the shell command ends and throws on a non-zero status, so a tool that is missing
// or fails stops the run instead of yielding a short time.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The package, the signed statement naming its digest and the public key, made once.
struct Fixture {
  fs::path pkg = scratch() / "trelvane.tar.gz";
  fs::path sig = scratch() / "trelvane.sig";
  fs::path said = scratch() / "statement.txt";
  fs::path sums = scratch() / "sha256sums.txt";
  fs::path key = scratch() / "key.pem";
  fs::path pub = scratch() / "pub.pem";
  std::string public_der;
  trelvane::update::Release release;
  Fixture() {
    std::mt19937_64 rng(44);
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    archive_write_open_filename(a, pkg.c_str());
    auto add = [&](const std::string& name, const std::string& data) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0755);
      // Tar stores the length ahead of the data, so the size has to be set before the header is
      // written.
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      archive_write_header(a, e);
      archive_write_data(a, data.data(), data.size());
      archive_entry_free(e);
    };
    // Machine code and compressed assets barely compress: most of the package's bytes.
    std::string noise(54u << 20, '\0');
    // 54 << 20 is 56,623,104 bytes, a multiple of 8, so the loop leaves no zero tail that would
    // compress.
    for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(noise.data() + i, &v, 8);
    }
    add("bin/Trelvane", noise.substr(0, 44u << 20));
    add("bin/kvt-engine", noise.substr(44u << 20));
    // Text resources: many small files that do compress.
    std::string text;
    // The 4,000 lines come to 178,890 bytes, so the 400 files unpack to about 72 MB; the random
    // number at the end makes their contents differ.
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of the display web app's resources\n";
    for (int i = 0; i < 400; ++i) add("share/trelvane/display/assets/file" + std::to_string(i) + ".js", text + std::to_string(rng()));
    // Closing writes the end of the archive and of the gzip stream, so it must come before
    // sha256sum reads the file.
    archive_write_close(a);
    archive_write_free(a);
    run("openssl genpkey -algorithm ed25519 -out '" + key.string() + "'");
    run("openssl pkey -in '" + key.string() + "' -pubout -out '" + pub.string() + "'");
    run("openssl pkey -in '" + key.string() + "' -pubout -outform DER -out '" + (scratch() / "pub.der").string() + "'");
    run("sha256sum '" + pkg.string() + "' > '" + sums.string() + "'");
    release.version = "9.9.9";
    release.sha256 = read(sums).substr(0, 64);
    // The temporary stream closes at the end of this statement, so the text is complete on disk
    // before openssl signs it.
    std::ofstream(said, std::ios::binary) << trelvane::update::statement(release.version, trelvane::update::PLATFORM, release.sha256);
    run("openssl pkeyutl -sign -rawin -inkey '" + key.string() + "' -in '" + said.string() + "' -out '" + sig.string() + "'");
    release.signature = read(sig);
    public_der = read(scratch() / "pub.der");
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Sorts its own copy, so the caller's order stays. The list must not be empty; seven samples give
// the fourth smallest, v[3].
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_VerifyAndUnpack60MB(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<double> ours, reference;
  int n = 0;
  for (auto _ : state) {
    fs::path a = scratch() / ("ours-" + std::to_string(n));
    // The increment sits here so both directories of a pass share a number, and each unpack starts
    // in a new one.
    fs::path b = scratch() / ("tools-" + std::to_string(n++));
    auto t0 = Clock::now();
    if (!trelvane::update::verify_release(f.release, f.public_der)) state.SkipWithError("the signature didn't verify");
    if (!trelvane::update::verify_package(f.pkg, f.release.sha256)) state.SkipWithError("the package's digest differs");
    if (auto done = trelvane::update::unpack_package(f.pkg, a); !done) state.SkipWithError(done.error().c_str());
    ours.push_back(seconds(t0));
    fs::create_directories(b);
    auto t1 = Clock::now();
    // All three tools run through a shell, so the reference time includes starting their
    // processes.
    run("openssl pkeyutl -verify -rawin -pubin -inkey '" + f.pub.string() + "' -in '" + f.said.string() + "' -sigfile '" + f.sig.string() +
        "' > /dev/null");
    run("sha256sum -c --status '" + f.sums.string() + "'");
    run("bsdtar -xf '" + f.pkg.string() + "' -C '" + b.string() + "'");
    reference.push_back(seconds(t1));
    // Only our time becomes the benchmark's reported time; the tools' time shows in the counters.
    state.SetIterationTime(ours.back());
    fs::remove_all(a);
    fs::remove_all(b);
  }
  state.counters["package_mb"] = static_cast<double>(fs::file_size(f.pkg)) / 1e6;
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["reference_ms"] = median(reference) * 1e3;
  state.counters["ratio"] = median(ours) / median(reference);
}
BENCHMARK(BM_VerifyAndUnpack60MB)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
