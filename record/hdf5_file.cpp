#include "record/hdf5_file.hpp"

#include <fcntl.h>
#include <hdf5.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

namespace lumrake::record {

namespace {

// Frames added to the frame axis at a time; Flush and Close trim the axis back.
constexpr std::int64_t kGrowFrames = 256;
constexpr hsize_t kValueChunk = 4096;
// Disk space kept aside for closing a file on a full disk: the metadata
// written since the last flush, the end record and the problems (which the
// recorder bounds well below this).
constexpr std::size_t kReserveBytes = 2u << 20;

// Silences the library's own printing of error stacks once per process;
// failures are reported through the errors below instead.
void quietLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { (void)H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); });  // only fails without a library
}

// "what: <the innermost reason on the library's error stack>".
base::Error libraryError(std::string_view what) {
  std::string reason;
  (void)H5Ewalk2(  // a failed walk leaves the reason empty
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* e, void* out) -> herr_t {
        if (e->desc && *e->desc) *static_cast<std::string*>(out) = e->desc;
        return 0;
      },
      &reason);
  (void)H5Eclear2(H5E_DEFAULT);  // the next failure starts a fresh stack
  if (reason.empty()) return base::Error::New(std::string(what));
  return base::Errorf("{}: {}", what, reason);
}

// An identifier closed by its library function when it goes out of scope.
class Id {
 public:
  using Closer = herr_t (*)(hid_t);
  Id() = default;
  Id(hid_t id, Closer close) : id_(id), close_(close) {}
  Id(Id&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)), close_(other.close_) {}
  Id& operator=(Id&& other) noexcept {
    reset();
    id_ = std::exchange(other.id_, H5I_INVALID_HID);
    close_ = other.close_;
    return *this;
  }
  ~Id() { reset(); }

  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  // Closes now; false when the library reported a failure.
  bool reset() {
    bool ok = true;
    if (id_ >= 0 && close_) ok = close_(id_) >= 0;
    id_ = H5I_INVALID_HID;
    return ok;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
  Closer close_ = nullptr;
};

base::Result<Id> checked(hid_t id, Id::Closer close, std::string_view what) {
  if (id < 0) return base::Fail(libraryError(what));
  return Id(id, close);
}

base::Result<Id> textType() {
  auto type = checked(H5Tcopy(H5T_C_S1), H5Tclose, "could not make a text type");
  if (!type) return type;
  if (H5Tset_size(type->get(), H5T_VARIABLE) < 0 || H5Tset_cset(type->get(), H5T_CSET_UTF8) < 0) {
    return base::Fail(libraryError("could not make a text type"));
  }
  return type;
}

