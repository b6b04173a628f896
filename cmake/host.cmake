# Host build: the kernel's portable code and arch/host as one static library,
# tested with GoogleTest under -m32 (ILP32, unsigned char, as on the target).

add_compile_options(-m32 -funsigned-char)
# Tests and their support take container_of of kernel records and of their
# own records that embed one (see ZELVO_KERNEL_CXX_FLAGS): fixed offsets,
# though not standard-layout.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-invalid-offsetof>)
# Every test program links most of the kernel with its debug information:
# compressed, a tree of a few hundred programs stays a few gigabytes smaller.
add_link_options(-m32 -Wl,--compress-debug-sections=zlib)
if(ZELVO_WERROR)
  add_link_options(-Wl,--fatal-warnings)
endif()
option(ZELVO_SANITIZE "Build host tests with ASan and UBSan" ON)
if(ZELVO_SANITIZE)
  set(ZELVO_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${ZELVO_SAN_FLAGS})
  add_link_options(${ZELVO_SAN_FLAGS})
endif()

# arch/host is the host's architecture layer and may call the C library;
# everything else is kernel code under the kernel's flags.
set(_portable ${ZELVO_KERNEL_SOURCES})
list(FILTER _portable EXCLUDE REGEX "/arch/host/")
set(_archhost ${ZELVO_KERNEL_SOURCES})
list(FILTER _archhost INCLUDE REGEX "/arch/host/")

# Processor-layer C++ that needs no assembly also runs on the host, over the
# simulated register file and hardware models of arch/host.
include(${CMAKE_SOURCE_DIR}/arch/powerpc/host-testable.cmake)
list(APPEND _portable ${ZELVO_PPC_HOST_TESTABLE})

# The kernel is compiled once; test programs link it as one shared library
# (a few hundred programs each carrying a copy of the whole kernel took
# over ten gigabytes per tree and most of the link time). A test that adds
# its own entries to the kernel's section tables (parameters, exports,
# start-up calls) must see them in the same table as the kernel's: its
# tests/.../test_foo.cmake asks for the static archive with
# zelvo_test_link_static(${ZELVO_TEST_TARGET}). The fuzz tree links
# statically throughout (libFuzzer's coverage counters per program).
if(ZELVO_FUZZ)
  set(ZELVO_HOST_SHARED OFF)
else()
  option(ZELVO_HOST_SHARED "Link host test programs against a shared kernel library" ON)
endif()
# The start-up switch table and the initcall array, laid out as in the image.
set(ZELVO_HOST_LDS ${CMAKE_SOURCE_DIR}/arch/host/kernel/host.lds)

