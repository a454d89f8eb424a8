// SeriesFile against the HDF5 library as a reader sees it: the framing of
// compressed chunks must decode with the standard bitshuffle plugin.
#include "record/hdf5_file.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <numeric>

#include "bitshuffle/lz4.hpp"
#include "record/hdf5_read_test_util.hpp"

extern "C" std::size_t bshuf_default_block_size(std::size_t elem_size);

namespace {
// A test that forks sets this in the child: the child exits (status
// kDied, as if killed) instead of making that write or sync of its files,
// counting from 1.
constexpr int kDied = 42;
// Zero means no death is planned. A test sets it after fork, in the child's own copy of memory, so
// the parent's value stays 0 and its writes go through.
int exitAt = 0;

// Counts exitAt down by one per intercepted call and ends the process when it reaches 0. With
// exitAt = 3 the first two calls pass and the third dies. _exit skips exit handlers and
// destructors, so the HDF5 library gets no chance to write out what it still holds in memory.
void exitWhenAsked() {
  if (exitAt > 0 && --exitAt == 0) ::_exit(kDied);
}

// Looks up the definition of a symbol that comes after this program's own in the loader's search
// order. RTLD_NEXT is what keeps the wrappers below from finding and calling themselves. F must
// match the real function's signature, because the cast is unchecked.
template <typename F>
F* next(const char* name) {
  return reinterpret_cast<F*>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

// This test program's writes and syncs, passed on to the C library's own,
// unless a child of a test asked to die at one.
extern "C" ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t at) {
  // The check comes before the real call, so a child asked to die at call n leaves a file holding
  // the effects of calls 1 to n - 1 and nothing of call n.
  exitWhenAsked();
  // A static local, so the symbol is looked up once, on the first call, and the pointer is reused
  // after that.
  static auto* real = next<ssize_t(int, const void*, std::size_t, off_t)>("pwrite");
  return real(fd, buffer, size, at);
}
// The gathering form needs its own wrapper: a writer that uses it would otherwise pass uncounted,
// and the test that dies at each write would skip that point.
extern "C" ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t at) {
  exitWhenAsked();
  static auto* real = next<ssize_t(int, const struct iovec*, int, off_t)>("pwritev");
  return real(fd, parts, count, at);
}
// Syncs are counted along with writes, so a child can also die with its data written but the sync
// that should follow not yet made.
extern "C" int fdatasync(int fd) {
  exitWhenAsked();
  static auto* real = next<int(int)>("fdatasync");
  return real(fd);
}

namespace lumrake::record {
namespace {

using ::testing::ElementsAre;

// A fresh directory that lives as long as the object. Declare it before the files and readers that
// use it: locals are destroyed in reverse order, so they are gone before the directory is removed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumrake-record-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own mutable buffer.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Joins a name to the directory and returns a plain string, the form in which the tests pass
  // paths on and build expected messages.
  std::string operator/(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Little-endian pixels that differ per frame and compress poorly enough to
// make several blocks.
std::vector<std::uint8_t> pixels(std::int64_t count, std::int64_t elementSize, std::int64_t frame) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count * elementSize));
  for (std::int64_t i = 0; i < count; ++i) {
    // The remainder is below 65521, so the value fits in 16 bits and 2-byte pixels lose nothing.
    // Pixel 0 of frame 1 is 977 and pixel 0 of frame 2 is 1954, so frames swapped or shifted in a
    // file show up in a comparison.
    std::uint32_t v = static_cast<std::uint32_t>((i * 2654435761u + frame * 977) % 65521);
    // For 4-byte pixels the frame number goes in from bit 20 up, above the 16 bits used so far, so
    // the upper bytes carry data too. The highest frame used with this size, 1100, still fits in
    // 32 bits after the shift.
    if (elementSize == 4) v |= static_cast<std::uint32_t>(frame) << 20;
    // Copies the low elementSize bytes of v, which come first in memory on a little-endian
    // machine.
    std::memcpy(&out[static_cast<std::size_t>(i * elementSize)], &v, static_cast<std::size_t>(elementSize));
  }
  return out;
}

// The library's function is the reference here. The two must agree because streams are compressed
// with block size 0 and then checked against BitshuffleDefaultBlockElements.
TEST(BitshuffleBlockTest, DefaultBlockMatchesTheLibraryForEveryElementSize) {
  for (std::size_t size = 1; size <= 1024; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(BitshuffleDefaultBlockElements(size), bshuf_default_block_size(size));
  }
}

TEST(BitshuffleBlockTest, ChunkHeaderIsBigEndian) {
  std::uint8_t header[kChunkHeaderBytes];
  WriteChunkHeader(header, 0x0102030405060708ull, 0x0A0B0C0Du);
  // Every byte differs, so a swapped order cannot pass. ElementsAre also demands exactly 12
  // elements, which pins kChunkHeaderBytes to 8 bytes for the first value plus 4 for the second.
  EXPECT_THAT(header, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D));
}

