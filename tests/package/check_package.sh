#!/usr/bin/env bash
# Builds the Debian package of a configured and built tree with CPack and checks what it holds:
#
#   tests/package/check_package.sh BUILD_DIR DEBIAN_ARCH
#
# Checked: the file name (NAME_VERSION_ARCH.deb) against the control fields, the architecture,
# the run-time dependencies, the installed files and their modes (doord in /usr/sbin, doortool in
# /usr/bin exactly when the tree builds it, the systemd unit, the example settings file, the
# copyright file and changelog, nothing of the simulated board or the tests), the machine,
# stripping and hardening of the programs (BIND_NOW, RELRO, stack protector, checked libc
# calls), the service's restart, ordering, stop command and sandbox (exposure of at most
# MAX_EXPOSURE by systemd-analyze security), the maintainer scripts' behaviour (run against
# stand-ins of the systemd helpers) and lintian (no error). Prints the package's path on
# success; exits 1 with every failed check on standard error otherwise. Needs systemd-analyze
# and lintian (scripts/packages.sh installs them).
set -uo pipefail

# The highest exposure systemd-analyze may give the unit (0.0 safe ... 10.0 unsafe).
MAX_EXPOSURE=2.0

build=${1:?usage: check_package.sh BUILD_DIR DEBIAN_ARCH}
arch=${2:?usage: check_package.sh BUILD_DIR DEBIAN_ARCH}
build=$(cd "$build" && pwd)
failures=0
fail() {
    echo "check_package: $*" >&2
    failures=$((failures + 1))
}

rm -rf "$build/packages"
if ! (cd "$build" && cpack --config CPackConfig.cmake >"$build/cpack.log" 2>&1); then
    cat "$build/cpack.log" >&2
    echo "check_package: cpack failed" >&2
    exit 1
