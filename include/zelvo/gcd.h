/* Greatest common divisor (lib/math/gcd.cpp). */
#pragma once

#include <zelvo/types.h>

unsigned long gcd(unsigned long a, unsigned long b);