TEST(SeriesFileTest, FramesReadBackThroughTheLibrary) {
  struct Case {
    const char* label;
    std::int64_t width, height, elementSize;
    bool compressed;
    std::int64_t frames;
  };
  // The sizes are picked by how they split into blocks. With 2-byte pixels a block is 4096
  // elements: 64 x 32 = 2048 makes one partial block, while 100 x 83 = 8300 makes two full blocks,
  // a partial one of 104 and a tail of 4. 37 x 29 = 1073 leaves one element after 134 groups of 8,
  // and 5 x 1 does not fill a single group.
  const Case cases[] = {
      {"uint16, one partial block", 64, 32, 2, true, 3},
      {"uint16, full blocks, partial block and tail", 100, 83, 2, true, 3},
      {"uint32, partial block and a one-element tail", 37, 29, 4, true, 3},
      {"uint32, fewer elements than one group of 8", 5, 1, 4, true, 2},
      {"uint16 uncompressed", 64, 32, 2, false, 3},
      {"uint32 uncompressed, more frames than a value batch", 4, 2, 4, false, 1100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir / "f.h5";
    // FrameShape takes the height before the width, the reverse of Case. This is also the order of
    // the dataset's axes: frame, row, column.
    const FrameShape shape{c.height, c.width, c.elementSize, c.compressed};
    auto file = SeriesFile::Create(path, shape, {R"({"PixelEncoding":"Mono16"})", "null", "run <7>"});
    // ASSERT rather than EXPECT, since the lines below dereference the file. It leaves the whole
    // test, so later cases do not run after a failure here.
    ASSERT_TRUE(file) << file.error().message();
    std::vector<std::uint8_t> want;
    for (std::int64_t f = 1; f <= c.frames; ++f) {
      auto raw = pixels(c.width * c.height, c.elementSize, f);
      // The expected bytes are gathered from the raw frame, before compression, so the comparison
      // below goes through the reader's decoding.
      want.insert(want.end(), raw.begin(), raw.end());
      std::vector<std::uint8_t> data = raw;
      if (c.compressed) {
        // Block size 0 selects the default block. The stream is checked on its own before it is
        // appended, which tells a fault in compressing from one in storing.
        auto packed = bitshuffle::CompressLZ4(raw, c.elementSize, 0);
        ASSERT_TRUE(packed) << packed.error().message();
        ASSERT_TRUE(CheckLZ4Stream(*packed, static_cast<std::size_t>(c.width * c.height), c.elementSize,
                                   BitshuffleDefaultBlockElements(c.elementSize))
                        .ok());
        data = std::move(*packed);
      }
      // Frame numbers with a gap after the first, as the file must keep them.
      ASSERT_TRUE((*file)->Append(data, f == 1 ? 1 : f + 1, 1000 * f, 5000 + f).ok());
    }
    // Closed before the Reader opens the same path. The end state and the list of problems are
    // handed over at this point, not at creation.
    ASSERT_TRUE((*file)->Close("complete", {}).ok());

    testutil::Reader r(path);
    const auto frames = static_cast<hsize_t>(c.frames);
    EXPECT_THAT(r.dims("/entry/data/data"),
                ElementsAre(frames, static_cast<hsize_t>(c.height), static_cast<hsize_t>(c.width)));
    // The library converts to the machine's native type on reading. The values are then copied
    // into bytes so that both pixel sizes compare with the same expected vector.
    std::vector<std::uint8_t> got = c.elementSize == 2
                                        ? [&] {
                                            auto v = r.read<std::uint16_t>("/entry/data/data", H5T_NATIVE_UINT16);
                                            std::vector<std::uint8_t> b(v.size() * 2);
                                            std::memcpy(b.data(), v.data(), b.size());
                                            return b;
                                          }()
                                        : [&] {
                                            auto v = r.read<std::uint32_t>("/entry/data/data", H5T_NATIVE_UINT32);
                                            std::vector<std::uint8_t> b(v.size() * 4);
                                            std::memcpy(b.data(), v.data(), b.size());
                                            return b;
                                          }();
    EXPECT_TRUE(got == want);
    auto numbers = r.ints("/entry/data/frame_number");
    ASSERT_EQ(numbers.size(), frames);
    EXPECT_EQ(numbers.front(), 1);
    // The numbers given were 1, 3, 4 and so on, so the last is one more than the count of frames.
    // With 3 frames they are 1, 3, 4. A file that numbered its rows itself would end in 3.
    EXPECT_EQ(numbers.back(), c.frames + 1);
    EXPECT_EQ(r.ints("/entry/instrument/detector/timestamp_clock").back(), 1000 * c.frames);
    EXPECT_EQ(r.ints("/entry/instrument/detector/timestamp_system").back(), 5000 + c.frames);
    auto filter = r.filter("/entry/data/data");
    if (c.compressed) {
      EXPECT_EQ(filter.id, static_cast<int>(kBitshuffleFilter));
      ASSERT_EQ(filter.values.size(), 5u);
      // The first two of the five filter values are left unchecked. The other three are the
      // element size, a block size of 0 for the default, and the code for LZ4.
      EXPECT_THAT(std::vector<unsigned>(filter.values.begin() + 2, filter.values.end()),
                  ElementsAre(static_cast<unsigned>(c.elementSize), 0u, kBitshuffleLZ4));
    } else {
      // An id of -1 is how the reader reports a dataset without a filter.
      EXPECT_EQ(filter.id, -1);
    }
  }
}

// No frame is appended here, so this also covers an empty series: the image dataset must still
// exist, with length 0 on the frame axis and its height and width in place.
TEST(SeriesFileTest, NexusTreeTextsAndEndRecord) {
  TempDir dir;
  const std::string path = dir / "f.h5";
  auto file = SeriesFile::Create(path, {2, 3, 2, false}, {R"({"CycleMode":"Fixed"})", R"({"run":1})", "é <x>"});
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Close("incomplete: frame 2 missing", {"frame 3: frame 2 missing", "second"}).ok());

  testutil::Reader r(path);
  EXPECT_EQ(r.attribute("/entry", "NX_class"), "NXentry");
  EXPECT_EQ(r.attribute("/entry/data", "NX_class"), "NXdata");
  EXPECT_EQ(r.attribute("/entry/data", "signal"), "data");
  EXPECT_EQ(r.attribute("/entry/instrument", "NX_class"), "NXinstrument");
  EXPECT_EQ(r.attribute("/entry/instrument/detector", "NX_class"), "NXdetector");
  EXPECT_EQ(r.attribute("/entry/instrument/detector/timestamp_clock", "units"), "us");
  EXPECT_EQ(r.text("/entry/instrument/detector/detector_config"), R"({"CycleMode":"Fixed"})");
  EXPECT_EQ(r.text("/entry/instrument/detector/receiver_config"), R"({"run":1})");
  // The text holds a non-ASCII letter and angle brackets, and must come back byte for byte,
  // neither escaped nor cut.
  EXPECT_EQ(r.text("/entry/instrument/detector/user_image_appendix"), "é <x>");
  EXPECT_EQ(r.text("/entry/end"), "incomplete: frame 2 missing");
  EXPECT_THAT(r.texts("/entry/problems"), ElementsAre("frame 3: frame 2 missing", "second"));
  EXPECT_THAT(r.dims("/entry/data/data"), ElementsAre(0u, 2u, 3u));
  EXPECT_TRUE(r.ints("/entry/data/frame_number").empty());
}

