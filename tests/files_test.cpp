// The file layer: how the output reaches its name, what a failure leaves
// there, which files may not be the output, and which inputs do not open.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "signals.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
FileIdentity identity_of(const std::string& path) {
  // Asking for no access rights is enough to query the file's information, and sharing everything
  // lets this succeed while another handle has the file open. The backup flag is what lets
  // CreateFileW open a folder too.
  HANDLE h = CreateFileW(fs::u8path(path).wstring().c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info = {};
  // A file that cannot be opened or queried is recorded as a test failure, and the zeroed info
  // then yields an identity of zeros instead of stray memory.
  EXPECT_TRUE(h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info)) << path;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // Windows hands out the file index in two 32-bit halves. The high one is widened before the
  // shift, which would otherwise push it out of its 32-bit type.
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}
#else
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permissions with the set-id and sticky bits.
  return st.st_mode & 07777;
}

// The function uses stat, not lstat, so a symbolic link gives the identity of the file it ends at,
// and a hard link shares its target's inode.
FileIdentity identity_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}
#endif

// The folder holds, for each way a name can reach a file, the old content
// at the file the name ends at: on Windows the name itself and a hard link,
// symbolic links being an administrator's there.
struct Names {
  // The folder must be declared before target, whose initializer asks it for a path; members are
  // built in the order of declaration.
  TempDir dir;
  std::string target = dir.file("target.bsq");
  Names() {
    write_file(target, text("old content"));
#ifndef _WIN32
    // The mode is set outright so that it does not depend on the umask the tests run under.
    chmod(target.c_str(), 0640);
    // The links hold relative names, which resolve within the folder: chain.bsq leads to link.bsq
    // and that to target.bsq, so an output opened by the chain has two steps to follow.
    EXPECT_EQ(symlink("target.bsq", dir.file("link.bsq").c_str()), 0);
    EXPECT_EQ(symlink("link.bsq", dir.file("chain.bsq").c_str()), 0);
#endif
    EXPECT_TRUE(hard_link(target, dir.file("hard.bsq")));
  }
  // These are the names made above, for others() to pass over: what it still returns is something
  // the output left behind. A name added to the constructor has to be added here too.
  std::vector<std::string> all() const {
#ifdef _WIN32
    return {"target.bsq", "hard.bsq"};
#else
    return {"target.bsq", "link.bsq", "chain.bsq", "hard.bsq"};
#endif
  }
};

TEST(OutputReplace, TheFileTheNameLeadsToGetsTheNewContentAndKeepsItsMode) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links and POSIX modes";
#else
  // The hard link is left out because replacing by rename gives it a file of its own, which the
  // next test checks.
  for (const char* name : {"target.bsq", "link.bsq", "chain.bsq"}) {
    // Each name starts from a fresh folder, since the pass before has already replaced the old
    // content.
    Names n;
    OutputFile out;
    ASSERT_EQ(out.open(n.dir.file(name)), OutputFile::Open::kOk) << name;
    EXPECT_EQ(out.mode(), OutputFile::Mode::kReplace);
    EXPECT_TRUE(out.existed());
    out.write("new", 3);
    ASSERT_TRUE(out.close()) << out.problem();
    // The result is read at the target whichever name was opened, so a chain that was followed
    // only part of the way shows as old content here.
    EXPECT_EQ(read_file(n.target), text("new")) << name;
    EXPECT_EQ(mode_of(n.target), 0640u) << name;
    // Renaming the new file onto the link's own name would turn the link into a regular file. The
    // rename has to land on the name the links end at.
    EXPECT_TRUE(fs::is_symlink(n.dir.file("link.bsq"))) << name;
    EXPECT_TRUE(fs::is_symlink(n.dir.file("chain.bsq"))) << name;
    EXPECT_EQ(others(n.dir, n.all()), std::vector<std::string>{}) << name;
  }
#endif
}

TEST(OutputReplace, AHardLinkedNameGetsAFileOfItsOwn) {
  // Replacing by rename parts the two names: the other keeps the old bytes.
  Names n;
  OutputFile out;
  ASSERT_EQ(out.open(n.dir.file("hard.bsq")), OutputFile::Open::kOk);
  out.write("new", 3);
  ASSERT_TRUE(out.close());
  EXPECT_EQ(read_file(n.dir.file("hard.bsq")), text("new"));
  // The old inode still has this name, so its bytes stay even though the same file was reached by
  // hard.bsq a moment ago.
  EXPECT_EQ(read_file(n.target), text("old content"));
}

