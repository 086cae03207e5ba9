#include "krosdk/util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "krosdk/util/utils.h"
#include "test_support.h"

namespace cppsdk = halvo::vek::cppsdk;
using cppsdk::LOG_DEBUG;
using cppsdk::LOG_ERROR;
using cppsdk::LOG_FATAL;
using cppsdk::LOG_INFO;
using cppsdk::LOG_WARN;

namespace {

const char* const kLogPath = "./util/log_test";

// Back to the state at load: standard error, level DEBUG, 1 GiB, no path.
void restore_load_state() {
  // The log forgets its path when handed a stream that has no descriptor.
  char byte = 0;
  FILE* memory = fmemopen(&byte, 1, "w");
  cppsdk::set_log_file(memory);
  cppsdk::sdk_log_stream.store(stderr);
  fclose(memory);
  cppsdk::set_log_level(LOG_DEBUG);
  cppsdk::sdk_max_log_size.store(1073741824);
}

// Sets TZ and has the log learn it, as making a client does; the destructor puts both back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
    cppsdk::log_learn_zone();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    cppsdk::log_learn_zone();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A log file opened the way the connector does it; the log is put back before the file is closed.
class LogFile {
 public:
  explicit LogFile(const std::string& path) : path_(path), stream_(fopen(path.c_str(), "a")) {
    if (stream_ != nullptr) cppsdk::set_log_file(stream_);
  }
  ~LogFile() {
    restore_load_state();
    if (stream_ != nullptr) fclose(stream_);
  }
  FILE* stream() const { return stream_; }
  std::string content() const { return vek_test::read_file(path_); }

 private:
  std::string path_;
  FILE* stream_;
};

std::string real_path(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line + "\n");
  return lines;
}

// File names in a folder, sorted.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Same length, 'D' standing for any digit, every other character for itself.
bool fits_shape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] == 'D' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// Splits "[LEVEL] YYYYMMDD HH:MM:SS.ms message\n" (ms without leading zeros); false for any other shape.
bool parse_line(const std::string& line, std::string* level, std::string* message) {
  static const std::set<std::string> kLevels = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"};
  size_t close = line.find("] ");
  if (line.empty() || line[0] != '[' || close == std::string::npos) return false;
  std::string name = line.substr(1, close - 1);
  if (kLevels.count(name) == 0) return false;
  size_t time_at = close + 2;
  if (!fits_shape(line.substr(time_at, 18), "DDDDDDDD DD:DD:DD.")) return false;
  size_t ms_at = time_at + 18;
  size_t blank = line.find(' ', ms_at);
  if (blank == std::string::npos) return false;
  std::string ms = line.substr(ms_at, blank - ms_at);
  if (ms.empty() || ms.size() > 3 || !fits_shape(ms, std::string(ms.size(), 'D')) || (ms.size() > 1 && ms[0] == '0'))
    return false;
  if (line.back() != '\n' || line.find('\n') != line.size() - 1) return false;
  if (level != nullptr) *level = name;
  if (message != nullptr) *message = line.substr(blank + 1, line.size() - blank - 2);
  return true;
}

// The message text of a line ("path:line message"), or "" when it is no log line.
std::string message_of(const std::string& line) {
  std::string message;
  return parse_line(line, nullptr, &message) ? message : std::string();
}

// An archive's name: the log's name, ".", fourteen digits, and for a later archive of the same
// second "." and a number from 1.
bool is_archive_name(const std::string& name, bool with_suffix) {
  const std::string base = "sdk.log.";
  if (name.compare(0, base.size(), base) != 0 || !fits_shape(name.substr(base.size(), 14), std::string(14, 'D')))
    return false;
  std::string rest = name.substr(base.size() + 14);
  if (!with_suffix) return rest.empty();
  return rest.size() >= 2 && rest[0] == '.' && rest[1] != '0' &&
         fits_shape(rest.substr(1), std::string(rest.size() - 1, 'D'));
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { restore_load_state(); }
};

}  // namespace

