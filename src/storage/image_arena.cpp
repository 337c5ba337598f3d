#include "storage/image_arena.h"

#include <algorithm>

#include "os/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TABULON_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#define TABULON_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION(at, size)
#else
#define TABULON_POISON(at, size) ((void)(at), (void)(size))
#define TABULON_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

namespace tabulon {

namespace {

// The first slab is small, so a manager of a small table stays small; each
// later one doubles, up to 512 KB: the system fills a slab while its manager
// holds its padlock, about a millisecond for the largest here.
constexpr std::size_t kFirstSlab = 64 * 1024;
constexpr std::size_t kLargestSlab = 512 * 1024;

}  // namespace

void TkvImageReturn::operator()(std::byte* image) const noexcept {
  if (image != nullptr && arena != nullptr) arena->Give(image, size);
}

TkvImageArena::~TkvImageArena() {
  for (const Slab& slab : slabs_) {
    TABULON_UNPOISON(slab.base, slab.bytes);
    os::UnmapPages(slab.base, slab.bytes);
  }
}

TkvImage TkvImageArena::Take(std::uint32_t size) {
  for (Waiting& list : waiting_) {
    if (list.size != size || list.images.empty()) continue;
    std::byte* image = list.images.back();
    list.images.pop_back();
    TABULON_UNPOISON(image, size);
    return TkvImage(image, TkvImageReturn{this, size});
  }
  if (rest_ < size) {
    const std::size_t wanted = slabs_.empty() ? kFirstSlab : std::min(kLargestSlab, slabs_.back().bytes * 2);
    const std::size_t bytes = std::max<std::size_t>(wanted, size);
    // Reserved first, so a refused mapping leaves the arena as it was.
    slabs_.reserve(slabs_.size() + 1);
    auto* base = static_cast<std::byte*>(os::MapPopulatedPages(bytes));
    slabs_.push_back(Slab{base, bytes});
    slabBytes_ += bytes;
    // What the last slab had left is too small for this size; it waits for
    // nothing, a few kilobytes at most.
    TABULON_POISON(base, bytes);
    next_ = base;
    rest_ = bytes;
  }
  std::byte* image = next_;
  next_ += size;
  rest_ -= size;
  TABULON_UNPOISON(image, size);
  return TkvImage(image, TkvImageReturn{this, size});
}

void TkvImageArena::Give(std::byte* image, std::uint32_t size) noexcept {
  TABULON_POISON(image, size);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [size](const Waiting& list) { return list.size == size; });
  try {
    if (it == waiting_.end()) {
      waiting_.push_back(Waiting{size, {}});
      it = waiting_.end() - 1;
    }
    it->images.push_back(image);
  } catch (...) {
    // Out of memory for the list: the image stays unused until the arena
    // goes, which frees its slab.
  }
}

std::size_t TkvImageArena::ReleaseUnused() noexcept {
  std::size_t released = 0;
  for (std::size_t s = slabs_.size(); s-- > 0;) {
    const Slab slab = slabs_[s];
    const bool newest = s + 1 == slabs_.size();
    const std::size_t carved = newest ? slab.bytes - rest_ : slab.bytes;
    auto inSlab = [&slab](const std::byte* image) { return image >= slab.base && image < slab.base + slab.bytes; };
    std::size_t waiting = 0;
    for (const Waiting& list : waiting_) {
      waiting += list.size * static_cast<std::size_t>(std::count_if(list.images.begin(), list.images.end(), inSlab));
    }
    if (waiting != carved) continue;
    for (Waiting& list : waiting_) std::erase_if(list.images, inSlab);
    TABULON_UNPOISON(slab.base, slab.bytes);
    os::UnmapPages(slab.base, slab.bytes);
    slabs_.erase(slabs_.begin() + static_cast<std::ptrdiff_t>(s));
    slabBytes_ -= slab.bytes;
    released += slab.bytes;
    if (newest) {
      next_ = nullptr;
      rest_ = 0;
    }
  }
  return released;
}

std::size_t TkvImageArena::WaitingBytes() const {
  std::size_t bytes = 0;
  for (const Waiting& list : waiting_) bytes += list.images.size() * list.size;
  return bytes;
}

}  // namespace tabulon