TEST(OutputReplace, ANewFileTakesItsModeFromTheUmaskAndADanglingLinkItsTarget) {
#ifdef _WIN32
  GTEST_SKIP() << "the umask and symbolic links";
#else
  TempDir dir;
  // The umask turns the usual 0666 of a new file into 0666 & ~027 = 0640, the mode expected below.
  // It belongs to the whole process, so the old one is put back before the checks.
  mode_t old_mask = umask(027);
  // made.bsq does not exist yet. Opening the link must therefore report that no file existed, and
  // closing must create made.bsq while the link stays a link.
  ASSERT_EQ(symlink("made.bsq", dir.file("dangling.bsq").c_str()), 0);
  for (const char* name : {"new.bsq", "dangling.bsq"}) {
    OutputFile out;
    ASSERT_EQ(out.open(dir.file(name)), OutputFile::Open::kOk) << name;
    EXPECT_FALSE(out.existed()) << name;
    out.write("abc", 3);
    ASSERT_TRUE(out.close()) << name;
  }
  umask(old_mask);
  EXPECT_EQ(read_file(dir.file("new.bsq")), text("abc"));
  EXPECT_EQ(mode_of(dir.file("new.bsq")), 0640u);
  EXPECT_EQ(read_file(dir.file("made.bsq")), text("abc"));
  EXPECT_TRUE(fs::is_symlink(dir.file("dangling.bsq")));
#endif
}

TEST(OutputReplace, CutsALongerFileAndTakesAnEmptyOne) {
  TempDir dir;
  std::string path = dir.file("out");
  // The long file would keep 4997 old bytes after the new three if it were only written over. The
  // empty one tells a file that exists with no content from a file that is missing.
  for (const Bytes& before : {Bytes(5000, 0x55), Bytes{}}) {
    write_file(path, before);
    OutputFile out;
    ASSERT_EQ(out.open(path), OutputFile::Open::kOk);
    out.write("abc", 3);
    ASSERT_TRUE(out.close());
    EXPECT_EQ(read_file(path), text("abc")) << before.size();
  }
}

TEST(OutputReplace, WhileWritingOnlyATemporaryFileOfTheProgramIsBeside) {
  TempDir dir;
  // A name at the length limit still leaves room for the temporary name.
  for (const std::string& name :
       {std::string("out.bsq"), std::string(255, 'n')}) {
    std::string path = dir.file(name);
    write_file(path, text("old"));
    OutputFile out;
    ASSERT_EQ(out.open(path), OutputFile::Open::kOk) << name.size();
    out.write("new", 3);
    // The output is still open here, and its temporary file is the one name besides the output's
    // own.
    std::vector<std::string> beside = others(dir, {name});
    ASSERT_EQ(beside.size(), 1u);
    // At most the first 200 bytes of the output's name go into the temporary one, after a dot that
    // hides it. A short name such as out.bsq appears in full, because substr stops at its end.
    EXPECT_EQ(beside[0].find("." + name.substr(0, 200)), 0u) << beside[0];
    EXPECT_NE(beside[0].find(".topoconv-"), std::string::npos) << beside[0];
    EXPECT_LE(beside[0].size(), 255u) << beside[0];
    EXPECT_EQ(read_file(path), text("old")) << "not in place until closed";
    ASSERT_TRUE(out.close());
    EXPECT_EQ(read_file(path), text("new"));
    EXPECT_EQ(others(dir, {name}), std::vector<std::string>{});
    // The file must go before the next pass, whose others() passes over only its own name and
    // would count this one as a leftover.
    fs::remove(path);
  }
}

// Another run looks for this output's leftovers at its slot names alone:
// each output's are its own, hidden and within a name's 255 bytes.
TEST(TemporaryName, EachOutputHasSlotsOfItsOwn) {
  // The names are close on purpose: some are the beginnings of others, and out.bsq and out.hdr
  // differ only in the suffix. The one of 300 bytes is longer than a file name may be, so its
  // slots cannot hold it whole.
  const std::vector<std::string> outputs = {"out.bsq", "out.bs", "out.hdr", "out",
                                            std::string(300, 'n')};
  std::set<std::string> slots;
  for (const std::string& name : outputs)
    for (int k = 0; k < kTemporarySlots; ++k) {
      const std::string slot = temporary_name_for(name, k);
      EXPECT_EQ(slot[0], '.') << slot;
      EXPECT_LE(slot.size(), 255u) << slot;
      // The set gathers the slots of all the outputs, so the insertion fails on a name repeated
      // within one output as well as on one shared by two.
      EXPECT_TRUE(slots.insert(slot).second) << slot << " is two slots' name";
    }
}