fi
shopt -s nullglob
debs=("$build"/packages/*.deb)
if ((${#debs[@]} != 1)); then
    echo "check_package: expected one package in $build/packages, found ${#debs[@]}" >&2
    exit 1
fi
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
name=$(field Package)
version=$(field Version)
[[ $(basename "$deb") == "${name}_${version}_${arch}.deb" ]] ||
    fail "file name $(basename "$deb") is not ${name}_${version}_${arch}.deb"
[[ $name == doord ]] || fail "package name $name"
[[ $(field Architecture) == "$arch" ]] || fail "architecture $(field Architecture), wanted $arch"
depends=$(field Depends)
for lib in libc6 libstdc++6 libsqlite3-0; do
    # "lib (>= version)" or "lib" as one entry of the comma-separated list
    grep -Eq "(^|, )${lib//+/\\+}( \\(|,|\$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# Contents: "MODE OWNER SIZE DATE TIME PATH" per entry.
contents=$(dpkg-deb -c "$deb")
mode_of() { awk -v p="$1" '$6 == p { print $1 }' <<<"$contents"; }
expect_file() {
    local path=$1 mode=$2
    local got
    got=$(mode_of "$path")
    if [[ -z $got ]]; then
        fail "missing $path"
    elif [[ $got != "$mode" ]]; then
        fail "$path has mode $got, wanted $mode"
    fi
}
expect_file ./usr/sbin/doord -rwxr-xr-x
expect_file ./usr/lib/systemd/system/doord.service -rw-r--r--
expect_file ./usr/share/doc/doord/examples/desfire_settings.example -rw-r--r--
expect_file ./usr/share/doc/doord/copyright -rw-r--r--
expect_file ./usr/share/doc/doord/changelog.gz -rw-r--r--
if [[ -e $build/tools/doortool ]]; then
    expect_file ./usr/bin/doortool -rwxr-xr-x
else
    [[ -z $(mode_of ./usr/bin/doortool) ]] || fail "doortool packaged but not built"
fi
# Only the unit's programs: nothing of the simulated board, the tests or the benchmarks.
while read -r path; do
    case "$path" in
    ./usr/sbin/doord | ./usr/bin/doortool) ;;
    ./usr/bin/* | ./usr/sbin/*) fail "unexpected program $path" ;;
    esac
done < <(awk '$1 !~ /^d/ { print $6 }' <<<"$contents")
! grep -Eq 'doord-sim|board-server|boardctl|_test$|bench-' <<<"$contents" ||
    fail "simulated board, test or benchmark files in the package"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
case "$arch" in
amd64) machine='Advanced Micro Devices X86-64' ;;
arm64) machine='AArch64' ;;
armhf) machine='ARM' ;;
*) machine='' ;;
esac
got_machine=$(readelf -h "$root/usr/sbin/doord" | sed -n 's/^ *Machine: *//p')
[[ -n $machine && $got_machine == "$machine" ]] || fail "doord is built for '$got_machine'"
! readelf -S "$root/usr/sbin/doord" | grep -Eq '\.symtab|\.debug_' || fail "doord is not stripped"
changelog_version=$(gzip -dc "$root/usr/share/doc/doord/changelog.gz" 2>/dev/null |
    sed -n '1s/^doord (\([^)]*\)).*/\1/p')
[[ $changelog_version == "$version" ]] ||
    fail "changelog's latest entry is '$changelog_version', the package $version"

# Hardening of the programs the package installs: relocations resolved at start and then
# read-only, the stack protector and the checked (FORTIFY) variants of libc calls.
for program in usr/sbin/doord usr/bin/doortool; do
    [[ -e $root/$program ]] || continue
    elf="$root/$program"
    readelf -dW "$elf" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
        fail "$program is not linked with -z now (no BIND_NOW)"
    readelf -lW "$elf" | grep -q GNU_RELRO || fail "$program has no GNU_RELRO segment"
    symbols=$(readelf --dyn-syms -W "$elf")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program is built without stack protector"
    grep -Eq '__[a-z0-9_]+_chk(@|$| )' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" ||
        fail "$program calls no checked libc function (no _FORTIFY_SOURCE)"
done

unit="$root/usr/lib/systemd/system/doord.service"
for line in 'ExecStart=/usr/sbin/doord' 'Restart=always' 'After=local-fs.target' \
    'WantedBy=multi-user.target'; do
    grep -qx "$line" "$unit" || fail "service lacks '$line'"
done
grep -Eq '^RequiresMountsFor=.*/usrdata' "$unit" || fail "service does not wait for /usrdata"
! grep -q '^PrivateTmp=yes' "$unit" || fail "service hides /tmp, where the unit's sockets are"

# The door is locked whenever the daemon has stopped, by the packaged doortool.
grep -qx 'ExecStopPost=/usr/bin/doortool door lock' "$unit" ||
    fail "service does not lock the door when the daemon stops"
[[ -n $(mode_of ./usr/bin/doortool) ]] || fail "the service's stop command doortool is not packaged"

# The sandbox: what the daemon needs stays reachable, the rest does not.
for line in 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateNetwork=yes' \
    'RestrictAddressFamilies=AF_UNIX' 'DevicePolicy=closed' 'UMask=0077' \
    'RuntimeDirectory=doord'; do
    grep -qx "$line" "$unit" || fail "service lacks '$line'"
done
for path in /usrdata /tmp; do
    grep -Eq "^ReadWritePaths=(.* )?-?$path( |\$)" "$unit" || fail "service cannot write $path"
done
devices=$(sed -n 's/^DeviceAllow=\([^ ]*\) rw$/\1/p' "$unit" | sort | tr '\n' ' ')
[[ $devices == '/dev/mp3309a /dev/nvram /dev/pn512 /dev/rfid125k /dev/tca6424a ' ]] ||
    fail "service's devices are '$devices'"
[[ $(grep -c '^DeviceAllow=' "$unit") == 5 ]] || fail "service allows other devices"
if ! command -v systemd-analyze >/dev/null; then
    fail "systemd-analyze missing: cannot rate the service's sandbox (install systemd)"
else
    # The verdict table's last line: "-> Overall exposure level for doord.service: 1.2 OK".
    exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
        sed -n 's/.*Overall exposure level for doord.service: \([0-9.]*\).*/\1/p')
    if [[ -z $exposure ]]; then
        fail "systemd-analyze gave no exposure level for the service"
    elif ! awk -v e="$exposure" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(e <= m) }'; then
        fail "service's exposure level $exposure is above $MAX_EXPOSURE"
    fi
fi

control=$(mktemp -d)
trap 'rm -rf "$root" "$control"' EXIT
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
    [[ -x $control/$script ]] || fail "maintainer script $script missing or not executable"
done

# The maintainer scripts' behaviour, run against stand-ins of deb-systemd-helper,
# deb-systemd-invoke and systemctl that record their calls. The scripts' /run/ (where they look
# for a running systemd, and the runtime directory) is moved into a directory of the check.
stage=$(mktemp -d)
trap 'rm -rf "$root" "$control" "$stage"' EXIT
mkdir -p "$stage/bin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
    cat >"$stage/bin/$tool" <<'STUB'
#!/bin/sh
call="${0##*/} $*"
echo "$call" >>"$STUB_LOG"
case "$call" in
"deb-systemd-helper --quiet was-enabled "*) exit "$STUB_WAS_ENABLED" ;;
"deb-systemd-invoke start "* | "deb-systemd-invoke restart "*) exit "$STUB_START_STATUS" ;;
esac
exit 0
STUB
    chmod +x "$stage/bin/$tool"
