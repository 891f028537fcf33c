// The voice print's demonstration with the test model that keeps its batch normalisations.
#include "archive/archive_server.h"
#include "radio/net_demo.h"

TEST(NetOracle, BatchNormModelAsOnnxRuntime) {
  // KVT_TEST_MODELS: written by the voice_models fixture.
  kvt::testing::voice::demonstrate("resnet_bn.onnx");
}
