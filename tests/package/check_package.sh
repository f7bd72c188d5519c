#!/usr/bin/env bash
# Builds the Debian package of a configured and built tree with CPack and checks what it holds:
#
#   tests/package/check_package.sh BUILD_DIR DEBIAN_ARCH
#
# Checked: the file name (NAME_VERSION_ARCH.deb) against the control fields, the architecture,
# the run-time dependencies, the installed files and their modes (doord in /usr/sbin, doortool in
# /usr/bin exactly when the tree builds it, the systemd unit, the example settings file, nothing
# of the simulated board or the tests), the machine and stripping of doord, the service's restart
# and ordering, and the maintainer scripts. Prints the package's path on success; exits 1 with
# every failed check on standard error otherwise.
set -uo pipefail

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

unit="$root/usr/lib/systemd/system/doord.service"
for line in 'ExecStart=/usr/sbin/doord' 'Restart=always' 'After=local-fs.target' \
    'WantedBy=multi-user.target'; do
    grep -qx "$line" "$unit" || fail "service lacks '$line'"
done
grep -Eq '^RequiresMountsFor=.*/usrdata' "$unit" || fail "service does not wait for /usrdata"
! grep -q '^PrivateTmp=yes' "$unit" || fail "service hides /tmp, where the unit's sockets are"

control=$(mktemp -d)
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
    [[ -x $control/$script ]] || fail "maintainer script $script missing or not executable"
done
grep -q 'systemctl enable doord.service' "$control/postinst" 2>/dev/null ||
    fail "postinst does not enable the service"
rm -rf "$control"

if ((failures)); then
    echo "check_package: $failures check(s) failed for $deb" >&2
    exit 1
fi
echo "$deb"
