// Typed formatting of numbered texts.
//
// The numbered texts carry printf-style placeholders (%s, %d, %x, %5.4f ...).
// FormatText fills them from typed arguments; the format always comes from
// the program's own text tables, never from outside input, and a placeholder
// whose argument is missing or of the wrong kind is filled with a marker
// instead of reading past the arguments.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace tabulon {

// One argument: an integer, an unsigned integer, a floating-point number or
// a text. Texts are copied by view; they must outlive the FormatText call.
class TkvFormatArg {
 public:
  TkvFormatArg(int v) : value_(static_cast<std::int64_t>(v)) {}
  TkvFormatArg(long v) : value_(static_cast<std::int64_t>(v)) {}
  TkvFormatArg(long long v) : value_(static_cast<std::int64_t>(v)) {}
  TkvFormatArg(unsigned v) : value_(static_cast<std::uint64_t>(v)) {}
  TkvFormatArg(unsigned long v) : value_(static_cast<std::uint64_t>(v)) {}
  TkvFormatArg(unsigned long long v) : value_(static_cast<std::uint64_t>(v)) {}
  TkvFormatArg(double v) : value_(v) {}
  TkvFormatArg(std::string_view v) : value_(v) {}
  TkvFormatArg(const std::string& v) : value_(std::string_view(v)) {}
  TkvFormatArg(const char* v) : value_(std::string_view(v ? v : "")) {}

  using Value = std::variant<std::int64_t, std::uint64_t, double, std::string_view>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

// Fills format's placeholders from args, in order. Supports the flags
// "-+ 0#", a width, a precision and the conversions d i u x X o c s f e g p
// and %%. An integer given for %x of a negative value prints its 32-bit
// two's complement when it fits in 32 bits, as the texts expect.
// Integers are accepted for the floating-point conversions. A placeholder
// without an argument becomes "<missing>", one whose argument is of the
// wrong kind "<mismatch>"; arguments left over are ignored. A '%' that starts
// no valid placeholder is copied as written.
std::string FormatText(std::string_view format, std::initializer_list<TkvFormatArg> args);

}  // namespace tabulon
