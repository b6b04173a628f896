/*
 * The integer names of asm/types.h and the byte-order-tagged ones the
 * network records use (the tag documents the order; the type is plain).
 */
#ifndef ZELVO_USERLAND_LINUX_TYPES_H
#define ZELVO_USERLAND_LINUX_TYPES_H

#include "../asm/types.h"

typedef __u16 __be16;
typedef __u32 __be32;
typedef __u16 __le16;
typedef __u32 __le32;

#endif
