// The body of one uploaded part: an input stream over bytes it owns, taken over without a copy.
// Used by one thread at a time (the thread that sends the part).
#pragma once

#include <cstdint>
#include <string>

#include "krosdk/util/stream.h"

namespace vek_connector {

class MyInputStream : public halvo::vek::cppsdk::InputStream {
 public:
  explicit MyInputStream(std::string&& bytes);
  ~MyInputStream() override;
  MyInputStream(const MyInputStream&) = delete;
  MyInputStream& operator=(const MyInputStream&) = delete;

  // -1 and the position unchanged when pos lies outside 0..size.
  int64_t seek(int64_t pos) override;
  int64_t tell() override;
  int64_t read(char* buf, int64_t n) override;
  int64_t get_size() override;
  // Sets out to the next bytes, at most n; returns their count.
  int64_t read_string(int64_t n, std::string& out);
  // Hands the bytes back, so their memory can be reused; the stream is empty afterwards.
  std::string release();

 private:
  // Remaining bytes from `position`, at most n (none for a negative n).
  int64_t available(int64_t n) const;

  std::string data;
  const char* base;
  int64_t size;
  int64_t position = 0;
};

}  // namespace vek_connector
