#!/usr/bin/env bash
# Installs what quelvar needs on a fresh Debian machine (run as root) and builds it into
# the virtual environment .venv. Safe to run again: present packages are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build libtbb-dev libeigen3-dev libicu-dev libboost1.81-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
python3 -m venv --help >/dev/null 2>&1 || missing+=(python3-venv)
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q "${missing[@]}"
fi

[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/python -m pip install -q --disable-pip-version-check "numpy>=1.23" "pytest>=7"
QUELVAR_WERROR="${QUELVAR_WERROR:-OFF}" .venv/bin/python -m pip install -q --disable-pip-version-check .
