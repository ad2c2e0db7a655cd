# Job counts matched to the machine, for the build and test scripts (sourced; defines kivsJobs).
# One job per core (nproc, which honours a CPU affinity such as taskset's), but no more than the
# memory available now holds: a compile of this tree takes up to about 1.8 GB at its peak and most
# take 0.5 to 1.2 GB, so without this a machine with many cores and little memory swaps or loses
# compilers to the OOM killer. KIVS_JOBS, when set, is the count.
#     kivsJobs [MB per job]    (default 1500)
kivsJobs() {
  if [ -n "${KIVS_JOBS:-}" ]; then
    echo "$KIVS_JOBS"
    return
  fi
  local perJobMb=${1:-1500} cores availableKb jobs
  cores=$(nproc)
  availableKb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)
  jobs=$cores
  if [ -n "$availableKb" ]; then
    jobs=$((availableKb / (perJobMb * 1024)))
    if [ "$jobs" -gt "$cores" ]; then jobs=$cores; fi
  fi
  if [ "$jobs" -lt 1 ]; then jobs=1; fi
  echo "$jobs"
}
