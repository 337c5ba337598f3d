#include "base/format.h"

#include <cstdio>
#include <limits>

namespace tabulon {

namespace {

constexpr std::string_view kMissing = "<missing>";
constexpr std::string_view kMismatch = "<mismatch>";

// Widths and precisions above this are clamped; the texts never need more and
// a runaway number must not turn into a huge allocation.
constexpr int kMaxWidth = 1024;

struct Spec {
  std::string flags;  // any of "-+ 0#", in the order written
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

bool HasFlag(const Spec& spec, char flag) { return spec.flags.find(flag) != std::string::npos; }

// Reads a run of digits at format[pos], clamping the value.
int ReadNumber(std::string_view format, std::size_t& pos) {
  int value = 0;
  while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
    value = value * 10 + (format[pos] - '0');
    if (value > kMaxWidth) value = kMaxWidth;
    ++pos;
  }
  return value;
}

// Parses the placeholder that starts after the '%' at format[pos] and leaves
// pos past what it read. conversion stays 0 when no valid conversion follows.
Spec ParseSpec(std::string_view format, std::size_t& pos) {
  Spec spec;
  while (pos < format.size() && std::string_view("-+ 0#").find(format[pos]) != std::string_view::npos) {
    spec.flags += format[pos++];
  }
  if (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') spec.width = ReadNumber(format, pos);
  if (pos < format.size() && format[pos] == '.') {
    ++pos;
    spec.precision = ReadNumber(format, pos);
  }
  // Length modifiers carry no meaning here: every argument knows its own type.
  while (pos < format.size() && std::string_view("hlLqjzt").find(format[pos]) != std::string_view::npos) ++pos;
  if (pos < format.size() && std::string_view("diuxXocsfFeEgGp").find(format[pos]) != std::string_view::npos) {
    spec.conversion = format[pos++];
  }
  return spec;
}

// The printf directive for spec with the given length modifier and
// conversion; built only from parsed flags and numbers, never copied text.
std::string Directive(const Spec& spec, std::string_view length, char conversion, bool allow_alt) {
  std::string d = "%";
  for (char f : spec.flags) {
    if (f != '#' || allow_alt) d += f;
  }
  if (spec.width >= 0) d += std::to_string(spec.width);
  if (spec.precision >= 0) d += "." + std::to_string(spec.precision);
  d += length;
  d += conversion;
  return d;
}

template <typename T>
void AppendPrintf(std::string& out, const std::string& directive, T value) {
  char small[128];
  const int n = std::snprintf(small, sizeof small, directive.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), directive.c_str(), value);
  out.append(big.data(), static_cast<std::size_t>(n));
}

void AppendPadded(std::string& out, const Spec& spec, std::string_view text) {
  const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
  const std::size_t pad = text.size() < width ? width - text.size() : 0;
  if (HasFlag(spec, '-')) {
    out.append(text);
    out.append(pad, ' ');
  } else {
    out.append(pad, ' ');
    out.append(text);
  }
}

// An integer argument as the unsigned value that %u, %x and %o print: a
// negative value that fits in 32 bits shows its 32-bit two's complement.
std::uint64_t AsUnsigned(std::int64_t v) {
  if (v < 0 && v >= std::numeric_limits<std::int32_t>::min()) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
  }
  return static_cast<std::uint64_t>(v);
}

void AppendArg(std::string& out, const Spec& spec, const TkvFormatArg::Value& value) {
  const auto* i64 = std::get_if<std::int64_t>(&value);
  const auto* u64 = std::get_if<std::uint64_t>(&value);
  const auto* dbl = std::get_if<double>(&value);
  const auto* str = std::get_if<std::string_view>(&value);
  switch (spec.conversion) {
    case 'd':
    case 'i':
      if (i64) {
        AppendPrintf(out, Directive(spec, "ll", 'd', false), static_cast<long long>(*i64));
      } else if (u64) {
        AppendPrintf(out, Directive(spec, "ll", 'u', false), static_cast<unsigned long long>(*u64));
      } else {
        out += kMismatch;
      }
      return;
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      if (!i64 && !u64) {
        out += kMismatch;
        return;
      }
      const std::uint64_t v = i64 ? AsUnsigned(*i64) : *u64;
      AppendPrintf(out, Directive(spec, "ll", spec.conversion, spec.conversion != 'u'),
                   static_cast<unsigned long long>(v));
      return;
    }
    case 'p': {
      if (!i64 && !u64) {
        out += kMismatch;
        return;
      }
      const std::uint64_t v = i64 ? AsUnsigned(*i64) : *u64;
      Spec hex;
      hex.precision = v > 0xFFFFFFFFu ? 16 : 8;
      hex.width = spec.width;
      if (HasFlag(spec, '-')) hex.flags = "-";
      AppendPrintf(out, Directive(hex, "ll", 'X', false), static_cast<unsigned long long>(v));
      return;
    }
    case 'c': {
      const bool fits = (i64 && *i64 >= 0 && *i64 <= 0xFF) || (u64 && *u64 <= 0xFF);
      if (!fits) {
        out += kMismatch;
        return;
      }
      const char c = static_cast<char>(i64 ? *i64 : static_cast<std::int64_t>(*u64));
      AppendPadded(out, spec, std::string_view(&c, 1));
      return;
    }
    case 's':
      if (!str) {
        out += kMismatch;
        return;
      }
      AppendPadded(out, spec,
                   spec.precision >= 0 ? str->substr(0, static_cast<std::size_t>(spec.precision)) : *str);
      return;
    default: {  // f F e E g G
      double v;
      if (dbl) {
        v = *dbl;
      } else if (i64) {
        v = static_cast<double>(*i64);
      } else if (u64) {
        v = static_cast<double>(*u64);
      } else {
        out += kMismatch;
        return;
      }
      AppendPrintf(out, Directive(spec, "", spec.conversion, true), v);
      return;
    }
  }
}

}  // namespace

std::string FormatText(std::string_view format, std::initializer_list<TkvFormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  auto next = args.begin();
  std::size_t pos = 0;
  while (pos < format.size()) {
    const std::size_t percent = format.find('%', pos);
    if (percent == std::string_view::npos) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, percent - pos));
    pos = percent + 1;
    if (pos < format.size() && format[pos] == '%') {
      out += '%';
      ++pos;
      continue;
    }
    const Spec spec = ParseSpec(format, pos);
    if (spec.conversion == 0) {
      // Not a placeholder: keep the text as written and use no argument.
      out.append(format.substr(percent, pos - percent));
      continue;
    }
    if (next == args.end()) {
      out += kMissing;
      continue;
    }
    AppendArg(out, spec, next->value());
    ++next;
  }
  return out;
}

}  // namespace tabulon
