/*
 * Serves sized requests from the C heap, rounding those up to 16384 bytes to their class's item
 * size and counting them per class. The class is worked out again from the caller's size on each
 * call, so Free and Resize depend on the size the block was last given.
 */
#include "base/memory_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tabulon {
namespace {

constexpr std::size_t kSmallStep = 32;
constexpr std::size_t kLargeStep = 256;
constexpr std::size_t kLargestSmall = 1024;
constexpr int kLargeIndexOffset = 28;

std::array<std::atomic<std::size_t>, TkvMemoryPool::kPoolCount> g_inUse{};

void* HeapAllocate(std::size_t bytes, bool zeroed) {
  void* p = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

int TkvMemoryPool::PoolIndexForSize(std::size_t size) {
  if (size == 0 || size > kLargestItem) return -1;
  if (size <= kLargestSmall) return static_cast<int>((size - 1) / kSmallStep);
  // 1025 bytes give 1024 / 256 = 4, plus 28 is class 32, the one after class 31 for 1024 bytes.
  return static_cast<int>((size - 1) / kLargeStep) + kLargeIndexOffset;
}

std::size_t TkvMemoryPool::ItemSize(int poolIndex) {
  if (poolIndex < 0 || poolIndex >= kPoolCount) return 0;
  if (poolIndex < 32) return (static_cast<std::size_t>(poolIndex) + 1) * kSmallStep;
  // Undoes the large-class formula: class 32 gives 8192 - 6912 = 1280, class 91 gives 23296 - 6912
  // = 16384.
  return static_cast<std::size_t>(poolIndex) * kLargeStep - 6912;
}

std::size_t TkvMemoryPool::ReservedSize(std::size_t size) {
  const int index = PoolIndexForSize(size);
  return index < 0 ? size : ItemSize(index);
}

void* TkvMemoryPool::Allocate(std::size_t size) {
  if (size == 0) return nullptr;
  const int index = PoolIndexForSize(size);
  void* p = HeapAllocate(ReservedSize(size), false);
  // Counted only after the heap call, so a request that throws leaves the count as it was.
  if (index >= 0) g_inUse[index].fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* TkvMemoryPool::AllocateZeroed(std::size_t size) {
  if (size == 0) return nullptr;
  const int index = PoolIndexForSize(size);
  // The whole item is zeroed, so a later resize inside the class sees zeros.
  void* p = HeapAllocate(ReservedSize(size), true);
  if (index >= 0) g_inUse[index].fetch_add(1, std::memory_order_relaxed);
  return p;
}

void TkvMemoryPool::Free(void* p, std::size_t size) {
  if (p == nullptr) return;
  const int index = PoolIndexForSize(size);
  if (index >= 0) g_inUse[index].fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

void* TkvMemoryPool::Resize(void* p, std::size_t oldSize, std::size_t newSize) {
  if (p == nullptr) return Allocate(newSize);
  if (newSize == 0) {
    Free(p, oldSize);
    return nullptr;
  }
  const int oldIndex = PoolIndexForSize(oldSize);
  const int newIndex = PoolIndexForSize(newSize);
  // The block already has the full item size: 40 and 60 bytes are both class 1, which holds 64.
  if (oldIndex >= 0 && oldIndex == newIndex) return p;
  if (oldIndex < 0 && newIndex < 0) {
    void* moved = std::realloc(p, newSize);
    // A failed realloc leaves p valid, so the caller still owns it at its old size.
    if (moved == nullptr) throw std::bad_alloc();
    return moved;
  }
  // The block changes class or crosses the 16384 limit. Allocating before the Free keeps p intact
  // if this throws.
  void* moved = Allocate(newSize);
  std::memcpy(moved, p, std::min(oldSize, newSize));
  Free(p, oldSize);
  return moved;
}

std::size_t TkvMemoryPool::Sweep() { return 0; }

std::size_t TkvMemoryPool::ItemsInUse(int poolIndex) {
  if (poolIndex < 0 || poolIndex >= kPoolCount) return 0;
  return g_inUse[poolIndex].load(std::memory_order_relaxed);
}

}  // namespace tabulon
