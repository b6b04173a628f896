/*
 * Freestanding stand-in for <inttypes.h>: the fixed-width types are all the
 * third-party headers want of it (<lzma.h> includes it when <stdint.h> was
 * not included first).
 */
#ifndef ZELVO_DEPS_INTTYPES_H
#define ZELVO_DEPS_INTTYPES_H

#include <stdint.h>

#endif
