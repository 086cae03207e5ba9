// Body sources and sinks. Positions are signed 64-bit offsets from the start of the stream's data.
// A stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual int error_code() const { return 0; }
  virtual std::string error_message() const { return std::string(); }
};

class InputStream : public Stream {
 public:
  // Negative on failure.
  virtual int64_t seek(int64_t position) = 0;
  virtual int64_t tell() = 0;
  // Bytes read, 0 at the end, -1 on error.
  virtual int64_t read(char* buffer, int64_t count) = 0;
  virtual int64_t get_size() = 0;
};

class OutputStream : public Stream {
 public:
  virtual int64_t seek(int64_t position) = 0;
  virtual int64_t tell() = 0;
  // Bytes written, -1 on error.
  virtual int64_t write(const char* data, int64_t count) = 0;
  // 0 when the sink can take that many bytes.
  virtual int reserve(int64_t expected) = 0;
  virtual int64_t write_string(const std::string& data) { return write(data.data(), static_cast<int64_t>(data.size())); }
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
