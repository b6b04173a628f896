/* Packed BCD: one decimal digit per nibble. The digits are not validated. */
#include <zelvo/bcd.h>

unsigned int _bcd2bin(u8 val)
{
	return (val & 0x0f) + (val >> 4) * 10;
}

u8 _bin2bcd(unsigned int val)
{
	return (u8)(((val / 10) << 4) + val % 10);
}
