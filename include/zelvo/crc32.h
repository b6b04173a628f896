/*
 * CRC-32 in both bit orders and CRC-32C (lib/crc32.cpp). None of these
 * inverts the value on entry or exit: the caller passes the initial value
 * (commonly 0 or 0xFFFFFFFF) and applies any final XOR itself, and a running
 * value returned by one call continues in the next.
 */
#pragma once

#include <zelvo/types.h>

/* Reflected CRC-32, polynomial 0xEDB88320 (on-flash headers, Ethernet). */
u32 crc32_le(u32 crc, const void *p, size_t len);
/* Normal-order CRC-32, polynomial 0x04C11DB7 (the flattened device tree). */
u32 crc32_be(u32 crc, const void *p, size_t len);
/* Reflected CRC-32C (Castagnoli), polynomial 0x82F63B78. */
u32 __crc32c_le(u32 crc, const void *p, size_t len);

/*
 * The running value advanced over len zero bytes without reading them, so
 * CRC(A || B) = crc32_le_shift(CRC(A), len(B)) ^ CRC(B) for CRCs inverted
 * on entry and exit.
 */
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
