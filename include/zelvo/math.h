/* Integer powers and square roots (lib/math/int_pow.cpp, lib/math/int_sqrt.cpp). */
#pragma once

#include <zelvo/types.h>

u64 int_pow(u64 base, unsigned int exp);
unsigned long int_sqrt(unsigned long x);
u32 int_sqrt64(u64 x);
