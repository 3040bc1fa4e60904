// The vector kernels, written once and compiled once per instruction set.
//
// An instruction-set file defines, before including this file:
//   struct V4   4-lane vectors of that set (fused or separate multiply-add, as the set does)
//   struct VW   the set's widest vectors (V4 itself without AVX)
//   struct VD   the vectors of the dot products: the same width in every file whose results must
//               match bit for bit, since the lane sums take their shape from it
//   QOR_KERNEL_TABLE  the name of the set's table
// Each vector struct provides: N, R, zero, set1, loadu, storeu, load_even (lanes 0, 2, 4, ... of
// 2N values), add, sub, mul, div, sqrt (correctly rounded, like the C library's), madd
// (a * b + c), max_keep_b, min, round_even, pow2 (2^k of integral float lanes); V4 also madd1,
// the multiply-add of one value rounded as a lane is.
//
// Every value of a product is one chain of madd in depth order, whatever vector (or none)
// covers its column, so the results depend on whether the set fuses the multiply-add and never
// on its vector width.
//
// Everything here has internal linkage: only the set's table leaves the file. No library
// inline functions are used, so no code compiled with this set's flags can be picked up by
// the rest of the program.

#include "zirvo/src/tensor/kernels/kernel_table.h"

namespace zirvo::kernels {
namespace {

// ---------------------------------------------------------------------------------------------
// Depthwise direct convolution.

// Which columns of an output row the vector blocks cover. It depends only on the widths, the
// stride and the padding, never on the channel or the row, so it is worked out once per call:
// columns [0, head) and [tail, ow) are scalar, [head, head + wide * VW::N) go in VW blocks and
// the next `narrow` blocks of V4::N columns in V4 blocks, exactly the columns the block-by-block
// search (first the widest vectors, then V4, each while a block fits inside the output and the
// input rows) has always chosen, so every value keeps its rounding sequence.
struct DepthwisePlan {
  int64_t head;
  int64_t wide;
  int64_t narrow;
  int64_t tail;
};

template <int KW>
DepthwisePlan depthwise_plan(int64_t w, int64_t ow, int64_t stride, int64_t pad) {
  DepthwisePlan p{0, 0, 0, 0};
  int64_t ox = 0;
  while (ox < ow && ox * stride < pad) ++ox;
  p.head = ox;
  auto fits = [&](int64_t n) {
    const int64_t base = ox * stride - pad;
    return ox + n <= ow && base >= 0 && base + n * stride + KW - 1 <= w;
  };
  if (stride == 1 || stride == 2) {
    for (; fits(VW::N); ox += VW::N) ++p.wide;
    for (; fits(V4::N); ox += V4::N) ++p.narrow;
  }
  p.tail = ox;
  return p;
}

// One used kernel row applied to one output row. `first` selects between initialising the
// output row and accumulating into it. S is the column stride when it is 1 or 2 (the strides
// with vector blocks), 0 for any other.
template <int KW, int S>
struct DepthwiseRow {
  const float* x;  // input row, W values
  int64_t w;
  float* out;  // output row, OW values
  int64_t ow;
  int64_t stride;
  int64_t pad;
  const float* taps;  // KW weights
  bool first;

  // Scalar column: the valid taps are summed first, then added to the accumulator.
  void scalar_column(int64_t ox) const {
    float s = 0.0f;
    const int64_t base = ox * stride - pad;
#pragma GCC unroll 16
    for (int k = 0; k < KW; ++k) {
      const int64_t ix = base + k;
      if (ix >= 0 && ix < w) s = s + taps[k] * x[ix];
    }
    out[ox] = first ? s : s + out[ox];
  }

