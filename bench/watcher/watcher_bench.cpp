// Throughput of the audit log reading on a large log generated from lines
// captured on a real machine: the event assembler (field readers, pool,
// filter), libauparse extracting the same fields, and a bare memchr line
// split, measured side by side. Before the benchmarks it prints the
// assembler's peak memory over a long log.
//
// The generated log repeats the captured events under fresh event stamps:
// directory changes that the rule watches (kept), events of another rule key
// whose paths lie elsewhere (assembled, then dropped), SYSCALL lines of calls
// outside the allowed set, and about a third of lines of unrelated record
// types (PROCTITLE, CONFIG_CHANGE, SOCKADDR, DAEMON_START ...).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <auparse.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "watcher/fields.hpp"
#include "watcher/parser.hpp"
#include "watcher/values.hpp"

namespace {

using penbox::watcher::Assembler;
using penbox::watcher::LineQueue;

constexpr const char* kRuleKey = "pbxt_8ca841fd";
constexpr const char* kNoiseKey = "pbxt_8ca841fd_n";
constexpr const char* kConfigKey = "penbox_docroots_config_monitoring";
constexpr const char* kBaseDir = "/tmp/pbxcap.qjx9";
constexpr std::size_t kBenchLines = 1'000'000;
constexpr std::size_t kMemoryLines = 2'000'000;

// libauparse record types.
constexpr int kTypeSyscall = 1300;
constexpr int kTypePath = 1302;
constexpr int kTypeCwd = 1307;

struct Template {
  std::vector<std::string> lines;  // with the stamp replaced by "@"
};

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

std::string_view EventID(std::string_view line) {
  std::array<penbox::watcher::FieldStart, 1> start{};
  penbox::watcher::findFields(line, std::array{penbox::watcher::kEventStampKey}, start);
  return penbox::watcher::eventIDAt(line, start[0]);
}

// The captured log cut into events; each line's stamp becomes "@".
std::vector<Template> LoadTemplates() {
  std::ifstream in(WATCHER_CAPTURED_LOG, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " WATCHER_CAPTURED_LOG);
  std::map<std::string, Template> byStamp;
  std::vector<std::string> order;
  for (std::string line; std::getline(in, line);) {
    const std::string id(EventID(line));
    if (!byStamp.contains(id)) order.push_back(id);
    const std::size_t at = line.find(id);
    auto& t = byStamp[id];
    t.lines.push_back(line.substr(0, at) + "@" + line.substr(at + id.size()));
  }
  std::vector<Template> out;
  for (const auto& id : order) {
    Template t = byStamp[id];
    // Events of the other rule key happen elsewhere in a real log.
    if (t.lines[0].find(kNoiseKey) != std::string::npos) {
      for (auto& l : t.lines) l = ReplaceAll(l, kBaseDir, "/var/spool/other");
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Produces the log line by line, each event under a new stamp.
class LogGenerator {
 public:
  explicit LogGenerator(std::vector<Template> templates) : templates_(std::move(templates)) {}

  template <class Sink>
  void Emit(std::size_t lines, Sink&& sink) {
    std::size_t n = 0;
    while (n < lines) {
      const Template& t = templates_[next_++ % templates_.size()];
      ++serial_;
      if (serial_ % 1000 == 0) ++seconds_;
      const std::string stamp = std::to_string(seconds_) + "." + std::to_string(100 + serial_ % 900) + ":" +
                                std::to_string(serial_);
      for (const auto& l : t.lines) {
        if (n == lines) break;
        const std::size_t at = l.find('@');
        line_.assign(l, 0, at);
        line_.append(stamp);
        line_.append(l, at + 1);
        sink(std::string_view(line_));
        ++n;
      }
    }
  }

 private:
  std::vector<Template> templates_;
  std::size_t next_ = 0;
  std::uint64_t serial_ = 0;
  std::int64_t seconds_ = 1'797'461'556;
  std::string line_;
};

struct Corpus {
  std::string text;                     // the whole log, newline-terminated lines
  std::vector<std::string_view> lines;  // into text
  std::size_t unrelated = 0;
};

const Corpus& TheCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    LogGenerator gen(LoadTemplates());
    gen.Emit(kBenchLines, [&](std::string_view l) {
      c.text.append(l);
      c.text.push_back('\n');
      if (!l.starts_with("type=SYSCALL") && !l.starts_with("type=CWD") && !l.starts_with("type=PATH")) {
        ++c.unrelated;
      }
    });
    for (std::size_t start = 0; start < c.text.size();) {
      const std::size_t nl = c.text.find('\n', start);
      c.lines.emplace_back(c.text.data() + start, nl - start);
      start = nl + 1;
    }
    return c;
  }();
  return corpus;
}

// A file that lives only as long as this process: its name is removed at
// once and it is read through the descriptor that stays open, so nothing is
// left behind however the benchmark ends.
std::string OpenOnly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::unlink(path.c_str());
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return "/proc/self/fd/" + std::to_string(fd);
}

// The generated log written to a file once, for the variants that read it
// the way the tailer does.
const std::string& CorpusFile() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "watcher-bench-XXXXXX").string();
    const int fd = ::mkstemp(p.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    const std::string opened = OpenOnly(p);
    const std::string& text = TheCorpus().text;
    for (std::size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) throw std::runtime_error("cannot write the generated log");
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return opened;
  }();
  return path;
}

