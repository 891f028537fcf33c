// Load-time checks and optimisation, and the run loop. The graph is immutable once built: a run
// keeps its values in its own arena and frees each one after its last reader.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <new>
#include <sstream>

#include "radio/onnx.h"
#include "radio/onnx_graph.h"

namespace kvt::onnx {

namespace {

// While folding at load, a tensor may hold at most this many elements or 64 per byte of the
// file, whichever is more: what the file can justify, and no more.
constexpr int64_t LOAD_ELEMENTS = int64_t{1} << 22;
// While running: 2^28 floats (1 GiB) per tensor, far above a minute of audio through the network.
constexpr int64_t RUN_ELEMENTS = int64_t{1} << 28;

// Label used in error texts: a node with op Conv and name c1 gives "Conv c1", and an unnamed one
// just "Conv".
std::string node_name(const Node& n) { return n.name.empty() ? n.op : n.op + " " + n.name; }

// BatchNormalization after a Conv whose output nothing else reads: the convolution's weights
// and bias absorb the scale and shift.
void fold_batch_norms(Graph& g) {
  // A graph output counts as a reader too. Without that, a convolution result the caller asked for
  // could be folded away and never be computed.
  std::vector<int> readers(g.names.size(), 0);
  for (const Node& n : g.nodes)
    for (int v : n.in)
      if (v >= 0) ++readers[static_cast<size_t>(v)];
  for (int v : g.outputs) ++readers[static_cast<size_t>(v)];
  // The index of the node that computes each value, or -1 for graph inputs and constants. It isn't
  // updated as nodes fold, so a second normalization after a folded one finds the first as its
  // producer, not the Conv, and stays.
  std::vector<int> producer(g.names.size(), -1);
  for (size_t k = 0; k < g.nodes.size(); ++k)
    for (int v : g.nodes[k].out) producer[static_cast<size_t>(v)] = static_cast<int>(k);
  std::vector<bool> drop(g.nodes.size(), false);
  // Gives input k of a node if it is a float constant, and nullptr if it is absent, omitted,
  // computed or of another type. The pointer refers into g.constants, so it must not be used once
  // that has grown.
  auto constant = [&](const Node& n, size_t k) -> const Tensor* {
    if (k >= n.in.size() || n.in[k] < 0) return nullptr;
    const auto& c = g.constants[static_cast<size_t>(n.in[k])];
    return c && c->type == Type::Float ? &*c : nullptr;
  };
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    Node& bn = g.nodes[k];
    if (bn.op != "BatchNormalization" || bn.in.size() < 5 || bn.out.size() != 1 || bn.in[0] < 0) continue;
    const int p = producer[static_cast<size_t>(bn.in[0])];
    if (p < 0 || readers[static_cast<size_t>(bn.in[0])] != 1) continue;
    Node& conv = g.nodes[static_cast<size_t>(p)];
    if (conv.op != "Conv" || conv.out.size() != 1) continue;
    const Tensor* w = constant(conv, 1);
    if (!w || w->shape.size() != 4) continue;
    const int64_t m = w->shape[0];
    const Tensor* b = conv.in.size() > 2 && conv.in[2] >= 0 ? constant(conv, 2) : nullptr;
    // A bias that exists but isn't a constant of m floats blocks the fold, whereas a missing one
    // counts as zeros.
    if (conv.in.size() > 2 && conv.in[2] >= 0 && (!b || b->size() != m)) continue;
    const Tensor *scale = constant(bn, 1), *shift = constant(bn, 2), *mean = constant(bn, 3), *var = constant(bn, 4);
    if (!scale || !shift || !mean || !var || scale->size() != m || shift->size() != m || mean->size() != m || var->size() != m) continue;
    const auto eps_it = bn.attrs.find("epsilon");
    const float eps = eps_it != bn.attrs.end() && eps_it->second.f ? *eps_it->second.f : 1e-5f;
    // Both tensors are copies and are finished before g.constants grows below, since the pointers
    // read here may not survive that.
    Tensor nw = *w, nb;
    nb.shape = {m};
    nb.f.assign(static_cast<size_t>(m), 0.0f);
    const int64_t per = w->size() / m;
    for (int64_t o = 0; o < m; ++o) {
      const auto i = static_cast<size_t>(o);
      // Normalizing y = w·x + b gives (y - mean)·f + shift, so the weights take the factor f and
      // the bias becomes (b - mean)·f + shift. With scale 2, var 4 and a negligible eps, f is 1; b
      // = 1, mean = 3 and shift = 5 then give a new bias of 3.
      const float f = scale->f[i] / std::sqrt(var->f[i] + eps);
      for (int64_t j = 0; j < per; ++j) nw.f[static_cast<size_t>(o * per + j)] *= f;
      nb.f[i] = ((b ? b->f[i] : 0.0f) - mean->f[i]) * f + shift->f[i];
    }
    // New values for the folded weights: the originals may be shared with other nodes.
    const int wv = static_cast<int>(g.names.size());
    g.names.push_back(g.names[static_cast<size_t>(conv.in[1])] + ".folded");
    g.constants.emplace_back(std::move(nw));
    const int bv = static_cast<int>(g.names.size());
    g.names.push_back(bn.name + ".bias");
    g.constants.emplace_back(std::move(nb));
    conv.in.resize(3);
    conv.in[1] = wv;
    conv.in[2] = bv;
    // The Conv now writes the value the normalization used to write, so later readers need no
    // change. The Conv comes earlier in the node order, so the value is still computed before it
    // is read.
    conv.out[0] = bn.out[0];
    drop[k] = true;
  }
  std::vector<Node> kept;
  for (size_t k = 0; k < g.nodes.size(); ++k)
    if (!drop[k]) kept.push_back(std::move(g.nodes[k]));
  g.nodes = std::move(kept);
}

}  // namespace

