#include "sheenvale/base/picture.hpp"

#include <cstddef>

namespace sheenvale {

Picture Picture::blank(int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  auto w = static_cast<std::size_t>(width);
  auto h = static_cast<std::size_t>(height);
  p.luma.assign(w * h, 0);
  p.chroma.assign(w * (h / 2), 0);
  return p;
}

}  // namespace sheenvale