// Must stay the first test: it looks at the state the log has at load.
TEST_F(LogTest, StartsOnStandardErrorAtDebug) {
  EXPECT_EQ(cppsdk::sdk_log_stream.load(), stderr);
  EXPECT_EQ(cppsdk::sdk_log_level.load(), LOG_DEBUG);
  EXPECT_EQ(cppsdk::sdk_max_log_size.load(), 1073741824);
  EXPECT_EQ(cppsdk::sdk_log_path(), "");

  testing::internal::CaptureStderr();
  KRO_LOG(LOG_DEBUG, kLogPath, "before set-up %d", 5);
  int line = __LINE__ - 1;
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(parse_line(err, nullptr, nullptr)) << err;
  EXPECT_EQ(err.substr(0, 8), "[DEBUG] ");
  EXPECT_EQ(message_of(err), std::string(kLogPath) + ":" + std::to_string(line) + " before set-up 5");
}

TEST_F(LogTest, LineFormatWithFixedZone) {
  ScopedTz tz("XST-2");
  // 2024-01-02T03:04:05Z, 05:04:05 two hours east.
  const int64_t second_ms = 1704164645000;
  struct Case {
    int32_t level;
    int64_t ms;
    std::string line;
  };
  const std::vector<Case> cases = {
      {LOG_INFO, second_ms + 7, "[INFO] 20240102 05:04:05.7 msg %d\n"},
      {LOG_WARN, second_ms + 123, "[WARN] 20240102 05:04:05.123 msg %d\n"},
      {LOG_ERROR, second_ms + 50, "[ERROR] 20240102 05:04:05.50 msg %d\n"},
      {LOG_FATAL, second_ms, "[FATAL] 20240102 05:04:05.0 msg %d\n"},
      {LOG_DEBUG, second_ms + 999, "[DEBUG] 20240102 05:04:05.999 msg %d\n"},
      {2, second_ms + 1000, "[DEBUG] 20240102 05:04:06.0 msg %d\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(cppsdk::log_line_format(c.level, c.ms, "msg %d"), c.line);
  // Lines never read TZ: a zone set later shows once it is learnt (when a client is made), and at
  // once from then on.
  setenv("TZ", "YST+3", 1);
  tzset();
  EXPECT_EQ(cppsdk::log_line_format(LOG_INFO, second_ms + 7, "m"), "[INFO] 20240102 05:04:05.7 m\n");
  cppsdk::log_learn_zone();
  EXPECT_EQ(cppsdk::log_line_format(LOG_INFO, second_ms + 7, "m"), "[INFO] 20240102 00:04:05.7 m\n");
  // Back to a zone learnt before.
  setenv("TZ", "XST-2", 1);
  cppsdk::log_learn_zone();
  EXPECT_EQ(cppsdk::log_line_format(LOG_INFO, second_ms + 8, "m"), "[INFO] 20240102 05:04:05.8 m\n");

  // A written line is that format at the moment of writing, placeholders expanded.
  vek_test::TempDir dir;
  LogFile file(dir.file("sdk.log"));
  int64_t before = cppsdk::now_ms();
  KRO_LOG(LOG_WARN, kLogPath, "hello %s %d", "world", 42);
  int line = __LINE__ - 1;
  int64_t after = cppsdk::now_ms();
  std::string written = file.content();
  std::string format = std::string("%s:%d ") + "hello %s %d";
  bool matched = false;
  for (int64_t ms = before; ms <= after && !matched; ++ms) {
    char expected[256];
    snprintf(expected, sizeof(expected), cppsdk::log_line_format(LOG_WARN, ms, format.c_str()).c_str(), kLogPath,
             line, "world", 42);
    matched = written == expected;
  }
  EXPECT_TRUE(matched) << written;
}

// The local second of a line as localtime_r and strftime tell it.
std::string local_second(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return "";
  char text[64];
  return std::string(text, strftime(text, sizeof(text), "%Y%m%d %H:%M:%S.", &tm));
}

// Seconds from now to a year ahead, and every second around each change of the zone's offset then.
std::vector<int64_t> seconds_across_changes(int64_t now) {
  std::vector<int64_t> out;
  for (int64_t t = now - 86400; t < now + 370 * 86400; t += 7 * 3600 + 13) out.push_back(t);
  auto offset = [](int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
  };
  for (int64_t t = now; t < now + 370 * 86400; t += 3600) {
    if (offset(t) == offset(t + 3600)) continue;
    for (int64_t s = t - 2; s <= t + 3602; ++s) out.push_back(s);
  }
  return out;
}

// The zone's offsets are learnt ahead, outside the lines: a line reads the same local time as
// localtime_r, across the zone's changes of offset, in the process and in a child forked from it
// (which never asks the C library).
TEST_F(LogTest, LineTimesFollowTheZoneAcrossItsChangesInTheProcessAndInAChild) {
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const std::vector<int64_t> seconds = seconds_across_changes(cppsdk::now_s());
  // Two changes a year.
  ASSERT_GT(seconds.size(), 2 * 3600u);
  auto mismatches = [&seconds] {
    int wrong = 0;
    for (int64_t s : seconds) {
      const std::string line = cppsdk::log_line_format(LOG_INFO, s * 1000 + 5, "m");
      if (line != "[INFO] " + local_second(s) + "5 m\n") ++wrong;
    }
    return wrong;
  };
  EXPECT_EQ(mismatches(), 0);
  const pid_t child = vek_test::fork_child([&] { return mismatches() == 0 ? 0 : 1; });
  EXPECT_EQ(vek_test::failed_children(vek_test::wait_for_children({child}, std::chrono::seconds(60))), "");
}

TEST_F(LogTest, LevelFiltering) {
  struct Case {
    int32_t level;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {LOG_ERROR, {"FATAL", "ERROR"}},
      {-1, {}},
      {LOG_FATAL, {"FATAL"}},
      {LOG_WARN, {"FATAL", "ERROR", "WARN"}},
      {LOG_DEBUG, {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"}},
  };
  vek_test::TempDir dir;
  for (const Case& c : cases) {
    LogFile file(dir.file("level" + std::to_string(c.level) + ".log"));
    cppsdk::set_log_level(c.level);
    int evaluated = 0;
    for (int32_t level : {LOG_FATAL, LOG_ERROR, LOG_WARN, LOG_INFO, LOG_DEBUG}) {
      KRO_LOG(level, kLogPath, "%s %d", cppsdk::log_level_name(level), ++evaluated);
      KRO_LOG_STREAM(level, kLogPath) << cppsdk::log_level_name(level) << " " << ++evaluated;
    }
    std::vector<std::string> names;
    for (const std::string& line : split_lines(file.content())) {
      std::string name;
      ASSERT_TRUE(parse_line(line, &name, nullptr)) << line;
      names.push_back(name);
    }
    std::vector<std::string> expected;
    for (const std::string& name : c.written) {
      expected.push_back(name);
      expected.push_back(name);
    }
    EXPECT_EQ(names, expected) << "level " << c.level;
    // Filtered lines are not formatted: their arguments are never evaluated.
    EXPECT_EQ(evaluated, static_cast<int>(expected.size())) << "level " << c.level;
  }
}

TEST_F(LogTest, LogStreamWritesPercentUnchanged) {
  vek_test::TempDir dir;
  LogFile file(dir.file("sdk.log"));
  KRO_LOG_STREAM(LOG_INFO, kLogPath) << "100%d done %s%n " << 5;
  int line = __LINE__ - 1;
  { cppsdk::LogStream(LOG_ERROR).text << "%x%%"; }
  std::vector<std::string> lines = split_lines(file.content());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 7), "[INFO] ");
  EXPECT_EQ(message_of(lines[0]), std::string(kLogPath) + ":" + std::to_string(line) + " 100%d done %s%n 5");
  EXPECT_EQ(lines[1].substr(0, 8), "[ERROR] ");
  EXPECT_EQ(message_of(lines[1]), "%x%%");
}

TEST(LogLevelTest, Names) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "FATAL"}, {1, "ERROR"}, {3, "WARN"}, {7, "INFO"}, {15, "DEBUG"}, {2, "DEBUG"}, {100, "DEBUG"}, {-1, "DEBUG"},
  };
  for (const auto& c : cases) EXPECT_STREQ(cppsdk::log_level_name(c.first), c.second.c_str()) << c.first;
}

