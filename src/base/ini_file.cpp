/*
 * Turns settings text into a list of classified lines, answers lookups from that list and writes
 * it back out. Load reads a whole file and hands it to Parse; the typed getters go through Get and
 * Find and convert the stored text, while Set and Remove edit the list in place. Each line carries
 * both its raw text and the parsed fields: lookups use the fields and Text joins the raw texts, so
 * an edit has to keep the two in step.
 */
#include "base/ini_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "os/file_system.h"

namespace tabulon {
namespace {

constexpr std::uint64_t kMaxIniBytes = 1 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The four-iterator form of equal also compares lengths, so a prefix does not match. Letters
// outside ASCII must match byte for byte.
bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Copies the views, not the characters behind them, so the strings the lists refer to must outlive
// the result.
std::vector<TkvIniKey> JoinIniKeys(std::initializer_list<std::span<const TkvIniKey>> lists) {
  std::vector<TkvIniKey> keys;
  for (std::span<const TkvIniKey> list : lists) keys.insert(keys.end(), list.begin(), list.end());
  return keys;
}

bool HasIniKey(std::span<const TkvIniKey> keys, std::string_view section, std::string_view key) {
  return std::any_of(keys.begin(), keys.end(), [&](const TkvIniKey& k) {
    return SameName(k.section, section) && SameName(k.key, key);
  });
}

TkvIniFile TkvIniFile::Parse(std::string_view text) {
  TkvIniFile ini;
  // Editors add a byte-order mark, some of them more than once; none of them
  // is part of the first line, or saving and reading again would change it.
  while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string section;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    Line line;
    // Trailing carriage returns are already gone here, so a file with CRLF endings is saved with
    // plain newlines.
    line.text = std::string(raw);
    const std::string_view body = Trim(raw);
    if (body.empty()) {
      line.kind = Line::Kind::Blank;
    } else if (body.front() == ';' || body.front() == '#') {
      line.kind = Line::Kind::Comment;
    } else if (body.front() == '[') {
      const std::size_t close = body.find(']');
      // Any text after the bracket makes the header malformed, even a comment as in "[a] ; note".
      // The current section then stays as it was, and the pairs below are filed under it.
      if (close == std::string_view::npos || !Trim(body.substr(close + 1)).empty()) {
        line.kind = Line::Kind::Other;
        ini.Note("line " + std::to_string(number) + ": malformed section header");
      } else {
        line.kind = Line::Kind::Section;
        section = std::string(Trim(body.substr(1, close - 1)));
        line.section = section;
      }
    } else if (const std::size_t eq = body.find('='); eq != std::string_view::npos && eq > 0) {
      // The first = splits the pair, so "a=b=c" gives key a and value "b=c". A ; later in the line
      // is part of the value.
      line.kind = Line::Kind::Pair;
      line.section = section;
      line.key = std::string(Trim(body.substr(0, eq)));
      line.value = std::string(Trim(body.substr(eq + 1)));
    } else {
      line.kind = Line::Kind::Other;
      ini.Note("line " + std::to_string(number) + ": not a key=value pair");
    }
    ini.lines_.push_back(std::move(line));
  }
  return ini;
}

bool TkvIniFile::Load(os::TkvFileSystem& fs, const std::string& path, TkvIniFile& ini,
                      std::string& error) {
  os::TkvIoStatus status;
  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadOnly;
  options.share = os::TkvFileShare::Shared;
  options.create = os::TkvFileCreate::OpenExisting;
  auto file = fs.Open(path, options, status);
  if (!file) {
    // Only ENOENT counts as a missing file; other failures, such as denied permission, are
    // reported, and ini keeps its earlier contents.
    if (status.error == ENOENT) {
      ini = TkvIniFile();
      return true;
    }
    error = path + ": " + os::ErrorText(status.error);
    return false;
  }
  std::uint64_t size = 0;
  status = file->Size(size);
  if (!status.ok()) {
    error = path + ": " + os::ErrorText(status.error);
    return false;
  }
  if (size > kMaxIniBytes) {
    error = path + ": larger than 1 MiB, not a settings file";
    return false;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  status = file->Read(0, std::as_writable_bytes(std::span(text)));
  if (!status.ok()) {
    error = path + ": " + os::ErrorText(status.error);
    return false;
  }
  // Cuts the buffer to the bytes really read, so a file that shrank after Size leaves no trailing
  // zero characters to parse.
  text.resize(status.bytes);
  ini = Parse(text);
  return true;
}

bool TkvIniFile::Save(os::TkvFileSystem& fs, const std::string& path, unsigned mode,
                      std::string& error) const {
  const std::string temp = path + ".new";
  const std::string text = Text();
  // Every failure below returns through here, so the temporary file is dropped each time. The
  // message names temp up to Close, and path for the rename.
  auto fail = [&](const std::string& what, int err) {
    error = what + ": " + os::ErrorText(err);
    fs.Remove(temp);
    return false;
  };
  fs.Remove(temp);  // a leftover of an earlier crash
  os::TkvIoStatus status;
  os::TkvOpenOptions options;
  options.create = os::TkvFileCreate::CreateNew;
  options.mode = mode;
  options.noFollow = true;
  {
    auto file = fs.Open(temp, options, status);
    if (!file) return fail(temp, status.error);
    status = file->Write(0, std::as_bytes(std::span(text)));
    if (!status.ok()) return fail(temp, status.error);
    // The data must reach the disk before the rename; otherwise a crash could leave path naming a
    // file whose contents were not yet written.
    status = file->Sync();
    if (!status.ok()) return fail(temp, status.error);
    status = file->Close();
    if (!status.ok()) return fail(temp, status.error);
  }
  status = fs.Rename(temp, path, false);
  if (!status.ok()) return fail(path, status.error);
  const std::string folder = os::FolderOf(path);
  // Syncing the folder is meant to make the rename itself durable. No result is checked, as the
  // new file is already in place. A bare file name has no folder part, hence ".".
  fs.SyncFolder(folder.empty() ? "." : folder);
  return true;
}

// Walks backwards so the last of several equal keys wins, even across repeated headers of one
// section. The pointer refers into lines_, so it must not be kept across a Set or Remove.
const TkvIniFile::Line* TkvIniFile::Find(std::string_view section, std::string_view key) const {
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->kind == Line::Kind::Pair && SameName(it->section, section) && SameName(it->key, key)) {
      return &*it;
    }
  }
  return nullptr;
}

