#!/usr/bin/env bash
# Installs what a Debian machine lacks for building and testing, quietly and only when something is
# missing. With --bench it also installs nginx for the benchmarks, without starting it as a service.
# The Python packages go into the interpreter that scripts/python_env.sh picks (.venv/ when the base
# interpreter is externally managed).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python_env.sh

bench=0
[ "${1:-}" = "--bench" ] && bench=1

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
log=$(mktemp)
policy_made=""
cleanup() {
  rm -f "$log"
  [ -z "$policy_made" ] || $SUDO rm -f /usr/sbin/policy-rc.d
}
trap cleanup EXIT

# Runs a command with its output in the log, shown only when it fails.
quiet() {
  if ! "$@" >"$log" 2>&1 </dev/null; then
    cat "$log" >&2
    echo "setup: failed: $*" >&2
    exit 1
  fi
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

apt_install() {
  local apt=($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -qq -o DPkg::Lock::Timeout=300)
  quiet "${apt[@]}" update
  quiet "${apt[@]}" install -y --no-install-recommends "$@"
}

# build-essential brings gcc's sanitizer runtimes (libasan8, libubsan1, libtsan2) with libgcc-12-dev.
debs=(build-essential pkg-config libcurl4-openssl-dev libssl-dev libjsoncpp-dev uuid-dev libgtest-dev
      zlib1g-dev openssl curl)
# A cmake or ninja on PATH (for example from pip) serves as well as Debian's.
command -v cmake >/dev/null 2>&1 || debs+=(cmake)
command -v ninja >/dev/null 2>&1 || debs+=(ninja-build)
# Debian's own interpreter, or none yet: its headers, venv and pip are Debian packages too.
base_path=$(command -v "$VEK_BASE_PYTHON" || true)
if [ -z "$base_path" ] || dpkg -S "$(readlink -f "$base_path")" >/dev/null 2>&1; then
  debs+=(python3 python3-dev python3-venv python3-pip)
fi
missing=()
for p in "${debs[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"

if [ "$bench" -eq 1 ] && ! installed nginx-light; then
  # The benchmarks run nginx on loopback with their own configuration; the package must not start
  # a system web server. policy-rc.d answering 101 keeps the maintainer scripts from starting it.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    policy_made=1
  fi
  apt_install nginx-light
  # Nor start at the next boot.
  if command -v deb-systemd-helper >/dev/null 2>&1; then $SUDO deb-systemd-helper disable nginx.service >/dev/null 2>&1 || true; fi
  if command -v update-rc.d >/dev/null 2>&1; then $SUDO update-rc.d nginx disable >/dev/null 2>&1 || true; fi
fi

PY=$(vek_python)
if [ "$PY" = "$VEK_VENV/bin/python" ]; then
  base_real=$(readlink -f "$(command -v "$VEK_BASE_PYTHON")")
  venv_base=$(sed -n 's/^executable *= *//p' "$VEK_VENV/pyvenv.cfg" 2>/dev/null || true)
  # Made again when it is broken or belongs to another interpreter.
  if ! "$PY" -c '' >/dev/null 2>&1 || [ "$(readlink -f "$venv_base" 2>/dev/null)" != "$base_real" ]; then
    quiet "$VEK_BASE_PYTHON" -m venv --clear "$VEK_VENV"
  fi
fi

"$PY" - <<'PYEOF' || quiet "$PY" -m pip install -q --disable-pip-version-check "pybind11>=3" "scikit-build-core>=0.10" pytest
import importlib.metadata as md, sys
need = {"pybind11": 3, "scikit_build_core": 0, "pytest": 0}
for name, major in need.items():
    try:
        v = md.version(name)
    except md.PackageNotFoundError:
        sys.exit(1)
    if int(v.split(".")[0]) < major:
        sys.exit(1)
PYEOF
