# Dependencies (zlib, zstd, liblzma, the LZMA SDK, libfdt), built from the
# sources scripts/fetch-deps.sh fetched into the dependency cache, as static
# libraries of this tree: for the host with the host's flags and C library,
# for the image freestanding, with the stand-in headers of
# cmake/deps-include/libc and the kernel's own memory and string routines.
#
# Kernel code includes each library's public header (<zlib.h>, <zstd.h>,
# <lzma.h>, <LzmaDec.h>, <LzmaEnc.h>, <libfdt.h>) from a view of copies under
# the build tree; linking ${ZELVO_DEP_LIBS} brings the view along.
#
# A host test or benchmark that compares with the host's own zlib sets the
# target property ZELVO_HOST_ZLIB: our zlib's header then stays off its
# include path (our symbols carry the z_ prefix, so both link side by side).

if(NOT ZELVO_DEPS_CACHE)
  if(NOT "$ENV{ZELVO_DEPS_CACHE}" STREQUAL "")
    set(_cache "$ENV{ZELVO_DEPS_CACHE}")
  elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_cache "$ENV{XDG_CACHE_HOME}/zelvo/deps")
  else()
    set(_cache "$ENV{HOME}/.cache/zelvo/deps")
  endif()
  set(ZELVO_DEPS_CACHE "${_cache}" CACHE PATH "Dependency sources fetched by scripts/fetch-deps.sh")
endif()

foreach(_dep zlib zstd xz lzma-sdk dtc)
  set(_stamp ${ZELVO_DEPS_CACHE}/${_dep}/.zelvo-source)
  if(NOT EXISTS ${_stamp})
    message(FATAL_ERROR "Dependency sources missing (${ZELVO_DEPS_CACHE}/${_dep}): run scripts/setup.sh")
  endif()
  # A refetch (new version) configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_stamp})
endforeach()

set(ZELVO_DEP_LIBS zelvo_zlib zelvo_zstd zelvo_xz zelvo_lzmasdk zelvo_fdt)

set(_deps_inc ${CMAKE_SOURCE_DIR}/cmake/deps-include)
set(_zlib_src ${ZELVO_DEPS_CACHE}/zlib)
set(_zstd_src ${ZELVO_DEPS_CACHE}/zstd/lib)
set(_xz_src ${ZELVO_DEPS_CACHE}/xz/src)
set(_sdk_src ${ZELVO_DEPS_CACHE}/lzma-sdk)
set(_fdt_src ${ZELVO_DEPS_CACHE}/dtc/libfdt)

# --- the kernel's view of the public headers ------------------------------

set(ZELVO_DEPS_VIEW ${CMAKE_BINARY_DIR}/deps/include)

function(_zelvo_deps_view subdir)
  foreach(f IN LISTS ARGN)
    get_filename_component(_name ${f} NAME)
    configure_file(${f} ${ZELVO_DEPS_VIEW}/${subdir}/${_name} COPYONLY)
  endforeach()
endfunction()

