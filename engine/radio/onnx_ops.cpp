// The operators, float32 and int64, with NumPy broadcasting where ONNX asks for it. Shapes are
// checked before anything is allocated; a tensor above the plan's element bound is refused, so
// a hostile shape subgraph cannot ask for unbounded memory.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "radio/onnx_graph.h"

namespace kvt::onnx {

namespace {

using Shape = std::vector<int64_t>;
using Out = Result<std::vector<Tensor>>;

// Prints a shape for error texts: dimensions 1, 80 and 200 give "[1, 80, 200]", a scalar gives
// "[]".
std::string shape_text(const Shape& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

// Multiplies the dimensions but tests each nonzero one by division first, so the product cannot
// overflow. With a bound of 100, [20, 6] is refused at the 6, because 20 > 100 / 6 = 16, before
// 120 is computed. A zero dimension skips the division and makes the count 0.
Result<int64_t> elements(const Shape& s, int64_t bound) {
  int64_t n = 1;
  for (int64_t d : s) {
    if (d < 0) return fail("negative dimension in " + shape_text(s));
    if (d != 0 && n > bound / d) return fail("a tensor of shape " + shape_text(s) + " is too large");
    n *= d;
  }
  // The loop already keeps the product within the bound; this test matters for a scalar, whose
  // count of 1 never enters the loop.
  if (n > bound) return fail("a tensor of shape " + shape_text(s) + " is too large");
  return n;
}

// Allocates a zero-filled tensor once `elements` has accepted the shape. Just the vector that
// matches the type is filled; the other stays empty, so code that reads `f` or `i` must look at
// `type` first.
Result<Tensor> make(Type type, Shape shape, int64_t bound) {
  auto n = elements(shape, bound);
  if (!n) return std::unexpected(n.error());
  Tensor t;
  t.type = type;
  t.shape = std::move(shape);
  if (type == Type::Float) t.f.assign(static_cast<size_t>(*n), 0.0f);
  else t.i.assign(static_cast<size_t>(*n), 0);
  return t;
}

// Wraps an operator's single result. The tensor is moved in with push_back because a braced
// initializer list would copy its elements.
Out one(Tensor t) {
  std::vector<Tensor> v;
  v.push_back(std::move(t));
  return v;
}

// Turns an axis that may be negative into an index and refuses one out of range. Without
// `inclusive`, rank 4 maps -1 to 3 and refuses both 4 and -5. With `inclusive`, an axis equal to
// the rank is accepted too, which Flatten needs to put every dimension on the left.
Result<int64_t> axis_of(int64_t axis, size_t rank, bool inclusive = false) {
  const auto r = static_cast<int64_t>(rank) + (inclusive ? 1 : 0);
  if (axis < -r || axis >= r) return fail("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return axis < 0 ? axis + r : axis;
}

// Fetches a required input. A null pointer stands for an omitted optional input and is refused
// like a missing one; the message counts inputs from 1.
Result<const Tensor*> need(const std::vector<const Tensor*>& in, size_t k, const Node& n) {
  if (k >= in.size() || !in[k]) return fail(n.op + " needs input " + std::to_string(k + 1));
  return in[k];
}

// Row-major strides, in elements and not bytes: [2, 3, 4] gives [12, 4, 1]. The loop runs from the
// last dimension backwards and does nothing for rank 0 or 1.
std::vector<int64_t> strides(const Shape& s) {
  std::vector<int64_t> st(s.size(), 1);
  for (size_t i = s.size(); i-- > 1;) st[i - 1] = st[i] * s[i];
  return st;
}

// ---- broadcasting element-wise operations ----

Result<Shape> broadcast(const Shape& a, const Shape& b) {
  // Shapes are aligned at their last dimension, and missing leading ones count as 1: [8, 1, 6]
  // with [7, 1] gives [8, 7, 6].
  Shape out(std::max(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    const int64_t x = i < out.size() - a.size() ? 1 : a[i - (out.size() - a.size())];
    const int64_t y = i < out.size() - b.size() ? 1 : b[i - (out.size() - b.size())];
    if (x != y && x != 1 && y != 1) return fail("shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
    // Takes the other side's size when x is 1, so a 0 against a 1 gives 0 and the result is empty.
    out[i] = x == 1 ? y : x;
  }
  return out;
}

// Per output element, the offset into an input of shape `s` broadcast to `out`.
std::vector<int64_t> broadcast_strides(const Shape& s, const Shape& out) {
  // Stride 0 makes a dimension of 1, or one that `s` lacks, read the same element again and again.
  // For `s` = [3, 1] in `out` = [2, 3, 4] the result is [0, 1, 0]. `s` must not have a higher rank
  // than `out`.
  std::vector<int64_t> st(out.size(), 0);
  const auto own = strides(s);
  for (size_t i = 0; i < s.size(); ++i) {
    const size_t o = i + out.size() - s.size();
    st[o] = s[i] == 1 ? 0 : own[i];
  }
  return st;
}

// Applies f to each pair of elements under broadcasting. The caller must have sized `c` to `cs`,
// the broadcast of `as` and `bs`. Two shortcuts cover equal shapes and a one-element b; the
// strided walk at the end handles the rest.
template <class T, class F>
void binary_loop(const std::vector<T>& a, const Shape& as, const std::vector<T>& b, const Shape& bs, std::vector<T>& c,
                 const Shape& cs, F f) {
  if (as == bs) {
    for (size_t i = 0; i < c.size(); ++i) c[i] = f(a[i], b[i]);
    return;
  }
  // A one-element b, whatever its rank, can add nothing but dimensions of 1 to the result, so a
  // and c hold their elements in the same order and one index serves both.
  if (b.size() == 1) {
    const T y = b[0];
    if (a.size() == c.size()) {
      for (size_t i = 0; i < c.size(); ++i) c[i] = f(a[i], y);
      return;
    }
  }
  const auto sa = broadcast_strides(as, cs), sb = broadcast_strides(bs, cs);
  const size_t rank = cs.size();
  if (c.empty()) return;
  if (rank == 0) {
    c[0] = f(a[0], b[0]);
    return;
  }
  // Walk the output in row-major order, the innermost dimension as a tight loop.
  std::vector<int64_t> idx(rank, 0);
  // A step of 0 in `ia` or `ib` repeats one element along the innermost dimension. For a [2, 1]
  // and b [1, 3], `inner` is 3, `ia` is 0 and `ib` is 1: the first pass pairs a[0] with b[0], b[1]
  // and b[2].
  const int64_t inner = cs[rank - 1], ia = sa[rank - 1], ib = sb[rank - 1];
  size_t at = 0;
  int64_t oa = 0, ob = 0;
  while (at < c.size()) {
    for (int64_t k = 0; k < inner; ++k) c[at + static_cast<size_t>(k)] = f(a[static_cast<size_t>(oa + k * ia)], b[static_cast<size_t>(ob + k * ib)]);
    at += static_cast<size_t>(inner);
    // Carries like an odometer over the outer dimensions. The offsets move along with the index,
    // and when a dimension is used up its whole travel is taken back before the next outer one
    // advances. In the [2, 1] and [1, 3] case `oa` goes to 1 and `ob` stays 0, so the second pass
    // uses a[1].
    for (size_t d = rank - 1; d-- > 0;) {
      ++idx[d];
      oa += sa[d];
      ob += sb[d];
      if (idx[d] < cs[d]) break;
      oa -= sa[d] * cs[d];
      ob -= sb[d] * cs[d];
      idx[d] = 0;
    }
  }
}

Out binary(const Node& n, const std::vector<const Tensor*>& in, int64_t bound, Tensor* donor) {
  auto a = need(in, 0, n), b = need(in, 1, n);
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());
  const Tensor& x = **a;
  // Pow may raise floats to integer exponents.
  Tensor exponent;
  // Converts the exponent alone. An integer base with a float exponent is not converted and fails
  // the type comparison below.
  if (n.op == "Pow" && x.type == Type::Float && (*b)->type == Type::Int64) {
    exponent.shape = (*b)->shape;
    for (int64_t v : (*b)->i) exponent.f.push_back(static_cast<float>(v));
  }
  // Both fields are tested because a converted scalar exponent has an empty shape too, but one
  // element in `f`.
  const Tensor& y = exponent.shape.empty() && exponent.f.empty() ? **b : exponent;
  if (x.type != y.type) return fail(n.op + " of a float and an integer tensor");
  // The residual sums: x's storage, at its last use, takes the result.
  if (donor && n.op == "Add" && x.type == Type::Float && x.shape == y.shape && donor != &y) {
    // The donor is x itself, so x is empty after this move and the loop may read just `t` and `y`.
    // That is why the condition excludes a donor that is also y: in a sum of a tensor with itself,
    // the move would empty the second operand as well.
    Tensor t = std::move(*donor);
    for (size_t i = 0; i < t.f.size(); ++i) t.f[i] += y.f[i];
    return one(std::move(t));
  }
  auto shape = broadcast(x.shape, y.shape);
  if (!shape) return std::unexpected(shape.error());
  auto out = make(x.type, *shape, bound);
  if (!out) return std::unexpected(out.error());
  const std::string& op = n.op;
  // `apply` sends five operators here, so the last branch of the float chain is Pow. Float
  // division by zero is no error: it gives an infinity or NaN.
  if (x.type == Type::Float) {
    if (op == "Add") binary_loop(x.f, x.shape, y.f, y.shape, out->f, out->shape, [](float p, float q) { return p + q; });
    else if (op == "Sub") binary_loop(x.f, x.shape, y.f, y.shape, out->f, out->shape, [](float p, float q) { return p - q; });
    else if (op == "Mul") binary_loop(x.f, x.shape, y.f, y.shape, out->f, out->shape, [](float p, float q) { return p * q; });
    else if (op == "Div") binary_loop(x.f, x.shape, y.f, y.shape, out->f, out->shape, [](float p, float q) { return p / q; });
    else binary_loop(x.f, x.shape, y.f, y.shape, out->f, out->shape, [](float p, float q) { return std::pow(p, q); });
  } else {
    bool zero = false;
    // Signed overflow is undefined in C++, so sums, differences and products are computed on
    // unsigned values and wrap: INT64_MAX + 1 gives INT64_MIN.
    auto wrap = [](int64_t p, int64_t q, auto f) {
      return static_cast<int64_t>(f(static_cast<uint64_t>(p), static_cast<uint64_t>(q)));
    };
    if (op == "Add") binary_loop(x.i, x.shape, y.i, y.shape, out->i, out->shape, [&](int64_t p, int64_t q) { return wrap(p, q, std::plus<>()); });
    else if (op == "Sub") binary_loop(x.i, x.shape, y.i, y.shape, out->i, out->shape, [&](int64_t p, int64_t q) { return wrap(p, q, std::minus<>()); });
    else if (op == "Mul") binary_loop(x.i, x.shape, y.i, y.shape, out->i, out->shape, [&](int64_t p, int64_t q) { return wrap(p, q, std::multiplies<>()); });
    else if (op == "Div")
      binary_loop(x.i, x.shape, y.i, y.shape, out->i, out->shape, [&](int64_t p, int64_t q) -> int64_t {
        // INT64_MIN / -1 would be 2^63, which int64 cannot hold, and the processor traps on it as
        // on a zero divisor. The lambda cannot return an error, so it sets the flag and yields a 0
        // that is discarded when the whole operation fails after the loop.
        if (q == 0 || (q == -1 && p == INT64_MIN)) {
          zero = true;
          return 0;
        }
        return p / q;
      });
    else return fail("Pow of integers is not supported");
    if (zero) return fail("integer division by zero");
  }
  return one(std::move(*out));
}

Out unary(const Node& n, const std::vector<const Tensor*>& in, Tensor* donor) {
  auto a = need(in, 0, n);
  if (!a) return std::unexpected(a.error());
  // With a donor the storage is taken over and the input is left empty; without one the input is
  // copied, since others may still read it. Nothing below may touch `a` again.
  Tensor t = donor ? std::move(*donor) : **a;
  if (t.type != Type::Float) return fail(n.op + " of an integer tensor");
  // The comparison is false for NaN, so Relu turns NaN into 0. Sqrt of a negative element gives
  // NaN and not an error.
  if (n.op == "Relu") for (float& v : t.f) v = v > 0.0f ? v : 0.0f;
  else for (float& v : t.f) v = std::sqrt(v);
  return one(std::move(t));
}

// ---- convolution and matrix products ----

Out conv(const Node& n, const std::vector<const Tensor*>& in, const Packed* packed, bool avx2, int64_t bound, Scratch* scratch) {
  // Turns the convolution into a matrix product: each column of `cols` is the input patch under
  // the kernel at one output position, flattened in the weights' order, and the packed weights [M,
  // C·kh·kw] times these columns give M output channels for those positions.
  auto xs = need(in, 0, n);
  if (!xs) return std::unexpected(xs.error());
  const Tensor& x = **xs;
  if (!packed) return fail("Conv " + n.name + " has no weights known at load");
  if (x.type != Type::Float || x.shape.size() != 4) return fail("Conv takes a 4-dimensional float input, not " + shape_text(x.shape));
  // `kernel_shape` is dereferenced without a test, and the lists are indexed without looking at
  // their length, so `check` must have accepted the node first: it demands two kernel sizes, two
  // strides and dilations, and four pads.
  const auto* ks = n.ints_attr("kernel_shape");
  const auto* st = n.ints_attr("strides");
  const auto* pd = n.ints_attr("pads");
  const auto* dl = n.ints_attr("dilations");
  const int64_t kh = (*ks)[0], kw = (*ks)[1];
  const int64_t sh = st ? (*st)[0] : 1, sw = st ? (*st)[1] : 1;
  // The order of the pads is top, left, bottom, right: both begins come before both ends.
  const int64_t ph0 = pd ? (*pd)[0] : 0, pw0 = pd ? (*pd)[1] : 0, ph1 = pd ? (*pd)[2] : 0, pw1 = pd ? (*pd)[3] : 0;
  const int64_t dh = dl ? (*dl)[0] : 1, dw = dl ? (*dl)[1] : 1;
  const int64_t batch = x.shape[0], c = x.shape[1], h = x.shape[2], w = x.shape[3];
  // The gather below writes c·kh·kw rows and the product reads packed->k of them, so the two must
  // agree. The message divides by kh·kw to name the channel count the weights were made for.
  if (c * kh * kw != packed->k) return fail("Conv " + n.name + ": input of " + std::to_string(c) + " channels for weights of " + std::to_string(packed->k / (kh * kw)));
  // A dilated kernel covers dh·(kh − 1) + 1 input rows. For h = 80, kh = 3, pads of 1 and 1,
  // stride 2 and dilation 1 this gives (80 + 2 − 2 − 1) / 2 + 1 = 40 output rows.
  const int64_t ho = (h + ph0 + ph1 - dh * (kh - 1) - 1) / sh + 1, wo = (w + pw0 + pw1 - dw * (kw - 1) - 1) / sw + 1;
  if (ho <= 0 || wo <= 0) return fail("Conv " + n.name + ": input " + shape_text(x.shape) + " smaller than its kernel");
  auto out = make(Type::Float, {batch, packed->m, ho, wo}, bound);
  if (!out) return std::unexpected(out.error());
  const int64_t cols_n = ho * wo;
  // im2col in blocks of output positions, each block's columns about 1 MiB: the block stays in
  // cache between its gather and its product, and the scratch is reused from block to block.
  const int64_t block = std::clamp<int64_t>((int64_t{1} << 18) / packed->k, 64, cols_n);
  Scratch own;
  // The memory is not cleared and may hold floats of an earlier block or node, so the gather has
  // to write each cell that the product reads, padding included. Without a scratch from the
  // caller, `own` holds it for this call.
  float* cols = (scratch ? scratch : &own)->get(static_cast<size_t>(packed->k * block));
  for (int64_t b = 0; b < batch; ++b) {
    const float* src = x.f.data() + b * c * h * w;
    float* dst = out->f.data() + b * packed->m * cols_n;
    for (int64_t p0 = 0; p0 < cols_n; p0 += block) {
      const int64_t nb = std::min(block, cols_n - p0);
      // Row (ch, i, j) of the block holds the input under kernel tap (i, j) for positions p0 ….
      for (int64_t ch = 0; ch < c; ++ch)
        for (int64_t i = 0; i < kh; ++i)
          for (int64_t j = 0; j < kw; ++j) {
            // Rows are `nb` apart and not `block`, so a shorter last block is still a dense [k,
            // nb] matrix, as `gemm` expects. The row number (ch·kh + i)·kw + j must follow the
            // same order as the packed weights.
            float* row = cols + ((ch * kh + i) * kw + j) * nb;
            const float* plane = src + ch * h * w;
            // A block may begin in the middle of an output row: with wo = 100, p0 = 250 starts at
            // row 2, column 50.
            int64_t oy = p0 / wo, ox = p0 % wo;
            for (int64_t q = 0; q < nb;) {
              const int64_t iy = oy * sh - ph0 + i * dh;
              // Positions of one output row share the input row `iy`, so they are handled as one
              // run, cut short where the block ends.
              const int64_t run = std::min(wo - ox, nb - q);
              // The tap falls into the padding above or below the image for the whole run.
              if (iy < 0 || iy >= h) {
                std::fill(row + q, row + q + run, 0.0f);
              } else {
                // The positions whose tap lands inside the row: ix = (ox + r)·sw − pw0 + j·dw.
                const float* line = plane + iy * w;
                // `lo` is the first r with base + r·sw ≥ 0 and `hi` is one past the last with base
                // + r·sw ≤ w − 1. For w = 5, sw = 2, pw0 = 1, j = 0 and ox = 0, base is −1, lo is
                // 1 and hi is 3: r = 1 and 2 read columns 1 and 3, while r = 0 is padding.
                const int64_t base = ox * sw - pw0 + j * dw;
                int64_t lo = base >= 0 ? 0 : (-base + sw - 1) / sw;
                int64_t hi = base > w - 1 ? 0 : (w - 1 - base) / sw + 1;
                // The clamps keep 0 ≤ lo ≤ hi ≤ run, so the left padding, the copied part and the
                // right padding together fill exactly `run` cells, even when the tap misses the
                // row altogether.
                lo = std::min(lo, run);
                hi = std::clamp(hi, lo, run);
                float* out_row = row + q;
                std::fill(out_row, out_row + lo, 0.0f);
                if (sw == 1) std::copy_n(line + base + lo, hi - lo, out_row + lo);
                else for (int64_t r = lo; r < hi; ++r) out_row[r] = line[base + r * sw];
                std::fill(out_row + hi, out_row + run, 0.0f);
              }
              // Later runs start at column 0 of the next output row; just the first run of a block
              // can start further right.
              q += run;
              ox = 0;
              ++oy;
            }
          }
      // Writes columns p0 to p0 + nb − 1 of the [M, ho·wo] output. The row distance is cols_n
      // because each output channel is stored whole, so the blocks fill disjoint columns of the
      // same matrix.
      gemm(avx2, packed->m, nb, packed->k, packed->w.data(), cols, dst + p0, cols_n);
    }
    // The bias has to wait until here because `gemm` overwrites its target instead of adding to
    // it. A node without a bias has zeros in packed->b.
    for (int64_t m = 0; m < packed->m; ++m) {
      const float bias = packed->b[static_cast<size_t>(m)];
      for (int64_t p = 0; p < cols_n; ++p) dst[m * cols_n + p] += bias;
    }
  }
  return one(std::move(*out));
}

Out batch_norm(const Node& n, const std::vector<const Tensor*>& in) {
  // All five inputs are required: the data, then scale, offset, mean and variance, with one value
  // per channel each.
  for (size_t k = 0; k < 5; ++k)
    if (auto t = need(in, k, n); !t) return std::unexpected(t.error());
  const Tensor& x = *in[0];
  if (x.type != Type::Float || x.shape.size() < 2) return fail("BatchNormalization of " + shape_text(x.shape));
  const int64_t c = x.shape[1];
  for (size_t k = 1; k < 5; ++k)
    if (in[k]->type != Type::Float || in[k]->size() != c) return fail("BatchNormalization " + n.name + ": parameters for " + std::to_string(c) + " channels expected");
  const float eps = n.attrs.contains("epsilon") && n.attrs.at("epsilon").f ? *n.attrs.at("epsilon").f : 1e-5f;
  Tensor y = x;
  const int64_t inner = c ? x.size() / (x.shape[0] * c) : 0;
  for (int64_t b = 0; b < x.shape[0]; ++b)
    for (int64_t ch = 0; ch < c; ++ch) {
      const auto k = static_cast<size_t>(ch);
      // Rewrites (x − mean) / √(var + eps) · scale + offset as one factor and one shift per
      // channel. With scale 2, offset 1, mean 3, variance 4 and eps left aside, the factor is 1
      // and the shift is 1 − 3·1 = −2, so x = 5 gives 3, the same as (5 − 3) / 2 · 2 + 1.
      const float scale = in[1]->f[k] / std::sqrt(in[4]->f[k] + eps);
      const float shift = in[2]->f[k] - in[3]->f[k] * scale;
      float* p = y.f.data() + (b * c + ch) * inner;
      for (int64_t i = 0; i < inner; ++i) p[i] = p[i] * scale + shift;
    }
  return one(std::move(y));
}

// Copies element (r, c) to (c, r). The caller must pass a float matrix, as neither the type nor
// the rank is tested here.
Result<Tensor> transpose2(const Tensor& a, int64_t bound) {
  auto t = make(Type::Float, {a.shape[1], a.shape[0]}, bound);
  if (!t) return t;
  for (int64_t r = 0; r < a.shape[0]; ++r)
    for (int64_t c = 0; c < a.shape[1]; ++c) t->f[static_cast<size_t>(c * a.shape[0] + r)] = a.f[static_cast<size_t>(r * a.shape[1] + c)];
  return t;
}

Out gemm_op(const Node& n, const std::vector<const Tensor*>& in, bool avx2, int64_t bound) {
  auto a = need(in, 0, n), b = need(in, 1, n);
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());
  if ((*a)->type != Type::Float || (*b)->type != Type::Float || (*a)->shape.size() != 2 || (*b)->shape.size() != 2)
    return fail("Gemm takes two float matrices, not " + shape_text((*a)->shape) + " and " + shape_text((*b)->shape));
  // These hold the transposed copies that `pa` and `pb` may point to, so they have to live until
  // the product is done. Without a transpose the inputs are used in place.
  Tensor ta, tb;
  const Tensor* pa = *a;
  const Tensor* pb = *b;
  if (n.int_attr("transA", 0)) {
    auto t = transpose2(*pa, bound);
    if (!t) return std::unexpected(t.error());
    ta = std::move(*t);
    pa = &ta;
  }
  if (n.int_attr("transB", 0)) {
    auto t = transpose2(*pb, bound);
    if (!t) return std::unexpected(t.error());
    tb = std::move(*t);
    pb = &tb;
  }
  const int64_t m = pa->shape[0], k = pa->shape[1], cols = pb->shape[1];
  if (pb->shape[0] != k) return fail("Gemm of " + shape_text((*a)->shape) + " and " + shape_text((*b)->shape));
  auto out = make(Type::Float, {m, cols}, bound);
  if (!out) return std::unexpected(out.error());
  gemm(avx2, m, cols, k, pa->f.data(), pb->f.data(), out->f.data(), cols);
  const float alpha = n.attrs.contains("alpha") && n.attrs.at("alpha").f ? *n.attrs.at("alpha").f : 1.0f;
  const float beta = n.attrs.contains("beta") && n.attrs.at("beta").f ? *n.attrs.at("beta").f : 1.0f;
  if (alpha != 1.0f) for (float& v : out->f) v *= alpha;
  if (in.size() > 2 && in[2]) {
    const Tensor& c = *in[2];
    if (c.type != Type::Float) return fail("Gemm's C is not float");
    // Broadcasting may stretch C but must not enlarge the product. For a result of [2, 256], C may
    // be [256], [2, 1] or a scalar; [3, 2, 256] would change the shape and is refused.
    auto shape = broadcast(out->shape, c.shape);
    if (!shape || *shape != out->shape) return fail("Gemm's C of shape " + shape_text(c.shape) + " does not broadcast to " + shape_text(out->shape));
    // The input is const and may be read by other nodes, so beta is applied to a copy.
    Tensor scaled = c;
    if (beta != 1.0f) for (float& v : scaled.f) v *= beta;
    std::vector<float> sum(out->f.size());
    binary_loop(out->f, out->shape, scaled.f, scaled.shape, sum, out->shape, [](float p, float q) { return p + q; });
    out->f = std::move(sum);
  }
  return one(std::move(*out));
}

Out matmul(const Node& n, const std::vector<const Tensor*>& in, bool avx2, int64_t bound) {
  auto a = need(in, 0, n), b = need(in, 1, n);
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());
  const Tensor &x = **a, &y = **b;
  if (x.type != Type::Float || y.type != Type::Float || x.shape.empty() || y.shape.empty()) return fail("MatMul takes float tensors");
  // A one-dimensional operand is widened to a matrix: the first becomes a row [1, k], the second a
  // column [k, 1]. `vx` and `vy` remember this so the added dimension can be dropped from the
  // result.
  Shape xs = x.shape, ys = y.shape;
  const bool vx = xs.size() == 1, vy = ys.size() == 1;
  if (vx) xs.insert(xs.begin(), 1);
  if (vy) ys.push_back(1);
  const int64_t m = xs[xs.size() - 2], k = xs.back(), cols = ys.back();
  if (ys[ys.size() - 2] != k) return fail("MatMul of " + shape_text(x.shape) + " and " + shape_text(y.shape));
  Shape bx(xs.begin(), xs.end() - 2), by(ys.begin(), ys.end() - 2);
  auto batch = broadcast(bx, by);
  if (!batch) return std::unexpected(batch.error());
  Shape os = *batch;
  os.push_back(m);
  os.push_back(cols);
  auto out = make(Type::Float, os, bound);
  if (!out) return std::unexpected(out.error());
  // The same leading dimensions have already been tested by `make` as part of the output's shape.
  auto nb = elements(*batch, bound);
  // These strides count whole matrices and not elements; the product call multiplies them by the
  // size of one matrix.
  const auto sx = broadcast_strides(bx, *batch), sy = broadcast_strides(by, *batch), so = strides(*batch);
  for (int64_t p = 0; p < *nb; ++p) {
    int64_t ox = 0, oy = 0, rest = p;
    // Splits the batch number into one index per batch dimension. For a batch of [2, 3], p = 4 is
    // (1, 1). An x with batch [3] has strides [0, 1] and uses its matrix 1; a y with batch [2, 1]
    // has [1, 0] and also uses its matrix 1.
    for (size_t d = 0; d < batch->size(); ++d) {
      const int64_t i = rest / so[d];
      rest %= so[d];
      ox += i * sx[d];
      oy += i * sy[d];
    }
    gemm(avx2, m, cols, k, x.f.data() + ox * m * k, y.f.data() + oy * k * cols, out->f.data() + p * m * cols, cols);
  }
  // The row dimension is removed first, while it is still second from the end. Two vectors leave
  // an empty shape, a scalar.
  if (vx) out->shape.erase(out->shape.end() - 2);
  if (vy) out->shape.pop_back();
  return one(std::move(*out));
}

// ---- reductions ----

Out reduce(const Node& n, const std::vector<const Tensor*>& in, int64_t opset, int64_t bound) {
  auto a = need(in, 0, n);
  if (!a) return std::unexpected(a.error());
  const Tensor& x = **a;
  std::vector<int64_t> axes;
  // The axes come from the attribute or, when that is absent or empty, from the second input,
  // because ONNX moved them from one to the other between opsets.
  if (const auto* list = n.ints_attr("axes")) axes = *list;
  else if (in.size() > 1 && in[1]) axes = in[1]->i;
  const bool keep = n.int_attr("keepdims", 1) != 0;
  const size_t rank = x.shape.size();
  // Without axes every dimension is reduced, unless `noop_with_empty_axes` is set; then none is,
  // and each element is its own mean or product.
  std::vector<bool> reduced(rank, axes.empty() && n.int_attr("noop_with_empty_axes", 0) == 0);
  for (int64_t ax : axes) {
    auto v = axis_of(ax, rank);
    if (!v) return std::unexpected(v.error());
    reduced[static_cast<size_t>(*v)] = true;
  }
  Shape os;
  for (size_t d = 0; d < rank; ++d)
    if (!reduced[d]) os.push_back(x.shape[d]);
    else if (keep) os.push_back(1);
  auto out = make(x.type, os, bound);
  if (!out) return std::unexpected(out.error());
  // Offsets of each input element in the output: the reduced dimensions get stride 0.
  Shape kept = x.shape;
  // Reduced dimensions become 1 whether or not `keepdims` is set; ones do not change the other
  // strides, so the offsets fit both output shapes.
  for (size_t d = 0; d < rank; ++d)
    if (reduced[d]) kept[d] = 1;
  // Uses broadcasting backwards: walking the input, each element finds the output cell it belongs
  // to. For [2, 3, 4] reduced over axis 2, `kept` is [2, 3, 1] and the strides are [3, 1, 0], so
  // element (1, 2, 3) goes to cell 3 + 2 = 5.
  const auto so = broadcast_strides(kept, x.shape);
  int64_t count = 1;
  for (size_t d = 0; d < rank; ++d)
    if (reduced[d]) count *= x.shape[d];
  const bool prod = n.op == "ReduceProd";
  // Floats are summed or multiplied in double, which keeps rounding errors small over long
  // dimensions; the result is narrowed to float once at the end. The start value is 1 for a
  // product and 0 for a sum.
  std::vector<double> acc(static_cast<size_t>(out->size()), prod ? 1.0 : 0.0);
  std::vector<int64_t> iacc(static_cast<size_t>(out->size()), prod ? 1 : 0);
  std::vector<int64_t> idx(rank, 0);
  const int64_t total = x.size();
  int64_t o = 0;
  for (int64_t e = 0; e < total; ++e) {
    if (x.type == Type::Float) {
      const double v = x.f[static_cast<size_t>(e)];
      acc[static_cast<size_t>(o)] = prod ? acc[static_cast<size_t>(o)] * v : acc[static_cast<size_t>(o)] + v;
    } else {
      // Goes through unsigned arithmetic so that an integer overflow wraps instead of being
      // undefined.
      const auto v = static_cast<uint64_t>(x.i[static_cast<size_t>(e)]);
      auto& s = iacc[static_cast<size_t>(o)];
      s = static_cast<int64_t>(prod ? static_cast<uint64_t>(s) * v : static_cast<uint64_t>(s) + v);
    }
    for (size_t d = rank; d-- > 0;) {
      ++idx[d];
      o += so[d];
      if (idx[d] < x.shape[d]) break;
      o -= so[d] * x.shape[d];
      idx[d] = 0;
    }
  }
  (void)opset;
  // With nothing to reduce (`count` is 0), a float mean is NaN, an integer mean is 0 and a product
  // keeps its start value 1. An integer mean is truncated toward zero: −7 over 2 elements gives
  // −3.
  if (x.type == Type::Float)
    for (size_t i = 0; i < acc.size(); ++i)
      out->f[i] = static_cast<float>(prod ? acc[i] : count ? acc[i] / static_cast<double>(count) : NAN);
  else if (prod)
    out->i = iacc;
  else
    for (size_t i = 0; i < iacc.size(); ++i) out->i[i] = count ? iacc[i] / count : 0;
  return one(std::move(*out));
}

// ---- shapes and data movement ----

Tensor same_data(const Tensor& t, Shape shape) {
  // Copies the elements under a new shape. The element count is not compared here, so the caller
  // must pass a shape with the same product.
  Tensor o = t;
  o.shape = std::move(shape);
  return o;
}

// An attribute takes precedence over the input at `slot`. An empty attribute list counts as
// absent, and with neither present the result is an empty list, which each caller interprets for
// itself.
Result<std::vector<int64_t>> axes_of(const Node& n, const std::vector<const Tensor*>& in, size_t slot) {
  if (const auto* list = n.ints_attr("axes")) return *list;
  if (in.size() > slot && in[slot]) {
    if (in[slot]->type != Type::Int64) return fail(n.op + "'s axes are not integers");
    return in[slot]->i;
  }
  return std::vector<int64_t>{};
}

Out unsqueeze(const Node& n, const std::vector<const Tensor*>& in) {
  auto a = need(in, 0, n);
  if (!a) return std::unexpected(a.error());
  auto axes = axes_of(n, in, 1);
  if (!axes) return std::unexpected(axes.error());
  // The axes refer to the output's dimensions, so the rank already includes the new ones: [3, 4]
  // with axes 0 and 3 has rank 4 and gives [1, 3, 4, 1].
  const size_t rank = (*a)->shape.size() + axes->size();
  std::vector<bool> put(rank, false);
  for (int64_t ax : *axes) {
    auto v = axis_of(ax, rank);
    if (!v) return std::unexpected(v.error());
    // A repeated axis, also one written once as 3 and once as −1, would mark fewer new dimensions
    // than `rank` allows for, and the loop below would read past the end of the input's shape.
    if (put[static_cast<size_t>(*v)]) return fail("Unsqueeze with a repeated axis");
    put[static_cast<size_t>(*v)] = true;
  }
  Shape s;
  size_t from = 0;
  for (size_t d = 0; d < rank; ++d) s.push_back(put[d] ? 1 : (*a)->shape[from++]);
  return one(same_data(**a, s));
}

Out squeeze(const Node& n, const std::vector<const Tensor*>& in) {
  auto a = need(in, 0, n);
  if (!a) return std::unexpected(a.error());
  auto axes = axes_of(n, in, 1);
  if (!axes) return std::unexpected(axes.error());
  const Shape& src = (*a)->shape;
  // Without axes every dimension of 1 is dropped. With axes just the named ones are, so other
  // dimensions of 1 stay.
  std::vector<bool> drop(src.size(), axes->empty());
  if (axes->empty())
    for (size_t d = 0; d < src.size(); ++d) drop[d] = src[d] == 1;
  for (int64_t ax : *axes) {
    auto v = axis_of(ax, src.size());
    if (!v) return std::unexpected(v.error());
    // Dropping a dimension of another size would leave more elements than the shape describes.
    // Naming the same axis twice does no harm.
    if (src[static_cast<size_t>(*v)] != 1) return fail("Squeeze of a dimension of " + std::to_string(src[static_cast<size_t>(*v)]));
    drop[static_cast<size_t>(*v)] = true;
  }
  Shape s;
  for (size_t d = 0; d < src.size(); ++d)
    if (!drop[d]) s.push_back(src[d]);
  return one(same_data(**a, s));
}

Out reshape(const Node& n, const std::vector<const Tensor*>& in) {
  auto a = need(in, 0, n), sh = need(in, 1, n);
  if (!a) return std::unexpected(a.error());
  if (!sh) return std::unexpected(sh.error());
  if ((*sh)->type != Type::Int64) return fail("Reshape's shape is not integers");
  const Tensor& x = **a;
  Shape s = (*sh)->i;
  const bool allow_zero = n.int_attr("allowzero", 0) != 0;
  int infer = -1;
  int64_t known = 1;
  for (size_t d = 0; d < s.size(); ++d) {
    // A 0 copies the input's dimension at the same position, unless `allowzero` makes it a real
    // size of 0.
    if (s[d] == 0 && !allow_zero) {
      if (d >= x.shape.size()) return fail("Reshape copies dimension " + std::to_string(d) + " of " + shape_text(x.shape));
      s[d] = x.shape[d];
    }
    if (s[d] == -1) {
      if (infer >= 0) return fail("Reshape to " + shape_text((*sh)->i) + " with two unknown dimensions");
      infer = static_cast<int>(d);
      continue;
    }
    if (s[d] < 0) return fail("Reshape to " + shape_text((*sh)->i));
    // Tested before multiplying, so that `known` cannot overflow on huge requested sizes. The + 1
    // leaves some slack; the exact comparison after the loop decides.
    if (s[d] != 0 && known > x.size() / s[d] + 1) return fail("Reshape of " + shape_text(x.shape) + " to " + shape_text((*sh)->i));
    known *= s[d];
  }
  if (infer >= 0) {
    // The −1 takes what is left: [2, 3, 4] reshaped to [0, −1] has `known` = 2 and becomes [2,
    // 12]. If `known` is 0 no single size would fit, and the test also avoids a division by zero.
    if (known == 0 || x.size() % known != 0) return fail("Reshape of " + shape_text(x.shape) + " to " + shape_text((*sh)->i));
    s[static_cast<size_t>(infer)] = x.size() / known;
  } else if (known != x.size()) {
    return fail("Reshape of " + shape_text(x.shape) + " to " + shape_text((*sh)->i));
  }
  return one(same_data(x, s));
}

Out flatten(const Node& n, const std::vector<const Tensor*>& in) {
  auto a = need(in, 0, n);
  if (!a) return std::unexpected(a.error());
  const Shape& s = (*a)->shape;
  auto axis = axis_of(n.int_attr("axis", 1), s.size(), true);
  if (!axis) return std::unexpected(axis.error());
  // Multiplies the dimensions before the axis into the first size and the rest into the second:
  // [2, 3, 4] gives [2, 12] for axis 1, [1, 24] for axis 0 and [24, 1] for axis 3.
  int64_t outer = 1, inner = 1;
  for (size_t d = 0; d < s.size(); ++d) (static_cast<int64_t>(d) < *axis ? outer : inner) *= s[d];
  return one(same_data(**a, {outer, inner}));
}

Out transpose(const Node& n, const std::vector<const Tensor*>& in, int64_t bound) {
  auto a = need(in, 0, n);
  if (!a) return std::unexpected(a.error());
  const Tensor& x = **a;
  const size_t rank = x.shape.size();
  std::vector<int64_t> perm(rank);
  // Without `perm` the order of the dimensions is reversed.
  if (const auto* p = n.ints_attr("perm")) perm = *p;
  else for (size_t d = 0; d < rank; ++d) perm[d] = static_cast<int64_t>(rank - 1 - d);
  if (perm.size() != rank) return fail("Transpose's perm does not match rank " + std::to_string(rank));
  std::set<int64_t> seen(perm.begin(), perm.end());
  if (seen.size() != rank || *seen.begin() < 0 || *seen.rbegin() >= static_cast<int64_t>(rank)) return fail("Transpose's perm is not a permutation");
  Shape os(rank);
  for (size_t d = 0; d < rank; ++d) os[d] = x.shape[static_cast<size_t>(perm[d])];
  auto out = make(x.type, os, bound);
  if (!out) return std::unexpected(out.error());
  const auto si = strides(x.shape);
  std::vector<int64_t> step(rank);
  // `step[d]` is how far the input offset moves when output dimension d advances. For [2, 3] with
  // perm [1, 0], the input strides [3, 1] become steps [1, 3], and the output reads offsets 0, 3,
  // 1, 4, 2, 5.
  for (size_t d = 0; d < rank; ++d) step[d] = si[static_cast<size_t>(perm[d])];
  std::vector<int64_t> idx(rank, 0);
  int64_t src = 0;
  const int64_t total = out->size();
  for (int64_t e = 0; e < total; ++e) {
    if (x.type == Type::Float) out->f[static_cast<size_t>(e)] = x.f[static_cast<size_t>(src)];
    else out->i[static_cast<size_t>(e)] = x.i[static_cast<size_t>(src)];
    for (size_t d = rank; d-- > 0;) {
      ++idx[d];
      src += step[d];
      if (idx[d] < os[d]) break;
      src -= step[d] * os[d];
      idx[d] = 0;
    }
  }
  return one(std::move(*out));
}

Out concat(const Node& n, const std::vector<const Tensor*>& in, int64_t bound) {
  if (in.empty() || !in[0]) return fail("Concat of nothing");
  const Tensor& first = *in[0];
  auto axis = axis_of(n.int_attr("axis", 0), first.shape.size());
  if (!axis) return std::unexpected(axis.error());
  const auto ax = static_cast<size_t>(*axis);
  Shape os = first.shape;
  // Set to 0 because the loop adds the size of every input along this axis, the first one
  // included.
  os[ax] = 0;
  for (const Tensor* t : in) {
    // Inputs must share type and rank; an omitted input is refused too, which allows the copy loop
    // to dereference them all.
    if (!t || t->type != first.type || t->shape.size() != first.shape.size()) return fail("Concat of unlike tensors");
    for (size_t d = 0; d < os.size(); ++d)
      if (d != ax && t->shape[d] != first.shape[d]) return fail("Concat of " + shape_text(first.shape) + " and " + shape_text(t->shape));
    os[ax] += t->shape[ax];
  }
  auto out = make(first.type, os, bound);
  if (!out) return std::unexpected(out.error());
  int64_t outer = 1;
  for (size_t d = 0; d < ax; ++d) outer *= os[d];
  int64_t inner = 1;
  for (size_t d = ax + 1; d < os.size(); ++d) inner *= os[d];
  // Everything before the axis is walked in `outer` steps, and each step takes one contiguous
  // piece from every input in turn. Joining [2, 1] and [2, 3] along axis 1 copies pieces of 1, 3,
  // 1 and 3 elements.
  size_t at = 0;
  for (int64_t o = 0; o < outer; ++o)
    for (const Tensor* t : in) {
      const auto len = static_cast<size_t>(t->shape[ax] * inner);
      const size_t from = static_cast<size_t>(o) * len;
      if (first.type == Type::Float) std::copy_n(t->f.begin() + static_cast<long>(from), len, out->f.begin() + static_cast<long>(at));
      else std::copy_n(t->i.begin() + static_cast<long>(from), len, out->i.begin() + static_cast<long>(at));
      at += len;
    }
  return one(std::move(*out));
}

Out shape_op(const Node& n, const std::vector<const Tensor*>& in) {
  auto a = need(in, 0, n);
  if (!a) return std::unexpected(a.error());
  const auto rank = static_cast<int64_t>((*a)->shape.size());
  // A negative bound counts from the end and is then limited to 0 … rank instead of being refused:
  // for rank 4, −2 gives 2 and 9 gives 4. A start at or after the end leaves an empty tensor of
  // shape [0].
  auto clampd = [&](int64_t v) { return std::clamp(v < 0 ? v + rank : v, int64_t{0}, rank); };
  const int64_t start = clampd(n.int_attr("start", 0));
  const int64_t end = n.attrs.contains("end") ? clampd(n.int_attr("end", rank)) : rank;
  Tensor t;
  t.type = Type::Int64;
  for (int64_t d = start; d < end; ++d) t.i.push_back((*a)->shape[static_cast<size_t>(d)]);
  t.shape = {static_cast<int64_t>(t.i.size())};
  return one(std::move(t));
}

Out gather(const Node& n, const std::vector<const Tensor*>& in, int64_t bound) {
  auto a = need(in, 0, n), ix = need(in, 1, n);
  if (!a) return std::unexpected(a.error());
  if (!ix) return std::unexpected(ix.error());
  const Tensor &x = **a, &idx = **ix;
  if (idx.type != Type::Int64) return fail("Gather's indices are not integers");
  auto axis = axis_of(n.int_attr("axis", 0), x.shape.size());
  if (!axis) return std::unexpected(axis.error());
  const auto ax = static_cast<size_t>(*axis);
  // The gathered dimension is replaced by the whole shape of the indices: [5, 6] with indices [2,
  // 3] on axis 0 gives [2, 3, 6]. A scalar index removes the dimension, so picking one entry of a
  // Shape result gives a scalar.
  Shape os(x.shape.begin(), x.shape.begin() + static_cast<long>(ax));
  os.insert(os.end(), idx.shape.begin(), idx.shape.end());
  os.insert(os.end(), x.shape.begin() + static_cast<long>(ax) + 1, x.shape.end());
  auto out = make(x.type, os, bound);
  if (!out) return std::unexpected(out.error());
  int64_t outer = 1, inner = 1;
  for (size_t d = 0; d < ax; ++d) outer *= x.shape[d];
  for (size_t d = ax + 1; d < x.shape.size(); ++d) inner *= x.shape[d];
  const int64_t dim = x.shape[ax];
  size_t at = 0;
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t j : idx.i) {
      // Indices are data and can be out of range at run time, so they are tested before any
      // element is read. Negative ones count from the end.
      if (j < -dim || j >= dim) return fail("Gather index " + std::to_string(j) + " out of range for " + std::to_string(dim));
      const int64_t k = j < 0 ? j + dim : j;
      // For [2, 3, 4] on axis 1, o = 1 and index −1 give k = 2 and start at (1·3 + 2)·4 = 20, the
      // last four elements.
      const auto from = static_cast<size_t>((o * dim + k) * inner);
      if (x.type == Type::Float) std::copy_n(x.f.begin() + static_cast<long>(from), inner, out->f.begin() + static_cast<long>(at));
      else std::copy_n(x.i.begin() + static_cast<long>(from), inner, out->i.begin() + static_cast<long>(at));
      at += static_cast<size_t>(inner);
    }
  return one(std::move(*out));
}

Out cast(const Node& n, const std::vector<const Tensor*>& in) {
  auto a = need(in, 0, n);
  if (!a) return std::unexpected(a.error());
  const Tensor& x = **a;
  // `check` admits the codes 1, 6 and 7. Code 1 gives Float and the other two share the Int64
  // storage, so no narrowing takes place for 6.
  const Type to = n.int_attr("to", 1) == 1 ? Type::Float : Type::Int64;
  if (x.type == to) return one(x);
  Tensor t;
  t.type = to;
  t.shape = x.shape;
  if (to == Type::Float) {
    t.f.reserve(x.i.size());
    for (int64_t v : x.i) t.f.push_back(static_cast<float>(v));
  } else {
    t.i.reserve(x.f.size());
    for (float v : x.f) {
      // Truncation toward zero, saturated; NaN gives 0.
      const double d = std::trunc(static_cast<double>(v));
      // Converting a double outside int64's range, or NaN, is undefined in C++, so these cases
      // must be sorted out before the static_cast: 2.9 gives 2, −2.9 gives −2 and 1e30 gives
      // INT64_MAX.
      t.i.push_back(std::isnan(d) ? 0 : d >= 9.2233720368547758e18 ? INT64_MAX : d <= -9.2233720368547758e18 ? INT64_MIN : static_cast<int64_t>(d));
    }
  }
  return one(std::move(t));
}

Out constant(const Node& n) {
  // The attributes come in the order of their names, and the first supported one decides. Single
  // values keep the empty shape of a scalar; lists become one-dimensional. Unknown keys are
  // skipped, and if nothing is left the node fails.
  for (const auto& [key, a] : n.attrs) {
    if (key == "value" && a.t) return one(*a.t);
    Tensor t;
    if (key == "value_float" && a.f) t.f = {*a.f};
    else if (key == "value_floats") t.f = a.floats, t.shape = {static_cast<int64_t>(a.floats.size())};
    else if (key == "value_int" && a.i) t.type = Type::Int64, t.i = {*a.i};
    else if (key == "value_ints") t.type = Type::Int64, t.i = a.ints, t.shape = {static_cast<int64_t>(a.ints.size())};
    else continue;
    return one(std::move(t));
  }
  return fail("Constant " + n.name + " holds no supported value");
}

Out slice(const Node& n, const std::vector<const Tensor*>& in, int64_t bound) {
  for (size_t k = 0; k < 3; ++k)
    if (auto t = need(in, k, n); !t) return std::unexpected(t.error());
  const Tensor& x = *in[0];
  const size_t rank = x.shape.size();
  for (size_t k = 1; k < in.size(); ++k)
    if (in[k] && in[k]->type != Type::Int64) return fail("Slice's bounds are not integers");
  const auto& starts = in[1]->i;
  const auto& ends = in[2]->i;
  std::vector<int64_t> axes, steps;
  // Without axes the bounds apply to the leading dimensions in order; without steps every step is
  // 1.
  if (in.size() > 3 && in[3]) axes = in[3]->i;
  else for (size_t d = 0; d < starts.size(); ++d) axes.push_back(static_cast<int64_t>(d));
  if (in.size() > 4 && in[4]) steps = in[4]->i;
  else steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size()) return fail("Slice's bounds differ in length");
  // Dimensions that no axis names keep begin 0, step 1 and their full size, so they are copied
  // whole.
  std::vector<int64_t> begin(rank, 0), step(rank, 1);
  Shape os = x.shape;
  for (size_t k = 0; k < starts.size(); ++k) {
    auto ax = axis_of(axes[k], rank);
    if (!ax) return std::unexpected(ax.error());
    const auto d = static_cast<size_t>(*ax);
    const int64_t dim = x.shape[d], s = steps[k];
    // A step of 0 would divide by zero below, and the limit of 2^62 leaves room to negate the step
    // and add it to a distance without overflow.
    if (s == 0 || s < -(int64_t{1} << 62) || s > (int64_t{1} << 62)) return fail("Slice with step " + std::to_string(s));
    // Counts negative bounds from the end and limits the result. For dim = 5, −2 gives 3; −9
    // becomes −1 and is then raised to `lo`. Large values such as INT64_MAX, often used for "to
    // the end", fall to `hi`.
    auto norm = [&](int64_t v, int64_t lo, int64_t hi) {
      if (v < 0) v = v < -dim ? -1 : v + dim;  // avoids overflow for INT64_MIN
      return std::clamp(v, lo, hi);
    };
    int64_t b, e;
    if (s > 0) {
      b = norm(starts[k], 0, dim);
      e = norm(ends[k], 0, dim);
    } else {
      // Walking backwards, the start can be at most the last element, and the end may be −1, one
      // before the first, so that element 0 can still be included.
      b = norm(starts[k], -1, dim - 1);
      e = norm(ends[k], -1, dim - 1);
    }
    // Rounds the distance up to whole steps. Forward, b = 1, e = 5, s = 3 gives (4 + 2) / 3 = 2
    // elements, 1 and 4. Backward, b = 4, e = −1, s = −2 gives (5 + 2 − 1) / 2 = 3 elements, 4, 2
    // and 0.
    const int64_t len = s > 0 ? (e > b ? (e - b + s - 1) / s : 0) : (b > e ? (b - e - s - 1) / -s : 0);
    begin[d] = b;
    step[d] = s;
    os[d] = len;
  }
  auto out = make(x.type, os, bound);
  if (!out) return std::unexpected(out.error());
  const auto si = strides(x.shape);
  std::vector<int64_t> idx(rank, 0);
  const int64_t total = out->size();
  for (int64_t e = 0; e < total; ++e) {
    int64_t src = 0;
    // The offset is worked out afresh from the indices for each element, which handles negative
    // steps without extra bookkeeping.
    for (size_t d = 0; d < rank; ++d) src += (begin[d] + idx[d] * step[d]) * si[d];
    if (x.type == Type::Float) out->f[static_cast<size_t>(e)] = x.f[static_cast<size_t>(src)];
    else out->i[static_cast<size_t>(e)] = x.i[static_cast<size_t>(src)];
    for (size_t d = rank; d-- > 0;) {
      if (++idx[d] < os[d]) break;
      idx[d] = 0;
    }
  }
  return one(std::move(*out));
}

Out constant_of_shape(const Node& n, const std::vector<const Tensor*>& in, int64_t bound) {
  auto sh = need(in, 0, n);
  if (!sh) return std::unexpected(sh.error());
  if ((*sh)->type != Type::Int64) return fail("ConstantOfShape's shape is not integers");
  Type type = Type::Float;
  float fv = 0.0f;
  int64_t iv = 0;
  // Without a value the result is filled with float zeros; with one, its type decides the result's
  // type.
  if (auto it = n.attrs.find("value"); it != n.attrs.end() && it->second.t) {
    const Tensor& v = *it->second.t;
    // Also protects the reads of element 0 below from an empty tensor.
    if (v.size() != 1) return fail("ConstantOfShape's value is not one element");
    type = v.type;
    if (type == Type::Float) fv = v.f[0];
    else iv = v.i[0];
  }
  // The shape is computed by the graph, so `make` is what refuses negative or oversized dimensions
  // here. An empty shape list gives a scalar.
  auto out = make(type, (*sh)->i, bound);
  if (!out) return std::unexpected(out.error());
  if (type == Type::Float) std::fill(out->f.begin(), out->f.end(), fv);
  else std::fill(out->i.begin(), out->i.end(), iv);
  return one(std::move(*out));
}

// The names `check` accepts. They have to agree with the dispatch in `apply`: a name just here
// would pass `check` and then fail when the node is computed, and one just there would be refused
// by `check`.
const std::set<std::string>& supported() {
  static const std::set<std::string> ops = {
      "Conv", "BatchNormalization", "Relu", "Add", "Sub", "Mul", "Div", "Sqrt", "ReduceMean", "ReduceProd", "Gemm",
      "Transpose", "Unsqueeze", "Reshape", "Concat", "Shape", "Gather", "Cast", "Constant", "Identity", "Pow", "MatMul",
      "Squeeze", "Flatten", "Slice", "ConstantOfShape"};
  return ops;
}

}  // namespace

