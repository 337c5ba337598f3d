// kvtool result CODE
#include <charconv>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/texts.h"
#include "os/code_page.h"
#include "commands.h"
#include "exit_codes.h"

namespace tabulon::kvtool {

namespace {

// A result code written in decimal (optionally negative) or as 0x hex.
std::optional<std::int32_t> ParseCode(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  // The prefix counts only with something after it, so a bare "0x" stays decimal, from_chars stops
  // at the x and the text is refused.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  // from_chars itself takes a minus sign, so without the last test 0x-5 would read as -5.
  if (digits.empty() || digits[0] == '+' || (base == 16 && digits[0] == '-')) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The whole text must be used up: "12a" stops at the a and is refused. A value beyond 32 bits
  // signed, such as 0x80000000, is an error too and does not wrap to a negative code.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void RunResult(const std::string& code_text) {
  const auto code = ParseCode(code_text);
  if (!code) {
    std::cerr << "kvtool result: '" << code_text
              << "' is not a result code (write it in decimal or as 0x followed by hex digits)\n";
    ExitWith(kExitError);
  }
  // A negative code skips the lookup, since the cast would turn -1 into 4294967295; its empty text
  // leads to the "no text" message.
  const std::string_view text =
      *code < 0 ? std::string_view() : GetText(TkvTextTable::Result, static_cast<std::uint32_t>(*code));
  if (text.empty()) {
    std::cerr << "kvtool result: no text for result code " << *code;
    if (*code > 0) std::cerr << " (0x" << std::hex << std::uppercase << *code << std::nouppercase << std::dec << ")";
    std::cerr << "\n";
    ExitWith(kExitError);
  }
  // Stored texts are Windows-1252; the terminal speaks UTF-8.
  std::cout << os::Cp1252ToUtf8(text) << "\n";
}

}  // namespace

void AddResultCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand("result", "Print the text of a result code");
  // The callback runs during parsing, after this function has returned, so the lambda's copy of
  // the pointer keeps the option's string alive.
  auto code = std::make_shared<std::string>();
  cmd->add_option("CODE", *code, "Result code, decimal (10039) or hexadecimal (0x2737)")->required();
  cmd->callback([code] { RunResult(*code); });
}

}  // namespace tabulon::kvtool