// A POSIX ACL as the kernel stores it in system.posix_acl_access or
// system.posix_acl_default: a little-endian version, then for each entry
// its tag, its permissions and its id.
struct AclEntry {
  // An entry takes eight bytes when written out: two for the tag, two for the permissions and four
  // for the id.
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id = 0xffffffff;  // none, for all but named entries
};
// The values are those the kernel uses in the attribute, so they cannot be renumbered. The
// permissions beside them are the usual octal digits, 4 to read, 2 to write and 1 to execute.
constexpr std::uint16_t kOwner = 0x01, kNamedUser = 0x02, kOwningGroup = 0x04,
                        kMask = 0x10, kOthers = 0x20;
constexpr std::uint32_t kNobody = 65534;

// The entries are written in the order given and are not checked, so a test can leave one out. The
// version can be changed to build an attribute that the reader should not accept.
std::string acl_bytes(std::initializer_list<AclEntry> entries,
                      std::uint32_t version = 2) {
  std::string bytes;
  auto put = [&](std::uint32_t value, int n) {
    // The lowest byte goes first whatever the machine's own order: the version 2 in four bytes
    // becomes 2, 0, 0, 0. The product binds before the shift, so no parentheses are needed.
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(value >> 8 * i);
  };
  put(version, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return bytes;
}

#ifdef _WIN32
// Windows keeps a file's attributes, not POSIX's extended ones: those of
// the older file stay on the new one.
TEST(OutputReplace, AReplacedFileKeepsItsExtendedAttributesAndItsAcl) {
  Names n;
  const std::wstring target = fs::u8path(n.target).wstring();
  // Only these two attributes are compared at the end, because the system may set others, such as
  // the archive bit, on a file that was just written.
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), kept));
  OutputFile out;
  ASSERT_EQ(out.open(n.target), OutputFile::Open::kOk) << out.problem();
  EXPECT_EQ(out.mode(), OutputFile::Mode::kReplace);
  out.write("new", 3);
  ASSERT_TRUE(out.close()) << out.problem();
  EXPECT_EQ(read_file(n.target), text("new"));
  EXPECT_EQ(GetFileAttributesW(target.c_str()) & kept, kept);
}

// The test keeps its POSIX name and skips, so the same list of tests appears on both platforms.
TEST(OutputReplace, AFileWithoutAnAclGetsNoneFromItsFolder) {
  GTEST_SKIP() << "a folder's default POSIX ACL";
}
#else
// The attribute's value, or why there is none.
std::string attribute(const std::string& path, const char* name) {
  char value[1024];
  // The call returns the value's length without adding a terminating zero, so the string is built
  // from that length. ACL values hold zero bytes and would be cut by a plain C string.
  ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  // The error text goes in parentheses so that a failed comparison names the cause, and so that a
  // test can expect a missing attribute by its ENODATA text.
  if (n < 0) return std::string("(") + std::strerror(errno) + ")";
  return std::string(value, static_cast<std::size_t>(n));
}

const char kAccessAcl[] = "system.posix_acl_access";

