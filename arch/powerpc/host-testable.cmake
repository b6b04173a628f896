# Files of the processor layer built into the host unit-test tree as well.
# Among host objects only these and the tests under tests/arch/ see
# arch/powerpc/include, searched after arch/host/include (cmake/host.cmake).
set(ZELVO_PPC_HOST_TESTABLE
  ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/cputable.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/dma-mask.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/prom.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/prom_hooks.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/setup-common.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/udbg_16550.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/legacy_serial.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/vdso.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/lib/checksum.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/lib/checksum_user.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/mm/cacheflush.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/mm/cam.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/mm/drmem.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/mm/init.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/mm/ioremap.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/mm/kup.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/mm/mmu_context.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/mm/pgtable.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/mm/pgtable_frag.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/mm/ram_resources.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/mm/tlb.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/mpic.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/mpic_timer.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/fsl_mpic_err.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/fsl_soc.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/platforms/85xx/common.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/platforms/85xx/br200-wp.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/platforms/85xx/ws-ap3715i.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/platforms/85xx/firebox_t10.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/platforms/85xx/red15w_rev1.cpp
  ${CMAKE_SOURCE_DIR}/arch/powerpc/platforms/85xx/tl_dad4900_v1.cpp)
