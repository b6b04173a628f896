/*
 * Bit reversal (lib/bitrev.cpp): bit i of the argument becomes bit
 * width - 1 - i of the result. Hash filters of Ethernet controllers index
 * their tables by the reversed reflected CRC of an address.
 */
#pragma once

#include <zelvo/types.h>

u8 bitrev8(u8 x);
u32 bitrev32(u32 x);
