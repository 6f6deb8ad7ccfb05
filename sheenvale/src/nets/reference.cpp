/*
 * Runs a U-shaped convolutional network on the processor in plain loops. Four encoder blocks each
 * write their result into a plane that also has room for channels to come, and hand its 2×2 mean
 * to the next block. After a fifth block at the smallest size, four decoder rounds take those
 * planes back, last in first out, fill the free channels from the upsampled picture and run a
 * block on the whole. Stage results pass through `keep`, which rounds them to half floats when
 * `store` asks for it; the head's result alone stays unrounded.
 */
#include "sheenvale/nets/reference.hpp"

#include <cmath>

#include "sheenvale/nets/half.hpp"

namespace sheenvale::nets {
namespace {

// The channels of one pixel lie side by side and rows follow each other: with w 4 and c 3, pixel
// (1, 2) starts at (2 * 4 + 1) * 3 = 27. at() gives 0 outside the picture, which is the zero
// padding convolve() relies on, while ref() checks nothing.
struct Plane {
  int w = 0, h = 0, c = 0;
  std::vector<float> v;
  Plane(int w_, int h_, int c_)
      : w(w_), h(h_), c(c_), v(static_cast<std::size_t>(w_) * h_ * c_, 0.0f) {}
  float at(int x, int y, int n) const {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0.0f;
    return v[(static_cast<std::size_t>(y) * w + x) * c + n];
  }
  float& ref(int x, int y, int n) { return v[(static_cast<std::size_t>(y) * w + x) * c + n]; }
};

struct Weights {
  int cin = 0, cout = 0, k = 0;
  std::vector<float> w, b;
};

// The bits act in the order of the lines, so 16 adds the shortcut before the ELU and 4 adds it
// after: 19 is ELU(v + bias + sc), 7 is ELU(v + bias) + sc, and 9 is tanh(v + bias).
float finish(float v, float bias, float sc, int flags) {
  if (flags & 1) v += bias;
  if (flags & 16) v += sc;
  if (flags & 2) v = v > 0 ? v : std::exp(v) - 1.0f;
  if (flags & 4) v += sc;
  if (flags & 8) v = std::tanh(v);
  return v;
}

// The raw convolution of `in` (channels from `off`) at every pixel, `k` 3 or 1.
std::vector<float> convolve(const Plane& in, int off, const Weights& l) {
  std::vector<float> out(static_cast<std::size_t>(in.w) * in.h * l.cout, 0.0f);
  // The kernel is centred on the pixel: k 3 gives r 1 and taps from -1 to 1, k 1 gives r 0.
  const int r = l.k / 2;
  for (int y = 0; y < in.h; ++y) {
    for (int x = 0; x < in.w; ++x) {
      float* o = &out[(static_cast<std::size_t>(y) * in.w + x) * l.cout];
      for (int ky = 0; ky < l.k; ++ky) {
        for (int kx = 0; kx < l.k; ++kx) {
          for (int ci = 0; ci < l.cin; ++ci) {
            const float a = in.at(x + kx - r, y + ky - r, off + ci);
            if (a == 0.0f) continue;
            const float* wr =
                &l.w[((static_cast<std::size_t>(ky) * l.k + kx) * l.cin + ci) * l.cout];
            for (int co = 0; co < l.cout; ++co) o[co] += a * wr[co];
          }
        }
      }
    }
  }
  return out;
}

}  // namespace

tl::expected<std::vector<float>, EnhanceError> reference_forward(
    const LayerTable& layers, const Names& names, const std::string& network, int w, int h,
    std::span<const float> input, Precision store) {
  auto get = [&](const std::string& name) -> tl::expected<Weights, EnhanceError> {
    auto it = layers.find(name);
    if (it == layers.end())
      return tl::make_unexpected(EnhanceError(network + " has no " + name + "."));
    return Weights{it->second.cin, it->second.cout, it->second.k, it->second.weight_values(),
                   it->second.bias_values()};
  };
  auto keep = [&](float v) { return store == Precision::Half ? round_half(v) : v; };
// Copies the named layer into `var`, or leaves the enclosing function or lambda with the error
// about the missing name.
#define GET(var, name)                                           \
  auto var##_got = get(name);                                    \
  if (!var##_got) return tl::make_unexpected(var##_got.error()); \
  const Weights& var = *var##_got

  GET(first, names.encoder(0) + ".conv0");
  Plane x(w, h, first.cin);
  for (std::size_t i = 0; i < x.v.size() && i < input.size(); ++i) x.v[i] = keep(input[i]);
  const int second = names.shortcut_first ? 19 : 3;
  // 19 already adds the shortcut before the ELU; 3 gains bit 4 and becomes 7, so exactly one of
  // the two additions happens.
  const int second_flags = (second & 16) ? second : second | 4;

  // One block: conv0 then conv1 with the shortcut of its input; the result goes to `out`
  // from channel `off`, and its 2×2 mean to `pooled` when given.
  auto run_block = [&](const Plane& in, const std::string& b, Plane& out, int off,
                       Plane* pooled) -> tl::expected<void, EnhanceError> {
    GET(c0, b + ".conv0");
    GET(c1, b + ".conv1");
    GET(sc, b + ".shortcut");
    Plane m(in.w, in.h, c0.cout);
    std::vector<float> a = convolve(in, 0, c0);
    for (std::size_t i = 0; i < a.size(); ++i) {
      m.v[i] = keep(finish(a[i], c0.b[i % static_cast<std::size_t>(c0.cout)], 0, 3));
    }
    std::vector<float> main = convolve(m, 0, c1);
    std::vector<float> side = convolve(in, 0, sc);
    std::vector<float> fin(main.size());
    for (std::size_t i = 0; i < main.size(); ++i) {
      // `side` is indexed like `main`, so the shortcut layer must give as many channels as conv1.
      fin[i] = finish(main[i], c1.b[i % static_cast<std::size_t>(c1.cout)], side[i], second_flags);
    }
    for (int y = 0; y < in.h; ++y) {
      for (int xx = 0; xx < in.w; ++xx) {
        for (int n = 0; n < c1.cout; ++n) {
          out.ref(xx, y, off + n) =
              keep(fin[(static_cast<std::size_t>(y) * in.w + xx) * c1.cout + n]);
        }
      }
    }
    if (pooled) {
      for (int y = 0; y < in.h / 2; ++y) {
        for (int xx = 0; xx < in.w / 2; ++xx) {
          for (int n = 0; n < c1.cout; ++n) {
            // The mean is taken from the unrounded values and rounded once, not from the rounded
            // ones already in `out`.
            float s = 0;
            for (int q = 0; q < 4; ++q) {
              s += fin[(static_cast<std::size_t>(2 * y + q / 2) * in.w + 2 * xx + q % 2) * c1.cout +
                       n];
            }
            pooled->ref(xx, y, n) = keep(s * 0.25f);
          }
        }
      }
    }
    return {};
  };

  std::vector<Plane> joined;
  Plane cur = x;
  for (int i = 0; i < 4; ++i) {
    // Encoder i pairs with decoder round 3 - i, so upsample(3 - i) tells how many channels to
    // leave free in front of the encoder's own.
    GET(up, names.upsample(3 - i));
    GET(c1, names.encoder(i) + ".conv1");
    Plane j(cur.w, cur.h, up.cout + c1.cout);
    Plane pooled(cur.w / 2, cur.h / 2, c1.cout);
    if (auto r = run_block(cur, names.encoder(i), j, up.cout, &pooled); !r) {
      return tl::make_unexpected(r.error());
    }
    joined.push_back(std::move(j));
    cur = std::move(pooled);
  }
  {
    GET(c1, names.encoder(4) + ".conv1");
    Plane z(cur.w, cur.h, c1.cout);
    if (auto r = run_block(cur, names.encoder(4), z, 0, nullptr); !r) {
      return tl::make_unexpected(r.error());
    }
    cur = std::move(z);
  }
  for (int jx = 0; jx < 4; ++jx) {
    Plane s = std::move(joined.back());
    joined.pop_back();
    GET(up, names.upsample(jx));
    Plane big(s.w, s.h, cur.c);
    for (int y = 0; y < s.h; ++y) {
      for (int xx = 0; xx < s.w; ++xx) {
        // Nearest-neighbour doubling: columns 6 and 7 both read column 3.
        for (int n = 0; n < cur.c; ++n) big.ref(xx, y, n) = cur.at(xx / 2, y / 2, n);
      }
    }
    std::vector<float> a = convolve(big, 0, up);
    for (int y = 0; y < s.h; ++y) {
      for (int xx = 0; xx < s.w; ++xx) {
        for (int n = 0; n < up.cout; ++n) {
          s.ref(xx, y, n) = keep(finish(a[(static_cast<std::size_t>(y) * s.w + xx) * up.cout + n],
                                        up.b[static_cast<std::size_t>(n)], 0, names.up_flags));
        }
      }
    }
    GET(c1, names.decoder(jx) + ".conv1");
    Plane o(s.w, s.h, c1.cout);
    if (auto r = run_block(s, names.decoder(jx), o, 0, nullptr); !r) {
      return tl::make_unexpected(r.error());
    }
    cur = std::move(o);
  }
  GET(head, names.head);
  GET(project, names.project);
  std::vector<float> a = convolve(cur, 0, head);
  Plane mid(cur.w, cur.h, head.cout);
  for (std::size_t i = 0; i < a.size(); ++i) {
    mid.v[i] = finish(a[i], head.b[i % static_cast<std::size_t>(head.cout)], 0, 3);
  }
  std::vector<float> out = convolve(mid, 0, project);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = keep(finish(out[i], project.b[i % static_cast<std::size_t>(project.cout)], 0, 9));
  }
#undef GET
  return out;
}

}  // namespace sheenvale::nets