done
# One case per line, fields separated by '|':
#   script | arguments | systemd running (1/0) | was-enabled status (0: enabled or never seen,
#   1: disabled) | start status | expected exit (0, or 'fail') | calls expected, in this order
#   (';'-separated) | calls that must not happen (';'-separated)
cases='postinst|configure|1|0|0|0|deb-systemd-helper enable doord.service;systemctl --system daemon-reload;deb-systemd-invoke start doord.service|
postinst|configure 0.0.9|1|1|0|0|deb-systemd-helper update-state doord.service;deb-systemd-invoke restart doord.service|deb-systemd-helper enable
postinst|configure 0.0.9|1|0|0|0|deb-systemd-helper enable doord.service;deb-systemd-invoke restart doord.service|
postinst|configure|0|0|0|0|deb-systemd-helper enable doord.service|deb-systemd-invoke;systemctl
postinst|configure|1|0|1|fail|deb-systemd-invoke start doord.service|
postinst|abort-upgrade 0.1.0|1|0|0|0|deb-systemd-invoke restart doord.service|
prerm|remove|1|0|0|0|deb-systemd-invoke stop doord.service|
prerm|upgrade 0.1.0|1|0|0|0||deb-systemd-invoke
prerm|remove|0|0|0|0||deb-systemd-invoke
postrm|remove|1|0|0|0|systemctl --system daemon-reload;deb-systemd-helper mask doord.service|deb-systemd-helper purge
postrm|purge|0|0|0|0|deb-systemd-helper purge doord.service;deb-systemd-helper unmask doord.service|'
while IFS='|' read -r script args systemd was_enabled start_status expect want unwanted; do
    what="$script $args (systemd running: $systemd)"
    rm -rf "$stage/run" "$stage/log"
    mkdir -p "$stage/run/doord"
    : >"$stage/run/doord/doord.lock"
    ((systemd)) && mkdir -p "$stage/run/systemd/system"
    sed "s|/run/|$stage/run/|g" "$control/$script" >"$stage/script"
    # shellcheck disable=SC2086 # the arguments are words
    PATH="$stage/bin:$PATH" STUB_LOG="$stage/log" STUB_WAS_ENABLED=$was_enabled \
        STUB_START_STATUS=$start_status sh -e "$stage/script" $args >/dev/null 2>"$stage/err"
    status=$?
    calls=$(cat "$stage/log" 2>/dev/null)
    if [[ $expect == fail ]]; then
        ((status != 0)) || fail "$what: a failed start does not fail the script"
        grep -q 'doord' "$stage/err" || fail "$what: a failed start is not reported"
    elif ((status != 0)); then
        fail "$what: exit status $status: $(cat "$stage/err")"
    fi
    # The expected calls, in their order: each found after the one before it.
    rest=$calls
    IFS=';' read -ra wanted <<<"$want"
    for call in "${wanted[@]}"; do
        if ! grep -qxF "$call" <<<"$rest"; then
            fail "$what: no '$call' (in order) among: ${calls//$'\n'/, }"
            break
        fi
        rest=$(sed -n "/^$(sed 's/[]\/.*^$[]/\\&/g' <<<"$call")\$/,\$p" <<<"$rest" | sed 1d)
    done
    IFS=';' read -ra unwanted_calls <<<"$unwanted"
    for call in "${unwanted_calls[@]}"; do
        ! grep -q "^$call" <<<"$calls" || fail "$what: unexpected '$call' among: ${calls//$'\n'/, }"
    done
    # Starting, stopping, enabling and disabling go through the helpers, which respect
    # policy-rc.d and an administrator's choice; systemctl is left daemon-reload only.
    ! grep -Eq '^systemctl .*(start|stop|restart|enable|disable)' <<<"$calls" ||
        fail "$what: systemctl called directly: ${calls//$'\n'/, }"
    if [[ $script == postrm && $args == purge ]]; then
        [[ ! -e $stage/run/doord ]] || fail "$what: the runtime directory /run/doord is left"
    else
        [[ -e $stage/run/doord/doord.lock ]] || fail "$what: the instance lock was removed"
    fi
done <<<"$cases"

if command -v lintian >/dev/null; then
    if ! lintian_out=$(lintian --fail-on error --suppress-tags no-manual-page "$deb" 2>&1); then
        fail "lintian finds errors: $(grep -E '^E:' <<<"$lintian_out")"
    fi
else
    fail "lintian missing: cannot check the package (install lintian)"
fi

if ((failures)); then
    echo "check_package: $failures check(s) failed for $deb" >&2
    exit 1
fi
echo "$deb"