add_library(zelvo_kernel_objects OBJECT ${_portable} ${_archhost})
# One architecture per build: <arch/...> means arch/host/include here.
target_include_directories(zelvo_kernel_objects PUBLIC ${ZELVO_INCLUDE_DIRS})
target_compile_definitions(zelvo_kernel_objects PUBLIC ZELVO_HOST_BUILD=1 __KERNEL__=1)
target_compile_options(zelvo_kernel_objects PRIVATE -O1 -g1)
# The dependencies' headers; their code is linked where the objects are.
foreach(_dep IN LISTS ZELVO_DEP_LIBS)
  target_include_directories(zelvo_kernel_objects PUBLIC
    $<TARGET_PROPERTY:${_dep},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
set_source_files_properties(${_portable} PROPERTIES COMPILE_OPTIONS
  "$<$<COMPILE_LANGUAGE:CXX>:${ZELVO_KERNEL_CXX_FLAGS}>;$<$<COMPILE_LANGUAGE:C>:${ZELVO_KERNEL_C_FLAGS}>")
# The processor layer's own code and its tests are the only host objects that
# see arch/powerpc's headers, and only after every other directory: arch/host's
# versions of the shared headers (simulated registers above all) win.
set(ZELVO_PPC_ON_HOST_INCLUDE -idirafter ${CMAKE_SOURCE_DIR}/arch/powerpc/include)
set_source_files_properties(${ZELVO_PPC_HOST_TESTABLE} PROPERTIES COMPILE_OPTIONS
  "$<$<COMPILE_LANGUAGE:CXX>:${ZELVO_KERNEL_CXX_FLAGS}>;${ZELVO_PPC_ON_HOST_INCLUDE}")

# The static archive (an object library linked directly hands its objects
# to the archive; its consumers get only its headers and definitions).
add_library(zelvo_kernel_static STATIC)
target_link_libraries(zelvo_kernel_static PUBLIC zelvo_kernel_objects ${ZELVO_DEP_LIBS})
target_link_options(zelvo_kernel_static INTERFACE -Wl,-T,${ZELVO_HOST_LDS})

if(ZELVO_HOST_SHARED)
  set_target_properties(zelvo_kernel_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  set(ZELVO_DEPS_PIC ON)
  add_library(zelvo_kernel SHARED)
  target_link_libraries(zelvo_kernel PUBLIC zelvo_kernel_objects PRIVATE ${ZELVO_DEP_LIBS})
  # The tables are laid out inside the library, where the kernel reads them.
  target_link_options(zelvo_kernel PRIVATE -Wl,-T,${ZELVO_HOST_LDS})
else()
  add_library(zelvo_kernel INTERFACE)
  target_link_libraries(zelvo_kernel INTERFACE zelvo_kernel_static)
endif()

# GoogleTest for -m32: Debian's :i386 package, else built from /usr/src.
find_library(ZELVO_GTEST NAMES gtest PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
if(NOT ZELVO_GTEST)
  message(FATAL_ERROR "32-bit GoogleTest not found: run scripts/setup.sh (libgtest-dev:i386)")
endif()
find_package(Threads REQUIRED)

enable_testing()

# Test support shared by all test programs (fixtures, log capture).
file(GLOB_RECURSE _support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp
  ${CMAKE_SOURCE_DIR}/tests/sim/*.cpp)
# The test programs' main (GoogleTest's, with the check that fails a test on
# a kernel warning it does not expect: tests/support/kwarn.h) is a library
# of its own: fuzz targets link the support but bring their own main.
set(ZELVO_TEST_MAIN_SOURCE ${CMAKE_SOURCE_DIR}/tests/support/ktest_main.cpp)
list(REMOVE_ITEM _support ${ZELVO_TEST_MAIN_SOURCE})
# The support's own tests are test programs (tests/support/test_kwarn.cpp).
list(FILTER _support EXCLUDE REGEX "/tests/support/test_[^/]*\\.cpp$")
if(_support)
  add_library(zelvo_test_support STATIC ${_support})
  target_compile_options(zelvo_test_support PRIVATE -O1 -g1)
  set(_scope PUBLIC)
else()
  add_library(zelvo_test_support INTERFACE)
  set(_scope INTERFACE)
endif()
target_include_directories(zelvo_test_support ${_scope} ${CMAKE_SOURCE_DIR}/tests)
# After the kernel: a test that calls a dependency's function the kernel
# never calls (an encoder beside the kernel's decoder) takes it from there.
target_link_libraries(zelvo_test_support ${_scope} zelvo_kernel ${ZELVO_DEP_LIBS} ${ZELVO_GTEST} Threads::Threads)
# The same support for a test program linked with the static archive.
if(ZELVO_HOST_SHARED AND _support)
  add_library(zelvo_test_support_static STATIC ${_support})
  target_compile_options(zelvo_test_support_static PRIVATE -O1 -g1)
  target_include_directories(zelvo_test_support_static PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(zelvo_test_support_static PUBLIC zelvo_kernel_static ${ZELVO_GTEST} Threads::Threads)
elseif(ZELVO_HOST_SHARED)
  add_library(zelvo_test_support_static INTERFACE)
  target_include_directories(zelvo_test_support_static INTERFACE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(zelvo_test_support_static INTERFACE zelvo_kernel_static ${ZELVO_GTEST} Threads::Threads)
endif()
add_library(zelvo_test_main STATIC ${ZELVO_TEST_MAIN_SOURCE})
target_compile_options(zelvo_test_main PRIVATE -O1 -g1)
target_include_directories(zelvo_test_main PRIVATE ${CMAKE_SOURCE_DIR}/tests)
# zelvo_test_link_static(target): the test program links the kernel's
# static archive instead of the shared library, so that section tables it
# adds to (parameters, exports, start-up calls) are the kernel's own.
function(zelvo_test_link_static target)
  if(ZELVO_HOST_SHARED)
    set_property(TARGET ${target} PROPERTY LINK_LIBRARIES
      zelvo_test_main zelvo_test_support_static ${ZELVO_GTEST})
  endif()
endfunction()

# One test program per test file: tests/lib/test_rbtree.cpp -> test_lib_rbtree.
file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*/test_*.cpp)
foreach(t IN LISTS _tests)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/tests ${t})
  string(REGEX REPLACE "\\.cpp$" "" _name "${_rel}")
  string(REPLACE "/test_" "_" _name "${_name}")
  string(REPLACE "/" "_" _name "${_name}")
  set(_name "test_${_name}")
  add_executable(${_name} ${t})
  target_compile_options(${_name} PRIVATE -O1 -g1)
  if(_rel MATCHES "^arch/")
    target_compile_options(${_name} PRIVATE ${ZELVO_PPC_ON_HOST_INCLUDE})
  endif()
  target_link_libraries(${_name} PRIVATE zelvo_test_main zelvo_test_support ${ZELVO_GTEST})
  add_test(NAME ${_name} COMMAND ${_name} --gtest_brief=1)
  # tests/lib/test_foo.cmake, when present, adds what test_lib_foo alone
  # needs (an independent library to compare against, a generated input).
  string(REGEX REPLACE "\\.cpp$" ".cmake" _extra "${t}")
  if(EXISTS ${_extra})
    set(ZELVO_TEST_TARGET ${_name})
    include(${_extra})
  endif()
  set_tests_properties(${_name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endforeach()

# No host object outside the processor layer and its tests may include an
# arch/powerpc header, directly or through another header: the compiler's
# own dependency records of the finished build are the evidence.
if(CMAKE_GENERATOR MATCHES "Ninja")
  add_test(NAME host_arch_headers
    COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check-host-arch-headers.py
      --source ${CMAKE_SOURCE_DIR} --build ${CMAKE_BINARY_DIR} --ninja ${CMAKE_MAKE_PROGRAM})
endif()

# README.md: its two lengths, and every path of the tree it names exists.
add_test(NAME readme COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/test_readme.py
  --source ${CMAKE_SOURCE_DIR} --build ${CMAKE_BINARY_DIR}/..)

# Benchmarks: each bench/*.cmake builds its programs (bench/bench.cmake,
# first, what they share); each program's short smoke run is a test.
file(GLOB _bench_rules CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cmake)
list(SORT _bench_rules)
foreach(_rule IN LISTS _bench_rules)
  include(${_rule})
endforeach()

# Fuzz targets of the parsers of outside input (tests/fuzz).
include(${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz.cmake)
