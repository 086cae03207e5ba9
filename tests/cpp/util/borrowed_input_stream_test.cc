#include "krosdk/util/borrowed_input_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krosdk/util/memory_input_stream.h"

namespace halvo {
namespace vek {
namespace cppsdk {
namespace {

enum class Op { kRead, kReadNull, kReadString, kSeek, kTell, kSize };

struct Step {
  Op op;
  int64_t arg;
};

// Runs the steps on a stream and records every result, the bytes read included.
template <typename Stream>
std::vector<std::string> run(Stream& stream, const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const Step& s : steps) {
    std::string got;
    int64_t r = 0;
    switch (s.op) {
      case Op::kRead: {
        std::string buffer(s.arg > 0 ? static_cast<size_t>(s.arg) : 0, '?');
        r = stream.read(&buffer[0], s.arg);
        got = buffer.substr(0, r > 0 ? static_cast<size_t>(r) : 0);
        break;
      }
      case Op::kReadNull:
        r = stream.read(nullptr, s.arg);
        break;
      case Op::kReadString:
        got = "stale";
        r = stream.read_string(s.arg, &got);
        break;
      case Op::kSeek:
        r = stream.seek(s.arg);
        break;
      case Op::kTell:
        r = stream.tell();
        break;
      case Op::kSize:
        r = stream.get_size();
        break;
    }
    out.push_back(std::to_string(r) + ":" + got + "@" + std::to_string(stream.tell()));
  }
  return out;
}

// Whatever a MemoryInputStream answers, the borrowed stream answers too, on the caller's own bytes.
TEST(BorrowedInputStreamTest, BehavesAsMemoryInputStream) {
  struct Case {
    const char* data;
    int64_t size;
  };
  const std::vector<Step> steps = {
      {Op::kSize, 0},       {Op::kRead, 3},       {Op::kRead, 0},      {Op::kRead, -1},    {Op::kReadNull, 2},
      {Op::kReadNull, 0},   {Op::kReadString, 2}, {Op::kSeek, 100},    {Op::kSeek, -1},    {Op::kTell, 0},
      {Op::kSeek, 4},       {Op::kRead, 100},     {Op::kRead, 5},      {Op::kReadNull, 1}, {Op::kReadString, 4},
      {Op::kReadString, -1}, {Op::kSeek, 10},     {Op::kSeek, 11},     {Op::kSeek, 0},     {Op::kReadString, 100},
      {Op::kSeek, 9},       {Op::kRead, 1},       {Op::kTell, 0},
  };
  const char ten_with_nul[] = "0123\0" "56789";
  for (const Case& c : {Case{ten_with_nul, 10}, Case{"", 0}, Case{nullptr, 5}, Case{"abc", -2}, Case{"abc", 3}}) {
    SCOPED_TRACE(c.size);
    MemoryInputStream copied(c.data, c.size);
    BorrowedInputStream borrowed(c.data, c.size);
    EXPECT_EQ(run(borrowed, steps), run(copied, steps));
  }
}

TEST(BorrowedInputStreamTest, ReadsTheCallersBytesWithoutACopy) {
  std::string source = "hello world";
  BorrowedInputStream stream(source.data(), static_cast<int64_t>(source.size()));
  EXPECT_EQ(stream.get_data(), source.data());
  source[0] = 'j';
  char buffer[5];
  ASSERT_EQ(stream.read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "jello");
  EXPECT_EQ(stream.get_size(), 11);
}

}  // namespace
}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
