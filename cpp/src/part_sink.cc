#include "part_sink.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace vek_connector {

PartSink::PartSink(TakeMemory take_memory, TakeString take_string)
    : take_memory(std::move(take_memory)), take_string(std::move(take_string)) {}

void PartSink::bind() {
  if (bound) return;
  bound = true;
  if (take_memory) memory = take_memory();
  if (!memory) {
    text = take_string();
    text.clear();
  }
}

bool PartSink::in_memory() const { return memory != nullptr && !spilled; }

bool PartSink::spill(int64_t room) {
  spilled = true;
  text = take_string();
  // Called from libcurl's callbacks: a failed allocation is a failed write, never an exception.
  try {
    text.clear();
    text.reserve(static_cast<size_t>(std::max(room, size)));
    text.assign(memory->data(), static_cast<size_t>(size));
  } catch (const std::exception&) {
    return false;
  }
  return text_sink.seek(position) == position;
}

int64_t PartSink::seek(int64_t pos) {
  if (pos < 0) return -1;
  bind();
  if (in_memory() && pos > memory->capacity() && !spill(pos)) return -1;
  if (!in_memory()) {
    const int64_t r = text_sink.seek(pos);
    if (r < 0) return r;
    text_sink.truncate_to_position();
    position = text_sink.tell();
    size = static_cast<int64_t>(text.size());
    return r;
  }
  if (pos > size) std::memset(memory->data() + size, 0, static_cast<size_t>(pos - size));
  position = pos;
  size = pos;
  return pos;
}

int64_t PartSink::write(const char* data, int64_t count) {
  if (count < 0) return -1;
  if (count == 0) return 0;
  if (data == nullptr) return -1;
  bind();
  if (in_memory() && count > memory->capacity() - position && !spill(position + count)) return -1;
  if (!in_memory()) {
    const int64_t r = text_sink.write(data, count);
    position = text_sink.tell();
    size = static_cast<int64_t>(text.size());
    return r;
  }
  std::memcpy(memory->data() + position, data, static_cast<size_t>(count));
  position += count;
  size = std::max(size, position);
  return count;
}

int PartSink::reserve(int64_t expected) {
  if (expected <= 0) return 0;
  bind();
  if (in_memory()) {
    if (expected <= memory->capacity() - position) return 0;
    if (!spill(position + expected)) return 1;
  }
  return text_sink.reserve(expected);
}

}  // namespace vek_connector
