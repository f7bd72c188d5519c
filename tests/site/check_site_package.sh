#!/usr/bin/env bash
# Builds the door-site Debian package of a configured and built tree with CPack and checks what
# it holds:
#
#   tests/site/check_site_package.sh BUILD_DIR DEBIAN_ARCH
#
# Checked: the file name (door-site_VERSION_ARCH.deb) against the control fields, the run-time
# dependencies, the installed files and their modes (door-site alone in /usr/sbin, its systemd
# unit, the example settings naming every setting the service reads and no credentials, the
# copyright file and changelog), stripping and hardening of the program, the unit's user,
# directories and sandbox (exposure of at most MAX_EXPOSURE by systemd-analyze security), the
# maintainer scripts' making of the service's user (run against stand-ins) and lintian (no
# error). Prints the package's path on success; exits 1 with every failed check otherwise.
set -uo pipefail

# A server program with the network, as a user of its own.
MAX_EXPOSURE=2.0

build=${1:?usage: check_site_package.sh BUILD_DIR DEBIAN_ARCH}
arch=${2:?usage: check_site_package.sh BUILD_DIR DEBIAN_ARCH}
build=$(cd "$build" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
fail() {
    echo "check_site_package: $*" >&2
    failures=$((failures + 1))
}

rm -rf "$build/packages-site"
if ! (cd "$build" && cpack --config CPackSiteConfig.cmake >"$build/cpack-site.log" 2>&1); then
    cat "$build/cpack-site.log" >&2
    echo "check_site_package: cpack failed" >&2
    exit 1
fi
shopt -s nullglob
debs=("$build"/packages-site/*.deb)
if ((${#debs[@]} != 1)); then
    echo "check_site_package: expected one package in $build/packages-site, found ${#debs[@]}" >&2
    exit 1
fi
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
name=$(field Package)
version=$(field Version)
[[ $name == door-site ]] || fail "package name $name"
[[ $(basename "$deb") == "door-site_${version}_${arch}.deb" ]] ||
    fail "file name $(basename "$deb") is not door-site_${version}_${arch}.deb"
[[ $(field Architecture) == "$arch" ]] || fail "architecture $(field Architecture), wanted $arch"
depends=$(field Depends)
for lib in libc6 libstdc++6 libsqlite3-0 libmosquitto1 libmicrohttpd12 libsodium23 adduser \
    init-system-helpers; do
    grep -Eq "(^|, )${lib//+/\\+}( \\(|,|\$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

contents=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ { print $1, $6 }' <<<"$contents" | sort)
expected=$({ cat <<'LIST'
-rwxr-xr-x ./usr/sbin/door-site
-rw-r--r-- ./usr/lib/systemd/system/door-site.service
-rw-r--r-- ./usr/share/doc/door-site/examples/site.conf.example
-rw-r--r-- ./usr/share/doc/door-site/examples/mosquitto/site-broker.conf
-rw-r--r-- ./usr/share/doc/door-site/examples/mosquitto/door-site.acl
-rw-r--r-- ./usr/share/doc/door-site/examples/mosquitto/site-certs
-rw-r--r-- ./usr/share/doc/door-site/copyright
-rw-r--r-- ./usr/share/doc/door-site/changelog.gz
LIST
# The console's files, as site/www holds them.
(cd "$source_dir/site/www" 2>/dev/null && find . -type f | sed 's|^\./|-rw-r--r-- ./usr/share/door-site/www/|')
} | sort)
[[ $files == "$expected" ]] || fail "package holds
$files
wanted
$expected"

root=$(mktemp -d)
control=$(mktemp -d)
stage=$(mktemp -d)
trap 'rm -rf "$root" "$control" "$stage"' EXIT
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$control"

elf="$root/usr/sbin/door-site"
! grep -Eq '\.symtab|\.debug_' <<<"$(readelf -S "$elf")" || fail "door-site is not stripped"
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$(readelf -dW "$elf")" ||
    fail "door-site is not linked with -z now (no BIND_NOW)"
grep -q GNU_RELRO <<<"$(readelf -lW "$elf")" || fail "door-site has no GNU_RELRO segment"
# (Read whole first: grep -q stops reading early, and pipefail would take readelf's SIGPIPE.)
symbols=$(readelf --dyn-syms -W "$elf")
grep -q '__stack_chk_fail' <<<"$symbols" || fail "door-site has no stack protector"
grep -Eq '__[a-z0-9_]+_chk(@|$| )' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" ||
    fail "door-site calls no checked libc function (no _FORTIFY_SOURCE)"
changelog_version=$(gzip -dc "$root/usr/share/doc/door-site/changelog.gz" 2>/dev/null |
    sed -n '1s/^door-site (\([^)]*\)).*/\1/p')
[[ $changelog_version == "$version" ]] ||
    fail "changelog's latest entry is '$changelog_version', the package $version"

unit="$root/usr/lib/systemd/system/door-site.service"
for line in 'ExecStart=/usr/sbin/door-site --config /etc/door-site/site.conf serve' \
    'Type=simple' 'Restart=always' 'User=door-site' 'Group=door-site' \
    'ConditionPathExists=/etc/door-site/site.conf' 'StateDirectory=door-site' \
    'StateDirectoryMode=0700' 'RuntimeDirectory=door-site' 'RuntimeDirectoryMode=0700' \
    'ConfigurationDirectory=door-site' 'UMask=0077' 'CapabilityBoundingSet=' \
    'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' \
    'PrivateDevices=yes' 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' \
    'SystemCallFilter=@system-service' 'WantedBy=multi-user.target'; do
    grep -qx "$line" "$unit" || fail "service lacks '$line'"
done
exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for door-site.service: \([0-9.]*\).*/\1/p')
if [[ -z $exposure ]]; then
    fail "systemd-analyze gave no exposure level for door-site.service"
elif ! awk -v e="$exposure" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(e <= m) }'; then
    fail "door-site.service's exposure level $exposure is above $MAX_EXPOSURE"
fi

# Every setting the service reads (the names its parser compares with, and those of the broker
# settings it shares with the agent), each once, and no credentials.
example="$root/usr/share/doc/door-site/examples/site.conf.example"
known=$({
    grep -o 'name == "[a-z_]*"' "$source_dir/site/site_config.cpp"
    awk '/^int agent_broker_setting\(/, /^}/' "$source_dir/agent/agent_config.cpp" |
        grep -o 'name == "[a-z_]*"'
} | sed 's/.*"\(.*\)"/\1/' | sort -u)
shown=$(sed -n 's/^#\{0,1\}\([a-z_]*\)=.*/\1/p' "$example" | sort)
[[ -n $known && $shown == "$known" ]] ||
    fail "site.conf.example shows '${shown//$'\n'/ }', the service reads '${known//$'\n'/ }'"
! grep -Eq '^#?(password|username)=.' "$example" || fail "site.conf.example holds credentials"

for script in postinst prerm postrm; do
    [[ -x $control/$script ]] || fail "maintainer script $script missing or not executable"
done
# postinst against stand-ins that record their calls: it makes the service's user when it is
# missing, and only then; it enables and starts the service on a running systemd.
mkdir -p "$stage/bin" "$stage/run/systemd/system"
for tool in adduser getent deb-systemd-helper deb-systemd-invoke systemctl; do
    cat >"$stage/bin/$tool" <<'STUB'
#!/bin/sh
echo "${0##*/} $*" >>"$STUB_LOG"
case "${0##*/} $*" in
"getent passwd door-site") [ -n "$STUB_USER_EXISTS" ] && exit 0; exit 2 ;;
esac
exit 0
STUB
    chmod +x "$stage/bin/$tool"
