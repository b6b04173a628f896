// I/O mappings made of TLB1 blocks, the processor's variable-size
// translation entries. A request gets the smallest naturally aligned block
// that covers it; blocks already loaded are shared, and a freed entry keeps
// its virtual block so that a later block of the same size reuses it.
// Virtual space for new blocks is taken top-down below ioremap_bot.
#include <arch/tlb1_io.h>
#include <arch/setup.h>
#include <arch/layout.h>
#include <zelvo/pfn.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/vmalloc.h>

extern unsigned long ioremap_bot;

struct tlb1_io_block tlb1_io_blocks[TLB1_ENTRIES];

// MAS register fields of a block entry: valid and protected from flash
// invalidation; cache-inhibited and guarded; supervisor read and write.
#define MAS1_VALID 0x80000000UL
#define MAS1_IPROT 0x40000000UL
#define MAS1_TSIZE_SHIFT 8
#define MAS2_I 0x08UL
#define MAS2_G 0x02UL
#define MAS3_SW 0x04UL
#define MAS3_SR 0x01UL

// New virtual blocks stay above the linear map of the entry code's 64 MiB
// and above whatever low memory and vmalloc already use.
#define TLB1_IO_VIRT_FLOOR (KERNELBASE + (64UL << 20))

static bool tlb1_block_covers(const struct tlb1_io_block *b, phys_addr_t phys, phys_addr_t last)
{
	phys_addr_t block_last = b->phys + (phys_addr_t)(tlb1_tsize_bytes(b->tsize) - 1);
	return phys >= b->phys && last <= block_last;
}

void tlb1_io_register(unsigned int index, phys_addr_t phys, unsigned long virt, unsigned int tsize)
{
	struct tlb1_io_block *b;

	if (index >= TLB1_ENTRIES || tsize < TLB1_IO_MIN_TSIZE || tsize > TLB1_IO_MAX_TSIZE)
		return;
	b = &tlb1_io_blocks[index];
	b->phys = phys;
	b->virt = virt;
	b->tsize = tsize;
	b->refs = 1;
	b->has_virt = true;
	b->in_use = true;
	b->permanent = true;
	// Nothing else may be placed over it.
	if (virt < ioremap_bot)
		ioremap_bot = virt;
}

// The lowest address new blocks may reach.
static unsigned long tlb1_io_floor(void)
{
	unsigned long floor = TLB1_IO_VIRT_FLOOR;

	if ((unsigned long)high_memory > floor)
		floor = (unsigned long)high_memory;
	if (vmalloc_start > floor)
		floor = vmalloc_start;
	return floor;
}

// Virtual space for a new block of bytes, carved below ioremap_bot. Once
// vmalloc has its range, the carved part is taken from the range's top,
// which must hold no vmalloc area.
static unsigned long tlb1_io_carve(unsigned long bytes)
{
	unsigned long virt, floor = tlb1_io_floor();

	if (ioremap_bot < bytes)
		return 0;
	virt = ALIGN_DOWN(ioremap_bot - bytes, bytes);
	if (virt < floor)
		return 0;
	if (vmalloc_end > virt) {
		for (unsigned long a = virt; a < vmalloc_end; a += PAGE_SIZE)
			if (find_vm_area((const void *)a))
				return 0;
		vmalloc_end = virt;
	}
	ioremap_bot = virt;
	return virt;
}

static void tlb1_io_load(unsigned int index, const struct tlb1_io_block *b)
{
	tlb1_write_entry(index, MAS1_VALID | MAS1_IPROT | ((unsigned long)b->tsize << MAS1_TSIZE_SHIFT),
			 b->virt | MAS2_I | MAS2_G, b->phys | MAS3_SW | MAS3_SR);
}

void *tlb1_io_map(phys_addr_t phys, unsigned long size)
{
	phys_addr_t last;
	unsigned int tsize, index, found = TLB1_ENTRIES;
	unsigned long irqflags;
	void *ret = nullptr;

	if (!size || (phys_addr_t)(size - 1) > ~(phys_addr_t)0 - phys)
		return nullptr;
	last = phys + (phys_addr_t)(size - 1);

	local_irq_save(irqflags);
	for (index = 0; index < TLB1_ENTRIES; index++) {
		struct tlb1_io_block *b = &tlb1_io_blocks[index];

		if (b->in_use && tlb1_block_covers(b, phys, last)) {
			b->refs++;
			ret = (void *)(b->virt + (phys - b->phys));
			goto out;
		}
	}

	// The smallest aligned block holding the whole range.
	for (tsize = TLB1_IO_MIN_TSIZE; tsize <= TLB1_IO_MAX_TSIZE; tsize++) {
		phys_addr_t base = phys & ~(phys_addr_t)(tlb1_tsize_bytes(tsize) - 1);

		if (last - base <= (phys_addr_t)(tlb1_tsize_bytes(tsize) - 1))
			break;
	}
	if (tsize > TLB1_IO_MAX_TSIZE)
		goto out;

	// A free entry that kept a virtual block of this size, else one that
	// never had one, else any free one (which then gets a new block).
	{
		unsigned int fresh = TLB1_ENTRIES, any = TLB1_ENTRIES;

		for (index = TLB1_IO_LAST_INDEX; index >= TLB1_IO_FIRST_INDEX; index--) {
			const struct tlb1_io_block *b = &tlb1_io_blocks[index];

			if (b->in_use)
				continue;
			if (b->has_virt && b->tsize == tsize) {
				found = index;
				break;
			}
			if (fresh == TLB1_ENTRIES && !b->has_virt)
				fresh = index;
			if (any == TLB1_ENTRIES)
				any = index;
		}
		if (found == TLB1_ENTRIES)
			found = fresh != TLB1_ENTRIES ? fresh : any;
	}
	if (found == TLB1_ENTRIES)
		goto out;

	{
		struct tlb1_io_block *b = &tlb1_io_blocks[found];

		if (!b->has_virt || b->tsize != tsize) {
			unsigned long virt = tlb1_io_carve(tlb1_tsize_bytes(tsize));

			if (!virt)
				goto out;
			b->virt = virt;
			b->has_virt = true;
		}
		b->tsize = tsize;
		b->phys = phys & ~(phys_addr_t)(tlb1_tsize_bytes(tsize) - 1);
		b->refs = 1;
		b->in_use = true;
		b->permanent = false;
		tlb1_io_load(found, b);
		ret = (void *)(b->virt + (phys - b->phys));
	}
out:
	local_irq_restore(irqflags);
	return ret;
}

bool tlb1_io_unmap(const volatile void *addr)
{
	unsigned long a = (unsigned long)addr, irqflags;
	bool found = false;

	local_irq_save(irqflags);
	for (unsigned int index = 0; index < TLB1_ENTRIES; index++) {
		struct tlb1_io_block *b = &tlb1_io_blocks[index];

		if (!b->in_use || a < b->virt || a - b->virt >= tlb1_tsize_bytes(b->tsize))
			continue;
		found = true;
		if (b->permanent || --b->refs)
			break;
		b->in_use = false;
		tlb1_write_entry(index, 0, 0, 0);
		break;
	}
	local_irq_restore(irqflags);
	return found;
}
