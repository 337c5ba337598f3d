/*
 * Checks the ICU-backed collator: known orderings per locale and strength, refusal of unknown
 * locales, agreement of the ASCII shortcut with the full comparison, and use from several threads.
 * Random texts from fixed seeds feed the comparisons, so a failure can be repeated. The program
 * also replaces operator new and ICU's memory functions with counting versions. The heap test
 * opens its collators and builds its texts first, then compares the counters before and after the
 * comparisons.
 */
#include "os/collation.h"

#include <gtest/gtest.h>
#include <unicode/uclean.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>

#include "os/code_page.h"

// Every heap allocation of this test program is counted: operator new for
// our own code, ICU's memory functions for ICU's. ICU accepts its memory
// functions only before its first use, hence the static initialiser.
namespace {
// Atomic because the counting functions run on whichever thread allocates, and one test compares
// on four threads.
std::atomic<long> gNewCount{0};
std::atomic<long> gIcuCount{0};

void* IcuAlloc(const void*, size_t n) {
  ++gIcuCount;
  return std::malloc(n);
}
void* IcuRealloc(const void*, void* p, size_t n) {
  ++gIcuCount;
  return std::realloc(p, n);
}
void IcuFree(const void*, void* p) { std::free(p); }

UErrorCode InstallIcuCounter() {
  UErrorCode status = U_ZERO_ERROR;
  u_setMemoryFunctions(nullptr, IcuAlloc, IcuRealloc, IcuFree, &status);
  return status;
}
// The status is kept rather than checked here, because this runs before main; the heap test
// asserts it before it trusts the ICU count.
const UErrorCode gIcuCounterStatus = InstallIcuCounter();
}  // namespace

