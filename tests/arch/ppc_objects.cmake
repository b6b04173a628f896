# PowerPC objects for the relocation and fix-up tests, made by clang at
# test-build time: zelvo_ppc_test_objects(target name=source ...) compiles
# each source for the target and hands the test its path as OBJ_<NAME>.
# Assembly and C++ see the image's include directories and flags; the
# compiler's dependency file rebuilds an object when a header it uses changes.
find_program(ZELVO_PPC_CLANG NAMES clang clang-14 REQUIRED)
find_program(ZELVO_PPC_CLANGXX NAMES clang++ clang++-14 REQUIRED)

function(zelvo_ppc_test_objects target)
  set(_outdir ${CMAKE_BINARY_DIR}/tests/arch/objects)
  foreach(spec IN LISTS ARGN)
    string(REPLACE "=" ";" _pair ${spec})
    list(GET _pair 0 _name)
    list(GET _pair 1 _src)
    set(_out ${_outdir}/${_name}.o)
    set(_flags --target=powerpc-unknown-none-elf -mcpu=e500 -msoft-float
      -I${CMAKE_SOURCE_DIR}/arch/powerpc/include -I${CMAKE_SOURCE_DIR}/include
      -D__KERNEL__=1 -DZELVO_TARGET_BUILD=1)
    if(_src MATCHES "\\.S$")
      set(_cc ${ZELVO_PPC_CLANG})
      list(APPEND _flags -D__ASSEMBLY__)
    else()
      set(_cc ${ZELVO_PPC_CLANGXX})
      list(APPEND _flags -std=gnu++20 -O2 -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti
        -fno-pic -fno-asynchronous-unwind-tables)
    endif()
    if(NOT TARGET zelvo_ppc_obj_${_name})
      add_custom_command(OUTPUT ${_out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_outdir}
        COMMAND ${_cc} ${_flags} -MD -MF ${_out}.d -c ${_src} -o ${_out}
        DEPENDS ${_src} DEPFILE ${_out}.d VERBATIM)
      add_custom_target(zelvo_ppc_obj_${_name} DEPENDS ${_out})
    endif()
    add_dependencies(${target} zelvo_ppc_obj_${_name})
    string(TOUPPER ${_name} _up)
    target_compile_definitions(${target} PRIVATE OBJ_${_up}="${_out}")
  endforeach()
endfunction()
