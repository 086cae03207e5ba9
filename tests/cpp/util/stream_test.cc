/*
 * Tests the SDK's byte streams: a memory reader, a reader over a window of a file, a writer into a
 * std::string, and a writer into a window of a file. Most tests are tables of scripted steps run
 * in order against one stream, checking each call's return value and, for readers, tell() after
 * every step. File streams are built either from a path or from a borrowed descriptor. For the
 * borrowed descriptor, the tests require that destroying the stream neither closes it nor moves
 * its shared file offset. Failures are reported through return values and last_errno() rather than
 * exceptions.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krosdk/util/file_input_stream.h"
#include "krosdk/util/file_output_stream.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/string_output_stream.h"
#include "test_support.h"

namespace {

using halvo::vek::cppsdk::FileInputStream;
using halvo::vek::cppsdk::FileOutputStream;
using halvo::vek::cppsdk::InputStream;
using halvo::vek::cppsdk::MemoryInputStream;
using halvo::vek::cppsdk::StringOutputStream;
using vek_test::TempDir;

// Every byte value, NUL included, so a copy that stops at NUL shows.
std::string binary_bytes(size_t n) {
  // The string starts as n NULs and each byte becomes i mod 256, so 100 bytes run from 0x00 to
  // 0x63, beginning with a NUL.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 256);
  return s;
}

// F_GETFD returns -1 only when the descriptor is not open, so this tests openness without reading,
// writing or seeking the file.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

enum class InOp { kRead, kSeek, kSize };

// One scripted call on an input stream: arg is the byte count for kRead and the position for
// kSeek, and is ignored for kSize.
struct InStep {
  InOp op;
  int64_t arg;
  int64_t want;       // result of the call
  std::string bytes;  // bytes a read must deliver
  int64_t tell;       // tell() after the call
};

// Runs the steps in order on one stream, so each step sees the position left by the ones before
// it. SCOPED_TRACE tags any failure with the step index.
void run_in_steps(InputStream& stream, const std::vector<InStep>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const InStep& st = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (st.op) {
      case InOp::kRead: {
        // The buffer is one byte longer than the count and filled with '#'. With arg 4 it holds 5
        // bytes, and buf[4] must still be '#' after the read.
        std::string buf(static_cast<size_t>(st.arg) + 1, '#');
        int64_t got = stream.read(&buf[0], st.arg);
        // ASSERT stops the step on a wrong count before substr uses it; a negative result is
        // clamped to 0 on the next line.
        ASSERT_EQ(got, st.want);
        EXPECT_EQ(buf.substr(0, static_cast<size_t>(got > 0 ? got : 0)), st.bytes);
        EXPECT_EQ(buf[static_cast<size_t>(st.arg)], '#') << "read wrote past the count";
        break;
      }
      case InOp::kSeek:
        EXPECT_EQ(stream.seek(st.arg), st.want);
        break;
      case InOp::kSize:
        EXPECT_EQ(stream.get_size(), st.want);
        break;
    }
    // tell() is checked after every kind of step, so a seek that returns -1 must leave the
    // position where it was.
    EXPECT_EQ(stream.tell(), st.tell);
  }
}

TEST(MemoryInputStreamTest, ReadSeekAndBounds) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<InStep> steps;
  };
  const std::string ten = "0123456789";
  // Memory seek returns the new position, and the size itself is a valid target: seek 10 on ten
  // bytes gives 10, while 11 and -1 give -1. A read of 10 with six bytes left returns 6, and the
  // next returns 0.
  const std::vector<Case> cases = {
      {"reads to the end then 0",
       ten,
       {{InOp::kRead, 4, 4, "0123", 4},
        {InOp::kRead, 10, 6, "456789", 10},
        {InOp::kRead, 10, 0, "", 10},
        {InOp::kSize, 0, 10, "", 10}}},
      {"seek bounds leave the position",
       ten,
       {{InOp::kRead, 2, 2, "01", 2},
        {InOp::kSeek, 10, 10, "", 10},
        {InOp::kSeek, 11, -1, "", 10},
        {InOp::kSeek, -1, -1, "", 10},
        {InOp::kSeek, 3, 3, "", 3},
        {InOp::kRead, 2, 2, "34", 5},
        {InOp::kSeek, 0, 0, "", 0},
        {InOp::kRead, 0, 0, "", 0},
        {InOp::kSize, 0, 10, "", 0}}},
      {"NUL bytes are data",
       std::string("a\0b\0c", 5),
       {{InOp::kRead, 10, 5, std::string("a\0b\0c", 5), 5}, {InOp::kSize, 0, 5, "", 5}}},
      {"empty", "", {{InOp::kRead, 4, 0, "", 0}, {InOp::kSeek, 0, 0, "", 0}, {InOp::kSeek, 1, -1, "", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = c.data;
    MemoryInputStream stream(source.data(), static_cast<int64_t>(source.size()));
    // The stream holds its own copy.
    source.assign(source.size(), 'X');
    // The steps run after the source is overwritten with 'X', so a stream that kept only the
    // pointer would fail the byte checks.
    run_in_steps(stream, c.steps);
  }
}

// A window is an offset plus a length, where -1 means up to the end of the file. get_size() is the
// window's length, and tell() counts from the window's start.
TEST(FileInputStreamTest, Windows) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  const std::string content = binary_bytes(100);
  vek_test::write_file(path, content);

  struct Case {
    const char* name;
    bool by_fd;
    int64_t offset;
    int64_t length;
    std::vector<InStep> steps;
  };
  // Unlike the memory stream, a successful file seek returns 0. A seek past the window succeeds
  // but reads give 0 there: on window [0,10), seek 8 then read 10 returns 2. With offset 95 and
  // length 50 on a 100-byte file, get_size() reports 50, but only 5 bytes can be read.
  const std::vector<Case> cases = {
      {"offset 10, to the end, rewind",
       false,
       10,
       -1,
       {{InOp::kSize, 0, 90, "", 0},
        {InOp::kRead, 1000, 90, content.substr(10), 90},
        {InOp::kRead, 10, 0, "", 90},
        {InOp::kSeek, 0, 0, "", 0},
        {InOp::kRead, 5, 5, content.substr(10, 5), 5}}},
      {"same window on a descriptor",
       true,
       10,
       -1,
       {{InOp::kSize, 0, 90, "", 0}, {InOp::kRead, 1000, 90, content.substr(10), 90}}},
      {"bounded window stops at its length",
       false,
       30,
       20,
       {{InOp::kSize, 0, 20, "", 0},
        {InOp::kRead, 15, 15, content.substr(30, 15), 15},
        {InOp::kRead, 15, 5, content.substr(45, 5), 20},
        {InOp::kRead, 15, 0, "", 20}}},
      {"seek outside the window then reads nothing",
       false,
       0,
       10,
       {{InOp::kSeek, 50, 0, "", 50},
        {InOp::kRead, 10, 0, "", 50},
        {InOp::kSeek, -1, -1, "", 50},
        {InOp::kSeek, 8, 0, "", 8},
        {InOp::kRead, 10, 2, content.substr(8, 2), 10}}},
      {"window past the end of the file is empty",
       false,
       120,
       -1,
       {{InOp::kSize, 0, 0, "", 0}, {InOp::kRead, 10, 0, "", 0}}},
      {"length beyond the file reads what exists",
       false,
       95,
       50,
       {{InOp::kSize, 0, 50, "", 0}, {InOp::kRead, 100, 5, content.substr(95), 5}, {InOp::kRead, 100, 0, "", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fd stays -1 for streams opened by path, so the descriptor checks after destruction run only
    // for borrowed descriptors.
    int fd = -1;
    std::unique_ptr<FileInputStream> stream;
    if (c.by_fd) {
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      stream.reset(new FileInputStream(fd, c.offset, c.length));
    } else {
      stream.reset(new FileInputStream(path, c.offset, c.length));
    }
    // Construction never reports failure directly; 0 here means the file was opened and the window
    // set up.
    ASSERT_EQ(stream->last_errno(), 0);
    run_in_steps(*stream, c.steps);
    // The stream is destroyed first, so the checks below see the state its destructor leaves.
    stream.reset();
    if (fd >= 0) {
      EXPECT_TRUE(fd_is_open(fd)) << "a borrowed descriptor was closed";
      // Every case read through the window, yet the descriptor's offset must still be 0.
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "the shared file position moved";
      close(fd);
    }
  }
}

// read_string replaces the contents of out rather than appending, so "old" becomes "ab". At the
// end of the data, the memory stream empties out, while the file stream leaves it as it was.
TEST(InputStreamTest, ReadStringAtEnd) {
  TempDir dir;
  const std::string path = dir.file("abc");
  vek_test::write_file(path, "abc");
  MemoryInputStream memory("abc", 3);
  FileInputStream file(path, 0, -1);
  ASSERT_EQ(file.last_errno(), 0);

  struct Case {
    const char* name;
    std::function<int64_t(int64_t, std::string*)> read_string;
    std::string out_at_end;
  };
  const std::vector<Case> cases = {
      {"memory empties out", [&](int64_t n, std::string* out) { return memory.read_string(n, out); }, ""},
      {"file keeps out", [&](int64_t n, std::string* out) { return file.read_string(n, out); }, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "old";
    EXPECT_EQ(c.read_string(2, &out), 2);
    EXPECT_EQ(out, "ab");
    // Asking for 10 bytes with one left returns 1.
    EXPECT_EQ(c.read_string(10, &out), 1);
    EXPECT_EQ(out, "c");
    out = "old";
    EXPECT_EQ(c.read_string(4, &out), 0);
    EXPECT_EQ(out, c.out_at_end);
  }
}

enum class OutOp { kSeek, kWrite, kWriteString, kTruncate };

// One scripted call on an output stream. pos is used only by kSeek and data only by the two
// writes.
struct OutStep {
  OutOp op;
  int64_t pos;       // for kSeek
  std::string data;  // for the writes
  int64_t want;      // result of the call (unused for kTruncate)
};

// The writer starts at position 0 even on a non-empty target and overwrites in place, appending
// once it passes the end. For example, "abcdef" then seek 2, write "XY" gives "abXYef", and write
// "12345" overwrites "ef" and appends "345", giving "abXY12345" with tell() 9. Seek returns the
// new position, pads with NUL past the end and never shortens; truncate_to_position cuts the
// target at the position.
TEST(StringOutputStreamTest, WritesAndSeeks) {
  struct Case {
    const char* name;
    std::string initial;
    std::vector<OutStep> steps;
    std::string target;
    int64_t tell;
  };
  const std::vector<Case> cases = {
      {"overwrite inside, then overwrite and append",
       "abcdef",
       {{OutOp::kSeek, 2, "", 2}, {OutOp::kWrite, 0, "XY", 2}, {OutOp::kWrite, 0, "12345", 5}},
       "abXY12345",
       9},
      {"writing starts at the first byte of a non-empty target",
       "abcdef",
       {{OutOp::kWrite, 0, "Z", 1}},
       "Zbcdef",
       1},
      {"seek past the end extends with NUL, seek -1 fails",
       "abXY12345",
       {{OutOp::kSeek, 12, "", 12}, {OutOp::kSeek, -1, "", -1}},
       std::string("abXY12345\0\0\0", 12),
       12},
      {"write after an extending seek", "ab", {{OutOp::kSeek, 4, "", 4}, {OutOp::kWrite, 0, "z", 1}},
       std::string("ab\0\0z", 5), 5},
      {"seek never shortens", "abcdef", {{OutOp::kSeek, 3, "", 3}}, "abcdef", 3},
      {"NUL bytes in data are copied",
       "",
       {{OutOp::kWrite, 0, std::string("a\0b\0", 4), 4}, {OutOp::kWriteString, 0, std::string("\0c", 2), 2}},
       std::string("a\0b\0\0c", 6),
       6},
      {"rewind and a shorter body keep the old tail",
       "",
       {{OutOp::kWrite, 0, "hello world", 11}, {OutOp::kSeek, 0, "", 0}, {OutOp::kWrite, 0, "bye", 3}},
       "byelo world",
       3},
      {"truncate after a rewind drops the earlier attempt",
       "",
       {{OutOp::kWrite, 0, "hello world", 11},
        {OutOp::kSeek, 0, "", 0},
        {OutOp::kTruncate, 0, "", 0},
        {OutOp::kWrite, 0, "bye", 3},
        {OutOp::kTruncate, 0, "", 0}},
       "bye",
       3},
      {"empty write", "abc", {{OutOp::kWrite, 0, "", 0}}, "abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = c.initial;
    // The stream writes straight into target through the pointer, which get_target() must hand
    // back unchanged.
    StringOutputStream stream(&target);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const OutStep& st = c.steps[i];
      switch (st.op) {
        case OutOp::kSeek:
          EXPECT_EQ(stream.seek(st.pos), st.want);
          break;
        case OutOp::kWrite:
          EXPECT_EQ(stream.write(st.data.data(), static_cast<int64_t>(st.data.size())), st.want);
          break;
        case OutOp::kWriteString:
          EXPECT_EQ(stream.write_string(st.data), st.want);
          break;
        case OutOp::kTruncate:
          stream.truncate_to_position();
          break;
      }
    }
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(stream.tell(), c.tell);
    EXPECT_EQ(stream.get_target(), &target);
  }
}

TEST(StringOutputStreamTest, Reserve) {
  const std::string probe;
  // The largest length a std::string can report, used to build requests that just overflow it.
  const int64_t max = static_cast<int64_t>(probe.max_size());
  struct Case {
    const char* name;
    int64_t position;
    int64_t expected;
    bool ok;
  };
  // reserve must hold room for position plus expected. In the last listed case, 100 + (max - 50)
  // exceeds max by 50, so it fails even though expected alone fits.
  std::vector<Case> cases = {
      {"ordinary length", 0, 100000, true},
      {"nothing expected", 0, 0, true},
      {"negative length asks for nothing", 0, -5, true},
      {"more than a string can hold", 0, INT64_MAX, false},
      {"one more than max_size", 0, max + 1, false},
      {"fits only without the bytes before the position", 100, max - 50, false},
  };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // More than the address space: the allocation itself fails. The sanitizers' allocators abort on
  // such a request instead of throwing, so this one runs in the plain build only.
  cases.push_back({"more than memory allows", 0, int64_t{1} << 50, false});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = "abc";
    StringOutputStream stream(&target);
    // Seeking to 100 on "abc" pads target with NUL to 100 bytes, which is why before is captured
    // only after the seek.
    ASSERT_EQ(stream.seek(c.position), c.position);
    const std::string before = target;
    const int rc = stream.reserve(c.expected);
    if (c.ok) {
      EXPECT_EQ(rc, 0);
      if (c.expected > 0) {
        // Capacity must cover the bytes before the position too: with position 0 and 100000
        // expected, at least 100000.
        EXPECT_GE(target.capacity(), static_cast<size_t>(c.position + c.expected));
      }
    } else {
      EXPECT_NE(rc, 0);
    }
    // The sink stays usable either way.
    EXPECT_EQ(target, before);
    // Even after a failed reserve, a write of two bytes must still return 2.
    EXPECT_EQ(stream.write("xy", 2), 2);
  }
}

// Writes land at the window offset plus the stream position, and an existing file is never
// truncated. Successful seeks return 0, a negative seek returns -1, and tell() counts from the
// window start. In "seek before the window is refused", offset 4 plus seek 2 puts '!' at byte 6,
// and the one-byte write leaves tell() at 3.
TEST(FileOutputStreamTest, WritesIntoWindow) {
  const std::string existing = "ABCDEFGHIJKLMNOPQRST";
  struct Case {
    const char* name;
    bool existing_file;
    bool by_fd;
    int64_t offset;
    std::vector<OutStep> steps;
    std::string file;
    int64_t tell;
  };
  const std::vector<Case> cases = {
      {"offset 4 into an existing file keeps its length",
       true,
       false,
       4,
       {{OutOp::kWrite, 0, "xyz", 3}, {OutOp::kSeek, 1, "", 0}},
       "ABCDxyzHIJKLMNOPQRST",
       1},
      {"same on a descriptor", true, true, 4, {{OutOp::kWrite, 0, "xyz", 3}}, "ABCDxyzHIJKLMNOPQRST", 3},
      {"rewind rewrites from the window's start",
       true,
       false,
       4,
       {{OutOp::kWrite, 0, "xyz", 3}, {OutOp::kSeek, 0, "", 0}, {OutOp::kWriteString, 0, "Q", 1}},
       "ABCDQyzHIJKLMNOPQRST",
       1},
      {"seek before the window is refused",
       true,
       false,
       4,
       {{OutOp::kSeek, 2, "", 0}, {OutOp::kSeek, -1, "", -1}, {OutOp::kWrite, 0, "!", 1}},
       "ABCDEF!HIJKLMNOPQRST",
       3},
      {"new file", false, false, 0, {{OutOp::kWrite, 0, std::string("he\0lo", 5), 5}}, std::string("he\0lo", 5), 5},
      {"new file from an offset leaves a hole of NUL", false, false, 3, {{OutOp::kWrite, 0, "ab", 2}},
       std::string("\0\0\0ab", 5), 2},
      {"writing past the end grows the file", true, false, 18, {{OutOp::kWrite, 0, "1234", 4}},
       "ABCDEFGHIJKLMNOPQR1234", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("out.bin");
    if (c.existing_file) vek_test::write_file(path, existing);
    int fd = -1;
    std::unique_ptr<FileOutputStream> stream;
    if (c.by_fd) {
      // Without O_CREAT or O_TRUNC, the borrowed descriptor needs an existing file and keeps its
      // contents; only existing_file cases use it.
      fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      stream.reset(new FileOutputStream(fd, c.offset));
    } else {
      stream.reset(new FileOutputStream(path, c.offset));
    }
    ASSERT_EQ(stream->last_errno(), 0);
    // A 1 TiB reserve returns 0 here, and the expected file contents show that it does not grow
    // the file.
    EXPECT_EQ(stream->reserve(int64_t{1} << 40), 0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const OutStep& st = c.steps[i];
      switch (st.op) {
        case OutOp::kSeek:
          EXPECT_EQ(stream->seek(st.pos), st.want);
          break;
        case OutOp::kWrite:
          EXPECT_EQ(stream->write(st.data.data(), static_cast<int64_t>(st.data.size())), st.want);
          break;
        case OutOp::kWriteString:
          EXPECT_EQ(stream->write_string(st.data), st.want);
          break;
        case OutOp::kTruncate:
          // kTruncate has no file-stream counterpart, so a case that uses it fails outright.
          FAIL() << "not a file stream operation";
      }
    }
    EXPECT_EQ(stream->tell(), c.tell);
    // The file is read back only after the stream is destroyed, so whatever its destructor does is
    // included.
    stream.reset();
    EXPECT_EQ(vek_test::read_file(path), c.file);
    if (fd >= 0) {
      EXPECT_TRUE(fd_is_open(fd)) << "a borrowed descriptor was closed";
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "the shared file position moved";
      close(fd);
    }
  }
}

TEST(FileStreamTest, FailuresKeepErrno) {
  TempDir dir;
  const std::string path = dir.file("present");
  vek_test::write_file(path, "0123456789");
  // A descriptor that must survive every failing stream's destruction.
  const int sentinel = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(sentinel, 0);

  struct Outcome {
    int64_t result;  // of the operation tried, or of construction (0)
    int error;
  };
  struct Case {
    const char* name;
    std::function<Outcome()> run;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"input from a missing path",
       [&] {
         // A stream whose open failed must still accept read(nullptr, 0), returning 0 while
         // last_errno keeps ENOENT.
         FileInputStream s(dir.file("missing"), 0, -1);
         return Outcome{s.read(nullptr, 0), s.last_errno()};
       },
       {0, ENOENT}},
      {"output into a missing folder",
       [&] {
         FileOutputStream s(dir.file("no/such/file"), 0);
         return Outcome{0, s.last_errno()};
       },
       {0, ENOENT}},
      {"input with length -1 on a bad descriptor",
       [&] {
         // Constructing on descriptor -1 with length -1 is enough to record EBADF.
         FileInputStream s(-1, 0, -1);
         return Outcome{0, s.last_errno()};
       },
       {0, EBADF}},
      {"read from a write-only descriptor",
       [&] {
         int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
         FileInputStream s(fd, 0, 5);
         char buf[5];
         Outcome o{s.read(buf, 5), s.last_errno()};
         close(fd);
         return o;
       },
       {-1, EBADF}},
      {"write to a read-only descriptor",
       [&] {
         int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
         FileOutputStream s(fd, 0);
         Outcome o{s.write("x", 1), s.last_errno()};
         close(fd);
         return o;
       },
       {-1, EBADF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = c.run();
    EXPECT_EQ(got.result, c.want.result);
    EXPECT_EQ(got.error, c.want.error);
    // A failing stream must close only what it opened. The sentinel and descriptors 0 to 2 would
    // reveal a close of a descriptor it never owned.
    EXPECT_TRUE(fd_is_open(sentinel));
    for (int std_fd = 0; std_fd <= 2; ++std_fd) EXPECT_TRUE(fd_is_open(std_fd)) << "fd " << std_fd;
  }
  // The rejected write through the read-only descriptor left the file's bytes as they were.
  EXPECT_EQ(vek_test::read_file(path), "0123456789");
  close(sentinel);
}

// Two windows share each descriptor, and 7-byte reads and writes alternate between them. The first
// window gives six reads of 7 and then 3 bytes; the second, 55 bytes long, gives seven of 7 and
// then 6. Each stream must keep its own position, because the descriptor's offset is never used.
TEST(FileStreamTest, TwoWindowsOnOneDescriptorAlternate) {
  TempDir dir;
  const std::string content = binary_bytes(100);
  const std::string in_path = dir.file("in.bin");
  vek_test::write_file(in_path, content);
  const std::string out_path = dir.file("out.bin");

  const int in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  // O_CREAT with 0600 makes a new empty file that the two output windows fill at bytes 0 to 44 and
  // 45 to 99.
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  {
    // Window ends chosen so that the 7-byte reads never line up between the two.
    FileInputStream first(in_fd, 0, 45);
    FileInputStream second(in_fd, 45, -1);
    FileOutputStream first_out(out_fd, 0);
    FileOutputStream second_out(out_fd, 45);
    // 100 bytes minus the offset 45 gives 55.
    ASSERT_EQ(second.get_size(), 55);
    std::string got_first, got_second;
    char buf[7];
    bool more = true;
    // The loop goes on while either window still yields bytes, and ends on the first round where
    // both reads return 0.
    while (more) {
      more = false;
      int64_t n = first.read(buf, sizeof buf);
      ASSERT_GE(n, 0);
      got_first.append(buf, static_cast<size_t>(n));
      ASSERT_EQ(first_out.write(buf, n), n);
      more |= n > 0;
      n = second.read(buf, sizeof buf);
      ASSERT_GE(n, 0);
      got_second.append(buf, static_cast<size_t>(n));
      ASSERT_EQ(second_out.write(buf, n), n);
      more |= n > 0;
    }
    EXPECT_EQ(got_first, content.substr(0, 45));
    EXPECT_EQ(got_second, content.substr(45));
    EXPECT_EQ(lseek(in_fd, 0, SEEK_CUR), 0);
    EXPECT_EQ(lseek(out_fd, 0, SEEK_CUR), 0);
  }
  EXPECT_TRUE(fd_is_open(in_fd));
  EXPECT_TRUE(fd_is_open(out_fd));
  close(in_fd);
  close(out_fd);
  // The two windows together must rebuild the whole 100-byte input in order.
  EXPECT_EQ(vek_test::read_file(out_path), content);
}

}  // namespace
