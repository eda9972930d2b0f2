#include "base/logger.hpp"
#include "base/owned.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fd.hpp"
#include "base/paths.hpp"

namespace penbox::log {
namespace {

std::atomic<int> g_fd{-1};
std::mutex g_write_mu;
// Set when a record got out only in part (a full disk): its line is still
// open, and the next record starts with a newline of its own.
bool g_line_open = false;  // guarded by g_write_mu

// Decodes one UTF-8 sequence at s[i]; returns its code point and length, or
// -1 and length 1 for an invalid byte.
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Space characters beyond ASCII and format characters: written escaped,
// since they would be invisible or look like a field separator.
bool isSpaceOrInvisible(std::int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;  // C0, DEL, C1, NBSP
  switch (cp) {
    case 0xAD: case 0x1680: case 0x180E: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      break;
  }
  return (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedRune(std::string& out, std::int32_t cp) {
  if (cp < 0x10000) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
  } else {
    out.append("\\U");
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, len] = decodeRune(s, i);
    if (cp < 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x80 && cp >= 0x20 && cp != 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x80) {
      switch (cp) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          out.append("\\x");
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
      }
    } else if (isSpaceOrInvisible(cp)) {
      appendEscapedRune(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

void appendKeyValue(std::string& out, std::string_view key, std::string_view value) {
  AppendQuotedIfNeeded(out, key);
  out.push_back('=');
  AppendQuotedIfNeeded(out, value);
}

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Appends date, time and zone of a wall time in local time; `decimals`
// fractional digits (0 to 9), with trailing zeros dropped when `trim` is
// set. The text of the whole second and of the zone is kept per thread, so
// records of the same second neither convert the time nor allocate again
// (until tzset(3) changes the zone).
void appendRfc3339(std::string& out, WallTime t, int decimals, bool trim) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  struct SecondText {
    std::time_t second = 0;
    // The zone settings of the last tzset(3), which may change the text.
    long zoneOffset = 0;
    const char* zoneName = nullptr;
    bool set = false;
    char date[32] = {};  // "YYYY-MM-DDTHH:MM:SS"
    std::size_t dateLen = 0;
    char zone[16] = {};  // "Z" or "+HH:MM"
    std::size_t zoneLen = 0;
  };
  thread_local SecondText cached;
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  if (!cached.set || cached.second != tt || cached.zoneOffset != ::timezone || cached.zoneName != ::tzname[0]) {
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    cached.dateLen = fmt::format_to_n(cached.date, sizeof cached.date, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                      tm.tm_sec)
                         .size;
    const long offset = tm.tm_gmtoff;
    if (offset == 0) {
      cached.zoneLen = fmt::format_to_n(cached.zone, sizeof cached.zone, "Z").size;
    } else {
      const long abs_min = (offset < 0 ? -offset : offset) / 60;
      cached.zoneLen = fmt::format_to_n(cached.zone, sizeof cached.zone, "{}{:02}:{:02}", offset < 0 ? '-' : '+',
                                        abs_min / 60, abs_min % 60)
                           .size;
    }
    cached.dateLen = std::min(cached.dateLen, sizeof cached.date);
    cached.zoneLen = std::min(cached.zoneLen, sizeof cached.zone);
    cached.second = tt;
    cached.zoneOffset = ::timezone;
    cached.zoneName = ::tzname[0];
    cached.set = true;
  }
  out.append(cached.date, cached.dateLen);
  if (decimals > 0) {
    char frac[16];
    fmt::format_to_n(frac, sizeof frac, "{:09}", nanos);
    std::size_t len = static_cast<std::size_t>(decimals);
    if (trim) {
      while (len > 0 && frac[len - 1] == '0') --len;
    }
    if (len > 0) {
      out.push_back('.');
      out.append(frac, len);
    }
  }
  out.append(cached.zone, cached.zoneLen);
}

// A time attribute: up to nine decimals; the unset time as year 1 UTC.
void appendTime(std::string& out, WallTime t) {
  if (t == kUnsetTime) {
    out.append("0001-01-01T00:00:00Z");
  } else {
    appendRfc3339(out, t, 9, true);
  }
}

// The whole record, without its newline, appended to `line`; `value` is
// scratch for the attribute values.
void appendRecord(std::string& line, std::string& value, WallTime t, Level level, std::string_view msg,
                  std::span<const Attr> attrs, const std::source_location& where) {
  line.append("time=");
  appendRfc3339(line, t, 3, false);
  line.append(" level=");
  line.append(levelName(level));
  line.append(" source=");
  char source[512];
  const auto made = fmt::format_to_n(source, sizeof source, "{}:{}", where.file_name(), where.line());
  if (made.size <= sizeof source) {
    AppendQuotedIfNeeded(line, std::string_view(source, made.size));
  } else {
    AppendQuotedIfNeeded(line, fmt::format("{}:{}", where.file_name(), where.line()));
  }
  line.append(" msg=");
  AppendQuotedIfNeeded(line, msg);
  for (const Attr& attr : attrs) {
    value.clear();
    attr.value.AppendText(value);
    line.push_back(' ');
    appendKeyValue(line, attr.key, value);
  }
}

}  // namespace

Level ParseLevel(std::string_view name) {
  if (name == "debug") return Level::Debug;
  if (name == "warn") return Level::Warn;
  if (name == "error") return Level::Error;
  return Level::Info;
}

void Value::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::Text:
    case Kind::Err:
      out.append(text_);
      break;
    case Kind::Int:
      fmt::format_to(std::back_inserter(out), "{}", int_);
      break;
    case Kind::Bool:
      out.append(int_ != 0 ? "true" : "false");
      break;
    case Kind::List:
      out.push_back('[');
      for (std::size_t i = 0; i < list_->size(); ++i) {
        if (i > 0) out.push_back(' ');
        out.append((*list_)[i]);
      }
      out.push_back(']');
      break;
    case Kind::Time:
      appendTime(out, time_);
      break;
  }
}

bool NeedsQuoting(std::string_view s) noexcept {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    const auto [cp, len] = decodeRune(s, i);
    if (cp < 0 || isSpaceOrInvisible(cp)) return true;
    i += len;
  }
  return false;
}

