// The log's answer to a reopen that fails after the file was already renamed away. freopen is
// replaced in this test program so that the failure can be had on demand.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "krosdk/util/log.h"
#include "test_support.h"

namespace cppsdk = halvo::vek::cppsdk;

namespace {

std::atomic<bool> fail_freopen{false};
std::atomic<int> freopen_calls{0};

}  // namespace

extern "C" FILE* freopen(const char* path, const char* mode, FILE* stream) {
  using Freopen = FILE* (*)(const char*, const char*, FILE*);
  static Freopen real = reinterpret_cast<Freopen>(dlsym(RTLD_NEXT, "freopen"));
  ++freopen_calls;
  if (fail_freopen.load()) {
    errno = EACCES;
    return nullptr;
  }
  return real(path, mode, stream);
}

TEST(LogReopenTest, FailedReopenFallsBackToStandardError) {
  vek_test::TempDir dir;
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
  const std::string path = std::string(resolved) + "/sdk.log";
  FILE* file = fopen(path.c_str(), "a");
  ASSERT_NE(file, nullptr);
  cppsdk::set_log_file(file);
  cppsdk::set_max_log_size(1);

  fail_freopen = true;
  testing::internal::CaptureStderr();
  KRO_LOG(cppsdk::LOG_WARN, "./util/log_reopen_test", "last line of the file");
  KRO_LOG(cppsdk::LOG_WARN, "./util/log_reopen_test", "first line on standard error");
  std::string err = testing::internal::GetCapturedStderr();
  fail_freopen = false;

  EXPECT_EQ(freopen_calls.load(), 1);
  EXPECT_EQ(cppsdk::sdk_log_stream.load(), stderr);
  EXPECT_EQ(cppsdk::sdk_log_path(), "");
  EXPECT_EQ(err.find("last line of the file"), std::string::npos) << err;
  EXPECT_NE(err.find("first line on standard error\n"), std::string::npos) << err;

  // The renamed file keeps what was written before; nothing was created in its place.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_NE(entry.path().filename().string(), "sdk.log");
    EXPECT_NE(vek_test::read_file(entry.path().string()).find("last line of the file\n"), std::string::npos);
  }
  EXPECT_EQ(files, 1);

  cppsdk::set_max_log_size(1073741824);
  fclose(file);
}
