# Dependencies (zlib, zstd, liblzma, the LZMA SDK, libfdt), built from the
# sources scripts/setup.sh fetched into the dependency cache.
set(ZELVO_DEP_LIBS)
