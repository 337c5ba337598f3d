// Build-time generator of the numbered text tables.
//
//   text_table_gen <texts.txt> <output.cpp>
//
// Reads the data file (one section per table, one `<id> "<text>"` line per
// entry), checks it and writes a C++ source that defines the tables for
// texts.cpp. Any fault in the data file (a malformed line, an id in the wrong
// base, an id out of order or given twice, a text that is not valid UTF-8 or
// has no Windows-1252 form, a missing section or a wrong entry count) is
// reported with its line number and ends the program with status 1, so the
// build stops instead of shipping a damaged table.
//
// This program runs on the build host only; it uses nothing but the standard
// library.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Base { Decimal, Hex };

// The tables in the order of TkvTextTable, with the entry count each must have.
struct TableSpec {
  std::string_view name;
  Base base;
  std::size_t count;
};

constexpr TableSpec kTables[] = {
    {"KVSRMGR_STRINGS", Base::Decimal, 6},
    {"KV_SERVER_STRINGS", Base::Decimal, 89},
    {"KV_GENERAL_STRINGS", Base::Hex, 58},
    {"KV_RESULT_STRINGS", Base::Hex, 545},
    {"KV_SERVER_CMP_STRINGS", Base::Hex, 11},
    {"KV_WINSOCK_ERROR_STRINGS", Base::Decimal, 51},
    {"KV_CLIENT_STRINGS", Base::Decimal, 23},
    {"KV_DATASET_ERROR_STRINGS", Base::Hex, 61},
};
constexpr std::size_t kTableCount = sizeof(kTables) / sizeof(kTables[0]);

struct Entry {
  std::uint32_t id;
  std::string text;  // Windows-1252 bytes
};

struct Table {
  bool seen = false;
  std::vector<Entry> entries;
};

class DataError {
 public:
  DataError(std::size_t line, std::string message) : line_(line), message_(std::move(message)) {}
  std::size_t line() const { return line_; }
  const std::string& message() const { return message_; }

 private:
  std::size_t line_;
  std::string message_;
};

// Windows-1252 bytes 0x80..0x9F and the code points they stand for; 0 marks
// the five bytes the code page leaves undefined.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

std::optional<char> ToCp1252(char32_t cp) {
  if (cp < 0x80) return static_cast<char>(cp);
  if (cp >= 0xA0 && cp <= 0xFF) return static_cast<char>(static_cast<unsigned char>(cp));
  for (unsigned i = 0; i < 32; ++i) {
    if (kCp1252High[i] != 0 && kCp1252High[i] == cp) {
      return static_cast<char>(static_cast<unsigned char>(0x80 + i));
    }
  }
  return std::nullopt;
}

// Decodes one UTF-8 sequence at s[pos], advancing pos; strict (no overlong
// forms, no surrogates, nothing above U+10FFFF).
std::optional<char32_t> DecodeUtf8(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  int extra;
  char32_t cp;
  char32_t min;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + extra >= s.size()) return std::nullopt;
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += extra + 1;
  return cp;
}

std::string FormatId(std::uint32_t id, Base base) {
  char buf[16];
  std::snprintf(buf, sizeof buf, base == Base::Hex ? "0x%X" : "%u", static_cast<unsigned>(id));
  return buf;
}

std::uint32_t ParseId(std::string_view token, Base base, std::size_t line) {
  const bool hex = token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
  if (hex != (base == Base::Hex)) {
    throw DataError(line, "id '" + std::string(token) + "' must be written in " +
                              (base == Base::Hex ? "hexadecimal (0x...)" : "decimal") +
                              " in this table");
  }
  std::string_view digits = hex ? token.substr(2) : token;
  if (digits.empty()) throw DataError(line, "missing id");
  std::uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      throw DataError(line, "malformed id '" + std::string(token) + "'");
    }
    value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
    if (value > 0xFFFFFFFFu) throw DataError(line, "id '" + std::string(token) + "' is too large");
  }
  return static_cast<std::uint32_t>(value);
}

