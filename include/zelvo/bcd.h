/* Packed binary-coded decimal, as clock chips keep it (lib/math/bcd.cpp). */
#pragma once

#include <zelvo/types.h>

unsigned int _bcd2bin(u8 val);
u8 _bin2bcd(unsigned int val);
