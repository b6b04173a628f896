# The random generator's output paths against libsodium's ChaCha20 stream in
# one run: bench_random. The generator stands on most of the kernel, so the
# whole kernel library is linked, booted as the host tests boot it.

find_library(ZELVO_BENCH_SODIUM NAMES sodium PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

zelvo_add_benchmark(bench_random
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_random.cpp
  LIBRARIES zelvo_bench_core_boot ${ZELVO_BENCH_SODIUM})
