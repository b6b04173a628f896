/* CRC-16 with the reflected polynomial 0xA001 (lib/crc16.cpp). */
#pragma once

#include <zelvo/types.h>

extern const u16 crc16_table[256];

/*
 * Advances the running value over the buffer; no inversion on entry or exit,
 * so a result can be passed back in to continue over further bytes.
 */
u16 crc16(u16 crc, const void *buffer, size_t len);
