// Field translation of the data access layer: every value passes between
// its stored form (the record layout of the table's dictionary) and the
// TkvValue a caller sees, as follows. A null field reads as null; writing
// null sets the null flag, writing any value clears it.
//
//   kvtBoolean                           boolean (true when the byte is not 0)
//   kvtChar                              a text of one character
//   kvtWideChar                          one character, narrowed to and widened
//                                        from Windows-1252
//   kvtByte, kvtInt8, kvtWord16, kvtInt16,
//   kvtWord32, kvtInt32, kvtAutoInc      integer
//   kvtSingle, kvtDouble, kvtExtended    floating point
//   kvtComp                              floating point; written rounded to the
//                                        nearest integer
//   kvtCurrency                          floating point: stored / 10000; written
//                                        * 10000 and rounded
//   kvtStDate                            date-time of that day; a stored -1 cannot
//                                        be read, a day outside the years 1600 to
//                                        3999 cannot be written (10019)
//   kvtStTime                            date-time of the time of day (whole
//                                        seconds); a stored -1 raises 10019
//   kvtDateTime                          date-time (stored - 693594)
//   kvtByteArray                         bytes as stored
//   the string types                     text of at most the field's length (wide
//                                        text through Windows-1252)
//
// Integers are read with their stored value; a written integer outside the
// stored type's range raises 10019 like a date out of range. A value of a
// kind the field cannot take raises 10002 ("Invalid field
// transformation"); BLOB fields go through the BLOB operations and raise
// here. Failures raise EkvDataAccessError and leave the record unchanged.
#pragma once

#include <cstdint>
#include <span>

#include "access/data_value.h"
#include "storage/data_dictionary.h"

namespace tabulon {

TkvValue ReadFieldValue(const TkvDataDictionary& dictionary, std::span<const std::byte> record, std::int32_t field);
void WriteFieldValue(const TkvDataDictionary& dictionary, std::span<std::byte> record, std::int32_t field,
                     const TkvValue& value);

}  // namespace tabulon
