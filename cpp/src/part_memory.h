// Memory of a fixed capacity that a read stream downloads a part into, made and owned by the
// consumer (the binding: a bytes object), so the part reaches the consumer without a copy.
//
// The stream writes into `data` from a pool thread only while the memory is in its hands and
// `reusable` said so; `reusable` and the destructor are called on the consumer's thread (the binding
// holds the interpreter lock there).
#pragma once

#include <cstdint>

namespace vek_connector {

class PartMemory {
 public:
  virtual ~PartMemory() = default;
  virtual char* data() = 0;
  virtual int64_t capacity() const = 0;
  // False while what the memory was handed out as is still in use by someone else.
  virtual bool reusable() const = 0;
};

}  // namespace vek_connector
