#include "krosdk/util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <utility>

#include "krosdk/util/fork.h"
#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

std::atomic<int32_t> sdk_log_level{LOG_DEBUG};
std::atomic<FILE*> sdk_log_stream{stderr};
std::atomic<int64_t> sdk_max_log_size{1073741824};

namespace {

// Guards the path, the making and writing of a line and the rotation steps. Never destroyed, so lines
// logged by other files' static destructors at exit still find it. Held across a fork (util/fork.cc).
struct LogFileState {
  std::mutex mutex;
  std::string path;
  // Size of the file behind `counted` as this process wrote it, so a line needs no ftell; null
  // `counted` means the size is to be taken with ftell.
  FILE* counted = nullptr;
  int64_t size = 0;
  int lines_counted = 0;
  // The sink handed over by adopt_log_file, closed when replaced; null when the sink is borrowed.
  FILE* owned = nullptr;
};

LogFileState& file_state() {
  static LogFileState* state = [] {
    // The fork handlers are in place before the first line.
    fork_generation();
    return new LogFileState;
  }();
  return *state;
}

// A line logged by another file's static initialiser may come before sdk_log_stream is set.
FILE* current_sink() {
  FILE* out = sdk_log_stream.load();
  return out != nullptr ? out : stderr;
}

// Same-second archives get ".1", ".2", ... rather than replacing one another.
const int kMaxArchiveSuffix = 1000;

// 0, or the errno of the failed rename; EEXIST when `to` is taken.
int rename_no_replace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system cannot refuse to replace; look first.
  struct stat st;
  if (lstat(to, &st) == 0) return EEXIST;
  return rename(from, to) == 0 ? 0 : errno;
}

bool rename_to_free_name(const std::string& from, const std::string& base) {
  for (int i = 0; i < kMaxArchiveSuffix; ++i) {
    std::string name = i == 0 ? base : base + "." + std::to_string(i);
    int err = rename_no_replace(from.c_str(), name.c_str());
    if (err == 0) return true;
    if (err != EEXIST) return false;
  }
  return false;
}

// Other processes may append to the same file, which only ftell sees; it is asked this often.
const int kSizeCheckLines = 128;

// Called with the mutex held, right after a line of `written` bytes (negative: failed) went to `out`.
void rotate_if_needed(LogFileState& state, FILE* out, int written) {
  if (state.path.empty() || out != sdk_log_stream.load()) return;
  if (state.counted == out && written >= 0 && state.lines_counted < kSizeCheckLines) {
    state.size += written;
    ++state.lines_counted;
  } else {
    const long position = ftell(out);
    // A failing ftell never rotates, and is asked again on the next line.
    state.counted = position < 0 ? nullptr : out;
    state.size = position;
    state.lines_counted = 0;
  }
  if (state.size < 0 || state.size < sdk_max_log_size.load()) return;

  std::string archive = state.path + "." + format_time("%Y%m%d%H%M%S", now_s());
  if (!rename_to_free_name(state.path, archive)) return;
  state.counted = nullptr;
  if (freopen(state.path.c_str(), "a", out) == nullptr) {
    // The failed freopen has closed the stream; standard error is the one sink left that works.
    sdk_log_stream.store(stderr);
    state.path.clear();
    if (state.owned == out) state.owned = nullptr;
  }
}

// The file behind the descriptor, or empty when it cannot be told exactly.
std::string learn_path(FILE* stream) {
  int fd = fileno(stream);
  if (fd < 0) return std::string();
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[1024];
  ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer));
  // A full buffer may hold a cut-off target, which would name some other file.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buffer)) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

