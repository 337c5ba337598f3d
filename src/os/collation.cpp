/*
 * Orders Windows-1252 and UTF-16 texts by the rules of an ICU collator, with a quick path for
 * ASCII. Create opens the collator, refuses unknown locales, sets the strength and then lets
 * ComputeShortcut decide whether single ASCII characters can be ranked on their own. If they can,
 * Compare first walks both texts through the rank table and turns to ICU only when that walk
 * cannot decide. Windows-1252 texts reach ICU through stack buffers or, when long, through an
 * iterator over the original bytes. The comparison methods only read what Create has set up.
 */
#include "os/collation.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include <unicode/ucol.h>
#include <unicode/uiter.h>
#include <unicode/uloc.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>

#include "os/code_page.h"

namespace tabulon::os {

namespace {

// Texts up to this many characters are converted on the stack; keys are
// never longer.
constexpr std::size_t kStackChars = 1024;
// Lies outside the -1, 0 and 1 of a real result, so Compare can tell it apart and must not return
// it.
constexpr int kUndecided = 2;

// Windows-1252 to UTF-16, one code unit per byte.
constexpr std::array<UChar, 256> MakeCp1252Table() {
  constexpr UChar high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                              0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::array<UChar, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<UChar>(i >= 0x80 && i < 0xA0 ? high[i - 0x80] : i);
  return t;
}
constexpr std::array<UChar, 256> kCp1252 = MakeCp1252Table();

int Sign(UCollationResult r) { return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0); }

// ICU takes 32-bit lengths. A text longer than INT32_MAX units is compared by its first INT32_MAX
// units only.
int32_t ClampLength(std::size_t n) { return static_cast<int32_t>(std::min<std::size_t>(n, INT32_MAX)); }

// A UCharIterator that reads Windows-1252 bytes as UTF-16 without
// converting them first, for texts too long for the stack buffers.
struct Cp1252Iterator {
  // The bytes are read as unsigned, so 0x80 and above index the upper half of the table. There is
  // no range check here; callers test the index against start and limit first.
  static UChar32 Map(const UCharIterator* it, int32_t i) {
    return kCp1252[static_cast<const std::uint8_t*>(it->context)[i]];
  }
  static int32_t GetIndex(UCharIterator* it, UCharIteratorOrigin origin) {
    switch (origin) {
      case UITER_START: return it->start;
      case UITER_CURRENT: return it->index;
      case UITER_LIMIT: return it->limit;
      case UITER_ZERO: return 0;
      case UITER_LENGTH: return it->length;
    }
    return 0;
  }
  // The sum is made in 64 bits so that index plus delta cannot overflow, then clamped to the text.
  // With index 3, limit 5 and delta 10 the iterator stops at 5.
  static int32_t Move(UCharIterator* it, int32_t delta, UCharIteratorOrigin origin) {
    std::int64_t pos = 0;
    switch (origin) {
      case UITER_START: pos = it->start; break;
      case UITER_CURRENT: pos = it->index; break;
      case UITER_LIMIT: pos = it->limit; break;
      case UITER_ZERO: pos = 0; break;
      case UITER_LENGTH: pos = it->length; break;
    }
    pos = std::clamp<std::int64_t>(pos + delta, it->start, it->limit);
    it->index = static_cast<int32_t>(pos);
    return it->index;
  }
  static UBool HasNext(UCharIterator* it) { return it->index < it->limit; }
  static UBool HasPrevious(UCharIterator* it) { return it->index > it->start; }
  static UChar32 Current(UCharIterator* it) { return it->index < it->limit ? Map(it, it->index) : U_SENTINEL; }
  // Next reads and then steps, while Previous steps and then reads, so a Previous right after a
  // Next returns the same unit. At either end they return U_SENTINEL and leave the index where it
  // is.
  static UChar32 Next(UCharIterator* it) { return it->index < it->limit ? Map(it, it->index++) : U_SENTINEL; }
  static UChar32 Previous(UCharIterator* it) { return it->index > it->start ? Map(it, --it->index) : U_SENTINEL; }
  static int32_t Reserved(UCharIterator*, int32_t) { return 0; }
  static uint32_t GetState(const UCharIterator* it) { return static_cast<uint32_t>(it->index); }
  static void SetState(UCharIterator* it, uint32_t state, UErrorCode* error) {
    if (U_FAILURE(*error)) return;
    // A state equal to limit is valid: it is the position after the last unit, as GetState reports
    // it at the end of the text.
    if (state > static_cast<uint32_t>(it->limit)) {
      *error = U_INDEX_OUTOFBOUNDS_ERROR;
      return;
    }
    it->index = static_cast<int32_t>(state);
  }

