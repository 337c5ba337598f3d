// Block scrambling: every block but block 0 of a scrambled file passes
// through an exclusive-or with a 4096-byte pad on its way to and from disk.
// The operation is its own inverse. Scrambling hides data from casual view;
// it is not encryption.
//
// Two pads exist, the second for the server's configuration tables. Each is
// filled from an additive lagged generator whose starting words come from
// four linear congruential generators seeded by the installation's storage
// settings, so a file is readable only with the seeds it was written with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tabulon {

inline constexpr std::size_t kScramblePadSize = 4096;
using TkvScramblePad = std::array<std::byte, kScramblePadSize>;

// Fills a pad from the four seeds (the generator described above).
TkvScramblePad BuildScramblePad(const std::array<std::uint32_t, 4>& seeds);

// The pad of the settings in force (StorageSettings()); built on first use
// and rebuilt after RefreshScramblePads. Thread-safe.
const TkvScramblePad& ScramblePad(bool secondPad);
// Rebuilds both pads from the settings in force; call after
// SetStorageSettings when files may already have been scrambled with others.
void RefreshScramblePads();

// Whether the files of a table use the second pad: those of the server's
// configuration tables "KVSINFO", "KVSALIAS", "KVSUSER" and "KVSINDEX" and
// of their save copies (the same names with "SAV" or "XXS" in place of
// "KVS"), known by the stem of the file name (folder and extension ignored)
// without regard to case. Opening a table and journal recovery both choose the pad
// by it, so a recovered block is scrambled as the table will read it.
bool UsesSecondPad(std::string_view fileName);

// Scrambles or unscrambles (the same thing) a block in place. offset is the
// block's byte offset in its file; the pad position starts at
// (4096 - ((low 32 bits of offset / 256) & 0xFF0)) mod 4096 and moves 16
// bytes per 16 bytes of the block. block.size() must be a multiple of 16.
void ScrambleBlock(std::span<std::byte> block, std::uint64_t offset, bool secondPad);
// As ScrambleBlock, from source into target (same size), leaving source as
// it is; used for writes so that the cached image stays plain.
void ScrambleCopy(std::span<const std::byte> source, std::span<std::byte> target, std::uint64_t offset,
                  bool secondPad);

}  // namespace tabulon