// Appends "%Y%m%d %H:%M:%S." of the second in local time. localtime_r runs for every line, so a zone
// set with tzset applies at once; only the strftime is skipped while the local second stays the same.
// Trivially destructible, so lines logged from other thread-exit code still find it.
void append_local_second(int64_t seconds, std::string& line) {
  struct Cache {
    struct tm tm;
    bool valid;
    size_t length;
    char text[64];
  };
  thread_local Cache cache{};
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return;
  if (!cache.valid || tm.tm_sec != cache.tm.tm_sec || tm.tm_min != cache.tm.tm_min ||
      tm.tm_hour != cache.tm.tm_hour || tm.tm_mday != cache.tm.tm_mday || tm.tm_mon != cache.tm.tm_mon ||
      tm.tm_year != cache.tm.tm_year) {
    cache.length = strftime(cache.text, sizeof(cache.text), "%Y%m%d %H:%M:%S.", &tm);
    cache.tm = tm;
    cache.valid = true;
  }
  line.append(cache.text, cache.length);
}

// With the mutex held, so no line is being written to a sink that is closed here. A sink that was
// swapped out behind the log's back is no longer known to be its own, and is left open.
void install_sink(LogFileState& state, FILE* stream, std::string path, bool own) {
  FILE* replaced = sdk_log_stream.load();
  if (replaced != stream) {
    if (state.owned != nullptr && state.owned == replaced && replaced != stderr) fclose(replaced);
    state.owned = nullptr;
  }
  if (own && stream != stderr) state.owned = stream;
  sdk_log_stream.store(stream);
  state.path = std::move(path);
  state.counted = nullptr;
}

}  // namespace

std::string sdk_log_path() {
  LogFileState& state = file_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.path;
}

const char* log_level_name(int32_t level) {
  switch (level) {
    case LOG_FATAL:
      return "FATAL";
    case LOG_ERROR:
      return "ERROR";
    case LOG_WARN:
      return "WARN";
    case LOG_INFO:
      return "INFO";
    default:
      return "DEBUG";
  }
}

int32_t parse_log_level(std::string& name) {
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (name == "fatal") return LOG_FATAL;
  if (name == "error") return LOG_ERROR;
  if (name == "warn") return LOG_WARN;
  if (name == "info") return LOG_INFO;
  if (name == "debug") return LOG_DEBUG;
  return -1;
}

void set_log_level(int32_t level) { sdk_log_level.store(level); }

namespace {

// A stream whose file cannot be told (no descriptor, unreadable or over-long link) is never
// rotated: keeping the earlier path would rename another file and reopen this stream onto it.
void install_stream(FILE* stream, bool owned) {
  if (stream == nullptr) return;
  std::string path = learn_path(stream);
  LogFileState& state = file_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  install_sink(state, stream, std::move(path), owned);
}

}  // namespace

void set_log_file(FILE* stream) { install_stream(stream, false); }

void adopt_log_file(FILE* stream) { install_stream(stream, true); }

void open_log_file(const std::string& path) {
  FILE* stream = fopen(path.c_str(), "a");
  if (stream == nullptr) return;
  LogFileState& state = file_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  install_sink(state, stream, path, false);
}

void set_max_log_size(int32_t bytes) { sdk_max_log_size.store(static_cast<int64_t>(bytes)); }

std::string log_line_format(int32_t level, int64_t ms, const char* format) {
  int64_t seconds = ms / 1000;
  int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::string line = "[";
  line += log_level_name(level);
  line += "] ";
  append_local_second(seconds, line);
  line += std::to_string(millis);
  line += " ";
  line += format != nullptr ? format : "";
  line += "\n";
  return line;
}

// The line is written under the same mutex as the rotation: glibc's freopen loses lines that
// other threads write into the stream while it runs, whatever the stream's own lock. It is made under
// it too: the local time takes the C library's time zone lock, which a fork must not find held by a
// thread that logs, or the child's first line would wait for ever.
void log_message(int32_t level, const char* format, ...) {
  LogFileState& state = file_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::string line = log_line_format(level, now_ms(), format);
  FILE* out = current_sink();
  va_list args;
  va_start(args, format);
  const int written = vfprintf(out, line.c_str(), args);
  va_end(args);
  fflush(out);
  rotate_if_needed(state, out, written);
}

void log_before_fork() { file_state().mutex.lock(); }

void log_after_fork() { file_state().mutex.unlock(); }

LogStream::~LogStream() { log_message(level, "%s", text.str().c_str()); }

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