base::Error writeTextAttribute(hid_t object, const char* name, const std::string& value) {
  auto type = textType();
  if (!type) return type.error();
  auto space = checked(H5Screate(H5S_SCALAR), H5Sclose, "could not make a scalar space");
  if (!space) return space.error();
  auto attr = checked(H5Acreate2(object, name, type->get(), space->get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                      fmt::format("could not create attribute {}", name));
  if (!attr) return attr.error();
  const char* text = value.c_str();
  if (H5Awrite(attr->get(), type->get(), &text) < 0) return libraryError(fmt::format("could not write {}", name));
  return {};
}

base::Error writeNumber(hid_t parent, const char* name, hid_t memType, hid_t fileType, const void* value,
                        const char* units) {
  auto space = checked(H5Screate(H5S_SCALAR), H5Sclose, "could not make a scalar space");
  if (!space) return space.error();
  auto set = checked(H5Dcreate2(parent, name, fileType, space->get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose,
                     fmt::format("could not create {}", name));
  if (!set) return set.error();
  if (H5Dwrite(set->get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, value) < 0) {
    return libraryError(fmt::format("could not write {}", name));
  }
  if (units) return writeTextAttribute(set->get(), "units", units);
  return {};
}

base::Result<Id> createGroup(hid_t parent, const char* name, const char* nxClass) {
  auto group = checked(H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose,
                       fmt::format("could not create group {}", name));
  if (!group) return group;
  if (auto err = writeTextAttribute(group->get(), "NX_class", nxClass)) return base::Fail(err);
  return group;
}

// Transfer properties for writing count texts: the library's default
// conversion buffer (1 MiB, cleared on every write) would cost far more than
// the texts themselves.
base::Result<Id> textTransfer(std::size_t count) {
  auto props = checked(H5Pcreate(H5P_DATASET_XFER), H5Pclose, "could not make transfer properties");
  if (!props) return props;
  const std::size_t bytes = std::max<std::size_t>(count, 1) * 2 * sizeof(hvl_t);
  if (H5Pset_buffer(props->get(), bytes, nullptr, nullptr) < 0) {
    return base::Fail(libraryError("could not set the conversion buffer"));
  }
  return props;
}

// A 1-D list of texts (possibly empty).
base::Error writeTexts(hid_t parent, const char* name, const std::vector<std::string>& values) {
  auto type = textType();
  if (!type) return type.error();
  const hsize_t dims[1] = {values.size()};
  auto space = checked(H5Screate_simple(1, dims, nullptr), H5Sclose, "could not make a text list space");
  if (!space) return space.error();
  auto set = checked(H5Dcreate2(parent, name, type->get(), space->get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                     H5Dclose, fmt::format("could not create {}", name));
  if (!set) return set.error();
  if (values.empty()) return {};
  std::vector<const char*> texts;
  texts.reserve(values.size());
  for (const std::string& v : values) texts.push_back(v.c_str());
  auto transfer = textTransfer(values.size());
  if (!transfer) return transfer.error();
  if (H5Dwrite(set->get(), type->get(), H5S_ALL, H5S_ALL, transfer->get(), texts.data()) < 0) {
    return libraryError(fmt::format("could not write {}", name));
  }
  return {};
}

base::Error writeText(hid_t parent, const char* name, const std::string& value) {
  auto type = textType();
  if (!type) return type.error();
  auto space = checked(H5Screate(H5S_SCALAR), H5Sclose, "could not make a scalar space");
  if (!space) return space.error();
  auto set = checked(H5Dcreate2(parent, name, type->get(), space->get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                     H5Dclose, fmt::format("could not create {}", name));
  if (!set) return set.error();
  const char* text = value.c_str();
  auto transfer = textTransfer(1);
  if (!transfer) return transfer.error();
  if (H5Dwrite(set->get(), type->get(), H5S_ALL, H5S_ALL, transfer->get(), &text) < 0) {
    return libraryError(fmt::format("could not write {}", name));
  }
  return {};
}

// An extendible 1-D list of rows values (int64 unless type says otherwise),
// 0 until written, with a units attribute when given. Its values go to the
// file when written, not into a chunk cache, so that Flush can sync them
// before it writes the metadata that refers to them.
base::Result<Id> createValues(hid_t parent, const char* name, const char* units, hsize_t rows = 0,
                              hid_t type = H5T_STD_I64LE) {
  const hsize_t dims[1] = {rows};
  const hsize_t maxDims[1] = {H5S_UNLIMITED};
  auto space = checked(H5Screate_simple(1, dims, maxDims), H5Sclose, "could not make a list space");
  if (!space) return base::Fail(space.error());
  auto props = checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "could not make dataset properties");
  if (!props) return base::Fail(props.error());
  const hsize_t chunk[1] = {kValueChunk};
  if (H5Pset_chunk(props->get(), 1, chunk) < 0) return base::Fail(libraryError("could not set the chunk size"));
  auto access = checked(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose, "could not make dataset access properties");
  if (!access) return base::Fail(access.error());
  if (H5Pset_chunk_cache(access->get(), 0, 0, 1.0) < 0)
    return base::Fail(libraryError("could not set the chunk cache"));
  auto set = checked(H5Dcreate2(parent, name, type, space->get(), H5P_DEFAULT, props->get(), access->get()), H5Dclose,
                     fmt::format("could not create {}", name));
  if (!set) return set;
  if (units) {
    if (auto err = writeTextAttribute(set->get(), "units", units)) return base::Fail(err);
  }
  return set;
}

template <typename T>
hid_t memoryType();
template <>
hid_t memoryType<std::int64_t>() {
  return H5T_NATIVE_INT64;
}
template <>
hid_t memoryType<std::uint8_t>() {
  return H5T_NATIVE_UINT8;
}

// Writes values into a 1-D list from row `from` on, which it then spans (and
// at least minRows).
template <typename T>
base::Error appendValues(hid_t set, std::int64_t from, const std::vector<T>& values, std::int64_t minRows = 0) {
  if (values.empty()) return {};
  const hsize_t size[1] = {std::max(static_cast<hsize_t>(from) + values.size(), static_cast<hsize_t>(minRows))};
  if (H5Dset_extent(set, size) < 0) return libraryError("could not extend a per-frame list");
  auto fileSpace = checked(H5Dget_space(set), H5Sclose, "could not get a list's space");
  if (!fileSpace) return fileSpace.error();
  const hsize_t start[1] = {static_cast<hsize_t>(from)};
  const hsize_t count[1] = {values.size()};
  if (H5Sselect_hyperslab(fileSpace->get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0) {
    return libraryError("could not select in a per-frame list");
  }
  auto memSpace = checked(H5Screate_simple(1, count, nullptr), H5Sclose, "could not make a memory space");
  if (!memSpace) return memSpace.error();
  if (H5Dwrite(set, memoryType<T>(), memSpace->get(), fileSpace->get(), H5P_DEFAULT, values.data()) < 0) {
    return libraryError("could not write a per-frame list");
  }
  return {};
}

// The file driver: plain POSIX calls, like the library's own "sec2" driver,
// with one addition that saves a copy of every compressed frame. A chunk
// must reach the library as one buffer, the filter's 12-byte header followed
// by the stream; instead of building that buffer, Append hands the library
// the header alone as the chunk's buffer and notes the stream in tPending,
// and this driver's write recognises that buffer and writes both parts with
// one pwritev. The driver declares no metadata accumulator, the only place
// where the library itself could read a raw-data buffer on the way.
struct PendingChunk {
  const std::uint8_t* header = nullptr;  // kChunkHeaderBytes
  std::span<const std::uint8_t> rest;
};
thread_local const PendingChunk* tPending = nullptr;

struct PosixFile {
  H5FD_t pub;  // first: the library's part, filled in by the library
  int fd = -1;
  haddr_t eoa = 0;
  haddr_t eof = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

PosixFile* posix(H5FD_t* f) { return reinterpret_cast<PosixFile*>(f); }
const PosixFile* posix(const H5FD_t* f) { return reinterpret_cast<const PosixFile*>(f); }

herr_t systemError(const char* what) {
  H5Epush2(H5E_DEFAULT, __FILE__, what, __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_SYSERRSTR, "%s", std::strerror(errno));
  return -1;
}

H5FD_t* posixOpen(const char* name, unsigned flags, hid_t, haddr_t maxaddr) {
  if (!name || !*name || maxaddr == 0 || maxaddr == HADDR_UNDEF) return nullptr;
  int mode = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;
  if (flags & H5F_ACC_TRUNC) mode |= O_TRUNC;
  if (flags & H5F_ACC_CREAT) mode |= O_CREAT;
  if (flags & H5F_ACC_EXCL) mode |= O_EXCL;
  const int fd = ::open(name, mode | O_CLOEXEC, 0666);
  struct stat st = {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    (void)systemError("open");  // records errno for the HDF5 error stack; the null return reports it
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  auto* file = new PosixFile{};
  file->fd = fd;
  file->eof = static_cast<haddr_t>(st.st_size);
  file->device = st.st_dev;
  file->inode = st.st_ino;
  return &file->pub;
}

herr_t posixClose(H5FD_t* f) {
  PosixFile* file = posix(f);
  const int rc = ::close(file->fd);
  delete file;
  return rc == 0 ? 0 : systemError("close");
}

int posixCompare(const H5FD_t* a, const H5FD_t* b) {
  const auto key = [](const H5FD_t* f) { return std::pair(posix(f)->device, posix(f)->inode); };
  return key(a) < key(b) ? -1 : key(b) < key(a) ? 1 : 0;
}

herr_t posixQuery(const H5FD_t*, unsigned long* flags) {
  // Reads and writes are plain pread and pwrite, which SWMR readers need.
  *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_SUPPORTS_SWMR_IO;
  return 0;
}

haddr_t posixGetEoa(const H5FD_t* f, H5FD_mem_t) { return posix(f)->eoa; }
herr_t posixSetEoa(H5FD_t* f, H5FD_mem_t, haddr_t addr) {
  posix(f)->eoa = addr;
  return 0;
}
haddr_t posixGetEof(const H5FD_t* f, H5FD_mem_t) { return posix(f)->eof; }
herr_t posixGetHandle(H5FD_t* f, hid_t, void** handle) {
  *handle = &posix(f)->fd;
  return 0;
}

herr_t posixRead(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buffer) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(posix(f)->fd, out, size, static_cast<off_t>(addr));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read");
    if (n == 0) {  // past the end of the file: zeros
      std::memset(out, 0, size);
      break;
    }
    out += n;
    addr += static_cast<haddr_t>(n);
    size -= static_cast<size_t>(n);
  }
  return 0;
}

herr_t posixWrite(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buffer) {
  PosixFile* file = posix(f);
  std::array<iovec, 2> parts = {iovec{const_cast<void*>(buffer), size}, iovec{}};
  int count = 1;
  if (tPending && buffer == tPending->header && size == kChunkHeaderBytes + tPending->rest.size()) {
    parts[0].iov_len = kChunkHeaderBytes;
    parts[1] = iovec{const_cast<std::uint8_t*>(tPending->rest.data()), tPending->rest.size()};
    count = 2;
  }
  haddr_t at = addr;
  for (int i = 0; i < count;) {
    const ssize_t n = ::pwritev(file->fd, &parts[static_cast<std::size_t>(i)], count - i, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write");
    if (n == 0) {  // a regular file never does this; do not spin on it
      errno = EIO;
      return systemError("write");
    }
    at += static_cast<haddr_t>(n);
    for (auto left = static_cast<std::size_t>(n); left > 0 && i < count;) {
      iovec& part = parts[static_cast<std::size_t>(i)];
      const std::size_t used = std::min(left, part.iov_len);
      part.iov_base = static_cast<std::uint8_t*>(part.iov_base) + used;
      part.iov_len -= used;
      left -= used;
      if (part.iov_len == 0) ++i;
    }
  }
  file->eof = std::max(file->eof, addr + size);
  return 0;
}

herr_t posixTruncate(H5FD_t* f, hid_t, hbool_t) {
  PosixFile* file = posix(f);
  if (file->eoa == file->eof) return 0;
  if (::ftruncate(file->fd, static_cast<off_t>(file->eoa)) != 0) return systemError("truncate");
  file->eof = file->eoa;
  return 0;
}

herr_t posixLock(H5FD_t* f, hbool_t rw) {
  if (::flock(posix(f)->fd, (rw ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return systemError("lock");
  return 0;
}

herr_t posixUnlock(H5FD_t* f) {
  if (::flock(posix(f)->fd, LOCK_UN) != 0) return systemError("unlock");
  return 0;
}

// The driver's id, registered once per process.
hid_t posixDriver() {
  static const hid_t id = [] {
    static H5FD_class_t cls = {};
    cls.name = "lumrake_posix";
    cls.maxaddr = (haddr_t{1} << (8 * sizeof(off_t) - 1)) - 1;
    cls.fc_degree = H5F_CLOSE_WEAK;
    cls.open = posixOpen;
    cls.close = posixClose;
    cls.cmp = posixCompare;
    cls.query = posixQuery;
    cls.get_eoa = posixGetEoa;
    cls.set_eoa = posixSetEoa;
    cls.get_eof = posixGetEof;
    cls.get_handle = posixGetHandle;
    cls.read = posixRead;
    cls.write = posixWrite;
    cls.truncate = posixTruncate;
    cls.lock = posixLock;
    cls.unlock = posixUnlock;
    const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
    std::copy(std::begin(map), std::end(map), std::begin(cls.fl_map));
    return H5FDregister(&cls);
  }();
  return id;
}

void putBigEndian(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

// CheckLZ4Stream's walk is a chain: each length prefix's place is known only
// once the one before it is read, so a plain walk waits for memory once per
// block (some 1350 times for a full frame of fresh data), which costs about
// half as much as writing the frame. The blocks of one frame compress to
// similar lengths, so the walk asks early for the few cache lines around
// where the prefix some blocks ahead should be, and for a line further on
// (its page mapping); the machine fetches them while the walk goes on. A
// wrong guess costs a fetch that was not needed, never a wrong result.
constexpr std::size_t kGuessBlocksAhead = 6;
constexpr std::size_t kGuessSlackLines = 3;  // each side: most of the spread of 6 blocks' lengths
constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kPageAheadBytes = 64 * 1024;

}  // namespace

std::size_t BitshuffleDefaultBlockElements(std::size_t elementSize) {
  constexpr std::size_t kTargetBytes = 8192, kMultiple = 8, kMinElements = 128;
  const std::size_t elements = kTargetBytes / elementSize / kMultiple * kMultiple;
  return std::max(elements, kMinElements);
}

void WriteChunkHeader(std::uint8_t* out, std::uint64_t uncompressedBytes, std::uint32_t blockBytes) {
  putBigEndian(out, uncompressedBytes, 8);
  putBigEndian(out + 8, blockBytes, 4);
}

base::Error CheckLZ4Stream(std::span<const std::uint8_t> stream, std::size_t count, std::size_t elementSize,
                           std::size_t blockElements) {
  const std::size_t fullBlocks = count / blockElements;
  const std::size_t lastBlock = count % blockElements / 8 * 8;
  const std::size_t blocks = fullBlocks + (lastBlock > 0 ? 1 : 0);
  const std::size_t tail = count % 8 * elementSize;
  std::size_t at = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (stream.size() - at < 4) {
      return base::Errorf("compressed data end inside block {} of {} ({} bytes)", b + 1, blocks, stream.size());
    }
    if (b > 0) {
      // In the loop itself: GCC drops calls to a helper that only prefetches.
      // An address past the end (or wrapped below 0) is clamped to the last byte.
      const std::size_t last = stream.size() - 1;
      const std::size_t from = at + at / b * kGuessBlocksAhead - kGuessSlackLines * kCacheLine;
      for (std::size_t line = 0; line <= 2 * kGuessSlackLines; ++line) {
        __builtin_prefetch(stream.data() + std::min(from + line * kCacheLine, last));
      }
      __builtin_prefetch(stream.data() + std::min(at + kPageAheadBytes, last));
    }
    const std::size_t length = (std::size_t{stream[at]} << 24) | (std::size_t{stream[at + 1]} << 16) |
                               (std::size_t{stream[at + 2]} << 8) | std::size_t{stream[at + 3]};
    at += 4;
    if (length > stream.size() - at) {
      return base::Errorf("compressed data end inside block {} of {} ({} bytes)", b + 1, blocks, stream.size());
    }
    at += length;
  }
  if (stream.size() - at != tail) {
    return base::Errorf("compressed data are {} bytes, their blocks end at {} and {} bytes should follow",
                        stream.size(), at, tail);
  }
  return {};
}

namespace {

// Syncs the closed file at path to the device: "could not sync <path>: <why>".
base::Error syncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fdatasync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return base::Errorf("could not sync {}: {}", path, std::strerror(err));
  }
  ::close(fd);
  return {};
}

}  // namespace

base::Error SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return base::Errorf("could not sync the folder {}: {}", dir, std::strerror(err));
  }
  ::close(fd);
  return {};
}

// Defined before the members that destroy it: a unique_ptr needs a complete type there.
struct SeriesFile::Ids {
  Id file, data, frameNumber, clock, system;
  Id frame;    // timestamp_frame, only where the file keeps frame time stamps
  Id present;  // only where the file stores frames by position
};

std::int64_t ReceiverPlace::RowsOf(std::int64_t frameCount) const {
  const std::int64_t cycle = receivers * block;
  const std::int64_t rest = frameCount % cycle - index * block;
  return frameCount / cycle * block + std::clamp<std::int64_t>(rest, 0, block);
}

SeriesFile::SeriesFile(std::string path, FrameShape shape, std::unique_ptr<Ids> ids, int reserveFd)
    : path_(std::move(path)), shape_(shape), ids_(std::move(ids)), reserveFd_(reserveFd) {
  blockBytes_ = static_cast<std::uint32_t>(BitshuffleDefaultBlockElements(shape_.elementSize) * shape_.elementSize);
}

SeriesFile::~SeriesFile() {
  if (reserveFd_ >= 0) ::close(reserveFd_);
  if (ids_) {
    // Best effort: a caller that skips Close has no use for the errors.
    (void)flushValues();
    (void)trim();
  }
}

namespace {

// File access: this program's driver, the 1.10 format (which SWMR needs),
// and a metadata cache that writes nothing until the file is flushed.
base::Result<Id> fileAccess() {
  const hid_t driver = posixDriver();
  if (driver < 0) return base::Fail(libraryError("could not register the file driver"));
  auto access = checked(H5Pcreate(H5P_FILE_ACCESS), H5Pclose, "could not make file access properties");
  if (!access) return access;
  if (H5Pset_driver(access->get(), driver, nullptr) < 0)
    return base::Fail(libraryError("could not select the file driver"));
  if (H5Pset_libver_bounds(access->get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0) {
    return base::Fail(libraryError("could not select the file format"));
  }
  H5AC_cache_config_t cache = {};
  cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
  if (H5Pget_mdc_config(access->get(), &cache) < 0) return base::Fail(libraryError("could not read the cache set-up"));
  cache.evictions_enabled = false;  // which needs the automatic resizing off
  cache.incr_mode = H5C_incr__off;
  cache.flash_incr_mode = H5C_flash_incr__off;
  cache.decr_mode = H5C_decr__off;
  if (H5Pset_mdc_config(access->get(), &cache) < 0) return base::Fail(libraryError("could not set up the cache"));
  return access;
}

// An unnamed file of kReserveBytes in dir (gone with its descriptor), or -1
// where the file system has no unnamed files.
base::Result<int> makeReserve(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
    return base::Fail(base::Errorf("could not reserve disk space in {}: {}", dir, std::strerror(errno)));
  }
  int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(kReserveBytes));
  if (rc == EOPNOTSUPP || rc == EINVAL) {  // written out instead
    static const std::array<std::uint8_t, 65536> zeros{};
    rc = 0;
    for (std::size_t at = 0; at < kReserveBytes && rc == 0; at += zeros.size()) {
      if (::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(zeros.size())) {
        rc = errno != 0 ? errno : EIO;
      }
    }
  }
  if (rc != 0) {
    ::close(fd);
    return base::Fail(base::Errorf("could not reserve disk space in {}: {}", dir, std::strerror(rc)));
  }
  return fd;
}

// The folder of path ("." for a bare name).
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error writeDetectorFields(hid_t detector, const DetectorFields& d) {
  auto number = [&](const char* name, const std::optional<double>& value, const char* units) -> base::Error {
    if (!value) return {};
    return writeNumber(detector, name, H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, &*value, units);
  };
  if (auto err = number("x_pixel_size", d.xPixelSize, "um")) return err;
  if (auto err = number("y_pixel_size", d.yPixelSize, "um")) return err;
  if (auto err = number("count_time", d.countTime, "s")) return err;
  if (auto err = number("frame_time", d.frameTime, "s")) return err;
  if (d.description) {
    if (auto err = writeText(detector, "description", *d.description)) return err;
  }
  if (d.serialNumber) {
    if (auto err = writeText(detector, "serial_number", *d.serialNumber)) return err;
  }
  if (d.bitDepthReadout) {
    if (auto err =
            writeNumber(detector, "bit_depth_readout", H5T_NATIVE_INT64, H5T_STD_I64LE, &*d.bitDepthReadout, nullptr)) {
      return err;
    }
  }
  return {};
}

// The version digit of an RFC 4122 UUID's text (xxxxxxxx-xxxx-Vxxx-...), or "".
std::string uuidVersion(const std::string& text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-') return "";
  const char v = text[14];
  if (v >= '0' && v <= '9') return std::string(1, v);
  if (v >= 'a' && v <= 'f') return std::to_string(v - 'a' + 10);
  if (v >= 'A' && v <= 'F') return std::to_string(v - 'A' + 10);
  return "";
}

base::Error writeIdentity(hid_t entry, const SeriesInfo& info) {
  if (info.seriesId) {
    if (auto err = writeText(entry, "entry_identifier", std::to_string(*info.seriesId))) return err;
  }
  if (info.uniqueId.empty()) return {};
  if (auto err = writeText(entry, "entry_identifier_uuid", info.uniqueId)) return err;
  const std::string version = uuidVersion(info.uniqueId);
  if (version.empty()) return {};
  auto set =
      checked(H5Dopen2(entry, "entry_identifier_uuid", H5P_DEFAULT), H5Dclose, "could not open entry_identifier_uuid");
  if (!set) return set.error();
  return writeTextAttribute(set->get(), "version", version);
}

base::Error writeCounts(hid_t detector, const SeriesCounts& counts) {
  const std::pair<const char*, const std::optional<std::int64_t>*> fields[] = {
      {"frames_sent", &counts.framesSent},
      {"frames_lost", &counts.framesLost},
      {"frames_refused", &counts.framesRefused},
      {"receiver_frames_sent", &counts.receiverFramesSent}};
  for (const auto& [name, value] : fields) {
    if (!*value) continue;
    if (auto err = writeNumber(detector, name, H5T_NATIVE_INT64, H5T_STD_I64LE, &**value, nullptr)) return err;
  }
  return {};
}

// The NeXus tree both kinds of file share: the root's and /entry's
// attributes, the series' identity, /entry/data (signal "data") and
// /entry/instrument/detector.
struct NexusTree {
  Id entry, data, detector;
};
base::Result<NexusTree> createNexusTree(hid_t file, const SeriesInfo& info) {
  {
    auto root = checked(H5Gopen2(file, "/", H5P_DEFAULT), H5Gclose, "could not open the root group");
    if (!root) return base::Fail(root.error());
    if (auto err = writeTextAttribute(root->get(), "NX_class", "NXroot")) return base::Fail(err);
    if (auto err = writeTextAttribute(root->get(), "default", "entry")) return base::Fail(err);
  }
  auto entry = createGroup(file, "entry", "NXentry");
  if (!entry) return base::Fail(entry.error());
  if (auto err = writeTextAttribute(entry->get(), "default", "data")) return base::Fail(err);
  if (auto err = writeIdentity(entry->get(), info)) return base::Fail(err);
  auto data = createGroup(entry->get(), "data", "NXdata");
  if (!data) return base::Fail(data.error());
  if (auto err = writeTextAttribute(data->get(), "signal", "data")) return base::Fail(err);
  auto instrument = createGroup(entry->get(), "instrument", "NXinstrument");
  if (!instrument) return base::Fail(instrument.error());
  auto detector = createGroup(instrument->get(), "detector", "NXdetector");
  if (!detector) return base::Fail(detector.error());
  return NexusTree{std::move(*entry), std::move(*data), std::move(*detector)};
}

// The series' configuration texts and detector fields, in detector.
base::Error writeDetectorTexts(hid_t detector, const SeriesTexts& texts, const DetectorFields& detectorFields) {
  if (auto err = writeText(detector, "detector_config", texts.detectorConfig)) return err;
  if (auto err = writeText(detector, "receiver_config", texts.receiverConfig)) return err;
  if (auto err = writeText(detector, "user_image_appendix", texts.userImageAppendix)) return err;
  return writeDetectorFields(detector, detectorFields);
}

}  // namespace

// Fills ids with the new file's tree; on failure ids holds what was opened.
base::Error createTree(const std::string& path, const FrameShape& shape, const SeriesTexts& texts,
                       const DetectorFields& detectorFields, const SeriesInfo& info, SeriesFile::Ids& ids) {
  auto access = fileAccess();
  if (!access) return access.error();
  auto file = checked(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, access->get()), H5Fclose,
                      fmt::format("could not create {}", path));
  if (!file) return file.error();
  ids.file = std::move(*file);

  auto tree = createNexusTree(ids.file.get(), info);
  if (!tree) return tree.error();
  Id* const entry = &tree->entry;
  Id* const data = &tree->data;
  Id* const detector = &tree->detector;

  const bool positional = info.place.receivers > 1;
  const auto fixedRows = static_cast<hsize_t>(positional ? info.fixedRows : 0);
  if (positional) {
    const std::pair<const char*, std::int64_t> place[] = {{"receiver_index", info.place.index},
                                                          {"receivers", info.place.receivers},
                                                          {"receiver_block", info.place.block}};
    for (const auto& [name, value] : place) {
      if (auto err = writeNumber(entry->get(), name, H5T_NATIVE_INT64, H5T_STD_I64LE, &value, nullptr)) return err;
    }
  }

  // The pixels: (frames, height, width), one chunk per frame.
  const hsize_t dims[3] = {fixedRows, static_cast<hsize_t>(shape.height), static_cast<hsize_t>(shape.width)};
  const hsize_t maxDims[3] = {H5S_UNLIMITED, dims[1], dims[2]};
  const hsize_t chunk[3] = {1, dims[1], dims[2]};
  auto space = checked(H5Screate_simple(3, dims, maxDims), H5Sclose, "could not make the frame space");
  if (!space) return space.error();
  auto props = checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "could not make dataset properties");
  if (!props) return props.error();
  if (H5Pset_chunk(props->get(), 3, chunk) < 0) return libraryError("could not set the frame chunk");
  if (shape.compressed) {
    // Optional: writing needs no filter (chunks arrive compressed); readers
    // need it, and find it as a plugin. The stored values are (format
    // version major and minor, element size, block size 0 = the default,
    // LZ4). Where the plugin is installed, its set-up fills in the first
    // three from the library and the type when given (block size, LZ4);
    // without it they are written here as version 0.3 wrote them.
    const bool plugin = H5Zfilter_avail(kBitshuffleFilter) > 0;
    const unsigned full[5] = {0, 3, static_cast<unsigned>(shape.elementSize), 0, kBitshuffleLZ4};
    const unsigned* values = plugin ? full + 3 : full;
    if (H5Pset_filter(props->get(), kBitshuffleFilter, H5Z_FLAG_OPTIONAL, plugin ? 2 : 5, values) < 0) {
      return libraryError("could not declare the bitshuffle filter");
    }
  }
  // Chunks are written whole; a fill value would only cost time. By
  // position, rows without a frame read as the fill value 0: chunks never
  // written are never allocated, so that costs nothing either.
  if (positional) {
    const std::uint32_t zero = 0;
    if (H5Pset_fill_value(props->get(), H5T_NATIVE_UINT32, &zero) < 0) {
      return libraryError("could not set the fill value");
    }
  } else if (H5Pset_fill_time(props->get(), H5D_FILL_TIME_NEVER) < 0) {
    return libraryError("could not set the fill time");
  }
  const hid_t type = shape.elementSize == 2 ? H5T_STD_U16LE : H5T_STD_U32LE;
  auto set = checked(H5Dcreate2(data->get(), "data", type, space->get(), H5P_DEFAULT, props->get(), H5P_DEFAULT),
                     H5Dclose, "could not create /entry/data/data");
  if (!set) return set.error();
  ids.data = std::move(*set);

  auto frameNumber = createValues(data->get(), "frame_number", nullptr, fixedRows);
  if (!frameNumber) return frameNumber.error();
  ids.frameNumber = std::move(*frameNumber);
  if (positional) {
    auto present = createValues(data->get(), "present", nullptr, fixedRows, H5T_STD_U8LE);
    if (!present) return present.error();
    ids.present = std::move(*present);
  }
  auto clock = createValues(detector->get(), "timestamp_clock", "us", fixedRows);
  if (!clock) return clock.error();
  ids.clock = std::move(*clock);
  auto system = createValues(detector->get(), "timestamp_system", "us", fixedRows);
  if (!system) return system.error();
  ids.system = std::move(*system);
  if (info.frameTimestamps) {
    auto frame = createValues(detector->get(), "timestamp_frame", "us", fixedRows);
    if (!frame) return frame.error();
    ids.frame = std::move(*frame);
  }

  if (auto err = writeDetectorTexts(detector->get(), texts, detectorFields)) return err;
  // SWMR writing takes open datasets only.
  detector->reset();
  data->reset();
  entry->reset();
  if (H5Fstart_swmr_write(ids.file.get()) < 0) return libraryError("could not start SWMR writing");
  return {};
}

