// The voice print's demonstration with the test model whose batch normalisations are folded.
#include "archive/archive_server.h"
#include "radio/net_demo.h"

TEST(NetOracle, FoldedModelAsOnnxRuntime) {
  // KVT_TEST_MODELS: written by the voice_models fixture.
  kvt::testing::voice::demonstrate("resnet_folded.onnx");
}
