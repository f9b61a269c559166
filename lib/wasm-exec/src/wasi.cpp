/*
 * Implements a WASI preview 1 host layer: a table of import names and signatures, and a dispatcher
 * that carries out each call against the guest's linear memory. WasiContext::open builds the
 * descriptor table, with stdin, stdout and stderr at slots 0 to 2 and then one directory
 * descriptor per configured preopen. WasiContext::call wraps each call in a short-lived WasiCalls
 * that reads the arguments, bounds-checks every guest pointer and writes results back. Standard
 * input comes from configured bytes, standard output and error go into capped in-memory strings,
 * clocks are fixed constants and randomness comes from GuestRandom, so no host time reaches the
 * guest. File access goes through openat2 with RESOLVE_BENEATH plus a lexical depth check, and
 * changes are refused in folders not marked writable.
 */
#include "bramble/wasm_exec/wasi.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bramble::wasm_exec {

// Hands out the bytes of `text` in order and wraps to the start, keeping the position in next_ so
// that successive fills continue the sequence. For example, with a three-byte text, filling five
// bytes takes indices 0,1,2,0,1 and leaves next_ at 2. `text` must not be empty, because the
// position is taken modulo its size.
void GuestRandom::fill(std::span<std::uint8_t> out) {
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(text[next_]);
    next_ = (next_ + 1) % text.size();
  }
}

namespace {

// Index of each import. dispatch switches on these values, so kImports must list its rows in
// exactly this order; import_count is the number of imports.
enum Import : std::size_t {
  args_get, args_sizes_get, environ_get, environ_sizes_get, clock_res_get, clock_time_get,
  fd_advise, fd_allocate, fd_close, fd_datasync, fd_fdstat_get, fd_fdstat_set_flags,
  fd_fdstat_set_rights, fd_filestat_get, fd_filestat_set_size, fd_filestat_set_times, fd_pread,
  fd_prestat_get, fd_prestat_dir_name, fd_pwrite, fd_read, fd_readdir, fd_renumber, fd_seek,
  fd_sync, fd_tell, fd_write, path_create_directory, path_filestat_get,
  path_filestat_set_times, path_link, path_open, path_readlink, path_remove_directory,
  path_rename, path_symlink, path_unlink_file, poll_oneoff, proc_exit, proc_raise, sched_yield,
  random_get, sock_accept, sock_recv, sock_send, sock_shutdown, import_count
};

// Each signature has one letter per parameter. The 'I' positions are exactly the ones dispatch
// reads as full 64-bit values through a[i], such as fd_seek's offset a[1] or fd_pread's offset
// a[3]. The 'i' positions are narrowed with u32. Only proc_exit has false in the third field.
constexpr WasiImport kImports[] = {
    {"args_get", "ii", true},
    {"args_sizes_get", "ii", true},
    {"environ_get", "ii", true},
    {"environ_sizes_get", "ii", true},
    {"clock_res_get", "ii", true},
    {"clock_time_get", "iIi", true},
    {"fd_advise", "iIIi", true},
    {"fd_allocate", "iII", true},
    {"fd_close", "i", true},
    {"fd_datasync", "i", true},
    {"fd_fdstat_get", "ii", true},
    {"fd_fdstat_set_flags", "ii", true},
    {"fd_fdstat_set_rights", "iII", true},
    {"fd_filestat_get", "ii", true},
    {"fd_filestat_set_size", "iI", true},
    {"fd_filestat_set_times", "iIIi", true},
    {"fd_pread", "iiiIi", true},
    {"fd_prestat_get", "ii", true},
    {"fd_prestat_dir_name", "iii", true},
    {"fd_pwrite", "iiiIi", true},
    {"fd_read", "iiii", true},
    {"fd_readdir", "iiiIi", true},
    {"fd_renumber", "ii", true},
    {"fd_seek", "iIii", true},
    {"fd_sync", "i", true},
    {"fd_tell", "ii", true},
    {"fd_write", "iiii", true},
    {"path_create_directory", "iii", true},
    {"path_filestat_get", "iiiii", true},
    {"path_filestat_set_times", "iiiiIIi", true},
    {"path_link", "iiiiiii", true},
    {"path_open", "iiiiiIIii", true},
    {"path_readlink", "iiiiii", true},
    {"path_remove_directory", "iii", true},
    {"path_rename", "iiiiii", true},
    {"path_symlink", "iiiii", true},
    {"path_unlink_file", "iii", true},
    {"poll_oneoff", "iiii", true},
    {"proc_exit", "i", false},
    {"proc_raise", "i", true},
    {"sched_yield", "", true},
    {"random_get", "ii", true},
    {"sock_accept", "iii", true},
    {"sock_recv", "iiiiii", true},
    {"sock_send", "iiiii", true},
    {"sock_shutdown", "ii", true},
};
// Catches a row missing from the table or the enum, but not two rows swapped.
static_assert(std::size(kImports) == import_count);

namespace E = wasi_errno;

// Translates a host errno into the WASI code returned to the guest. Any host errno not listed here
// becomes E::io.
std::uint16_t errno_of(int e) {
  switch (e) {
    case 0: return E::success;
    case EACCES: return E::acces;
    case EBADF: return E::badf;
    case EEXIST: return E::exist;
    case EFAULT: return E::fault;
    case EINVAL: return E::inval;
    case EISDIR: return E::isdir;
    case ELOOP: return E::loop;
    case ENAMETOOLONG: return E::nametoolong;
    case ENOENT: return E::noent;
    case ENOSPC: return E::nospc;
    case ENOTDIR: return E::notdir;
    case ENOTEMPTY: return E::notempty;
    case EOPNOTSUPP: return E::notsup;
    case EPERM: return E::perm;
    case EROFS: return E::rofs;
    case ESPIPE: return E::spipe;
    case EXDEV: return E::notcapable;  // RESOLVE_BENEATH refused a path leaving its folder
    case EAGAIN: return 6;
    case EBUSY: return 10;
    case EFBIG: return 22;
    case EMFILE: return 33;
    case EMLINK: return 34;
    case ENFILE: return 41;
    case ENOMEM: return 48;
    case ENOSYS: return E::nosys;
    case EOVERFLOW: return 61;
    case ETXTBSY: return 74;
    default: return E::io;
  }
}

// Rights bits of WASI preview 1.
constexpr std::uint64_t right_fd_read = 1ull << 1, right_fd_seek = 1ull << 2,
                        right_fd_tell = 1ull << 5, right_fd_write = 1ull << 6,
                        right_fd_readdir = 1ull << 14, right_filestat_set_size = 1ull << 22;
// Sets bits 0 through 29. Directories report it as their rights, and every descriptor reports it
// as its inheriting rights.
constexpr std::uint64_t all_rights = (1ull << 30) - 1;

constexpr std::uint8_t filetype_unknown = 0, filetype_char = 2, filetype_dir = 3,
                       filetype_file = 4, filetype_symlink = 7;

// Block devices, FIFOs and sockets fall through to filetype_unknown.
std::uint8_t filetype_of(mode_t mode) {
  if (S_ISDIR(mode)) return filetype_dir;
  if (S_ISREG(mode)) return filetype_file;
  if (S_ISLNK(mode)) return filetype_symlink;
  if (S_ISCHR(mode)) return filetype_char;
  return filetype_unknown;
}

// RESOLVE_BENEATH makes the kernel refuse any resolution that leaves dirfd, whether by an absolute
// path, by ".." or by a symlink, and the call then fails with EXDEV, which errno_of reports as
// notcapable. RESOLVE_NO_MAGICLINKS also blocks the /proc-style links. On failure this returns -1
// with errno set, as syscall does. openat2 rejects a non-zero mode when nothing can be created,
// which is why the mode is masked.
int sys_openat2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t mode) {
  open_how how{};
  how.flags = flags;
  // A mode is only allowed when a file may be created (O_TMPFILE includes O_DIRECTORY's bit).
  const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

}  // namespace

