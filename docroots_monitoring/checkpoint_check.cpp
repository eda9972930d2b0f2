// The checkpoint's step of -check (check.cpp runs it with the others).

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "check.hpp"
#include "reconcile/checkpoint_file.hpp"
#include "reconcile/resume.hpp"
#include "watcher/auditd/config.hpp"

namespace penbox {

// Reports whether the saved log checkpoint can still be used and how far it lies behind the audit
// log. The state path gives the checkpoint's path, and CheckpointLag measures what was read there
// against the log. A missing checkpoint passes; one that cannot be read or measured fails. Lag and
// owed count are only reported, whatever their size.
CheckStep CheckCheckpoint(const Options& opts) {
  constexpr std::string_view name = "log checkpoint";
  const std::string statePath = opts.state.empty() ? std::string(kDefaultStateFile) : opts.state;
  const std::string path = docroots::CheckpointPathFor(statePath);
  std::string log = opts.auditlog;
  // An auditd configuration that cannot be read or parsed does not fail the step: like an empty
  // LogFile, it leads to the default log path.
  if (log.empty()) {
    const auto conf = auditd::readKVConfig(std::string(auditd::kAuditdConfigPath));
    const auto cfg = conf ? auditd::parseAuditdData(*conf) : Fail(conf.error());
    log = cfg && !cfg->LogFile.empty() ? cfg->LogFile : std::string(auditd::kDefaultAuditLog);
  }
  auto checkpoint = docroots::ReadCheckpointFile(path);
  // Tested before the general error below, which would turn a missing file into a failed step.
  if (!checkpoint && checkpoint.error().Is(ENOENT)) {
    return {true, std::string(name), fmt::format("{}: none yet; a start reads the log from its end", path)};
  }
  if (!checkpoint) return {false, std::string(name), checkpoint.error().Message() + "; a start reads the log from its end"};
  struct stat st {};
  std::int64_t age = 0;
  if (::stat(path.c_str(), &st) == 0) {
    // A modification time 5 s ahead of the system clock gives -5, reported as 0.
    age = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                            .count() -
                                        st.st_mtim.tv_sec);
  }
  auto lag = CheckpointLag(log, *checkpoint);
  if (!lag) {
    return {false, std::string(name),
            fmt::format("{} written {}s ago cannot be used: {}; a start reads the log from its end", path, age,
                        lag.error().Message())};
  }
  return {true, std::string(name),
          fmt::format("{} written {}s ago, {} bytes behind the log (at offset {} of {}, {} newer files), {} owed",
                      path, age, lag->bytes, checkpoint->offset, lag->file, lag->newerFiles, checkpoint->owed.size())};
}

}  // namespace penbox
