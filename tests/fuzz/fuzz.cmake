# Fuzz targets: tests/fuzz/fuzz_<name>.cpp each give LLVMFuzzerTestOneInput
# for one parser of outside input and check its invariants after every call.
# They are built from the same sources as the host tests, in two ways:
# - in the host test tree (g++) with a replay driver, and ctest runs each
#   once over its seed corpus tests/fuzz/corpus/<name>/ (the regression);
# - in the fuzz tree (ZELVO_FUZZ=ON, clang with libFuzzer, `make fuzz`),
#   where every object is built with coverage instrumentation; `make test`
#   builds its targets too, replays each corpus with them and fuzzes each
#   target for ZELVO_FUZZ_SHORT_S seconds from its seeds alone, side by
#   side (label fuzz, the tree's only tests that are built): a fault found
#   that fast fails the test named after its target, its input kept under
#   tests/fuzz/crashes/<name>/. `make fuzz` is for long runs.
option(ZELVO_FUZZ "Build the fuzz targets with libFuzzer (clang only)" OFF)
set(ZELVO_FUZZ_SHORT_S 10 CACHE STRING "Seconds each fuzz target runs in make test's short run")
if(ZELVO_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ZELVO_FUZZ needs clang (libFuzzer)")
endif()

# In the fuzz tree every input passes through the leak check
# (leak_check.cpp), which reports a harness that keeps kernel memory it
# made for earlier inputs before the kernel runs out of it.
if(ZELVO_FUZZ)
  add_library(zelvo_fuzz_leak_check OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzz/leak_check.cpp)
  # Its branches (a sample due or not) are no coverage of the target's.
  target_compile_options(zelvo_fuzz_leak_check PRIVATE -O1 -g -fno-sanitize=fuzzer-no-link)
  target_link_libraries(zelvo_fuzz_leak_check PRIVATE zelvo_test_support)
endif()

# Targets whose short fuzzing run is held back while a fault it finds is
# open (none now); their corpus replay still runs.
set(ZELVO_FUZZ_SHORT_HELD)
file(GLOB _fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
list(SORT _fuzz_sources)
set(_fuzz_targets)
foreach(src IN LISTS _fuzz_sources)
  get_filename_component(_target ${src} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" _name ${_target})
  if(ZELVO_FUZZ)
    add_executable(${_target} ${src})
    target_link_options(${_target} PRIVATE -fsanitize=fuzzer -Wl,--wrap=LLVMFuzzerTestOneInput)
    target_link_libraries(${_target} PRIVATE zelvo_fuzz_leak_check)
  else()
    add_executable(${_target} ${src} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay.cpp)
  endif()
  target_compile_options(${_target} PRIVATE -O1 -g)
  target_link_libraries(${_target} PRIVATE zelvo_test_support)
  list(APPEND _fuzz_targets ${_target})
  # tests/fuzz/fuzz_<name>.cmake, when present, adds what the target alone
  # needs (an independent implementation to compare with).
  string(REGEX REPLACE "\\.cpp$" ".cmake" _extra "${src}")
  if(EXISTS ${_extra})
    set(ZELVO_FUZZ_TARGET ${_target})
    include(${_extra})
  endif()
  set(_corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${_name})
  if(ZELVO_FUZZ)
    # libFuzzer runs every input of the corpus once and stops; an input
    # that hangs fails in seconds.
    add_test(NAME ${_target}_corpus COMMAND ${_target} -runs=0 -timeout=10 ${_corpus})
  else()
    add_test(NAME ${_target}_corpus COMMAND ${_target} ${_corpus})
  endif()
  set_tests_properties(${_target}_corpus PROPERTIES TIMEOUT 300 LABELS fuzz
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  if(ZELVO_FUZZ AND NOT _name IN_LIST ZELVO_FUZZ_SHORT_HELD)
    # A working corpus of its own, emptied first, so that every run starts
    # from the seeds and takes the same short time.
    add_test(NAME ${_target}_short
      COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/fuzz.py --build ${CMAKE_BINARY_DIR}
        --work ${CMAKE_BINARY_DIR}/short --fresh --seconds ${ZELVO_FUZZ_SHORT_S} --jobs 1 ${_name})
    math(EXPR _short_timeout "${ZELVO_FUZZ_SHORT_S} + 120")
    set_tests_properties(${_target}_short PROPERTIES TIMEOUT ${_short_timeout} LABELS fuzz)
  endif()
endforeach()

# The leak check's own target, never fuzzed: a harness that keeps an object
# per input is reported as leaking, by the cache that grew; pages held at
# the bound pass, one page more is reported.
if(ZELVO_FUZZ)
  add_executable(fuzz_leak_check_test ${CMAKE_SOURCE_DIR}/tests/fuzz/leak_check_test.cpp)
  target_compile_options(fuzz_leak_check_test PRIVATE -O1 -g)
  target_link_options(fuzz_leak_check_test PRIVATE -fsanitize=fuzzer -Wl,--wrap=LLVMFuzzerTestOneInput)
  target_link_libraries(fuzz_leak_check_test PRIVATE zelvo_test_support zelvo_fuzz_leak_check)
  list(APPEND _fuzz_targets fuzz_leak_check_test)
  foreach(_mode leak hold=bound hold=bound+1)
    string(REGEX REPLACE "[=+]" "_" _case "${_mode}")
    add_test(NAME fuzz_leak_check_${_case}
      COMMAND fuzz_leak_check_test -runs=30000 -seed=1 -close_fd_mask=1)
    set_tests_properties(fuzz_leak_check_${_case} PROPERTIES TIMEOUT 120 LABELS fuzz
      ENVIRONMENT "ZELVO_LEAK_MODE=${_mode};ASAN_OPTIONS=detect_leaks=0")
  endforeach()
  set_tests_properties(fuzz_leak_check_leak PROPERTIES
    PASS_REGULAR_EXPRESSION "harness leak: slab objects [0-9]+ -> [0-9]+, vmalloc pages [0-9]+ -> [0-9]+; grew most: \"leak_check_probe\" \\+")
  set_tests_properties(fuzz_leak_check_hold_bound PROPERTIES FAIL_REGULAR_EXPRESSION "harness leak")
  set_tests_properties(fuzz_leak_check_hold_bound_1 PROPERTIES
    PASS_REGULAR_EXPRESSION "harness leak: the kernel holds [0-9]+ pages \\([0-9]+ KiB\\) more than after input [0-9]+, 1 over the bound of [0-9]+ in 3 samples")
endif()
add_custom_target(fuzz_targets DEPENDS ${_fuzz_targets})
