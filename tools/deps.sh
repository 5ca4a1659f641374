#!/usr/bin/env bash
# Makes sure the tools that the build and the tests need are here: installs
# the missing Debian packages when run as root, else says what to install.
# Usage: tools/deps.sh [native|windows|format|fuzz]...
set -euo pipefail

need=()
want() { command -v "$1" >/dev/null 2>&1 || need+=("$2"); }
want_file() { [ -e "$1" ] || need+=("$2"); }

for what in "${@:-native}"; do
  case "$what" in
    native)
      want cmake cmake
      want ninja ninja-build
      want g++ g++
      want make make
      want python3 python3
      want_file /usr/include/gtest/gtest.h libgtest-dev
      ;;
    windows)
      want x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
      want wine wine
      want_file /usr/lib/wine/wine64 wine64
      ;;
    format)
      want clang-format-14 clang-format-14
      ;;
    fuzz)
      want clang++-14 clang-14
      want_file /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev
      want setpriv util-linux
      ;;
    *) echo "deps.sh: unknown set '$what'" >&2; exit 2 ;;
  esac
done

[ ${#need[@]} -eq 0 ] && exit 0
mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
else
  echo "Missing tools. Install them with:" >&2
  echo "  sudo apt-get install ${need[*]}" >&2
  exit 1
fi
