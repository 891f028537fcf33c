#!/usr/bin/python3
"""Writes the speaker network's test models: the published ResNet34 architecture in the operator
set of a PyTorch opset-14 export, at a small width, with weights from a fixed seed.

  make_models.py --out DIR          DIR/resnet_bn.onnx (BatchNormalization kept) and
                                    DIR/resnet_folded.onnx (folded into the convolutions), 4
                                    channels, embedding 32; and the damaged models of the load tests
  make_models.py --out DIR --full   DIR/resnet_full.onnx: 32 channels, embedding 256 (the
                                    published size, random weights), for the benchmark

Architecture: [B, T, 80] features -> Identity -> Transpose -> Unsqueeze -> 3x3 conv, BasicBlocks
[3, 4, 6, 3] at 1, 2, 4, 8 times the width (stride 2 from the second stage on, 1x1 shortcut
convolutions where the shape changes, no max-pool) -> Shape/Gather/Unsqueeze/Concat/Reshape to
[B, 80 * width, T/8] -> mean and sqrt(var + 1e-8) over time, the frame count from ReduceProd and
Cast -> Gemm -> minus a mean vector -> Identity.
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Builder:
    def __init__(self, seed, fold):
        self.rng = np.random.default_rng(seed)
        self.fold = fold
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, base):
        self.count += 1
        return "%s_%d" % (base, self.count)

    def init(self, base, array):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def node(self, op, inputs, **attrs):
        out = self.name(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        return out

    def conv_bn(self, x, cin, cout, k, stride):
        w = self.rng.normal(0.0, np.sqrt(2.0 / (cin * k * k)), (cout, cin, k, k)).astype(np.float32)
        gamma = self.rng.uniform(0.5, 1.0, cout).astype(np.float32)
        beta = self.rng.normal(0.0, 0.1, cout).astype(np.float32)
        mean = self.rng.normal(0.0, 0.1, cout).astype(np.float32)
        var = self.rng.uniform(0.5, 1.5, cout).astype(np.float32)
        pad = k // 2
        attrs = dict(kernel_shape=[k, k], strides=[stride, stride], pads=[pad, pad, pad, pad], dilations=[1, 1], group=1)
        if self.fold:
            f = gamma.astype(np.float64) / np.sqrt(var.astype(np.float64) + 1e-5)
            wf = (w * f[:, None, None, None]).astype(np.float32)
            bf = (beta - mean * f).astype(np.float32)
            return self.node("Conv", [x, self.init("conv.weight", wf), self.init("conv.bias", bf)], **attrs)
        y = self.node("Conv", [x, self.init("conv.weight", w)], **attrs)
        return self.node("BatchNormalization", [y, self.init("bn.weight", gamma), self.init("bn.bias", beta),
                                                self.init("bn.running_mean", mean), self.init("bn.running_var", var)],
                         epsilon=1e-5, momentum=0.9)

    def block(self, x, cin, cout, stride):
        y = self.node("Relu", [self.conv_bn(x, cin, cout, 3, stride)])
        y = self.conv_bn(y, cout, cout, 3, 1)
        short = self.conv_bn(x, cin, cout, 1, stride) if stride != 1 or cin != cout else x
        return self.node("Relu", [self.node("Add", [y, short])])

    def model(self, width, embed):
        x = self.node("Identity", ["feats"])
        x = self.node("Transpose", [x], perm=[0, 2, 1])
        x = self.node("Unsqueeze", [x, self.init("axes", np.array([1], dtype=np.int64))])
        x = self.node("Relu", [self.conv_bn(x, 1, width, 3, 1)])
        cin = width
        for stage, (blocks, mult) in enumerate(zip([3, 4, 6, 3], [1, 2, 4, 8])):
            for b in range(blocks):
                x = self.block(x, cin, width * mult, 2 if stage > 0 and b == 0 else 1)
                cin = width * mult
        shape = self.node("Shape", [x])
        dims = [self.node("Gather", [shape, self.init("index", np.array(i, dtype=np.int64))], axis=0) for i in range(4)]
        cf = self.node("Mul", [dims[1], dims[2]])
        one = self.init("axes", np.array([0], dtype=np.int64))
        parts = [self.node("Unsqueeze", [d, one]) for d in (dims[0], cf, dims[3])]
        x = self.node("Reshape", [x, self.node("Concat", parts, axis=0)])
        mean = self.node("ReduceMean", [x], axes=[-1], keepdims=1)
        diff = self.node("Sub", [x, mean])
        sq = self.node("ReduceMean", [self.node("Mul", [diff, diff])], axes=[-1], keepdims=0)
        frames = self.node("Gather", [self.node("Shape", [x]), self.init("index", np.array([2], dtype=np.int64))], axis=0)
        n = self.node("Cast", [self.node("ReduceProd", [frames], keepdims=0)], to=TensorProto.FLOAT)
        var = self.node("Div", [self.node("Mul", [sq, n]), self.node("Sub", [n, self.init("one", np.array(1.0, dtype=np.float32))])])
        std = self.node("Sqrt", [self.node("Add", [var, self.init("eps", np.array(1e-8, dtype=np.float32))])])
        stats = self.node("Concat", [self.node("ReduceMean", [x], axes=[-1], keepdims=0), std], axis=1)
        dim = 2 * 8 * width * 10
        w = self.rng.normal(0.0, np.sqrt(1.0 / dim), (embed, dim)).astype(np.float32)
        b = self.rng.normal(0.0, 0.01, embed).astype(np.float32)
        e = self.node("Gemm", [stats, self.init("seg.weight", w), self.init("seg.bias", b)], alpha=1.0, beta=1.0, transB=1)
        e = self.node("Sub", [e, self.init("mean_vec", self.rng.normal(0.0, 0.05, embed).astype(np.float32))])
        self.nodes.append(helper.make_node("Identity", [e], ["embs"], name="embs"))
        graph = helper.make_graph(
            self.nodes, "resnet34",
            [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["B", "T", 80])],
            [helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["B", embed])],
            self.inits)
        return finish(graph)


def finish(graph, opset=14):
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], producer_name="pytorch",
                          producer_version="1.13.1")
    m.ir_version = 7
    return m


def small(nodes, inits, out_type=TensorProto.FLOAT):
    return finish(helper.make_graph(
        nodes, "damaged",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["B", "T", 80])],
        [helper.make_tensor_value_info("y", out_type, None)], inits))


def damaged(out):
    models = {
        "bad_op": small([helper.make_node("Erf", ["feats"], ["y"], name="erf_1")], []),
        "int_output": small([helper.make_node("Shape", ["feats"], ["y"], name="shape_1")], [], TensorProto.INT64),
        "bad_opset": finish(helper.make_graph([helper.make_node("Identity", ["feats"], ["y"])], "g",
                                              [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1])],
                                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])]), opset=7),
    }
    # Initializer data that disagree with its shape: 6 floats for a shape of 2 x 4.
    bad = numpy_helper.from_array(np.ones((2, 3), dtype=np.float32), "w")
    del bad.dims[:]
    bad.dims.extend([2, 4])
    models["bad_size"] = small([helper.make_node("Add", ["feats", "w"], ["y"])], [bad])
    # A dimension of 2^40 with no data behind it.
    huge = numpy_helper.from_array(np.ones(4, dtype=np.float32), "w")
    del huge.dims[:]
    huge.dims.extend([1 << 40])
    models["bad_dim"] = small([helper.make_node("Add", ["feats", "w"], ["y"])], [huge])
    # Weights kept in another file.
    ext = numpy_helper.from_array(np.ones((2, 3), dtype=np.float32), "w")
    ext.ClearField("raw_data")
    ext.data_location = TensorProto.EXTERNAL
    entry = ext.external_data.add()
    entry.key, entry.value = "location", "weights.bin"
    models["external"] = small([helper.make_node("Add", ["feats", "w"], ["y"])], [ext])
    # A shape subgraph that asks for a tensor far beyond the file's size.
    shape = numpy_helper.from_array(np.array([1 << 20, 1 << 20], dtype=np.int64), "s")
    models["huge_constant"] = small([helper.make_node("ConstantOfShape", ["s"], ["y"])], [shape])
    for name, m in models.items():
        with open(os.path.join(out, name + ".onnx"), "wb") as f:
            f.write(m.SerializeToString())


def other_ops():
    """The operators other exports use and the ResNet does not, on [1, T, 80] features: Slice
    (forward, strided and reversed), Squeeze, Pow with float and integer exponents, MatMul,
    Flatten, ConstantOfShape and Gather with a negative index, to [1, 8T + 64]."""
    rng = np.random.default_rng(7)
    big = np.iinfo(np.int64).max
    inits = [numpy_helper.from_array(np.asarray(v), k) for k, v in {
        "starts": np.array([0, 1], dtype=np.int64), "ends": np.array([big, -1], dtype=np.int64),
        "axes12": np.array([1, 2], dtype=np.int64), "steps": np.array([1, 2], dtype=np.int64),
        "axis0": np.array([0], dtype=np.int64), "two": np.array(2, dtype=np.int64),
        "half": np.array(0.5, dtype=np.float32), "w": rng.normal(0, 0.3, (39, 8)).astype(np.float32),
        "rstart": np.array([-1], dtype=np.int64), "rend": np.array([-big], dtype=np.int64),
        "rstep": np.array([-1], dtype=np.int64), "last": np.array(-1, dtype=np.int64)}.items()]
    n = helper.make_node
    nodes = [
        n("Slice", ["feats", "starts", "ends", "axes12", "steps"], ["a"]),
        n("Squeeze", ["a", "axis0"], ["b"]),
        n("Pow", ["b", "two"], ["c"]),
        n("Pow", ["c", "half"], ["c2"]),
        n("MatMul", ["c2", "w"], ["d"]),
        n("Flatten", ["d"], ["e"], axis=0),
        n("Slice", ["d", "rstart", "rend", "axis0", "rstep"], ["r"]),
        n("Shape", ["r"], ["rs"]),
        n("ConstantOfShape", ["rs"], ["cs"], value=numpy_helper.from_array(np.array([0.5], dtype=np.float32))),
        n("Add", ["r", "cs"], ["f"]),
        n("Transpose", ["f"], ["ft"], perm=[1, 0]),
        n("MatMul", ["ft", "f"], ["g"]),
        n("Gather", ["g", "last"], ["gl"], axis=0),
        n("Mul", ["g", "gl"], ["g2"]),
        n("Flatten", ["g2"], ["gf"], axis=0),
        n("Concat", ["e", "gf"], ["y"], axis=1),
    ]
    return small(nodes, inits)


def write(model, path):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--full", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.full:
        write(Builder(2026, True).model(32, 256), os.path.join(args.out, "resnet_full.onnx"))
        return
    write(Builder(61, False).model(4, 32), os.path.join(args.out, "resnet_bn.onnx"))
    write(Builder(61, True).model(4, 32), os.path.join(args.out, "resnet_folded.onnx"))
    write(other_ops(), os.path.join(args.out, "other_ops.onnx"))
    damaged(args.out)


if __name__ == "__main__":
    main()
