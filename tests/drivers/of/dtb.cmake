# Device-tree test inputs: each fixture .dts beside the tests is compiled by
# dtc at build time, and the test program gets the .dtb paths as
# DTB_<NAME> definitions (DTB_QEMU is the project's own QEMU board tree).
find_program(ZELVO_DTC dtc REQUIRED)

function(zelvo_of_test_dtbs target)
  set(_outdir ${CMAKE_BINARY_DIR}/tests/drivers/of/dtb)
  set(_outs)
  foreach(name IN LISTS ARGN)
    if(name STREQUAL "qemu")
      set(_src ${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts/qemu-mpc8544ds.dts)
    elseif(name STREQUAL "deep")
      # 64 nested levels below the root: the walk's depth limit.
      set(_src ${_outdir}/deep.dts)
      if(NOT EXISTS ${_src})
        set(_text "/dts-v1/;\n/ {\n")
        set(_close "")
        foreach(i RANGE 1 64)
          string(APPEND _text "n${i} {\nlevel = <${i}>;\n")
          string(APPEND _close "};\n")
        endforeach()
        file(WRITE ${_src} "${_text}${_close}};\n")
      endif()
    elseif(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${name}.dts)
      # A fixture beside the test that asks for it.
      set(_src ${CMAKE_CURRENT_LIST_DIR}/${name}.dts)
    else()
      set(_src ${CMAKE_SOURCE_DIR}/tests/drivers/of/${name}.dts)
    endif()
    set(_out ${_outdir}/${name}.dtb)
    if(NOT TARGET zelvo_of_dtb_${name})
      add_custom_command(OUTPUT ${_out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_outdir}
        COMMAND ${ZELVO_DTC} -q -I dts -O dtb -o ${_out} ${_src}
        DEPENDS ${_src} VERBATIM)
      add_custom_target(zelvo_of_dtb_${name} DEPENDS ${_out})
    endif()
    add_dependencies(${target} zelvo_of_dtb_${name})
    string(TOUPPER ${name} _up)
    target_compile_definitions(${target} PRIVATE DTB_${_up}="${_out}")
  endforeach()
endfunction()
