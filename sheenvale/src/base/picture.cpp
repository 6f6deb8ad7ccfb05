#include "sheenvale/base/picture.hpp"

#include <mutex>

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

struct PicturePool::Shelf {
  std::mutex mu;
  std::size_t keep = 0;
  std::vector<std::unique_ptr<Picture>> pictures;
};

PicturePool::PicturePool(std::size_t keep) : shelf_(std::make_shared<Shelf>()) {
  shelf_->keep = keep;
}

PicturePool::~PicturePool() = default;

std::shared_ptr<Picture> PicturePool::take(int width, int height) {
  std::unique_ptr<Picture> picture;
  {
    std::lock_guard lock(shelf_->mu);
    auto& kept = shelf_->pictures;
    if (!kept.empty() && (kept.back()->width != width || kept.back()->height != height)) {
      kept.clear();
    }
    if (!kept.empty()) {
      picture = std::move(kept.back());
      kept.pop_back();
    }
  }
  if (!picture) picture = std::make_unique<Picture>(Picture::blank(width, height));
  std::weak_ptr<Shelf> home = shelf_;
  return std::shared_ptr<Picture>(picture.release(), [home](Picture* p) {
    std::unique_ptr<Picture> owned(p);
    auto shelf = home.lock();
    if (!shelf) return;
    std::lock_guard lock(shelf->mu);
    if (shelf->pictures.size() < shelf->keep) shelf->pictures.push_back(std::move(owned));
  });
}

}  // namespace sheenvale
