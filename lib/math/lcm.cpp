/* Least common multiple; the product wraps on overflow. */
#include <zelvo/gcd.h>
#include <zelvo/lcm.h>

unsigned long lcm(unsigned long a, unsigned long b)
{
	if (a && b)
		return (a / gcd(a, b)) * b;
	return 0;
}

/* A zero operand stands for "no constraint": the other one is the answer. */
unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
	unsigned long l = lcm(a, b);

	if (l)
		return l;
	return b ? b : a;
}
