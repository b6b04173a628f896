/*
 * Memory routines the architecture supplies instead of lib/string.cpp:
 * the block copy and fill in assembly, patched for cache-line operations
 * once the caches are on (arch/powerpc/lib/copy_32.S).
 */
#pragma once

#define __HAVE_ARCH_MEMCPY 1
#define __HAVE_ARCH_MEMSET 1
