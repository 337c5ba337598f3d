// The sized allocator engine objects take their memory from.
//
// Requests are sorted into size classes: up to 1024 bytes in steps of 32
// (classes 0 to 31), up to 16384 bytes in steps of 256 (classes 32 to 91),
// and anything larger is a plain heap request. The caller always hands back
// the size it allocated with, so the class of a block is known without a
// header. This build backs every class with the heap (a block of the class's
// full item size), which keeps the interface and the class mapping, including
// resizes that stay inside one class without moving.
#pragma once

#include <cstddef>

namespace tabulon {

class TkvMemoryPool {
 public:
  // Number of size classes.
  static constexpr int kPoolCount = 92;
  // Largest request served by a size class; larger ones go to the heap.
  static constexpr std::size_t kLargestItem = 16384;

  // Size class of a request: (size - 1) / 32 up to 1024 bytes,
  // (size - 1) / 256 + 28 up to 16384 bytes; -1 for larger requests and for
  // a request of 0 bytes.
  static int PoolIndexForSize(std::size_t size);
  // Bytes an item of the class holds: 32, 64, ..., 1024, 1280, ..., 16384.
  static std::size_t ItemSize(int poolIndex);
  // Bytes really reserved for a request of size (the class's item size, or
  // size itself above 16384).
  static std::size_t ReservedSize(std::size_t size);

  // Memory for size bytes (null for 0). Raises std::bad_alloc when the heap
  // is exhausted. Safe for concurrent use.
  static void* Allocate(std::size_t size);
  // As Allocate, with every byte zero.
  static void* AllocateZeroed(std::size_t size);
  // Gives memory back; size must be the size it was allocated (or last
  // resized) with. A null pointer is ignored.
  static void Free(void* p, std::size_t size);
  // Changes the size of an allocation: a null p allocates, a new size of 0
  // frees and answers null. Inside one size class nothing moves; otherwise
  // the smaller of the two sizes is copied to the new place.
  static void* Resize(void* p, std::size_t oldSize, std::size_t newSize);
  // Releases blocks no item uses any more; answers how many went. With the
  // heap behind every class there are never such blocks, so this is 0.
  static std::size_t Sweep();

  // Items currently handed out by a size class (for tests and statistics).
  static std::size_t ItemsInUse(int poolIndex);
};

}  // namespace tabulon
