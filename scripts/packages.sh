# Sourced by the other scripts: installs the Debian packages a step needs.

# ensure_packages PACKAGE...: install those of the packages that are missing.
# As root this runs apt-get; otherwise it prints the one apt-get line to run
# and returns 1. Returns 1 also when the installation fails.
ensure_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
            missing+=("$package")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages; install them with: sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "Installing ${missing[*]}" >&2
    apt-get update -qq >&2 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
}

# The packages that every native build needs.
NATIVE_PACKAGES=(cmake ninja-build g++ liblmdb-dev)
