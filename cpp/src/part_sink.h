// The sink of one part download: the body goes into memory the consumer offered (taken when the
// first byte arrives, so offers made after the download began still count), else into a string.
// A body that outgrows the memory moves into a string and goes on there, so the answer is judged
// as any other. Used by one thread at a time; the memory and string go back to the stream's owner.
// It takes no lock itself; the two callbacks may take their stream's (its buffers lock), and run
// inside libcurl's callbacks, where the caller holds no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "krosdk/util/stream.h"
#include "krosdk/util/string_output_stream.h"
#include "part_memory.h"

namespace vek_connector {

class PartSink : public halvo::vek::cppsdk::OutputStream {
 public:
  using TakeMemory = std::function<std::unique_ptr<PartMemory>()>;
  using TakeString = std::function<std::string()>;

  PartSink(TakeMemory take_memory, TakeString take_string);

  // Seeking back drops what lies past the position, as a response reset expects of its sink.
  int64_t seek(int64_t position) override;
  int64_t tell() override { return position; }
  int64_t write(const char* data, int64_t count) override;
  int reserve(int64_t expected) override;

  // The bytes received so far.
  int64_t length() const { return size; }
  // True when the body is in the offered memory; else it is in the string (and any memory taken
  // holds nothing of it).
  bool in_memory() const;
  // The memory taken, if any, and the string; the sink is spent afterwards.
  std::unique_ptr<PartMemory> release_memory() { return std::move(memory); }
  std::string release_string() { return std::move(text); }

 private:
  void bind();
  // Moves the body into the string, which the sink uses from then on; false when that fails.
  bool spill(int64_t room);

  TakeMemory take_memory;
  TakeString take_string;
  bool bound = false;
  bool spilled = false;
  std::unique_ptr<PartMemory> memory;
  std::string text;
  halvo::vek::cppsdk::StringOutputStream text_sink{&text};
  int64_t position = 0;
  int64_t size = 0;
};

}  // namespace vek_connector