// Multiplies without an overflow test, so the shape must have been bounded before, as `make` does.
// One dimension of 0 makes the size 0.
int64_t Tensor::size() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// The fallback is also used when the attribute exists but holds no integer.
int64_t Node::int_attr(const std::string& key, int64_t fallback) const {
  auto it = attrs.find(key);
  return it != attrs.end() && it->second.i ? *it->second.i : fallback;
}

// Gives null for a missing attribute and for an empty list alike. The pointer leads into the
// node's own map, so it is valid only while the node and that attribute stay unchanged.
const std::vector<int64_t>* Node::ints_attr(const std::string& key) const {
  auto it = attrs.find(key);
  return it != attrs.end() && !it->second.ints.empty() ? &it->second.ints : nullptr;
}

// Validates what can be judged from the node alone; input types and shapes are tested by the
// operators when they compute. `conv` and `cast` rely on these tests having passed.
Result<void> check(const Node& n, int64_t opset) {
  const std::string where = n.name.empty() ? n.op : n.op + " " + n.name;
  if (!supported().contains(n.op)) return fail("operator " + n.op + " is not supported (node " + n.name + ")");
  if (n.op == "Conv") {
    if (n.int_attr("group", 1) != 1) return fail(where + ": grouped convolution is not supported");
    if (auto it = n.attrs.find("auto_pad"); it != n.attrs.end() && it->second.s && *it->second.s != "NOTSET")
      return fail(where + ": auto_pad " + *it->second.s + " is not supported");
    const auto* ks = n.ints_attr("kernel_shape");
    if (!ks || ks->size() != 2) return fail(where + ": only 2-D kernels with kernel_shape are supported");
    // The limit of 64 on strides, dilations, kernels and pads keeps the index arithmetic in `conv`
    // small: dilation times (kernel − 1) is at most 64·63 = 4032.
    for (const char* key : {"strides", "dilations"})
      if (const auto* v = n.ints_attr(key); v && (v->size() != 2 || (*v)[0] < 1 || (*v)[1] < 1 || (*v)[0] > 64 || (*v)[1] > 64))
        return fail(where + ": bad " + key);
    if (const auto* p = n.ints_attr("pads"); p && (p->size() != 4 || std::any_of(p->begin(), p->end(), [](int64_t v) { return v < 0 || v > 64; })))
      return fail(where + ": bad pads");
    if ((*ks)[0] < 1 || (*ks)[1] < 1 || (*ks)[0] > 64 || (*ks)[1] > 64) return fail(where + ": bad kernel_shape");
  }
  if (n.op == "Cast") {
    // The fallback 0 is not an accepted code, so a Cast without `to` is refused here.
    const int64_t to = n.int_attr("to", 0);
    if (to != 1 && to != 6 && to != 7) return fail(where + ": a cast to element type " + std::to_string(to) + " is not supported");
  }
  // Each operator gives exactly one tensor, which needs an output to go to.
  if (n.out.empty()) return fail(where + " has no output");
  (void)opset;
  return {};
}

