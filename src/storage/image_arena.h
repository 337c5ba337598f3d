// TkvImageArena: where a buffer manager's block images live.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tabulon {

class TkvImageArena;

// Gives an image back to the arena it came from.
struct TkvImageReturn {
  TkvImageArena* arena = nullptr;
  std::uint32_t size = 0;
  void operator()(std::byte* image) const noexcept;
};

// A block image owned by one holder; destroying it returns it to its arena.
using TkvImage = std::unique_ptr<std::byte[], TkvImageReturn>;

// Block images carved from slabs the system fills in one call, so a cache
// that grows pays one call per slab instead of a page fault per image on its
// first touch. An image given back waits for the next one of its size; the
// slabs stay until the arena goes, so the arena holds what its manager
// held at most. Not thread-safe: its manager uses it under its padlock. The
// arena must outlive every image it handed out.
class TkvImageArena {
 public:
  TkvImageArena() = default;
  TkvImageArena(const TkvImageArena&) = delete;
  TkvImageArena& operator=(const TkvImageArena&) = delete;
  ~TkvImageArena();

  // An image of size bytes; its content is undefined.
  TkvImage Take(std::uint32_t size);
  void Give(std::byte* image, std::uint32_t size) noexcept;

  // Gives back to the system every slab whose images all wait for reuse;
  // answers the bytes given back.
  std::size_t ReleaseUnused() noexcept;

  // Bytes of the slabs, and of the images waiting in them.
  std::size_t SlabBytes() const { return slabBytes_; }
  std::size_t WaitingBytes() const;

 private:
  struct Slab {
    std::byte* base = nullptr;
    std::size_t bytes = 0;
  };
  struct Waiting {
    std::uint32_t size = 0;
    std::vector<std::byte*> images;
  };

  std::vector<Slab> slabs_;
  std::vector<Waiting> waiting_;  // one list per image size in use; few sizes
  std::byte* next_ = nullptr;     // the unused rest of the newest slab
  std::size_t rest_ = 0;
  std::size_t slabBytes_ = 0;
};

}  // namespace tabulon
