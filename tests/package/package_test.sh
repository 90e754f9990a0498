#!/usr/bin/env bash
# The Debian package as an operator meets it, on this machine, as root: build, lint, install,
# check files, owners and modes, serve one token and one RPC call through the demo agent as the
# service user, follow the README's operator guide, upgrade over itself, remove and purge.
#
# Usage: tests/package/package_test.sh DEMO_AGENT [PACKAGE_DIR]
# With PACKAGE_DIR, its .deb files are tested instead of building new ones. An installed
# verdane-agent-proxy package is purged first: run it on a build or CI machine only.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo="$PWD"
demo_agent="$(realpath "$1")"
[ "$(id -u)" -eq 0 ] || { echo "package test: needs root" >&2; exit 1; }

passed=0
failed=0
# Counts the result and returns it, so that `check ... || cat LOG` shows why a check failed. A
# failed check does not end the run: a check whose failure needs no more words ends in `|| true`.
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $1" >&2
    return 1
  fi
}
mode_owner() { [ "$(stat -c '%a %U:%G' "$1")" = "$2" ]; }
# Whether USER is refused reading FILE for want of permission (not for any other failure).
refused_reading() {  # refused_reading USER FILE
  local err
  err="$(runuser -u "$1" -- cat "$2" 2>&1 >/dev/null)" && return 1
  grep -q "Permission denied" <<<"$err"
}
# Runs a shell command as the service user, with its own group only.
as_service() { setpriv --reuid=verdane-agent-proxy --regid=verdane-agent-proxy --clear-groups sh -c "$1"; }
refused_to_service() { ! as_service "$1" 2>/dev/null; }
secrets_as_shipped() {
  mode_owner /etc/verdane-agent-proxy "750 root:verdane-agent-proxy" &&
    mode_owner /etc/verdane-agent-proxy/jwt-secret "640 root:verdane-agent-proxy" &&
    mode_owner /etc/verdane-agent-proxy/jwt-secret.old "640 root:verdane-agent-proxy"
}

work=""
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$work" ]; then rm -rf "$work"; fi
  rm -rf /etc/systemd/system/verdane-agent-proxy.service.d
  if dpkg-query -W verdane-agent-proxy >/dev/null 2>&1; then dpkg -P verdane-agent-proxy >/dev/null; fi
  if getent group verdane-test-agent >/dev/null; then groupdel verdane-test-agent; fi
}
trap cleanup EXIT
# A run cut short earlier may have left its traces; the checks below assume a first install.
cleanup
work="$(mktemp -d /tmp/pkgtest.XXXXXX)"
chmod 0755 "$work"

# A README block marked <!-- run: NAME -->, as it stands there.
guide_block() {
  awk -v name="$1" '
    $0 == "<!-- run: " name " -->" { found = 1; next }
    found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$repo/README.md"
}
run_guide() { bash -euo pipefail -c "$(guide_block "$1")"; }

