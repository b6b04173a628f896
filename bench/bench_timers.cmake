# Timer benchmark: bench_timers. The timer wheel, the hrtimer queues and the
# bare timer queue are built a second time as the image compiles them, with
# libuv's timers as the independent reference; what they call outside
# themselves (clocks, softirqs, the tick device) is stubbed inside the
# benchmark.

find_library(ZELVO_BENCH_LIBUV NAMES uv PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

set(_tm_root ${CMAKE_CURRENT_LIST_DIR}/..)

zelvo_bench_kernel_library(zelvo_bench_timers
  ${_tm_root}/kernel/time/timer.cpp
  ${_tm_root}/kernel/time/hrtimer.cpp
  ${_tm_root}/lib/timerqueue.cpp
  ${_tm_root}/lib/rbtree.cpp
  ${_tm_root}/lib/find_bit.cpp
  ${_tm_root}/lib/hweight.cpp
  ${_tm_root}/lib/math/div64.cpp
  ${_tm_root}/bench/bench_support.cpp)

zelvo_add_benchmark(bench_timers
  SOURCES ${_tm_root}/bench/bench_timers.cpp ${_tm_root}/bench/bench_timers_ref.cpp
  LIBRARIES zelvo_bench_timers ${ZELVO_BENCH_LIBUV})
target_include_directories(bench_timers PRIVATE ${ZELVO_INCLUDE_DIRS})
target_compile_definitions(bench_timers PRIVATE ZELVO_HOST_BUILD=1 __KERNEL__=1)
