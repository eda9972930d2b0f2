#!/usr/bin/env bash
# Demonstration of penbox-docroots-monitoring on a sandbox tree under /tmp,
# with the real audit subsystem and the stand-in control tool: document roots
# and their parents are created and renamed, the users configuration changes,
# and the daemon's log shows which events led to which regenerations and
# reloads. Needs root.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(repo_root)"

[ "${PENBOX_SKIP_DEPS:-0}" = 1 ] || ./scripts/install-deps.sh
ensure_auditd
echo "== building"
build_preset default >/dev/null

daemon=build/default/docroots_monitoring/penbox-docroots-monitoring
sandbox=$(mktemp -d /tmp/penbox-demo-XXXXXX)
home=$sandbox/home users=$sandbox/users log=$sandbox/daemon.log record=$sandbox/regenerations
key=pbxdemo_$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
config_key=penbox_docroots_config_monitoring
mkdir -p "$home/web1" "$home/web2" "$users"

docroots() { # user root...
  local user=$1; shift
  mkdir -p "$users/$user"
  printf '%s\n' "$@" > "$users/$user/docroots"
}
docroots web1 "$home/web1/public_html"
docroots web2 "$home/web2/www" "$home/web2/blog"
mkdir -p "$home/web2/www" "$home/web2/blog"

pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  # Only this run's own rule and watch.
  if auditctl -l -k "$key" | grep -q -- "-F key=$key"; then
    auditctl -d always,exit -F arch=b64 -S mkdir,mkdirat,rmdir,rename,renameat,renameat2,symlink,symlinkat \
      -F "dir=$home" -F success=1 -k "$key" || true
    auditctl -d always,exit -F arch=b64 -S unlinkat -F 'a2&0x200' -F "dir=$home" -F success=1 -k "$key" || true
  fi
  auditctl -l -k "$config_key" | grep -q -- "-w $users " && auditctl -W "$users" -p wa -k "$config_key" || true
  rm -rf "$sandbox"
}
trap cleanup EXIT

export PATH="$PWD/build/default/standins/bin:$PATH" PENBOXCTL_USERS_ROOT=$users PENBOXCTL_RECORD=$record
"$daemon" -log "$log" -state "$sandbox/docroots.state" -basedir "$home" -rule-key "$key" -docroots "$users" &
pid=$!
for _ in $(seq 100); do grep -q 'msg="docroots loaded"' "$log" 2>/dev/null && break; sleep 0.05; done

echo "== the daemon's audit rule and watch"
auditctl -l -k "$key"
auditctl -l -k "$config_key" | grep -- "-w $users "

step() { echo; echo "== $1"; }
settle() { sleep "${1:-1}"; }

step "mkdir $home/web1/public_html (a document root of web1)"
mkdir "$home/web1/public_html"; settle
step "mkdir $home/web1/public_html/images (below a document root: nothing to do)"
mkdir "$home/web1/public_html/images"; settle
step "mv $home/web2 $home/web2.old (the parent of both of web2's roots)"
mv "$home/web2" "$home/web2.old"; settle
step "mv it back within the cooldown: coalesced into one trailing run 5 s after the first"
mv "$home/web2.old" "$home/web2"; settle 6
step "users configuration: web3 gets $home/web3/site (a reload, no regeneration)"
docroots web3 "$home/web3/site"; settle 2
step "cd $home && mkdir -p web3/site (relative names, resolved against the working directory)"
(cd "$home" && mkdir -p web3/site); settle

step "SIGTERM"
kill -TERM "$pid"; wait "$pid"; status=$?; pid=
echo "exit status $status"
echo "rule listed under $key: $(auditctl -l -k "$key")"
auditctl -l -k "$config_key" | grep -q -- "-w $users " && echo "watch still listed" || echo "watch on $users: gone"

echo; echo "== what happened, from the daemon's log"
python3 - "$log" "$record" <<'PY'
import re, sys
field = re.compile(r'("(?:[^"\\]|\\.)*"|[^ =]+)=("(?:[^"\\]|\\.)*"|\S*)')
def rec(line):
    return {k.strip('"'): v.strip('"') for k, v in field.findall(line)}
show = {
    "docroot-impact event": lambda r: f"event {r['syscall']} in {r['cwd']} -> users {r['users']}",
    "regenerated domain isolation": lambda r: f"  regenerated {r['user']}",
    "docroots reload": lambda r: f"reload ({r['reasons']}): {r['count']} document roots of {r['users']} users",
    "received signal, shutting down": lambda r: f"signal {r['signal']}: shutting down",
    "removed audit rule": lambda r: "removed audit rule",
    "removed docroots watch rule": lambda r: "removed docroots watch rule",
}
for line in open(sys.argv[1]):
    r = rec(line)
    if r.get("msg") in show:
        print(f"{r['time'][11:23]}  {show[r['msg']](r)}")
print("\nregenerations recorded by the control tool:")
for line in open(sys.argv[2]):
    t, user = line.split()
    print(f"  {user} at {t}")
PY
