// The JSON schema of kvtool create, and the same form written back by
// kvtool info --json:
//
//   {"blockSize": 4096, "encrypted": false,
//    "files":   [{"extension": "IDX", "type": "index", "blockSize": 4096, "description": "..."}],
//    "fields":  [{"name": "ID", "type": "kvtInt32", "required": true},
//                {"name": "Title", "type": "kvtShortString", "units": 40,
//                 "description": "...", "default": "-", "min": "A", "max": "z", "picture": "..."}],
//    "indexes": [{"name": "ByTitle", "fields": ["Title"], "unique": false, "caseInsensitive": true,
//                 "descending": false, "description": "...", "helpers": ["NumbersOnly"], "file": "IDX"}]}
//
// Only "fields" is required, and per field "name" and "type" (and "units"
// for the text and byte-array types), per index "name" and "fields". Types
// are the kvt names; default, min and max are written in the text form of
// load and dump. "unique" defaults to false, "file" to the data file,
// "blockSize" of a file to the table's. Texts are UTF-8 and must have a
// Windows-1252 form. A key that is unknown, of the wrong JSON type or with
// a value the table cannot have is refused with TkvSchemaError naming it.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/data_dictionary.h"

namespace tabulon::kvtool {

// A schema fault; the message starts with the key's path ("fields[1].units").
class TkvSchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The dictionary of a new table named tableName (stored bytes) from schema;
// validated as a table build would validate it.
TkvDataDictionary DictionaryFromSchema(const nlohmann::json& schema, const std::string& tableName);

// The schema of a dictionary, keys in the order above, optional keys only
// where they differ from their default. A user-defined index, which a
// schema cannot make, shows as {"name", "userDefined": true, "keyLength"}.
nlohmann::ordered_json SchemaOfDictionary(const TkvDataDictionary& dictionary);

}  // namespace tabulon::kvtool
