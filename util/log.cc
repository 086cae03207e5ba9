#include "krosdk/util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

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

// Made by log_prepare when the fork handlers are installed, rather than on first use: a child forked
// while another thread was building a function-local static would wait for ever for that build.
LogFileState* log_state = nullptr;

LogFileState& file_state() {
  // Installs the fork handlers, which make the state, before the first line.
  fork_generation();
  return *log_state;
}

// The local time of log lines, without the C library's time-zone lock or the environment on the way of
// a line: a child forked while another thread of any library held that lock would wait for it for ever
// in its first line, and a getenv("TZ") beside another thread's setenv may walk an array that setenv
// has just moved. The zone's offsets from UTC are learnt with localtime_r over a span from two days
// before the moment of learning to 400 days after it, from TZ as it is then: when the fork handlers
// are installed, when a client is made (log_learn_zone), and before a fork when TZ changed or the span
// runs short. Never from a line, and never in a forked child, whose copy of the lock may stay held: a
// line past the span, or in a child, takes the offset nearest its time.
constexpr int64_t kZoneBehind = 2 * 86400;
constexpr int64_t kZoneAhead = 400 * 86400;
// A fork relearns once less than this is left, so each child has this much ahead of it.
constexpr int64_t kZoneAheadOfAFork = 200 * 86400;
// Zones change their offset a few times a year; two changes within one step are missed.
constexpr int64_t kZoneStep = 6 * 3600;
constexpr int kMaxZoneChanges = 64;

// Immutable once published; never freed, since a line may still read one that was replaced.
struct LocalZone {
  bool tz_set = false;
  std::string tz;
  int64_t from = 0;
  int64_t until = 0;
  int count = 0;
  // offsets[i] holds from starts[i] to the next start (or `until`); starts[0] is `from`.
  int64_t starts[kMaxZoneChanges];
  int64_t offsets[kMaxZoneChanges];

  bool same_tz(const char* now) const { return now == nullptr ? !tz_set : tz_set && tz == now; }
  bool covers(int64_t seconds) const { return seconds >= from && seconds < until; }
  // The offset of the span that holds `seconds`, or of the nearest span.
  int64_t offset_at(int64_t seconds) const {
    int i = count - 1;
    while (i > 0 && starts[i] > seconds) --i;
    return offsets[i];
  }
};

std::atomic<const LocalZone*> local_zone{nullptr};
// Serialises learning; only ever taken in a process that was not forked, so it matters not that a
// fork may find it held.
std::mutex zone_mutex;
// Every zone learnt, under zone_mutex: switching TZ back and forth reuses them.
std::vector<const LocalZone*>* learnt_zones = nullptr;

// The local time as an offset from UTC: the broken-down local time read as if it were UTC, less the
// second; leap seconds of a "right/" zone count as a change of offset.
bool probe_offset(int64_t seconds, int64_t* offset) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return false;
  *offset = utc_seconds(tm) - seconds;
  return true;
}

// With zone_mutex held. Null when the C library cannot tell the local time over the span.
const LocalZone* learn_zone(int64_t around) {
  // localtime_r reads TZ only once; tzset makes it read the value compared against.
  tzset();
  const char* tz = getenv("TZ");
  for (const LocalZone* known : *learnt_zones) {
    if (known->same_tz(tz) && known->covers(around) && known->covers(around + kZoneAheadOfAFork)) return known;
  }
  auto* zone = new LocalZone;
  zone->tz_set = tz != nullptr;
  if (tz != nullptr) zone->tz = tz;
  zone->from = around - kZoneBehind;
  zone->until = around + kZoneAhead;
  int64_t last = 0;
  if (!probe_offset(zone->from, &last)) {
    delete zone;
    return nullptr;
  }
  zone->starts[0] = zone->from;
  zone->offsets[0] = last;
  zone->count = 1;
  // The span ends at the last second probed: a change after it would go unseen.
  int64_t probed = zone->from;
  for (int64_t t = zone->from + kZoneStep; t < zone->until; t += kZoneStep) {
    int64_t offset = 0;
    if (!probe_offset(t, &offset)) break;
    probed = t;
    if (offset == last) continue;
    // The change lies in (t - step, t]: the first second with the new offset.
    int64_t before = t - kZoneStep;
    int64_t after = t;
    while (after - before > 1) {
      const int64_t middle = before + (after - before) / 2;
      int64_t at_middle = 0;
      if (probe_offset(middle, &at_middle) && at_middle == last) {
        before = middle;
      } else {
        after = middle;
      }
    }
    if (zone->count == kMaxZoneChanges) {
      zone->until = after;
      break;
    }
    zone->starts[zone->count] = after;
    zone->offsets[zone->count] = offset;
    ++zone->count;
    last = offset;
  }
  zone->until = std::min(zone->until, probed + 1);
  learnt_zones->push_back(zone);
  return zone;
}

// Learns the zone from TZ as it is now; one learnt before serves again when it covers the span ahead.
void relearn_zone() {
  std::lock_guard<std::mutex> lock(zone_mutex);
  if (const LocalZone* learnt = learn_zone(now_s())) local_zone.store(learnt, std::memory_order_release);
}

// The broken-down local time of the second, as far as the digits of a log line read it: by arithmetic
// on the offsets learnt last, in UTC when the C library could not tell them.
bool local_time(int64_t seconds, struct tm* out) {
  // Installs the fork handlers, which learn the zone, before the first line.
  fork_generation();
  const LocalZone* zone = local_zone.load(std::memory_order_acquire);
  return utc_time(zone != nullptr ? seconds + zone->offset_at(seconds) : seconds, out);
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

  struct tm local;
  char stamp[64];
  const size_t stamp_length =
      local_time(now_s(), &local) ? strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local) : 0;
  std::string archive = state.path + "." + std::string(stamp, stamp_length);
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

// Appends "%Y%m%d %H:%M:%S." of the second in local time; the strftime is skipped while the local
// second stays the same. Trivially destructible, so lines logged from other thread-exit code still
// find it.
void append_local_second(int64_t seconds, std::string& line) {
  struct Cache {
    struct tm tm;
    bool valid;
    size_t length;
    char text[64];
  };
  thread_local Cache cache{};
  struct tm tm;
  if (!local_time(seconds, &tm)) return;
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
// other threads write into the stream while it runs, whatever the stream's own lock.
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

void log_prepare() {
  if (log_state != nullptr) return;
  learnt_zones = new std::vector<const LocalZone*>();
  relearn_zone();
  log_state = new LogFileState;
}

void log_learn_zone() {
  // In a child the C library's time-zone lock may be held for ever; it keeps its parent's zone.
  if (fork_generation() != 0) return;
  relearn_zone();
}

void log_before_fork() {
  log_state->mutex.lock();
  if (fork_generation() != 0) return;
  // The child learns nothing itself: it gets the zone as it is now, with its span well ahead of it.
  const LocalZone* zone = local_zone.load(std::memory_order_acquire);
  const int64_t now = now_s();
  if (zone == nullptr || !zone->same_tz(getenv("TZ")) || !zone->covers(now) ||
      !zone->covers(now + kZoneAheadOfAFork)) {
    relearn_zone();
  }
}

void log_after_fork() { log_state->mutex.unlock(); }

LogStream::~LogStream() { log_message(level, "%s", text.str().c_str()); }

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
