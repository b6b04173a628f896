/* Fixed-point logarithms: the result is the logarithm times 2^24 (lib/math/int_log.cpp). */
#pragma once

#include <zelvo/types.h>

unsigned int intlog2(u32 value);
unsigned int intlog10(u32 value);
