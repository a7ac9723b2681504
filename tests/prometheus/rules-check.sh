#!/usr/bin/env bash
# The alerting rules shipped with the package (scripts/prometheus/vantrel-rules.yml): promtool checks
# them and runs their unit tests (vantrel-rules-test.yml: every rule fires on its recorded series
# when it should, not before, and never on a healthy site's). Skipped (77) without promtool.
# Usage: rules-check.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v promtool >/dev/null || { echo "rules-check: SKIP: promtool is not installed"; exit 77; }
promtool check rules "$here/../../scripts/prometheus/vantrel-rules.yml"
promtool test rules "$here/vantrel-rules-test.yml"
echo "rules-check: OK"
