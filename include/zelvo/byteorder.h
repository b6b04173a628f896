/*
 * Byte-order conversion. The processor is big-endian; the host test build is
 * little-endian, so every wire and on-flash format goes through these.
 */
#pragma once

#include <zelvo/types.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
/* Just one of __BIG_ENDIAN and __LITTLE_ENDIAN gets defined, so test these with #ifdef;
   ZELVO_CPU_BIG_ENDIAN is 0 or 1 in both branches and suits #if. */
#define __BIG_ENDIAN 4321
#define ZELVO_CPU_BIG_ENDIAN 1
#else
#define __LITTLE_ENDIAN 1234
#define ZELVO_CPU_BIG_ENDIAN 0
#endif

/* The inner cast drops bits above the width before the swap: swab16(0x12345) swaps 0x2345 and
   gives 0x4523. */
#define swab16(x) ((u16)__builtin_bswap16((u16)(x)))
#define swab32(x) ((u32)__builtin_bswap32((u32)(x)))
#define swab64(x) ((u64)__builtin_bswap64((u64)(x)))

#if ZELVO_CPU_BIG_ENDIAN
/* No swap is needed here, but the narrowing cast stays so that an oversized argument loses the
   same high bits as in the swapping branch. */
#define cpu_to_be16(x) ((__be16)(u16)(x))
#define cpu_to_be32(x) ((__be32)(u32)(x))
#define cpu_to_be64(x) ((__be64)(u64)(x))
#define be16_to_cpu(x) ((u16)(__be16)(x))
#define be32_to_cpu(x) ((u32)(__be32)(x))
#define be64_to_cpu(x) ((u64)(__be64)(x))
#define cpu_to_le16(x) ((__le16)swab16(x))
#define cpu_to_le32(x) ((__le32)swab32(x))
#define cpu_to_le64(x) ((__le64)swab64(x))
#define le16_to_cpu(x) swab16((u16)(x))
#define le32_to_cpu(x) swab32((u32)(x))
#define le64_to_cpu(x) swab64((u64)(x))
#else
#define cpu_to_be16(x) ((__be16)swab16(x))
#define cpu_to_be32(x) ((__be32)swab32(x))
#define cpu_to_be64(x) ((__be64)swab64(x))
#define be16_to_cpu(x) swab16((u16)(x))
#define be32_to_cpu(x) swab32((u32)(x))
#define be64_to_cpu(x) swab64((u64)(x))
/* Mirror of the branch above: little-endian values pass through and big-endian ones swap. */
#define cpu_to_le16(x) ((__le16)(u16)(x))
#define cpu_to_le32(x) ((__le32)(u32)(x))
#define cpu_to_le64(x) ((__le64)(u64)(x))
#define le16_to_cpu(x) ((u16)(__le16)(x))
#define le32_to_cpu(x) ((u32)(__le32)(x))
#define le64_to_cpu(x) ((u64)(__le64)(x))
#endif

#define htonl(x) cpu_to_be32(x)
#define ntohl(x) be32_to_cpu(x)
#define htons(x) cpu_to_be16(x)
#define ntohs(x) be16_to_cpu(x)

/* Carries must run in processor order, hence the round trip: bytes ff 00 00 00 plus 1 become 00 01
   00 00. The sum wraps at 32 bits, and the separate load and store are not atomic. */
static inline void le32_add_cpu(__le32 *var, u32 val) { *var = cpu_to_le32(le32_to_cpu(*var) + val); }
static inline void be32_add_cpu(__be32 *var, u32 val) { *var = cpu_to_be32(be32_to_cpu(*var) + val); }
