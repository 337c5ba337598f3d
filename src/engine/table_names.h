// The names of tables and their files as the database operations see them:
// the table name rule, the main file's name, the name a client gives to
// "DatabaseTableExists", and the masks of "DatabaseTableList".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tabulon {

// Extension of a table's main file.
inline constexpr std::string_view kTableExtension = "KV2";

// The name rule: 1 to 31 characters, none of " * . / : < > ? \ | and no
// control character (a name also names files).
bool IsTableName(std::string_view name);
// Raises server error 193 (result 10039, the text that advises to omit the
// extension) for a name that breaks the rule.
void RequireTableName(std::string_view name);
// "<name>.KV2".
std::string TableFileName(std::string_view name);

// Whether a table's file of this name (name and extension, no folder) would
// take the place of a file the database folder keeps for itself: the
// transaction numbering "KVSTRAN.CFG" (compared without regard to case).
// Journals ("KV$") are refused by the dictionary already.
bool IsReservedFolderFileName(std::string_view fileName);

// The table a client means by name in "DatabaseTableExists": the name
// without its extension (the part after the last full stop), which must
// then follow the rule; nothing when it does not.
std::optional<std::string> TableNameOfFileName(std::string_view name);

// A "DatabaseTableList" mask: a bare file pattern of 1 to 255 characters
// with the wildcards * and ?, without a folder separator, "..", or control
// characters. The empty mask means every table.
bool IsTableMask(std::string_view mask);
// The file pattern of a mask: its extension replaced by "KV2", or ".KV2"
// added when it has none; "*.KV2" for the empty mask.
std::string TableFilePattern(std::string_view mask);
// Whether name matches pattern (* any run, ? one character), comparing
// letters without regard to case.
bool MatchesFilePattern(std::string_view pattern, std::string_view name);

}  // namespace tabulon
