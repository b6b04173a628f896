# Release agents are recorded on their way to the user-mode helper instead of run.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z19call_usermodehelperPKcPPcS2_i)
