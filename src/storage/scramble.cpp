#include "storage/scramble.h"

#include <mutex>

#include "base/exceptions.h"
#include "storage/storage_settings.h"

namespace tabulon {

namespace {

// Four classic 32-bit linear congruential generators; each contributes a
// byte lane of every starting word, so no single weak low bit pattern of one
// generator decides a whole word.
struct TkvLcg {
  std::uint32_t state;
  std::uint32_t multiplier;
  std::uint32_t increment;
  std::uint32_t Next() {
    state = state * multiplier + increment;
    return state;
  }
};

std::uint32_t RotateLeft(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Additive lagged generator x[n] = x[n-24] + x[n-55] (mod 2^32): the two
// words added lie 31 positions apart in the ring of 55.
class TkvLaggedGenerator {
 public:
  explicit TkvLaggedGenerator(const std::array<std::uint32_t, 4>& seeds) {
    TkvLcg lcgs[4] = {{seeds[0], 1664525u, 1013904223u},
                      {seeds[1], 22695477u, 1u},
                      {seeds[2], 1103515245u, 12345u},
                      {seeds[3], 134775813u, 1u}};
    for (auto& word : words_) {
      word = lcgs[0].Next() ^ RotateLeft(lcgs[1].Next(), 8) ^ RotateLeft(lcgs[2].Next(), 16) ^
             RotateLeft(lcgs[3].Next(), 24);
    }
    // The generator's period needs at least one odd starting word.
    words_[0] |= 1u;
    for (int i = 0; i < 55; ++i) Step();
  }

  std::uint32_t Step() {
    words_[j_] += words_[k_];
    const std::uint32_t out = words_[j_];
    j_ = j_ == 54 ? 0 : j_ + 1;
    k_ = k_ == 54 ? 0 : k_ + 1;
    return out;
  }

 private:
  std::array<std::uint32_t, 55> words_{};
  int j_ = 0;
  int k_ = 31;
};

struct TkvPads {
  std::mutex mutex;
  bool built = false;
  TkvScramblePad first{};
  TkvScramblePad second{};
};

TkvPads& Pads() {
  static TkvPads pads;
  return pads;
}

void BuildLocked(TkvPads& pads) {
  pads.first = BuildScramblePad(StorageSettings().firstPadSeeds);
  pads.second = BuildScramblePad(StorageSettings().secondPadSeeds);
  pads.built = true;
}

std::size_t PadStart(std::uint64_t offset) {
  const auto low = static_cast<std::uint32_t>(offset);
  return (kScramblePadSize - ((low / 256) & 0xFF0u)) % kScramblePadSize;
}

}  // namespace

TkvScramblePad BuildScramblePad(const std::array<std::uint32_t, 4>& seeds) {
  TkvLaggedGenerator generator(seeds);
  TkvScramblePad pad{};
  for (std::size_t i = 0; i < pad.size(); i += 2) {
    // The high half: the low bits of an additive generator have short periods.
    const std::uint32_t v = generator.Step();
    pad[i] = static_cast<std::byte>(v >> 16);
    pad[i + 1] = static_cast<std::byte>(v >> 24);
  }
  return pad;
}

const TkvScramblePad& ScramblePad(bool secondPad) {
  TkvPads& pads = Pads();
  std::lock_guard lock(pads.mutex);
  if (!pads.built) BuildLocked(pads);
  return secondPad ? pads.second : pads.first;
}

void RefreshScramblePads() {
  TkvPads& pads = Pads();
  std::lock_guard lock(pads.mutex);
  BuildLocked(pads);
}

bool UsesSecondPad(std::string_view fileName) {
  const auto slash = fileName.find_last_of('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const auto dot = fileName.find('.');
  const std::string_view stem = fileName.substr(0, dot);
  // A configuration table is saved as a new copy "XXS..." that is renamed
  // to "KVS..." while the old one waits as "SAV...", so all three names
  // must read and write with the same pad.
  auto equalsUpper = [](std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < upper.size(); ++i) {
      char c = text[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != upper[i]) return false;
    }
    return true;
  };
  if (stem.size() < 3) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!equalsUpper(prefix, "KVS") && !equalsUpper(prefix, "SAV") && !equalsUpper(prefix, "XXS")) return false;
  const std::string_view rest = stem.substr(3);
  return equalsUpper(rest, "INFO") || equalsUpper(rest, "ALIAS") || equalsUpper(rest, "USER") ||
         equalsUpper(rest, "INDEX");
}

void ScrambleCopy(std::span<const std::byte> source, std::span<std::byte> target, std::uint64_t offset,
                  bool secondPad) {
  if (source.size() != target.size() || source.size() % 16 != 0) {
    RaiseInternalError("ScrambleCopy: block size is not a multiple of 16 or sizes differ");
  }
  const TkvScramblePad& pad = ScramblePad(secondPad);
  std::size_t pos = PadStart(offset);
  for (std::size_t i = 0; i < source.size(); i += 16) {
    for (std::size_t b = 0; b < 16; ++b) target[i + b] = source[i + b] ^ pad[pos + b];
    pos += 16;
    if (pos == kScramblePadSize) pos = 0;
  }
}

void ScrambleBlock(std::span<std::byte> block, std::uint64_t offset, bool secondPad) {
  ScrambleCopy(block, block, offset, secondPad);
}

}  // namespace tabulon
