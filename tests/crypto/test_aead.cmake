# OpenSSL's AES-GCM, AES-CCM, AES-CTR and AES-CBC are the independent
# implementations the AEAD templates are held against.
find_library(ZELVO_LIBCRYPTO_I386 NAMES crypto PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBCRYPTO_I386})
