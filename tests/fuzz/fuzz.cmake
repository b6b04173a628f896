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
    target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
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
add_custom_target(fuzz_targets DEPENDS ${_fuzz_targets})
