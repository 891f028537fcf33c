// The interpreter's inside: the graph as the reader leaves it and the plan runs it, values by
// index, attributes as plain values. Shared by the reader, the plan and the operators only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "radio/onnx.h"

namespace kvt::onnx {

struct Attribute {
  std::optional<int64_t> i;
  std::optional<float> f;
  std::vector<int64_t> ints;
  std::vector<float> floats;
  std::optional<Tensor> t;
  std::optional<std::string> s;
};

struct Node {
  std::string op, name;
  std::vector<int> in;  // value indices; -1 for an omitted optional input
  std::vector<int> out;
  std::map<std::string, Attribute> attrs;

  int64_t int_attr(const std::string& key, int64_t fallback) const;
  const std::vector<int64_t>* ints_attr(const std::string& key) const;
};

// Conv weights packed at load: [M, C·kh·kw] row-major, with the bias (zeros when none).
struct Packed {
  int64_t m = 0, k = 0;
  std::vector<float> w, b;
};

struct Graph {
  int64_t ir_version = 0, opset = 0;
  std::vector<std::string> names;         // per value
  std::vector<std::optional<Tensor>> constants;  // per value: known at load
  std::vector<int> inputs, outputs;       // graph inputs (without initializers) and outputs
  std::vector<Node> nodes;                // topological order
  std::vector<std::optional<Packed>> packed;  // per node (Conv only)
  std::vector<int> last_use;              // per value: the last node reading it (or nodes.size() for outputs)
  bool avx2 = false;
  int64_t max_elements = 0;               // per tensor, while running
};

// One run's reusable scratch memory (the convolutions' column blocks), never shared between runs.
struct Scratch {
  std::unique_ptr<float[]> cols;
  size_t capacity = 0;
  float* get(size_t n) {
    if (n > capacity) {
      cols.reset(new float[n]);
      capacity = n;
    }
    return cols.get();
  }
};

// The operators (onnx_ops.cpp). `check` fails for an operator that is not run or an attribute
// outside what is supported; `apply` computes the node's outputs from its inputs. `donor`, when
// given, is input 0 at its last use, owned by the run: the operator may take its storage.
[[nodiscard]] Result<void> check(const Node& node, int64_t opset);
[[nodiscard]] Result<std::vector<Tensor>> apply(const Node& node, const std::vector<const Tensor*>& in, const Packed* packed,
                                                bool avx2, int64_t max_elements, Scratch* scratch = nullptr,
                                                Tensor* donor = nullptr);

// Reads the protobuf into a graph without optimising it (onnx_read.cpp). With `summary`, only
// fills it and returns an empty graph. In the engine library this goes through the reader
// library, loaded on the first call (onnx_module.cpp); a load failure is the call's error.
[[nodiscard]] Result<Graph> read(std::string_view bytes, Summary* summary);

// The reader library: onnx_read.cpp built on its own, beside the program (in the build tree
// the test and benchmark programs, one folder down, find it in the folder above).
inline constexpr std::string_view READER_FILE = "kvt-onnx-reader.so";
using ReadEntry = void (*)(std::string_view bytes, Summary* summary, Result<Graph>* out);
// The reader library at `path`, loaded for the process's life; fails with one sentence naming it.
[[nodiscard]] Result<ReadEntry> load_reader(const std::filesystem::path& path);

// C = A·B for row-major A [m, k], B [k, n], C [m, n] with rows `ldc` apart (onnx_gemm*.cpp).
void gemm(bool avx2, int64_t m, int64_t n, int64_t k, const float* a, const float* b, float* c, int64_t ldc);
bool cpu_has_avx2();

}  // namespace kvt::onnx
