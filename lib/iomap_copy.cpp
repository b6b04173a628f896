// Block copies to and from device memory in 32-bit words: ascending
// order, one access per word, no byte swapping, so a device sees exactly
// the sequence of writes a driver would issue by hand.
#include <zelvo/io.h>

void __iowrite32_copy(void *to, const void *from, size_t count)
{
	u32 *dst = (u32 *)to;
	const u32 *src = (const u32 *)from;

	for (size_t i = 0; i < count; i++)
		__raw_writel(src[i], dst + i);
}

void __ioread32_copy(void *to, const void *from, size_t count)
{
	u32 *dst = (u32 *)to;
	const u32 *src = (const u32 *)from;

	for (size_t i = 0; i < count; i++)
		dst[i] = __raw_readl(src + i);
}

// Without 64-bit device accesses the words go as pairs of 32-bit ones.
void __iowrite64_copy(void *to, const void *from, size_t count) { __iowrite32_copy(to, from, count * 2); }
