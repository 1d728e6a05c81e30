#!/usr/bin/env bash
# Installs the build and test tools kelvo needs, only those that are missing.
# Debian/Ubuntu (apt); run as root or with sudo available.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

have_cmd cmake   || need+=(cmake)
have_cmd ninja   || need+=(ninja-build)
have_cmd g++     || need+=(g++)
have_cmd clang++ || need+=(clang)
have_cmd pkg-config || need+=(pkg-config)
# The benchmark tool that judges a change, and its instruction counts.
have_cmd python3  || need+=(python3)
have_cmd valgrind || need+=(valgrind)
# The peers the goals are measured against, and GNU time for peak memory.
have_cmd gzip || need+=(gzip)
have_cmd xz   || need+=(xz-utils)
[ -x /usr/bin/time ] || need+=(time)
have_pkg libgtest-dev     || need+=(libgtest-dev)
have_pkg libgmock-dev     || need+=(libgmock-dev)
have_pkg libbenchmark-dev || need+=(libbenchmark-dev)
# libFuzzer and the sanitizer runtimes for clang.
if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  need+=(libclang-rt-dev)
fi
# The ARM and big-endian builds, run under user-mode emulation.
have_cmd aarch64-linux-gnu-g++ || need+=(g++-aarch64-linux-gnu)
have_cmd s390x-linux-gnu-g++   || need+=(g++-s390x-linux-gnu)
have_cmd qemu-aarch64 || need+=(qemu-user)
# GoogleTest's sources, which the cross builds compile for their target.
[ -d /usr/src/googletest/googletest ] || need+=(googletest)
# A suffix sorter with a linear worst case, for blocks the budgeted sort
# would take too long on.
have_pkg libdivsufsort-dev || need+=(libdivsufsort-dev)
# The Python package, its tests and the cluster reader, all from Debian for
# Debian's own interpreter.
have_pkg python3-dev        || need+=(python3-dev)
have_pkg python3-pip        || need+=(python3-pip)
have_pkg python3-setuptools || need+=(python3-setuptools)
have_pkg python3-pybind11   || need+=(python3-pybind11)
have_pkg pybind11-dev       || need+=(pybind11-dev)
have_pkg python3-pytest     || need+=(python3-pytest)
have_pkg python3-hypothesis || need+=(python3-hypothesis)
have_pkg python3-dask       || need+=(python3-dask)
have_pkg python3-distributed || need+=(python3-distributed)
have_pkg python3-fsspec     || need+=(python3-fsspec)
have_pkg python3-pandas     || need+=(python3-pandas)   # dask.dataframe
for extra in "$@"; do have_cmd "$extra" || need+=("$extra"); done

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${need[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${need[@]}"
