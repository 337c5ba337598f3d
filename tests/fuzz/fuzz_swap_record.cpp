// Fuzz target for the run record of a table swap, which recovery reads
// from disk after a crash. A record either decodes or is refused; one that
// decodes encodes back to the same bytes and names only files of its own
// tables. Recovering a folder holding it touches nothing but those files:
// a file of another table beside them stays as it was.
//
// An input that starts with "!" is a record whose length and checksum the
// target fills in itself, so that mutations reach the checks and the
// recovery behind the checksum.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/crc32c.h"
#include "os/file_system.h"
#include "storage/file_header.h"
#include "storage/data_dictionary.h"
#include "txn/swap_record.h"
#include "txn/table_swap.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Named(const tabulon::TkvSwapRecord& record, const std::string& name) {
  for (const auto* list : {&record.sourceFiles, &record.savedFiles, &record.temporaryFiles, &record.targetFiles}) {
    for (const std::string& file : *list) {
      if (tabulon::NamesEqual(file, name)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  std::vector<std::byte> input(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
  if (size > kSwapRecordHeaderSize && data[0] == '!') {
    input.erase(input.begin());
    StoreU32(input.data() + 8, static_cast<std::uint32_t>(input.size()));
    StoreU32(input.data() + 12, 0);
    StoreU32(input.data() + 12, Crc32c(input));
  }
  data = reinterpret_cast<const uint8_t*>(input.data());
  size = input.size();
  const std::span<const std::byte> bytes(input);
  TkvSwapRecord record;
  std::string why;
  if (!DecodeSwapRecord(bytes, record, why)) {
    Check(!why.empty());
    Check(record == TkvSwapRecord{});
    return 0;
  }
  std::string fault;
  Check(CheckSwapRecord(record, fault));
  const std::vector<std::byte> again = EncodeSwapRecord(record);
  Check(std::vector<std::byte>(bytes.begin(), bytes.end()) == again);

  // Recovery of a folder with the record, the files it names, and a file
  // it does not name.
  static int counter = 0;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tabulon-fuzz-swap-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter++));
  std::filesystem::create_directories(folder);
  Write(folder / SwapRecordFileName(record.temporaryTable), std::string(reinterpret_cast<const char*>(data), size));
  for (const std::string& file : record.sourceFiles) Write(folder / file, "source " + file);
  for (const std::string& file : record.temporaryFiles) Write(folder / file, "temporary " + file);
  const std::string bystander = Named(record, "BYSTAND.KV2") ? "BYSTAND2.KV2" : "BYSTAND.KV2";
  Write(folder / bystander, "another table");
  const std::vector<TkvSwapReport> reports = RecoverSwaps(os::TkvFileSystem::Default(), folder.string());
  Check(reports.size() == 1);
  Check(Read(folder / bystander) == "another table");
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    Check(name == bystander || Named(record, name) || IsSwapRecordFileName(name));
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return 0;
}
