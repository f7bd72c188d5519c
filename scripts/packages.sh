# Shared by the scripts: installs missing Debian packages.
#
#   ensure_packages PACKAGE...   (a PACKAGE may name an architecture: libssl-dev:arm64)
#
# As root, installs what is missing with apt-get, first adding the foreign architectures named;
# otherwise prints the exact commands and exits 1.
ensure_packages() {
    local missing=() arches=() p arch
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    for p in "${missing[@]}"; do
        [[ $p == *:* ]] || continue
        arch=${p##*:}
        [[ $arch == "$(dpkg --print-architecture)" ]] && continue
        dpkg --print-foreign-architectures | grep -qx "$arch" || arches+=("$arch")
    done
    mapfile -t arches < <(printf '%s\n' "${arches[@]}" | sort -u | sed '/^$/d')
    if [[ $(id -u) -ne 0 ]]; then
        echo "missing packages; install them with:" >&2
        for arch in "${arches[@]}"; do echo "  sudo dpkg --add-architecture $arch" >&2; done
        ((${#arches[@]})) && echo "  sudo apt-get update" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "installing ${missing[*]}"
    for arch in "${arches[@]}"; do dpkg --add-architecture "$arch"; done
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The packages that building and testing need on the build machine itself.
# The package check rates the service's sandbox (systemd-analyze, from systemd) and runs lintian.
# The site agent's tests start a real broker (mosquitto); the README's site walkthrough uses its
# command-line clients. ccache lets a second work tree or a clean clone reuse the compilations.
# clang-format-14 is the one version the tree is formatted with (scripts/format). door-site
# serves its console with libmicrohttpd and hashes operators' passwords with libsodium; its API
# tests are a client made with libcurl.
host_build_packages=(g++ cmake ninja-build pkg-config libsqlite3-dev libssl-dev libgtest-dev
                     libgmock-dev sqlite3 dpkg-dev systemd lintian ccache
                     libmosquitto-dev mosquitto mosquitto-clients clang-format-14 tzdata
                     libmicrohttpd-dev libsodium-dev libcurl4-openssl-dev)

# What the fuzz preset adds: clang with its libFuzzer and sanitizer runtimes.
fuzz_build_packages=(clang libclang-rt-14-dev)

# cross_build_packages ARCH: what a cross build for the Debian architecture ARCH needs, tests
# under emulation (the agent's start a broker of the build machine) and the package check
# included.
cross_build_packages() {
    local arch=$1
    echo cmake ninja-build pkg-config dpkg-dev systemd lintian qemu-user-static ccache \
        "crossbuild-essential-$arch" \
        "libsqlite3-dev:$arch" "libssl-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch" \
        "libmosquitto-dev:$arch" "libstdc++6:$arch" mosquitto tzdata
}

# cross_triplet ARCH: the GNU triplet of a supported unit architecture; exits 2 for another.
cross_triplet() {
    case "$1" in
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    *)
        echo "unsupported architecture '$1' (arm64 or armhf)" >&2
        exit 2
        ;;
    esac
}