  // `count` vector blocks of V::N columns from ox, each inside the output and input rows.
  template <typename V>
  int64_t blocks(int64_t ox, int64_t count) const {
    if (count == 0) return ox;
    typename V::R wv[KW];
#pragma GCC unroll 16
    for (int k = 0; k < KW; ++k) wv[k] = V::set1(taps[k]);
    for (; count > 0; --count, ox += V::N) {
      const float* xb = x + (ox * S - pad);
      typename V::R acc = first ? V::zero() : V::loadu(out + ox);
#pragma GCC unroll 16
      for (int k = 0; k < KW; ++k) {
        const typename V::R xv = S == 1 ? V::loadu(xb + k) : V::load_even(xb + k);
        acc = V::madd(wv[k], xv, acc);
      }
      V::storeu(out + ox, acc);
    }
    return ox;
  }

  void run(const DepthwisePlan& p) const {
    for (int64_t ox = 0; ox < p.head; ++ox) scalar_column(ox);
    if constexpr (S != 0) {
      int64_t ox = blocks<VW>(p.head, p.wide);
      blocks<V4>(ox, p.narrow);
    }
    for (int64_t ox = p.tail; ox < ow; ++ox) scalar_column(ox);
  }
};

template <int KH, int KW, int S>
void depthwise_at_stride(const DepthwiseArgs& a, uint64_t channels, uint64_t multiplier) {
  constexpr int64_t T = KH * KW;
  const int64_t h = static_cast<int64_t>(a.in.height), w = static_cast<int64_t>(a.in.width);
  const int64_t oh = static_cast<int64_t>(a.out.height), ow = static_cast<int64_t>(a.out.width);
  const int64_t sh = static_cast<int64_t>(a.stride.h), ph = static_cast<int64_t>(a.padding.h);
  const int64_t sw = static_cast<int64_t>(a.stride.w), pw = static_cast<int64_t>(a.padding.w);
  const int64_t plane_in = h * w, plane_out = oh * ow;
  const DepthwisePlan plan = depthwise_plan<KW>(w, ow, sw, pw);
  // Output channel oc reads input plane oc / multiplier, counted here without a division.
  const float* in_plane = a.input.data;
  uint64_t in_step = 0;
  for (uint64_t oc = 0; oc < channels; ++oc) {
    float* out_plane = a.output.data + static_cast<int64_t>(oc) * plane_out;
    const float* weights = a.weight.data + static_cast<int64_t>(oc) * T;
    for (int64_t oy = 0; oy < oh; ++oy) {
      float* out_row = out_plane + oy * ow;
      bool used = false;
      for (int ky = 0; ky < KH; ++ky) {
        const int64_t iy = oy * sh - ph + ky;
        if (iy < 0 || iy >= h) continue;
        DepthwiseRow<KW, S>{in_plane + iy * w, w, out_row, ow, sw, pw, weights + ky * KW, !used}
            .run(plan);
        used = true;
      }
      if (!used) {
        for (int64_t ox = 0; ox < ow; ++ox) out_row[ox] = 0.0f;
      }
    }
    if (++in_step == multiplier) {
      in_step = 0;
      in_plane += plane_in;
    }
  }
}

template <int KH, int KW>
void depthwise(const DepthwiseArgs& a, uint64_t channels, uint64_t multiplier) {
  if (a.stride.w == 1) depthwise_at_stride<KH, KW, 1>(a, channels, multiplier);
  else if (a.stride.w == 2) depthwise_at_stride<KH, KW, 2>(a, channels, multiplier);
  else depthwise_at_stride<KH, KW, 0>(a, channels, multiplier);
}

void depthwise_1x1_impl(const DepthwiseArgs& a, uint64_t channels, uint64_t multiplier) {
  depthwise<1, 1>(a, channels, multiplier);
}
void depthwise_1x3_impl(const DepthwiseArgs& a, uint64_t channels, uint64_t multiplier) {
  depthwise<1, 3>(a, channels, multiplier);
}
void depthwise_3x3_impl(const DepthwiseArgs& a, uint64_t channels, uint64_t multiplier) {
  depthwise<3, 3>(a, channels, multiplier);
}

// ---------------------------------------------------------------------------------------------
// GRU cell.

template <typename V>
struct GruMath {
  using R = typename V::R;