// The mixed log of a busy hardened host (bench/mixedlog), 1 million lines
// for this benchmark's base directory and key; WATCHER_BENCH_MIXED_LOG names
// a log made beforehand instead.
const std::string& MixedLogFile() {
  static const std::string path = [] {
    if (const char* given = std::getenv("WATCHER_BENCH_MIXED_LOG"); given != nullptr && *given != '\0') {
      return std::string(given);
    }
    std::string p = (std::filesystem::temp_directory_path() / "watcher-bench-mixed-XXXXXX").string();
    const int fd = ::mkstemp(p.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    const std::string command = std::string("python3 '" WATCHER_MIXEDLOG_GENERATOR "' --kind mixed --lines ") +
                                std::to_string(kBenchLines) + " --seed 1 --base '" + kBaseDir + "' --out '" + p +
                                "' >/dev/null";
    const int status = std::system(command.c_str());
    const std::string opened = OpenOnly(p);
    if (status != 0) throw std::runtime_error("cannot generate the mixed log: " + command);
    return opened;
  }();
  return path;
}

// Reads the file in chunks of the tailer's buffer size and calls `line` for
// every line, joining lines that straddle two chunks, and `readDone` after
// the lines of each read: the texts given since its last call are valid
// until it returns.
template <class OnLine, class OnRead>
std::size_t ForEachFileLine(const std::string& path, OnLine&& line, OnRead&& readDone) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the generated log");
  std::vector<char> buffer(penbox::watcher::kTailReadBufferSize);
  std::string carry;
  std::string joined;
  std::size_t lines = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    const char* p = buffer.data();
    const char* end = p + n;
    while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
      if (carry.empty()) {
        line(std::string_view(p, static_cast<std::size_t>(nl - p)));
      } else {
        joined.assign(carry).append(p, nl);
        carry.clear();
        line(std::string_view(joined));
      }
      ++lines;
      p = nl + 1;
    }
    readDone();
    carry.append(p, end);
  }
  ::close(fd);
  return lines;
}

template <class OnLine>
std::size_t ForEachFileLine(const std::string& path, OnLine&& line) {
  return ForEachFileLine(path, std::forward<OnLine>(line), [] {});
}

const std::vector<std::string> kKeys = {kRuleKey, kConfigKey};

void BM_MemchrSplit(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  for (auto _ : state) {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    const char* p = c.text.data();
    const char* end = p + c.text.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      bytes += static_cast<std::size_t>(nl - p);
      ++lines;
      p = nl + 1;
    }
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.lines.size()));
}