TEST(LogLevelTest, Parse) {
  struct Case {
    std::string name;
    int32_t level;
    std::string lowered;
  };
  const std::vector<Case> cases = {
      {"Info", 7, "info"},   {"FATAL", 0, "fatal"}, {"error", 1, "error"},        {"wArN", 3, "warn"},
      {"Debug", 15, "debug"}, {"WARNING", -1, "warning"}, {" info", -1, " info"}, {"", -1, ""},
  };
  for (const Case& c : cases) {
    std::string name = c.name;
    EXPECT_EQ(cppsdk::parse_log_level(name), c.level) << c.name;
    EXPECT_EQ(name, c.lowered);
  }
}

TEST_F(LogTest, SetFileLearnsPathAndSetLevelStoresAnyValue) {
  vek_test::TempDir dir;
  LogFile file(dir.file("sdk.log"));
  EXPECT_EQ(cppsdk::sdk_log_stream.load(), file.stream());
  EXPECT_EQ(cppsdk::sdk_log_path(), real_path(dir.path()) + "/sdk.log");
  cppsdk::set_log_level(42);
  EXPECT_EQ(cppsdk::sdk_log_level.load(), 42);
  cppsdk::set_max_log_size(-7);
  EXPECT_EQ(cppsdk::sdk_max_log_size.load(), -7);
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A sink the log took over is closed when another replaces it; a borrowed one and standard error never are.
TEST_F(LogTest, AdoptedSinkIsClosedWhenReplaced) {
  vek_test::TempDir dir;
  FILE* first = fopen(dir.file("first.log").c_str(), "a");
  FILE* second = fopen(dir.file("second.log").c_str(), "a");
  FILE* borrowed = fopen(dir.file("borrowed.log").c_str(), "a");
  ASSERT_TRUE(first && second && borrowed);
  const int first_fd = fileno(first), second_fd = fileno(second), borrowed_fd = fileno(borrowed);

  cppsdk::adopt_log_file(first);
  KRO_LOG(LOG_INFO, kLogPath, "into the first");
  cppsdk::adopt_log_file(first);  // the same stream again is no replacement
  EXPECT_TRUE(is_open(first_fd));
  cppsdk::adopt_log_file(second);
  EXPECT_FALSE(is_open(first_fd));
  KRO_LOG(LOG_INFO, kLogPath, "into the second");
  cppsdk::set_log_file(borrowed);
  EXPECT_FALSE(is_open(second_fd));
  cppsdk::set_log_file(stderr);
  EXPECT_TRUE(is_open(borrowed_fd));
  cppsdk::adopt_log_file(stderr);
  cppsdk::set_log_file(borrowed);
  EXPECT_TRUE(is_open(STDERR_FILENO));
  restore_load_state();
  EXPECT_TRUE(is_open(borrowed_fd));
  fclose(borrowed);

  EXPECT_NE(vek_test::read_file(dir.file("first.log")).find("into the first\n"), std::string::npos);
  EXPECT_EQ(vek_test::read_file(dir.file("first.log")).find("into the second"), std::string::npos);
  EXPECT_NE(vek_test::read_file(dir.file("second.log")).find("into the second\n"), std::string::npos);
}

TEST_F(LogTest, OpenLogFile) {
  vek_test::TempDir dir;
  FILE* before = cppsdk::sdk_log_stream.load();
  cppsdk::open_log_file(dir.file("missing/sdk.log"));
  EXPECT_EQ(cppsdk::sdk_log_stream.load(), before);
  EXPECT_EQ(cppsdk::sdk_log_path(), "");

  cppsdk::open_log_file(dir.file("sdk.log"));
  FILE* opened = cppsdk::sdk_log_stream.load();
  EXPECT_NE(opened, before);
  EXPECT_EQ(cppsdk::sdk_log_path(), dir.file("sdk.log"));
  KRO_LOG(LOG_INFO, kLogPath, "into the opened file");
  EXPECT_NE(vek_test::read_file(dir.file("sdk.log")).find("into the opened file\n"), std::string::npos);
  restore_load_state();
  fclose(opened);
}

TEST_F(LogTest, RotatesAtLimit) {
  ScopedTz tz("XST-2");
  vek_test::TempDir dir;
  const std::string path = real_path(dir.path()) + "/sdk.log";
  LogFile file(path);
  const int64_t limit = 300;
  cppsdk::set_max_log_size(limit);

  std::string before = cppsdk::format_time("%Y%m%d%H%M%S", cppsdk::now_s());
  std::string archive;
  int lines = 0;
  while (archive.empty() && lines < 100) {
    KRO_LOG(LOG_INFO, kLogPath, "line %d of the first file", ++lines);
    for (const std::string& name : list_dir(dir.path())) {
      if (name != "sdk.log") archive = name;
    }
  }
  std::string after = cppsdk::format_time("%Y%m%d%H%M%S", cppsdk::now_s());
  ASSERT_FALSE(archive.empty());
  ASSERT_TRUE(is_archive_name(archive, false)) << archive;
  EXPECT_GE(archive.substr(8), before);
  EXPECT_LE(archive.substr(8), after);

  // The line that reached the limit is the archive's last.
  std::string archived = vek_test::read_file(dir.file(archive));
  std::vector<std::string> archived_lines = split_lines(archived);
  ASSERT_EQ(static_cast<int>(archived_lines.size()), lines);
  EXPECT_GE(static_cast<int64_t>(archived.size()), limit);
  EXPECT_LT(static_cast<int64_t>(archived.size() - archived_lines.back().size()), limit);
  EXPECT_NE(archived_lines.back().find(" line " + std::to_string(lines) + " of"), std::string::npos);
  EXPECT_EQ(vek_test::read_file(path), "");

  // The same stream now writes a new file at the same path.
  KRO_LOG(LOG_INFO, kLogPath, "first line of the new file");
  std::vector<std::string> fresh = split_lines(vek_test::read_file(path));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("first line of the new file"), std::string::npos);
  EXPECT_EQ(cppsdk::sdk_log_stream.load(), file.stream());
  EXPECT_EQ(cppsdk::sdk_log_path(), path);
  EXPECT_EQ(list_dir(dir.path()).size(), 2u);
}

