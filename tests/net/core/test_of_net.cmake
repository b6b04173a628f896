# A test nvmem provider answers the cell lookups.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z17of_nvmem_cell_getP11device_nodePKc
  -Wl,--wrap=_Z15nvmem_cell_readP10nvmem_cellPj
  -Wl,--wrap=_Z14nvmem_cell_putP10nvmem_cell)
