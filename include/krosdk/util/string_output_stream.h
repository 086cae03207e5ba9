// A sink writing into a caller's string, which it never owns.
#pragma once

#include "krosdk/util/stream.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class StringOutputStream : public OutputStream {
 public:
  explicit StringOutputStream(std::string* target) : target(target) {}

  // Extends the target with NUL bytes to reach the position; never shortens it.
  int64_t seek(int64_t position) override;
  int64_t tell() override { return position; }
  int64_t write(const char* data, int64_t count) override;
  int reserve(int64_t expected) override;

  std::string* get_target() const { return target; }
  // Cuts the target at the current position, so that after a seek back nothing written later survives.
  void truncate_to_position();

 private:
  std::string* target;
  int64_t position = 0;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