// Parses the quoted text starting at rest[0] == '"'; returns its Windows-1252
// bytes and requires nothing but blanks after the closing quote.
std::string ParseText(std::string_view rest, std::size_t line) {
  if (rest.empty() || rest[0] != '"') throw DataError(line, "expected a quoted text after the id");
  std::string out;
  std::size_t pos = 1;
  for (;;) {
    if (pos >= rest.size()) throw DataError(line, "text has no closing quote");
    const char c = rest[pos];
    if (c == '"') {
      ++pos;
      break;
    }
    if (c == '\\') {
      if (pos + 1 >= rest.size() || (rest[pos + 1] != '"' && rest[pos + 1] != '\\')) {
        throw DataError(line, "only \\\" and \\\\ may be escaped in a text");
      }
      out += rest[pos + 1];
      pos += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      throw DataError(line, "control character in text");
    }
    const auto cp = DecodeUtf8(rest, pos);
    if (!cp) throw DataError(line, "text is not valid UTF-8");
    if (*cp >= 0x80 && *cp < 0xA0) throw DataError(line, "control character in text");
    const auto byte = ToCp1252(*cp);
    if (!byte) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(*cp));
      throw DataError(line, std::string("character ") + buf + " has no Windows-1252 form");
    }
    out += *byte;
  }
  for (; pos < rest.size(); ++pos) {
    if (rest[pos] != ' ' && rest[pos] != '\t') throw DataError(line, "unexpected characters after the text");
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::vector<Table> ReadData(std::istream& in) {
  std::vector<Table> tables(kTableCount);
  std::optional<std::size_t> current;
  std::string raw;
  std::size_t line = 0;
  while (std::getline(in, raw)) {
    ++line;
    const std::string_view text = Trim(raw);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[') {
      if (text.back() != ']') throw DataError(line, "malformed section header");
      const std::string_view name = text.substr(1, text.size() - 2);
      current.reset();
      for (std::size_t i = 0; i < kTableCount; ++i) {
        if (kTables[i].name == name) current = i;
      }
      if (!current) throw DataError(line, "unknown table [" + std::string(name) + "]");
      if (tables[*current].seen) throw DataError(line, "table [" + std::string(name) + "] appears twice");
      tables[*current].seen = true;
      continue;
    }
    if (!current) throw DataError(line, "entry before the first section header");
    const std::size_t blank = text.find_first_of(" \t");
    if (blank == std::string_view::npos) throw DataError(line, "expected: <id> \"<text>\"");
    const std::uint32_t id = ParseId(text.substr(0, blank), kTables[*current].base, line);
    std::string value = ParseText(Trim(text.substr(blank)), line);
    auto& entries = tables[*current].entries;
    if (!entries.empty() && entries.back().id >= id) {
      for (const auto& e : entries) {
        if (e.id == id) throw DataError(line, "duplicate id " + FormatId(id, kTables[*current].base));
      }
      throw DataError(line, "id " + FormatId(id, kTables[*current].base) + " is out of ascending order");
    }
    entries.push_back({id, std::move(value)});
  }
  for (std::size_t i = 0; i < kTableCount; ++i) {
    if (!tables[i].seen) throw DataError(line, "table [" + std::string(kTables[i].name) + "] is missing");
    if (tables[i].entries.size() != kTables[i].count) {
      throw DataError(line, "table [" + std::string(kTables[i].name) + "] has " +
                                std::to_string(tables[i].entries.size()) + " entries, expected " +
                                std::to_string(kTables[i].count));
    }
  }
  return tables;
}

// A C++ string literal holding exactly the bytes of s.
std::string Literal(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", b);
      out += buf;
    }
  }
  return out + "\"";
}

std::string Generate(const std::vector<Table>& tables) {
  std::ostringstream out;
  out << "// Generated from texts.txt by text_table_gen; do not edit.\n"
         "#include \"base/texts_data.h\"\n\n"
         "namespace tabulon::detail {\nnamespace {\n\n";
  for (std::size_t t = 0; t < kTableCount; ++t) {
    out << "// " << kTables[t].name << "\n";
    out << "constexpr std::uint32_t kIds" << t << "[] = {\n";
    for (const auto& e : tables[t].entries) out << "    " << e.id << "u,\n";
    out << "};\n";
    out << "constexpr std::string_view kTexts" << t << "[] = {\n";
    for (const auto& e : tables[t].entries) {
      out << "    std::string_view(" << Literal(e.text) << ", " << e.text.size() << "),\n";
    }
    out << "};\n\n";
  }
  out << "constexpr TkvTextTableData kTables[] = {\n";
  for (std::size_t t = 0; t < kTableCount; ++t) {
    out << "    {\"" << kTables[t].name << "\", kIds" << t << ", kTexts" << t << "},\n";
  }
  out << "};\n\n}  // namespace\n\n"
         "const TkvTextTableData& TextTableData(TkvTextTable table) {\n"
         "  return kTables[static_cast<std::size_t>(table)];\n}\n\n"
         "std::size_t TextTableCount() { return std::size(kTables); }\n\n"
         "}  // namespace tabulon::detail\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: text_table_gen <texts.txt> <output.cpp>\n";
    return 2;
  }
  const std::string input = argv[1];
  const std::string output = argv[2];
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::cerr << input << ": cannot open\n";
    return 1;
  }
  std::string code;
  try {
    code = Generate(ReadData(in));
  } catch (const DataError& e) {
    std::cerr << input << ":" << e.line() << ": error: " << e.message() << "\n";
    return 1;
  }
  // Written beside the target and renamed so that a failed run never leaves a
  // half-written source for the next build to pick up.
  const std::string temp = output + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << code;
    out.close();
    if (!out) {
      std::cerr << temp << ": cannot write\n";
      std::remove(temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), output.c_str()) != 0) {
    std::cerr << output << ": cannot replace\n";
    std::remove(temp.c_str());
    return 1;
  }
  return 0;
}