base::Result<std::unique_ptr<SeriesFile>> SeriesFile::Create(const std::string& path, const FrameShape& shape,
                                                             const SeriesTexts& texts, const DetectorFields& detector,
                                                             const SeriesInfo& info) {
  quietLibrary();
  if (shape.elementSize != 2 && shape.elementSize != 4) {
    return base::Fail(base::Errorf("cannot store {}-byte pixels", shape.elementSize));
  }
  auto ids = std::make_unique<Ids>();
  if (base::Error err = createTree(path, shape, texts, detector, info, *ids)) {
    const bool created = ids->file.valid();
    ids.reset();
    if (created) (void)std::remove(path.c_str());  // a half-made file of ours; the error says why
    return base::Fail(err);
  }
  auto reserve = makeReserve(folderOf(path));
  if (!reserve) {
    ids.reset();
    (void)std::remove(path.c_str());  // as above
    return base::Fail(reserve.error());
  }
  std::unique_ptr<SeriesFile> file(new SeriesFile(path, shape, std::move(ids), *reserve));
  if (info.place.receivers > 1) {
    file->positional_ = true;
    file->minRows_ = file->capacity_ = info.fixedRows;
  }
  base::Error err = file->Flush();
  if (!err) err = SyncFolder(folderOf(path));
  if (err) {
    file.reset();
    (void)std::remove(path.c_str());  // as above
    return base::Fail(err);
  }
  return file;
}

