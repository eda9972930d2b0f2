#include "watcher/types.hpp"

namespace penbox::watcher {

std::vector<std::string> atSyscalls() {
  return {"openat",   "mkdirat",   "mknodat",   "faccessat",  "fchmodat",   "fchownat",  "linkat",
          "renameat", "renameat2", "symlinkat", "unlinkat",   "readlinkat", "utimensat"};
}

SyscallSet AtSyscallSet() {
  const auto names = atSyscalls();
  return SyscallSet(names.begin(), names.end());
}

SyscallSet atSyscallSet() { return AtSyscallSet(); }

std::vector<std::string> multiDirfdAtSyscalls() { return {"renameat", "renameat2", "linkat"}; }

SyscallSet MultiDirfdAtSyscallSet() {
  const auto names = multiDirfdAtSyscalls();
  return SyscallSet(names.begin(), names.end());
}

bool IsATFDCWD(std::string_view arg) noexcept { return arg == "ffffffffffffff9c" || arg == "ffffff9c"; }

bool PathNeedsDirfdContext(const pathEvent& path, const SyscallSet& atSet, const SyscallSet& multiSet,
                           const AuditEvent& event) {
  if (!atSet.contains(event.SysCall)) return false;
  if (!multiSet.contains(event.SysCall)) return !IsATFDCWD(event.A0);
  if (path.NameType == "MOVE" || path.NameType == "DELETE") return !IsATFDCWD(event.A0);
  if (path.NameType == "CREATE") return !IsATFDCWD(event.A2);
  return !(IsATFDCWD(event.A0) && IsATFDCWD(event.A2));
}

}  // namespace penbox::watcher