TEST(OutputReplace, AReplacedFileKeepsItsExtendedAttributesAndItsAcl) {
  // setfacl -m u:nobody:rw on a file of mode 640: the group's bits show
  // the mask, rw, while the owning group itself may only read.
  const std::string acl =
      acl_bytes({{kOwner, 6}, {kNamedUser, 6, kNobody}, {kOwningGroup, 4},
                 {kMask, 6}, {kOthers, 0}});
  Names n;
  // Not all file systems take user attributes, so a refusal skips the test instead of failing it.
  if (setxattr(n.target.c_str(), "user.topoconv.note", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user attributes under /tmp: " << std::strerror(errno);
  // Setting the ACL also changes the mode: the group bits now show the mask, so the fixture's 0640
  // becomes the 0660 asserted below.
  if (setxattr(n.target.c_str(), kAccessAcl, acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no ACLs under /tmp: " << std::strerror(errno);
  const std::string before = attribute(n.target, kAccessAcl);
  ASSERT_EQ(before, acl);
  ASSERT_EQ(mode_of(n.target), 0660u);
  OutputFile out;
  // Opening by the link checks that the attributes are taken from the file the link ends at and
  // not looked for on the link itself.
  ASSERT_EQ(out.open(n.dir.file("link.bsq")), OutputFile::Open::kOk);
  EXPECT_EQ(out.mode(), OutputFile::Mode::kReplace);
  out.write("new", 3);
  ASSERT_TRUE(out.close()) << out.problem();
  EXPECT_EQ(read_file(n.target), text("new"));
  // The mode alone would not show a lost ACL: a plain 0660 gives the owning group write access,
  // which its entry denies. That is why the ACL is compared as well.
  EXPECT_EQ(mode_of(n.target), 0660u);
  EXPECT_EQ(attribute(n.target, "user.topoconv.note"), "kept");
  EXPECT_EQ(attribute(n.target, kAccessAcl), before);
}

TEST(OutputReplace, AFileWithoutAnAclGetsNoneFromItsFolder) {
  // A new file in the folder would take the folder's default ACL.
  TempDir dir;
  // The default ACL gives a named user full access. A new file in the folder inherits it, and so
  // would the temporary file that is to replace out.bsq.
  const std::string folder_acl =
      acl_bytes({{kOwner, 7}, {kNamedUser, 7, kNobody}, {kOwningGroup, 5},
                 {kMask, 7}, {kOthers, 5}});
  if (setxattr(dir.path().c_str(), "system.posix_acl_default",
               folder_acl.data(), folder_acl.size(), 0) != 0)
    GTEST_SKIP() << "no ACLs under /tmp: " << std::strerror(errno);
  std::string path = dir.file("out.bsq");
  write_file(path, text("old"));
  // The file just written has inherited an ACL from the folder. It is taken off and the mode is
  // set afterwards, so the output starts from a file that has none.
  ASSERT_EQ(removexattr(path.c_str(), kAccessAcl), 0) << std::strerror(errno);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  OutputFile out;
  ASSERT_EQ(out.open(path), OutputFile::Open::kOk);
  out.write("new", 3);
  ASSERT_TRUE(out.close()) << out.problem();
  EXPECT_EQ(read_file(path), text("new"));
  EXPECT_EQ(mode_of(path), 0640u);
  // The attribute must be missing altogether, as ENODATA says. An inherited ACL would still let
  // the named user in, even if the mode looked right.
  EXPECT_EQ(attribute(path, kAccessAcl),
            std::string("(") + std::strerror(ENODATA) + ")");
}

#endif  // xattrs and POSIX ACLs

// While an ACL is in force the mode's group bits are its mask, so copying the mode without the ACL
// could give the owning group more than it had. The group bits become the group's own entry
// limited by the mask: r under a mask of rw is 4 & 6 = 4, which turns 0660 into 0640. The other
// bits stay, as 06664 to 06604 shows.
TEST(OutputReplace, WithoutItsAclTheGroupKeepsWhatTheAclGaveTheOwningGroup) {
  // This attribute is 4 + 5 * 8 = 44 bytes long. The case that is cut short drops the last 3,
  // which leaves the final entry without a whole id.
  const std::string named_user_rw =
      acl_bytes({{kOwner, 6}, {kNamedUser, 6, kNobody}, {kOwningGroup, 4},
                 {kMask, 6}, {kOthers, 0}});
  // An attribute that cannot be read, by its version, its length or a missing owning group's
  // entry, leaves the group nothing: 0660 becomes 0600. An empty one means there is no ACL, and
  // then the mode stays as it is.
  struct Case {
    const char* what;
    std::uint32_t mode;
    std::string acl;
    std::uint32_t without;
  } cases[] = {
      {"no ACL", 0640, "", 0640},
      {"group r, mask rw", 0660, named_user_rw, 0640},
      {"mask r, narrower than the group's rw", 0640,
       acl_bytes({{kOwner, 6}, {kOwningGroup, 6}, {kNamedUser, 6, kNobody},
                  {kMask, 4}, {kOthers, 0}}),
       0640},
      {"no mask: the group's own entry", 0750,
       acl_bytes({{kOwner, 7}, {kOwningGroup, 5}, {kOthers, 0}}), 0750},
      {"set-id and the others' bits stay", 06664,
       acl_bytes({{kOwner, 6}, {kOwningGroup, 0}, {kNamedUser, 6, kNobody},
                  {kMask, 6}, {kOthers, 4}}),
       06604},
      {"another version", 0660,
       acl_bytes({{kOwner, 6}, {kOwningGroup, 6}, {kMask, 6}, {kOthers, 0}},
                 1),
       0600},
      {"cut short", 0660, named_user_rw.substr(0, named_user_rw.size() - 3),
       0600},
      {"no owning group's entry", 0660,
       acl_bytes({{kOwner, 6}, {kMask, 6}, {kOthers, 0}}), 0600},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mode_without_acl(c.mode, c.acl), c.without) << c.what;
}

TEST(OutputFailure, LeavesEveryNameAsItWasAndNoTemporaryFile) {
  // A write past the file-size limit raises SIGXFSZ, whose default action ends the process. The
  // signal has to be out of the way for the write to return an error that the test can look at.
  exit_guard::ignore_write_signals();
#ifdef _WIN32
  // No file-size limit to cut a write off with, and no symbolic links.
  const bool cut_offs[] = {false};
  const char* const names[] = {"target.bsq", "hard.bsq", "absent.bsq"};
#else
  struct rlimit saved;
  // The limit holds for the whole process, so the old value is kept to be put back after each
  // cut-off.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const bool cut_offs[] = {true, false};
  const char* const names[] = {"target.bsq", "link.bsq", "chain.bsq", "hard.bsq",
                               "absent.bsq"};
#endif
  for (const char* name : names) {
    for (bool cut_off : cut_offs) {
      // A fresh folder for each name and kind of failure keeps one pass from hiding what another
      // left behind.
      Names n;
      OutputFile out;
      ASSERT_EQ(out.open(n.dir.file(name)), OutputFile::Open::kOk);
      Bytes bytes(3u << 20, 0x55);  // more than the file's buffer
      if (cut_off) {
#ifndef _WIN32
        // A file-size limit: the failure shows at a write and at the close.
        struct rlimit low = saved;
        // Only the soft limit is lowered. The hard one stays, so the process may raise the limit
        // again without special rights. The 3145728 bytes to be written are far beyond these
        // 100000.
        low.rlim_cur = 100000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        out.write(bytes.data(), bytes.size());
        EXPECT_TRUE(out.failed());
        // The close must report the earlier failure and must not put the partial file in place of
        // the old one.
        EXPECT_FALSE(out.close());
        // The limit is lifted before the results are checked, so that it cannot cut off a report
        // the test program itself writes to a file.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(out.error(), EFBIG);
        EXPECT_EQ(out.problem(), "File too large");
#endif
      } else {
        // A run that stops for another reason drops the file.
        out.write(bytes.data(), bytes.size());
        // Nothing has failed in this pass, so only the discard keeps the complete temporary file
        // from taking the output's name.
        out.discard();
      }
      EXPECT_EQ(read_file(n.target), text("old content")) << name;
      EXPECT_EQ(read_file(n.dir.file("hard.bsq")), text("old content"));
#ifndef _WIN32
      EXPECT_TRUE(fs::is_symlink(n.dir.file("chain.bsq")));
#endif
      // A name that had no file before must have none afterwards, not even an empty one.
      EXPECT_FALSE(exists(n.dir.file("absent.bsq"))) << name;
      EXPECT_EQ(others(n.dir, n.all()), std::vector<std::string>{}) << name;
    }
  }
}

// A path of nearly the longest length the system takes: the temporary
// file's longer name is made in the folder, not by a longer path.
TEST(OutputReplace, APathJustShortOfTheLimitIsStillReplacedWhole) {
#ifdef _WIN32
  GTEST_SKIP() << "PATH_MAX, 4096 bytes, is POSIX's limit";
#else
  TempDir dir;
  std::string folder = dir.path();
  // Folders up to 4060 bytes, and short names in the last one.
  while (folder.size() < 4060) {
    // Each folder name takes up to 200 d's, within the limit for one name, and the last is
    // shortened to reach 4060. From 3900 bytes, for example, the slash and min(200, 159) = 159 d's
    // make 4060.
    folder += "/" + std::string(std::min<std::size_t>(200, 4060 - folder.size() - 1), 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder.size();
  }
  // The file names come to 4080 - 4060 - 1 = 19 and 34 bytes. A path of 4095 is the longest that
  // fits, because PATH_MAX counts the terminating zero, so a path to any longer name beside it
  // would be refused.
  for (std::size_t length : {std::size_t{4080}, std::size_t{4095}}) {
    std::string path = folder + "/" + std::string(length - folder.size() - 1, 'f');
    ASSERT_EQ(path.size(), length);
    ASSERT_TRUE(write_file(path, text("old content")));
    OutputFile out;
    ASSERT_EQ(out.open(path), OutputFile::Open::kOk) << out.problem();
    // Writing in place would also end with the right content, so the mode is checked to make sure
    // the old file was replaced whole.
    EXPECT_EQ(out.mode(), OutputFile::Mode::kReplace) << out.in_place_reason();
    out.write("new", 3);
    ASSERT_TRUE(out.close()) << out.problem();
    EXPECT_EQ(read_file(path), text("new"));
    std::size_t names = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      (void)entry;
      ++names;
    }
    EXPECT_EQ(names, 1u) << "a temporary file is left";
    // The file is removed so that the next length again finds exactly one name in the folder.
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
#endif
}

TEST(OutputReplace, TwoWritersToOneNameLeaveOneWholeOutput) {
  TempDir dir;
  std::string path = dir.file("out.bsq");
  // Both outputs are open at once and the second finishes inside the first's run. A temporary file
  // shared between them would mix their bytes or vanish under the first when the second closes.
  OutputFile first, second;
  ASSERT_EQ(first.open(path), OutputFile::Open::kOk);
  first.write("first half ", 11);
  ASSERT_EQ(second.open(path), OutputFile::Open::kOk);
  second.write("second", 6);
  ASSERT_TRUE(second.close());
  EXPECT_EQ(read_file(path), text("second"));
  // The first writer goes on after the name has been replaced under it. Its bytes go to its own
  // temporary file, so its close puts all 23 of them in place, and the last to close wins.
  first.write("and the rest", 12);
  ASSERT_TRUE(first.close());
  EXPECT_EQ(read_file(path), text("first half and the rest"));
  EXPECT_EQ(others(dir, {"out.bsq"}), std::vector<std::string>{});
}

TEST(OutputRefusal, AProtectedFileUnderAnyNameIsLeftAlone) {
  Names n;
  const char* why = "That is the input file.";
  // Protection goes by the file's identity and not by its name, so this single entry has to stop
  // the links and the hard link as well.
  std::vector<Protected> keep = {{identity_of(n.target), why}};
  for (std::string name : n.all()) {
    OutputFile out;
    EXPECT_EQ(out.open(n.dir.file(name), keep), OutputFile::Open::kRefused)
        << name;
    EXPECT_STREQ(out.refused_why(), why);
    // A refused output must not stay open, and the checks below show that it neither changed the
    // protected file nor left a temporary one.
    EXPECT_FALSE(out.is_open());
  }
  EXPECT_EQ(read_file(n.target), text("old content"));
  EXPECT_EQ(others(n.dir, n.all()), std::vector<std::string>{});
}

TEST(OutputRefusal, NamesThatCannotBeAFileSayWhy) {
  TempDir dir;
  struct Case {
    std::string name;
    const char* problem;
  };
  // A name ending in a slash asks for a folder even when nothing is there yet. The zero byte's
  // case gives its length, 8, since the literal alone would end at "out"; the system would stop
  // there too and open another file than the one named.
  std::vector<Case> cases = {
      {"", "No such file or directory"},
      {dir.path(), "Is a directory"},
      {dir.file("new/"), "Is a directory"},
      {dir.file("missing/out.bsq"), "No such file or directory"},
      {std::string("out\0.bsq", 8), "the name holds a zero byte"},
  };
#ifndef _WIN32
  // The link names itself, so following it never reaches a file and the attempt has to end with
  // the system's ELOOP message.
  ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
  cases.push_back({dir.file("loop"), "Too many levels of symbolic links"});
#endif
  for (const Case& c : cases) {
    OutputFile out;
    EXPECT_EQ(out.open(c.name), OutputFile::Open::kFailed) << c.name;
    EXPECT_EQ(out.problem(), c.problem) << c.name;
  }
  // Not one of the failed names may have created anything, including a file called out from the
  // part before the zero byte.
  EXPECT_EQ(others(dir, {"loop"}), std::vector<std::string>{});
}

// Windows takes these names for its devices in any folder, so the Windows
// program refuses them as files before it opens them.
TEST(WindowsNames, DeviceNamesInAnySpellingAndNulAlone) {
  // What counts is the last path part, up to its first dot or a colon, without trailing spaces and
  // in either case: lpt9.dem.gz and AUX with spaces are devices, .CON and x.AUX are not. A device
  // name used as a folder, as in AUX\out.bsq, does not count either.
  struct Case {
    const char* path;
    // kNull is for NUL alone, with or without a folder or a colon. NUL with a suffix, a dot or a
    // space after it is kDevice like the rest. Ports go from 1 to 9, so COM0 and COM10 are
    // ordinary names, but the UTF-8 superscript one, C2 B9, counts as a digit.
    DeviceName kind;
  } cases[] = {
      {"AUX", DeviceName::kDevice},       {"con", DeviceName::kDevice},
      {"Prn.bsq", DeviceName::kDevice},   {"COM1", DeviceName::kDevice},
      {"lpt9.dem.gz", DeviceName::kDevice}, {"COM1.", DeviceName::kDevice},
      {"AUX  ", DeviceName::kDevice},     {"LPT1 .x", DeviceName::kDevice},
      {"com3:", DeviceName::kDevice},     {"C:\\dems\\CON.dem", DeviceName::kDevice},
      {"out/Aux. .", DeviceName::kDevice}, {"C:com2", DeviceName::kDevice},
      {"CONIN$", DeviceName::kDevice},    {"conout$.txt", DeviceName::kDevice},
      {"COM\xC2\xB9", DeviceName::kDevice}, {"NUL.bsq", DeviceName::kDevice},
      {"nul.", DeviceName::kDevice},      {"NUL ", DeviceName::kDevice},
      {"NUL", DeviceName::kNull},         {"C:\\out\\nul", DeviceName::kNull},
      {"nul:", DeviceName::kNull},        {"COM0", DeviceName::kNone},
      {"COM10", DeviceName::kNone},       {"LPT", DeviceName::kNone},
      {"console.bsq", DeviceName::kNone}, {"AUX\\out.bsq", DeviceName::kNone},
      {".CON", DeviceName::kNone},        {"x.AUX", DeviceName::kNone},
      {"NULL", DeviceName::kNone},        {"", DeviceName::kNone},
      {"COM\xC2\xB4", DeviceName::kNone}, {"CON$", DeviceName::kNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(windows_device_name(c.path), c.kind) << "'" << c.path << "'";
}

TEST(OutputStream, PipesAndDevicesAreWrittenAsTheyAre) {
  TempDir dir;
#ifdef _WIN32
  // A FIFO in the folder is POSIX's; NUL is the device here.
  const char* null = "NUL";
  std::string fifo;
#else
  const char* null = "/dev/null";
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader is opened first, and without blocking, because opening a FIFO for writing waits
  // until there is a reader.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  OutputFile out;
  ASSERT_EQ(out.open(fifo), OutputFile::Open::kOk);
  EXPECT_EQ(out.mode(), OutputFile::Mode::kStream);
  out.write("abc", 3);
  ASSERT_TRUE(out.close());
  // The buffer is one byte larger than what is sent: a stray fourth byte would show in the count,
  // and the zero it starts with ends the string for the comparison.
  char got[4] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 3);
  EXPECT_STREQ(got, "abc");
  ::close(reader);
#endif

  OutputFile device;
  ASSERT_EQ(device.open(null), OutputFile::Open::kOk);
  EXPECT_EQ(device.mode(), OutputFile::Mode::kStream);
  device.write("abc", 3);
  ASSERT_TRUE(device.close());
  // The same object is opened again after a close, and again after a discard, so both must leave
  // it ready for another use. Discarding must not remove the device as it would a temporary file.
  ASSERT_EQ(device.open(null), OutputFile::Open::kOk);
  device.discard();
  // Still the device, not a file of that name.
  ASSERT_EQ(device.open(null), OutputFile::Open::kOk);
  EXPECT_EQ(device.mode(), OutputFile::Mode::kStream);
  device.discard();
#ifndef _WIN32
  EXPECT_TRUE(exists(null));
#endif
  EXPECT_EQ(others(dir, {"fifo"}), std::vector<std::string>{});
}

TEST(StandardStreams, OnlyRegularFilesAndPipesNeedProtecting) {
  TempDir dir;
  std::string file = dir.file("file");
  write_file(file, {});
  FileIdentity id;
#ifdef _WIN32
  // An anonymous pipe has no name here that an output could open it by.
  int regular = _wopen(fs::u8path(file).wstring().c_str(), _O_RDONLY);
  int null = _wopen(L"NUL", _O_RDONLY);
  // The -1 marks descriptors that were never opened, which the closing loop at the end passes
  // over.
  int fds[2] = {-1, -1};
#else
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int regular = ::open(file.c_str(), O_RDONLY);
  int null = ::open("/dev/null", O_RDONLY);
  // A pipe can be reached by a name, such as one under /dev/fd, so it needs an identity to be
  // protected by.
  EXPECT_TRUE(standard_stream_identity(fds[0], id));
#endif
  ASSERT_GE(regular, 0);
  ASSERT_GE(null, 0);
  EXPECT_TRUE(standard_stream_identity(regular, id));
  // The identity has to equal the one found by name, since that comparison is how an output is
  // recognized as the file behind a standard stream.
  EXPECT_TRUE(id == identity_of(file));
  // The null device gets no identity, so the same device can serve as a standard stream and as the
  // output.
  EXPECT_FALSE(standard_stream_identity(null, id));
  for (int fd : {fds[0], fds[1], regular, null})
    if (fd >= 0) ::close(fd);
}

TEST(InputOpen, DirectoriesAndDevicesDoNotOpenPipesDo) {
  TempDir dir;
  struct Case {
    std::string name;
    bool opens;
    const char* problem;
  };
  // The explicit length keeps the zero byte in the name; without it the case would ask for a file
  // called a.
  std::vector<Case> cases = {
      {dir.path(), false, "Is a directory"},
      {dir.file("missing"), false, "No such file or directory"},
      {std::string("a\0b", 3), false, "the name holds a zero byte"},
  };
#ifdef _WIN32
  Fifo fifo(dir, "fifo");
  // The thread feeds the pipe no bytes; it is there so that opening the pipe's name finds a writer
  // at the other end.
  std::thread writer = fifo.feed({});
  cases.push_back({fifo.name(), true, ""});
  cases.push_back({"NUL", false, "it is a device, not a file"});
#else
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer_side = ::open(fifo.c_str(), O_RDWR);  // so the open need not wait
  cases.push_back({fifo, true, ""});
  cases.push_back({"/dev/zero", false, "it is a device, not a file"});
  cases.push_back({"/dev/null", false, "it is a device, not a file"});
#endif
  for (const Case& c : cases) {
    InputFile in;
    EXPECT_EQ(in.open(c.name), c.opens) << c.name;
    // A successful open leaves the problem empty, which is what the pipe's case expects.
    EXPECT_EQ(in.problem(), c.problem) << c.name;
  }
#ifdef _WIN32
  // The writer must be joined before its std::thread object is destroyed, or the program would be
  // terminated.
  writer.join();
#else
  ::close(writer_side);
#endif
}

// A write that fails stays failed, and the close says so.
TEST(OutputFailure, AFullDeviceShowsAtTheWriteAndTheClose) {
  // The device takes any open and then fails each write for lack of space, which makes it a full
  // disk on demand where the system has it.
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  std::vector<std::uint16_t> row(20000, 7);
  // All hundred pointers lead to the same row. Together they make 100 * 40000 = 4000000 bytes,
  // enough to force a write to the device before the close.
  std::vector<const void*> rows(100, row.data());
  OutputFile full;
  ASSERT_EQ(full.open("/dev/full"), OutputFile::Open::kOk);
  EXPECT_EQ(full.mode(), OutputFile::Mode::kStream);
  // The row's width is given in bytes, hence twice the number of 16-bit samples.
  full.write_rows(rows.data(), 2 * row.size(), rows.size());
  EXPECT_TRUE(full.failed());
  EXPECT_FALSE(full.close());
  // The cause must still be known after the close, which may not replace it with an error of its
  // own.
  EXPECT_EQ(full.error(), ENOSPC);
  EXPECT_TRUE(exists("/dev/full")) << "a device is never removed";
}

// Columns go to arrays spaced wider than a column, in more pieces than one
// system call takes; a file cut short fills what it holds and no more.
TEST(InputRead, SpreadReadPutsEachColumnAtItsPlaceAndStopsWhereTheFileEnds) {
  TempDir dir;
  // Each 6-byte column is followed by a gap of 4 bytes in memory, while in the file the columns
  // touch.
  const std::size_t piece = 6, stride = 10, count = 2500;
  // The three leading bytes make the read start at an offset that is not zero. The whole file has
  // 3 + 6 * 2500 = 15003 bytes.
  Bytes bytes(3 + piece * count);
  for (std::size_t k = 0; k < bytes.size(); ++k)
    bytes[k] =
        static_cast<unsigned char>(pattern(static_cast<std::uint32_t>(k)));
  // The file is read whole, one byte short in its last column, and cut at 9007 bytes, which is 4
  // bytes into column 1500 counted from zero.
  for (std::size_t cut :
       {bytes.size(), bytes.size() - 1, std::size_t{3 + 6 * 1500 + 4}}) {
    std::string path = dir.file("spread");
    ASSERT_TRUE(write_file(path, Bytes(bytes.begin(), bytes.begin() + cut)));
    InputFile in;
    ASSERT_TRUE(in.open(path));
    // The fill shows which bytes the read touched: the gaps, and all places past the end of the
    // file, must still hold it.
    Bytes got(stride * count, 0xEE);
    // The start value is neither success nor an errno, so the 0 expected below must have been set
    // by the call.
    int error = -1;
    std::size_t n =
        in.read_spread_at(3, got.data(), piece, stride, count, error);
    // The count is of the bytes read from the file, without the gaps: 15000, 14999 and 9004.
    // Ending early is not an error, so the caller learns of a short file from this number alone.
    EXPECT_EQ(n, cut - 3) << cut;
    EXPECT_EQ(error, 0);
    for (std::size_t k = 0; k < count; ++k)
      for (std::size_t b = 0; b < stride; ++b) {
        std::size_t at = 3 + k * piece + b;
        // A byte is expected from the file only if it lies within the column and before the cut.
        // In the shortest file, column 1500 starts at 3 + 1500 * 6 = 9003, so its bytes 0 to 3 are
        // read and bytes 4 and 5 keep the fill.
        unsigned char want = b < piece && at < cut ? bytes[at] : 0xEE;
        ASSERT_EQ(got[k * stride + b], want)
            << "piece " << k << " byte " << b << ", file of " << cut;
      }
  }
}

}  // namespace
