// Fuzz target for the BLOB cells kvtool's load reads: base64, "file:NAME"
// and "link:TABLE:HIGH:LOW". Every accepted cell must write back to a text
// that reads as the same cell, and base64 is one text per value: a decoded
// text encodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/blob_text.h"
#include "storage/data_dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TkvFieldDesc field;
  field.name = "Data";
  field.type = kvtBLOB;
  field.length = 8;
  TkvBlobCell cell;
  if (ParseBlobCell(field, text, cell)) {
    TkvBlobCell again;
    if (!ParseBlobCell(field, FormatBlobCell(cell), again) || !(again == cell)) std::abort();
  }
  std::vector<std::byte> bytes;
  if (DecodeBase64(text, bytes) && EncodeBase64(bytes) != text) std::abort();
  return 0;
}
