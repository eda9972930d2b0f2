// The audit daemon configuration reader on arbitrary file contents: it never
// fails below the line limit, and every stored key and value is trimmed and
// free of line ends.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "watcher/auditd/config.hpp"
#include "replay_main.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One in-memory file serves all runs, reached by path through /proc; cutting it to zero first
  // keeps the tail of a longer earlier input out of this one.
  static const int fd = ::memfd_create("auditd.conf", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  auto kv = penbox::auditd::readKVConfig(path);
  const bool hasLongLine = [&] {
    std::size_t run = 0;
    for (std::size_t i = 0; i < size; ++i) {
      run = data[i] == '\n' ? 0 : run + 1;
      // A run of exactly kMaxConfigLine bytes without a newline is the first to count as long,
      // also on an unended last line.
      if (run + 1 > penbox::auditd::kMaxConfigLine) return true;
    }
    return false;
  }();
  // Failure and a long line must go together: either one without the other aborts.
  if (!kv) {
    if (!hasLongLine) std::abort();
    return 0;
  }
  if (hasLongLine) std::abort();
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  for (const auto& [k, v] : *kv) {
    for (const std::string* s : {&k, &v}) {
      if (s->find('\n') != std::string::npos) std::abort();
      if (!s->empty() && (kSpace.find(s->front()) != std::string_view::npos ||
                          kSpace.find(s->back()) != std::string_view::npos)) {
        std::abort();
      }
    }
    // Only keys are checked for this; a value may hold an equals sign.
    if (k.find('=') != std::string::npos) std::abort();
  }
  // Whatever the input set, these two fields must come out as the defaults.
  auto cfg = penbox::auditd::parseAuditdData(*kv, "/nonexistent/penbox-probe");
  if (cfg->RuleKey != penbox::auditd::kDefaultRuleKey || cfg->BaseDir != penbox::auditd::kDefaultBaseDir) std::abort();
  return 0;
}
