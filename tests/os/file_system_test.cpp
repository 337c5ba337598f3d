/*
 * Runs the file system layer against real files and checks, for each refusal, the exact error code
 * as well as the missing handle. Most tests reach the default TkvFileSystem through Fs() or
 * OpenFile, prepare files with Spill and look at the result with Slurp, which bypass the code
 * under test. An open handle is what makes later opens conflict, so the places where handles are
 * reset, closed or go out of scope are part of what is tested. Steps inside one test build on each
 * other and cannot be reordered freely.
 */
#include "os/file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>

#include "os_test_util.h"
#include "support/temp_dir.h"

namespace tabulon::os {
namespace {

using test::Bytes;
using test::Slurp;
using test::Spill;
namespace fs = std::filesystem;

TkvFileSystem& Fs() { return TkvFileSystem::Default(); }

// Returns null on failure, with the reason in status.error. Options not passed here keep their
// defaults, so a test that needs noFollow fills a TkvOpenOptions itself and calls Open directly.
std::unique_ptr<TkvFile> OpenFile(const std::string& path, TkvFileAccess access, TkvFileShare share,
                                  TkvFileCreate create, TkvIoStatus& status) {
  TkvOpenOptions options;
  options.access = access;
  options.share = share;
  options.create = create;
  return Fs().Open(path, options, status);
}

// One way of opening a file; name serves only to label failure messages.
struct Mode {
  TkvFileAccess access;
  TkvFileShare share;
  const char* name;
};

constexpr TkvFileAccess R = TkvFileAccess::ReadOnly;
constexpr TkvFileAccess RW = TkvFileAccess::ReadWrite;
constexpr TkvFileShare X = TkvFileShare::Exclusive;
constexpr TkvFileShare S = TkvFileShare::Shared;
constexpr TkvFileShare SR = TkvFileShare::SharedRead;

// Whether a second open may join an existing one: rows the existing open,
// columns the new one, in the order of kModes.
TEST(FileSystemShare, ConflictTableBetweenTwoOpensOfOneProcess) {
  // The loops use one index for this array and for kAllowed, so a change of order here must be
  // made in both the rows and the columns below.
  const Mode kModes[] = {{R, X, "R,X"},   {R, S, "R,S"},   {R, SR, "R,SR"},
                         {RW, X, "RW,X"}, {RW, S, "RW,S"}, {RW, SR, "RW,SR"}};
  // The table is symmetric and follows two rules: X on either side refuses, and SR on either side
  // refuses if the other side writes. For example, RW,SR then R,S is allowed because the new open
  // only reads, while RW,SR then R,SR is refused because the new open denies the writing already
  // under way.
  const bool kAllowed[6][6] = {
      // R,X    R,S    R,SR   RW,X   RW,S   RW,SR
      {false, false, false, false, false, false},  // R,X
      {false, true, true, false, true, true},      // R,S
      {false, true, true, false, false, false},    // R,SR
      {false, false, false, false, false, false},  // RW,X
      {false, true, false, false, true, false},    // RW,S
      {false, true, false, false, false, false},   // RW,SR
  };
  tabulon::test::TempDir dir;
  const std::string path = dir.file("T.KV2");
  Spill(path, "content");
  for (int e = 0; e < 6; ++e) {
    for (int n = 0; n < 6; ++n) {
      TkvIoStatus status;
      auto first = OpenFile(path, kModes[e].access, kModes[e].share, TkvFileCreate::OpenExisting, status);
      // Without the first handle the result of the second open would say nothing about sharing, so
      // the test stops here.
      ASSERT_TRUE(first) << kModes[e].name << ": " << ErrorText(status.error);
      auto second = OpenFile(path, kModes[n].access, kModes[n].share, TkvFileCreate::OpenExisting, status);
      EXPECT_EQ(second != nullptr, kAllowed[e][n]) << kModes[e].name << " then " << kModes[n].name;
      if (!second) {
        // A sharing conflict has its own error, EBUSY, which keeps it apart from a missing file
        // (ENOENT) or missing permission (EACCES).
        EXPECT_EQ(status.error, EBUSY);
      }
      // A refused open leaves no trace: once both are closed, an exclusive
      // open succeeds again.
      second.reset();
      first.reset();
      // This exclusive handle lives until the end of the loop body. It is gone before the next
      // round opens its first handle, which it would otherwise block.
      auto again = OpenFile(path, RW, X, TkvFileCreate::OpenExisting, status);
      EXPECT_TRUE(again) << "after " << kModes[e].name << " then " << kModes[n].name;
    }
  }
}

TEST(FileSystemShare, ThirdOpenSeesEveryExistingOne) {
  tabulon::test::TempDir dir;
  const std::string path = dir.file("T.KV2");
  Spill(path, "x");
  TkvIoStatus status;
  auto reader = OpenFile(path, R, S, TkvFileCreate::OpenExisting, status);
  auto writer = OpenFile(path, RW, S, TkvFileCreate::OpenExisting, status);
  ASSERT_TRUE(reader && writer);
  // Denying write conflicts with the writer even though the reader allows it.
  EXPECT_FALSE(OpenFile(path, R, SR, TkvFileCreate::OpenExisting, status));
  writer->Close();  // Close releases the lock before destruction
  // Only the reader is left, and it does not write, so denying write now succeeds. The writer
  // object still exists, which shows that Close alone ended its claim.
  EXPECT_TRUE(OpenFile(path, R, SR, TkvFileCreate::OpenExisting, status));
}

TEST(FileSystemShare, AnotherProcessIsRefusedToo) {
  tabulon::test::TempDir dir;
  const std::string path = dir.file("T.KV2");
  Spill(path, "x");
  TkvIoStatus status;
  auto held = OpenFile(path, RW, SR, TkvFileCreate::OpenExisting, status);
  ASSERT_TRUE(held);
  // The parent keeps its RW,SR handle open across the fork, so the child's opens have to be
  // checked against a claim made by another process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child answers through its exit code, since a failed expectation there would not reach the
  // parent's test result. Leaving with _exit skips destructors, so the child does not run the
  // cleanup of dir while the parent still uses it.
  if (child == 0) {
    TkvIoStatus s;
    // The same row as RW,SR in the conflict table: a second writer is refused, a reader that
    // allows writing is let in.
    auto writer = OpenFile(path, RW, S, TkvFileCreate::OpenExisting, s);
    auto reader = OpenFile(path, R, S, TkvFileCreate::OpenExisting, s);
    ::_exit(!writer && reader ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  // The exit status has a meaning only after a normal exit, so WIFEXITED is tested first; a child
  // killed by a signal fails the test too.
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

TEST(FileSystemOpen, CreateAlwaysNeverTruncatesWhenRefused) {
  tabulon::test::TempDir dir;
  const std::string path = dir.file("T.KV2");
  Spill(path, "precious data");
  TkvIoStatus status;
  auto holder = OpenFile(path, R, S, TkvFileCreate::OpenExisting, status);
  ASSERT_TRUE(holder);
  // CreateAlways empties an existing file, and that must wait until the share check has passed. If
  // the file were truncated while being opened, this refused call would already have destroyed the
  // holder's data.
  EXPECT_FALSE(OpenFile(path, RW, X, TkvFileCreate::CreateAlways, status));
  EXPECT_EQ(status.error, EBUSY);
  EXPECT_EQ(Slurp(path), "precious data");
  holder.reset();
  auto file = OpenFile(path, RW, X, TkvFileCreate::CreateAlways, status);
  ASSERT_TRUE(file);
  // Starting from 99 makes the check fail if Size reports success without storing a value.
  std::uint64_t size = 99;
  EXPECT_TRUE(file->Size(size).ok());
  EXPECT_EQ(size, 0u);
}

// One file goes through the modes in turn: missing, created with three bytes, refused because it
// exists, then opened with its content kept.
TEST(FileSystemOpen, CreateModes) {
  tabulon::test::TempDir dir;
  const std::string path = dir.file("new.KV$");
  TkvIoStatus status;
  EXPECT_FALSE(OpenFile(path, RW, X, TkvFileCreate::OpenExisting, status));
  EXPECT_EQ(status.error, ENOENT);
  auto created = OpenFile(path, RW, X, TkvFileCreate::CreateNew, status);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->Write(0, Bytes("abc")).ok());
  // Gives up the exclusive handle, so that the next CreateNew can fail only because the name is
  // taken and not because of sharing.
  created.reset();
  EXPECT_FALSE(OpenFile(path, RW, X, TkvFileCreate::CreateNew, status));
  EXPECT_EQ(status.error, EEXIST);
  auto kept = OpenFile(path, RW, X, TkvFileCreate::OpenAlways, status);
  ASSERT_TRUE(kept);
  std::uint64_t size = 0;
  kept->Size(size);
  // OpenAlways keeps an existing file as it is, so the three bytes of "abc" are still there.
  EXPECT_EQ(size, 3u);
  kept.reset();
  // CreateNew refuses a dangling symbolic link rather than following it.
  fs::create_symlink(dir.file("nowhere"), dir.file("link"));
  EXPECT_FALSE(OpenFile(dir.file("link"), RW, X, TkvFileCreate::CreateNew, status));
  EXPECT_EQ(status.error, EEXIST);
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
  // noFollow refuses a link as the last component.
  fs::create_symlink(path, dir.file("link2"));
  TkvOpenOptions options;
  // The link leads to an ordinary file that would open normally, so ELOOP can come only from the
  // link itself.
  options.noFollow = true;
  EXPECT_FALSE(Fs().Open(dir.file("link2"), options, status));
  EXPECT_EQ(status.error, ELOOP);
  // A folder is not a file.
  EXPECT_FALSE(OpenFile(dir.str(), R, S, TkvFileCreate::OpenExisting, status));
  EXPECT_EQ(status.error, EISDIR);
}

// A FIFO, a socket or a device under a file's name is refused at once, in
// every mode, without waiting for a peer; ListFolder tells them apart.
TEST(FileSystemOpen, OnlyRegularFilesOpenAndNothingWaitsForAFifo) {
  tabulon::test::TempDir dir;
  const std::string fifo = dir.file("7.KV$");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Spill(dir.file("plain"), "x");
  fs::create_symlink(fifo, dir.file("to_fifo"));
  fs::create_symlink(dir.file("plain"), dir.file("to_plain"));
  struct Case {
    TkvFileAccess access;
    TkvFileCreate create;
    bool noFollow;
  };
  const Case cases[] = {{R, TkvFileCreate::OpenExisting, false}, {RW, TkvFileCreate::OpenExisting, false},
                        {RW, TkvFileCreate::OpenAlways, false},  {RW, TkvFileCreate::CreateAlways, false},
                        {R, TkvFileCreate::OpenExisting, true}};
  for (const std::string& path : {fifo, dir.file("to_fifo"), std::string("/dev/null")}) {
    for (const Case& c : cases) {
      // /dev/null is therefore tried with the two read-only cases alone.
      if (path == "/dev/null" && c.access == RW) continue;  // no writing to a device of the system
      TkvOpenOptions options;
      options.access = c.access;
      options.create = c.create;
      options.share = S;
      options.noFollow = c.noFollow;
      TkvIoStatus status;
      EXPECT_EQ(Fs().Open(path, options, status), nullptr) << path;
      // With noFollow the link is refused before its target matters. The other two paths are not
      // links, so noFollow changes nothing for them and they fail for their type.
      if (c.noFollow && path == dir.file("to_fifo")) {
        EXPECT_EQ(status.error, ELOOP);
      } else {
        EXPECT_EQ(status.error, kErrorNotRegularFile) << path;
      }
    }
  }
  // This code needs a text of its own from ErrorText, in addition to those for errno values.
  EXPECT_EQ(ErrorText(kErrorNotRegularFile), "not a regular file");
  // A regular file still opens, and blocking reads work on it as before.
  TkvIoStatus status;
  auto file = OpenFile(dir.file("plain"), RW, S, TkvFileCreate::OpenExisting, status);
  ASSERT_NE(file, nullptr);
  std::byte one[1];
  EXPECT_EQ(file->Read(0, one).bytes, 1u);

  std::vector<TkvFolderEntry> entries;
  ASSERT_TRUE(Fs().ListFolder(dir.str(), entries).ok());
  // The map makes the comparison independent of the order in which the folder is listed, and a
  // surplus or missing entry still fails it.
  std::map<std::string, bool> regular;
  for (const auto& e : entries) regular[e.name] = e.isRegular;
  // isRegular describes what a link leads to, not the link: to_plain counts as regular, to_fifo
  // does not.
  EXPECT_EQ(regular, (std::map<std::string, bool>{
                         {"7.KV$", false}, {"plain", true}, {"to_fifo", false}, {"to_plain", true}}));
}

TEST(FileSystemOpen, FileWithoutWriteBitsOpensReadOnlyAndShared) {
  tabulon::test::TempDir dir;
  const std::string path = dir.file("T.KV2");
  Spill(path, "frozen");
  ASSERT_TRUE(Fs().SetMode(path, 0444).ok());
  TkvFileInfo info;
  ASSERT_TRUE(Fs().Info(path, info).ok());
  EXPECT_FALSE(info.writable);
  // mode carries the permission bits alone, without the file type bits that stat keeps in the same
  // field.
  EXPECT_EQ(info.mode, 0444u);

  TkvIoStatus status;
  auto file = OpenFile(path, RW, X, TkvFileCreate::OpenExisting, status);
  ASSERT_TRUE(file);
  // A request to write is lowered to read-only instead of failing, so a caller has to ask Access()
  // what it was really given.
  EXPECT_EQ(file->Access(), TkvFileAccess::ReadOnly);
  // Shared, not exclusive: a second reader gets in.
  EXPECT_TRUE(OpenFile(path, R, S, TkvFileCreate::OpenExisting, status));
  // A read-only exclusive request is made shared as well.
  EXPECT_TRUE(OpenFile(path, R, X, TkvFileCreate::OpenExisting, status));
  // Even for root, whom the kernel would let write.
  EXPECT_FALSE(file->Write(0, Bytes("x")).ok());
  // CreateAlways cannot be lowered in the same way, because emptying the file is itself a write.
  // The answer is EACCES even though another handle is open at this moment.
  EXPECT_FALSE(OpenFile(path, RW, X, TkvFileCreate::CreateAlways, status));
  EXPECT_EQ(status.error, EACCES);
  file.reset();
  EXPECT_EQ(Slurp(path), "frozen");
}

TEST(FileSystemFile, ReadWriteSizeEndAllocate) {
  tabulon::test::TempDir dir;
  TkvIoStatus status;
  auto file = OpenFile(dir.file("f"), RW, X, TkvFileCreate::CreateNew, status);
  ASSERT_TRUE(file);
  std::string big(100000, 'q');
  // Writing starts beyond the beginning of an empty file, so the size becomes 5 + 100000 = 100005.
  status = file->Write(5, Bytes(big));
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status.bytes, big.size());
  std::vector<std::byte> buffer(10);
  // From offset 100000 only 5 of the 10 bytes asked for exist. A short read at the end is a
  // success with a smaller count, not an error.
  status = file->Read(100000, buffer);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status.bytes, 5u);  // short only at the end of the file
  EXPECT_TRUE(file->SetEnd(10).ok());
  std::uint64_t size = 0;
  EXPECT_TRUE(file->Size(size).ok());
  EXPECT_EQ(size, 10u);
  // Allocate raises the visible size from 10 to 65536; it does more than reserve space.
  EXPECT_TRUE(file->Allocate(65536).ok());
  EXPECT_TRUE(file->Size(size).ok());
  EXPECT_EQ(size, 65536u);
  EXPECT_TRUE(file->Sync().ok());
  EXPECT_TRUE(file->Close().ok());
  // Closing twice is allowed and succeeds both times.
  EXPECT_TRUE(file->Close().ok());
  // After Close, reading fails with EBADF while the path can still be asked for.
  EXPECT_EQ(file->Read(0, buffer).error, EBADF);
  EXPECT_EQ(file->Path(), dir.file("f"));
}

TEST(FileSystemNames, RenameRemoveAndFolders) {
  tabulon::test::TempDir dir;
  Spill(dir.file("a"), "A");
  Spill(dir.file("b"), "B");
  // With true as the last argument an existing target is never replaced. The refused call leaves
  // both files alone, which is why "a" can still be renamed next.
  EXPECT_EQ(Fs().Rename(dir.file("a"), dir.file("b"), true).error, EEXIST);
  EXPECT_EQ(Slurp(dir.file("b")), "B");
  EXPECT_TRUE(Fs().Rename(dir.file("a"), dir.file("c"), true).ok());
  // With false the target is replaced, so "b" now holds the content that began in "a".
  EXPECT_TRUE(Fs().Rename(dir.file("c"), dir.file("b"), false).ok());
  EXPECT_EQ(Slurp(dir.file("b")), "A");
  EXPECT_FALSE(Fs().Exists(dir.file("c")));
  EXPECT_TRUE(Fs().Remove(dir.file("b")).ok());
  EXPECT_EQ(Fs().Remove(dir.file("b")).error, ENOENT);

  const std::string deep = dir.file("x/y/z");
  // Creates the missing parents x and x/y on the way.
  EXPECT_TRUE(Fs().CreateFolder(deep, 0755).ok());
  EXPECT_TRUE(Fs().CreateFolder(deep, 0755).ok());  // already there
  EXPECT_TRUE(fs::is_directory(deep));
  Spill(dir.file("plain"), "");
  EXPECT_EQ(Fs().CreateFolder(dir.file("plain/sub"), 0755).error, ENOTDIR);
  EXPECT_TRUE(Fs().SyncFolder(dir.str()).ok());
  // RemoveFolder takes away a single empty folder and does not descend: x still holds y here.
  // Removing deep below leaves x/y in place, so x shows up in the listing.
  EXPECT_EQ(Fs().RemoveFolder(dir.file("x")).error, ENOTEMPTY);
  EXPECT_TRUE(Fs().RemoveFolder(deep).ok());

  std::vector<TkvFolderEntry> entries;
  ASSERT_TRUE(Fs().ListFolder(dir.str(), entries).ok());
  std::sort(entries.begin(), entries.end(), [](auto& l, auto& r) { return l.name < r.name; });
  // Exactly two entries also means that "." and ".." are not reported.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "plain");
  EXPECT_FALSE(entries[0].isFolder);
  EXPECT_EQ(entries[1].name, "x");
  EXPECT_TRUE(entries[1].isFolder);
}

TEST(FileSystemNames, FindNameIgnoresCase) {
  tabulon::test::TempDir dir;
  Spill(dir.file("Music.KV2"), "");
  Spill(dir.file("\xC3\x89mile.KV2"), "");  // "Émile" in UTF-8
  Spill(dir.file("\xC0ngel"), "");          // "Àngel" as a Windows-1252 byte
  Spill(dir.file("Twin"), "");
  // Needs a file system that tells upper from lower case; otherwise both names would be one file
  // and "twin" would not be ambiguous.
  Spill(dir.file("TWIN"), "");
  struct Case {
    std::string name;
    TkvNameMatch match;
    std::string actual;
  };
  // An exact match wins even when another name folds to the same text, so "Twin" is Exact while
  // "twin" fits two files and is Ambiguous. Bytes that are not valid UTF-8 are folded as
  // Windows-1252, which pairs 0xE0 with 0xC0. A text that is not a plain name, such as "..", is
  // Missing although the folder has such an entry.
  const Case cases[] = {
      {"Music.KV2", TkvNameMatch::Exact, "Music.KV2"},
      {"MUSIC.kv2", TkvNameMatch::Folded, "Music.KV2"},
      {"\xC3\xA9MILE.kv2", TkvNameMatch::Folded, "\xC3\x89mile.KV2"},
      {"\xE0NGEL", TkvNameMatch::Folded, "\xC0ngel"},
      {"Twin", TkvNameMatch::Exact, "Twin"},
      {"twin", TkvNameMatch::Ambiguous, ""},
      {"Nothing", TkvNameMatch::Missing, ""},
      {"Music", TkvNameMatch::Missing, ""},
      {"", TkvNameMatch::Missing, ""},
      {"../Music.KV2", TkvNameMatch::Missing, ""},
      {"..", TkvNameMatch::Missing, ""},
  };
  for (const auto& c : cases) {
    // The old value must not survive: where no single name is found, actual comes back empty.
    std::string actual = "junk";
    EXPECT_EQ(Fs().FindName(dir.str(), c.name, actual), c.match) << c.name;
    EXPECT_EQ(actual, c.actual) << c.name;
  }
  std::string actual;
  EXPECT_EQ(Fs().FindName(dir.file("missing"), "x", actual), TkvNameMatch::Missing);
}

TEST(FileSystemNames, CanonicalResolvesLinksAndDots) {
  tabulon::test::TempDir dir;
  // The temporary folder may itself lie behind a link, so expected paths are built from its
  // resolved form.
  const std::string real = fs::canonical(dir.path()).string();
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  struct Case {
    std::string path;
    std::string expected;
  };
  // Links are resolved before ".." is applied: link/b/.. becomes a/b/.. and then a. From the first
  // missing component on, the rest is worked out as text, so a/missing/x/../y/ gives a/missing/y,
  // without the final slash.
  const Case cases[] = {
      {dir.str(), real},
      {dir.str() + "/", real},
      {dir.str() + "/./a//b/", real + "/a/b"},
      {dir.str() + "/link/b", real + "/a/b"},
      {dir.str() + "/link/b/..", real + "/a"},
      {dir.str() + "/a/missing/x/../y/", real + "/a/missing/y"},
      {dir.str() + "/missing/../link/b", real + "/a/b"},
      {dir.str() + "/link/missing", real + "/a/missing"},
      {"/", "/"},
      {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fs().Canonical(c.path), c.expected) << c.path;
  EXPECT_EQ(Fs().Canonical("."), fs::canonical(fs::current_path()).string());
  EXPECT_EQ(Fs().Canonical("no-such-name"), fs::canonical(fs::current_path()).string() + "/no-such-name");
}

TEST(FileSystemInfo, DeviceAndInodeNameTheFileWhateverThePath) {
  tabulon::test::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  Spill(dir.file("a/f"), "x");
  fs::create_hard_link(dir.path() / "a" / "f", dir.path() / "hard");
  // Inode numbers are unique only within one device, so the two values are compared as a pair.
  auto identity = [](const std::string& path) {
    TkvFileInfo info;
    EXPECT_TRUE(Fs().Info(path, info).ok()) << path;
    return std::pair{info.device, info.inode};
  };
  EXPECT_NE(identity(dir.file("a")).second, 0u);
  EXPECT_EQ(identity(dir.file("a")), identity(dir.file("link")));
  EXPECT_EQ(identity(dir.file("a")), identity(dir.file("b/../a/.")));
  EXPECT_NE(identity(dir.file("a")), identity(dir.file("b")));
  // A hard link is a second name for the same inode, so both paths give one identity.
  EXPECT_EQ(identity(dir.file("a/f")), identity(dir.file("hard")));
  EXPECT_NE(identity(dir.file("a/f")), identity(dir.file("a")));
}

TEST(FileSystemVolume, FreeSpaceAndMaxFileSize) {
  tabulon::test::TempDir dir;
  std::uint64_t bytes = 0;
  // The folder need not exist yet, so space can be checked before it is created.
  ASSERT_TRUE(Fs().FreeSpace(dir.file("not/yet/there"), bytes).ok());
  EXPECT_GT(bytes, 0u);
  // Zero means that no limit is known, not that files must be empty.
  EXPECT_EQ(Fs().MaxFileSize(dir.str()), 0u);  // the test folder is not on FAT
  // The value is 2^32 - 2, one less than the largest 32-bit number.
  EXPECT_EQ(MaxFileSizeOfType(0x4d44), 4294967294ULL);  // vfat / msdos
  EXPECT_EQ(MaxFileSizeOfType(0xEF53), 0u);             // ext4
  EXPECT_EQ(MaxFileSizeOfType(0x9660), 0u);             // iso9660, read-only anyway
}

TEST(FileSystemPaths, JoinFolderName) {
  // A slash is added only if the folder is not empty and does not already end in one.
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(FolderOf("/a/b"), "/a");
  EXPECT_EQ(FolderOf("/b"), "/");
  EXPECT_EQ(FolderOf("b"), "");
  // A slash at the end is ignored, so "a/b/" splits like "a/b" into "a" and "b". A bare name has
  // the empty folder, which JoinPath turns back into the same bare name.
  EXPECT_EQ(FolderOf("a/b/"), "a");
  EXPECT_EQ(NameOf("/a/b"), "b");
  EXPECT_EQ(NameOf("a/b/"), "b");
  EXPECT_EQ(NameOf("b"), "b");
  EXPECT_EQ(ErrorText(ENOSPC), "No space left on device");
}

}  // namespace
}  // namespace tabulon::os
