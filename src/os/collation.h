// Locale-aware comparison of texts (keys, filters, sorting, SQL) through an
// ICU collator.
//
// The locale and strength are always given by the caller, from a setting
// pinned per installation: index order is stored in files, so the order must
// never follow the environment of whoever starts the server. Version()
// tells the collator's data version, which callers can record to notice an
// ICU update that changed the order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tabulon::os {

enum class TkvCollationStrength : std::uint8_t {
  Primary,    // base letters only ("a" == "á" == "A")
  Secondary,  // plus accents; the case-insensitive comparison ("a" == "A")
  Tertiary,   // plus case ("a" < "A" < "b")
};

// An opened collator. Compare may be called from any number of threads at
// once; a comparison takes no heap memory of its own (texts are converted
// in fixed stack buffers, longer ones read through an iterator). ICU itself
// stays on its stack buffers except for long stretches (about 40 collation
// elements) that are equal at the primary level and made of characters
// outside its Latin fast path, where it may grow an internal buffer.
class TkvCollator {
 public:
  // Opens the collator of locale ("en_US", "da_DK", ICU keywords allowed)
  // at the given strength. Null with a text in error when the name is
  // empty, unknown to ICU (it would fall back to the root order), or the
  // collator cannot be opened.
  static std::unique_ptr<TkvCollator> Create(const std::string& locale, TkvCollationStrength strength,
                                             std::string& error);
  // The same locale at secondary strength: equal except for case.
  static std::unique_ptr<TkvCollator> CreateCaseInsensitive(const std::string& locale, std::string& error);

  ~TkvCollator();
  TkvCollator(const TkvCollator&) = delete;
  TkvCollator& operator=(const TkvCollator&) = delete;

  // -1, 0 or 1. The first form takes Windows-1252 texts.
  int Compare(std::string_view a, std::string_view b) const;
  int Compare(std::u16string_view a, std::u16string_view b) const;

  // The same answer without the ASCII shortcut (tests compare the two).
  int CompareWithoutShortcut(std::string_view a, std::string_view b) const;
  int CompareWithoutShortcut(std::u16string_view a, std::u16string_view b) const;
  // True when the locale lets pure-ASCII comparisons be decided by
  // precomputed primary weights (no contraction or expansion starts with
  // an ASCII character, no numeric ordering).
  bool HasAsciiShortcut() const;

  const std::string& Locale() const;
  TkvCollationStrength Strength() const;
  // The collator's version as "a.b.c.d".
  std::string Version() const;

  // Only Create can make the Impl this takes.
  struct Impl;
  explicit TkvCollator(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tabulon::os
