// The engine library's model reader: the protobuf reading (onnx_read.cpp) lives in a library of
// its own with ONNX's classes and protobuf, loaded on the first model read. Linked into the
// program, those two libraries were loaded, bound and registered their message types on every
// start, for every command; only the speaker model reads a protobuf.
#include "base/late_lib.h"
#include "radio/onnx_graph.h"

namespace kvt::onnx {

namespace {

namespace fs = std::filesystem;

// Beside the program; in the build tree the test and benchmark programs live one folder below
// the program and the library. The first is the one named when neither is there. Always a full
// path: a bare file name would send dlopen through the library search path.
Result<fs::path> reader_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return fail("cannot load the model reader: the program's folder is unknown");
  const fs::path beside = exe.parent_path() / READER_FILE;
  const fs::path above = exe.parent_path().parent_path() / READER_FILE;
  return !fs::exists(beside, ec) && fs::exists(above, ec) ? above : beside;
}

}  // namespace

Result<ReadEntry> load_reader(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail("the model reader " + path.string() + " is missing");
  // Kept loaded: protobuf's registered types outlive any one model.
  auto lib = late_lib::open(path.string(), "the model reader");
  if (!lib) return std::unexpected(lib.error());
  ReadEntry entry = nullptr;
  late_lib::Binder bind(*lib);
  bind(entry, "kvt_onnx_read");
  if (!entry) return fail("the model reader " + path.string() + " has no " + bind.missing());
  return entry;
}

Result<Graph> read(std::string_view bytes, Summary* summary) {
  // Loaded once, thread-safely; a failed load is kept and reported by every read.
  static const Result<ReadEntry> entry = [] {
    auto path = reader_path();
    return path ? load_reader(*path) : Result<ReadEntry>(std::unexpected(path.error()));
  }();
  if (!entry) return std::unexpected(entry.error());
  Result<Graph> out;
  (*entry)(bytes, summary, &out);
  return out;
}

}  // namespace kvt::onnx
