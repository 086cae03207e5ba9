// The process-wide levelled log: one sink, one level, rotation of the file behind the sink by size.
// Any thread may log. The globals are atomics (the path is behind a mutex inside log.cc) so that
// set-up on one thread and logging on others never race; each line and the rotation check after it
// run under that mutex, so a rotation never drops a line of another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

enum LogLevel : int32_t {
  LOG_FATAL = 0,
  LOG_ERROR = 1,
  LOG_WARN = 3,
  LOG_INFO = 7,
  LOG_DEBUG = 15,
};

extern std::atomic<int32_t> sdk_log_level;
extern std::atomic<FILE*> sdk_log_stream;
extern std::atomic<int64_t> sdk_max_log_size;
// Path of the file behind the sink; empty means no rotation.
std::string sdk_log_path();

const char* log_level_name(int32_t level);
// Lower-cases the name in place; -1 for an unknown name.
int32_t parse_log_level(std::string& name);
void set_log_level(int32_t level);
// Makes the open stream the sink and learns its path for rotation. The caller keeps the stream and
// closes it once it is no longer the sink.
void set_log_file(FILE* stream);
// The same, but the log takes the stream over: it closes it when a later call replaces it.
// Standard error is never closed.
void adopt_log_file(FILE* stream);
// Opens the path for appending and makes it the sink (the caller's to close, as for set_log_file);
// nothing changes when the open fails.
void open_log_file(const std::string& path);
void set_max_log_size(int32_t bytes);

// The printf format of one line: "[LEVEL] ", the local time of `ms` as "%Y%m%d %H:%M:%S." and the
// milliseconds without leading zeros, a blank, the caller's format and a newline. The prefix never
// holds a '%', so only the caller's literal format has placeholders. The local time comes from the
// zone's offsets learnt ahead (see log_learn_zone), not from localtime_r, and TZ is not read.
std::string log_line_format(int32_t level, int64_t ms, const char* format);

// Writes one line unconditionally: the level test belongs to the call site (see KRO_LOG).
void log_message(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Learns the local zone of the lines to come from TZ as it is now: its offsets from UTC over the next
// 400 days. Reads the environment and takes the C library's time-zone lock, so it belongs where
// neither can race: making a client (the SDK's client does it unless told not to), and before a fork
// (the fork handlers do it when TZ changed). Lines never read TZ, so a later change of it shows from
// the next call on. Nothing in a forked child, which keeps its parent's zone.
void log_learn_zone();

// Called by the fork handlers of util/fork.cc only. log_prepare, when they are installed, makes the
// log's state and learns the local zone, so that no line builds either. The log's lock is held across
// a fork, so a child's first line never waits for a thread that the child lacks; before it, the zone
// is learnt anew when it changed or its span runs short, since a child never learns it itself.
void log_prepare();
void log_before_fork();
void log_after_fork();

// Collects text and writes it as one line when destroyed; '%' in the text is written unchanged.
class LogStream {
 public:
  explicit LogStream(int32_t level) : level(level) {}
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  std::ostringstream text;
  int32_t level;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo

// Log call sites. `path` is the logging file's source path ("./vek/client_impl"); the format must be
// a literal, so outside text only ever travels as an argument.
#define KRO_LOG(level, path, fmt, ...)                                                          \
  do {                                                                                          \
    if (::halvo::vek::cppsdk::sdk_log_level.load(std::memory_order_relaxed) >= (level))         \
      ::halvo::vek::cppsdk::log_message((level), "%s:%d " fmt, (path), __LINE__, ##__VA_ARGS__); \
  } while (0)

#define KRO_LOG_STREAM(level, path)                                                    \
  if (::halvo::vek::cppsdk::sdk_log_level.load(std::memory_order_relaxed) < (level)) { \
  } else                                                                               \
    ::halvo::vek::cppsdk::LogStream(level).text << (path) << ":" << __LINE__ << " "