  // Keeps a pointer to the bytes, not a copy, so the text must outlive the iterator.
  static void Init(UCharIterator& it, std::string_view text) {
    std::memset(&it, 0, sizeof it);
    it.context = text.data();
    it.length = ClampLength(text.size());
    it.start = 0;
    it.index = 0;
    it.limit = it.length;
    it.getIndex = GetIndex;
    it.move = Move;
    it.hasNext = HasNext;
    it.hasPrevious = HasPrevious;
    it.current = Current;
    it.next = Next;
    it.previous = Previous;
    it.reservedFn = Reserved;
    it.getState = GetState;
    it.setState = SetState;
  }
};

}  // namespace

struct TkvCollator::Impl {
  UCollator* collator = nullptr;
  std::string locale;
  TkvCollationStrength strength = TkvCollationStrength::Tertiary;
  // True only after ComputeShortcut has filled rank; until then the table is all zeros and must
  // not be used.
  bool shortcut = false;
  // Rank of each ASCII character's primary weight; 0 for a character that
  // is ignorable at the primary level.
  std::array<std::uint16_t, 128> rank{};

  // Also closes the collator when Create gives up after opening it, as the Impl is then destroyed
  // with its unique_ptr.
  ~Impl() {
    if (collator) ucol_close(collator);
  }

  // Decides a comparison of ASCII texts at the primary level, or answers
  // kUndecided (a non-ASCII character, or equal primaries).
  template <typename Char>
  int Shortcut(std::basic_string_view<Char> a, std::basic_string_view<Char> b) const {
    // i and j advance separately because each text skips its own primary-ignorable characters. For
    // "ab" and "abc" the first two ranks match, then a is at its end while b still has a ranked
    // character, so the result is -1.
    std::size_t i = 0, j = 0;
    for (;;) {
      for (; i < a.size(); ++i) {
        // Where char is signed, a byte such as 0xE9 would otherwise be negative, pass the test
        // below and index before the start of rank.
        const auto c = static_cast<std::make_unsigned_t<Char>>(a[i]);
        if (c >= 0x80) return kUndecided;
        if (rank[c] != 0) break;
      }
      for (; j < b.size(); ++j) {
        const auto c = static_cast<std::make_unsigned_t<Char>>(b[j]);
        if (c >= 0x80) return kUndecided;
        if (rank[c] != 0) break;
      }
      const bool endA = i == a.size();
      const bool endB = j == b.size();
      // Identical texts are equal at every strength. Others with the same primaries, such as "a"
      // and "A", may still differ at a lower level, which the ranks do not hold.
      if (endA && endB) return a == b ? 0 : kUndecided;
      if (endA) return -1;
      if (endB) return 1;
      const auto ra = rank[static_cast<std::make_unsigned_t<Char>>(a[i])];
      const auto rb = rank[static_cast<std::make_unsigned_t<Char>>(b[j])];
      // The first primary difference outweighs whatever follows, so the rest of the texts,
      // including any non-ASCII character, need not be read.
      if (ra != rb) return ra < rb ? -1 : 1;
      ++i;
      ++j;
    }
  }

  int Icu(std::string_view a, std::string_view b) const {
    UErrorCode status = U_ZERO_ERROR;
    // Both texts must fit, since the two buffers are filled and passed to ICU together. One long
    // text sends the pair to the iterators.
    if (a.size() <= kStackChars && b.size() <= kStackChars) {
      UChar ua[kStackChars];
      UChar ub[kStackChars];
      for (std::size_t i = 0; i < a.size(); ++i) ua[i] = kCp1252[static_cast<std::uint8_t>(a[i])];
      for (std::size_t i = 0; i < b.size(); ++i) ub[i] = kCp1252[static_cast<std::uint8_t>(b[i])];
      return Sign(ucol_strcoll(collator, ua, static_cast<int32_t>(a.size()), ub, static_cast<int32_t>(b.size())));
    }
    UCharIterator ia;
    UCharIterator ib;
    Cp1252Iterator::Init(ia, a);
    Cp1252Iterator::Init(ib, b);
    UCollationResult r = ucol_strcollIter(collator, &ia, &ib, &status);
    // The iterators cannot fail; a failure here would be a broken collator.
    return U_SUCCESS(status) ? Sign(r) : (a < b ? -1 : (a == b ? 0 : 1));
  }

  int Icu(std::u16string_view a, std::u16string_view b) const {
    return Sign(ucol_strcoll(collator, reinterpret_cast<const UChar*>(a.data()), ClampLength(a.size()),
                             reinterpret_cast<const UChar*>(b.data()), ClampLength(b.size())));
  }