_zelvo_deps_view(zlib ${_zlib_src}/zlib.h)
configure_file(${_deps_inc}/view/zconf.h.in ${ZELVO_DEPS_VIEW}/zlib/zconf.h @ONLY)
_zelvo_deps_view(zstd ${_zstd_src}/zstd.h ${_zstd_src}/zstd_errors.h)
file(GLOB _lzma_api ${_xz_src}/liblzma/api/lzma/*.h)
_zelvo_deps_view(xz ${_xz_src}/liblzma/api/lzma.h)
_zelvo_deps_view(xz/lzma ${_lzma_api})
_zelvo_deps_view(lzma-sdk ${_sdk_src}/LzmaDec.h ${_sdk_src}/LzmaEnc.h ${_sdk_src}/Types.h)
_zelvo_deps_view(fdt ${_fdt_src}/libfdt.h ${_fdt_src}/fdt.h ${_deps_inc}/view/libfdt_env.h)
if(ZELVO_ARCH STREQUAL "powerpc")
  # <lzma.h> falls back on <inttypes.h>, which a freestanding tree lacks.
  _zelvo_deps_view(xz ${_deps_inc}/libc/inttypes.h)
endif()

# --- the libraries --------------------------------------------------------

# Built without the C library, zlib would copy its window and stored blocks
# a byte at a time: its copies, fills and compares go to the kernel's own
# routines instead, declared by the <string.h> each tree gives it.
set(ZELVO_ZLIB_DEFINES Z_SOLO Z_PREFIX HAVE_MEMCPY)
set(ZELVO_ZLIB_OPTIONS -include string.h -O3)
set(_zlib_sources adler32.c crc32.c deflate.c infback.c inffast.c inflate.c inftrees.c
  trees.c zutil.c)
list(TRANSFORM _zlib_sources PREPEND ${_zlib_src}/)

set(_zstd_sources
  common/debug.c common/entropy_common.c common/error_private.c common/fse_decompress.c
  common/xxhash.c common/zstd_common.c
  compress/fse_compress.c compress/hist.c compress/huf_compress.c compress/zstd_compress.c
  compress/zstd_compress_literals.c compress/zstd_compress_sequences.c
  compress/zstd_compress_superblock.c compress/zstd_double_fast.c compress/zstd_fast.c
  compress/zstd_lazy.c compress/zstd_ldm.c compress/zstd_opt.c
  decompress/huf_decompress.c decompress/zstd_ddict.c decompress/zstd_decompress.c
  decompress/zstd_decompress_block.c)
list(TRANSFORM _zstd_sources PREPEND ${_zstd_src}/)

# The .xz decoders: streams, blocks, index, the filters and checks they use.
set(_xz_sources
  common/common.c common/block_util.c common/filter_common.c common/stream_flags_common.c
  common/vli_size.c common/alone_decoder.c common/auto_decoder.c
  common/block_buffer_decoder.c common/block_decoder.c common/block_header_decoder.c
  common/filter_buffer_decoder.c common/filter_decoder.c common/filter_flags_decoder.c
  common/index.c common/index_decoder.c common/index_hash.c common/stream_buffer_decoder.c
  common/stream_decoder.c common/stream_flags_decoder.c common/vli_decoder.c
  check/check.c check/crc32_fast.c check/crc32_table.c check/crc64_fast.c
  check/crc64_table.c check/sha256.c
  lz/lz_decoder.c lzma/lzma_decoder.c lzma/lzma2_decoder.c
  delta/delta_common.c delta/delta_decoder.c
  simple/simple_coder.c simple/simple_decoder.c simple/x86.c simple/powerpc.c simple/ia64.c
  simple/arm.c simple/armthumb.c simple/arm64.c simple/sparc.c)
list(TRANSFORM _xz_sources PREPEND ${_xz_src}/liblzma/)

set(_sdk_sources ${_sdk_src}/LzmaDec.c ${_sdk_src}/LzmaEnc.c ${_sdk_src}/LzFind.c)

set(_fdt_sources fdt.c fdt_addresses.c fdt_check.c fdt_empty_tree.c fdt_overlay.c fdt_ro.c
  fdt_rw.c fdt_strerror.c fdt_sw.c fdt_wip.c)
list(TRANSFORM _fdt_sources PREPEND ${_fdt_src}/)

# _zelvo_dep_library(name SOURCES... INCLUDES... DEFINES... VIEW dir)
function(_zelvo_dep_library name)
  cmake_parse_arguments(D "" "VIEW" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  add_library(${name} STATIC ${D_SOURCES})
  set_target_properties(${name} PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
  target_include_directories(${name} PRIVATE ${D_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${D_DEFINES})
  # Third-party code: its warnings are not ours to fix.
  target_compile_options(${name} PRIVATE -O2 -w)
  # Linked into the host's shared kernel library.
  if(ZELVO_DEPS_PIC)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  if(ZELVO_ARCH STREQUAL "powerpc")
    target_include_directories(${name} BEFORE PRIVATE ${_deps_inc}/libc)
    target_compile_options(${name} PRIVATE ${ZELVO_KERNEL_C_FLAGS} -g)
  endif()
  if(D_VIEW)
    target_include_directories(${name} INTERFACE ${D_VIEW})
  endif()
endfunction()

# Created once the tree's own file has run: the host's add_compile_options
# (-m32, the sanitizers) then apply to these libraries as well.
function(_zelvo_deps_add_libraries)
  _zelvo_dep_library(zelvo_zlib SOURCES ${_zlib_sources} INCLUDES ${_zlib_src}
    DEFINES ${ZELVO_ZLIB_DEFINES})
  target_compile_options(zelvo_zlib PRIVATE ${ZELVO_ZLIB_OPTIONS})
  # Kept off the include path of a target that uses the host's zlib.
  set_target_properties(zelvo_zlib PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:ZELVO_HOST_ZLIB>>>:${ZELVO_DEPS_VIEW}/zlib>")

  _zelvo_dep_library(zelvo_zstd SOURCES ${_zstd_sources}
    INCLUDES ${_zstd_src} ${_zstd_src}/common
    DEFINES ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0
    VIEW ${ZELVO_DEPS_VIEW}/zstd)

  # The kernel's liblzma checks its headers and blocks with the kernel's
  # CRC-32 (lib/xz_dec.cpp), the one every flash format uses; the
  # benchmarks' copy (bench.cmake) keeps liblzma's own as the reference.
  set(_xz_kernel_sources ${_xz_sources})
  list(FILTER _xz_kernel_sources EXCLUDE REGEX "/check/crc32_(fast|table)\\.c$")
  _zelvo_dep_library(zelvo_xz SOURCES ${_xz_kernel_sources}
    INCLUDES ${_deps_inc}/xz ${_xz_src}/liblzma/api ${_xz_src}/liblzma/common
      ${_xz_src}/liblzma/check ${_xz_src}/liblzma/lz ${_xz_src}/liblzma/rangecoder
      ${_xz_src}/liblzma/lzma ${_xz_src}/liblzma/delta ${_xz_src}/liblzma/simple
      ${_xz_src}/common
    DEFINES HAVE_CONFIG_H TUKLIB_SYMBOL_PREFIX=lzma_ LZMA_API_STATIC lzma_crc32=zelvo_xz_crc32
    VIEW ${ZELVO_DEPS_VIEW}/xz)

  _zelvo_dep_library(zelvo_lzmasdk SOURCES ${_sdk_sources} INCLUDES ${_sdk_src}
    DEFINES _7ZIP_ST VIEW ${ZELVO_DEPS_VIEW}/lzma-sdk)
  # The match finder indexes back from a pointer by an int minus a UInt32,
  # which with 32-bit ints wraps the offset to the right address: by design,
  # not a fault the pointer-overflow check of the host trees should stop.
  if(NOT ZELVO_ARCH STREQUAL "powerpc")
    target_compile_options(zelvo_lzmasdk PRIVATE -fno-sanitize=pointer-overflow)
  endif()

  _zelvo_dep_library(zelvo_fdt SOURCES ${_fdt_sources} INCLUDES ${_fdt_src}
    VIEW ${ZELVO_DEPS_VIEW}/fdt)
endfunction()
cmake_language(DEFER CALL _zelvo_deps_add_libraries)