// What the stream tells of a series: its ids where NeXus keeps an entry's
// identifiers, the camera's frame time stamps beside the other per-frame
// values, and the end's counts; what it does not tell is not written.
TEST(SeriesFileTest, SeriesIdentityFrameTimesAndEndCounts) {
  struct Case {
    const char* label;
    SeriesInfo info;
    SeriesCounts counts;
  };
  // A count of 0 differs from a count that is not known. In the second case framesRefused is 0 and
  // must be written as 0, while framesLost has no value and its dataset must be absent.
  const Case cases[] = {
      {"all known", {7, "3f1c2a4e-9b7d-4c1e-8f00-0123456789ab", true, {}, 0}, {100, 2, 3, std::nullopt}},
      {"end without frames_lost", {8, "", false, {}, 0}, {5, std::nullopt, 0, std::nullopt}},
      {"nothing known", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir / "f.h5";
    auto file = SeriesFile::Create(path, {2, 3, 2, false}, {"{}", "null", ""}, {}, c.info);
    ASSERT_TRUE(file);
    // The frame time is passed in every case, even where the series info says there are none. The
    // values must then be dropped and no dataset made for them.
    for (std::int64_t f = 1; f <= 3; ++f) ASSERT_TRUE((*file)->Append(pixels(6, 2, f), f, 10 * f, f, 1000 + f).ok());
    ASSERT_TRUE((*file)->Flush().ok());
    // One more frame after a flush, to show that the per-frame values continue behind those
    // already written: the frame times must read 1001 to 1004 with no gap or repeat.
    ASSERT_TRUE((*file)->Append(pixels(6, 2, 4), 4, 40, 4, 1004).ok());
    ASSERT_TRUE((*file)->Close("complete", {}, c.counts).ok());

    testutil::Reader r(path);
    EXPECT_EQ(r.exists("/entry/entry_identifier"), c.info.seriesId.has_value());
    if (c.info.seriesId) {
      EXPECT_EQ(r.text("/entry/entry_identifier"), std::to_string(*c.info.seriesId));
    }
    EXPECT_EQ(r.exists("/entry/entry_identifier_uuid"), !c.info.uniqueId.empty());
    if (!c.info.uniqueId.empty()) {
      EXPECT_EQ(r.text("/entry/entry_identifier_uuid"), c.info.uniqueId);
      EXPECT_EQ(r.attribute("/entry/entry_identifier_uuid", "version"), "4");
    }
    const std::string frameTimes = "/entry/instrument/detector/timestamp_frame";
    EXPECT_EQ(r.exists(frameTimes), c.info.frameTimestamps);
    if (c.info.frameTimestamps) {
      EXPECT_THAT(r.ints(frameTimes), ElementsAre(1001, 1002, 1003, 1004));
      EXPECT_EQ(r.attribute(frameTimes, "units"), "us");
    }
    const std::pair<const char*, std::optional<std::int64_t>> counts[] = {{"frames_sent", c.counts.framesSent},
                                                                          {"frames_lost", c.counts.framesLost},
                                                                          {"frames_refused", c.counts.framesRefused}};
    for (const auto& [name, value] : counts) {
      const std::string where = std::string("/entry/instrument/detector/") + name;
      EXPECT_EQ(r.exists(where), value.has_value()) << name;
      if (value) {
        EXPECT_THAT(r.ints(where), ElementsAre(*value)) << name;
      }
    }
  }
}

// A writer that dies without closing (killed, or the power fails after
// the sync) leaves the file as its last flush wrote it: every frame up to
// there with its values, and none of the frames appended since.
TEST(SeriesFileTest, AWriterThatDiesLeavesExactlyItsLastFlush) {
  TempDir dir;
  const std::string path = dir / "f.h5";
  constexpr std::int64_t kFlushed = 260, kAppended = 300;  // past one growth of the frame axis
  // The directory is made before the fork, so both processes know the path. The child leaves by
  // _exit on each of its branches, since returning from the test would run ~TempDir and delete the
  // file before the parent reads it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file =
        SeriesFile::Create(path, {2, 3, 2, false}, {"{}", "null", ""}, {},
                           {.seriesId = {}, .uniqueId = {}, .frameTimestamps = true, .place = {}, .fixedRows = 0});
    // The child reports by exit code instead of by ASSERT, which would return from the test body
    // and let the child run on as a second test program. Each step has its own code, so the
    // parent's message tells which one failed.
    if (!file) ::_exit(2);
    for (std::int64_t f = 1; f <= kAppended; ++f) {
      if (!(*file)->Append(pixels(6, 2, f), f, 10 * f, f, 100 * f).ok()) ::_exit(3);
      if (f == kFlushed && !(*file)->Flush().ok()) ::_exit(4);
    }
    ::_exit(0);  // no close, no destructors: as if killed
  }
  int status = 0;
  // Waiting comes first: the file may be judged once the writer is gone, not while it is still
  // appending.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // SWMR is HDF5's mode for reading a file that a writer has open. The dead writer never closed
  // the file, so it is still in that state.
  testutil::Reader r(path, /*swmr=*/true);
  // 260 frames, not 300: the 40 appended after the flush must not show, not even as a longer axis
  // with empty rows.
  EXPECT_THAT(r.dims("/entry/data/data"), ElementsAre(static_cast<hsize_t>(kFlushed), 2u, 3u));
  std::vector<std::int64_t> numbers(kFlushed);
  std::iota(numbers.begin(), numbers.end(), 1);
  EXPECT_EQ(r.ints("/entry/data/frame_number"), numbers);
  EXPECT_EQ(r.ints("/entry/instrument/detector/timestamp_clock").back(), 10 * kFlushed);
  const auto frameTimes = r.ints("/entry/instrument/detector/timestamp_frame");
  ASSERT_EQ(frameTimes.size(), static_cast<std::size_t>(kFlushed));
  EXPECT_EQ(frameTimes.back(), 100 * kFlushed);
  auto got = r.read<std::uint16_t>("/entry/data/data", H5T_NATIVE_UINT16);
  std::vector<std::uint8_t> want;
  for (std::int64_t f = 1; f <= kFlushed; ++f) {
    auto frame = pixels(6, 2, f);
    want.insert(want.end(), frame.begin(), frame.end());
  }
  // Must hold before the memcmp, which would otherwise read past the shorter buffer. Here it is
  // 260 frames of 6 pixels, 3120 bytes.
  ASSERT_EQ(got.size() * 2, want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0);
}