  // Whether some string of the set could change how an ASCII character
  // collates in a text whose characters up to it are all ASCII (the
  // shortcut gives up at the first other character): a contraction that
  // starts with ASCII, or, in a set with prefixes, a context mapping whose
  // prefix and character are all ASCII. A prefix mapping of a non-ASCII
  // character ("l" + middle dot) does not matter.
  static bool TouchesAscii(const USet* set, bool wholeString, UErrorCode& status) {
    // Items are either ranges of single characters, for which the length is 0, or strings. The
    // loop also ends when ICU reports an error, and the caller must look at status before trusting
    // a false result.
    for (int32_t i = 0; U_SUCCESS(status) && i < uset_getItemCount(set); ++i) {
      UChar32 start = 0, end = 0;
      UChar buffer[64];
      const int32_t length = uset_getItem(set, i, &start, &end, buffer, 64, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        // The overflow is answered here, so it is cleared; left set, ComputeShortcut would report
        // it as a failure and Create would refuse the locale.
        status = U_ZERO_ERROR;
        return true;  // an unusually long string: assume the worst
      }
      if (length == 0 && start < 0x80) return true;
      if (length > 0) {
        const UChar* first = buffer;
        // For plain contractions the first unit decides: "ch" counts because "c" is ASCII. With
        // prefixes the whole string must be ASCII to count.
        const UChar* last = wholeString ? buffer + length : buffer + 1;
        if (std::all_of(first, last, [](UChar c) { return c < 0x80; })) return true;
      }
    }
    return false;
  }

  // Returns false without an error when the collator is usable but the shortcut is not. Create
  // treats a filled error as fatal, so error is set only when the listing itself fails.
  bool ComputeShortcut(std::string& error) {
    UErrorCode status = U_ZERO_ERROR;
    // Numeric collation compares runs of digits by value, placing "9" before "10", which ranks of
    // single characters cannot express.
    if (ucol_getAttribute(collator, UCOL_NUMERIC_COLLATION, &status) == UCOL_ON) return false;
    USet* contractions = uset_openEmpty();
    USet* withPrefixes = uset_openEmpty();
    USet* expansions = uset_openEmpty();
    ucol_getContractionsAndExpansions(collator, contractions, expansions, false, &status);
    ucol_getContractionsAndExpansions(collator, withPrefixes, nullptr, true, &status);
    bool ascii = TouchesAscii(contractions, false, status) || TouchesAscii(withPrefixes, true, status);
    // A character that expands yields several collation elements, so one rank could not stand for
    // it.
    for (UChar32 c = 0; c < 0x80 && !ascii; ++c) {
      if (uset_contains(expansions, c)) ascii = true;
    }
    uset_close(contractions);
    uset_close(withPrefixes);
    uset_close(expansions);
    // Checked only after the three sets are closed, so they are released on failure too.
    if (U_FAILURE(status)) {
      error = std::string("cannot list the collator's contractions: ") + u_errorName(status);
      return false;
    }
    if (ascii) return false;

    // The primary part of a sort key runs up to the first level separator.
    std::vector<std::vector<std::uint8_t>> primaries(128);
    for (int c = 0; c < 128; ++c) {
      const UChar ch = static_cast<UChar>(c);
      std::uint8_t key[64];
      const int32_t length = ucol_getSortKey(collator, &ch, 1, key, sizeof key);
      // ICU returns the length it needs even when the key does not fit, so a length above the
      // buffer size means a truncated key. The shortcut is then given up without an error.
      if (length <= 0 || length > static_cast<int32_t>(sizeof key)) return false;
      const std::uint8_t* begin = key;
      const std::uint8_t* end = std::find(begin, begin + length, std::uint8_t{1});
      // A key with no level separator ends its primary part at the terminating zero instead. An
      // ignorable character has nothing before the separator or the zero, which leaves its entry
      // empty.
      if (end == begin + length) end = std::find(begin, begin + length, std::uint8_t{0});
      primaries[c].assign(begin, end);
    }
    std::vector<std::vector<std::uint8_t>> distinct;
    for (auto& p : primaries) {
      if (!p.empty()) distinct.push_back(p);
    }
    // Vectors compare byte by byte, as sort keys do, so the sorted order is the primary order.
    // Removing duplicates gives characters with equal primaries, such as "a" and "A", the same
    // rank.
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (int c = 0; c < 128; ++c) {
      if (primaries[c].empty()) {
        rank[c] = 0;
      } else {
        auto at = std::lower_bound(distinct.begin(), distinct.end(), primaries[c]);
        // The added 1 keeps 0 free for ignorable characters: the lowest primary gets rank 1. There
        // are at most 128 distinct primaries, so the value fits in 16 bits.
        rank[c] = static_cast<std::uint16_t>(at - distinct.begin() + 1);
      }
    }
    return true;
  }
};

