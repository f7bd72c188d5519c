#!/usr/bin/env bash
# Builds the Debian package of a configured and built tree with CPack and checks what it holds:
#
#   tests/package/check_package.sh BUILD_DIR DEBIAN_ARCH
#
# Checked: the file name (NAME_VERSION_ARCH.deb) against the control fields, the architecture,
# the run-time dependencies, the installed files and their modes (doord and door-agent in
# /usr/sbin, doortool in /usr/bin exactly when the tree builds it, the systemd units, the example
# settings files, the copyright file and changelog, nothing of the simulated board or the tests),
# the agent's example naming every setting the agent reads and no credentials, the machine,
# stripping and hardening of the programs (BIND_NOW, RELRO, stack protector, checked libc
# calls), each service's restart, ordering and sandbox (the daemon's stop command; exposure of
# at most MAX_EXPOSURE and AGENT_MAX_EXPOSURE by systemd-analyze security), the maintainer
# scripts' behaviour for both services (run against stand-ins of the systemd helpers) and
# lintian (no error). Prints the package's path on success; exits 1 with every failed check on
# standard error otherwise. Needs systemd-analyze and lintian (scripts/packages.sh installs
# them).
set -uo pipefail

# The highest exposure systemd-analyze may give each unit (0.0 safe ... 10.0 unsafe). The agent
# needs the network: 1.4 (of which the network 0.5, IP sockets 0.3), as its own user.
MAX_EXPOSURE=2.0
AGENT_MAX_EXPOSURE=1.4

build=${1:?usage: check_package.sh BUILD_DIR DEBIAN_ARCH}
arch=${2:?usage: check_package.sh BUILD_DIR DEBIAN_ARCH}
build=$(cd "$build" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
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
for lib in libc6 libstdc++6 libsqlite3-0 libmosquitto1; do
    # "lib (>= version)" or "lib" as one entry of the comma-separated list
    grep -Eq "(^|, )${lib//+/\\+}( \\(|,|\$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# The maintainer scripts' helpers: the systemd ones and adduser (the agent's user and group).
for helper in init-system-helpers adduser; do
    grep -Eq "(^|, )$helper( \\(|,|\$)" <<<"$depends" || fail "Depends lacks $helper: $depends"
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
expect_file ./usr/sbin/door-agent -rwxr-xr-x
expect_file ./usr/lib/systemd/system/doord.service -rw-r--r--
expect_file ./usr/lib/systemd/system/door-agent.service -rw-r--r--
expect_file ./usr/share/doc/doord/examples/desfire_settings.example -rw-r--r--
expect_file ./usr/share/doc/doord/examples/agent.conf.example -rw-r--r--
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
    ./usr/sbin/doord | ./usr/sbin/door-agent | ./usr/bin/doortool) ;;
    ./usr/bin/* | ./usr/sbin/*) fail "unexpected program $path" ;;
    esac
done < <(awk '$1 !~ /^d/ { print $6 }' <<<"$contents")
! grep -Eq 'doord-sim|door-agent-sim|board-server|boardctl|_test$|bench-' <<<"$contents" ||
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
for program in doord door-agent; do
    [[ -e $root/usr/sbin/$program ]] || continue
    got_machine=$(readelf -h "$root/usr/sbin/$program" | sed -n 's/^ *Machine: *//p')
    [[ -n $machine && $got_machine == "$machine" ]] ||
        fail "$program is built for '$got_machine'"
    ! readelf -S "$root/usr/sbin/$program" | grep -Eq '\.symtab|\.debug_' ||
        fail "$program is not stripped"
done
# The package installs nothing in /etc: the agent's settings are the site's.
! awk '{ print $6 }' <<<"$contents" | grep -q '^\./etc/' || fail "the package installs files in /etc"
changelog_version=$(gzip -dc "$root/usr/share/doc/doord/changelog.gz" 2>/dev/null |
    sed -n '1s/^doord (\([^)]*\)).*/\1/p')
