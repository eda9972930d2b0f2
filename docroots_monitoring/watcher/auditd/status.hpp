#pragma once
// The kernel's audit status as `auditctl -s` prints it: whether auditing is
// enabled, which process receives the records (the audit daemon), and how
// many records the kernel has dropped since boot.

#include <cstdint>
#include <string_view>

#include "base/errors.hpp"

namespace penbox::auditd {

struct KernelStatus {
  bool enabled = false;  // "enabled 1" (or 2, locked)
  std::int64_t pid = 0;  // 0: no audit daemon is receiving records
  std::uint64_t lost = 0;
};

// Parses the listing of `auditctl -s`: one "name value" pair a line.
// Errors: "no <name> in audit status" when enabled, pid or lost is missing
// or not a number.
Result<KernelStatus> ParseKernelStatus(std::string_view listing);

// Runs `auditctl -s` and parses what it prints.
Result<KernelStatus> ReadKernelStatus();

}  // namespace penbox::auditd
