#!/usr/bin/env bash
# A long fuzz round: 10,000 hostile calls per entry point (the suite runs 200).
set -euo pipefail
cd "$(dirname "$0")/.."
QUELVAR_FUZZ_EXAMPLES="${QUELVAR_FUZZ_EXAMPLES:-10000}" .venv/bin/python -m pytest -q tests/test_fuzz.py "$@"
