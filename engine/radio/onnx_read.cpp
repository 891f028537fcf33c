// The model file through ONNX's own protobuf classes: the only file that includes them. Every
// size the file declares is checked against the data it carries before anything is allocated
// from it, so a damaged or hostile file costs at most a few times its own size. Built as a
// library of its own that the engine loads on the first model read (onnx_module.cpp): protobuf
// and its registration of every message type at load then cost only the runs that read a model.
#include <onnx/onnx_pb.h>

#include <cstring>
#include <limits>
#include <unordered_map>

#include "radio/onnx_graph.h"

namespace kvt::onnx {

namespace {

// No dimension of a tensor this network uses comes near this; 2^40 in a file is damage.
constexpr int64_t MAX_DIM = int64_t{1} << 31;

// Multiplies the dimensions into an element count. No dimensions gives 1, a scalar, and a zero
// dimension makes the count 0, though the dimensions after it are still range-checked.
Result<int64_t> count(const google::protobuf::RepeatedField<int64_t>& dims, const std::string& what) {
  int64_t n = 1;
  for (int64_t d : dims) {
    if (d < 0 || d >= MAX_DIM) return fail(what + ": dimension " + std::to_string(d) + " out of range");
    // Dividing before multiplying keeps the product from overflowing. With n = 65536, d = 32768
    // gives exactly 2^31 and passes, while d = 65536 is refused because 65536 > 2^31 / 65536 =
    // 32768.
    if (d != 0 && n > MAX_DIM / d) return fail(what + ": more than 2^31 elements");
    n *= d;
  }
  return n;
}

template <class T>
void from_raw(const std::string& raw, std::vector<T>& out) {
  // The division drops a trailing partial element, so the caller must have checked that the size
  // is a multiple of sizeof(T).
  out.resize(raw.size() / sizeof(T));
  // A byte copy, since a string's buffer need not be aligned for T. It takes the host to be
  // little-endian, as ONNX raw data is.
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(T));
}

// Converts one protobuf tensor. Each supported type counts the elements its payload holds, and
// only when that equals the count from the shape is the data copied. A mismatch breaks out of the
// switch to the shared error at the end.
Result<Tensor> tensor(const ::onnx::TensorProto& t, const std::string& what) {
  if (t.data_location() == ::onnx::TensorProto::EXTERNAL || t.external_data_size() > 0)
    return fail(what + ": external data is not supported");
  auto n = count(t.dims(), what);
  if (!n) return std::unexpected(n.error());
  Tensor out;
  out.shape.assign(t.dims().begin(), t.dims().end());
  const bool raw = t.has_raw_data();
  size_t have = 0;
  switch (t.data_type()) {
    case ::onnx::TensorProto::FLOAT:
      out.type = Type::Float;
      have = raw ? t.raw_data().size() / 4 : static_cast<size_t>(t.float_data_size());
      // Ten raw bytes would divide down to 2 floats and match a shape of [2]. SIZE_MAX can equal
      // no count, since those stop at 2^31, so the tensor is refused.
      if (raw && t.raw_data().size() % 4 != 0) have = SIZE_MAX;
      if (have != static_cast<size_t>(*n)) break;
      if (raw) from_raw(t.raw_data(), out.f);
      else out.f.assign(t.float_data().begin(), t.float_data().end());
      return out;
    case ::onnx::TensorProto::INT64:
    case ::onnx::TensorProto::INT32: {
      // Both integer widths are stored as Int64, so code that uses the graph has one integer
      // representation to handle.
      out.type = Type::Int64;
      const bool wide = t.data_type() == ::onnx::TensorProto::INT64;
      const size_t width = wide ? 8 : 4;
      have = raw ? t.raw_data().size() / width
                 : static_cast<size_t>(wide ? t.int64_data_size() : t.int32_data_size());
      if (raw && t.raw_data().size() % width != 0) have = SIZE_MAX;
      if (have != static_cast<size_t>(*n)) break;
      if (raw && wide) {
        from_raw(t.raw_data(), out.i);
      } else if (raw) {
        // Raw 32-bit values must first be read at their own width. The assign then widens each
        // with its sign: the bytes FF FF FF FF become -1, not 4294967295.
        std::vector<int32_t> narrow;
        from_raw(t.raw_data(), narrow);
        out.i.assign(narrow.begin(), narrow.end());
      } else if (wide) {
        out.i.assign(t.int64_data().begin(), t.int64_data().end());
      } else {
        out.i.assign(t.int32_data().begin(), t.int32_data().end());
      }
      return out;
    }
    default:
      return fail(what + ": element type " + std::to_string(t.data_type()) + " is not supported");
  }
  // A payload that does not divide into whole elements is reported as -1 elements.
  return fail(what + ": " + std::to_string(have == SIZE_MAX ? -1 : static_cast<int64_t>(have)) +
              " elements of data for a shape of " + std::to_string(*n));
}

}  // namespace