// The size that decides rotation counts what the file held when it was handed over, and what other
// writers append (seen within a bounded number of lines).
TEST_F(LogTest, RotationCountsBytesOfOtherWriters) {
  vek_test::TempDir dir;
  const std::string path = real_path(dir.path()) + "/sdk.log";
  vek_test::write_file(path, std::string(250, 'x') + "\n");
  LogFile file(path);
  cppsdk::set_max_log_size(300);
  KRO_LOG(LOG_INFO, kLogPath, "first line");
  std::vector<std::string> names = list_dir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(vek_test::read_file(path), "");

  // Another stream on the same file takes it past the limit; this process's lines notice.
  cppsdk::set_max_log_size(100000);
  KRO_LOG(LOG_INFO, kLogPath, "counted line");
  FILE* other = fopen(path.c_str(), "a");
  ASSERT_NE(other, nullptr);
  fputs(std::string(200000, 'y').c_str(), other);
  fclose(other);
  int lines = 0;
  while (list_dir(dir.path()).size() == 2u && lines < 1000) KRO_LOG(LOG_INFO, kLogPath, "line %d", ++lines);
  EXPECT_EQ(list_dir(dir.path()).size(), 3u);
  EXPECT_LE(lines, 200);
}

TEST_F(LogTest, RotationNeverReplacesAnArchive) {
  vek_test::TempDir dir;
  const std::string path = real_path(dir.path()) + "/sdk.log";
  // Archive names of this second and the next minute are taken already.
  std::set<std::string> taken;
  int64_t now = cppsdk::now_s();
  for (int64_t s = now - 1; s <= now + 60; ++s) {
    std::string name = "sdk.log." + cppsdk::format_time("%Y%m%d%H%M%S", s);
    vek_test::write_file(dir.file(name), "old\n");
    taken.insert(name);
  }
  LogFile file(path);
  cppsdk::set_max_log_size(1);
  for (int i = 0; i < 3; ++i) KRO_LOG(LOG_INFO, kLogPath, "rotated line %d", i);

  std::set<std::string> messages;
  int archives = 0;
  for (const std::string& name : list_dir(dir.path())) {
    if (taken.count(name) != 0) {
      EXPECT_EQ(vek_test::read_file(dir.file(name)), "old\n") << name;
      continue;
    }
    if (name == "sdk.log") continue;
    ++archives;
    EXPECT_TRUE(is_archive_name(name, true)) << name;
    std::vector<std::string> lines = split_lines(vek_test::read_file(dir.file(name)));
    ASSERT_EQ(lines.size(), 1u) << name;
    messages.insert(message_of(lines[0]).substr(message_of(lines[0]).find(' ') + 1));
  }
  EXPECT_EQ(archives, 3);
  EXPECT_EQ(messages, (std::set<std::string>{"rotated line 0", "rotated line 1", "rotated line 2"}));
  EXPECT_EQ(vek_test::read_file(path), "");
}