void AppendQuotedIfNeeded(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

std::string FormatRecordTime(WallTime t) {
  std::string out;
  appendRfc3339(out, t, 3, false);
  return out;
}

std::string FormatTime(WallTime t) {
  std::string out;
  appendTime(out, t);
  return out;
}

std::string FormatRecord(WallTime t, Level level, std::string_view msg, std::span<const Attr> attrs,
                         const std::source_location& where) {
  std::string line;
  line.reserve(160);
  std::string value;
  appendRecord(line, value, t, level, msg, attrs, where);
  return line;
}

void Install(int fd, Level level) {
  std::lock_guard lock(g_write_mu);
  g_line_open = false;
  g_fd.store(fd);
  detail::g_threshold.store(static_cast<int>(level));
}

void Uninstall() {
  detail::g_threshold.store(std::numeric_limits<int>::max());
  g_fd.store(-1);
}

void Write(Level level, std::string_view msg, Attrs attrs, const std::source_location& where) {
  const int fd = g_fd.load();
  if (fd < 0) return;
  // Each thread formats into buffers of its own that it keeps: a record
  // costs no allocation once they have grown to the usual record's size.
  thread_local std::string line;
  thread_local std::string value;
  line.clear();
  line.push_back('\n');  // ends the line of a record that got out in part
  appendRecord(line, value, std::chrono::system_clock::now(), level, msg,
               std::span<const Attr>(attrs.begin(), attrs.size()), where);
  line.push_back('\n');
  {
    std::lock_guard lock(g_write_mu);
    std::string_view out(line);
    if (!g_line_open) out.remove_prefix(1);
    // Nowhere to report a failed log write; what did not get out is lost.
    std::size_t written = 0;
    (void)WriteAll(fd, out, &written);
    if (written > 0) g_line_open = out[written - 1] != '\n';
  }
  // A rare huge record does not stay behind in memory.
  constexpr std::size_t kKeptBuffer = 64 * 1024;
  if (line.capacity() > kKeptBuffer) std::string().swap(line);
  if (value.capacity() > kKeptBuffer) std::string().swap(value);
}

}  // namespace penbox::log