Plan::Plan(std::unique_ptr<Graph> graph) : graph_(std::move(graph)) {}
// unique_ptr can delete only a complete type, which Graph is in this file.
Plan::~Plan() = default;

std::string_view Plan::kernels() const { return graph_->avx2 ? "avx2" : "baseline"; }

// Reads the graph only to fill in s, then discards it; none of the checks or rewrites in parse
// run.
Result<Summary> Plan::summary(std::string_view bytes) {
  Summary s;
  auto g = read(bytes, &s);
  if (!g) return std::unexpected(g.error());
  return s;
}

Result<std::shared_ptr<const Plan>> Plan::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("can't open " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return fail("can't read " + path.string());
  // The temporary string lives until parse returns, so the view passed to it stays valid
  // throughout.
  auto plan = parse(std::move(bytes).str());
  if (!plan) return std::unexpected(plan.error().context(path.string()));
  return plan;
}

// Checks the graph, then rewrites it in an order that matters: folding comes before packing, which
// copies the final weights by node position, and last_use is computed once the node list no longer
// changes. The try covers the whole body, so running out of memory becomes an error result.
Result<std::shared_ptr<const Plan>> Plan::parse(std::string_view bytes, bool avx2) try {
  auto read_graph = read(bytes, nullptr);
  if (!read_graph) return std::unexpected(read_graph.error());
  auto g = std::make_unique<Graph>(std::move(*read_graph));
  // The two limits meet at a 64 KiB file: 64 · 65536 = 2^22. A 1 MiB file may fold tensors of up
  // to 2^26 elements.
  const int64_t load_bound = std::max<int64_t>(LOAD_ELEMENTS, 64 * static_cast<int64_t>(bytes.size()));

  // Every operator known, every value computed before it is read, each computed once.
  std::vector<bool> defined(g->names.size(), false);
  // Constants and graph inputs start out defined, so a node that writes to either is refused below
  // as computing it a second time.
  for (size_t v = 0; v < g->names.size(); ++v) defined[v] = g->constants[v].has_value();
  for (int v : g->inputs) defined[static_cast<size_t>(v)] = true;
  for (const Node& n : g->nodes) {
    if (auto ok = check(n, g->opset); !ok) return std::unexpected(ok.error());
    for (int v : n.in)
      if (v >= 0 && !defined[static_cast<size_t>(v)])
        return fail(node_name(n) + " reads " + g->names[static_cast<size_t>(v)] + " before it is computed");
    for (int v : n.out) {
      if (defined[static_cast<size_t>(v)]) return fail(node_name(n) + " computes " + g->names[static_cast<size_t>(v)] + " a second time");
      defined[static_cast<size_t>(v)] = true;
    }
  }
  if (g->outputs.empty()) return fail("the graph has no output");
  for (int v : g->outputs)
    if (!defined[static_cast<size_t>(v)]) return fail("output " + g->names[static_cast<size_t>(v)] + " is never computed");

  fold_batch_norms(*g);

  // Constant folding: a node whose inputs are all known at load runs now, once.
  std::vector<Node> live;
  for (Node& n : g->nodes) {
    // A Conv is never folded: the call below passes no packed weights, and packing happens only
    // later. A node without inputs counts as known and runs here.
    bool known = n.op != "Conv";
    for (int v : n.in) known = known && (v < 0 || g->constants[static_cast<size_t>(v)].has_value());
    if (!known) {
      live.push_back(std::move(n));
      continue;
    }
    std::vector<const Tensor*> in;
    for (int v : n.in) in.push_back(v < 0 ? nullptr : &*g->constants[static_cast<size_t>(v)]);
    // The false selects the baseline kernels, whatever avx2 says, as g->avx2 isn't set until the
    // end.
    auto out = apply(n, in, nullptr, false, load_bound);
    if (!out) return std::unexpected(out.error().context(node_name(n)));
    if (out->size() < n.out.size()) return fail(node_name(n) + " gives fewer outputs than it names");
    // Results become constants at once, so one pass folds a whole chain: nodes are in computation
    // order, and the next node already sees its input as known.
    for (size_t k = 0; k < n.out.size(); ++k) g->constants[static_cast<size_t>(n.out[k])] = std::move((*out)[k]);
  }
  g->nodes = std::move(live);

  // Gemm with a constant B to transpose: transposed once here, not on every run.
  for (Node& n : g->nodes) {
    // Runs after folding, so a B computed at load qualifies as well.
    if (n.op != "Gemm" || n.int_attr("transB", 0) == 0 || n.in.size() < 2 || n.in[1] < 0) continue;
    const auto& b = g->constants[static_cast<size_t>(n.in[1])];
    if (!b || b->type != Type::Float || b->shape.size() != 2) continue;
    // The transpose becomes a new value because other nodes may read the original. For a 2×3 B,
    // the element at row 0, column 2 moves from index 2 to index 2·2 + 0 = 4.
    Tensor t;
    t.shape = {b->shape[1], b->shape[0]};
    t.f.resize(b->f.size());
    for (int64_t r = 0; r < b->shape[0]; ++r)
      for (int64_t c = 0; c < b->shape[1]; ++c) t.f[static_cast<size_t>(c * b->shape[0] + r)] = b->f[static_cast<size_t>(r * b->shape[1] + c)];
    const std::string name = g->names[static_cast<size_t>(n.in[1])] + ".T";
    n.in[1] = static_cast<int>(g->names.size());
    g->names.push_back(name);
    g->constants.emplace_back(std::move(t));
    // Clearing the attribute keeps B from being transposed again on each run.
    n.attrs["transB"].i = 0;
  }

  // Conv weights packed as [M, C·kh·kw] with their bias.
  g->packed.assign(g->nodes.size(), std::nullopt);
  for (size_t k = 0; k < g->nodes.size(); ++k) {
    const Node& n = g->nodes[k];
    if (n.op != "Conv") continue;
    const Tensor* w = n.in.size() > 1 && n.in[1] >= 0 && g->constants[static_cast<size_t>(n.in[1])]
                          ? &*g->constants[static_cast<size_t>(n.in[1])] : nullptr;
    if (!w || w->type != Type::Float || w->shape.size() != 4 || w->shape[0] == 0)
      return fail(node_name(n) + ": the weights are not a 4-dimensional float tensor known at load");
    const auto* ks = n.ints_attr("kernel_shape");
    if ((*ks)[0] != w->shape[2] || (*ks)[1] != w->shape[3]) return fail(node_name(n) + ": kernel_shape disagrees with the weights");
    Packed p;
    p.m = w->shape[0];
    // Weights per output channel: shape [16, 8, 3, 3] holds 1152 values, so m is 16 and k is 72.
    p.k = w->size() / p.m;
    p.w = w->f;
    p.b.assign(static_cast<size_t>(p.m), 0.0f);
    if (n.in.size() > 2 && n.in[2] >= 0) {
      const auto& b = g->constants[static_cast<size_t>(n.in[2])];
      if (!b || b->type != Type::Float || b->size() != p.m) return fail(node_name(n) + ": the bias is not " + std::to_string(p.m) + " floats known at load");
      p.b = b->f;
    }
    g->packed[k] = std::move(p);
  }

  // Each value's last reader, so that a run frees it as soon as it can.
  g->last_use.assign(g->names.size(), -1);
  for (size_t k = 0; k < g->nodes.size(); ++k)
    for (int v : g->nodes[k].in)
      if (v >= 0) g->last_use[static_cast<size_t>(v)] = static_cast<int>(k);
  // One past the last node index, so no node in a run matches it and an output is neither freed
  // nor donated.
  for (int v : g->outputs) g->last_use[static_cast<size_t>(v)] = static_cast<int>(g->nodes.size());
  // Drop the constants no remaining node reads (the unfolded weights, the folded subgraphs).
  for (size_t v = 0; v < g->names.size(); ++v)
    if (g->last_use[v] < 0) g->constants[v].reset();
  // The argument can only turn AVX2 off; a CPU without it gets the baseline kernels even when
  // asked otherwise.
  g->avx2 = avx2 && cpu_has_avx2();
  g->max_elements = RUN_ELEMENTS;
  return std::make_shared<const Plan>(std::move(g));
} catch (const std::bad_alloc&) {
  return fail("out of memory while loading the model");
}

