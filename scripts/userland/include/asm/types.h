/*
 * The fixed-width integer names the run image's network tools declare
 * their records with.
 */
#ifndef ZELVO_USERLAND_ASM_TYPES_H
#define ZELVO_USERLAND_ASM_TYPES_H

#include <stdint.h>

typedef int8_t __s8;
typedef uint8_t __u8;
typedef int16_t __s16;
typedef uint16_t __u16;
typedef int32_t __s32;
typedef uint32_t __u32;
typedef int64_t __s64;
typedef uint64_t __u64;

#endif
