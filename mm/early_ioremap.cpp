// Early I/O mappings: before the slab allocator and the vmalloc space
// exist, start-up code maps physical ranges through 16 fixed slots of up to
// 64 pages each at the top of the address space. Every mapping is expected
// to be undone before start-up ends.
#include <zelvo/bug.h>
#include <zelvo/io.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/init.h>
#include <arch/pgtable.h>
#include <arch/tlbflush.h>

// Set by the "early_ioremap_debug" switch: every mapping is reported.
bool early_ioremap_debug;

// A non-null entry marks the slot as taken and holds the exact pointer given to the caller, page
// offset included. No lock guards these arrays, so calls must not overlap.
static void *slot_map[FIX_BTMAPS_SLOTS];
static unsigned long slot_size[FIX_BTMAPS_SLOTS];
static unsigned long slot_virt[FIX_BTMAPS_SLOTS];

// Slots take consecutive runs of indices downwards: with 64 pages each, slot 2 starts 128 below
// FIX_BTMAP_BEGIN. A lower index means a higher virtual address.
static unsigned int slot_first_index(unsigned int slot) { return FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot; }

// Must run before the first mapping, since returned pointers are built from slot_virt.
void early_ioremap_setup(void)
{
	for (unsigned int s = 0; s < FIX_BTMAPS_SLOTS; s++)
		slot_virt[s] = fix_to_virt(slot_first_index(s));
}

void early_fixmap_set(unsigned int idx, phys_addr_t phys, unsigned long prot)
{
	BUG_ON(idx >= NR_FIX_ADDRESSES);
	unsigned long va = fix_to_virt(idx);

	// A zero prot means unmap, and phys is then ignored.
	if (prot)
		kernel_page_map(va, phys, prot);
	else
		kernel_page_unmap(va);
}

static void *__early_ioremap(phys_addr_t phys, unsigned long size, unsigned long prot)
{
	unsigned int slot;

	for (slot = 0; slot < FIX_BTMAPS_SLOTS && slot_map[slot]; slot++)
		;
	if (WARN(slot == FIX_BTMAPS_SLOTS, "%s(%pa, %08lx) not found slot\n", "__early_ioremap", &phys, size))
		return nullptr;

	// The inclusive end lets a range reach the very top of physical memory without counting as
	// overflow. Size needs its own test: at phys 0 a zero size wraps last to the maximum, which is
	// not below phys.
	phys_addr_t last = phys + size - 1;
	if (WARN_ON(!size || last < phys))
		return nullptr;

	slot_size[slot] = size;
	unsigned long offset = phys & ~PAGE_MASK;
	phys &= PAGE_MASK;
	// With 4 KiB pages, phys 0x1234 and size 0x1000 give offset 0x234 and last 0x2233; the mapping
	// spans 0x1000 to 0x3000, two pages.
	size = PAGE_ALIGN(last + 1) - phys;
	unsigned long pages = size >> PAGE_SHIFT;
	// The offset counts too: 64 pages' worth of bytes from an unaligned start needs 65 and is
	// refused. The slot stays free, because slot_map is set only at the end.
	if (WARN_ON(pages > NR_FIX_BTMAPS))
		return nullptr;

	unsigned int idx = slot_first_index(slot);
	for (phys_addr_t p = phys; pages--; p += PAGE_SIZE)
		early_fixmap_set(idx--, p, prot);
	if (early_ioremap_debug)
		WARN(1, "%s(%pa, %08lx) [%d] => %08lx + %08lx\n", "__early_ioremap", &phys, size, slot, offset,
		     slot_virt[slot]);
	slot_map[slot] = (void *)(slot_virt[slot] + offset);
	return slot_map[slot];
}

void *early_ioremap(phys_addr_t phys, unsigned long size) { return __early_ioremap(phys, size, PAGE_KERNEL_NCG); }

// The architecture keeps memory protections as they are.
void *early_map_memory(phys_addr_t phys, unsigned long size) { return __early_ioremap(phys, size, PAGE_KERNEL); }

// The slot number is not checked; it must be below FIX_BTMAPS_SLOTS.
unsigned long early_ioremap_slot_base(unsigned int slot) { return slot_virt[slot]; }

// Wants the exact pointer and size of the mapping call. On a mismatch it warns and leaves the
// mapping in place.
void early_iounmap(void *addr, unsigned long size)
{
	unsigned int slot;

	for (slot = 0; slot < FIX_BTMAPS_SLOTS && slot_map[slot] != addr; slot++)
		;
	if (WARN(slot == FIX_BTMAPS_SLOTS, "%s(%p, %08lx) not found slot\n", "early_iounmap", addr, size))
		return;
	if (WARN(slot_size[slot] != size, "%s(%p, %08lx) [%d] size not consistent %08lx\n", "early_iounmap", addr,
		 size, slot, slot_size[slot]))
		return;
	if (early_ioremap_debug)
		WARN(1, "%s(%p, %08lx) [%d]\n", "early_iounmap", addr, size, slot);

	unsigned long va = (unsigned long)addr;
	if (WARN_ON(va < fix_to_virt(FIX_BTMAP_BEGIN)))
		return;
	// Rebuilds the page count from the offset and the requested size, so it equals what was
	// mapped: 0x234 + 0x1000 rounds up to two pages.
	unsigned long pages = PAGE_ALIGN((va & ~PAGE_MASK) + size) >> PAGE_SHIFT;
	unsigned int idx = slot_first_index(slot);
	while (pages--)
		early_fixmap_set(idx--, 0, 0);
	slot_map[slot] = nullptr;
}

static int early_ioremap_debug_setup(char *str)
{
	early_ioremap_debug = true;
	return 0;
}
boot_switch(early_ioremap_debug, early_ioremap_debug_setup);

void early_unmap_memory(void *addr, unsigned long size) { early_iounmap(addr, size); }

// Copies through one slot, 64 pages at a time less the source's page offset.
void early_copy_from_phys(void *dest, phys_addr_t src, unsigned long size)
{
	char *d = (char *)dest;
	while (size) {
		// From page offset 0x234 the first chunk is 0x40000 - 0x234 = 0x3FDCC bytes with 4 KiB
		// pages; later chunks start page-aligned and can fill all 64.
		unsigned long chunk = min(size, NR_FIX_BTMAPS * PAGE_SIZE - (src & ~PAGE_MASK));
		void *p = early_map_memory(src, chunk);
		// The caller is not told: the rest of dest stays unwritten.
		if (!p)
			return;
		memcpy(d, p, chunk);
		early_unmap_memory(p, chunk);
		d += chunk;
		src += chunk;
		size -= chunk;
	}
}

int early_ioremap_leak_check(void)
{
	int count = 0;
	for (unsigned int s = 0; s < FIX_BTMAPS_SLOTS; s++)
		count += slot_map[s] != nullptr;
	if (WARN(count, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n"
			  "please boot with early_ioremap_debug and report the dmesg.\n",
		 count))
		return 1;
	return 0;
}
late_initcall(early_ioremap_leak_check);
