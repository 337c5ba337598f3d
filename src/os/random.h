// Random bytes from the kernel (getrandom), for the seeds of the
// connections' scramblers.
#pragma once

#include <cstddef>
#include <span>

namespace tabulon::os {

// Fills out from the kernel's random source, waiting for it to be seeded
// only at boot. False (out unspecified) when the kernel refuses.
bool FillRandom(std::span<std::byte> out);

}  // namespace tabulon::os
