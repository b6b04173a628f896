# Order-0 page allocation and freeing through the per-CPU lists, straight
# through the buddy lists, and with glibc's aligned_alloc, in one run (host
# only, not a test): bench_page_alloc. The allocator stands on most of the
# kernel (log, locks, slab, boot memory), so the whole kernel library is
# built a second time as the image compiles it: -O2, the kernel's dialect
# flags, no sanitizers.

find_library(ZELVO_BENCHMARK_I386 NAMES benchmark PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
if(NOT ZELVO_BENCHMARK_I386)
  message(WARNING "32-bit Google Benchmark not found (libbenchmark-dev:i386): bench_page_alloc skipped")
  return()
endif()
find_package(Threads REQUIRED)

set(_pa_base -m32 -funsigned-char)

# _portable and _archhost are the host library's sources (cmake/host.cmake).
add_library(zelvo_bench_kernel_all STATIC ${_portable} ${_archhost})
target_include_directories(zelvo_bench_kernel_all PUBLIC ${ZELVO_INCLUDE_DIRS}
  ${CMAKE_SOURCE_DIR}/arch/powerpc/include)
target_compile_definitions(zelvo_bench_kernel_all PUBLIC ZELVO_HOST_BUILD=1 __KERNEL__=1)
foreach(_dep IN LISTS ZELVO_DEP_LIBS)
  target_include_directories(zelvo_bench_kernel_all PUBLIC $<TARGET_PROPERTY:${_dep},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
set_target_properties(zelvo_bench_kernel_all PROPERTIES COMPILE_OPTIONS "${_pa_base};-O2")

add_executable(bench_page_alloc ${CMAKE_SOURCE_DIR}/bench/bench_page_alloc.cpp)
set_target_properties(bench_page_alloc PROPERTIES
  COMPILE_OPTIONS "${_pa_base};-O2"
  LINK_OPTIONS "-m32")
target_link_libraries(bench_page_alloc PRIVATE zelvo_bench_kernel_all ${ZELVO_BENCHMARK_I386} Threads::Threads)