# Waits (bounded, for a loaded machine) until COMMAND succeeds.
wait_until() {
  local deadline=$((SECONDS + 20))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# --- Build and lint -------------------------------------------------------------------------
pkgdir="${2:-$work/out}"
if [ -z "${2:-}" ]; then scripts/package "$pkgdir" >"$work/build.log" 2>&1 || {
  tail -50 "$work/build.log"; exit 1; }
fi
deb="$(ls "$pkgdir"/verdane-agent-proxy_*.deb)"
dbgsym="$(ls "$pkgdir"/verdane-agent-proxy-dbgsym_*.deb)"
version="$(dpkg-deb -f "$deb" Version)"
check "package file name" [ "$(basename "$deb")" = "verdane-agent-proxy_${version}_$(dpkg --print-architecture).deb" ] || true
# Errors and warnings fail; informational tags (I:) and pedantic ones are only shown.
rc=0
lintian --fail-on error,warning "$deb" "$dbgsym" >"$work/lintian.log" 2>&1 || rc=$?
check "lintian reports no errors or warnings" [ $rc -eq 0 ] || true
cat "$work/lintian.log"
check "demo agent not shipped" bash -c "! dpkg-deb -c '$deb' | grep demo-agent >/dev/null" || true

# --- Install --------------------------------------------------------------------------------
# The guide's install command expects the package where scripts/package puts it.
mkdir -p "$work/repo/build/package"
cp "$deb" "$work/repo/build/package/"
cp "$repo/README.md" "$work/repo/"
rc=0
(cd "$work/repo" && run_guide install) >"$work/install.log" 2>&1 || rc=$?
check "installs" [ $rc -eq 0 ] || cat "$work/install.log"

check "binary" mode_owner /usr/sbin/verdane-agent-proxy "755 root:root" || true
transport_module="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/verdane-agent-proxy/verdane-sentry-transport.so"
check "error-reporting transport module" mode_owner "$transport_module" "644 root:root" || true
# TLS is the transport module's alone; the daemon maps it only for a report.
check "binary links no TLS library" bash -c "! ldd /usr/sbin/verdane-agent-proxy | grep -qE 'libssl|libcrypto'" || true
check "service unit" mode_owner /lib/systemd/system/verdane-agent-proxy.service "644 root:root" || true
check "socket unit" mode_owner /lib/systemd/system/verdane-agent-proxy.socket "644 root:root" || true
check "environment file" mode_owner /etc/default/verdane-agent-proxy "600 root:root" || true
check "environment file is a conffile" bash -c \
  "dpkg-query -W -f='\${Conffiles}' verdane-agent-proxy | grep -q ' /etc/default/verdane-agent-proxy '" || true
check "logrotate rule" grep -q copytruncate /etc/logrotate.d/verdane-agent-proxy || true
check "alerting rules" mode_owner /usr/share/verdane-agent-proxy/alerts.yml "644 root:root" || true
check "alerting rules load" bash -c "promtool check rules /usr/share/verdane-agent-proxy/alerts.yml >/dev/null" || true
check "manual page" [ -f /usr/share/man/man8/verdane-agent-proxy.8.gz ] || true
check "manual page renders without warnings" bash -c \
  "[ -z \"\$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l /usr/share/man/man8/verdane-agent-proxy.8.gz 2>&1 >/dev/null)\" ]" || true
check "system user" bash -c \
  "getent passwd verdane-agent-proxy | awk -F: '\$3 < 1000 && \$7 == \"/usr/sbin/nologin\"' | grep -q ." || true
check "system group" bash -c "getent group verdane-agent-proxy >/dev/null" || true
check "secret directory" mode_owner /etc/verdane-agent-proxy "750 root:verdane-agent-proxy" || true
check "current secret" mode_owner /etc/verdane-agent-proxy/jwt-secret "640 root:verdane-agent-proxy" || true
check "previous secret" mode_owner /etc/verdane-agent-proxy/jwt-secret.old "640 root:verdane-agent-proxy" || true
check "current secret is 256 random bits in hex" grep -qxE '[0-9a-f]{64}' /etc/verdane-agent-proxy/jwt-secret || true
check "previous secret is empty" [ ! -s /etc/verdane-agent-proxy/jwt-secret.old ] || true
check "secret never printed" bash -c "! grep -qF \"\$(cat /etc/verdane-agent-proxy/jwt-secret)\" '$work/install.log'" || true
check "no temporary secret left" bash -c "[ \$(ls -A /etc/verdane-agent-proxy | wc -l) -eq 2 ]" || true
# The daemon reads its secrets and can neither change them nor put anything beside them.
check "service user reads the secrets" as_service \
  "cat /etc/verdane-agent-proxy/jwt-secret /etc/verdane-agent-proxy/jwt-secret.old >/dev/null" || true
check "service user cannot change a secret" refused_to_service ": >>/etc/verdane-agent-proxy/jwt-secret" || true
check "service user cannot add to the secret directory" refused_to_service \
  "ln -s /tmp /etc/verdane-agent-proxy/planted" || true
check "log file" mode_owner /var/log/verdane-agent-proxy.log "640 verdane-agent-proxy:adm" || true

# Every variable of the README's configuration table is in the environment file, commented out.
for var in $(grep -oE '^\| `[A-Z_]+`' README.md | tr -d '|` '); do
  check "environment file lists $var" grep -qE "^#$var=" /etc/default/verdane-agent-proxy || true
done

# The units as installed: clean for the verifier, and sandboxed to an exposure of at most 2.5.
verify="$(systemd-analyze verify verdane-agent-proxy.service verdane-agent-proxy.socket 2>&1)" || true
check "units verify" [ -z "$verify" ] || echo "$verify"
rc=0
systemd-analyze security --offline=true --threshold=25 \
  /lib/systemd/system/verdane-agent-proxy.service >"$work/security.log" 2>&1 || rc=$?
check "service exposure at most 2.5" [ $rc -eq 0 ] || true
grep "Overall exposure" "$work/security.log"

# Debug symbols: the installed binary is stripped, and the dbgsym package holds its debug file.
build_id="$(readelf -n /usr/sbin/verdane-agent-proxy | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')"
check "binary has a build id" [ ${#build_id} -eq 40 ] || true
check "binary is stripped" bash -c "! readelf -S /usr/sbin/verdane-agent-proxy | grep -q '\\.debug_info'" || true
check "dbgsym holds the debug file" bash -c \
  "dpkg-deb -c '$dbgsym' | grep './usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug' >/dev/null" || true

# --- Configure and serve as the service user ------------------------------------------------
run_guide configure
run_guide metrics
# The guide's in-place edits keep the mode; the key is then in the file and no one else reads it.
check "configured environment file" mode_owner /etc/default/verdane-agent-proxy "600 root:root" || true
check "another user cannot read the API key" refused_reading nobody /etc/default/verdane-agent-proxy || true
check "guide turns metrics on" grep -qx 'VERDANE_PROXY_METRICS_ADDR=127.0.0.1:9464' \
  /etc/default/verdane-agent-proxy || true
set -a
. /etc/default/verdane-agent-proxy
set +a
check "configure sets the API key" [ -n "${VERDANE_PROXY_API_KEY:-}" ] || true

# The agent's socket belongs to a group the service user is not in; the guide's drop-in grants it.
groupadd --system verdane-test-agent
mkdir -m 0750 "$work/agent" && chgrp verdane-test-agent "$work/agent"
"$demo_agent" "$work/agent/agent.sock" >"$work/agent.log" 2>&1 &
pids+=($!)
wait_until test -S "$work/agent/agent.sock"
chgrp verdane-test-agent "$work/agent/agent.sock" && chmod 0660 "$work/agent/agent.sock"

mkdir "$work/bin"
printf '#!/bin/sh\necho "$*" >> %s/systemctl.calls\n' "$work" >"$work/bin/systemctl"
chmod +x "$work/bin/systemctl"
PATH="$work/bin:$PATH" run_guide agent-group
check "drop-in names the agent group" grep -qx 'SupplementaryGroups=halvornagent' \
  /etc/systemd/system/verdane-agent-proxy.service.d/agent-socket.conf || true
check "guide reloads and restarts" [ "$(cat "$work/systemctl.calls")" = "$(printf 'daemon-reload\nrestart verdane-agent-proxy')" ] || true
check "units with the drop-in verify" bash -c "[ -z \"\$(systemd-analyze verify verdane-agent-proxy.service 2>&1)\" ]" || true

# As the service would run it: its user, the agent's group, the environment file, the defaults.
export VERDANE_PROXY_SOCKET_PATH="$work/agent/agent.sock" VERDANE_PROXY_PORT=0
setpriv --reuid=verdane-agent-proxy --regid=verdane-agent-proxy \
  --groups="$(getent group verdane-test-agent | cut -d: -f3)" --inh-caps=-all \
  /usr/sbin/verdane-agent-proxy >"$work/daemon.out" 2>&1 &
daemon=$!
pids+=($daemon)
listening() { grep -q "Listening on" "$work/daemon.out" 2>/dev/null; }
check "daemon listens" wait_until listening || true
port="$(sed -n 's/.*Listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/daemon.out" | head -1)"
check "daemon shows the package version" grep -qF "version \"$version\"" "$work/daemon.out" || true
check "process is not dumpable (its /proc entries belong to root)" \
  [ "$(stat -c %U /proc/$daemon/status)" = root ] || true
check "process credentials" grep -qE "^Uid:\s+$(id -u verdane-agent-proxy)\s" /proc/$daemon/status || true

token_for() {
  curl -s -X POST "http://127.0.0.1:$port/api/v1/token" -H "X-API-Key: $VERDANE_PROXY_API_KEY" \
    -d '{"username":"webuser1","site_path":"/home/webuser1/public_html"}' |
    sed -E 's/.*"token":"([^"]+)".*/\1/'
}
rpc_with() {
  curl -s -X POST "http://127.0.0.1:$port/api/v1/rpc" -H "Authorization: Bearer $1" \
    -d '{"command":["config","show"]}'
}
token="$(token_for)"
check "token issued" grep -qE '^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$' <<<"$token" || true
reply="$(rpc_with "$token")"
check "RPC call reaches the agent as the caller" grep -q '"user":"webuser1"' <<<"$reply" || true
check "log file written" grep -q "Listening on" /var/log/verdane-agent-proxy.log || true
serving_metrics() { grep -q "Serving metrics on 127.0.0.1:9464" "$work/daemon.out" 2>/dev/null; }
check "metrics listener opened" wait_until serving_metrics || true
check "metrics scraped as the guide shows" run_guide scrape || true
check "metrics count the RPC call" bash -c \
  "curl -s http://127.0.0.1:9464/metrics | grep -qx 'verdane_proxy_agent_exchanges_total{outcome=\"success\"} 1'" || true

# Log rotation truncates in place; the daemon goes on appending at the start of the file. The
# audit log at the guide's path, in the directory systemd makes for the service
# (LogsDirectory=, owned by the service user, 0750), goes the same way.
install -d -m 0750 -o verdane-agent-proxy -g verdane-agent-proxy /var/log/verdane-agent-proxy
as_service 'echo "{\"route\":\"/health\"}" >>/var/log/verdane-agent-proxy/access.log'
logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/verdane-agent-proxy
check "log rotated" [ -s /var/log/verdane-agent-proxy.log.1 ] || true
check "audit log rotated" bash -c \
  "[ -s /var/log/verdane-agent-proxy/access.log.1 ] && [ ! -s /var/log/verdane-agent-proxy/access.log ]" || true

# Rotation by the guide: tokens from before keep working, new ones use the new secret.
before="$(cat /etc/verdane-agent-proxy/jwt-secret)"
run_guide rotate
check "rotation moved the secret" [ "$(cat /etc/verdane-agent-proxy/jwt-secret.old)" = "$before" ] || true
check "rotation wrote a new secret" grep -qxE '[0-9a-f]{64}' /etc/verdane-agent-proxy/jwt-secret || true
check "rotation keeps owners and modes" secrets_as_shipped || true
signed_with_new() {
  local t sig
  t="$(token_for)"
  sig="$(printf '%s' "${t%.*}" | openssl dgst -sha256 -binary \
           -hmac "$(cat /etc/verdane-agent-proxy/jwt-secret)" | base64 | tr '+/' '-_' | tr -d '=')"
  [ "${t##*.}" = "$sig" ]
}
check "new tokens are signed with the new secret" wait_until signed_with_new || true
check "tokens from before the rotation still work" grep -q '"user":"webuser1"' <<<"$(rpc_with "$token")" || true
check "rotation logged after the truncation, without a hole" bash -c \
  "grep -q 'JWT secrets reloaded successfully' /var/log/verdane-agent-proxy.log && ! grep -qaP '\\x00' /var/log/verdane-agent-proxy.log" || true

# An error report from the stripped binary can be symbolicated with the dbgsym package: the
# daemon's image is listed by its build id, and its frames' addresses fall inside it.
cat >"$work/capture.py" <<'PY'
import http.server, sys
class Capture(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open(sys.argv[1] + ".part", "wb") as f:
            f.write(body)
        import os; os.rename(sys.argv[1] + ".part", sys.argv[1])
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Capture)
with open(sys.argv[2], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
/usr/bin/python3 "$work/capture.py" "$work/envelope" "$work/capture.port" &
pids+=($!)
wait_until test -s "$work/capture.port"
echo '{}' >"$work/tags" && chmod 0644 "$work/tags"
VERDANE_PROXY_SOCKET_PATH="$work/nobody.sock" VERDANE_PROXY_SENTRY_TAGS_PATH="$work/tags" \
VERDANE_PROXY_SENTRY_DSN="http://f00d@127.0.0.1:$(cat "$work/capture.port")/7" \
VERDANE_PROXY_LOG_FILE_PATHS=stdout VERDANE_PROXY_METRICS_ADDR= \
  setpriv --reuid=verdane-agent-proxy --regid=verdane-agent-proxy --clear-groups \
  /usr/sbin/verdane-agent-proxy >"$work/reporting.out" 2>&1 &
reporter=$!
pids+=($reporter)
reporting_listens() { grep -q "Listening on" "$work/reporting.out" 2>/dev/null; }
wait_until reporting_listens
check "a daemon that has not reported yet maps no transport" bash -c \
  "! grep -qE 'verdane-sentry-transport|libssl|libcrypto' /proc/$reporter/maps" || true
port_saved=$port
port="$(sed -n 's/.*Listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/reporting.out" | head -1)"
rpc_with "$token" >/dev/null
port=$port_saved
check "error report sent" wait_until test -s "$work/envelope" || true
check "the report went through the installed transport module" grep -qF "$transport_module" /proc/$reporter/maps || true
check "error report can be symbolicated" /usr/bin/python3 - "$work/envelope" "$build_id" <<'PY' || true
import json, sys
event = json.loads(open(sys.argv[1], "rb").read().split(b"\n")[2])
build_id = sys.argv[2]
assert event["message"]["formatted"].startswith("Failed to execute command: "), event["message"]
images = [i for i in event["debug_meta"]["images"] if i["code_file"] == "/usr/sbin/verdane-agent-proxy"]
assert len(images) == 1, event["debug_meta"]
image = images[0]
assert image["code_id"] == build_id, image
b = bytes.fromhex(build_id)[:16]
guid = b[3::-1] + b[5:3:-1] + b[7:5:-1] + b[8:]
h = guid.hex()
assert image["debug_id"] == f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}", image
low = int(image["image_addr"], 16)
high = low + image["image_size"]
# The stack hangs on the first error value when the record carried one, else on the thread.
holder = (event.get("exception") or event["threads"])["values"][0]
frames = holder["stacktrace"]["frames"]
# The stripped binary cannot name its own frames: their addresses, inside its image, are what
# the server places with the debug file. Only a frame named as the daemon's own is in_app.
inside = [f for f in frames if low <= int(f.get("instruction_addr", "0"), 16) < high]
assert inside, frames
for f in frames:
    if f["in_app"]:
        assert f in inside and f["function"] != "<unknown>", f
        assert not f["function"].startswith(("boost", "std::")), f
PY
kill -TERM "$reporter"
wait "$reporter" || true

kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
check "clean shutdown exits 0" [ "$status" -eq 0 ] || true

# Socket activation as the guide shows it (the default port must be free here).
(run_guide socket-activation >"$work/activated.out" 2>&1) &
activator=$!
pids+=($activator)
health() { [ "$(curl -s http://127.0.0.1:11234/health)" = '{"status":"ok"}' ]; }
check "socket-activated daemon serves" wait_until health || true
check "activation socket used" grep -q "Using systemd socket activation" "$work/activated.out" || true
# The guide's command replaced its shell by exec, so the daemon is the subshell's only child.
for pid in $(pgrep -P "$activator"); do kill -TERM "$pid"; done
wait "$activator" || true

# --- Upgrade, remove, purge -----------------------------------------------------------------
# First over what an older version left: a world-readable environment file and the secrets
# owned by the service user. Links are planted where the install scripts act (the log path,
# a secret): their targets, like every other owner and mode outside the package's own files,
# must come out of the upgrade unchanged.
secrets_before="$(cd /etc/verdane-agent-proxy && sha256sum jwt-secret jwt-secret.old)"
chmod 0644 /etc/default/verdane-agent-proxy
chown -R verdane-agent-proxy:verdane-agent-proxy /etc/verdane-agent-proxy
chmod 0700 /etc/verdane-agent-proxy
chmod 0600 /etc/verdane-agent-proxy/jwt-secret /etc/verdane-agent-proxy/jwt-secret.old
mkdir -m 0755 "$work/planted"
install -m 0644 -o nobody -g nogroup /dev/null "$work/planted/log-target"
install -m 0600 -o nobody -g nogroup /etc/verdane-agent-proxy/jwt-secret.old "$work/planted/secret-target"
mv /var/log/verdane-agent-proxy.log "$work/log.saved"
ln -s "$work/planted/log-target" /var/log/verdane-agent-proxy.log
mv /etc/verdane-agent-proxy/jwt-secret.old "$work/secret.saved"
ln -s "$work/planted/secret-target" /etc/verdane-agent-proxy/jwt-secret.old
chown -h verdane-agent-proxy:verdane-agent-proxy /etc/verdane-agent-proxy/jwt-secret.old
# Owner and mode of everything the scripts could reach, but the package's own files.
owners_and_modes() {
  find /etc /var/log "$work/planted" -xdev \( -path /etc/verdane-agent-proxy \
    -o -path '/etc/default/verdane-agent-proxy*' -o -path '/var/log/verdane-agent-proxy.log*' \) \
    -prune -o -printf '%p\t%m %u:%g\n' | LC_ALL=C sort -t $'\t' -k1,1
}
owners_and_modes >"$work/owners.before"
rc=0
dpkg -i "$deb" >"$work/upgrade.log" 2>&1 || rc=$?
check "upgrades over an older version's files" [ $rc -eq 0 ] || true
cat "$work/upgrade.log"
owners_and_modes >"$work/owners.after"
changed="$(LC_ALL=C join -t $'\t' "$work/owners.before" "$work/owners.after" | awk -F'\t' '$2 != $3')"
check "upgrade changes no owner or mode outside the package's files" [ -z "$changed" ] || true
[ -z "$changed" ] || printf 'changed (path, before, after):\n%s\n' "$changed"
check "log link's target untouched" mode_owner "$work/planted/log-target" "644 nobody:nogroup" || true
check "secret link's target untouched" mode_owner "$work/planted/secret-target" "600 nobody:nogroup" || true
check "links left in place" test -L /var/log/verdane-agent-proxy.log -a -L /etc/verdane-agent-proxy/jwt-secret.old || true
check "upgrade names the links it left alone" [ "$(grep -c 'is a symbolic link, which this package never makes' "$work/upgrade.log")" -eq 2 ] || true
check "upgrade takes back the secret directory" mode_owner /etc/verdane-agent-proxy "750 root:verdane-agent-proxy" || true
check "upgrade takes back the current secret" mode_owner /etc/verdane-agent-proxy/jwt-secret "640 root:verdane-agent-proxy" || true
check "upgrade takes back the environment file" mode_owner /etc/default/verdane-agent-proxy "600 root:root" || true
check "another user cannot read the API key after the upgrade" refused_reading nobody /etc/default/verdane-agent-proxy || true
check "upgrade warns once of the readable API key" \
  [ "$(grep -c 'which holds the API key, could be read' "$work/upgrade.log")" -eq 1 ] || true
check "upgrade keeps the configuration" grep -q "^VERDANE_PROXY_API_KEY=" /etc/default/verdane-agent-proxy || true

# Then over a directory made root's alone by a daemon run by hand as root, without the log
# file: the service can read its secrets again, the log is made anew, and nothing is said.
rm /var/log/verdane-agent-proxy.log /etc/verdane-agent-proxy/jwt-secret.old
mv "$work/secret.saved" /etc/verdane-agent-proxy/jwt-secret.old
chown root:root /etc/verdane-agent-proxy
chmod 0700 /etc/verdane-agent-proxy
rc=0
dpkg -i "$deb" >"$work/upgrade2.log" 2>&1 || rc=$?
check "upgrades over a root-only secret directory" [ $rc -eq 0 ] || true
cat "$work/upgrade2.log"
check "upgrade gives the secrets back to the service" secrets_as_shipped || true
check "service user reads the secrets after the upgrade" as_service \
  "cat /etc/verdane-agent-proxy/jwt-secret /etc/verdane-agent-proxy/jwt-secret.old >/dev/null" || true
check "upgrade keeps the secrets" [ "$(cd /etc/verdane-agent-proxy && sha256sum jwt-secret jwt-secret.old)" = "$secrets_before" ] || true
check "upgrade makes a missing log file" mode_owner /var/log/verdane-agent-proxy.log "640 verdane-agent-proxy:adm" || true
check "upgrade over the package's own files says nothing" bash -c "! grep -q '^verdane-agent-proxy: ' '$work/upgrade2.log'" || true
secrets_before="$(cd /etc/verdane-agent-proxy && sha256sum jwt-secret jwt-secret.old && stat -c '%a %U:%G' . jwt-secret jwt-secret.old)"

dpkg -r verdane-agent-proxy >/dev/null
check "remove deletes the binary" [ ! -e /usr/sbin/verdane-agent-proxy ] || true
check "remove keeps the secrets" [ "$(cd /etc/verdane-agent-proxy && sha256sum jwt-secret jwt-secret.old && stat -c '%a %U:%G' . jwt-secret jwt-secret.old)" = "$secrets_before" ] || true
dpkg -P verdane-agent-proxy >/dev/null
check "purge deletes the secrets" [ ! -e /etc/verdane-agent-proxy ] || true
check "purge deletes the configuration" [ ! -e /etc/default/verdane-agent-proxy ] || true
check "purge deletes the log" bash -c "! ls /var/log/verdane-agent-proxy.log* 2>/dev/null" || true
check "purge deletes the audit log" [ ! -e /var/log/verdane-agent-proxy ] || true

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
