# Shared steps of the project's scripts; sourced, not run.

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# Starts the audit daemon when it is not running, and enables auditing.
ensure_auditd() {
  if ! pgrep -x auditd >/dev/null; then
    service auditd start >/dev/null 2>&1 || /sbin/auditd || { echo "cannot start auditd" >&2; return 1; }
    # Up to a minute: a loaded machine starts it late.
    for _ in $(seq 600); do pgrep -x auditd >/dev/null && break; sleep 0.1; done
  fi
  auditctl -e 1 >/dev/null
}

# Configures and builds one preset (default, asan or tsan).
build_preset() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
}
