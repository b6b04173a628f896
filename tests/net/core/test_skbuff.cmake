# Wraps kernel functions at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# The bulk calls the socket-buffer code makes on the head cache are seen on
# their way to the slab allocator.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z20kmem_cache_free_bulkP10kmem_cachejPPv
  -Wl,--wrap=_Z21kmem_cache_alloc_bulkP10kmem_cachejjPPv)
