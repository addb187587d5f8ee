# shellcheck shell=bash
# Sourced by the other scripts: how many jobs builds and tests run, and how
# to run a command as root.
#   HMEM_JOBS=N   run N jobs (default: one per processor online)

# Jobs for cmake --build and ctest.
# shellcheck disable=SC2034  # read by the scripts that source this one
hmem_jobs="${HMEM_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# Runs its arguments as root: directly when already root, through sudo
# otherwise.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}
