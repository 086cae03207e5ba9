// Bounded windows over another stream, one per part of a multipart upload or a parallel download.
// Each window seeks its parent before every read or write, so many windows may share one parent as
// long as a single thread drives them all (a batch send runs every transfer on the calling thread).
// A window never reaches outside its range: reads stop at its end, and a write that would pass its
// end is refused without writing, which fails the part's transfer instead of overwriting a neighbour.
#pragma once

#include <cstdint>
#include <string>

#include "krosdk/util/stream.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class InputStreamWindow : public InputStream {
 public:
  // Positions 0 .. length - 1 are the parent's positions offset .. offset + length - 1. The parent is
  // borrowed and must outlive the window.
  InputStreamWindow(InputStream* parent, int64_t offset, int64_t length);
  ~InputStreamWindow() override = default;
  InputStreamWindow(const InputStreamWindow&) = delete;
  InputStreamWindow& operator=(const InputStreamWindow&) = delete;

  int error_code() const override;
  std::string error_message() const override;

  // -1 for a position outside 0 .. length.
  int64_t seek(int64_t position) override;
  int64_t tell() override { return position; }
  int64_t read(char* buffer, int64_t count) override;
  int64_t get_size() override { return length; }

 private:
  InputStream* parent;
  int64_t offset;
  int64_t length;
  int64_t position = 0;
};

class OutputStreamWindow : public OutputStream {
 public:
  // Positions 0 .. length - 1 are the parent's positions offset .. offset + length - 1. The parent is
  // borrowed and must outlive the window.
  OutputStreamWindow(OutputStream* parent, int64_t offset, int64_t length);
  ~OutputStreamWindow() override = default;
  OutputStreamWindow(const OutputStreamWindow&) = delete;
  OutputStreamWindow& operator=(const OutputStreamWindow&) = delete;

  int error_code() const override;
  std::string error_message() const override;

  // -1 for a position outside 0 .. length.
  int64_t seek(int64_t position) override;
  int64_t tell() override { return position; }
  // -1, with nothing written, when the bytes would not fit between the position and the window's end.
  int64_t write(const char* data, int64_t count) override;
  int reserve(int64_t) override { return 0; }

  int64_t get_length() const { return length; }

 private:
  OutputStream* parent;
  int64_t offset;
  int64_t length;
  int64_t position = 0;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