[[ $changelog_version == "$version" ]] ||
    fail "changelog's latest entry is '$changelog_version', the package $version"

# Hardening of the programs the package installs: relocations resolved at start and then
# read-only, the stack protector and the checked (FORTIFY) variants of libc calls.
for program in usr/sbin/doord usr/sbin/door-agent usr/bin/doortool; do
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
    'RuntimeDirectory=doord' 'Group=door'; do
    grep -qx "$line" "$unit" || fail "service lacks '$line'"
done
for path in /usrdata /tmp; do
    grep -Eq "^ReadWritePaths=(.* )?-?$path( |\$)" "$unit" || fail "service cannot write $path"
done
# Root (its board devices are root's), in the group door it shares with the agent: no other
# user, and no capability that would let it past a file's mode or owner.
! grep -Eq '^(User=|DynamicUser=|SupplementaryGroups=|AmbientCapabilities=)' "$unit" ||
    fail "service changes the daemon's user or powers"
grep -qx 'CapabilityBoundingSet=CAP_FOWNER' "$unit" || fail "service lacks 'CapabilityBoundingSet=CAP_FOWNER'"
devices=$(sed -n 's/^DeviceAllow=\([^ ]*\) rw$/\1/p' "$unit" | sort | tr '\n' ' ')
[[ $devices == '/dev/mp3309a /dev/nvram /dev/pn512 /dev/rfid125k /dev/tca6424a ' ]] ||
    fail "service's devices are '$devices'"
[[ $(grep -c '^DeviceAllow=' "$unit") == 5 ]] || fail "service allows other devices"
# Rates the sandbox of unit file $1 and fails above exposure $2.
check_exposure() {
    local file=$1 max=$2 name exposure
    name=$(basename "$file")
    if ! command -v systemd-analyze >/dev/null; then
        fail "systemd-analyze missing: cannot rate the sandbox of $name (install systemd)"
        return
    fi
    # The verdict table's last line: "-> Overall exposure level for doord.service: 1.2 OK".
    exposure=$(systemd-analyze security --offline=yes "$file" 2>&1 |
        sed -n "s/.*Overall exposure level for $name: \([0-9.]*\).*/\1/p")
    if [[ -z $exposure ]]; then
        fail "systemd-analyze gave no exposure level for $name"
    elif ! awk -v e="$exposure" -v m="$max" 'BEGIN { exit !(e <= m) }'; then
        fail "$name's exposure level $exposure is above $max"
    fi
}
check_exposure "$unit" "$MAX_EXPOSURE"

# The site agent's service: started only where the site's settings are, after the network and
# the daemon, and again whenever it ends.
agent_unit="$root/usr/lib/systemd/system/door-agent.service"
for line in 'ExecStart=/usr/sbin/door-agent' 'Type=simple' 'Restart=always' 'RestartSec=5' \
    'StartLimitIntervalSec=0' 'ConditionPathExists=/etc/door-agent/agent.conf' \
    'After=network-online.target doord.service' 'Wants=network-online.target' \
    'RequiresMountsFor=/usrdata' 'WantedBy=multi-user.target'; do
    grep -qx "$line" "$agent_unit" || fail "agent service lacks '$line'"
done
# Its sandbox: its own system user in the daemon's group door, its own directories (the runtime
# one entered by that group: the daemon sends to the event socket there), /usrdata for the user
# database and its journal, the real /tmp (read-only) for the daemon's socket, Unix and IP
# sockets, no device, no capability, and no view of the daemon's settings and card keys
# (/etc/doord).
for line in 'User=door-agent' 'Group=door' 'UMask=0077' 'RuntimeDirectory=door-agent' \
    'RuntimeDirectoryMode=0750' 'RemoveIPC=yes' \
    'RuntimeDirectoryPreserve=yes' 'StateDirectory=door-agent' 'StateDirectoryMode=0700' \
    'CapabilityBoundingSet=' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' \
    'PrivateDevices=yes' 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' \
    'SystemCallFilter=@system-service' 'MemoryDenyWriteExecute=yes' 'RestrictSUIDSGID=yes' \
    'InaccessiblePaths=-/etc/doord'; do
    grep -qx "$line" "$agent_unit" || fail "agent service lacks '$line'"
