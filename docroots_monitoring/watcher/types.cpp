#include "watcher/types.hpp"

#include "base/logger.hpp"

namespace penbox::watcher {

bool IsATFDCWD(std::string_view arg) noexcept { return arg == "ffffffffffffff9c" || arg == "ffffff9c"; }

bool PathNeedsDirfdContext(const pathEvent& path, const AuditEvent& event) {
  const SyscallInfo* call = event.Call != nullptr ? event.Call : findSyscall(event.SysCall);
  if (call == nullptr || !call->atDirfd()) return false;
  if (!call->twoDirfds()) return !IsATFDCWD(event.A0);
  if (path.NameType == "MOVE" || path.NameType == "DELETE") return !IsATFDCWD(event.A0);
  if (path.NameType == "CREATE") return !IsATFDCWD(event.A2);
  return !(IsATFDCWD(event.A0) && IsATFDCWD(event.A2));
}

namespace {

// Hands the record's attributes to `write` (an initializer list lives only
// for the call it is made for).
template <class Write>
void withDirfdAttrs(const AuditEvent& event, const pathEvent& path, Write&& write) {
  write({{"event_id", event.EventID},
         {"syscall", event.SysCall},
         {"a0", event.A0},
         {"a2", event.A2},
         {"nametype", path.NameType},
         {"name", path.Name},
         {"cwd", event.CWD}});
}

}  // namespace

void WarnDirfdPath(log::RateLimit& records, const AuditEvent& event, const pathEvent& path,
                   const std::source_location& where) {
  // Counted per calling user: one tenant's flood leaves the others' records.
  withDirfdAttrs(event, path, [&](log::Attrs attrs) { records.Write(attrs, std::span(&event.UID, 1), where); });
}

}  // namespace penbox::watcher