// Takes the inputs by value so their storage can move into the arena. Everything a run changes is
// local to it; the graph is only read.
Result<std::vector<Tensor>> Plan::run(std::vector<Tensor> inputs) const try {
  const Graph& g = *graph_;
  if (inputs.size() != g.inputs.size())
    return fail("the model takes " + std::to_string(g.inputs.size()) + " inputs, not " + std::to_string(inputs.size()));
  std::vector<std::optional<Tensor>> arena(g.names.size());
  for (size_t k = 0; k < inputs.size(); ++k) {
    Tensor& t = inputs[k];
    int64_t n = 1;
    for (int64_t d : t.shape) {
      // Dividing before multiplying keeps n from overflowing: with n = 2^10 and d = 2^20 the limit
      // is 2^28 / 2^20 = 256, so the shape is refused. A zero dimension makes n 0, and an empty
      // shape leaves it at 1, a scalar.
      if (d < 0 || (d != 0 && n > g.max_elements / d)) return fail("input " + g.names[static_cast<size_t>(g.inputs[k])] + " is too large");
      n *= d;
    }
    if (t.type != Type::Float || static_cast<int64_t>(t.f.size()) != n)
      return fail("input " + g.names[static_cast<size_t>(g.inputs[k])] + " does not hold float32 data of its shape");
    arena[static_cast<size_t>(g.inputs[k])] = std::move(t);
  }
  std::vector<const Tensor*> in;
  Scratch scratch;
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    const Node& n = g.nodes[k];
    in.clear();
    // Input 0 read for the last time, computed by this run and read once by this node: its
    // storage may become the output.
    Tensor* donor = nullptr;
    // A node such as Add(x, x) gets no donor, since overwriting x would spoil its other operand. A
    // graph input can be a donor too, as the run owns it.
    if (!n.in.empty() && n.in[0] >= 0 && g.last_use[static_cast<size_t>(n.in[0])] == static_cast<int>(k) &&
        arena[static_cast<size_t>(n.in[0])] && std::count(n.in.begin(), n.in.end(), n.in[0]) == 1)
      donor = &*arena[static_cast<size_t>(n.in[0])];
    for (int v : n.in) {
      if (v < 0) {
        in.push_back(nullptr);
        continue;
      }
      const auto& c = g.constants[static_cast<size_t>(v)];
      const auto& a = arena[static_cast<size_t>(v)];
      // These pointers stay valid through apply because the arena is never resized.
      in.push_back(c ? &*c : a ? &*a : nullptr);
      if (!in.back()) return fail(node_name(n) + " reads " + g.names[static_cast<size_t>(v)] + ", which is not computed");
    }
    auto out = apply(n, in, g.packed[k] ? &*g.packed[k] : nullptr, g.avx2, g.max_elements, &scratch, donor);
    if (!out) return std::unexpected(out.error().context(node_name(n)));
    if (out->size() < n.out.size()) return fail(node_name(n) + " gives fewer outputs than it names");
    for (size_t j = 0; j < n.out.size(); ++j) arena[static_cast<size_t>(n.out[j])] = std::move((*out)[j]);
    // Inputs are freed only after apply has returned, as it reads them through pointers into the
    // arena. For a constant the arena slot is already empty and the reset does nothing.
    for (int v : n.in)
      if (v >= 0 && g.last_use[static_cast<size_t>(v)] == static_cast<int>(k)) arena[static_cast<size_t>(v)].reset();
  }
  std::vector<Tensor> outputs;
  for (int v : g.outputs) {
    const auto& c = g.constants[static_cast<size_t>(v)];
    auto& a = arena[static_cast<size_t>(v)];
    // A constant is copied because the plan keeps it for later runs; a computed value can be moved
    // out, as the arena ends with this run.
    if (c) outputs.push_back(*c);
    else if (a) outputs.push_back(std::move(*a));
    else return fail("output " + g.names[static_cast<size_t>(v)] + " was not computed");
    if (outputs.back().type != Type::Float) return fail("output " + g.names[static_cast<size_t>(v)] + " is not float32");
  }
  return outputs;
} catch (const std::bad_alloc&) {
  return fail("out of memory while running the model");
}

}  // namespace kvt::onnx