TEST_F(LogTest, RotationBetweenThreadsLosesNoLine) {
  vek_test::TempDir dir;
  LogFile file(real_path(dir.path()) + "/sdk.log");
  cppsdk::set_max_log_size(2048);
  const int threads = 4;
  const int per_thread = 250;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) KRO_LOG(LOG_INFO, kLogPath, "thread %d line %d", t, i);
    });
  }
  for (std::thread& w : workers) w.join();

  std::map<std::string, int> seen;
  size_t files = 0;
  for (const std::string& name : list_dir(dir.path())) {
    ++files;
    for (const std::string& line : split_lines(vek_test::read_file(dir.file(name)))) {
      std::string message = message_of(line);
      ASSERT_FALSE(message.empty()) << name << ": " << line;
      ++seen[message.substr(message.find(' ') + 1)];
    }
  }
  EXPECT_GT(files, 5u);
  ASSERT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
  for (const auto& entry : seen) EXPECT_EQ(entry.second, 1) << entry.first;
}

TEST_F(LogTest, StreamWithoutKnownPathIsNeverRotated) {
  vek_test::TempDir dir;
  LogFile file(dir.file("sdk.log"));
  ASSERT_FALSE(cppsdk::sdk_log_path().empty());

  // The earlier file's path must not stay behind for a stream that has no path of its own.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&buffer, &size);
  ASSERT_NE(memory, nullptr);
  cppsdk::set_log_file(memory);
  EXPECT_EQ(cppsdk::sdk_log_path(), "");
  cppsdk::set_max_log_size(1);
  KRO_LOG(LOG_INFO, kLogPath, "into memory %d", 1);
  KRO_LOG(LOG_INFO, kLogPath, "into memory %d", 2);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"sdk.log"});
  EXPECT_EQ(split_lines(std::string(buffer, size)).size(), 2u);
  restore_load_state();
  fclose(memory);
  free(buffer);
}