TkvCollator::TkvCollator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TkvCollator::~TkvCollator() = default;

std::unique_ptr<TkvCollator> TkvCollator::Create(const std::string& locale, TkvCollationStrength strength,
                                                 std::string& error) {
  error.clear();
  // An empty name would give ICU's root order and a null one the
  // environment's locale; both are refused.
  if (locale.empty()) {
    error = "no collation locale given";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->locale = locale;
  impl->strength = strength;
  UErrorCode status = U_ZERO_ERROR;
  impl->collator = ucol_open(locale.c_str(), &status);
  if (U_FAILURE(status) || !impl->collator) {
    error = "cannot open the collator for locale \"" + locale + "\": " + u_errorName(status);
    return nullptr;
  }
  // ICU falls back to the root order for a name it has no data for, and reports that as a warning,
  // which U_FAILURE lets through. The locale actually found has to be compared with the one asked
  // for.
  const char* valid = ucol_getLocaleByType(impl->collator, ULOC_VALID_LOCALE, &status);
  char language[ULOC_LANG_CAPACITY] = {};
  UErrorCode langStatus = U_ZERO_ERROR;
  uloc_getLanguage(locale.c_str(), language, sizeof language, &langStatus);
  // These names ask for the root order themselves, so ending up at "root" is no sign of an unknown
  // locale.
  const bool wantsRoot = std::strcmp(language, "") == 0 || std::strcmp(language, "root") == 0 ||
                         std::strcmp(language, "und") == 0;
  if (U_FAILURE(status) || !valid || (std::strcmp(valid, "root") == 0 && !wantsRoot)) {
    error = "unknown collation locale \"" + locale + "\"";
    return nullptr;
  }
  const UColAttributeValue value = strength == TkvCollationStrength::Primary     ? UCOL_PRIMARY
                                   : strength == TkvCollationStrength::Secondary ? UCOL_SECONDARY
                                                                                  : UCOL_TERTIARY;
  // Set before ComputeShortcut, so that the sort keys it reads come from the collator in its final
  // state.
  ucol_setStrength(impl->collator, value);
  impl->shortcut = impl->ComputeShortcut(error);
  // A false shortcut with an empty error still gives a working collator that sends each comparison
  // to ICU.
  if (!error.empty()) return nullptr;
  return std::make_unique<TkvCollator>(std::move(impl));
}

// ICU treats case as a tertiary difference and accents as a secondary one, so stopping at the
// secondary level ignores case but keeps accents apart.
std::unique_ptr<TkvCollator> TkvCollator::CreateCaseInsensitive(const std::string& locale, std::string& error) {
  return Create(locale, TkvCollationStrength::Secondary, error);
}

// The shortcut settles most plain differences without converting either text; an undecided pair is
// compared again from the start by ICU.
int TkvCollator::Compare(std::string_view a, std::string_view b) const {
  if (impl_->shortcut) {
    const int r = impl_->Shortcut(a, b);
    if (r != kUndecided) return r;
  }
  return impl_->Icu(a, b);
}

int TkvCollator::Compare(std::u16string_view a, std::u16string_view b) const {
  if (impl_->shortcut) {
    const int r = impl_->Shortcut(a, b);
    if (r != kUndecided) return r;
  }
  return impl_->Icu(a, b);
}

// Goes to ICU even when the shortcut is on, so its result can be set beside that of Compare for
// the same texts.
int TkvCollator::CompareWithoutShortcut(std::string_view a, std::string_view b) const { return impl_->Icu(a, b); }

int TkvCollator::CompareWithoutShortcut(std::u16string_view a, std::u16string_view b) const {
  return impl_->Icu(a, b);
}

// False is a normal state, for instance with numeric collation, and affects only how Compare gets
// its result.
bool TkvCollator::HasAsciiShortcut() const { return impl_->shortcut; }
const std::string& TkvCollator::Locale() const { return impl_->locale; }
TkvCollationStrength TkvCollator::Strength() const { return impl_->strength; }

// Describes the opened collator, not just the ICU library, as dotted numbers. An order stored
// under one version may not match comparisons made under another.
std::string TkvCollator::Version() const {
  UVersionInfo info;
  ucol_getVersion(impl_->collator, info);
  char text[U_MAX_VERSION_STRING_LENGTH] = {};
  u_versionToString(info, text);
  return text;
}

}  // namespace tabulon::os
