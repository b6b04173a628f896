# The command-line test brings its own remote access, which wins on the link.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--allow-multiple-definition)
