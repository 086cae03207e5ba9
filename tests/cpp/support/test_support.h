// Helpers shared by the C++ tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vek_test {

// A fresh folder under the system's temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Routes the SDK's log into a temporary file at the given level for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(int32_t level);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const;
  // How often the needle stands in the text.
  size_t count(const std::string& needle) const;

 private:
  FILE* file;
  FILE* saved_stream;
  int32_t saved_level;
};

// n bytes of a fixed pseudo-random pattern, NULs included.
std::string pattern(size_t n, uint32_t seed = 1);

// Whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

}  // namespace vek_test
