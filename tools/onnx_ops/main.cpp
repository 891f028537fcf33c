// kvt-onnx-ops MODEL.onnx: what a model file holds, as the engine's ONNX reader sees it: the IR
// version and opset, each operator with its node count, each initializer's shape, and whether the
// engine's inference loads it. Exit status 0 when it loads, 1 when it does not, 2 on a bad call.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "radio/onnx.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvt-onnx-ops MODEL.onnx\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "error: can't open %s\n", argv[1]);
    return 2;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = std::move(buffer).str();
  auto summary = kvt::onnx::Plan::summary(bytes);
  if (!summary) {
    std::fprintf(stderr, "error: %s: %s\n", argv[1], summary.error().message().c_str());
    return 1;
  }
  std::printf("ir_version %lld\nopset %lld\n", static_cast<long long>(summary->ir_version), static_cast<long long>(summary->opset));
  for (const auto& name : summary->inputs) std::printf("input %s\n", name.c_str());
  for (const auto& name : summary->outputs) std::printf("output %s\n", name.c_str());
  for (const auto& [op, count] : summary->operators) std::printf("operator %s %d\n", op.c_str(), count);
  long long params = 0;
  for (const auto& [name, shape] : summary->initializers) {
    std::string dims;
    long long n = 1;
    for (auto d : shape) {
      dims += (dims.empty() ? "" : "x") + std::to_string(d);
      n *= d;
    }
    params += n;
    std::printf("initializer %s %s\n", name.c_str(), dims.empty() ? "scalar" : dims.c_str());
  }
  std::printf("parameters %lld\n", params);
  auto plan = kvt::onnx::Plan::parse(bytes);
  if (!plan) {
    std::printf("loads no: %s\n", plan.error().message().c_str());
    return 1;
  }
  std::printf("loads yes (%.*s kernels)\n", static_cast<int>((*plan)->kernels().size()), (*plan)->kernels().data());
  return 0;
}