base::Error SeriesFile::Append(std::span<const std::uint8_t> data, std::int64_t frameNumber,
                               std::int64_t timestampClock, std::int64_t timestampSystem, std::int64_t timestampFrame) {
  return Store(rows_, data, frameNumber, timestampClock, timestampSystem, timestampFrame);
}

base::Error SeriesFile::Store(std::int64_t row, std::span<const std::uint8_t> data, std::int64_t frameNumber,
                              std::int64_t timestampClock, std::int64_t timestampSystem, std::int64_t timestampFrame) {
  if (!ids_) return base::Error::New("file already closed");
  if (row < 0 || (!positional_ && row != rows_) || Holds(row)) {
    return base::Errorf("frame {}: cannot be stored at row {}", frameNumber, row);
  }
  if (row >= capacity_) {
    const std::int64_t extent = std::max(capacity_ + kGrowFrames, row + 1);
    const hsize_t size[3] = {static_cast<hsize_t>(extent), static_cast<hsize_t>(shape_.height),
                             static_cast<hsize_t>(shape_.width)};
    if (H5Dset_extent(ids_->data.get(), size) < 0) return libraryError("could not extend the frames");
    capacity_ = extent;
  }
  const hsize_t offset[3] = {static_cast<hsize_t>(row), 0, 0};
  std::span<const std::uint8_t> chunk = data;
  if (shape_.compressed) {
    // Header and stream go to the file side by side without being copied
    // together: see the file driver.
    WriteChunkHeader(header_.data(), static_cast<std::uint64_t>(shape_.frameBytes()), blockBytes_);
    chunk = std::span<const std::uint8_t>(header_.data(), kChunkHeaderBytes + data.size());
  }
  const PendingChunk pending{header_.data(), data};
  tPending = shape_.compressed ? &pending : nullptr;
  const herr_t written = H5Dwrite_chunk(ids_->data.get(), H5P_DEFAULT, 0, offset, chunk.size(), chunk.data());
  tPending = nullptr;
  if (written < 0) return libraryError(fmt::format("could not write frame {}", frameNumber));
  ++frames_;
  storedBytes_ += static_cast<std::int64_t>(chunk.size());
  if (positional_) {
    if (static_cast<std::size_t>(row) >= held_.size()) held_.resize(static_cast<std::size_t>(row) + 1);
    held_[static_cast<std::size_t>(row)] = true;
  }
  if (row < flushed_) {
    lateRows_.push_back({row, frameNumber, timestampClock, timestampSystem, timestampFrame});
    return {};
  }
  if (row >= rows_) {
    // Rows without a frame between: 0 throughout.
    const auto size = static_cast<std::size_t>(row + 1 - flushed_);
    frameNumbers_.resize(size);
    clocks_.resize(size);
    systems_.resize(size);
    if (ids_->frame.valid()) frameTimes_.resize(size);
    if (positional_) present_.resize(size);
    rows_ = row + 1;
  }
  const auto at = static_cast<std::size_t>(row - flushed_);
  frameNumbers_[at] = frameNumber;
  clocks_[at] = timestampClock;
  systems_[at] = timestampSystem;
  if (ids_->frame.valid()) frameTimes_[at] = timestampFrame;
  if (positional_) present_[at] = 1;
  return {};
}

