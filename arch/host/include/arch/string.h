/*
 * Memory routines the host's architecture layer supplies instead of
 * lib/string.cpp: the block copy and fill through the processor's string
 * instructions (arch/host/lib/string.cpp), as the image has its own.
 */
#pragma once

#define __HAVE_ARCH_MEMCPY 1
#define __HAVE_ARCH_MEMSET 1