// Const because the const getters report through it, which is why problems_ is mutable. Threads
// that share one object therefore need a lock even for GetInt and GetBool, and each repeated read
// of a bad value adds another note.
void TkvIniFile::Note(std::string text) const { problems_.push_back(std::move(text)); }

std::optional<std::string> TkvIniFile::Get(std::string_view section, std::string_view key) const {
  if (const Line* line = Find(section, key)) return line->value;
  return std::nullopt;
}

std::string TkvIniFile::GetString(std::string_view section, std::string_view key,
                                  std::string_view fallback) const {
  if (auto value = Get(section, key)) return *value;
  return std::string(fallback);
}

std::int64_t TkvIniFile::GetInt(std::string_view section, std::string_view key,
                                std::int64_t fallback, std::int64_t min, std::int64_t max) const {
  const auto value = Get(section, key);
  if (!value) return fallback;
  std::int64_t number = 0;
  const char* first = value->data();
  const char* last = first + value->size();
  // from_chars does not accept a leading plus sign, so "+5" is read from the 5.
  if (first != last && *first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, last, number);
  // The whole value must be used up: "12k" stops at k and is refused. A number beyond 64 bits sets
  // ec and ends in the same note.
  if (ec != std::errc() || ptr != last || first == last) {
    Note("[" + std::string(section) + "] " + std::string(key) + ": '" + *value +
         "' is not a whole number; using " + std::to_string(fallback));
    return fallback;
  }
  if (number < min || number > max) {
    Note("[" + std::string(section) + "] " + std::string(key) + ": " + *value + " is outside " +
         std::to_string(min) + ".." + std::to_string(max) + "; using " + std::to_string(fallback));
    return fallback;
  }
  return number;
}