namespace penbox {
namespace {

// mkdir -p: creates every missing level of `dir`.
Status makeDirs(const std::string& dir) {
  // New levels get 0755 less the caller's mask, as the log's own
  // directories always have; the log is opened before any task starts.
  const mode_t mask = ::umask(0);
  ::umask(mask | 022);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::umask(mask);
  if (ec) return Fail(Error::FromErrno("mkdir " + dir, ec.value()));
  return {};
}

// The group of a new log: adm where the host has it, as its other logs have.
std::optional<gid_t> logGroup() {
  std::vector<char> buf(4096);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(kLogGroup.data(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

}  // namespace

Result<int> initLogFile(std::string_view path, std::optional<mode_t>* tightenedFrom) {
  const std::string file(path.empty() ? kDefaultLogPath : path);
  const std::string dir(SplitDirBase(file).dir);
  if (auto made = makeDirs(dir); !made) {
    return Fail(Error::Wrap("failed to create log directory", made.error()));
  }
  // The log is the daemon's own: in a folder nobody else may write, never
  // through a link, only a regular file of the daemon's user (a tenant's
  // link or file at the name is left as it is).
  if (auto alone = FolderOwnedAlone(dir); !alone) return Fail(Error::Wrap("refused log file " + file, alone.error()));
  // O_EXCL first, so that only a file this call made gets the new owner
  // group; the mode is then set whatever the umask. O_NONBLOCK: a FIFO at
  // the name does not hold the start up.
  bool created = true;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    return Fail(Error::Wrap("failed to open log file", Error::FromErrno("open " + file, errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::Wrap("failed to open log file", Error::FromErrno("stat " + file, err)));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(Errorf("refused log file {}: {}", file,
                       !S_ISREG(st.st_mode) ? "not a regular file"
                                            : fmt::format("owned by uid {}, not by the daemon's uid {}", st.st_uid,
                                                          ::geteuid())));
  }
  (void)::fcntl(fd, F_SETFL, O_APPEND);  // writes block again
  const mode_t mode = st.st_mode & 07777;
  if (created) {
    // Without adm the creator's group stays: root's, for the daemon.
    if (const auto group = logGroup()) (void)::fchown(fd, static_cast<uid_t>(-1), *group);
    (void)::fchmod(fd, kLogFileMode);
  } else if ((mode & ~kLogFileMode) != 0 && S_ISREG(st.st_mode)) {
    // Narrowed, never widened: a 0600 log stays 0600.
    if (::fchmod(fd, mode & kLogFileMode) == 0 && tightenedFrom != nullptr) *tightenedFrom = mode;
  }
  return fd;
}

Status initLog(std::string_view path, log::Level level) {
  std::optional<mode_t> tightenedFrom;
  auto fd = initLogFile(path, &tightenedFrom);
  if (!fd) return Fail(Errorf("failed to init default path log file: {}", fd.error().Message()));
  log::Install(*fd, level);
  if (tightenedFrom) {
    log::Info("log file was readable by others; narrowed its permissions",
              {{"path", path.empty() ? kDefaultLogPath : path},
               {"mode_was", fmt::format("{:04o}", *tightenedFrom)},
               {"mode", fmt::format("{:04o}", *tightenedFrom & kLogFileMode)}});
  }
  return {};
}

}  // namespace penbox