base::Error SeriesFile::writeLateRow(const LateRow& late) {
  const std::int64_t row = late.row;
  auto one = [&](hid_t set, const auto& value) -> base::Error {
    auto fileSpace = checked(H5Dget_space(set), H5Sclose, "could not get a list's space");
    if (!fileSpace) return fileSpace.error();
    const hsize_t start[1] = {static_cast<hsize_t>(row)};
    const hsize_t count[1] = {1};
    if (H5Sselect_hyperslab(fileSpace->get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0) {
      return libraryError("could not select in a per-frame list");
    }
    auto memSpace = checked(H5Screate_simple(1, count, nullptr), H5Sclose, "could not make a memory space");
    if (!memSpace) return memSpace.error();
    using T = std::decay_t<decltype(value)>;
    if (H5Dwrite(set, memoryType<T>(), memSpace->get(), fileSpace->get(), H5P_DEFAULT, &value) < 0) {
      return libraryError("could not write a per-frame list");
    }
    return {};
  };
  if (auto err = one(ids_->frameNumber.get(), late.frameNumber)) return err;
  if (auto err = one(ids_->clock.get(), late.clock)) return err;
  if (auto err = one(ids_->system.get(), late.system)) return err;
  if (ids_->frame.valid()) {
    if (auto err = one(ids_->frame.get(), late.frameTime)) return err;
  }
  if (ids_->present.valid()) return one(ids_->present.get(), std::uint8_t{1});
  return {};
}

base::Error SeriesFile::flushValues() {
  if (auto err = appendValues(ids_->frameNumber.get(), flushed_, frameNumbers_, minRows_)) return err;
  if (auto err = appendValues(ids_->clock.get(), flushed_, clocks_, minRows_)) return err;
  if (auto err = appendValues(ids_->system.get(), flushed_, systems_, minRows_)) return err;
  if (ids_->frame.valid()) {
    if (auto err = appendValues(ids_->frame.get(), flushed_, frameTimes_, minRows_)) return err;
  }
  if (ids_->present.valid()) {
    if (auto err = appendValues(ids_->present.get(), flushed_, present_, minRows_)) return err;
  }
  for (const LateRow& late : lateRows_) {
    if (auto err = writeLateRow(late)) return err;
  }
  lateRows_.clear();
  flushed_ += static_cast<std::int64_t>(frameNumbers_.size());
  frameNumbers_.clear();
  clocks_.clear();
  systems_.clear();
  frameTimes_.clear();
  present_.clear();
  return {};
}

base::Error SeriesFile::trim() {
  const std::int64_t rows = std::max(rows_, minRows_);
  const hsize_t size[3] = {static_cast<hsize_t>(rows), static_cast<hsize_t>(shape_.height),
                           static_cast<hsize_t>(shape_.width)};
  if (H5Dset_extent(ids_->data.get(), size) < 0) return libraryError("could not trim the frames");
  capacity_ = rows;
  return {};
}

base::Error SeriesFile::sync() {
  void* handle = nullptr;
  if (H5Fget_vfd_handle(ids_->file.get(), H5P_DEFAULT, &handle) < 0 || !handle) {
    return libraryError("could not get the file descriptor");
  }
  if (::fdatasync(*static_cast<int*>(handle)) != 0) return base::Errorf("could not sync: {}", std::strerror(errno));
  return {};
}

base::Error SeriesFile::flushFrames() {
  if (H5Dflush(ids_->data.get()) < 0) return libraryError("could not flush the frames");
  return {};
}

base::Error SeriesFile::Flush() {
  if (!ids_) return base::Error::New("file already closed");
  // The frames reachable first: values already in the file are rewritten in
  // place, and a reader sees them at once.
  if (auto err = trim()) return err;
  if (auto err = flushFrames()) return err;
  if (auto err = sync()) return err;
  if (auto err = flushValues()) return err;
  // The values first: the metadata written next refers to them.
  if (auto err = sync()) return err;
  if (H5Fflush(ids_->file.get(), H5F_SCOPE_LOCAL) < 0) return libraryError("could not flush");
  return sync();
}

base::Error SeriesFile::Close(std::string_view end, const std::vector<std::string>& problems,
                              const SeriesCounts& counts) {
  if (!ids_) return base::Error::New("file already closed");
  if (reserveFd_ >= 0) {
    ::close(reserveFd_);  // room for what follows on a full disk
    reserveFd_ = -1;
  }
  base::Error err;
  auto keep = [&err](base::Error e) {
    if (e && !err) err = std::move(e);
  };
  keep(trim());
  keep(flushFrames());
  keep(flushValues());
  {
    std::unique_ptr<Ids> ids = std::move(ids_);
    for (Id* id : {&ids->data, &ids->frameNumber, &ids->clock, &ids->system, &ids->frame, &ids->present}) {
      if (!id->reset()) keep(libraryError("could not close a dataset"));
    }
    if (!ids->file.reset()) {
      keep(libraryError("could not close the file"));
      return err;  // still marked as open by a writer: reopening would fail
    }
  }
  // Objects cannot be added in SWMR mode: the end record goes in afterwards.
  auto access = fileAccess();
  if (!access) {
    keep(access.error());
    return err;
  }
  auto file =
      checked(H5Fopen(path_.c_str(), H5F_ACC_RDWR, access->get()), H5Fclose, fmt::format("could not reopen {}", path_));
  if (!file && H5Pset_file_locking(access->get(), false, true) >= 0) {
    // A reader holds the file (open as a SWMR reader of it, or of a master
    // whose virtual datasets read it) and with it a shared lock: the end
    // record is added without the lock. It adds objects beside the datasets
    // and changes none of them, so what the reader reads stays as it was.
    file = checked(H5Fopen(path_.c_str(), H5F_ACC_RDWR, access->get()), H5Fclose,
                   fmt::format("could not reopen {}", path_));
  }
  if (!file) {
    keep(file.error());
    return err;
  }
  if (auto entry = checked(H5Gopen2(file->get(), "entry", H5P_DEFAULT), H5Gclose, "could not open /entry")) {
    keep(writeText(entry->get(), "end", std::string(end)));
    keep(writeTexts(entry->get(), "problems", problems));
    if (auto detector = checked(H5Gopen2(entry->get(), "instrument/detector", H5P_DEFAULT), H5Gclose,
                                "could not open /entry/instrument/detector")) {
      keep(writeCounts(detector->get(), counts));
    } else {
      keep(detector.error());
    }
  } else {
    keep(entry.error());
  }
  if (!file->reset()) keep(libraryError("could not close the file"));
  keep(syncFile(path_));
  return err;
}

}  // namespace lumrake::record