void BM_Assembler(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  std::size_t emitted = 0;
  for (auto _ : state) {
    Assembler assembler(kBaseDir, kKeys);
    for (const std::string_view line : c.lines) {
      if (auto ev = assembler.parseLine(line)) {
        benchmark::DoNotOptimize(ev->PathEvents.data());
        ++emitted;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.lines.size()));
  state.counters["events/run"] = static_cast<double>(emitted) / static_cast<double>(state.iterations());
}

template <const std::string& (*File)()>
void BM_MemchrSplitFile(benchmark::State& state) {
  const std::string& path = File();
  std::size_t lines = 0;
  for (auto _ : state) {
    std::size_t bytes = 0;
    lines = ForEachFileLine(path, [&](std::string_view l) { bytes += l.size(); });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
}

template <const std::string& (*File)()>
void BM_AssemblerFile(benchmark::State& state) {
  const std::string& path = File();
  std::size_t lines = 0;
  std::size_t emitted = 0;
  std::size_t left = 0;
  for (auto _ : state) {
    Assembler assembler(kBaseDir, kKeys);
    // As the daemon feeds it: the lines of one read together.
    std::vector<std::string_view> batch;
    std::vector<penbox::watcher::AuditEvent> events;
    lines = ForEachFileLine(
        path, [&](std::string_view l) { batch.push_back(l); },
        [&] {
          assembler.parseLines(batch, events);
          batch.clear();
          for (const auto& ev : events) benchmark::DoNotOptimize(ev.PathEvents.data());
          emitted += events.size();
          events.clear();
        });
    left = assembler.poolSize();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
  state.counters["events/run"] = static_cast<double>(emitted) / static_cast<double>(state.iterations());
  // Events still under assembly at the end of the file.
  state.counters["pool_left"] = static_cast<double>(left);
}

// The assembler as the daemon runs it: lines through the queue of 1024 into
// Run on its own thread in batches, events handed over one by one.
void BM_AssemblerPipeline(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  penbox::Timer timer;
  (void)timer.Start();
  for (auto _ : state) {
    LineQueue lines(penbox::watcher::kLinesQueueCapacity);
    auto parser = penbox::watcher::NewLogParser(kBaseDir, kKeys, lines, timer);
    std::stop_source stop;
    std::jthread run([&] { parser->Run(stop.get_token()); });
    std::jthread take([&] {
      while (parser->Events().Pop(stop.get_token())) {
      }
    });
    // As the tailer does: the lines of one read go over together.
    std::vector<penbox::watcher::Line> batch;
    for (const std::string_view line : c.lines) {
      batch.emplace_back(std::string(line));
      if (batch.size() == 256) {
        lines.PushAll(batch);
        batch.clear();
      }
    }
    lines.PushAll(batch);
    lines.Close();
    run.join();
    stop.request_stop();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.lines.size()));
}

// libauparse over the same file, taking the same fields: the stamp (through
// its event grouping), syscall name, key, a0, a2 and items of SYSCALL
// records, the decoded cwd, and the decoded name, nametype and mode of PATH
// records.
template <const std::string& (*File)()>
void BM_Libauparse(benchmark::State& state) {
  const std::string& path = File();
  std::size_t records = 0;
  for (auto _ : state) {
    auparse_state_t* au = auparse_init(AUSOURCE_FILE, path.c_str());
    if (au == nullptr) {
      state.SkipWithError("auparse_init failed");
      return;
    }
    std::size_t checksum = 0;
    auto field = [&](const char* name, bool interpret) {
      auparse_first_field(au);
      if (auparse_find_field(au, name) == nullptr) return;
      const char* v = interpret ? auparse_interpret_field(au) : auparse_get_field_str(au);
      if (v != nullptr) checksum += std::strlen(v);
    };
    while (auparse_next_event(au) > 0) {
      checksum += auparse_get_serial(au);
      if (auparse_first_record(au) <= 0) continue;
      do {
        ++records;
        switch (auparse_get_type(au)) {
          case kTypeSyscall:
            field("syscall", true);
            field("key", false);
            field("a0", false);
            field("a2", false);
            field("items", false);
            break;
          case kTypeCwd:
            field("cwd", true);
            break;
          case kTypePath:
            field("name", true);
            field("nametype", false);
            field("mode", false);
            break;
          default:
            break;
        }
      } while (auparse_next_record(au) > 0);
    }
    benchmark::DoNotOptimize(checksum);
    auparse_destroy(au);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(records));  // lines libauparse returned, all runs
  state.counters["records/run"] = static_cast<double>(records) / static_cast<double>(state.iterations());
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Streams lines through one parser without keeping them, and prints the
// process's peak resident size at checkpoints: it stays flat.
void ReportPeakMemory() {
  auto report = [](const char* what, auto&& feed) {
    Assembler assembler(kBaseDir, kKeys);
    std::printf("%s\n", what);
    std::size_t fed = 0;
    for (const std::size_t checkpoint : {kMemoryLines / 10, kMemoryLines / 2, kMemoryLines}) {
      feed(assembler, checkpoint - fed);
      fed = checkpoint;
      std::printf("  after %8zu lines: peak RSS %6ld KiB, pool %5zu entries\n", fed, PeakRssKiB(), assembler.poolSize());
    }
  };
  std::printf("peak memory of the assembler (process peak RSS, log generated on the fly)\n");
  std::printf("  at start: %ld KiB\n", PeakRssKiB());
  LogGenerator realistic(LoadTemplates());
  report("realistic log:", [&](Assembler& p, std::size_t n) {
    realistic.Emit(n, [&](std::string_view l) { (void)p.parseLine(l); });
  });
  // SYSCALL lines that announce PATH records which never come: the pool
  // fills to its bound and stays there (the clock does not move here, so the
  // janitor would find nothing stale).
  std::uint64_t serial = 0;
  report("flood of SYSCALL lines that never complete:", [&](Assembler& p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string line = "type=SYSCALL msg=audit(1797461556.372:" + std::to_string(++serial) +
                               "): arch=c000003e syscall=83 success=yes exit=0 a0=7f5948cd1c10 a1=1ff a2=0 a3=0 "
                               "items=2 ppid=1 pid=2 comm=\"mkdir\" key=\"" + std::string(kRuleKey) + "\"";
      (void)p.parseLine(line);
    }
  });
}

}  // namespace

// From memory: the split and the assembler over lines already in memory.
BENCHMARK(BM_MemchrSplit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assembler)->Unit(benchmark::kMillisecond);
// From the file, as the daemon gets its lines: all three read the same file.
BENCHMARK(BM_MemchrSplitFile<CorpusFile>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssemblerFile<CorpusFile>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libauparse<CorpusFile>)->Unit(benchmark::kMillisecond);
// The same three on the mixed log of a busy hardened host.
BENCHMARK(BM_MemchrSplitFile<MixedLogFile>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssemblerFile<MixedLogFile>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libauparse<MixedLogFile>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssemblerPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ReportPeakMemory();
  const Corpus& c = TheCorpus();
  std::printf("generated log: %zu lines, %zu bytes, %.0f%% of unrelated record types\n", c.lines.size(),
              c.text.size(), 100.0 * static_cast<double>(c.unrelated) / static_cast<double>(c.lines.size()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