Result<Graph> read(std::string_view bytes, Summary* summary) {
  ::onnx::ModelProto model;
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return fail("not an ONNX model (the protobuf does not parse)");
  Graph g;
  g.ir_version = model.ir_version();
  for (const auto& o : model.opset_import())
    if (o.domain().empty() || o.domain() == "ai.onnx") g.opset = o.version();
  const ::onnx::GraphProto& graph = model.graph();
  // A summary is filled before the version checks and without decoding tensors, so a model that
  // would be refused below can still be described. The returned graph then carries only its
  // versions. Lists and operator counts are added to what the summary already holds.
  if (summary) {
    summary->ir_version = g.ir_version;
    summary->opset = g.opset;
    for (const auto& init : graph.initializer())
      summary->initializers.emplace_back(init.name(), std::vector<int64_t>(init.dims().begin(), init.dims().end()));
    for (const auto& node : graph.node()) ++summary->operators[node.op_type()];
    for (const auto& in : graph.input()) summary->inputs.push_back(in.name());
    for (const auto& out : graph.output()) summary->outputs.push_back(out.name());
    return g;
  }
  if (g.ir_version < 3 || g.ir_version > 9) return fail("IR version " + std::to_string(g.ir_version) + " is not supported");
  if (g.opset < 11 || g.opset > 18) return fail("opset " + std::to_string(g.opset) + " is not supported (11 to 18 are)");

  std::unordered_map<std::string, int> index;
  // Gives each distinct name one id, its position in both g.names and g.constants, which must
  // therefore grow together. A new name starts with an empty constant slot.
  auto value = [&](const std::string& name) {
    auto [it, fresh] = index.try_emplace(name, static_cast<int>(g.names.size()));
    if (fresh) {
      g.names.push_back(name);
      g.constants.emplace_back();
    }
    return it->second;
  };
  // Initializers go first, so that the input loop can tell a real input from a name that already
  // has a constant.
  for (const auto& init : graph.initializer()) {
    auto t = tensor(init, "initializer " + init.name());
    if (!t) return std::unexpected(t.error());
    // value() may grow g.constants, but it runs before the element is looked up, so the reference
    // is to the current storage. A repeated initializer name replaces the earlier tensor.
    g.constants[static_cast<size_t>(value(init.name()))] = std::move(*t);
  }
  for (const auto& in : graph.input()) {
    const int v = value(in.name());
    if (g.constants[static_cast<size_t>(v)]) continue;  // an initializer listed as an input (IR < 4)
    const auto& type = in.type().tensor_type();
    if (type.elem_type() != ::onnx::TensorProto::FLOAT) return fail("input " + in.name() + " is not float32");
    for (const auto& d : type.shape().dim())
      if (d.has_dim_value() && (d.dim_value() < 0 || d.dim_value() >= MAX_DIM))
        return fail("input " + in.name() + ": dimension " + std::to_string(d.dim_value()) + " out of range");
    g.inputs.push_back(v);
  }
  for (const auto& node : graph.node()) {
    Node n;
    n.op = node.op_type();
    n.name = node.name();
    if (!node.domain().empty() && node.domain() != "ai.onnx")
      return fail("node " + node.name() + ": operator " + node.domain() + "." + node.op_type() + " is not supported");
    for (const auto& a : node.attribute()) {
      Attribute attr;
      // The declared type picks the one field that is copied. An attribute of another kind is
      // still entered under its name, with no value set.
      switch (a.type()) {
        case ::onnx::AttributeProto::INT: attr.i = a.i(); break;
        case ::onnx::AttributeProto::FLOAT: attr.f = a.f(); break;
        case ::onnx::AttributeProto::INTS: attr.ints.assign(a.ints().begin(), a.ints().end()); break;
        case ::onnx::AttributeProto::FLOATS: attr.floats.assign(a.floats().begin(), a.floats().end()); break;
        case ::onnx::AttributeProto::STRING: attr.s = a.s(); break;
        case ::onnx::AttributeProto::TENSOR: {
          auto t = tensor(a.t(), "node " + node.name() + " attribute " + a.name());
          if (!t) return std::unexpected(t.error());
          attr.t = std::move(*t);
          break;
        }
        default: break;  // graphs and sparse tensors: no supported operator reads them
      }
      n.attrs.emplace(a.name(), std::move(attr));
    }
    // ONNX marks an omitted optional input with an empty name. Storing -1 keeps the later inputs
    // at their positions: "x", "", "y" becomes x's id, -1, y's id. Code that indexes by these ids
    // must test for -1 first.
    for (const auto& name : node.input()) n.in.push_back(name.empty() ? -1 : value(name));
    // Outputs have no such marker: an empty name here gets an ordinary id.
    for (const auto& name : node.output()) n.out.push_back(value(name));
    g.nodes.push_back(std::move(n));
  }
  for (const auto& out : graph.output()) {
    if (out.type().tensor_type().elem_type() != ::onnx::TensorProto::FLOAT)
      return fail("output " + out.name() + " is not float32");
    g.outputs.push_back(value(out.name()));
  }
  return g;
}

}  // namespace kvt::onnx

// The library's one visible symbol; everything else stays inside it.
extern "C" [[gnu::visibility("default")]] void kvt_onnx_read(std::string_view bytes, kvt::onnx::Summary* summary,
                                                             kvt::Result<kvt::onnx::Graph>* out) {
  *out = kvt::onnx::read(bytes, summary);
}