namespace lumrake::record {

namespace {

// Selects, along the first of rank dimensions, count blocks of block rows
// from start on, stride apart, and the whole of the others (rest).
base::Error selectRows(hid_t space, std::span<const hsize_t> rest, hsize_t start, hsize_t stride, hsize_t count,
                       hsize_t block) {
  std::array<hsize_t, 3> starts{}, strides{}, counts{}, blocks{};
  starts[0] = start;
  strides[0] = std::max(stride, block);
  counts[0] = count;
  blocks[0] = block;
  for (std::size_t d = 0; d < rest.size(); ++d) {
    strides[d + 1] = counts[d + 1] = 1;
    blocks[d + 1] = rest[d];
  }
  if (H5Sselect_hyperslab(space, H5S_SELECT_SET, starts.data(), strides.data(), counts.data(), blocks.data()) < 0) {
    return libraryError("could not select a receiver's rows");
  }
  return {};
}

// A virtual dataset name in parent, of type and rows by rest, over the
// sources' dataset `source`: frame n at row n - 1, each receiver's rows as
// ReceiverPlace gives them, fill 0 (see CreateMaster).
base::Error createVirtual(hid_t parent, const char* name, hid_t type, std::span<const hsize_t> rest,
                          const MasterLayout& layout, const char* source, const char* units) {
  const auto receivers = static_cast<std::int64_t>(layout.sources.size());
  const std::int64_t block = layout.block, frames = layout.frameCount;
  const int rank = static_cast<int>(rest.size()) + 1;
  std::array<hsize_t, 3> dims{}, maxDims{};
  dims[0] = static_cast<hsize_t>(frames);
  maxDims[0] = frames > 0 ? dims[0] : H5S_UNLIMITED;
  std::copy(rest.begin(), rest.end(), dims.begin() + 1);
  std::copy(rest.begin(), rest.end(), maxDims.begin() + 1);
  auto space = checked(H5Screate_simple(rank, dims.data(), maxDims.data()), H5Sclose, "could not make a space");
  if (!space) return space.error();
  auto props = checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "could not make dataset properties");
  if (!props) return props.error();
  const std::int64_t zero = 0;
  if (H5Pset_fill_value(props->get(), H5T_NATIVE_INT64, &zero) < 0) {
    return libraryError("could not set the fill value");
  }
  const auto cycle = static_cast<hsize_t>(receivers * block), b = static_cast<hsize_t>(block);
  for (std::int64_t i = 0; i < receivers; ++i) {
    const ReceiverPlace place{i, receivers, block};
    // The receiver's file spans all its rows of a Fixed series from the
    // start: its selection never reaches past the source's extent.
    std::array<hsize_t, 3> sourceDims = dims, sourceMax = maxDims;
    sourceDims[0] = static_cast<hsize_t>(frames > 0 ? place.RowsOf(frames) : 0);
    sourceMax[0] = H5S_UNLIMITED;
    auto map = [&](hsize_t vStart, hsize_t vStride, hsize_t count, hsize_t vBlock, hsize_t sStart) -> base::Error {
      auto virtualSpace = checked(H5Scopy(space->get()), H5Sclose, "could not copy a space");
      if (!virtualSpace) return virtualSpace.error();
      auto sourceSpace = checked(H5Screate_simple(rank, sourceDims.data(), sourceMax.data()), H5Sclose,
                                 "could not make a source space");
      if (!sourceSpace) return sourceSpace.error();
      if (auto err = selectRows(virtualSpace->get(), rest, vStart, vStride, count, vBlock)) return err;
      if (auto err = selectRows(sourceSpace->get(), rest, sStart, vBlock, count, vBlock)) return err;
      if (H5Pset_virtual(props->get(), virtualSpace->get(), layout.sources[static_cast<std::size_t>(i)].c_str(), source,
                         sourceSpace->get()) < 0) {
        return libraryError(fmt::format("could not map {} of {}", source, layout.sources[static_cast<std::size_t>(i)]));
      }
      return {};
    };
    const auto start = static_cast<hsize_t>(i) * b;
    if (frames == 0) {
      if (auto err = map(start, cycle, H5S_UNLIMITED, b, 0)) return err;
      continue;
    }
    // Whole cycles, then the receiver's part of the last one.
    const auto cycles = static_cast<hsize_t>(frames) / cycle;
    const auto last = static_cast<hsize_t>(place.RowsOf(frames)) - cycles * b;
    if (cycles > 0) {
      if (auto err = map(start, cycle, cycles, b, 0)) return err;
    }
    if (last > 0) {
      if (auto err = map(cycles * cycle + start, cycle, 1, last, cycles * b)) return err;
    }
  }
  auto set = checked(H5Dcreate2(parent, name, type, space->get(), H5P_DEFAULT, props->get(), H5P_DEFAULT), H5Dclose,
                     fmt::format("could not create {}", name));
  if (!set) return set.error();
  if (units) return writeTextAttribute(set->get(), "units", units);
  return {};
}

base::Error writeMaster(hid_t file, const FrameShape& shape, const SeriesTexts& texts,
                        const DetectorFields& detectorFields, const SeriesInfo& info, const MasterLayout& layout) {
  auto tree = createNexusTree(file, info);
  if (!tree) return tree.error();
  Id* const entry = &tree->entry;
  Id* const data = &tree->data;
  Id* const detector = &tree->detector;
  const std::int64_t receivers = static_cast<std::int64_t>(layout.sources.size());
  if (auto err = writeNumber(entry->get(), "receivers", H5T_NATIVE_INT64, H5T_STD_I64LE, &receivers, nullptr)) {
    return err;
  }
  if (auto err = writeNumber(entry->get(), "receiver_block", H5T_NATIVE_INT64, H5T_STD_I64LE, &layout.block, nullptr)) {
    return err;
  }
  if (auto err = writeTexts(entry->get(), "receiver_files", layout.sources)) return err;

  const hsize_t frame[2] = {static_cast<hsize_t>(shape.height), static_cast<hsize_t>(shape.width)};
  const hid_t pixel = shape.elementSize == 2 ? H5T_STD_U16LE : H5T_STD_U32LE;
  if (auto err = createVirtual(data->get(), "data", pixel, frame, layout, "/entry/data/data", nullptr)) return err;
  if (auto err = createVirtual(data->get(), "present", H5T_STD_U8LE, {}, layout, "/entry/data/present", nullptr)) {
    return err;
  }
  if (auto err =
          createVirtual(data->get(), "frame_number", H5T_STD_I64LE, {}, layout, "/entry/data/frame_number", nullptr)) {
    return err;
  }
  std::vector<const char*> stamps = {"timestamp_clock", "timestamp_system"};
  if (info.frameTimestamps) stamps.push_back("timestamp_frame");
  for (const char* name : stamps) {
    const std::string source = fmt::format("/entry/instrument/detector/{}", name);
    if (auto err = createVirtual(detector->get(), name, H5T_STD_I64LE, {}, layout, source.c_str(), "us")) return err;
  }
  return writeDetectorTexts(detector->get(), texts, detectorFields);
}

}  // namespace