done
[[ $(grep '^ReadWritePaths=' "$agent_unit") =~ ^ReadWritePaths=-?/usrdata$ ]] ||
    fail "agent service writes '$(grep '^ReadWritePaths=' "$agent_unit" | tr '\n' ' ')', not /usrdata only"
[[ $(grep -c '^User=' "$agent_unit") == 1 ]] || fail "agent service names more than one user"
! grep -Eq '^(PrivateTmp=yes|PrivateNetwork=yes|AmbientCapabilities=|DynamicUser=)' \
    "$agent_unit" || fail "agent service hides /tmp or the network, or changes its powers"
check_exposure "$agent_unit" "$AGENT_MAX_EXPOSURE"

# The agent's example settings: every setting the agent reads (the names its parser compares
# with), each once, and no credentials.
example="$root/usr/share/doc/doord/examples/agent.conf.example"
if [[ -e $example ]]; then
    known=$(grep -o 'name == "[a-z_]*"' "$source_dir/agent/agent_config.cpp" |
        sed 's/.*"\(.*\)"/\1/' | sort -u)
    shown=$(sed -n 's/^#\{0,1\}\([a-z_]*\)=.*/\1/p' "$example" | sort)
    [[ -n $known && $shown == "$known" ]] ||
        fail "agent.conf.example shows '${shown//$'\n'/ }', the agent reads '${known//$'\n'/ }'"
    ! grep -Eq '^#?(password|username)=.' "$example" || fail "agent.conf.example holds credentials"
fi

control=$(mktemp -d)
trap 'rm -rf "$root" "$control"' EXIT
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
    [[ -x $control/$script ]] || fail "maintainer script $script missing or not executable"
done

# The maintainer scripts' behaviour, run against stand-ins of deb-systemd-helper,
# deb-systemd-invoke and systemctl, of the account tools (getent, addgroup, adduser) and of
# chgrp and chown (the group and user do not exist here), which record their calls; chmod is the
# real one, and the modes it leaves are checked. The scripts' /run/ (where they look for a
# running systemd, and the runtime directories), /var/lib/ (the agent's state), /etc/ (the
# agent's settings) and /usrdata (the user database) are moved into a directory of the check,
# whose path the record leaves out.
stage=$(mktemp -d)
trap 'rm -rf "$root" "$control" "$stage"' EXIT
mkdir -p "$stage/bin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl getent addgroup adduser chgrp chown; do
    cat >"$stage/bin/$tool" <<'STUB'
#!/bin/sh
call="${0##*/} $*"
echo "$call" | sed "s|$STUB_STAGE||g" >>"$STUB_LOG"
unit=${call##* }
case "$call" in
"deb-systemd-helper --quiet was-enabled "*)
    case " $STUB_DISABLED " in *" $unit "*) exit 1 ;; esac ;;
"deb-systemd-invoke start "* | "deb-systemd-invoke restart "*)
    case " $STUB_FAILING " in *" $unit "*) exit 1 ;; esac ;;
"getent "*)
    # getent DATABASE NAME: found (0) or not (2)
    case " $STUB_ACCOUNTS " in *" $1:$2 "*) exit 0 ;; esac
    exit 2 ;;
esac
exit 0
STUB
    chmod +x "$stage/bin/$tool"