// A file by position whose writer dies at each write and sync of a flush:
// every row marked present reads its frame. Frames 3 and 8 (rows 0 and 3)
// are flushed, then frame 4 is stored in row 1, below the rows flushed;
// row 2 stays empty.
TEST(SeriesFileTest, AWriterThatDiesMidFlushLeavesNoRowPresentWithoutItsFrame) {
  // Receiver 1 of 2 with blocks of 2 takes frames 3, 4, 7 and 8 out of the first eight, as rows 0
  // to 3. That is why the file is given four fixed rows.
  const ReceiverPlace place{1, 2, 2};
  bool completed = false;
  // Each round starts over with a new directory, file and child, and dies one call later than the
  // round before. The loop ends when the child gets through the flush and exits with 0, so the
  // number of writes and syncs need not be known.
  for (int dieAt = 1; !completed; ++dieAt) {
    // A bound on the loop, so that a child which keeps dying fails the test instead of hanging it.
    ASSERT_LT(dieAt, 1000) << "the flush never completed";
    SCOPED_TRACE(fmt::format("dies at write or sync {} of the second flush", dieAt));
    TempDir dir;
    const std::string path = dir / "s_1.h5";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SeriesInfo info;
      info.place = place;
      info.fixedRows = 4;
      auto file = SeriesFile::Create(path, {1, 2, 2, false}, {"{}", "null", ""}, {}, info);
      if (!file) ::_exit(2);
      for (std::int64_t n : {3, 8}) {
        if (!(*file)->Store(place.Row(n), pixels(2, 2, n), n, 10 * n, n).ok()) ::_exit(3);
      }
      if (!(*file)->Flush().ok()) ::_exit(4);
      if (!(*file)->Store(place.Row(4), pixels(2, 2, 4), 4, 40, 4).ok()) ::_exit(5);
      // Set as late as this so that the count starts with the second flush. The calls made by
      // creating the file, by the first flush and by storing frame 4 are not counted.
      exitAt = dieAt;
      if (!(*file)->Flush().ok()) ::_exit(6);
      ::_exit(0);  // no close, no destructors: as if killed right after the flush
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Dying on request is a valid outcome next to finishing. The codes 2 to 6 mean that a step
    // itself failed, and they stop the test.
    ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kDied)) << status;
    completed = WEXITSTATUS(status) == 0;

    testutil::Reader r(path, /*swmr=*/true);
    const auto present = r.read<std::uint8_t>("/entry/data/present", H5T_NATIVE_UINT8);
    const auto numbers = r.ints("/entry/data/frame_number");
    const auto got = r.read<std::uint16_t>("/entry/data/data", H5T_NATIVE_UINT16);
    ASSERT_EQ(present.size(), 4u);
    ASSERT_EQ(numbers.size(), 4u);
    ASSERT_EQ(got.size(), 8u);
    // Rows 0 and 3 were flushed before the child was told to die, so they must stay marked
    // wherever the second flush was cut off.
    EXPECT_EQ(present[0], 1);
    EXPECT_EQ(present[3], 1);
    // Row 1 is bound to be marked once the flush has completed. In the rounds before, it may be
    // marked or not, and the loop below settles what a mark must mean.
    if (completed) {
      EXPECT_EQ(present, (std::vector<std::uint8_t>{1, 1, 0, 1}));
    }
    for (std::size_t row = 0; row < present.size(); ++row) {
      // Nothing is asked of the contents of an unmarked row, as its pixels may have been written
      // before its mark. The reverse is what must not happen, so a flush has to write a frame and
      // its number ahead of the mark.
      if (!present[row]) continue;
      const std::int64_t frame = place.FrameAt(static_cast<std::int64_t>(row));
      EXPECT_EQ(numbers[row], frame) << "row " << row;
      const auto want = pixels(2, 2, frame);
      // Each frame is 2 pixels, so the row starts at element 2 * row, while the length compared is
      // in bytes, 4 per frame.
      EXPECT_EQ(std::memcmp(&got[2 * row], want.data(), want.size()), 0) << "row " << row;
    }
  }
}

