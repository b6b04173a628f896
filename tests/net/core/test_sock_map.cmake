# The test gives its own program checker (tests/support/kbpf_prog.h). Linked
# against the shared kernel it takes the checker's place; linked against the
# static archive, the archive's one must give way to it.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--allow-multiple-definition)
