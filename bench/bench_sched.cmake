# Scheduler benchmark: bench_sched. A task switch
# round trip through wake-up and schedule beside a swapcontext ping-pong,
# the EEVDF pick beside a linear scan, the sleeping locks' uncontended pairs
# beside a bare compare-and-swap pair, and a completion round trip. The
# scheduler's and the locks' sources and the host's task switch are built a
# second time as the image compiles them; the services around them come
# from the benchmark itself.

set(_sc_root ${CMAKE_CURRENT_LIST_DIR}/..)

zelvo_bench_kernel_library(zelvo_bench_sched
  ${_sc_root}/kernel/sched/core.cpp
  ${_sc_root}/kernel/sched/fair.cpp
  ${_sc_root}/kernel/sched/idle.cpp
  ${_sc_root}/kernel/sched/rt.cpp
  ${_sc_root}/kernel/sched/deadline.cpp
  ${_sc_root}/kernel/sched/clock.cpp
  ${_sc_root}/kernel/sched/loadavg.cpp
  ${_sc_root}/kernel/sched/group.cpp
  ${_sc_root}/kernel/sched/bandwidth.cpp
  ${_sc_root}/kernel/sched/cputime.cpp
  ${_sc_root}/kernel/sched/cpuacct.cpp
  ${_sc_root}/kernel/sched/debug.cpp
  ${_sc_root}/kernel/sched/wait.cpp
  ${_sc_root}/kernel/sched/wait_bit.cpp
  ${_sc_root}/kernel/sched/swait.cpp
  ${_sc_root}/kernel/sched/completion.cpp
  ${_sc_root}/kernel/locking/mutex.cpp
  ${_sc_root}/kernel/locking/semaphore.cpp
  ${_sc_root}/lib/atomic64.cpp
  ${_sc_root}/lib/rbtree.cpp
  ${_sc_root}/lib/math/div64.cpp
  ${_sc_root}/lib/parse_integer.cpp
  ${_sc_root}/lib/ctype.cpp
  ${_sc_root}/bench/bench_support.cpp)

# The host's task switch: its own layer, built as arch/host is.
add_library(zelvo_bench_sched_arch STATIC
  ${_sc_root}/arch/host/kernel/process.cpp
  ${_sc_root}/arch/host/kernel/switch.S
  ${_sc_root}/arch/host/kernel/current.cpp)
target_include_directories(zelvo_bench_sched_arch PUBLIC ${ZELVO_INCLUDE_DIRS})
target_compile_definitions(zelvo_bench_sched_arch PUBLIC ZELVO_HOST_BUILD=1 __KERNEL__=1)
set_target_properties(zelvo_bench_sched_arch PROPERTIES COMPILE_OPTIONS "${ZELVO_BENCH_BASE};-O2")

zelvo_add_benchmark(bench_sched
  SOURCES ${_sc_root}/bench/bench_sched.cpp
  LIBRARIES zelvo_bench_sched zelvo_bench_sched_arch zelvo_bench_sched)