TEST(SeriesFileTest, NexusRootDefaultPlotAndDetectorFields) {
  TempDir dir;
  const std::string path = dir / "f.h5";
  // Four fields get a value and the others stay as constructed, so one file shows both sides:
  // given fields are written, with units where they have them, and the rest make no dataset.
  DetectorFields d;
  d.xPixelSize = 13.0;
  d.countTime = 0.25;
  d.description = "Simulated sCMOS";
  d.bitDepthReadout = 12;
  auto file = SeriesFile::Create(path, {2, 3, 2, false}, {"{}", "null", ""}, d);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Close("complete", {}).ok());

  testutil::Reader r(path);
  EXPECT_EQ(r.attribute("/", "NX_class"), "NXroot");
  EXPECT_EQ(r.attribute("/", "default"), "entry");
  EXPECT_EQ(r.attribute("/entry", "default"), "data");
  EXPECT_EQ(r.read<double>("/entry/instrument/detector/x_pixel_size", H5T_NATIVE_DOUBLE), std::vector<double>{13.0});
  EXPECT_EQ(r.attribute("/entry/instrument/detector/x_pixel_size", "units"), "um");
  EXPECT_EQ(r.read<double>("/entry/instrument/detector/count_time", H5T_NATIVE_DOUBLE), std::vector<double>{0.25});
  EXPECT_EQ(r.attribute("/entry/instrument/detector/count_time", "units"), "s");
  EXPECT_EQ(r.text("/entry/instrument/detector/description"), "Simulated sCMOS");
  EXPECT_EQ(r.ints("/entry/instrument/detector/bit_depth_readout"), std::vector<std::int64_t>{12});
  // Fields without a value are left out.
  for (const char* absent : {"y_pixel_size", "frame_time", "serial_number"}) {
    EXPECT_FALSE(r.exists(std::string("/entry/instrument/detector/") + absent)) << absent;
  }
}

TEST(SeriesFileTest, FailuresSayWhy) {
  TempDir dir;
  auto missing = SeriesFile::Create(dir / "no/such/folder/f.h5", {2, 2, 2, false}, {});
  ASSERT_FALSE(missing);
  // Create does not make missing folders. The match stops after the path, leaving the reason that
  // follows it open.
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("could not create " + (dir / "no/such/folder/f.h5")));
  auto wide = SeriesFile::Create(dir / "g.h5", {2, 2, 3, false}, {});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "cannot store 3-byte pixels");

  auto file = SeriesFile::Create(dir / "h.h5", {2, 2, 2, false}, {});
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Close("complete", {}).ok());
  // 8 bytes is the right size for a 2 x 2 frame of 2-byte pixels, so the closed file is the reason
  // left for refusing it.
  const std::uint8_t frame[8] = {};
  EXPECT_EQ((*file)->Append(frame, 1, 0, 0).message(), "file already closed");
}