std::span<const WasiImport> wasi_imports() { return kImports; }

// One guest descriptor. `host` is owned and closed when the Fd is destroyed; it stays -1 for the
// three stdio entries. `preopen` indexes config_.preopens, and `is_preopen` marks the folder roots
// themselves, which fd_prestat_get reports.
struct WasiContext::Fd {
  enum class Kind { Stdin, Stdout, Stderr, Directory, File } kind;
  int host = -1;
  std::size_t preopen = 0;       // the folder it lies in
  bool writable_folder = false;  // that folder accepts changes
  bool readable = false, writable = false;
  bool is_preopen = false;
  std::vector<std::string> rel;  // components below the folder's root
  std::uint16_t fdflags = 0;
  // Each entry holds a name, its inode and its WASI filetype, sorted by name. readdir fills it and
  // then sets `listed`, and the cookie passed back by the guest is an index into it.
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint8_t>>> listing;
  bool listed = false;
  ~Fd() {
    if (host >= 0) ::close(host);
  }
};

namespace {

using Fd = WasiContext::Fd;

// Splits a guest path into components, dropping empty ones and ".".
std::vector<std::string> components(std::string_view path) {
  // For example, "/a//./b/" yields {"a","b"}. A leading slash only produces an empty component,
  // which is dropped, and ".." is kept for stays_inside to judge. Looping while i <= size handles
  // the last segment, and an empty path yields an empty vector.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

// Lexical depth check: whether `parts`, applied below `base`, stays inside the folder.
bool stays_inside(std::vector<std::string> base, const std::vector<std::string>& parts) {
  for (auto& c : parts) {
    if (c == "..") {
      if (base.empty()) return false;
      base.pop_back();
    } else {
      base.push_back(c);
    }
  }
  return true;
}

}  // namespace

// Built fresh for each call and holds only the context and this call's view of guest memory. All
// state that lasts between calls lives in WasiContext.
struct WasiCalls {
  WasiContext& cx;
  GuestMemory mem;
  bool fault = false;

  // --- guest memory -------------------------------------------------------------------------
  bool in_bounds(std::uint64_t ptr, std::uint64_t len) const {
    // Comparing len against size - ptr only after ptr <= size holds keeps ptr + len from
    // overflowing.
    return ptr <= mem.size && len <= mem.size - ptr;
  }
  template <class T>
  bool load(std::uint64_t ptr, T& v) {
    // Copies with memcpy because guest pointers need not be aligned for T.
    if (!in_bounds(ptr, sizeof(T))) return false;
    std::memcpy(&v, mem.base + ptr, sizeof(T));
    return true;
  }
  template <class T>
  bool store(std::uint64_t ptr, T v) {
    if (!in_bounds(ptr, sizeof(T))) return false;
    std::memcpy(mem.base + ptr, &v, sizeof(T));
    return true;
  }
  // Rejects an embedded NUL, since host calls take C strings and would stop at it, resolving a
  // shorter path than the guest passed. Callers report either failure as a fault.
  bool path(std::uint64_t ptr, std::uint64_t len, std::string& out) {
    if (!in_bounds(ptr, len)) return false;
    out.assign(reinterpret_cast<const char*>(mem.base + ptr), len);
    return out.find('\0') == std::string::npos;
  }
  struct Iov {
    std::uint8_t* data;
    std::uint32_t len;
  };
  // Each guest iovec is 8 bytes: a 32-bit pointer and then a 32-bit length. Every buffer is
  // bounds-checked before its host pointer is kept. More than 1024 entries are refused, which
  // keeps the later readv and writev calls within Linux's IOV_MAX of 1024.
  bool iovs(std::uint64_t ptr, std::uint64_t count, std::vector<Iov>& out) {
    if (count > 1024) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint32_t p, n;
      if (!load(ptr + i * 8, p) || !load(ptr + i * 8 + 4, n) || !in_bounds(p, n)) return false;
      out.push_back({mem.base + p, n});
    }
    return true;
  }

