// Memory taken from the operating system in large pieces.
#pragma once

#include <cstddef>

namespace tabulon::os {

// bytes of zeroed, writable memory, page-aligned, with every page already
// backed: the system fills them in one call instead of one fault per page on
// first touch. Throws std::bad_alloc when the system refuses.
void* MapPopulatedPages(std::size_t bytes);

// Gives back memory from MapPopulatedPages (the same bytes).
void UnmapPages(void* memory, std::size_t bytes) noexcept;

}  // namespace tabulon::os
