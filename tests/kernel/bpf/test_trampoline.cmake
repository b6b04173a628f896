# The test gives its own processor hooks for trampolines and dispatchers,
# in place of the ones that refuse.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--allow-multiple-definition)
