// The parameter block of "SQLSetParams": how a client hands the values of a
// statement's "?" marks to the server. The command handler reads it from
// the request, the remote engine writes it, the SQL engine binds it.
//
// Layout (little-endian): count descriptions of 39 bytes, back to back,
// then the data buffer, which runs to the end of the block.
//
//   0  u16      parameter number, 1 to the statement's parameter count
//   2  32 bytes name: a length byte and up to 31 characters (Windows-1252),
//               zeros after; an empty name stands for ":" and the number
//  34  u8       field type (the dictionary's type codes)
//  35  u32      offset of the value in the data buffer; 0xFFFFFFFF: NULL
//
// A value is in the form a record holds a field of its type: fixed-size
// types take their record length (kvtBoolean 1 byte, kvtInt32 4, kvtDouble
// 8, kvtExtended 10, kvtStDate 4 as days since 1600-01-01, kvtDateTime 8,
// and so on); kvtShortString and kvtShortAnsiStr a length byte and that
// many characters; kvtNullString and kvtNullAnsiStr the characters and a
// terminating zero byte; kvtWideString UTF-16 code units and a terminating
// zero unit. BLOB types and kvtByteArray carry no value here.
//
// The block comes from a client: every description, every offset and every
// value (a text's end too) must lie inside it, names must be at most 31
// characters, and every number from 1 to the expected count must appear
// exactly once. Anything else is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tabulon {

inline constexpr std::size_t kSqlParameterDescriptionSize = 39;
inline constexpr std::size_t kSqlParameterNameField = 32;
inline constexpr std::size_t kSqlParameterMaxName = 31;
inline constexpr std::uint32_t kSqlParameterNullOffset = 0xFFFF'FFFFu;

struct TkvSqlParameter {
  std::uint16_t number = 0;
  std::string name;              // as sent (may be empty)
  std::uint8_t fieldType = 0;
  bool isNull = false;
  // False for a type that carries no value in a block (BLOBs, byte arrays
  // and codes that are no field type); the binder refuses those.
  bool supported = true;
  std::vector<std::byte> value;  // record form; empty for NULL or unsupported
};

// The value size of a fixed-size type code (0 for the texts and every
// type that has no fixed size in a block).
std::size_t SqlParameterFixedSize(std::uint8_t fieldType);

// Reads count descriptions and their values from block. expectedCount is
// the statement's number of parameter marks: every number 1 to
// expectedCount must appear once, and count must equal it. Answers true
// with parameters in number order, else false with error set (a text for
// the client) and parameters untouched.
bool ReadSqlParameterBlock(std::uint16_t count, std::span<const std::byte> block, std::uint16_t expectedCount,
                           std::vector<TkvSqlParameter>& parameters, std::string& error);

// The block for parameters (names cut to 31 characters; values written in
// the order given).
std::vector<std::byte> WriteSqlParameterBlock(std::span<const TkvSqlParameter> parameters);

}  // namespace tabulon
