# Timer benchmark (host only, not a test): bench_timers. The timer wheel and
# the hrtimer queues are built a second time as the image compiles them
# (-O2, the kernel's dialect flags, no sanitizers), with the library's timer
# queue as the reference; what they call outside themselves (clocks,
# softirqs, the tick device) is stubbed inside the benchmark.

find_library(ZELVO_BENCHMARK_I386 NAMES benchmark PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
if(NOT ZELVO_BENCHMARK_I386)
  message(WARNING "32-bit Google Benchmark not found (libbenchmark-dev:i386): bench_timers skipped")
  return()
endif()
find_package(Threads REQUIRED)

set(_tm_root ${CMAKE_CURRENT_LIST_DIR}/..)
set(_tm_base -m32 -funsigned-char)

add_library(zelvo_bench_timers STATIC
  ${_tm_root}/kernel/time/timer.cpp
  ${_tm_root}/kernel/time/hrtimer.cpp
  ${_tm_root}/lib/timerqueue.cpp
  ${_tm_root}/lib/rbtree.cpp
  ${_tm_root}/lib/find_bit.cpp
  ${_tm_root}/lib/hweight.cpp
  ${_tm_root}/lib/math/div64.cpp
  ${_tm_root}/bench/bench_support.cpp)
target_include_directories(zelvo_bench_timers PUBLIC ${ZELVO_INCLUDE_DIRS})
target_compile_definitions(zelvo_bench_timers PUBLIC ZELVO_HOST_BUILD=1 __KERNEL__=1)
set_target_properties(zelvo_bench_timers PROPERTIES
  COMPILE_OPTIONS "${_tm_base};${ZELVO_KERNEL_CXX_FLAGS};-O2")

add_executable(bench_timers ${_tm_root}/bench/bench_timers.cpp)
target_include_directories(bench_timers PRIVATE ${ZELVO_INCLUDE_DIRS})
target_compile_definitions(bench_timers PRIVATE ZELVO_HOST_BUILD=1 __KERNEL__=1)
set_target_properties(bench_timers PROPERTIES
  COMPILE_OPTIONS "${_tm_base};-O2"
  LINK_OPTIONS "-m32")
target_link_libraries(bench_timers PRIVATE zelvo_bench_timers ${ZELVO_BENCHMARK_I386} Threads::Threads)