  // Returns null both for numbers past the table and for slots emptied by fd_close or fd_renumber.
  Fd* fd(std::uint64_t n) {
    if (n >= cx.fds_.size()) return nullptr;
    return cx.fds_[n].get();
  }
  Fd* dir_fd(std::uint64_t n) {
    Fd* f = fd(n);
    return f && f->kind == Fd::Kind::Directory ? f : nullptr;
  }

  // --- path resolution ----------------------------------------------------------------------
  // The parent folder of a path's last component, opened beneath `dir`, and that component.
  struct Parent {
    // Owns an O_PATH descriptor of the parent folder, which is enough to serve as the dirfd of the
    // *at calls that follow.
    int fd = -1;
    std::string name;
    std::vector<std::string> rel;  // of the parent
    ~Parent() {
      if (fd >= 0) ::close(fd);
    }
  };
  // Splits off the last component and opens the rest beneath dir. For example, with dir.rel {"a"}
  // and the path "b/../c/f.txt", it opens "./b/../c", sets name to "f.txt" and sets rel to
  // {"a","c"}. An empty path gives inval. A last component of ".." is refused because the
  // operation would then act on a folder above the named one. The stays_inside check also keeps
  // the pop_back calls below from running on an empty rel.
  std::uint16_t open_parent(Fd& dir, const std::string& guest_path, Parent& out) {
    auto parts = components(guest_path);
    if (parts.empty()) return E::inval;
    out.name = parts.back();
    parts.pop_back();
    if (out.name == "..") return E::notcapable;
    std::string parent = ".";
    for (auto& c : parts) parent += "/" + c;
    out.fd = sys_openat2(dir.host, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (out.fd < 0) return errno_of(errno);
    out.rel = dir.rel;
    if (!stays_inside(out.rel, parts)) return E::notcapable;
    for (auto& c : parts) {
      if (c == "..") out.rel.pop_back();
      else out.rel.push_back(c);
    }
    return E::success;
  }

  // Builds the 64-byte filestat with dev at 0, ino at 8, filetype at 16, nlink at 24 and size at
  // 32, followed by the access, modification and change times. It checks the bounds only after
  // building the buffer, so a bad pointer leaves guest memory unwritten.
  std::uint16_t write_filestat(std::uint64_t ptr, const struct stat& st) {
    // Times are those of the frozen wall clock, so no host time reaches the guest.
    const std::uint64_t t = FixedWallClock::seconds * 1'000'000'000ull;
    std::uint8_t buf[64] = {};
    auto put64 = [&](int off, std::uint64_t v) { std::memcpy(buf + off, &v, 8); };
    put64(0, st.st_dev);
    put64(8, st.st_ino);
    buf[16] = filetype_of(st.st_mode);
    put64(24, st.st_nlink);
    put64(32, static_cast<std::uint64_t>(st.st_size));
    put64(40, t);
    put64(48, t);
    put64(56, t);
    if (!in_bounds(ptr, 64)) return E::fault;
    std::memcpy(mem.base + ptr, buf, 64);
    return E::success;
  }

  // --- the calls ----------------------------------------------------------------------------
  std::uint16_t strings_sizes(const std::vector<std::string>& items, std::uint64_t count_ptr,
                              std::uint64_t size_ptr) {
    // Each string counts its terminating NUL. For example, args {"prog","-v"} give a count of 2
    // and a size of 5 + 3 = 8.
    std::uint32_t total = 0;
    for (auto& s : items) total += static_cast<std::uint32_t>(s.size() + 1);
    if (!store(count_ptr, static_cast<std::uint32_t>(items.size())) || !store(size_ptr, total))
      return E::fault;
    return E::success;
  }
  std::uint16_t strings_get(const std::vector<std::string>& items, std::uint64_t ptrs,
                            std::uint64_t buf) {
    // Writes a 32-bit guest pointer per string into the array at ptrs, and packs the
    // NUL-terminated strings one after another from buf. A fault partway through leaves the
    // earlier entries written.
    std::uint64_t at = buf;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!store(ptrs + i * 4, static_cast<std::uint32_t>(at))) return E::fault;
      if (!in_bounds(at, items[i].size() + 1)) return E::fault;
      std::memcpy(mem.base + at, items[i].c_str(), items[i].size() + 1);
      at += items[i].size() + 1;
    }
    return E::success;
  }

  // Stdout and stderr append into cx.out_ up to their capacity and stop at the first iovec that
  // does not fit whole. For example, with cap 10, 8 bytes already held and iovecs of 5 and 3
  // bytes, 2 bytes are taken, the loop stops and nwritten is 2. A write that takes no bytes at all
  // fails with nospc instead of reporting 0.
  std::uint16_t write(Fd& f, const std::vector<Iov>& v, std::optional<std::uint64_t> offset,
                      std::uint64_t nwritten_ptr) {
    std::uint64_t total = 0;
    if (f.kind == Fd::Kind::Stdout || f.kind == Fd::Kind::Stderr) {
      if (offset) return E::spipe;
      const bool is_out = f.kind == Fd::Kind::Stdout;
      std::string& sink = cx.out_[is_out ? 0 : 1];
      const std::size_t cap = is_out ? cx.config_.stdout_capacity : cx.config_.stderr_capacity;
      std::uint64_t wanted = 0;
      for (auto& io : v) {
        wanted += io.len;
        std::size_t room = cap - sink.size();
        std::size_t n = std::min<std::size_t>(room, io.len);
        sink.append(reinterpret_cast<const char*>(io.data), n);
        total += n;
        if (n < io.len) break;
      }
      // A full pipe refuses what does not fit.
      if (total == 0 && wanted > 0) return E::nospc;
      return store(nwritten_ptr, static_cast<std::uint32_t>(total)) ? E::success : E::fault;
    }
    // Directories and files opened without write access get badf in a writable folder and rofs in
    // a read-only one.
    if (f.kind != Fd::Kind::File || !f.writable) return f.writable_folder ? E::badf : E::rofs;
    std::vector<iovec> host(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) host[i] = {v[i].data, v[i].len};
    // A positional write leaves the descriptor's file position where it was.
    ssize_t n = offset ? ::pwritev(f.host, host.data(), static_cast<int>(host.size()),
                                   static_cast<off_t>(*offset))
                       : ::writev(f.host, host.data(), static_cast<int>(host.size()));
    if (n < 0) return errno_of(errno);
    return store(nwritten_ptr, static_cast<std::uint32_t>(n)) ? E::success : E::fault;
  }

  std::uint16_t read(Fd& f, const std::vector<Iov>& v, std::optional<std::uint64_t> offset,
                     std::uint64_t nread_ptr) {
    // The offset is ignored, so fd_pread on stdin reads sequentially. For example, with 10 input
    // bytes, stdin_read_ at 8 and two 4-byte iovecs, 2 bytes are copied, the loop stops and nread
    // is 2. Every later read returns 0.
    if (f.kind == Fd::Kind::Stdin) {
      // Standard input is the configured bytes, read once from the start. A read position
      // rather than erasing what was read keeps large inputs read in small chunks linear.
      std::uint64_t total = 0;
      static_cast<void>(offset);
      const std::string& input = cx.config_.stdin_bytes;
      for (auto& io : v) {
        std::size_t n = std::min<std::size_t>(io.len, input.size() - cx.stdin_read_);
        std::memcpy(io.data, input.data() + cx.stdin_read_, n);
        cx.stdin_read_ += n;
        total += n;
        if (n < io.len) break;
      }
      return store(nread_ptr, static_cast<std::uint32_t>(total)) ? E::success : E::fault;
    }
    if (f.kind == Fd::Kind::Directory) return E::isdir;
    if (f.kind != Fd::Kind::File || !f.readable) return E::badf;
    std::vector<iovec> host(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) host[i] = {v[i].data, v[i].len};
    ssize_t n = offset ? ::preadv(f.host, host.data(), static_cast<int>(host.size()),
                                  static_cast<off_t>(*offset))
                       : ::readv(f.host, host.data(), static_cast<int>(host.size()));
    if (n < 0) return errno_of(errno);
    return store(nread_ptr, static_cast<std::uint32_t>(n)) ? E::success : E::fault;
  }

  // Writes the 24-byte fdstat with the filetype at 0, fdflags at 2, base rights at 8 and
  // inheriting rights at 16. Files get the read, write and set-size rights only when their host
  // descriptor was opened to allow them.
  std::uint16_t fdstat(Fd& f, std::uint64_t ptr) {
    std::uint8_t type = filetype_unknown;
    std::uint64_t rights = 0;
    switch (f.kind) {
      case Fd::Kind::Stdin: rights = right_fd_read; break;
      case Fd::Kind::Stdout: case Fd::Kind::Stderr: rights = right_fd_write; break;
      case Fd::Kind::Directory: type = filetype_dir; rights = all_rights; break;
      case Fd::Kind::File:
        type = filetype_file;
        rights = all_rights & ~(right_fd_read | right_fd_write | right_filestat_set_size);
        if (f.readable) rights |= right_fd_read;
        if (f.writable) rights |= right_fd_write | right_filestat_set_size;
        break;
    }
    std::uint8_t buf[24] = {};
    buf[0] = type;
    std::memcpy(buf + 2, &f.fdflags, 2);
    std::memcpy(buf + 8, &rights, 8);
    std::uint64_t inheriting = all_rights;
    std::memcpy(buf + 16, &inheriting, 8);
    if (!in_bounds(ptr, 24)) return E::fault;
    std::memcpy(mem.base + ptr, buf, 24);
    return E::success;
  }

  // The cookie is an index into the sorted listing, and each entry's d_next is i + 1. The listing
  // is rebuilt on cookie 0 or on first use, and later calls page through the cached copy.
  std::uint16_t readdir(Fd& f, std::uint64_t buf, std::uint64_t len, std::uint64_t cookie,
                        std::uint64_t used_ptr) {
    if (f.kind != Fd::Kind::Directory) return E::notdir;
    if (!in_bounds(buf, len)) return E::fault;
    if (cookie == 0 || !f.listed) {
      f.listing.clear();
      // Opening "." afresh gives a stream that starts at the beginning and leaves f.host's offset
      // alone. After fdopendir succeeds, closedir also closes `copy`.
      int copy = ::openat(f.host, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (copy < 0) return errno_of(errno);
      DIR* d = ::fdopendir(copy);
      if (!d) {
        ::close(copy);
        return errno_of(errno);
      }
      while (dirent* e = ::readdir(d)) {
        std::uint8_t type = filetype_unknown;
        switch (e->d_type) {
          case DT_DIR: type = filetype_dir; break;
          case DT_REG: type = filetype_file; break;
          case DT_LNK: type = filetype_symlink; break;
          case DT_CHR: type = filetype_char; break;
          default: break;
        }
        f.listing.push_back({e->d_name, {e->d_ino, type}});
      }
      ::closedir(d);
      // Sorting gives the same order on every call, so cookies handed out earlier stay valid.
      std::sort(f.listing.begin(), f.listing.end());
      f.listed = true;
    }
    // Each entry is a 24-byte header followed by the name without a NUL. The last entry is cut off
    // wherever the buffer ends, so a used count equal to len tells the guest that the buffer
    // filled up. A cookie past the end writes nothing and reports 0.
    std::uint64_t at = 0;
    for (std::uint64_t i = cookie; i < f.listing.size() && at < len; ++i) {
      const auto& [name, info] = f.listing[i];
      std::uint8_t head[24] = {};
      std::uint64_t next = i + 1;
      std::uint32_t namelen = static_cast<std::uint32_t>(name.size());
      std::memcpy(head, &next, 8);
      std::memcpy(head + 8, &info.first, 8);
      std::memcpy(head + 16, &namelen, 4);
      head[20] = info.second;
      std::uint64_t n = std::min<std::uint64_t>(24, len - at);
      std::memcpy(mem.base + buf + at, head, n);
      at += n;
      n = std::min<std::uint64_t>(name.size(), len - at);
      std::memcpy(mem.base + buf + at, name.data(), n);
      at += n;
    }
    return store(used_ptr, static_cast<std::uint32_t>(at)) ? E::success : E::fault;
  }

  // oflags bit 1 is create, 2 is directory, 4 is exclusive and 8 is truncate; fdflags bit 1 is
  // append. Write access is wanted for write or set-size rights, append, create or truncate. Read
  // access is wanted for read or readdir rights, or whenever no write is wanted. For example,
  // rights of read|write give O_RDWR and rights of 0 give O_RDONLY.
  std::uint16_t open(std::uint64_t dirn, std::uint32_t lookup, const std::string& p,
                     std::uint32_t oflags, std::uint64_t rights, std::uint32_t fdflags,
                     std::uint64_t result_ptr) {
    Fd* dir = dir_fd(dirn);
    if (!dir) return fd(dirn) ? E::notdir : E::badf;
    const bool creat = oflags & 1, directory = oflags & 2, excl = oflags & 4, trunc = oflags & 8;
    const bool want_write = (rights & (right_fd_write | right_filestat_set_size)) != 0 ||
                            (fdflags & 1) || creat || trunc;
    const bool want_read = (rights & (right_fd_read | right_fd_readdir)) != 0 || !want_write;
    // A directory open skips this check because it always opens read-only.
    if (want_write && !dir->writable_folder && !directory) return E::rofs;
    auto parts = components(p);
    if (!stays_inside(dir->rel, parts)) return E::notcapable;
    std::uint64_t flags = O_CLOEXEC;
    if (directory) flags |= O_DIRECTORY | O_RDONLY;
    else if (want_write && want_read) flags |= O_RDWR;
    else if (want_write) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    if (!directory) {
      if (creat) flags |= O_CREAT;
      if (excl) flags |= O_EXCL;
      if (trunc) flags |= O_TRUNC;
      if (fdflags & 1) flags |= O_APPEND;
    }
    // Lookup bit 1 asks to follow a final symlink. Without it, O_NOFOLLOW makes a final symlink
    // fail with ELOOP.
    if (!(lookup & 1)) flags |= O_NOFOLLOW;
    // An empty path opens the directory itself.
    std::string host_path = p.empty() ? "." : p;
    int h = sys_openat2(dir->host, host_path.c_str(), flags, 0666);
    if (h < 0 && errno == EISDIR && !directory && want_read && !creat && !trunc) {
      // Opening a folder for reading without asking for one.
      h = sys_openat2(dir->host, host_path.c_str(), O_CLOEXEC | O_RDONLY | O_DIRECTORY |
                                                      (flags & O_NOFOLLOW), 0);
    }
    if (h < 0) return errno_of(errno);
    struct stat st;
    if (::fstat(h, &st) != 0) {
      int e = errno;
      ::close(h);
      return errno_of(e);
    }
    // The new descriptor belongs to the same folder as dir, and its rel extends dir's. The
    // stays_inside check above guarantees that the pops here never run on an empty vector.
    auto f = std::make_unique<Fd>();
    f->host = h;
    f->preopen = dir->preopen;
    f->writable_folder = dir->writable_folder;
    f->rel = dir->rel;
    for (auto& c : parts) {
      if (c == "..") f->rel.pop_back();
      else f->rel.push_back(c);
    }
    if (S_ISDIR(st.st_mode)) {
      f->kind = Fd::Kind::Directory;
      f->readable = true;
    } else {
      f->kind = Fd::Kind::File;
      // Files take their read and write state from the access mode actually used, which may differ
      // from the rights asked for.
      f->readable = (flags & O_ACCMODE) != O_WRONLY;
      f->writable = (flags & O_ACCMODE) != O_RDONLY;
    }
    f->fdflags = static_cast<std::uint16_t>(fdflags);
    // The lowest free slot is reused; otherwise the table grows by one.
    std::size_t slot = 0;
    while (slot < cx.fds_.size() && cx.fds_[slot]) ++slot;
    if (slot == cx.fds_.size()) cx.fds_.emplace_back();
    if (slot > 65536) return 33;  // EMFILE
    cx.fds_[slot] = std::move(f);
    return store(result_ptr, static_cast<std::uint32_t>(slot)) ? E::success : E::fault;
  }

  // When symlinks are followed, or there is no last name to stat beneath a parent (an empty path
  // or one ending in ".."), the path itself is opened with O_PATH and fstat'ed. Otherwise the last
  // component is stat'ed inside its parent with AT_SYMLINK_NOFOLLOW, so a symlink reports itself.
  std::uint16_t path_stat(std::uint64_t dirn, std::uint32_t lookup, const std::string& p,
                          std::uint64_t ptr) {
    Fd* dir = dir_fd(dirn);
    if (!dir) return E::badf;
    auto parts = components(p);
    if (!stays_inside(dir->rel, parts)) return E::notcapable;
    struct stat st;
    if ((lookup & 1) || parts.empty() || parts.back() == "..") {
      int h = sys_openat2(dir->host, p.empty() ? "." : p.c_str(),
                          O_PATH | O_CLOEXEC | ((lookup & 1) ? 0 : O_NOFOLLOW), 0);
      if (h < 0) return errno_of(errno);
      int rc = ::fstat(h, &st);
      int e = errno;
      ::close(h);
      if (rc != 0) return errno_of(e);
    } else {
      Parent parent;
      if (auto e = open_parent(*dir, p, parent)) return e;
      if (::fstatat(parent.fd, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno_of(errno);
    }
    return write_filestat(ptr, st);
  }

  // A change below a folder: refused in read-only folders.
  std::uint16_t changing(std::uint64_t dirn, const std::string& p, Parent& parent) {
    Fd* dir = dir_fd(dirn);
    if (!dir) return E::badf;
    if (!dir->writable_folder) return E::rofs;
    return open_parent(*dir, p, parent);
  }

  // `a` holds the raw 64-bit arguments in signature order. u32 narrows those that are guest
  // pointers, sizes or 32-bit values.
  std::uint16_t dispatch(std::size_t index, const std::uint64_t* a) {
    auto u32 = [&](int i) { return static_cast<std::uint32_t>(a[i]); };
    switch (index) {
      case args_get: return strings_get(cx.config_.args, u32(0), u32(1));
      case args_sizes_get: return strings_sizes(cx.config_.args, u32(0), u32(1));
      case environ_get:
      case environ_sizes_get: {
        std::vector<std::string> env;
        // Each variable is joined as "key=value". Both calls build the list the same way, so the
        // sizes reported match the bytes written.
        for (auto& [k, v] : cx.config_.env) env.push_back(k + "=" + v);
        return index == environ_get ? strings_get(env, u32(0), u32(1))
                                    : strings_sizes(env, u32(0), u32(1));
      }
      case clock_res_get:
        // Clock ids 0 to 3 are accepted.
        if (u32(0) > 3) return E::inval;
        return store(u32(1), FixedWallClock::resolution_ns) ? E::success : E::fault;
      case clock_time_get: {
        std::uint64_t now = 0;
        switch (u32(0)) {
          // Id 0 is the fixed wall clock, and ids 1 to 3 all return the same fixed monotonic
          // value. The precision argument a[1] is not read.
          case 0: now = FixedWallClock::seconds * 1'000'000'000ull + FixedWallClock::nanoseconds; break;
          case 1: case 2: case 3: now = FixedMonotonicClock::now_ns; break;
          default: return E::inval;
        }
        return store(u32(2), now) ? E::success : E::fault;
      }
      // Advice is accepted without effect for any open descriptor.
      case fd_advise: return fd(u32(0)) ? E::success : E::badf;
      case fd_allocate: {
        Fd* f = fd(u32(0));
        if (!f) return E::badf;
        if (f->kind != Fd::Kind::File || !f->writable) return f->writable_folder ? E::badf : E::rofs;
        // posix_fallocate returns its error number rather than setting errno, so any failure is
        // reported as io.
        if (::posix_fallocate(f->host, static_cast<off_t>(a[1]), static_cast<off_t>(a[2])) != 0)
          return E::io;
        return E::success;
      }
      case fd_close: {
        // The slot becomes free for open to reuse. The stdio and preopen slots can be closed as
        // well.
        if (u32(0) >= cx.fds_.size() || !cx.fds_[u32(0)]) return E::badf;
        cx.fds_[u32(0)].reset();
        return E::success;
      }
      // Both calls succeed without doing anything for any open descriptor.
      case fd_datasync: case fd_sync: return fd(u32(0)) ? E::success : E::badf;
      case fd_fdstat_get: {
        Fd* f = fd(u32(0));
        return f ? fdstat(*f, u32(1)) : E::badf;
      }
      case fd_fdstat_set_flags: {
        Fd* f = fd(u32(0));
        if (!f) return E::badf;
        if (f->kind == Fd::Kind::File) {
          // Only a file's host descriptor has its append bit changed, so that later writes honor
          // it. Other kinds simply record the flags.
          int fl = ::fcntl(f->host, F_GETFL);
          fl = (u32(1) & 1) ? (fl | O_APPEND) : (fl & ~O_APPEND);
          if (::fcntl(f->host, F_SETFL, fl) != 0) return errno_of(errno);
        }
        f->fdflags = static_cast<std::uint16_t>(u32(1));
        return E::success;
      }
      // Rights are not tracked per descriptor, so narrowing them is accepted and ignored.
      case fd_fdstat_set_rights: return fd(u32(0)) ? E::success : E::badf;
      case fd_filestat_get: {
        Fd* f = fd(u32(0));
        if (!f) return E::badf;
        // Stdio entries have no host descriptor. They are stat'ed as an all-zero character device
        // and then have their filetype byte overwritten with unknown.
        struct stat st{};
        if (f->host >= 0) {
          if (::fstat(f->host, &st) != 0) return errno_of(errno);
        } else {
          st.st_mode = S_IFCHR;
        }
        auto e = write_filestat(u32(1), st);
        if (e == E::success && f->host < 0) mem.base[u32(1) + 16] = filetype_unknown;
        return e;
      }
      case fd_filestat_set_size: {
        Fd* f = fd(u32(0));
        if (!f) return E::badf;
        // Here a read-only folder is checked before the descriptor kind, so a read-only file in it
        // gets rofs.
        if (!f->writable_folder) return E::rofs;
        if (f->kind != Fd::Kind::File || !f->writable) return E::badf;
        return ::ftruncate(f->host, static_cast<off_t>(a[1])) == 0 ? E::success : errno_of(errno);
      }
      case fd_filestat_set_times: {
        Fd* f = fd(u32(0));
        if (!f) return E::badf;
        if (!f->writable_folder) return E::rofs;
        return E::success;  // times are frozen for the guest anyway
      }
      case fd_pread: case fd_read: {
        Fd* f = fd(u32(0));
        if (!f) return E::badf;
        std::vector<Iov> v;
        if (!iovs(u32(1), u32(2), v)) return E::fault;
        // fd_pread takes its 64-bit offset at a[3] and its result pointer at 4. fd_read has no
        // offset, so its result pointer is at 3.
        if (index == fd_pread) return read(*f, v, a[3], u32(4));
        return read(*f, v, std::nullopt, u32(3));
      }
      case fd_pwrite: case fd_write: {
        Fd* f = fd(u32(0));
        if (!f) return E::badf;
        std::vector<Iov> v;
        if (!iovs(u32(1), u32(2), v)) return E::fault;
        if (index == fd_pwrite) return write(*f, v, a[3], u32(4));
        return write(*f, v, std::nullopt, u32(3));
      }
      case fd_prestat_get: {
        Fd* f = fd(u32(0));
        // Writes an 8-byte prestat whose tag byte stays 0, with the length of the folder's guest
        // name at offset 4.
        if (!f || !f->is_preopen) return E::badf;
        const auto& name = cx.config_.preopens[f->preopen].guest_path;
        std::uint8_t buf[8] = {};
        std::uint32_t n = static_cast<std::uint32_t>(name.size());
        std::memcpy(buf + 4, &n, 4);
        if (!in_bounds(u32(1), 8)) return E::fault;
        std::memcpy(mem.base + u32(1), buf, 8);
        return E::success;
      }
      case fd_prestat_dir_name: {
        Fd* f = fd(u32(0));
        if (!f || !f->is_preopen) return E::badf;
        const auto& name = cx.config_.preopens[f->preopen].guest_path;
        // The name is copied without a NUL, so the buffer needs room for exactly name.size()
        // bytes.
        if (u32(2) < name.size()) return E::nametoolong;
        if (!in_bounds(u32(1), name.size())) return E::fault;
        std::memcpy(mem.base + u32(1), name.data(), name.size());
        return E::success;
      }
      case fd_readdir: {
        Fd* f = fd(u32(0));
        return f ? readdir(*f, u32(1), u32(2), a[3], u32(4)) : E::badf;
      }
      // Both descriptors must be open. The Fd at `from` replaces the one at `to`, which is
      // destroyed and so closes its host descriptor, and `from` is left empty.
      case fd_renumber: {
        std::uint32_t from = u32(0), to = u32(1);
        if (!fd(from) || !fd(to)) return E::badf;
        if (from != to) {
          cx.fds_[to] = std::move(cx.fds_[from]);
        }
        return E::success;
      }
      case fd_seek: case fd_tell: {
        Fd* f = fd(u32(0));
        if (!f) return E::badf;
        // Stdio entries cannot seek. fd_tell is an lseek of 0 from SEEK_CUR and stores its result
        // through argument 1, while fd_seek stores through argument 3.
        if (f->kind != Fd::Kind::File && f->kind != Fd::Kind::Directory) return E::spipe;
        std::int64_t offset = index == fd_seek ? static_cast<std::int64_t>(a[1]) : 0;
        int whence = SEEK_CUR;
        if (index == fd_seek) {
          switch (u32(2)) {
            case 0: whence = SEEK_SET; break;
            case 1: whence = SEEK_CUR; break;
            case 2: whence = SEEK_END; break;
            default: return E::inval;
          }
        }
        off_t r = ::lseek(f->host, offset, whence);
        if (r < 0) return errno_of(errno);
        return store(u32(index == fd_seek ? 3 : 1), static_cast<std::uint64_t>(r)) ? E::success : E::fault;
      }
      case path_create_directory: {
        std::string p;
        if (!path(u32(1), u32(2), p)) return E::fault;
        Parent parent;
        if (auto e = changing(u32(0), p, parent)) return e;
        // The host umask applies to the 0777 mode.
        return ::mkdirat(parent.fd, parent.name.c_str(), 0777) == 0 ? E::success : errno_of(errno);
      }
      case path_filestat_get: {
        std::string p;
        if (!path(u32(2), u32(3), p)) return E::fault;
        return path_stat(u32(0), u32(1), p, u32(4));
      }
      case path_filestat_set_times: {
        std::string p;
        if (!path(u32(2), u32(3), p)) return E::fault;
        Parent parent;
        if (auto e = changing(u32(0), p, parent)) return e;
        // Only checks that the entry exists; its times are left as they are.
        struct stat st;
        if (::fstatat(parent.fd, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return errno_of(errno);
        return E::success;
      }
      case path_link: {
        std::string from, to;
        if (!path(u32(2), u32(3), from) || !path(u32(5), u32(6), to)) return E::fault;
        Fd* a_dir = dir_fd(u32(0));
        Fd* b_dir = dir_fd(u32(4));
        if (!a_dir || !b_dir) return E::badf;
        // Links never cross folders: the read-only inputs are hard links to shared files.
        if (a_dir->preopen != b_dir->preopen) return E::xdev;
        // Both ends must lie in writable folders, and each end is resolved beneath its own
        // descriptor.
        Parent src, dst;
        if (auto e = changing(u32(0), from, src)) return e;
        if (auto e = changing(u32(4), to, dst)) return e;
        return ::linkat(src.fd, src.name.c_str(), dst.fd, dst.name.c_str(), 0) == 0 ? E::success
                                                                                   : errno_of(errno);
      }
      case path_open: {
        std::string p;
        if (!path(u32(2), u32(3), p)) return E::fault;
        return open(u32(0), u32(1), p, u32(4), a[5], u32(7), u32(8));
      }
      case path_readlink: {
        std::string p;
        if (!path(u32(1), u32(2), p)) return E::fault;
        Fd* dir = dir_fd(u32(0));
        if (!dir) return E::badf;
        Parent parent;
        if (auto e = open_parent(*dir, p, parent)) return e;
        // The link text goes straight into the guest buffer, without a NUL and cut off at the
        // buffer length. The byte count is stored through argument 5.
        if (!in_bounds(u32(3), u32(4))) return E::fault;
        ssize_t n = ::readlinkat(parent.fd, parent.name.c_str(),
                                 reinterpret_cast<char*>(mem.base + u32(3)), u32(4));
        if (n < 0) return errno_of(errno);
        return store(u32(5), static_cast<std::uint32_t>(n)) ? E::success : E::fault;
      }
      case path_remove_directory: case path_unlink_file: {
        std::string p;
        if (!path(u32(1), u32(2), p)) return E::fault;
        Parent parent;
        if (auto e = changing(u32(0), p, parent)) return e;
        // Both calls go through unlinkat; AT_REMOVEDIR selects directory removal.
        int flags = index == path_remove_directory ? AT_REMOVEDIR : 0;
        return ::unlinkat(parent.fd, parent.name.c_str(), flags) == 0 ? E::success : errno_of(errno);
      }
      case path_rename: {
        std::string from, to;
        if (!path(u32(1), u32(2), from) || !path(u32(4), u32(5), to)) return E::fault;
        Fd* a_dir = dir_fd(u32(0));
        Fd* b_dir = dir_fd(u32(3));
        if (!a_dir || !b_dir) return E::badf;
        // Renames, like links, stay within one preopened folder and need both ends writable.
        if (a_dir->preopen != b_dir->preopen) return E::xdev;
        Parent src, dst;
        if (auto e = changing(u32(0), from, src)) return e;
        if (auto e = changing(u32(3), to, dst)) return e;
        return ::renameat(src.fd, src.name.c_str(), dst.fd, dst.name.c_str()) == 0 ? E::success
                                                                                 : errno_of(errno);
      }
      case path_symlink: {
        std::string target, p;
        if (!path(u32(0), u32(1), target) || !path(u32(3), u32(4), p)) return E::fault;
        Parent parent;
        if (auto e = changing(u32(2), p, parent)) return e;
        // The link must point inside its own folder, as seen from where it lies.
        if (target.empty() || target.front() == '/' || !stays_inside(parent.rel, components(target)))
          return E::xdev;
        return ::symlinkat(target.c_str(), parent.fd, parent.name.c_str()) == 0 ? E::success
                                                                               : errno_of(errno);
      }
      // Subscriptions are 48 bytes each and events are 32 bytes. Each event copies the
      // subscription's 8-byte userdata, keeps an error of 0 and puts the subscription's type byte
      // at offset 10, and n events are reported.
      case poll_oneoff: {
        std::uint32_t in = u32(0), out = u32(1), n = u32(2);
        if (n == 0) return E::inval;
        // The sizes are widened to 64 bits before multiplying so that a large n cannot wrap
        // around.
        if (!in_bounds(in, std::uint64_t{n} * 48) || !in_bounds(out, std::uint64_t{n} * 32)) return E::fault;
        // The clocks are frozen, so every timeout has passed already and every descriptor is ready.
        for (std::uint32_t i = 0; i < n; ++i) {
          std::uint8_t ev[32] = {};
          std::memcpy(ev, mem.base + in + i * 48, 8);
          ev[10] = mem.base[in + i * 48 + 8];
          std::memcpy(mem.base + out + i * 32, ev, 32);
        }
        return store(u32(3), n) ? E::success : E::fault;
      }
      case proc_exit:
        // Records the exit code in exit_code_. The call itself returns success and does not stop
        // the guest.
        cx.exit_code_ = static_cast<std::int32_t>(u32(0));
        return E::success;
      case proc_raise: return E::notsup;
      case sched_yield: return E::success;
      case random_get: {
        if (!in_bounds(u32(0), u32(1))) return E::fault;
        // The bytes come from GuestRandom's repeating sequence, so the same configuration gives
        // the same bytes on every run.
        cx.random_.fill({mem.base + u32(0), u32(1)});
        return E::success;
      }
      case sock_accept: case sock_recv: case sock_send: case sock_shutdown:
        // Every socket call fails with notsup on any open descriptor.
        return fd(u32(0)) ? E::notsup : E::badf;
      // Reached for any index at or beyond import_count.
      default: return E::nosys;
    }
  }
};

WasiContext::WasiContext(const WasiConfig& config) : config_(config) {}
WasiContext::~WasiContext() = default;

// The three stdio entries go in first, so they take slots 0 to 2, and the preopens follow from
// slot 3 in configuration order. Each preopen records its index so that the prestat calls can find
// its guest_path. If any folder fails to open, the whole context fails, and the descriptors
// already opened are closed as cx is destroyed.
std::expected<std::unique_ptr<WasiContext>, Error> WasiContext::open(const WasiConfig& config) {
  std::unique_ptr<WasiContext> cx(new WasiContext(config));
  auto stdio = [&](Fd::Kind k) {
    auto f = std::make_unique<Fd>();
    f->kind = k;
    cx->fds_.push_back(std::move(f));
  };
  stdio(Fd::Kind::Stdin);
  stdio(Fd::Kind::Stdout);
  stdio(Fd::Kind::Stderr);
  for (std::size_t i = 0; i < config.preopens.size(); ++i) {
    const auto& p = config.preopens[i];
    int h = ::open(p.host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (h < 0) return std::unexpected(Error::os("opening the sandbox folder " + p.host_path.string(), errno));
    auto f = std::make_unique<Fd>();
    f->kind = Fd::Kind::Directory;
    f->host = h;
    f->preopen = i;
    f->writable_folder = p.writable;
    f->readable = true;
    f->is_preopen = true;
    cx->fds_.push_back(std::move(f));
  }
  return cx;
}

// `args` must hold as many values as kImports[index] has signature letters, since dispatch reads
// them by position.
std::uint16_t WasiContext::call(std::size_t index, GuestMemory memory, const std::uint64_t* args) {
  WasiCalls calls{*this, memory};
  return calls.dispatch(index, args);
}

}  // namespace bramble::wasm_exec