done
# The calls that make the agent's user and group, and give the user database and the agent's
# settings to them.
make_group='addgroup --system --quiet door'
make_user='adduser --system --quiet --ingroup door --home /nonexistent --no-create-home door-agent'
share_db='chgrp door /usrdata;chgrp door /usrdata/userdb.db3'
give_settings='chown door-agent:door /etc/door-agent/agent.conf;chown door-agent:door /etc/door-agent/unit.key'
accounts='group:door passwd:door-agent'
# One case per line, fields separated by '|':
#   script | arguments | systemd running (1/0) | units an administrator disabled (was-enabled
#   fails; '-' none) | units whose start or restart fails ('-' none) | accounts that exist
#   (getent DATABASE:NAME; '-' none) | expected exit (0; 'fail': an error naming doord; 'warn':
#   0 and a warning naming door-agent) | calls expected, in this order (';'-separated) | calls
#   that must not happen (';'-separated)
cases="postinst|configure|1|-|-|-|0|getent group door;$make_group;getent passwd door-agent;$make_user;$share_db;$give_settings;deb-systemd-helper enable doord.service;deb-systemd-helper enable door-agent.service;systemctl --system daemon-reload;deb-systemd-invoke start doord.service;deb-systemd-invoke start door-agent.service|
postinst|configure|1|-|-|group:door|0|$make_user;deb-systemd-invoke start doord.service|addgroup
postinst|configure 0.0.9|1|doord.service door-agent.service|-|$accounts|0|$share_db;deb-systemd-helper update-state doord.service;deb-systemd-helper update-state door-agent.service;deb-systemd-invoke restart doord.service;deb-systemd-invoke restart door-agent.service|deb-systemd-helper enable;addgroup;adduser
postinst|configure 0.0.9|1|door-agent.service|-|$accounts|0|deb-systemd-helper enable doord.service;deb-systemd-helper update-state door-agent.service;deb-systemd-invoke restart doord.service;deb-systemd-invoke restart door-agent.service|deb-systemd-helper enable door-agent.service;deb-systemd-helper update-state doord.service
postinst|configure 0.0.9|1|-|-|-|0|$make_group;$make_user;$give_settings;deb-systemd-helper enable doord.service;deb-systemd-helper enable door-agent.service;deb-systemd-invoke restart doord.service;deb-systemd-invoke restart door-agent.service|
postinst|configure|0|-|-|-|0|$make_group;$make_user;$share_db;deb-systemd-helper enable doord.service;deb-systemd-helper enable door-agent.service|deb-systemd-invoke;systemctl
postinst|configure|1|-|doord.service|-|fail|deb-systemd-invoke start doord.service|
postinst|configure|1|-|doord.service door-agent.service|$accounts|fail|deb-systemd-invoke start doord.service|
postinst|configure|1|-|door-agent.service|$accounts|warn|deb-systemd-invoke start doord.service;deb-systemd-invoke start door-agent.service|
postinst|configure 0.0.9|1|-|door-agent.service|$accounts|warn|deb-systemd-invoke restart doord.service;deb-systemd-invoke restart door-agent.service|
postinst|abort-upgrade 0.1.0|1|-|-|-|0|deb-systemd-invoke restart doord.service;deb-systemd-invoke restart door-agent.service|getent;addgroup;adduser;chgrp;chown
prerm|remove|1|-|-|$accounts|0|deb-systemd-invoke stop door-agent.service;deb-systemd-invoke stop doord.service|
prerm|upgrade 0.1.0|1|-|-|$accounts|0||deb-systemd-invoke
prerm|remove|0|-|-|$accounts|0||deb-systemd-invoke
postrm|remove|1|-|-|$accounts|0|systemctl --system daemon-reload;deb-systemd-helper mask doord.service;deb-systemd-helper mask door-agent.service|deb-systemd-helper purge
postrm|purge|0|-|-|$accounts|0|deb-systemd-helper purge doord.service;deb-systemd-helper unmask doord.service;deb-systemd-helper purge door-agent.service;deb-systemd-helper unmask door-agent.service|getent;adduser;addgroup;deluser;delgroup;chgrp;chown"
while IFS='|' read -r script args systemd disabled failing existing expect want unwanted; do
    what="$script $args (systemd running: $systemd, disabled: $disabled, failing: $failing, accounts: $existing)"
    rm -rf "${stage:?}/run" "${stage:?}/var" "${stage:?}/etc" "${stage:?}/usrdata" "${stage:?}/log"
    # What the package's services leave behind: the daemon's instance lock, the agent's event
    # socket (a file here) and outbox, and the site's settings for the agent (naming its key);
    # and the unit's user database as doortool, root, made it before this version.
    mkdir -p "$stage/run/doord" "$stage/run/door-agent" "$stage/var/lib/door-agent" \
        "$stage/etc/door-agent" "$stage/usrdata"
    : >"$stage/run/doord/doord.lock"
    : >"$stage/run/door-agent/events.sock"
    : >"$stage/var/lib/door-agent/outbox.db3"
    printf 'unit=lobby\nkey_file = %s \n' "$stage/etc/door-agent/unit.key" \
        >"$stage/etc/door-agent/agent.conf"
    : >"$stage/etc/door-agent/unit.key"
    : >"$stage/usrdata/userdb.db3"
    chmod 0600 "$stage/etc/door-agent/agent.conf" "$stage/etc/door-agent/unit.key"
    chmod 0755 "$stage/usrdata"
    chmod 0644 "$stage/usrdata/userdb.db3"
    ((systemd)) && mkdir -p "$stage/run/systemd/system"
    sed -e "s|/run/|$stage/run/|g" -e "s|/var/lib/|$stage/var/lib/|g" -e "s|/etc/|$stage/etc/|g" \
        -e "s|/usrdata|$stage/usrdata|g" "$control/$script" >"$stage/script"
    # shellcheck disable=SC2086 # the arguments are words
    PATH="$stage/bin:$PATH" STUB_LOG="$stage/log" STUB_STAGE="$stage" STUB_DISABLED=${disabled#-} \
        STUB_FAILING=${failing#-} STUB_ACCOUNTS=${existing#-} \
        sh -e "$stage/script" $args >/dev/null 2>"$stage/err"
    status=$?
    calls=$(cat "$stage/log" 2>/dev/null)
    if [[ $expect == fail ]]; then
        ((status != 0)) || fail "$what: a failed start does not fail the script"
        grep -q 'doord' "$stage/err" || fail "$what: a failed start is not reported"
    elif ((status != 0)); then
        fail "$what: exit status $status: $(cat "$stage/err")"
    elif [[ $expect == warn ]]; then
        grep -q 'door-agent: warning' "$stage/err" ||
            fail "$what: the agent's failed start gives no warning: $(cat "$stage/err")"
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
        for dir in /run/doord /run/door-agent /var/lib/door-agent; do
            [[ ! -e $stage$dir ]] || fail "$what: $dir is left"
        done
    else
        [[ -e $stage/run/doord/doord.lock ]] || fail "$what: the instance lock was removed"
        [[ -e $stage/run/door-agent/events.sock ]] || fail "$what: the event socket was removed"
        [[ -e $stage/var/lib/door-agent/outbox.db3 ]] || fail "$what: the outbox was removed"
    fi
    # The site's settings for the agent are never the package's to remove.
    [[ -e $stage/etc/door-agent/agent.conf ]] || fail "$what: /etc/door-agent/agent.conf removed"
    # Configured, the user database's directory is setgid and the group's to write, its file the
    # owner's and group's only; the settings keep their private mode. Otherwise nothing changes.
    if [[ $script == postinst && $args == configure* ]]; then
        modes='2775 660 600'
    else
        modes='755 644 600'
    fi
    got_modes=$(stat -c %a "$stage/usrdata" "$stage/usrdata/userdb.db3" \
        "$stage/etc/door-agent/agent.conf" | tr '\n' ' ')
    [[ $got_modes == "$modes " ]] ||
        fail "$what: /usrdata, its database and the settings have modes $got_modes, wanted $modes"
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