done
sed "s#/run/#$stage/run/#g" "$control/postinst" >"$stage/postinst"
for exists in "" 1; do
    log="$stage/log$exists"
    : >"$log"
    if ! STUB_LOG=$log STUB_USER_EXISTS=$exists PATH="$stage/bin:$PATH" sh "$stage/postinst" configure \
        >/dev/null 2>&1; then
        fail "postinst configure failed (user exists: ${exists:-no})"
    fi
    made=$(grep -c '^adduser --system --group .* door-site$' "$log")
    if [[ -z $exists && $made != 1 ]]; then
        fail "postinst did not make the door-site user: $(tr '\n' ';' <"$log")"
    elif [[ -n $exists && $made != 0 ]]; then
        fail "postinst made the door-site user again"
    fi
    grep -qx 'deb-systemd-helper enable door-site.service' "$log" || fail "postinst did not enable the service"
    grep -qx 'deb-systemd-invoke start door-site.service' "$log" || fail "postinst did not start the service"
done

if command -v lintian >/dev/null; then
    if ! lintian_out=$(lintian --fail-on error --suppress-tags no-manual-page "$deb" 2>&1); then
        fail "lintian finds errors: $(grep -E '^E:' <<<"$lintian_out")"
    fi
else
    fail "lintian missing: cannot check the package (install lintian)"
fi

if ((failures > 0)); then
    echo "check_site_package: $failures checks failed" >&2
    exit 1
fi
echo "$deb"
