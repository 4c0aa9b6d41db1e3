# The engine's namespace tests use the project's one rig (scripts/lib/nsrig.sh): source this,
# then call rig_init. Namespaces are named by the run and removed on every exit path, also those
# made in a subshell (A=$(rig_ns a)), and what a killed earlier run left is removed first.

set -euo pipefail
RIG_TAG=${RIG_TAG:-dev}
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/nsrig.sh"

skip() { rig_skip "$@"; }
fail() { rig_fail "$@"; }