bool TkvIniFile::GetBool(std::string_view section, std::string_view key, bool fallback) const {
  const auto value = Get(section, key);
  if (!value) return fallback;
  const std::string v = Lower(*value);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  Note("[" + std::string(section) + "] " + std::string(key) + ": '" + *value +
       "' is not a yes/no value; using " + (fallback ? "true" : "false"));
  return fallback;
}

bool TkvIniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  // These characters would change how the saved line is read back: key "a=b" with value 1 would
  // become "a=b=1", which parses as key a. The refusal comes before any change to lines_.
  if (value.find_first_of("\r\n") != std::string_view::npos ||
      key.find_first_of("\r\n=[]") != std::string_view::npos || Trim(key).empty() ||
      section.find_first_of("\r\n[]") != std::string_view::npos) {
    return false;
  }
  const std::string text = std::string(key) + "=" + std::string(value);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->kind == Line::Kind::Pair && SameName(it->section, section) && SameName(it->key, key)) {
      it->value = std::string(Trim(value));
      // Keeps the key's spelling from the file but rebuilds the raw line, so blanks around the old
      // = are lost.
      it->text = std::string(it->key) + "=" + std::string(value);
      return true;
    }
  }
  Line pair;
  pair.kind = Line::Kind::Pair;
  pair.section = std::string(section);
  pair.key = std::string(Trim(key));
  pair.value = std::string(Trim(value));
  pair.text = text;
  // After the last non-blank line of the section (keys before any header
  // belong to the unnamed section "").
  std::optional<std::size_t> last;
  std::string current;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == Line::Kind::Section) current = lines_[i].section;
    // For the lines "[a]", "x=1", "", "[b]", a new key in a gets last = 1 and goes in at index 2,
    // above the blank line. If the header is repeated, the later block is used.
    if (SameName(current, section) && lines_[i].kind != Line::Kind::Blank) last = i;
  }
  // Stays 0 for the unnamed section when no line of it other than blanks exists, so the pair lands
  // above every header.
  std::size_t insertAt = 0;
  if (last) {
    insertAt = *last + 1;
  } else if (!section.empty()) {
    if (!lines_.empty() && lines_.back().kind != Line::Kind::Blank) lines_.push_back(Line{});
    Line header;
    header.kind = Line::Kind::Section;
    header.section = std::string(section);
    header.text = "[" + std::string(section) + "]";
    lines_.push_back(std::move(header));
    insertAt = lines_.size();
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(pair));
  return true;
}

bool TkvIniFile::Remove(std::string_view section, std::string_view key) {
  const auto before = lines_.size();
  // Takes out every duplicate, since erasing only the last would make an earlier one count again.
  // The header stays even when its section is left without keys.
  std::erase_if(lines_, [&](const Line& line) {
    return line.kind == Line::Kind::Pair && SameName(line.section, section) && SameName(line.key, key);
  });
  return lines_.size() != before;
}

// Works from headers alone, so keys above the first header do not show up as a section. Repeated
// names appear once, in their first spelling.
std::vector<std::string> TkvIniFile::Sections() const {
  std::vector<std::string> names;
  for (const Line& line : lines_) {
    if (line.kind != Line::Kind::Section) continue;
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, line.section); })) {
      names.push_back(line.section);
    }
  }
  return names;
}

// Duplicates collapse to the first spelling and position, although Get takes the last value: "A=1"
// then "a=2" lists A and reads 2.
std::vector<std::string> TkvIniFile::Keys(std::string_view section) const {
  std::vector<std::string> keys;
  for (const Line& line : lines_) {
    if (line.kind != Line::Kind::Pair || !SameName(line.section, section)) continue;
    if (std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return SameName(k, line.key); })) {
      keys.push_back(line.key);
    }
  }
  return keys;
}

std::string TkvIniFile::Text() const {
  std::string text;
  for (const Line& line : lines_) {
    text += line.text;
    text += '\n';
  }
  return text;
}

}  // namespace tabulon
