# The IPv4 identification hash against libsodium's SipHash-2-4 in one run:
# bench_ip_ident. __ip_select_ident stands on the kernel's core (its tables
# come from the page allocator and the random pool), so the whole kernel
# library is linked, booted as the host tests boot it.

find_library(ZELVO_BENCH_SODIUM NAMES sodium PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

zelvo_add_benchmark(bench_ip_ident
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_ip_ident.cpp
  LIBRARIES zelvo_bench_core_boot ${ZELVO_BENCH_SODIUM})
