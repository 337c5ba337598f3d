// The stored form of a data dictionary: the byte stream kept in a table's
// "DICT" stream.
//
// Values are tagged: an integer is tag 2 + 1 byte, 3 + 2 bytes or 4 + 4
// bytes (the smallest that holds it, signed, little-endian); a boolean is the
// single byte 8 (false) or 9 (true); a string is tag 6, a length byte and the
// characters; raw values carry no tag. The content, in order: encrypted
// flag; file count and per file description, extension, block size, type;
// field count and per field name, description, units, decimals, offset,
// length, type, required, has-validity and, with a validity record, picture,
// has-minimum, has-maximum, has-default and the flagged values (the field's
// length of raw bytes each); L; index count (index 0 included) and per index
// from 1 name, description, file number, key length, field count, per key
// field its number followed by the helper name when not empty, then allow
// duplicates, ascending, case-insensitive.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "storage/data_dictionary.h"

namespace tabulon {

// Validates the dictionary (ValidateDictionary, whose errors pass on) and
// writes its stored form.
std::vector<std::byte> SaveDictionary(const TkvDataDictionary& dictionary);

// Rebuilds dictionary from a stored form, keeping its table name; the
// result is not marked built. The stream comes from files and clients, so
// every value is checked: counts are bounded (files 1..256, fields
// 1..4096, indexes 1..256, key fields 1..16 or -1 with a key length of 1 to
// 1024), offsets, lengths, L and key lengths must equal what the types and
// units give, key field and file numbers must exist, the journal's
// extension "KV$" is refused, and nothing is read past the stream. A stream
// that breaks any rule raises server error 32 with a text naming the table,
// the fault and its byte position; a helper name that is not registered or
// does not support its field raises general error 0x158 or 0x159. A failed
// load leaves the dictionary empty but for file 0 and index 0.
void LoadDictionary(TkvDataDictionary& dictionary, std::span<const std::byte> stream);

// The length of the stored dictionary at the start of buffer, for messages
// that carry one followed by more data. Walks the stream's structure with
// the loader's reader and its bounds on every count and length, without
// building the dictionary (so the values themselves are judged only when it
// is loaded). Nothing when the bytes at the start of buffer are not a whole
// stream of that structure. Never reads past buffer; its work is bounded by
// the buffer's length.
std::optional<std::size_t> DictionaryStreamLength(std::span<const std::byte> buffer);

// The stored form of one index descriptor, as "AddIndex" takes it: the
// entry an index has in the dictionary stream (name, description, file
// number, key length, key field count, per key field its number and, when
// not empty, its helper name, then allow duplicates, ascending and
// case-insensitive).
std::vector<std::byte> SaveIndexDescriptor(const TkvIndexDesc& index);
// Reads one; the values are checked for form only (texts within their
// lengths, at most 16 key fields; a field count of 0 is handed back for
// the caller to refuse), nothing is read past the stream and nothing may
// follow it. Raises server error 32 naming tableName and the fault.
TkvIndexDesc LoadIndexDescriptor(std::span<const std::byte> stream, const std::string& tableName);

}  // namespace tabulon