TEST(ReceiverPlaceTest, FramesGoToReceiversInBlocksAndRowsInOrder) {
  struct Case {
    ReceiverPlace place;
    std::int64_t frame, receiver, row;
  };
  // Worked example for {2, 3, 2} and frame 12: counted from 0 it is frame 11, in block 11 / 2 = 5,
  // and 5 % 3 gives receiver 2. One full round of 3 blocks lies before it, which filled 2 rows,
  // and it is second in its block, so its row is 2 + 1 = 3.
  const Case cases[] = {
      {{0, 1, 1}, 1, 0, 0},     {{0, 1, 1}, 7, 0, 6},   {{0, 1, 5}, 7, 0, 6},   // one receiver: row n - 1
      {{0, 3, 1}, 1, 0, 0},     {{1, 3, 1}, 2, 1, 0},   {{2, 3, 1}, 3, 2, 0},   // one frame each
      {{0, 3, 1}, 4, 0, 1},     {{2, 3, 1}, 9, 2, 2},   {{1, 3, 1}, 11, 1, 3},  //
      {{0, 2, 4}, 4, 0, 3},     {{1, 2, 4}, 5, 1, 0},   {{1, 2, 4}, 8, 1, 3},   // blocks of 4
      {{0, 2, 4}, 9, 0, 4},     {{1, 2, 4}, 16, 1, 7},  {{0, 2, 4}, 17, 0, 8},  //
      {{2, 3, 2}, 5, 2, 0},     {{2, 3, 2}, 12, 2, 3},  {{0, 3, 2}, 13, 0, 4},  // blocks of 2 among 3
      {{63, 64, 1}, 64, 63, 0}, {{0, 64, 1}, 65, 0, 1},                         // the most receivers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} of {} in blocks of {}, frame {}", c.place.index, c.place.receivers, c.place.block, c.frame));
    EXPECT_EQ(c.place.ReceiverOf(c.frame), c.receiver);
    EXPECT_EQ(c.place.Row(c.frame), c.row);
    // FrameAt is the inverse of Row for the receiver's own frames. The same row number exists at
    // each receiver, so it leads back to the frame just for the one that got it.
    if (c.receiver == c.place.index) {
      EXPECT_EQ(c.place.FrameAt(c.row), c.frame);
    }
  }
  // Every receiver's frames fill its rows 0, 1, 2, ... in order, and RowsOf
  // counts them.
  for (const ReceiverPlace place : {ReceiverPlace{1, 3, 2}, ReceiverPlace{0, 2, 3}, ReceiverPlace{3, 4, 1}}) {
    std::int64_t rows = 0;
    for (std::int64_t n = 1; n <= 50; ++n) {
      if (place.ReceiverOf(n) == place.index) {
        EXPECT_EQ(place.Row(n), rows) << n;
        EXPECT_EQ(place.FrameAt(rows), n);
        ++rows;
      }
      // Checked after each frame, also those of other receivers, where the count must stand still.
      // For {1, 3, 2} it is 2 from frame 4 through frame 8 and becomes 3 at frame 9.
      EXPECT_EQ(place.RowsOf(n), rows) << n;
    }
  }
}

