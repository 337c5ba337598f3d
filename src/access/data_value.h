// TkvValue: a field's value as the data access layer hands it to callers:
// null, a boolean, an integer, a floating-point number, a date-time (the
// platform's: days since 1899-12-30, the time of day as the fraction), a
// text (Windows-1252 bytes) or bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tabulon {

class TkvValue {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, DateTime, Text, Bytes };

  TkvValue() = default;
  static TkvValue Null() { return {}; }
  static TkvValue Boolean(bool v) { return TkvValue(Kind::Boolean, v ? 1 : 0, 0.0); }
  static TkvValue Integer(std::int64_t v) { return TkvValue(Kind::Integer, v, 0.0); }
  static TkvValue Float(double v) { return TkvValue(Kind::Float, 0, v); }
  static TkvValue DateTime(double v) { return TkvValue(Kind::DateTime, 0, v); }
  static TkvValue Text(std::string v) {
    TkvValue value(Kind::Text, 0, 0.0);
    value.text_ = std::move(v);
    return value;
  }
  static TkvValue Bytes(std::vector<std::byte> v) {
    TkvValue value(Kind::Bytes, 0, 0.0);
    value.bytes_ = std::move(v);
    return value;
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool AsBoolean() const { return integer_ != 0; }
  std::int64_t AsInteger() const { return integer_; }
  // Integers read as numbers too.
  double AsFloat() const { return kind_ == Kind::Integer || kind_ == Kind::Boolean ? static_cast<double>(integer_) : float_; }
  const std::string& AsText() const { return text_; }
  const std::vector<std::byte>& AsBytes() const { return bytes_; }

  bool operator==(const TkvValue&) const = default;

 private:
  TkvValue(Kind kind, std::int64_t integer, double number) : kind_(kind), integer_(integer), float_(number) {}

  Kind kind_ = Kind::Null;
  std::int64_t integer_ = 0;
  double float_ = 0.0;
  std::string text_;
  std::vector<std::byte> bytes_;
};

}  // namespace tabulon
