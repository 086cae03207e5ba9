# Sourced by the scripts: which interpreter builds, installs and tests the module.
# PYTHON (default python3) names the base interpreter. pip may not install into an externally
# managed one (Debian's own python3), so the project's virtual environment .venv/ stands in for it.
VEK_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VEK_BASE_PYTHON=${PYTHON:-python3}
VEK_VENV="$VEK_REPO/.venv"

# True when the interpreter given is externally managed and not itself a virtual environment.
vek_externally_managed() {
  "$1" -c 'import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if sys.prefix == sys.base_prefix and os.path.isfile(marker) else 1)'
}

# Prints the interpreter to use; call it after scripts/setup.sh.
vek_python() {
  if vek_externally_managed "$VEK_BASE_PYTHON"; then
    echo "$VEK_VENV/bin/python"
  else
    command -v "$VEK_BASE_PYTHON"
  fi
}
