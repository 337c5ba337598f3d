/*
 * Gets zeroed pages through an anonymous private mapping and gives them back; the caller keeps the
 * size, which unmapping needs again.
 */
#include "os/memory.h"

#include <sys/mman.h>

#include <new>

namespace tabulon::os {

void* MapPopulatedPages(std::size_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return memory;
}

void UnmapPages(void* memory, std::size_t bytes) noexcept {
  if (memory != nullptr) munmap(memory, bytes);
}

}  // namespace tabulon::os