Result<std::vector<Tensor>> apply(const Node& n, const std::vector<const Tensor*>& in, const Packed* packed, bool avx2,
                                  int64_t bound, Scratch* scratch, Tensor* donor) {
  // Picks the operator by name. The scratch goes to `conv` and the donor to `unary` and `binary`
  // alone; `binary` takes the donor's storage just for a float Add of equal shapes, so a caller
  // cannot assume the donor was used.
  const std::string& op = n.op;
  if (op == "Conv") return conv(n, in, packed, avx2, bound, scratch);
  if (op == "BatchNormalization") return batch_norm(n, in);
  if (op == "Relu" || op == "Sqrt") return unary(n, in, donor);
  if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div" || op == "Pow") return binary(n, in, bound, donor);
  if (op == "ReduceMean" || op == "ReduceProd") return reduce(n, in, 0, bound);
  if (op == "Gemm") return gemm_op(n, in, avx2, bound);
  if (op == "MatMul") return matmul(n, in, avx2, bound);
  if (op == "Transpose") return transpose(n, in, bound);
  if (op == "Unsqueeze") return unsqueeze(n, in);
  if (op == "Squeeze") return squeeze(n, in);
  if (op == "Reshape") return reshape(n, in);
  if (op == "Flatten") return flatten(n, in);
  if (op == "Concat") return concat(n, in, bound);
  if (op == "Shape") return shape_op(n, in);
  if (op == "Gather") return gather(n, in, bound);
  if (op == "Cast") return cast(n, in);
  if (op == "Constant") return constant(n);
  if (op == "Identity") {
    auto a = need(in, 0, n);
    if (!a) return std::unexpected(a.error());
    // Copies the tensor, so the input stays intact for its other readers.
    return one(**a);
  }
  if (op == "Slice") return slice(n, in, bound);
  if (op == "ConstantOfShape") return constant_of_shape(n, in, bound);
  return fail("operator " + op + " is not supported");
}

}  // namespace kvt::onnx
