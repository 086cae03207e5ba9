#include "part_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "part_memory.h"

namespace {

using vek_connector::PartMemory;
using vek_connector::PartSink;

class HeapMemory : public PartMemory {
 public:
  explicit HeapMemory(size_t capacity) : bytes(capacity, '.') {}
  char* data() override { return bytes.data(); }
  int64_t capacity() const override { return static_cast<int64_t>(bytes.size()); }
  bool reusable() const override { return true; }
  std::string text(int64_t length) const { return std::string(bytes.data(), static_cast<size_t>(length)); }

 private:
  std::vector<char> bytes;
};

// Each step: a write of text, a seek to a position, or a reserve of a count.
struct Step {
  enum Kind { kWrite, kSeek, kReserve } kind;
  std::string text;
  int64_t number;
};

Step write(const std::string& text) { return {Step::kWrite, text, 0}; }
Step seek(int64_t position) { return {Step::kSeek, "", position}; }
Step reserve(int64_t count) { return {Step::kReserve, "", count}; }

TEST(PartSinkTest, BodyLandsInOfferedMemoryOrAString) {
  struct Case {
    const char* name;
    bool offered;
    std::vector<Step> steps;
    std::string body;
    bool in_memory;
  };
  const std::vector<Case> cases = {
      {"fits", true, {write("abc"), write("defgh")}, "abcdefgh", true},
      {"exactly full", true, {write("0123456789")}, "0123456789", true},
      {"outgrows it", true, {write("01234567"), write("89abc")}, "0123456789abc", false},
      {"seek back drops the rest", true, {write("abcdef"), seek(2), write("XY")}, "abXY", true},
      {"seek back to the start", true, {write("abcdef"), seek(0)}, "", true},
      {"seek forward fills with NUL", true, {write("ab"), seek(4), write("c")}, std::string("ab\0\0c", 5), true},
      {"reserve past it moves to a string", true, {write("ab"), reserve(20), write("cd")}, "abcd", false},
      {"reserve within it", true, {reserve(10), write("abcd")}, "abcd", true},
      {"seek back after outgrowing", true, {write("0123456789abc"), seek(3), write("Z")}, "012Z", false},
      {"nothing offered", false, {write("abc"), seek(1), write("Z")}, "aZ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int memory_takes = 0;
    PartSink sink(
        [&]() -> std::unique_ptr<PartMemory> {
          ++memory_takes;
          if (!c.offered) return nullptr;
          return std::make_unique<HeapMemory>(10);
        },
        [] { return std::string(); });
    EXPECT_EQ(memory_takes, 0) << "memory is taken when the body begins";
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kWrite:
          ASSERT_EQ(sink.write(s.text.data(), static_cast<int64_t>(s.text.size())), int64_t(s.text.size()));
          break;
        case Step::kSeek:
          ASSERT_EQ(sink.seek(s.number), s.number);
          break;
        case Step::kReserve:
          ASSERT_EQ(sink.reserve(s.number), 0);
          break;
      }
    }
    EXPECT_EQ(memory_takes, 1);
    EXPECT_EQ(sink.length(), int64_t(c.body.size()));
    EXPECT_EQ(sink.tell(), int64_t(c.body.size()));
    ASSERT_EQ(sink.in_memory(), c.in_memory);
    std::unique_ptr<PartMemory> memory = sink.release_memory();
    const std::string text = sink.release_string();
    if (c.in_memory) {
      ASSERT_NE(memory, nullptr);
      EXPECT_EQ(static_cast<HeapMemory*>(memory.get())->text(int64_t(c.body.size())), c.body);
    } else {
      EXPECT_EQ(text, c.body);
    }
  }
}

TEST(PartSinkTest, RefusesWhatAStringSinkRefuses) {
  PartSink sink([] { return std::make_unique<HeapMemory>(4); }, [] { return std::string(); });
  EXPECT_EQ(sink.write(nullptr, 3), -1);
  EXPECT_EQ(sink.write("x", -1), -1);
  EXPECT_EQ(sink.write("x", 0), 0);
  EXPECT_EQ(sink.seek(-1), -1);
  EXPECT_EQ(sink.length(), 0);
}

}  // namespace
