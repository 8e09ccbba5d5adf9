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

pip_install() { "$1" -m pip install -q --disable-pip-version-check "${@:2}"; }

[ -x .venv/bin/python ] || python3 -m venv .venv
pip_install .venv/bin/python "numpy>=1.23" "pytest>=7" "hypothesis>=6"
# One wheel, so that every environment that tests it runs the same binary.
rm -rf dist
QUELVAR_WERROR="${QUELVAR_WERROR:-OFF}" .venv/bin/python -m pip wheel -q --disable-pip-version-check \
    --no-deps -w dist .
pip_install .venv/bin/python --force-reinstall --no-deps dist/quelvar-*.whl