// A folder chain under `base` ending in a file whose whole path is `length` bytes long.
std::string make_path_of_length(const std::string& base, size_t length) {
  std::string path = base;
  while (length - path.size() > 201) {
    path += "/" + std::string(200, 'd');
    mkdir(path.c_str(), 0700);
  }
  return path + "/" + std::string(length - path.size() - 1, 'f');
}

TEST_F(LogTest, LinkTargetOfBufferSizeIsNotLearned) {
  vek_test::TempDir dir;
  const std::string base = real_path(dir.path());
  ASSERT_LT(base.size(), 500u);
  struct Case {
    size_t length;
    bool learned;
  };
  for (const Case& c : {Case{1023, true}, Case{1024, false}, Case{1500, false}}) {
    const std::string folder = base + "/" + std::to_string(c.length);
    mkdir(folder.c_str(), 0700);
    const std::string path = make_path_of_length(folder, c.length);
    ASSERT_EQ(path.size(), c.length);
    LogFile file(path);
    ASSERT_NE(file.stream(), nullptr) << c.length;
    EXPECT_EQ(cppsdk::sdk_log_path(), c.learned ? path : "") << c.length;
    if (!c.learned) {
      cppsdk::set_max_log_size(1);
      KRO_LOG(LOG_INFO, kLogPath, "long path line");
      EXPECT_EQ(list_dir(path.substr(0, path.rfind('/'))).size(), 1u);
      EXPECT_NE(file.content().find("long path line\n"), std::string::npos);
    }
  }
}
