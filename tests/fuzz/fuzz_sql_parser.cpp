// Fuzz target for the SQL parser: any text must parse or fail without a
// crash, and a text that parses must render back to SQL that parses to an
// equal tree, whose own rendering is the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sql/kvsql.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text, const std::string& rendered) {
  std::fprintf(stderr, "%s\ntext:     %.*s\nrendered: %s\n", what, static_cast<int>(text.size()),
               text.data(), rendered.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tabulon::TKVSQL parser;
  if (!parser.Parse(text)) {
    if (parser.Listing().empty() || parser.Errors().empty()) Fail("failed parse without listing", text, {});
    return 0;
  }
  const std::string rendered = parser.Statement()->AsSql();
  tabulon::TKVSQL again;
  if (!again.Parse(rendered)) Fail("rendering does not parse", text, rendered + "\n" + again.Listing());
  if (!tabulon::SqlTreesEqual(*parser.Statement(), *again.Statement())) {
    Fail("rendering parses to another tree", text,
         rendered + "\n" + tabulon::SqlTreeDump(*parser.Statement()) + "\n" +
             tabulon::SqlTreeDump(*again.Statement()));
  }
  if (again.Statement()->AsSql() != rendered) Fail("rendering is not canonical", text, rendered);
  if (!tabulon::SqlTreeParentsConsistent(*parser.Statement())) Fail("parent links", text, rendered);
  return 0;
}
