# Adds its own exports to the kernel's export table: one program, one table.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
include(${CMAKE_SOURCE_DIR}/tests/arch/ppc_objects.cmake)
set(_objs ${CMAKE_SOURCE_DIR}/tests/kernel/module/objects)
zelvo_ppc_test_objects(${ZELVO_TEST_TARGET}
  mod_hello=${_objs}/mod_hello.cpp
  mod_user=${_objs}/mod_user.cpp
  mod_second=${_objs}/mod_second.cpp
  mod_both=${_objs}/mod_both.cpp
  mod_ns_user=${_objs}/mod_ns_user.cpp
  mod_ns_importer=${_objs}/mod_ns_importer.cpp
  mod_unknown=${_objs}/mod_unknown.cpp
  mod_dupexport=${_objs}/mod_dupexport.cpp
  mod_permanent=${_objs}/mod_permanent.cpp
  mod_two_modinfo=${_objs}/mod_two_modinfo.S)