base::Error CreateMaster(const std::string& path, const FrameShape& shape, const SeriesTexts& texts,
                         const DetectorFields& detector, const SeriesInfo& info, const MasterLayout& layout) {
  quietLibrary();
  if (shape.elementSize != 2 && shape.elementSize != 4) {
    return base::Errorf("cannot store {}-byte pixels", shape.elementSize);
  }
  if (layout.sources.empty() || layout.block < 1 || layout.frameCount < 0) {
    return base::Errorf("a master over {} files in blocks of {} cannot be made", layout.sources.size(), layout.block);
  }
  auto access = fileAccess();
  if (!access) return access.error();
  // Written whole under another name first: a reader that finds the master
  // finds it complete, and never while it is locked for writing.
  const std::string part = path + ".part";
  auto file = checked(H5Fcreate(part.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, access->get()), H5Fclose,
                      fmt::format("could not create {}", part));
  if (!file) return file.error();
  base::Error err = writeMaster(file->get(), shape, texts, detector, info, layout);
  if (!file->reset() && !err) err = libraryError(fmt::format("could not close {}", part));
  if (!err) err = syncFile(part);
  if (!err && ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    err = base::Errorf("could not rename {} to {}: {}", part, path, std::strerror(errno));
  }
  if (err) {
    (void)std::remove(part.c_str());  // a half-made master of ours; the error says why
    return err;
  }
  return SyncFolder(folderOf(path));
}

}  // namespace lumrake::record
