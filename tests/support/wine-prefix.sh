#!/bin/sh
# The Wine prefix in which the Windows tests run.
#
#   wine-prefix.sh create DIR               make DIR a fresh Wine prefix
#   wine-prefix.sh run DIR PROGRAM [ARG...] run a Windows program in it; its exit status
#   wine-prefix.sh remove DIR               end its Wine processes and remove DIR
#
# Wine is kept quiet and quick: no debug output, no Mono or Gecko installers
# (they would prompt on first use), no display, and one wineserver that stays
# from create to remove, so that each run skips the server's start-up.
set -u

usage() {
    echo "usage: wine-prefix.sh create|remove DIR, or run DIR PROGRAM [ARG...]" >&2
    exit 2
}

[ $# -ge 2 ] || usage
action=$1
dir=$2
shift 2

unset DISPLAY WAYLAND_DISPLAY
WINEPREFIX=$dir
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES

case $action in
create)
    [ $# -eq 0 ] || usage
    if [ -e "$dir" ]; then
        wineserver -k 2>/dev/null
        rm -rf "$dir" || exit 1
    fi
    mkdir -p "$dir" || exit 1
    wineserver -p </dev/null >/dev/null 2>&1 || exit 1
    # wineboot prints its progress; show it only on failure. It goes to a
    # file, not a pipe: the Wine services started here would hold a pipe open.
    log=$dir.wineboot.log
    if ! wineboot -i </dev/null >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        echo "wine-prefix.sh: wineboot -i failed in $dir" >&2
        exit 1
    fi
    rm -f "$log"
    ;;
run)
    [ $# -ge 1 ] || usage
    # Start the server again should it have ended (status 2: it runs).
    wineserver -p </dev/null >/dev/null 2>&1
    exec wine "$@"
    ;;
remove)
    [ $# -eq 0 ] || usage
    wineserver -k 2>/dev/null
    rm -rf "$dir"
    ;;
*)
    usage
    ;;
esac