// A series shared by receivers: each receiver's file by position, and the
// master joining them, read back through the library as a reader would.
TEST(MasterTest, JoinsTheReceiversFilesFrameByFrame) {
  struct Case {
    const char* label;
    std::int64_t receivers, block;
    std::int64_t frameCount;   // 0: Continuous
    std::int64_t sent;         // frames 1..sent, but for `lost`
    std::int64_t lost;         // a frame no receiver got (0: none)
    std::int64_t missingFile;  // a receiver whose file is gone (-1: none)
    bool compressed, moved;
  };
  const Case cases[] = {
      {"Fixed, 3 in blocks of 2, a partial last block", 3, 2, 13, 13, 0, -1, false, false},
      {"Fixed, a frame lost and a receiver short of its last", 3, 2, 14, 12, 4, -1, false, false},
      {"Fixed, a receiver's file missing", 3, 1, 10, 10, 0, 1, false, false},
      {"Continuous, 2 in blocks of 3, partial last block", 2, 3, 0, 11, 0, -1, false, false},
      {"Continuous, a receiver's file missing", 3, 2, 0, 13, 5, 2, false, false},
      {"Continuous compressed, the folder moved and read from elsewhere", 2, 1, 0, 7, 0, -1, true, true},
      {"Fixed compressed, the folder moved", 3, 4, 20, 20, 0, -1, true, true},
  };
  constexpr std::int64_t kWidth = 37, kHeight = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string folder = dir / "a";
    std::filesystem::create_directory(folder);
    const FrameShape shape{kHeight, kWidth, 2, c.compressed};
    const SeriesTexts texts{R"({"PixelEncoding":"Mono16"})", "null", "note"};
    // The list of sources starts empty and is filled in receiver order by the loop below, so a
    // file's position in it equals its receiver's index.
    MasterLayout layout{{}, c.block, c.frameCount};
    std::int64_t last = 0;  // the highest frame number stored
    for (std::int64_t i = 0; i < c.receivers; ++i) {
      const ReceiverPlace place{i, c.receivers, c.block};
      layout.sources.push_back(fmt::format("s_{}.h5", i));
      SeriesInfo info;
      info.seriesId = 5;
      info.place = place;
      // For a Fixed series this is the receiver's share: 13 frames among 3 in blocks of 2 give 5,
      // 4 and 4 rows. For a Continuous one frameCount is 0, which gives no fixed rows, and the
      // file grows as frames are stored.
      info.fixedRows = place.RowsOf(c.frameCount);
      auto file = SeriesFile::Create(folder + "/" + layout.sources.back(), shape, texts, {}, info);
      ASSERT_TRUE(file) << file.error().message();
      for (std::int64_t n = 1; n <= c.sent; ++n) {
        if (n == c.lost || place.ReceiverOf(n) != i) continue;
        auto data = pixels(kWidth * kHeight, 2, n);
        if (c.compressed) data = *bitshuffle::CompressLZ4(data, 2, 0);
        ASSERT_TRUE((*file)->Store(place.Row(n), data, n, 10 * n, 20 * n).ok());
        // Frames of the receiver whose file is removed do not count, as the master can learn the
        // length of a Continuous series from the files that are there.
        if (i != c.missingFile) last = std::max(last, n);
      }
      ASSERT_TRUE((*file)->Close("complete", {}).ok());
      // The file goes but its name stays in the layout, so the master still refers to it and has
      // to show its frames as absent.
      if (i == c.missingFile) std::filesystem::remove(folder + "/" + layout.sources.back());
    }
    SeriesInfo masterInfo;
    masterInfo.seriesId = 5;
    // Comes after the receivers' files are closed: for a Continuous series the expected length
    // depends on the rows they hold.
    ASSERT_TRUE(CreateMaster(folder + "/s.h5", shape, texts, {}, masterInfo, layout).ok());

    std::string master = folder + "/s.h5";
    const auto cwd = std::filesystem::current_path();
    if (c.moved) {
      // Moved together, and read from a folder where no such names exist.
      std::filesystem::rename(folder, dir / "b");
      std::filesystem::create_directory(dir / "elsewhere");
      std::filesystem::current_path(dir / "elsewhere");
      master = "../b/s.h5";
    }
    testutil::Reader r(master);
    // The working directory belongs to the whole process, so it is put back before any assertion
    // can leave the test. The reads below therefore must find the receivers' files from the
    // master's place, not from the current folder.
    std::filesystem::current_path(cwd);
    // A Fixed series has its full length even if the end was never sent: 14 positions in the
    // second case, though frames stop at 12. A Continuous one ends at the highest frame stored in
    // a remaining file.
    const std::int64_t positions = c.frameCount > 0 ? c.frameCount : last;
    ASSERT_THAT(r.dims("/entry/data/data"), ElementsAre(static_cast<hsize_t>(positions), static_cast<hsize_t>(kHeight),
                                                        static_cast<hsize_t>(kWidth)));
    const auto present = r.read<std::uint8_t>("/entry/data/present", H5T_NATIVE_UINT8);
    const auto numbers = r.ints("/entry/data/frame_number");
    const auto clocks = r.ints("/entry/instrument/detector/timestamp_clock");
    const auto got = r.read<std::uint16_t>("/entry/data/data", H5T_NATIVE_UINT16);
    ASSERT_EQ(present.size(), static_cast<std::size_t>(positions));
    ASSERT_EQ(numbers.size(), present.size());
    ASSERT_EQ(clocks.size(), present.size());
    for (std::int64_t n = 1; n <= positions; ++n) {
      SCOPED_TRACE(n);
      // ReceiverOf does not depend on the place's own index, so 0 serves for any frame. A
      // missingFile of -1 matches no receiver.
      const bool stored =
          n <= c.sent && n != c.lost && ReceiverPlace{0, c.receivers, c.block}.ReceiverOf(n) != c.missingFile;
      const auto at = static_cast<std::size_t>(n - 1);
      EXPECT_EQ(present[at], stored ? 1 : 0);
      EXPECT_EQ(numbers[at], stored ? n : 0);
      EXPECT_EQ(clocks[at], stored ? 10 * n : 0);
      std::vector<std::uint8_t> want = stored
                                           ? pixels(kWidth * kHeight, 2, n)
                                           : std::vector<std::uint8_t>(static_cast<std::size_t>(kWidth * kHeight * 2));
      // got points to 16-bit pixels, so the offset counts pixels, 185 a frame, while the length is
      // in bytes, 370. An absent frame must read as zeros.
      EXPECT_EQ(std::memcmp(got.data() + at * kWidth * kHeight, want.data(), want.size()), 0);
    }
    EXPECT_EQ(r.ints("/entry/receivers"), std::vector<std::int64_t>{c.receivers});
    EXPECT_EQ(r.ints("/entry/receiver_block"), std::vector<std::int64_t>{c.block});
    EXPECT_EQ(r.texts("/entry/receiver_files"), layout.sources);
    EXPECT_EQ(r.text("/entry/entry_identifier"), "5");
    EXPECT_EQ(r.attribute("/entry/data", "signal"), "data");
    EXPECT_EQ(r.attribute("/", "default"), "entry");
    EXPECT_EQ(r.text("/entry/instrument/detector/user_image_appendix"), "note");
  }
}

