// The engine's own ONNX inference for the speaker network: a model file read and checked once,
// optimised (batch norms folded into their convolutions, everything that does not depend on the
// input computed at load, convolution weights packed) into an immutable plan that any number of
// threads may run at once, each run on its own arena. Float32 and int64 tensors only; the
// operator set is what PyTorch's exports of a ResNet use. No protobuf or ONNX header here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "numerics/error.h"

namespace kvt::onnx {

enum class Type { Float, Int64 };

// A dense row-major tensor; `f` holds the elements of a Float tensor, `i` those of an Int64 one.
struct Tensor {
  Type type = Type::Float;
  std::vector<int64_t> shape;
  std::vector<float> f;
  std::vector<int64_t> i;
  int64_t size() const;  // the product of the shape (1 for a scalar)
};

// What the op tool prints of a model file.
struct Summary {
  int64_t ir_version = 0;
  int64_t opset = 0;
  std::map<std::string, int> operators;  // op type → node count
  std::vector<std::pair<std::string, std::vector<int64_t>>> initializers;  // name, shape, in file order
  std::vector<std::string> inputs, outputs;
};

struct Graph;  // the checked, optimised graph; defined by the plan

class Plan {
 public:
  // Reads, checks and optimises a model. Fails with one sentence naming the cause: the file,
  // a protobuf that does not parse, an IR version or opset outside what is run, an unknown
  // operator (named), external data, a tensor whose data disagree with its shape, a dimension
  // out of range, a graph output that is not float32.
  [[nodiscard]] static Result<std::shared_ptr<const Plan>> load(const std::filesystem::path& path);
  // `avx2` false keeps the baseline kernels on a processor that has AVX2 and FMA.
  [[nodiscard]] static Result<std::shared_ptr<const Plan>> parse(std::string_view bytes, bool avx2 = true);
  // The model's header, operators and initializers, without optimising it.
  [[nodiscard]] static Result<Summary> summary(std::string_view bytes);

  // One forward pass on fresh state: the graph inputs in order, the graph outputs in order.
  [[nodiscard]] Result<std::vector<Tensor>> run(std::vector<Tensor> inputs) const;

  // The kernel set chosen at load: "avx2" or "baseline".
  std::string_view kernels() const;

  explicit Plan(std::unique_ptr<Graph> graph);
  ~Plan();

 private:
  std::unique_ptr<Graph> graph_;
};

}  // namespace kvt::onnx