// The library's array and nothrow forms of new call this one by default, so they are counted too.
// A request for zero bytes must still yield a non-null pointer, hence malloc(1).
void* operator new(std::size_t n) {
  ++gNewCount;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replacement new takes its memory from malloc, so free is the match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tabulon::os {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. On failure the caller gets a null pointer.
std::unique_ptr<TkvCollator> Open(const std::string& locale, TkvCollationStrength strength) {
  std::string error;
  auto collator = TkvCollator::Create(locale, strength, error);
  EXPECT_TRUE(collator) << locale << ": " << error;
  return collator;
}

TEST(Collation, OrderFacts) {
  auto en = Open("en_US", TkvCollationStrength::Tertiary);
  // By byte value B (0x42) comes before a (0x61), so -1 here shows that letters are ordered before
  // case is looked at.
  EXPECT_EQ(en->Compare("a", "B"), -1);
  EXPECT_EQ(en->Compare("B", "c"), -1);
  EXPECT_EQ(en->Compare("a", "A"), -1);
  EXPECT_EQ(en->Compare("A", "a"), 1);
  EXPECT_EQ(en->Compare("abc", "abc"), 0);
  EXPECT_EQ(en->Compare("", "a"), -1);
  EXPECT_EQ(en->Compare("e", "\xE9"), -1);  // é in Windows-1252
  EXPECT_EQ(en->Compare("\xE9", "f"), -1);
  EXPECT_EQ(en->Compare(u"\u00E9", u"f"), -1);
  // Compares the two overloads with each other instead of fixing an order: byte 0x80 must be read
  // as the euro sign, not as U+0080.
  EXPECT_EQ(en->Compare("\x80", "\xE2"), en->Compare(u"\u20AC", u"\u00E2"));  // euro sign

  // Secondary strength ignores case but still tells accents apart; Primary, further down, ignores
  // both.
  auto ci = Open("en_US", TkvCollationStrength::Secondary);
  EXPECT_EQ(ci->Compare("a", "A"), 0);
  EXPECT_EQ(ci->Compare("Music", "MUSIC"), 0);
  EXPECT_EQ(ci->Compare("a", "\xE1"), -1);  // accents still count
  std::string error;
  auto ci2 = TkvCollator::CreateCaseInsensitive("en_US", error);
  ASSERT_TRUE(ci2);
  EXPECT_EQ(ci2->Strength(), TkvCollationStrength::Secondary);
  EXPECT_EQ(ci2->Compare(u"ABBA", u"abba"), 0);

  auto primary = Open("en_US", TkvCollationStrength::Primary);
  EXPECT_EQ(primary->Compare("a", "\xC1"), 0);

  auto da = Open("da_DK", TkvCollationStrength::Tertiary);
  // Danish treats aa as a form of å, which comes after z. The English collator gives the opposite
  // answer for the same texts below.
  EXPECT_EQ(da->Compare("aa", "z"), 1);
  EXPECT_EQ(da->Compare("\xE5", "z"), 1);    // å
  EXPECT_EQ(da->Compare("\xE6", "\xF8"), -1);  // æ before ø
  EXPECT_EQ(da->Compare("\xF8", "\xE5"), -1);  // ø before å
  EXPECT_EQ(en->Compare("aa", "z"), -1);

  auto de = Open("de_DE", TkvCollationStrength::Tertiary);
  EXPECT_EQ(de->Compare("\xC4pfel", "Birne"), -1);  // Äpfel
  EXPECT_EQ(de->Compare("Apfel", "\xC4pfel"), -1);
}

TEST(Collation, LocaleMustBeNamedAndKnown) {
  std::string error;
  EXPECT_FALSE(TkvCollator::Create("", TkvCollationStrength::Tertiary, error));
  EXPECT_FALSE(error.empty());
  // ICU by itself falls back to the root collation for a locale it does not know, so the refusal
  // has to come from Create. Root is accepted when it is asked for by name.
  EXPECT_FALSE(TkvCollator::Create("xx_YY", TkvCollationStrength::Tertiary, error));
  EXPECT_NE(error.find("xx_YY"), std::string::npos);
  auto en = TkvCollator::Create("en_US", TkvCollationStrength::Tertiary, error);
  ASSERT_TRUE(en);
  EXPECT_EQ(en->Locale(), "en_US");
  EXPECT_FALSE(en->Version().empty());
  EXPECT_TRUE(TkvCollator::Create("root", TkvCollationStrength::Tertiary, error));
}

// Random texts, mostly ASCII, often sharing a prefix and differing by case,
// a punctuation mark or a control character, so that comparisons go deep;
// now and then a Windows-1252 letter makes the shortcut give up.
std::string RandomAscii(std::mt19937& random) {
  // The NUL is added as a separate one-character string, since a NUL inside the literal would end
  // it there.
  static const std::string kAlphabet =
      "aAbBcCzZ09 -_.,'!~\t" + std::string(1, '\0') + "eEoOsStT";
  const int length = std::uniform_int_distribution<int>(0, 10)(random);
  std::string s;
  for (int i = 0; i < length; ++i) {
    if (random() % 64 == 0) {
      s.push_back(static_cast<char>(0x80 + random() % 128));
    } else if (random() % 8 == 0) {
      s.push_back(static_cast<char>(random() % 128));
    } else {
      s.push_back(kAlphabet[random() % kAlphabet.size()]);
    }
  }
  return s;
}

// Returns a text one small edit away from s. An empty text can only be appended to, because the
// other edits need a valid index and random() % 0 is undefined.
std::string Mutate(std::string s, std::mt19937& random) {
  if (s.empty() || random() % 4 == 0) return s + static_cast<char>(random() % 128);
  const std::size_t at = random() % s.size();
  switch (random() % 4) {
    // Flipping 0x20 changes the case of a letter, a (0x61) to A (0x41), and turns other characters
    // into something else, 1 (0x31) into the control character 0x11.
    case 0: s[at] = static_cast<char>(s[at] ^ 0x20); break;
    case 1: s.insert(at, 1, "-'. \x01"[random() % 5]); break;
    case 2: s.erase(at, 1); break;
    default: s[at] = static_cast<char>(random() % 128); break;
  }
  return s;
}

TEST(Collation, AsciiShortcutAgreesWithIcu) {
  struct Case {
    const char* locale;
    bool shortcut;
  };
  for (auto c : {Case{"en_US", true}, Case{"de_DE", true}, Case{"da_DK", false}, Case{"sv_SE", false}}) {
    for (auto strength :
         {TkvCollationStrength::Primary, TkvCollationStrength::Secondary, TkvCollationStrength::Tertiary}) {
      auto collator = Open(c.locale, strength);
      ASSERT_TRUE(collator);
      EXPECT_EQ(collator->HasAsciiShortcut(), c.shortcut) << c.locale;
      // Reseeded for each locale and strength, so that all twelve combinations see the same 8000
      // pairs.
      std::mt19937 random(7);
      for (int i = 0; i < 8000; ++i) {
        const std::string a = RandomAscii(random);
        const std::string b = random() % 2 ? Mutate(a, random) : RandomAscii(random);
        // The byte comparison without the shortcut is the reference. The normal path and both
        // UTF-16 paths must give the same sign.
        const int expected = collator->CompareWithoutShortcut(a, b);
        ASSERT_EQ(collator->Compare(a, b), expected) << c.locale << " \"" << a << "\" \"" << b << "\"";
        const std::u16string ua = Cp1252ToUtf16(a), ub = Cp1252ToUtf16(b);
        ASSERT_EQ(collator->Compare(ua, ub), expected) << c.locale;
        ASSERT_EQ(collator->CompareWithoutShortcut(ua, ub), expected) << c.locale;
      }
    }
  }
}

TEST(Collation, LongTextsCompareLikeShortOnes) {
  auto en = Open("en_US", TkvCollationStrength::Tertiary);
  std::mt19937 random(3);
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 1000 to 3999, and the bytes set below from 0x20 to 0xFF, so both ASCII and
    // Windows-1252 letters occur.
    std::string a(1000 + random() % 3000, 'x');
    for (auto& ch : a) ch = static_cast<char>(0x20 + random() % 0xE0);
    std::string b = a;
    b[random() % b.size()] = static_cast<char>(0x20 + random() % 0xE0);
    // Cutting b makes it a prefix of a, apart from the changed byte if that survives the cut.
    if (random() % 3 == 0) b.resize(random() % b.size());
    const int expected = en->Compare(Cp1252ToUtf16(a), Cp1252ToUtf16(b));
    ASSERT_EQ(en->Compare(a, b), expected) << a.size() << " " << b.size();
    // Negating works as a check because Compare returns exactly -1, 0 or 1.
    ASSERT_EQ(en->Compare(b, a), -expected);
  }
}

TEST(Collation, ComparisonTakesNoHeapMemory) {
  ASSERT_EQ(gIcuCounterStatus, U_ZERO_ERROR) << "ICU was used before the test could count its memory";
  // Opened before the counters are read, since creating a collator may allocate.
  std::vector<std::unique_ptr<TkvCollator>> collators;
  for (const char* locale : {"en_US", "da_DK", "de_DE"}) {
    collators.push_back(Open(locale, TkvCollationStrength::Tertiary));
    collators.push_back(Open(locale, TkvCollationStrength::Secondary));
  }
  // Keys as the engine builds them: Latin letters, digits and marks, up to
  // 1024 bytes, among them long texts equal but for case at the primary level.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::mt19937 random(11);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -.,'\xE6\xF8\xE5\xC6\xD8\xC5\xE9\xFC\xDF";
  for (int i = 0; i < 300; ++i) {
    std::string a(random() % 1025, ' ');
    for (auto& ch : a) ch = letters[random() % letters.size()];
    pairs.emplace_back(a, random() % 2 ? Mutate(a, random) : a + "x");
  }
  pairs.emplace_back(std::string(1024, 'a'), std::string(1024, 'A'));
  pairs.emplace_back(std::string(1024, '\xE5'), std::string(1024, '\xC5'));
  // The case difference sits in the first character, yet the rest must still be read, because a
  // later difference between letters would outrank it.
  pairs.emplace_back("A" + std::string(1023, 'a'), "a" + std::string(1023, 'a'));
  // Longer than the stack buffers: read through the iterator.
  const std::string longA(5000, 'q'), longB = std::string(4999, 'q') + "r";

  // From here to the last Compare the test itself must not allocate, or its own memory would be
  // counted.
  const long newBefore = gNewCount.load();
  const long icuBefore = gIcuCount.load();
  int sum = 0;
  for (auto& collator : collators) {
    for (auto& [a, b] : pairs) sum += collator->Compare(a, b) + collator->Compare(b, a);
  }
  // Taken before the long texts are compared. ICU's own allocations are checked for the pairs
  // only, while the check on operator new also covers the long texts.
  const long icuTypical = gIcuCount.load() - icuBefore;
  for (auto& collator : collators) sum += collator->Compare(longA, longB);
  // Printing sum also keeps the comparison results in use.
  EXPECT_EQ(gNewCount.load() - newBefore, 0) << sum;
  EXPECT_EQ(icuTypical, 0);
}

TEST(Collation, ConcurrentComparisonsAgree) {
  auto da = Open("da_DK", TkvCollationStrength::Tertiary);
  std::mt19937 random(5);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 2000; ++i) {
    // The å in the middle takes the text beyond ASCII, and Danish has no shortcut, so the threads
    // exercise the comparison through ICU.
    std::string a = RandomAscii(random) + "\xE5" + RandomAscii(random);
    pairs.emplace_back(a, Mutate(a, random));
  }
  std::vector<int> expected;
  // Computed on one thread before the others start; the threads then only read pairs and expected,
  // so those need no lock.
  for (auto& [a, b] : pairs) expected.push_back(da->Compare(a, b));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < pairs.size(); ++i) {
          if (da->Compare(pairs[i].first, pairs[i].second) != expected[i]) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tabulon::os
