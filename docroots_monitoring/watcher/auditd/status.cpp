/*
 * Runs `auditctl -s` and turns its listing into a KernelStatus. Each field is looked up by its own
 * scan from the top of the listing, so the order of the lines does not matter and other lines are
 * passed over. The first step that fails ends the read with its error, so no partly filled status
 * is returned.
 */
#include "watcher/auditd/status.hpp"

#include <optional>
#include <string>

#include "base/child.hpp"
#include "base/text.hpp"
#include "watcher/auditd/rule.hpp"

namespace penbox::auditd {
namespace {

// The value of the line "<name> <value>", or nothing.
std::optional<std::string_view> valueOf(std::string_view listing, std::string_view name) {
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    // The last line may lack a newline: npos + 1 would wrap to 0, and the loop would read the same
    // listing forever.
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    // The space must follow the name directly, so "pid" does not match a line "pid_x 4"; the size
    // test keeps the index in range.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ' ') {
      const std::string_view value = TrimSpace(line.substr(name.size() + 1));
      // "loginuid_immutable 0 unlocked": the first word only.
      return value.substr(0, value.find(' '));
    }
  }
  return std::nullopt;
}

template <class T>
Result<T> numberOf(std::string_view listing, std::string_view name) {
  if (const auto value = valueOf(listing, name)) {
    if (const auto n = ParseWhole<T>(*value)) return *n;
  }
  return Fail(Error("no " + std::string(name) + " in audit status"));
}

}  // namespace

Result<KernelStatus> ParseKernelStatus(std::string_view listing) {
  const auto enabled = numberOf<int>(listing, "enabled");
  if (!enabled) return Fail(enabled.error());
  const auto pid = numberOf<std::int64_t>(listing, "pid");
  if (!pid) return Fail(pid.error());
  const auto lost = numberOf<std::uint64_t>(listing, "lost");
  if (!lost) return Fail(lost.error());
  return KernelStatus{*enabled != 0, *pid, *lost};
}

Result<KernelStatus> ReadKernelStatus() {
  ChildResult run = RunChild({std::string(kAuditctl), "-s"}, Capture::Stdout);
  if (!run.status) return Fail(Error::Wrap("auditctl -s", std::move(run.status.error())));
  auto status = ParseKernelStatus(run.output);
  if (!status) return Fail(Error::Wrap("auditctl -s", std::move(status.error())));
  return status;
}

}  // namespace penbox::auditd
