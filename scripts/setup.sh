#!/usr/bin/env bash
# Installs what a fresh machine lacks for building, testing and benchmarking; does nothing when all is there.
set -euo pipefail

debs=(build-essential cmake pkg-config libcurl4-openssl-dev libssl-dev libjsoncpp-dev uuid-dev
      libgtest-dev zlib1g-dev openssl curl nginx-light)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A cmake on PATH (for example from pip) serves as well as Debian's.
if command -v cmake >/dev/null 2>&1; then
  missing=("${missing[@]/cmake}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY=${PYTHON:-python3}
"$PY" - <<'PYEOF' || "$PY" -m pip install -q "pybind11>=3" "scikit-build-core>=0.10" pytest ninja
import importlib.metadata as md, sys
need = {"pybind11": 3, "scikit_build_core": 0, "pytest": 0, "ninja": 0}
for name, major in need.items():
    try:
        v = md.version(name)
    except md.PackageNotFoundError:
        sys.exit(1)
    if int(v.split(".")[0]) < major:
        sys.exit(1)
PYEOF
