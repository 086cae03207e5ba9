#include "test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "krosdk/util/log.h"

namespace vek_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vek_test_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture(int32_t level)
    : file(std::tmpfile()),
      saved_stream(halvo::vek::cppsdk::sdk_log_stream.load()),
      saved_level(halvo::vek::cppsdk::sdk_log_level.load()) {
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  halvo::vek::cppsdk::sdk_log_stream.store(file);
  halvo::vek::cppsdk::sdk_log_level.store(level);
}

LogCapture::~LogCapture() {
  halvo::vek::cppsdk::sdk_log_stream.store(saved_stream);
  halvo::vek::cppsdk::sdk_log_level.store(saved_level);
  std::fclose(file);
}

std::string LogCapture::text() const {
  std::fflush(file);
  std::string out;
  std::rewind(file);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) out.append(buffer, n);
  // Later lines are appended after what was read.
  std::fseek(file, 0, SEEK_END);
  return out;
}

size_t LogCapture::count(const std::string& needle) const {
  const std::string all = text();
  size_t n = 0;
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
  return n;
}

std::string pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace vek_test
