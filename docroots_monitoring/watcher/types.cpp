#include "watcher/types.hpp"

#include "watcher/syscalls.hpp"

namespace penbox::watcher {

bool IsATFDCWD(std::string_view arg) noexcept { return arg == "ffffffffffffff9c" || arg == "ffffff9c"; }

bool PathNeedsDirfdContext(const pathEvent& path, const AuditEvent& event) {
  const SyscallInfo* call = findSyscall(event.SysCall);
  if (call == nullptr || !call->atDirfd()) return false;
  if (!call->twoDirfds()) return !IsATFDCWD(event.A0);
  if (path.NameType == "MOVE" || path.NameType == "DELETE") return !IsATFDCWD(event.A0);
  if (path.NameType == "CREATE") return !IsATFDCWD(event.A2);
  return !(IsATFDCWD(event.A0) && IsATFDCWD(event.A2));
}

}  // namespace penbox::watcher
