// stat and statfs: the Linux field sets of the two system calls, with the
// derived sizes and percentages of a file system and the names of its type.
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/timefmt.h"
#include "oa/lib/oalibos.h"
#include "oa/value/oautil.h"

namespace oa {

namespace {

// Turns the result of one stat or statfs call on a path into a single list of named fields for the
// script. Both entry points run the same way: check the path, make the system call, push nil if it
// fails, otherwise push a fresh list and fill it in. Raw kernel numbers go in as nums, while file
// times, the file's kind and the file system's name go in as text. The table of type numbers and
// names built from this struct serves the last of these through a linear search. Nothing is kept
// between calls.
struct FsType {
  // Must fit in 32 bits, since osStatfs cuts the reported type to that width before the lookup.
  std::uint64_t magic;
  std::string_view name;
};

// The type numbers Linux reports for these file systems. EXT3 and EXT4
// carry numbers Linux never reports: ext3 and ext4 report the ext2 number.
constexpr FsType kFsTypes[] = {
    {0xADF5, "ADFS"},           {0xADFF, "AFFS"},          {0x62646576, "BDEVFS"},     {0x42465331, "BEFS"},
    {0x1BADFACE, "BFS"},        {0x42494E4D, "BINFMTFS"},  {0x9123683E, "BTRFS"},      {0x27E0EB, "CGROUP"},
    {0xFF534D42, "CIFS"},       {0x73757245, "CODA"},      {0x012FF7B7, "COH"},        {0x28CD3D45, "CRAMFS"},
    {0x64626720, "DEBUGFS"},    {0x1373, "DEVFS"},         {0x1CD1, "DEVPTS"},         {0xDE5E81E4, "EFIVARFS"},
    {0x00414A53, "EFS"},        {0x137D, "EXT"},           {0xEF51, "EXT2"},           {0xEF53, "EXT2"},
    {0xEF54, "EXT3"},           {0xEF55, "EXT4"},          {0x65735546, "FUSE"},       {0x0BAD1DEA, "FUTEXFS"},
    {0x4244, "HFS"},            {0x00C0FFEE, "HOSTFS"},    {0xF995E849, "HPFS"},       {0x958458F6, "HUGETLBFS"},
    {0x9660, "ISOFS"},          {0x72B6, "JFFS2"},         {0x3153464A, "JFS"},        {0x137F, "MINIX"},
    {0x138F, "MINIX1_30"},      {0x2468, "MINIX2"},        {0x2478, "MINIX2_30"},      {0x4D5A, "MINIX3"},
    {0x19800202, "MQUEUE"},     {0x4D44, "MSDOS"},         {0x564C, "NCP"},            {0x6969, "NFS"},
    {0x3434, "NILFS"},          {0x5346544E, "NTFS"},      {0x7461636F, "OCFS2"},      {0x9FA1, "OPENPROM"},
    {0x50495045, "PIPEFS"},     {0x9FA0, "PROC"},          {0x6165676C, "PSTOREFS"},   {0x002F, "QNX4"},
    {0x68191122, "QNX6"},       {0x858458F6, "RAMFS"},     {0x52654973, "REISERFS"},   {0x7275, "ROMFS"},
    {0xF97CFF8C, "SELINUX"},    {0x43415D53, "SMACK"},     {0x517B, "SMB"},            {0x534F434B, "SOCKFS"},
    {0x73717368, "SQUASHFS"},   {0x62656572, "SYSFS"},     {0x012FF7B6, "SYSV2"},      {0x012FF7B5, "SYSV4"},
    {0x01021994, "TMPFS"},      {0x15013346, "UDF"},       {0x00011954, "UFS"},        {0x9FA2, "USBDEVICE"},
    {0x01021997, "V9FS"},       {0xA501FCF5, "VXFS"},      {0xABBA1974, "XENFS"},      {0x012FF7B4, "XENIX"},
    {0x58465342, "XFS"},        {0x012FD16D, "XIAFS"},
};
// Adding or dropping a row means changing this count too, so a row lost by accident stops the
// build.
static_assert(std::size(kFsTypes) == 70);

std::string_view fileTypeName(mode_t mode) {
  // The mask strips the permission bits, so octal 100644 becomes 100000 and matches S_IFREG.
  switch (mode & S_IFMT) {
    case S_IFIFO: return "FIFO or pipe";
    case S_IFCHR: return "Character device";
    case S_IFDIR: return "Directory";
    case S_IFBLK: return "Block device";
    case S_IFREG: return "Regular file";
    case S_IFLNK: return "Symbolic link";
    case S_IFSOCK: return "Socket";
    default: return "Unknown";
  }
}

// A file time in the c form of date, in the local zone.
std::string fileTime(const timespec& ts) { return strftime(core::Time::FromUnix(ts.tv_sec, ts.tv_nsec), "%c"); }

}  // namespace

// The first matching row wins, so 0xEF53 gives "EXT2" for ext3 and ext4 as well. The view points
// at a literal and stays valid after the return.
std::string_view fileSystemType(std::uint64_t type) {
  for (const FsType& t : kFsTypes) {
    if (t.magic == type) return t.name;
  }
  return "Unknown file system";
}

int osStat(LState& L) {
  const std::string_view path = CheckString(L, 1);
  const std::string name(path);
  struct stat st {};
  // A path with an embedded zero byte is refused, because c_str() would end there and "a\0b" would
  // describe the file "a". stat follows symbolic links, so the fields are those of the target and
  // a dangling link gives nil.
  if (name.find('\0') != std::string::npos || ::stat(name.c_str(), &st) != 0) {
    Push(L, LNil);
    return 1;
  }
  LOAList* list = CreateOAList(L, 0, 16);
  // The list goes on the stack before the strs below are allocated, which keeps it reachable
  // meanwhile and already makes it the result.
  Push(L, LValue(list));
  list->RawSetString("name", NewString(L, path));
  // A num is a double, so ids above 2^53 may be rounded.
  setNumber(list, "dev", static_cast<double>(st.st_dev));
  setNumber(list, "ino", static_cast<double>(st.st_ino));
  setNumber(list, "nlink", static_cast<double>(st.st_nlink));
  // Holds the type bits as well as the permissions: a regular file with octal 644 gives 33188.
  setNumber(list, "mode", static_cast<double>(st.st_mode));
  setNumber(list, "uid", static_cast<double>(st.st_uid));
  setNumber(list, "gid", static_cast<double>(st.st_gid));
  setNumber(list, "rdev", static_cast<double>(st.st_rdev));
  setNumber(list, "size", static_cast<double>(st.st_size));
  setNumber(list, "blksize", static_cast<double>(st.st_blksize));
  // Counted in units of 512 bytes whatever blksize says, so 8 means 4096 bytes.
  setNumber(list, "blocks", static_cast<double>(st.st_blocks));
  list->RawSetString("atim", NewString(L, fileTime(st.st_atim)));
  list->RawSetString("mtim", NewString(L, fileTime(st.st_mtim)));
  // The time of the last status change, not of creation.
  list->RawSetString("ctim", NewString(L, fileTime(st.st_ctim)));
  list->RawSetString("type", NewString(L, fileTypeName(st.st_mode)));
  return 1;
}

int osStatfs(LState& L) {
  const std::string_view path = CheckString(L, 1);
  const std::string name(path);
  struct statfs fs {};
  if (name.find('\0') != std::string::npos || ::statfs(name.c_str(), &fs) != 0) {
    Push(L, LNil);
    return 1;
  }
  // f_type is a signed word; going through 32 unsigned bits drops any sign extension, so that a
  // number with the top bit set, such as 0x9123683E, still equals its table row.
  const auto type = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_type));
  const auto bsize = static_cast<std::uint64_t>(fs.f_bsize);
  const std::uint64_t blocks = fs.f_blocks, bfree = fs.f_bfree, bavail = fs.f_bavail;
  const std::uint64_t files = fs.f_files, ffree = fs.f_ffree;
  LOAList* list = CreateOAList(L, 0, 24);
  Push(L, LValue(list));
  list->RawSetString("name", NewString(L, path));
  setNumber(list, "type", static_cast<double>(type));
  setNumber(list, "bsize", static_cast<double>(bsize));
  setNumber(list, "blocks", static_cast<double>(blocks));
  setNumber(list, "bfree", static_cast<double>(bfree));
  setNumber(list, "bavail", static_cast<double>(bavail));
  setNumber(list, "files", static_cast<double>(files));
  setNumber(list, "ffree", static_cast<double>(ffree));
  setNumber(list, "fsid1", fs.f_fsid.__val[0]);
  setNumber(list, "fsid2", fs.f_fsid.__val[1]);
  setNumber(list, "namelen", static_cast<double>(fs.f_namelen));
  setNumber(list, "frsize", static_cast<double>(fs.f_frsize));
  list->RawSetString("typename", NewString(L, fileSystemType(type)));

  const std::uint64_t totalbytes = blocks * bsize;
  const std::uint64_t freebytes = bfree * bsize;
  // File systems such as proc report no blocks; the test avoids dividing by zero and gives 0
  // percent free, hence 100 percent used below.
  const double percentfreebytes = totalbytes == 0 ? 0 : 100 * static_cast<double>(freebytes) / static_cast<double>(totalbytes);
  const double percentfreenodes = files == 0 ? 0 : 100 * static_cast<double>(ffree) / static_cast<double>(files);
  // Based on bavail, so blocks reserved for the superuser count as used, while usedbytes is based
  // on bfree. With 1000 blocks, 300 free and 250 available, this is 750 but usedbytes covers 700
  // blocks.
  setNumber(list, "usedblocks", static_cast<double>(blocks - bavail));
  setNumber(list, "totalbytes", static_cast<double>(totalbytes));
  setNumber(list, "freebytes", static_cast<double>(freebytes));
  setNumber(list, "usedbytes", static_cast<double>(totalbytes - freebytes));
  setNumber(list, "percentfreebytes", percentfreebytes);
  setNumber(list, "percentfreenodes", percentfreenodes);
  setNumber(list, "percentusedbytes", 100 - percentfreebytes);
  setNumber(list, "percentusednodes", 100 - percentfreenodes);
  return 1;
}

}  // namespace oa