TEST(MasterTest, ReceiverFileByPositionKeepsFlushedRowsAndRefusesATakenRow) {
  TempDir dir;
  const ReceiverPlace place{1, 2, 2};
  SeriesInfo info;
  info.frameTimestamps = true;
  info.place = place;
  // fixedRows is left at its default here, so the file has to grow by itself when frame 8 goes to
  // row 3 while rows 1 and 2 are still empty.
  auto file = SeriesFile::Create(dir / "s_1.h5", {1, 2, 2, false}, {"{}", "null", ""}, {}, info);
  ASSERT_TRUE(file);
  // Frames 3 and 8 (rows 0 and 3), flushed; then 4 (row 1) late, after the flush.
  ASSERT_TRUE((*file)->Store(place.Row(3), pixels(2, 2, 3), 3, 30, 300, 3000).ok());
  ASSERT_TRUE((*file)->Store(place.Row(8), pixels(2, 2, 8), 8, 80, 800, 8000).ok());
  ASSERT_TRUE((*file)->Flush().ok());
  ASSERT_TRUE((*file)->Store(place.Row(4), pixels(2, 2, 4), 4, 40, 400, 4000).ok());
  EXPECT_TRUE((*file)->Holds(1));
  EXPECT_FALSE((*file)->Holds(2));
  // A taken row refuses even the very same frame, and also after a flush. The counts below show
  // that the refused call changed nothing.
  EXPECT_FALSE((*file)->Store(place.Row(8), pixels(2, 2, 8), 8, 80, 800, 8000).ok());
  // frames() counts rows that hold a frame, rows() reaches up to the highest one. Row 2 is empty,
  // hence 3 and 4.
  EXPECT_EQ((*file)->frames(), 3);
  EXPECT_EQ((*file)->rows(), 4);
  SeriesCounts counts;
  // The two counts differ on purpose, 9 for the series and 3 for this receiver, so that a mix-up
  // of their datasets would be noticed.
  counts.framesSent = 9;
  counts.receiverFramesSent = 3;
  ASSERT_TRUE((*file)->Close("complete", {}, counts).ok());

  testutil::Reader r(dir / "s_1.h5");
  EXPECT_EQ(r.read<std::uint8_t>("/entry/data/present", H5T_NATIVE_UINT8), (std::vector<std::uint8_t>{1, 1, 0, 1}));
  EXPECT_EQ(r.ints("/entry/data/frame_number"), (std::vector<std::int64_t>{3, 4, 0, 8}));
  EXPECT_EQ(r.ints("/entry/instrument/detector/timestamp_system"), (std::vector<std::int64_t>{300, 400, 0, 800}));
  EXPECT_EQ(r.ints("/entry/instrument/detector/timestamp_frame"), (std::vector<std::int64_t>{3000, 4000, 0, 8000}));
  EXPECT_EQ(r.ints("/entry/receiver_index"), std::vector<std::int64_t>{1});
  EXPECT_EQ(r.ints("/entry/receivers"), std::vector<std::int64_t>{2});
  EXPECT_EQ(r.ints("/entry/receiver_block"), std::vector<std::int64_t>{2});
  EXPECT_EQ(r.ints("/entry/instrument/detector/frames_sent"), std::vector<std::int64_t>{9});
  EXPECT_EQ(r.ints("/entry/instrument/detector/receiver_frames_sent"), std::vector<std::int64_t>{3});
  const auto got = r.read<std::uint16_t>("/entry/data/data", H5T_NATIVE_UINT16);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[4], 0);  // row 2: no frame, fill
  EXPECT_EQ(got[5], 0);
}

TEST(CheckLZ4StreamTest, RefusesStreamsThatDoNotEndWhereTheirBlocksSay) {
  // 2 full blocks of 4096 uint16, a partial block of 104 and a tail of 4 elements.
  const std::size_t count = 8300;
  // 8300 - 2 * 4096 = 108 elements remain, of which 104 form whole groups of 8. The last 4 follow
  // the blocks uncompressed, which gives the 8 bytes named in the messages below.
  auto packed = bitshuffle::CompressLZ4(pixels(count, 2, 1), 2, 0);
  ASSERT_TRUE(packed);
  const std::vector<std::uint8_t> good = *packed;
  // An accepted stream yields an empty message, so one comparison of text covers both outcomes.
  auto check = [&](const std::vector<std::uint8_t>& s) { return CheckLZ4Stream(s, count, 2, 4096).message(); };
  EXPECT_EQ(check(good), "");

  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> cut(good.begin(), good.begin() + 10);
  std::vector<std::uint8_t> huge = good;
  // Each block starts with its compressed length as 4 bytes, big-endian, so byte 0 is the highest.
  // The check must compare the claimed length with the bytes at hand before moving on by it.
  huge[0] = 0x7F;  // the first block claims 2 GB
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> bad = {
      {longer, fmt::format("compressed data are {} bytes, their blocks end at {} and 8 bytes should follow",
                           good.size() + 1, good.size() - 8)},
      {shorter, fmt::format("compressed data are {} bytes, their blocks end at {} and 8 bytes should follow",
                            good.size() - 1, good.size() - 8)},
      {cut, "compressed data end inside block 1 of 3 (10 bytes)"},
      {huge, fmt::format("compressed data end inside block 1 of 3 ({} bytes)", good.size())},
      {{}, "compressed data end inside block 1 of 3 (0 bytes)"},
  };
  for (const auto& [stream, message] : bad) {
    SCOPED_TRACE(message);
    EXPECT_EQ(check(stream), message);
  }
}

}  // namespace
}  // namespace lumrake::record
