# shellcheck shell=bash
# Sourced by the other scripts: the Debian packages each step needs, and the
# one function that makes sure they are there.

# The lists are used by the scripts that source this file.
# shellcheck disable=SC2034

# The packages that every native build needs: the compilers and LMDB, and
# GoogleTest, without which the builds' tests cannot be configured (the
# release build, the benchmark's too, is configured with them).
NATIVE_PACKAGES=(cmake ninja-build g++ liblmdb-dev libgtest-dev)
# The native tests beyond that: bench/ is built only with Google Benchmark,
# the tests check the registry store with mdb_stat, and python3 gives the
# summary of their results.
TEST_PACKAGES=(libbenchmark-dev lmdb-utils python3)
# The Windows build and its tests under Wine: the cross compiler, Wine for
# 32-bit programs (its loader comes from the i386 architecture), and
# GoogleTest's sources, built for Windows.
WINDOWS_PACKAGES=(g++-mingw-w64-i686 wine wine32:i386 googletest)
# The INI text functions' fuzz target: clang with libFuzzer and the sanitizers.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The plots of scripts/compare-benchmarks.
PLOT_PACKAGES=(python3-matplotlib)
# The peers that store_peers times (preset peers): only compare-benchmarks installs them.
PEER_PACKAGES=(libsqlite3-dev libglib2.0-dev pkg-config)

# package_installed PACKAGE: true when dpkg has PACKAGE (name[:arch]) installed.
package_installed() {
    dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

# ensure_packages PACKAGE...: make sure that all the packages are installed,
# before anything is built. Each missing one is found first; then, as root,
# all of them are installed at once (apt-get update, then apt-get install),
# after adding the i386 architecture when a PACKAGE:i386 needs it. Not root,
# it prints the one command that installs them all and returns 1: through
# sudo where there is one, else through su, which asks for root's password
# (a minimal Debian has no sudo); either runs as root too. Returns 1 also
# when the installation fails.
ensure_packages() {
    local missing=() foreign=() package
    for package in "$@"; do
        package_installed "$package" || missing+=("$package")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    # apt-get knows of packages of another architecture only once dpkg has it.
    for package in "${missing[@]}"; do
        case $package in
        *:i386)
            dpkg --print-foreign-architectures | grep -qx i386 || foreign+=("$package")
            ;;
        esac
    done
    if [ "$(id -u)" -ne 0 ]; then
        local command="apt-get update && apt-get install -y ${missing[*]}"
        [ "${#foreign[@]}" -gt 0 ] && command="dpkg --add-architecture i386 && $command"
        if command -v sudo >/dev/null 2>&1; then
            command="sudo sh -c '$command'"
        else
            command="su -c '$command'"
        fi
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them with:" >&2
        echo "    $command" >&2
        return 1
    fi
    echo "Installing the missing Debian packages: ${missing[*]}" >&2
    if [ "${#foreign[@]}" -gt 0 ]; then
        echo "Adding the i386 architecture, for ${foreign[*]}" >&2
        dpkg --add-architecture i386 || return 1
    fi
    if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } >&2; then
        echo "Installing ${missing[*]} failed (apt-get's messages above)" >&2
        return 1
    fi
}
