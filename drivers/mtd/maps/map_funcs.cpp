// The plain accessors of a memory-mapped flash window: one bus-wide load
// or store at virt, copies out of the cached mapping when there is one.
#include <zelvo/mtd/map.h>
#include <zelvo/io.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <zelvo/module.h>

static struct bus_word simple_map_read(struct map_info *map, unsigned long ofs)
{
	const volatile u8 *addr = (const volatile u8 *)map->virt + ofs;

	switch (map->bankwidth) {
	case 1:
		return {__raw_readb(addr)};
	case 2:
		return {__raw_readw(addr)};
	case 4:
		return {__raw_readl(addr)};
	default:
		BUG();
	}
}

static void simple_map_write(struct map_info *map, struct bus_word datum, unsigned long ofs)
{
	volatile u8 *addr = (volatile u8 *)map->virt + ofs;

	switch (map->bankwidth) {
	case 1:
		__raw_writeb((u8)datum.x, addr);
		break;
	case 2:
		__raw_writew((u16)datum.x, addr);
		break;
	case 4:
		__raw_writel(datum.x, addr);
		break;
	default:
		BUG();
	}
	mb();
}

// Aligned words where both sides allow, bytes elsewhere: the window is device memory.
static void simple_map_copy_from(struct map_info *map, void *to, unsigned long from, ssize_t len)
{
	const volatile u8 *src = (const volatile u8 *)map->virt + from;
	u8 *dst = (u8 *)to;
	size_t n = (size_t)len;

	if (map->cached) {
		memcpy(to, (const u8 *)map->cached + from, n);
		return;
	}
	while (n && ((unsigned long)src & 3)) {
		*dst++ = __raw_readb(src++);
		n--;
	}
	// A raw load holds the window's bytes in big-endian order, the processor's.
	for (; n >= 4; n -= 4, src += 4, dst += 4)
		put_unaligned_be32(__raw_readl(src), dst);
	while (n--)
		*dst++ = __raw_readb(src++);
}

static void simple_map_copy_to(struct map_info *map, unsigned long to, const void *from, ssize_t len)
{
	volatile u8 *dst = (volatile u8 *)map->virt + to;
	const u8 *src = (const u8 *)from;

	for (ssize_t i = 0; i < len; i++)
		__raw_writeb(src[i], dst + i);
}

void simple_map_init(struct map_info *map)
{
	BUG_ON(!map_bankwidth_supported(map->bankwidth));
	map->read = simple_map_read;
	map->write = simple_map_write;
	map->copy_from = simple_map_copy_from;
	map->copy_to = simple_map_copy_to;
}
EXPORT_SYMBOL(simple_map_init);
