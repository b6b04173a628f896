/* Least common multiple (lib/math/lcm.cpp). */
#pragma once

#include <zelvo/types.h>

unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