  // The fast exponential: clamp, k = round(y * log2 e), two-step reduction, degree-5
  // polynomial, scale by 2^k.
  static R exp(R y) {
    y = V::max_keep_b(y, V::set1(-87.0f));
    y = V::min(y, V::set1(88.0f));
    const R k = V::round_even(V::mul(y, V::set1(1.44269502f)));
    R u = V::madd(k, V::set1(-0.693359375f), y);
    u = V::madd(k, V::set1(2.12194442e-4f), u);
    R p = V::madd(V::set1(1.98756912e-4f), u, V::set1(1.39819994e-3f));
    p = V::madd(p, u, V::set1(8.33345205e-3f));
    p = V::madd(p, u, V::set1(4.16657962e-2f));
    p = V::madd(p, u, V::set1(1.66666657e-1f));
    p = V::madd(p, u, V::set1(0.5f));
    const R uu = V::mul(u, u);
    R e = V::madd(uu, p, u);
    e = V::add(e, V::set1(1.0f));
    return V::mul(e, V::pow2(k));
  }

  static R sigmoid_of_sum(R s) {
    const R one = V::set1(1.0f);
    return V::div(one, V::add(one, exp(V::mul(V::set1(-1.0f), s))));
  }

  // One group of lanes: a_* from gx (+ bias_ih), b_* from gh (+ bias_hh), h in and out.
  static R step(R ar, R az, R an, R br, R bz, R bn, R h) {
    const R one = V::set1(1.0f);
    const R r = sigmoid_of_sum(V::add(ar, br));
    const R z = sigmoid_of_sum(V::add(az, bz));
    const R a = V::madd(r, bn, an);
    const R q = V::div(one, V::add(one, exp(V::mul(V::set1(-2.0f), a))));
    const R n = V::madd(V::set1(2.0f), q, V::set1(-1.0f));
    return V::madd(V::sub(h, n), z, n);
  }
};

template <typename V>
void gru_group(const float* gx, const float* gh, const float* bih, const float* bhh, float* h,
               uint64_t hidden, uint64_t j, uint64_t lanes) {
  using R = typename V::R;
  using M = GruMath<V>;
  const uint64_t g1 = hidden, g2 = 2 * hidden;
  if (lanes == static_cast<uint64_t>(V::N)) {
    R ar = V::loadu(gx + j), az = V::loadu(gx + g1 + j), an = V::loadu(gx + g2 + j);
    R br = V::loadu(gh + j), bz = V::loadu(gh + g1 + j), bn = V::loadu(gh + g2 + j);
    if (bih != nullptr) {
      ar = V::add(ar, V::loadu(bih + j));
      az = V::add(az, V::loadu(bih + g1 + j));
      an = V::add(an, V::loadu(bih + g2 + j));
      br = V::add(br, V::loadu(bhh + j));
      bz = V::add(bz, V::loadu(bhh + g1 + j));
      bn = V::add(bn, V::loadu(bhh + g2 + j));
    }
    V::storeu(h + j, M::step(ar, az, an, br, bz, bn, V::loadu(h + j)));
    return;
  }
  // A partial group: the missing lanes are zeros in small stack buffers; only the real lanes
  // are stored back.
  float buf[13][V::N];
  for (auto& row : buf)
    for (float& v : row) v = 0.0f;
  for (uint64_t l = 0; l < lanes; ++l) {
    for (uint64_t g = 0; g < 3; ++g) {
      buf[g][l] = gx[g * hidden + j + l];
      buf[3 + g][l] = gh[g * hidden + j + l];
      if (bih != nullptr) {
        buf[6 + g][l] = bih[g * hidden + j + l];
        buf[9 + g][l] = bhh[g * hidden + j + l];
      }
    }
    buf[12][l] = h[j + l];
  }
  R ar = V::loadu(buf[0]), az = V::loadu(buf[1]), an = V::loadu(buf[2]);
  R br = V::loadu(buf[3]), bz = V::loadu(buf[4]), bn = V::loadu(buf[5]);
  if (bih != nullptr) {
    ar = V::add(ar, V::loadu(buf[6]));
    az = V::add(az, V::loadu(buf[7]));
    an = V::add(an, V::loadu(buf[8]));
    br = V::add(br, V::loadu(buf[9]));
    bz = V::add(bz, V::loadu(buf[10]));
    bn = V::add(bn, V::loadu(buf[11]));
  }
  V::storeu(buf[12], M::step(ar, az, an, br, bz, bn, V::loadu(buf[12])));
  for (uint64_t l = 0; l < lanes; ++l) h[j + l] = buf[12][l];
}

void gru_rows_impl(const float* gx, const float* gh, const float* bih, const float* bhh, float* h,
                   uint64_t hidden, uint64_t rows) {
  for (uint64_t row = 0; row < rows; ++row) {
    const float* gx_row = gx + row * 3 * hidden;
    const float* gh_row = gh + row * 3 * hidden;
    float* h_row = h + row * hidden;
    for (uint64_t j = 0; j < hidden; j += VW::N) {
      const uint64_t left = hidden - j;
      const uint64_t lanes = left < static_cast<uint64_t>(VW::N) ? left : VW::N;
      gru_group<VW>(gx_row, gh_row, bih, bhh, h_row, hidden, j, lanes);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Matrix product kernels (no allocation, no lock; the only memory they touch is the three
// matrices and a few values on the stack).

constexpr int kGemmRowsMR = 6;  // destination rows per register block
constexpr int kGemmRowsNV = 2;  // vectors of destination columns per register block

// Depth of one pass over B: a panel of kKc rows by one register block of columns stays in the
// first-level cache while every row block of A runs over it.
constexpr uint64_t kKc = 256;

// One register block of MR destination rows by NV vectors V of columns over depths p0 .. p1.
// The first pass starts from zero, later passes continue from the stored partial sums, so each
// destination value is still one multiply-add chain in depth order.
template <typename V, int MR, int NV>
void gemm_rows_block(const GemmArgs& g, uint64_t i0, uint64_t j0, uint64_t p0, uint64_t p1) {
  using R = typename V::R;
  const int64_t rsc = g.c.rs, csc = g.c.cs;
  R acc[MR][NV];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
    float* crow = g.c.data + static_cast<int64_t>(i0 + r) * rsc;
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) {
      if (p0 == 0) {
        acc[r][v] = V::zero();
      } else if (csc == 1) {
        acc[r][v] = V::loadu(crow + j0 + v * V::N);
      } else {
        float tmp[V::N];
        for (int l = 0; l < V::N; ++l) tmp[l] = crow[static_cast<int64_t>(j0 + v * V::N + l) * csc];
        acc[r][v] = V::loadu(tmp);
      }
    }
  }
  const float* a0 = g.a.data + static_cast<int64_t>(i0) * g.a.rs;
  const float* b0 = g.b.data + static_cast<int64_t>(j0);
  for (uint64_t p = p0; p < p1; ++p) {
    const float* brow = b0 + static_cast<int64_t>(p) * g.b.rs;
    R bv[NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) bv[v] = V::loadu(brow + v * V::N);
    const float* ap = a0 + static_cast<int64_t>(p) * g.a.cs;
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const R av = V::set1(ap[r * g.a.rs]);
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) acc[r][v] = V::madd(av, bv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
    float* crow = g.c.data + static_cast<int64_t>(i0 + r) * rsc;
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) {
      const int64_t col = static_cast<int64_t>(j0) + v * V::N;
      if (csc == 1) {
        V::storeu(crow + col, acc[r][v]);
      } else {
        float tmp[V::N];
        V::storeu(tmp, acc[r][v]);
        for (int l = 0; l < V::N; ++l) crow[(col + l) * csc] = tmp[l];
      }
    }
  }
}

template <typename V, int NV>
void gemm_rows_tail_rows(const GemmArgs& g, uint64_t i0, uint64_t rows, uint64_t j0, uint64_t p0,
                         uint64_t p1) {
  switch (rows) {
    case 1: gemm_rows_block<V, 1, NV>(g, i0, j0, p0, p1); break;
    case 2: gemm_rows_block<V, 2, NV>(g, i0, j0, p0, p1); break;
    case 3: gemm_rows_block<V, 3, NV>(g, i0, j0, p0, p1); break;
    case 4: gemm_rows_block<V, 4, NV>(g, i0, j0, p0, p1); break;
    case 5: gemm_rows_block<V, 5, NV>(g, i0, j0, p0, p1); break;
    default: break;
  }
}

template <typename V, int NV>
void gemm_rows_columns(const GemmArgs& g, uint64_t j0) {
  const uint64_t m = g.dims.m, k = g.dims.k;
  for (uint64_t p0 = 0; p0 < k; p0 += kKc) {
    const uint64_t p1 = k - p0 < kKc ? k : p0 + kKc;
    uint64_t i = 0;
    for (; i + kGemmRowsMR <= m; i += kGemmRowsMR) {
      gemm_rows_block<V, kGemmRowsMR, NV>(g, i, j0, p0, p1);
    }
    if (i < m) gemm_rows_tail_rows<V, NV>(g, i, m - i, j0, p0, p1);
  }
}

// A column left over by the vectors: the same chain, one value at a time.
void gemm_scalar_column(const GemmArgs& g, uint64_t j) {
  for (uint64_t i = 0; i < g.dims.m; ++i) {
    float s = 0.0f;
    for (uint64_t p = 0; p < g.dims.k; ++p) {
      s = V4::madd1(g.a.data[static_cast<int64_t>(i) * g.a.rs + static_cast<int64_t>(p) * g.a.cs],
                    g.b.data[static_cast<int64_t>(p) * g.b.rs + static_cast<int64_t>(j) * g.b.cs],
                    s);
    }
    g.c.data[static_cast<int64_t>(i) * g.c.rs + static_cast<int64_t>(j) * g.c.cs] = s;
  }
}

// Single-row product into a contiguous destination row: B is streamed row after row, kGemvRows
// rows per pass, and the destination row (small, cache-resident) holds the running sums; each
// value is one multiply-add chain in depth order.
constexpr uint64_t kGemvRows = 8;

// Floats in a small (4 KiB) memory page.
constexpr int64_t kPageFloats = 1024;

// Destination rows of at most this many widest vectors are summed in registers instead.
constexpr uint64_t kGemvNarrowVectors = 16;

// One block of NV vectors of destination columns summed in registers over every depth: the
// block's columns of B are read row after row (strictly in address order when the block spans
// the row) and the destination is written once. Each value is the same chain as in the passes
// below: a zero start, then one multiply-add per depth in depth order.
template <typename V, int NV>
void gemv_narrow_block(const GemmArgs& g, uint64_t j0) {
  using R = typename V::R;
  R acc[NV];
#pragma GCC unroll 16
  for (int v = 0; v < NV; ++v) acc[v] = V::zero();
  const float* brow = g.b.data + j0;
  const float* ap = g.a.data;
  for (uint64_t p = 0; p < g.dims.k; ++p) {
    const R xv = V::set1(*ap);
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) acc[v] = V::madd(xv, V::loadu(brow + v * V::N), acc[v]);
    brow += g.b.rs;
    ap += g.a.cs;
  }
#pragma GCC unroll 16
  for (int v = 0; v < NV; ++v) V::storeu(g.c.data + j0 + v * V::N, acc[v]);
}

void gemv_narrow(const GemmArgs& g) {
  const uint64_t n = g.dims.n;
  uint64_t j = 0;
  for (; j + 8 * VW::N <= n; j += 8 * VW::N) gemv_narrow_block<VW, 8>(g, j);
  switch ((n - j) / VW::N) {
    case 1: gemv_narrow_block<VW, 1>(g, j); break;
    case 2: gemv_narrow_block<VW, 2>(g, j); break;
    case 3: gemv_narrow_block<VW, 3>(g, j); break;
    case 4: gemv_narrow_block<VW, 4>(g, j); break;
    case 5: gemv_narrow_block<VW, 5>(g, j); break;
    case 6: gemv_narrow_block<VW, 6>(g, j); break;
    case 7: gemv_narrow_block<VW, 7>(g, j); break;
    default: break;
  }
  j += (n - j) / VW::N * VW::N;
  for (; j + V4::N <= n; j += V4::N) gemv_narrow_block<V4, 1>(g, j);
  for (; j < n; ++j) gemm_scalar_column(g, j);
}

template <typename V>
void gemv_columns(const float* const* b, const typename V::R* xv, float* c, uint64_t& j,
                  uint64_t n) {
  using R = typename V::R;
  for (; j + V::N <= n; j += V::N) {
    R y = V::loadu(c + j);
#pragma GCC unroll 16
    for (uint64_t q = 0; q < kGemvRows; ++q) y = V::madd(xv[q], V::loadu(b[q] + j), y);
    V::storeu(c + j, y);
  }
}

void gemv_rows(const GemmArgs& g) {
  float* c = g.c.data;
  const uint64_t n = g.dims.n, k = g.dims.k;
  if (n <= kGemvNarrowVectors * VW::N) return gemv_narrow(g);
  for (uint64_t j = 0; j < n; ++j) c[j] = 0.0f;
  uint64_t p = 0;
  for (; p + kGemvRows <= k; p += kGemvRows) {
    const float* b[kGemvRows];
    float x[kGemvRows];
    typename VW::R xw[kGemvRows];
    typename V4::R x4[kGemvRows];
#pragma GCC unroll 16
    for (uint64_t q = 0; q < kGemvRows; ++q) {
      b[q] = g.b.data + static_cast<int64_t>(p + q) * g.b.rs;
      x[q] = g.a.data[static_cast<int64_t>(p + q) * g.a.cs];
      xw[q] = VW::set1(x[q]);
      x4[q] = V4::set1(x[q]);
    }
    // The weights are mapped in small pages, more of them per hop than the translation cache
    // holds, and the hardware prefetcher stops at each page's end: touching one line of every
    // page of the next pass's rows now starts their translations and first reads while this
    // pass streams (a tenth less time in the recurrent products of the Dfn hop). A prefetch
    // never faults and changes no value.
    if (p + 2 * kGemvRows <= k) {
      const int64_t span = static_cast<int64_t>(kGemvRows) * g.b.rs;
      for (int64_t o = 0; o < span; o += kPageFloats) __builtin_prefetch(b[0] + span + o, 0, 3);
    }
    uint64_t j = 0;
    gemv_columns<VW>(b, xw, c, j, n);
    gemv_columns<V4>(b, x4, c, j, n);
    for (; j < n; ++j)
      for (uint64_t q = 0; q < kGemvRows; ++q) c[j] = V4::madd1(x[q], b[q][j], c[j]);
  }
  for (; p < k; ++p) {
    const float* b0 = g.b.data + static_cast<int64_t>(p) * g.b.rs;
    const float x0 = g.a.data[static_cast<int64_t>(p) * g.a.cs];
    const typename VW::R v0 = VW::set1(x0);
    uint64_t j = 0;
    for (; j + VW::N <= n; j += VW::N)
      VW::storeu(c + j, VW::madd(v0, VW::loadu(b0 + j), VW::loadu(c + j)));
    for (; j < n; ++j) c[j] = V4::madd1(x0, b0[j], c[j]);
  }
}

void gemm_rows_impl(const GemmArgs& g) {
  if (g.dims.m == 1 && g.c.cs == 1) return gemv_rows(g);
  const uint64_t n = g.dims.n;
  uint64_t j = 0;
  constexpr uint64_t width = kGemmRowsNV * VW::N;
  for (; j + width <= n; j += width) gemm_rows_columns<VW, kGemmRowsNV>(g, j);
  for (; j + VW::N <= n; j += VW::N) gemm_rows_columns<VW, 1>(g, j);
  for (; j + V4::N <= n; j += V4::N) gemm_rows_columns<V4, 1>(g, j);
  for (; j < n; ++j) gemm_scalar_column(g, j);
}

// NC dot products of one A row with NC B columns. Lane l of a column's accumulator sums the
// depths p = l (mod VD::N) in order; the lanes are then added in a fixed pairwise tree and the
// depths past the last full vector follow in order.
template <int NC>
void gemm_dots_block(const GemmArgs& g, uint64_t i, uint64_t j0) {
  using R = typename VD::R;
  const uint64_t k = g.dims.k;
  const float* arow = g.a.data + static_cast<int64_t>(i) * g.a.rs;
  const float* bcol[NC];
  R acc[NC];
#pragma GCC unroll 16
  for (int c = 0; c < NC; ++c) {
    bcol[c] = g.b.data + static_cast<int64_t>(j0 + c) * g.b.cs;
    acc[c] = VD::zero();
  }
  uint64_t p = 0;
  for (; p + VD::N <= k; p += VD::N) {
    const R av = VD::loadu(arow + p);
#pragma GCC unroll 16
    for (int c = 0; c < NC; ++c) acc[c] = VD::madd(av, VD::loadu(bcol[c] + p), acc[c]);
  }
#pragma GCC unroll 16
  for (int c = 0; c < NC; ++c) {
    float lanes[VD::N];
    VD::storeu(lanes, acc[c]);
    // Pairwise lane sums: a short dependency chain per column.
    for (int width = VD::N / 2; width >= 1; width /= 2)
      for (int l = 0; l < width; ++l) lanes[l] = lanes[l] + lanes[l + width];
    float s = lanes[0];
    for (uint64_t q = p; q < k; ++q) s = V4::madd1(arow[q], bcol[c][q], s);
    g.c.data[static_cast<int64_t>(i) * g.c.rs + static_cast<int64_t>(j0 + c) * g.c.cs] = s;
  }
}

void gemm_dots_impl(const GemmArgs& g) {
  const uint64_t n = g.dims.n;
  for (uint64_t i = 0; i < g.dims.m; ++i) {
    uint64_t j = 0;
    for (; j + 8 <= n; j += 8) gemm_dots_block<8>(g, i, j);
    for (; j + 4 <= n; j += 4) gemm_dots_block<4>(g, i, j);
    for (; j < n; ++j) gemm_dots_block<1>(g, i, j);
  }
}

// ---------------------------------------------------------------------------------------------
// Channel normalisation: the convolution bias, the folded scale and shift, and ReLU in one pass.
// Each lane does the scalar operations of the layer in their order, a multiply and an add
// rounded separately (never fused), so every level gives the same bits.

// Scale and shift of the V::N channels from c0; lanes at or past the last channel are computed
// from zeros and never used.
template <typename V>
void channel_affine(const ChannelNormArgs& a, uint64_t c0, float* scale, float* shift) {
  using R = typename V::R;
  R w, b, m, v;
  const bool unit =
      a.weight_stride == 1 && a.bias_stride == 1 && a.mean_stride == 1 && a.var_stride == 1;
  if (unit && c0 + V::N <= a.channels) {
    w = V::loadu(a.weight + c0);
    b = V::loadu(a.bias + c0);
    m = V::loadu(a.mean + c0);
    v = V::loadu(a.var + c0);
  } else {
    float lanes[4][V::N];
    for (int l = 0; l < V::N; ++l) {
      const uint64_t c = c0 + l;
      const bool in = c < a.channels;
      lanes[0][l] = in ? a.weight[c * a.weight_stride] : 0.0f;
      lanes[1][l] = in ? a.bias[c * a.bias_stride] : 0.0f;
      lanes[2][l] = in ? a.mean[c * a.mean_stride] : 0.0f;
      lanes[3][l] = in ? a.var[c * a.var_stride] : 0.0f;
    }
    w = V::loadu(lanes[0]);
    b = V::loadu(lanes[1]);
    m = V::loadu(lanes[2]);
    v = V::loadu(lanes[3]);
  }
  const R s = V::mul(V::div(V::set1(1.0f), V::sqrt(V::add(v, V::set1(a.eps)))), w);
  V::storeu(scale, s);
  V::storeu(shift, V::sub(b, V::mul(m, s)));
}

template <typename V, bool kBias, bool kRelu>
void channel_norm_columns(float* x, uint64_t& k, uint64_t plane, float bias, float scale,
                          float shift) {
  using R = typename V::R;
  const R bv = V::set1(bias), sv = V::set1(scale), tv = V::set1(shift), zero = V::zero();
  for (; k + V::N <= plane; k += V::N) {
    R y = V::loadu(x + k);
    if (kBias) y = V::add(y, bv);
    y = V::add(V::mul(y, sv), tv);
    // max(y, +0) keeps the second operand when y is NaN or a zero: ReLU's +0 there.
    if (kRelu) y = V::max_keep_b(y, zero);
    V::storeu(x + k, y);
  }
}

template <bool kBias, bool kRelu>
void channel_norm_planes(const ChannelNormArgs& a) {
  float scale[VW::N], shift[VW::N];
  for (uint64_t c0 = 0; c0 < a.channels; c0 += VW::N) {
    channel_affine<VW>(a, c0, scale, shift);
    const uint64_t wide = static_cast<uint64_t>(VW::N);
    const uint64_t block = a.channels - c0 < wide ? a.channels - c0 : wide;
    for (uint64_t l = 0; l < block; ++l) {
      const uint64_t c = c0 + l;
      float* x = a.data + c * a.plane;
      const float bias = kBias && c < a.conv_bias_count ? a.conv_bias[c] : 0.0f;
      const float s = scale[l], t = shift[l];
      uint64_t k = 0;
      if (kBias && c >= a.conv_bias_count) {
        channel_norm_columns<VW, false, kRelu>(x, k, a.plane, bias, s, t);
        channel_norm_columns<V4, false, kRelu>(x, k, a.plane, bias, s, t);
      } else {
        channel_norm_columns<VW, kBias, kRelu>(x, k, a.plane, bias, s, t);
        channel_norm_columns<V4, kBias, kRelu>(x, k, a.plane, bias, s, t);
      }
      for (; k < a.plane; ++k) {
        float y = x[k];
        if (kBias && c < a.conv_bias_count) y = y + bias;
        y = y * s;
        y = y + t;
        if (kRelu) y = y > 0.0f ? y : 0.0f;
        x[k] = y;
      }
    }
  }
}

void channel_norm_impl(const ChannelNormArgs& a) {
  const bool bias = a.conv_bias != nullptr && a.conv_bias_count > 0;
  if (bias) {
    if (a.relu) channel_norm_planes<true, true>(a);
    else channel_norm_planes<true, false>(a);
  } else {
    if (a.relu) channel_norm_planes<false, true>(a);
    else channel_norm_planes<false, false>(a);
  }
}

}  // namespace

extern const KernelTable QOR_KERNEL_TABLE;
const KernelTable QOR_KERNEL_TABLE = {
    &depthwise_1x1_impl, &depthwise_1x3_impl, &depthwise_3x3_impl, &gru_rows_impl,
    &gemm_rows_impl,     &gemm_dots_impl,     &channel_norm_impl,
};

}  // namespace zirvo::kernels
