// Bounce buffers for devices that cannot reach a buffer, or for all
// devices when bouncing is forced. The pool is low memory reserved at boot
// and cut into 2 KiB slots; a mapping takes a run of free slots inside one
// 128-slot segment, the data is copied in, and syncs and the unmapping copy
// it back. Each slot knows how many free slots follow it up to the end of
// its segment, so one look decides whether a run fits.
#define pr_fmt(fmt) "software IO TLB: " fmt

#include <zelvo/swiotlb.h>
#include <zelvo/dma-direct.h>
#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/gfp.h>
#include <zelvo/log2.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>
#include <zelvo/parse_integer.h>
#include <zelvo/percpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/string.h>
#include <zelvo/init.h>
#include <zelvo/debugfs.h>

// Builds one pool of bounce slots at boot and lends runs of them to mappings. The start-up switch
// and the size adjustment settle the slot and area counts before swiotlb_init_remap reserves the
// memory, halving the request until it fits. The pool is split into areas with their own lock,
// search position and use count, so processors can map in different areas at once. A mapping
// records source addresses in its data slots; syncs and the unmapping look them up there to copy,
// and the release clears them, so the copy must come first.
struct bounce_pool swiotlb_default_pool;
bool swiotlb_forced;
bool swiotlb_disabled;
// A value other than IO_TLB_DEFAULT_SLOTS is taken by swiotlb_size_adjust as a size that has
// already been chosen.
unsigned long swiotlb_default_slots = IO_TLB_DEFAULT_SLOTS;
// Zero until a count is chosen; swiotlb_init_remap then goes by the number of possible processors.
unsigned int swiotlb_default_areas;

// Rounds up, so 2049 bytes take 2 slots. The argument is 64 bits wide so that a 32-bit boundary
// mask plus one does not wrap.
static unsigned long nr_slots(u64 val) { return (unsigned long)DIV_ROUND_UP(val, IO_TLB_SIZE); }

// The slot's position within its segment.
static unsigned int io_tlb_offset(unsigned long val) { return val & (IO_TLB_SEGSIZE - 1); }

static phys_addr_t slot_addr(phys_addr_t start, unsigned long idx) { return start + ((phys_addr_t)idx << IO_TLB_SHIFT); }

void swiotlb_device_attach(struct device *dev) { dev->bounce_pool = &swiotlb_default_pool; }

// total_nslabs is set as the last step of building the pool, so a pool that failed half way does
// not count as active.
bool swiotlb_active(const struct device *dev) { return dev->bounce_pool && dev->bounce_pool->total_nslabs; }

// The bytes of the source address that a device's minimum alignment keeps.
static unsigned int swiotlb_align_offset(const struct device *dev, unsigned int align_mask, u64 addr)
{
	// With a minimum alignment mask of 0xfff, an address ending in 0xa34 gives 0x234 for
	// align_mask 0, as just the bits within a slot count, and 0xa34 for align_mask 0xfff.
	return addr & dma_get_min_align_mask(dev) & (align_mask | (IO_TLB_SIZE - 1));
}

// A run cannot leave its segment, so 128 slots of 2 KiB give 256 KiB. Room for the alignment
// offset is taken off: a mask of 0xfff rounds up to 4 KiB and leaves 252 KiB.
size_t swiotlb_max_size(const struct device *dev)
{
	unsigned int min_align = dma_get_min_align_mask(dev);
	size_t align = min_align ? ALIGN((size_t)min_align, (size_t)IO_TLB_SIZE) : 0;

	return (size_t)IO_TLB_SIZE * IO_TLB_SEGSIZE - align;
}

// Fewer areas than that would give areas of less than a segment.
static unsigned int limit_nareas(unsigned int nareas, unsigned long nslots)
{
	// 1024 slots cannot give 16 areas a segment of 128 slots apiece, so the count drops to 8.
	if (nslots < (unsigned long)nareas * IO_TLB_SEGSIZE)
		return (unsigned int)(nslots / IO_TLB_SEGSIZE);
	return nareas;
}

// Rounds the default slot count to a power of two of at least a segment per
// area; true when it changed.
static bool swiotlb_nslabs_roundup(void)
{
	// Without an area count there is no minimum to apply yet; swiotlb_areas_set calls here again
	// once it is known.
	if (!swiotlb_default_areas)
		return false;
	// With 4 areas the minimum is 512 slots, so 256 is raised to 512.
	if (swiotlb_default_slots < (unsigned long)IO_TLB_SEGSIZE * swiotlb_default_areas)
		swiotlb_default_slots = (unsigned long)IO_TLB_SEGSIZE * swiotlb_default_areas;
	else if (is_power_of_2(swiotlb_default_slots))
		return false;
	swiotlb_default_slots = roundup_pow_of_two(swiotlb_default_slots);
	return true;
}

// The count is rounded up to a power of two, so 6 becomes 8, because swiotlb_find_slots picks the
// starting area by masking the processor number. The slot count may grow along with it.
void swiotlb_areas_set(unsigned int nareas)
{
	if (!nareas)
		nareas = 1;
	else if (!is_power_of_2(nareas))
		nareas = (unsigned int)roundup_pow_of_two(nareas);
	swiotlb_default_areas = nareas;
	pr_info("area num %d.\n", nareas);
	if (swiotlb_nslabs_roundup())
		pr_info("SWIOTLB bounce buffer size roundup to %luMB\n",
			(swiotlb_default_slots << IO_TLB_SHIFT) >> 20);
}

// Reads "slots,areas,force" or "noforce", where the parts may be left out. "1000,4,force" gives
// 1024 slots, rounded up to a whole segment, 4 areas and forced bouncing; 1024 already covers 4
// areas, so it stays.
int swiotlb_param_parse(char *str)
{
	if (isdigit(*str))
		swiotlb_default_slots = ALIGN(simple_strtoul(str, &str, 0), (unsigned long)IO_TLB_SEGSIZE);
	if (*str == ',')
		++str;
	if (isdigit(*str))
		swiotlb_areas_set((unsigned int)simple_strtoul(str, &str, 0));
	if (*str == ',')
		++str;
	if (!strcmp(str, "force"))
		swiotlb_forced = true;
	else if (!strcmp(str, "noforce"))
		swiotlb_disabled = true;
	return 0;
}

void swiotlb_size_adjust(unsigned long size)
{
	// Only a pool the command line did not size.
	if (swiotlb_default_slots != IO_TLB_DEFAULT_SLOTS)
		return;
	size = ALIGN(size, (unsigned long)IO_TLB_SIZE);
	// The size comes in bytes: 1 MiB makes 512 slots, which is already a whole number of segments.
	swiotlb_default_slots = ALIGN(size >> IO_TLB_SHIFT, (unsigned long)IO_TLB_SEGSIZE);
	// size is recomputed for the message alone; the slot count has already been changed.
	if (swiotlb_nslabs_roundup())
		size = swiotlb_default_slots << IO_TLB_SHIFT;
	pr_info("SWIOTLB bounce buffer size adjusted to %luMB\n", size >> 20);
}

void swiotlb_info_print(void)
{
	struct bounce_pool *mem = &swiotlb_default_pool;
	unsigned long umbytes;

	if (!mem->nslabs) {
		pr_warn("No low mem\n");
		return;
	}
	umbytes = (mem->nslabs << IO_TLB_SHIFT) >> 20;
	pr_info("mapped [mem %pa-%pa] (%luMB)\n", &mem->start, &mem->end, umbytes);
}

// Puts the pool in its empty state. mem->slots and mem->areas must already point to memory for
// nslabs and nareas entries, and nareas must not be zero.
void swiotlb_pool_init(struct bounce_pool *mem, phys_addr_t start, unsigned long nslabs, bool late_alloc,
		       unsigned int nareas)
{
	void *vaddr = __va(start);
	unsigned long bytes = nslabs << IO_TLB_SHIFT;

	mem->nslabs = nslabs;
	mem->start = start;
	mem->end = start + bytes;
	mem->late_alloc = late_alloc;
	mem->nareas = nareas;
	mem->area_nslabs = (unsigned int)(nslabs / nareas);
	for (unsigned int i = 0; i < nareas; i++) {
		spin_lock_init(&mem->areas[i].lock);
		mem->areas[i].index = 0;
		mem->areas[i].used = 0;
	}
	for (unsigned long i = 0; i < nslabs; i++) {
		// The free run counted from this slot to the end of its segment: slot 0 gets 128, slot 5
		// gets 123, slot 127 gets 1 and slot 128 starts again at 128. The second bound stops the
		// count at the end of the pool.
		mem->slots[i].list = (unsigned short)min((unsigned long)(IO_TLB_SEGSIZE - io_tlb_offset(i)), nslabs - i);
		// Marks a slot without a source buffer; swiotlb_copy does nothing for it.
		mem->slots[i].orig_addr = INVALID_PHYS_ADDR;
		mem->slots[i].alloc_size = 0;
		mem->slots[i].pad_slots = 0;
	}
	memset(vaddr, 0, bytes);
	mem->vaddr = vaddr;
}

// The bounce block from boot memory, or null (reported) when it cannot be had.
static void *swiotlb_memblock_alloc(unsigned long nslabs, unsigned int flags,
				    int (*remap)(void *tlb, unsigned long nslabs))
{
	u64 wanted = (u64)nslabs << IO_TLB_SHIFT;
	// 0x200000 slots are 4 GiB, which does not fit in 32 bits. Such a size becomes 0 and is
	// treated as a failed allocation, so the caller tries again with fewer slots.
	size_t bytes = wanted > 0xfffff000ULL ? 0 : PAGE_ALIGN((size_t)wanted);
	void *tlb;

	// All of RAM is low memory here, so SWT_ANY and low memory are one range.
	tlb = bytes ? memblock_alloc_try_nid(bytes, PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE) : nullptr;
	if (!tlb) {
		pr_warn("%s: Failed to allocate %zu bytes tlb structure\n", "swiotlb_memblock_alloc", bytes);
		return nullptr;
	}
	// The callback may refuse the block, which is then given back before the failure is returned.
	if (remap && remap(tlb, nslabs) < 0) {
		memblock_free_by_addr(tlb, bytes);
		pr_warn("%s: Failed to remap %zu bytes\n", "swiotlb_memblock_alloc", bytes);
		return nullptr;
	}
	return tlb;
}

// Leaves the pool inactive when bouncing is neither needed nor forced, when it is disabled, or
// when memory cannot be had.
void swiotlb_init_remap(bool addressing_limit, unsigned int flags, int (*remap)(void *tlb, unsigned long nslabs))
{
	struct bounce_pool *mem = &swiotlb_default_pool;
	unsigned long nslabs;
	unsigned int nareas;
	size_t alloc_size;
	void *tlb;

	if (!addressing_limit && !swiotlb_forced)
		return;
	if (swiotlb_disabled)
		return;

	mem->force_bounce = swiotlb_forced || (flags & SWT_FORCE);

	// Must come before the slot count is read below, because setting the areas may raise it.
	if (!swiotlb_default_areas)
		swiotlb_areas_set(cpumask_weight(cpu_possible_mask));
	nslabs = swiotlb_default_slots;
	// A pool of no slots ("swiotlb=0") would have no area to search.
	if (nslabs < IO_TLB_SEGSIZE)
		return;
	nareas = limit_nareas(swiotlb_default_areas, nslabs);
	// Halves the request on failure and gives up at IO_TLB_MIN_SLOTS. The area count is limited
	// again after the halving, so that an area keeps at least one segment.
	while ((tlb = swiotlb_memblock_alloc(nslabs, flags, remap)) == nullptr) {
		if (nslabs <= IO_TLB_MIN_SLOTS)
			return;
		nslabs = ALIGN(nslabs >> 1, (unsigned long)IO_TLB_SEGSIZE);
		nareas = limit_nareas(nareas, nslabs);
	}

	if (swiotlb_default_slots != nslabs) {
		pr_info("SWIOTLB bounce buffer size adjusted %lu -> %lu slabs\n", swiotlb_default_slots, nslabs);
		// The default now tells the size really obtained.
		swiotlb_default_slots = nslabs;
	}

	alloc_size = PAGE_ALIGN(nslabs * sizeof(struct bounce_slot));
	mem->slots = (struct bounce_slot *)memblock_alloc_try_nid(alloc_size, PAGE_SIZE, 0,
								  MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
	if (!mem->slots) {
		pr_warn("%s: Failed to allocate %zu bytes align=0x%lx\n", "swiotlb_init_remap", alloc_size, PAGE_SIZE);
		// Without its slots the block is of no use: give it back.
		memblock_free_by_addr(tlb, PAGE_ALIGN(nslabs << IO_TLB_SHIFT));
		return;
	}
	mem->areas = (struct bounce_area *)memblock_alloc_try_nid(nareas * sizeof(struct bounce_area), 32, 0,
								  MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
	if (!mem->areas) {
		pr_warn("%s: Failed to allocate mem->areas.\n", "swiotlb_init_remap");
		memblock_free_by_addr(mem->slots, alloc_size);
		// Cleared so the pool does not keep a pointer to memory that was given back.
		mem->slots = nullptr;
		memblock_free_by_addr(tlb, PAGE_ALIGN(nslabs << IO_TLB_SHIFT));
		return;
	}

	swiotlb_pool_init(mem, __pa(tlb), nslabs, false, nareas);
	// Set after the slots and areas are ready, since swiotlb_active takes a nonzero count as a
	// usable pool.
	mem->total_nslabs = nslabs;

	if (flags & SWT_VERBOSE)
		swiotlb_info_print();
}

void swiotlb_init_default_pool(bool addressing_limit, unsigned int flags)
{
	swiotlb_init_remap(addressing_limit, flags, nullptr);
}

// Returns the pool's memory when it turns out not to be needed. No mapping may still be using a
// slot. A forced pool is kept.
void swiotlb_exit_default_pool(void)
{
	struct bounce_pool *mem = &swiotlb_default_pool;
	unsigned long tbl_vaddr;
	size_t tbl_size, slots_size, areas_size;

	if (swiotlb_forced)
		return;
	if (!mem->nslabs)
		return;

	pr_info("tearing down default memory pool\n");
	// The addresses and sizes are worked out before anything is freed, with the same rounding as
	// at allocation.
	tbl_vaddr = (unsigned long)__va(mem->start);
	tbl_size = PAGE_ALIGN(mem->end - mem->start);
	slots_size = PAGE_ALIGN(mem->nslabs * sizeof(struct bounce_slot));
	areas_size = mem->nareas * sizeof(struct bounce_area);

	// The memory has to go back to the allocator it came from; swiotlb_init_remap marks its pool
	// as boot memory.
	if (mem->late_alloc) {
		free_pages((unsigned long)mem->areas, (unsigned int)get_order(areas_size));
		free_pages(tbl_vaddr, (unsigned int)get_order(tbl_size));
		free_pages((unsigned long)mem->slots, (unsigned int)get_order(slots_size));
	} else {
		memblock_free_late(__pa(mem->areas), areas_size);
		memblock_free_late(mem->start, tbl_size);
		memblock_free_late(__pa(mem->slots), slots_size);
	}
	// Devices point at this same object, so clearing it also makes swiotlb_active false for them.
	memset((void *)mem, 0, sizeof(*mem));
}

// Copies between the source buffer and the bounce slots at tlb_addr:
// direction DMA_TO_DEVICE into the slots, any other back to the source.
static void swiotlb_copy(struct device *dev, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir)
{
	struct bounce_pool *mem = dev->bounce_pool;
	// tlb_addr may lie anywhere in a mapping: the slot it falls in knows its own source address
	// and how many bytes remain from there.
	unsigned long index = (tlb_addr - mem->start) >> IO_TLB_SHIFT;
	phys_addr_t orig_addr = mem->slots[index].orig_addr;
	size_t alloc_size = mem->slots[index].alloc_size;
	void *vaddr = (char *)mem->vaddr + (tlb_addr - mem->start);
	unsigned int tlb_offset = tlb_addr & (IO_TLB_SIZE - 1);
	unsigned int orig_addr_offset;

	if (orig_addr == INVALID_PHYS_ADDR)
		return;

	// The data may start some way into its slot to keep the device's alignment. With an offset of
	// 0x234, an access at 0x334 in the slot is 0x100 bytes past the recorded source address.
	orig_addr_offset = swiotlb_align_offset(dev, 0, orig_addr);
	if (tlb_offset < orig_addr_offset) {
		WARN_ONCE(1, "%s %s: Access before mapping start detected. orig offset %u, requested offset %u.\n",
			  dev_driver_string(dev), dev_name(dev), orig_addr_offset, tlb_offset);
		return;
	}
	tlb_offset -= orig_addr_offset;
	// An offset equal to the remaining size is let through; the size is then cut to 0 below.
	if (tlb_offset > alloc_size) {
		WARN_ONCE(1, "%s %s: Buffer overflow detected. Allocation size: %zu. Mapping size: %zu+%u.\n",
			  dev_driver_string(dev), dev_name(dev), alloc_size, size, tlb_offset);
		return;
	}
	orig_addr += tlb_offset;
	alloc_size -= tlb_offset;
	// A request that runs past the mapping is shortened, so the copy does not touch the
	// neighbouring slots' data.
	if (size > alloc_size) {
		WARN_ONCE(1, "%s %s: Buffer overflow detected. Allocation size: %zu. Mapping size: %zu.\n",
			  dev_driver_string(dev), dev_name(dev), alloc_size, size);
		size = alloc_size;
	}

	if (dir == DMA_TO_DEVICE)
		memcpy(vaddr, __va(orig_addr), size);
	else
		memcpy(__va(orig_addr), vaddr, size);
}

static unsigned int wrap_area_index(const struct bounce_pool *mem, unsigned int index)
{
	// Goes back to slot 0 of the area and not to the remainder, so a step past the end restarts
	// the search at the front.
	return index >= mem->area_nslabs ? 0 : index;
}

// Whether a run of nslots from slot index crosses a boundary of max_slots
// slots counted from the bus address base_slot.
static bool crosses_boundary(unsigned long index, unsigned long nslots, unsigned long base_slot,
			     unsigned long max_slots)
{
	// With windows of 32 slots, a run of 4 from offset 28 ends exactly at 32 and fits, while one
	// from offset 30 reaches 34 and crosses.
	unsigned long offset = (base_slot + index) & (max_slots - 1);

	return offset + nslots > max_slots;
}

// Takes a run of slots for alloc_size bytes in one area: its first slot, or -1.
static int swiotlb_area_find_slots(struct device *dev, struct bounce_pool *mem, unsigned int area_index,
				   phys_addr_t orig_addr, size_t alloc_size, unsigned int alloc_align_mask)
{
	struct bounce_area *area = mem->areas + area_index;
	unsigned long boundary_mask = dma_get_seg_boundary(dev);
	dma_addr_t tbl_dma_addr = phys_to_dma(dev, mem->start) & boundary_mask;
	// A boundary mask of 0xffff gives windows of 32 slots. The all-ones mask is handled apart
	// because adding one could wrap to 0.
	unsigned long max_slots = boundary_mask == ~0UL ? 1UL << (BITS_PER_LONG - IO_TLB_SHIFT)
							 : nr_slots((u64)boundary_mask + 1);
	unsigned int iotlb_align_mask = dma_get_min_align_mask(dev);
	unsigned long nslots = nr_slots(alloc_size), stride;
	unsigned int offset = swiotlb_align_offset(dev, 0, orig_addr);
	unsigned int index, slots_checked, count = 0, i;
	unsigned long slot_base, slot_index;
	unsigned long flags;

	BUG_ON(!nslots);
	BUG_ON(area_index >= mem->nareas);
	// The boundary window must be a whole power of two of slots.
	BUG_ON(!is_power_of_2(max_slots));

	// Page-sized buffers get page alignment unless the caller chose.
	if (!alloc_align_mask && !iotlb_align_mask && alloc_size >= PAGE_SIZE)
		alloc_align_mask = PAGE_SIZE - 1;
	// Slots start on slot boundaries anyway, so that is the least alignment.
	alloc_align_mask |= IO_TLB_SIZE - 1;
	// Bits already forced to zero by the allocation alignment need not match the source address.
	iotlb_align_mask &= ~alloc_align_mask;
	// The distance between candidates in slots: a mask of 0xfff gives 2, and 0x7ff gives 1.
	stride = max(alloc_align_mask, iotlb_align_mask) / IO_TLB_SIZE + 1;

	spin_lock_irqsave(&area->lock, flags);
	// A quick refusal when too few slots are free in total. Passing it does not promise a run, as
	// the free slots may be scattered.
	if (nslots > mem->area_nslabs - area->used)
		goto not_found;

	slot_base = (unsigned long)area_index * mem->area_nslabs;
	// The search resumes where the last allocation in this area ended, and slots_checked limits it
	// to about one round.
	index = area->index;
	for (slots_checked = 0; slots_checked < mem->area_nslabs;) {
		phys_addr_t tlb_addr;

		slot_index = slot_base + index;
		tlb_addr = slot_addr(tbl_dma_addr, slot_index);
		// Moves on slot by slot until the alignment fits. The low bits must also agree with those
		// of the source address, unless that address is 0.
		if ((tlb_addr & alloc_align_mask) ||
		    (orig_addr && (tlb_addr & iotlb_align_mask) != (orig_addr & iotlb_align_mask))) {
			index = wrap_area_index(mem, index + 1);
			slots_checked++;
			continue;
		}
		// A free count of at least nslots settles that the whole run is free and stays inside one
		// segment.
		if (!crosses_boundary(slot_index, nslots, nr_slots(tbl_dma_addr), max_slots) &&
		    mem->slots[slot_index].list >= nslots)
			goto found;
		// From an aligned slot, a full stride leads to the next aligned one.
		index = wrap_area_index(mem, index + (unsigned int)stride);
		slots_checked += (unsigned int)stride;
	}

not_found:
	spin_unlock_irqrestore(&area->lock, flags);
	return -1;

found:
	for (i = (unsigned int)slot_index; i < slot_index + nslots; i++) {
		// A count of 0 marks the slot as taken.
		mem->slots[i].list = 0;
		// The bytes left from this slot on: a mapping of 5000 bytes without an offset stores 5000,
		// 2952 and 904 in its three slots.
		mem->slots[i].alloc_size = alloc_size - (offset + ((i - slot_index) << IO_TLB_SHIFT));
	}
	// The free run before the taken one now ends where it starts.
	for (int j = (int)slot_index - 1; j >= 0 && io_tlb_offset((unsigned long)j) != IO_TLB_SEGSIZE - 1 &&
					  mem->slots[j].list;
	     j--)
		mem->slots[j].list = (unsigned short)++count;

	// The next search begins just behind this run.
	area->index = wrap_area_index(mem, index + (unsigned int)nslots);
	area->used += nslots;
	spin_unlock_irqrestore(&area->lock, flags);

	// The pool-wide count is kept outside the area lock, so it is atomic and may briefly lag
	// behind the areas.
	long used = atomic_long_add_return((long)nslots, &mem->total_used);
	long old_hiwater = atomic_long_read(&mem->used_hiwater);
	while (used > old_hiwater) {
		// Raises the high-water mark if no one else changed it meanwhile; otherwise the loop
		// compares again with the value seen, so a higher mark is not overwritten.
		long seen = atomic_long_cmpxchg(&mem->used_hiwater, old_hiwater, used);
		if (seen == old_hiwater)
			break;
		old_hiwater = seen;
	}
	return (int)slot_index;
}

// Tries the areas in turn, from the current processor's.
static int swiotlb_find_slots(struct device *dev, phys_addr_t orig_addr, size_t alloc_size,
			      unsigned int alloc_align_mask)
{
	struct bounce_pool *mem = dev->bounce_pool;
	// Masking works because the area count is a power of two: processor 5 with 4 areas starts at
	// area 1.
	unsigned int start = smp_processor_id() & (mem->nareas - 1);
	unsigned int i = start;

	do {
		int index = swiotlb_area_find_slots(dev, mem, i, orig_addr, alloc_size, alloc_align_mask);

		if (index >= 0)
			return index;
		// Wraps around, so the loop ends after one visit to each area.
		if (++i >= mem->nareas)
			i = 0;
	} while (i != start);
	return -1;
}

// Finds slots, ties them to the source buffer and copies mapping_size bytes in. The result is the
// physical address of the data in the pool, or INVALID_PHYS_ADDR for a missing pool, bad sizes or
// a full pool.
phys_addr_t swiotlb_tbl_map_single(struct device *dev, phys_addr_t orig_addr, size_t mapping_size,
				   size_t alloc_size, unsigned int alloc_align_mask, enum dma_data_direction dir,
				   unsigned long attrs)
{
	struct bounce_pool *mem = dev->bounce_pool;
	unsigned int offset, pad_slots;
	phys_addr_t tlb_addr;
	int index;

	if (!mem || !mem->total_nslabs) {
		dev_warn_ratelimited(dev, "Can not allocate SWIOTLB buffer earlier and can't now provide you with the DMA bounce buffer\n");
		return INVALID_PHYS_ADDR;
	}
	if (mapping_size > alloc_size) {
		pr_warn_once("Invalid sizes (mapping: %zd bytes, alloc: %zd bytes)\n", (ssize_t)mapping_size,
			     (ssize_t)alloc_size);
		return INVALID_PHYS_ADDR;
	}

	offset = swiotlb_align_offset(dev, alloc_align_mask, orig_addr);
	// The offset is added to the size because the bytes before the data take up room in the run as
	// well.
	index = swiotlb_find_slots(dev, orig_addr, alloc_size + offset, alloc_align_mask);
	if (index == -1) {
		if (!(attrs & DMAA_NO_WARN))
			pr_warn_ratelimited("swiotlb buffer is full (sz: %zd bytes), total %lu (slots), used %lu (slots)\n",
					    (ssize_t)alloc_size, mem->nslabs,
					    (unsigned long)atomic_long_read(&mem->total_used));
		return INVALID_PHYS_ADDR;
	}

	// Slots wholly before the data keep the device's alignment; the first
	// data slot records how many there are.
	pad_slots = offset >> IO_TLB_SHIFT;
	// An offset of 0xa34 becomes one padding slot and 0x234 bytes into the next one, so index
	// moves on by 1.
	offset &= IO_TLB_SIZE - 1;
	index += (int)pad_slots;
	mem->slots[index].pad_slots = (unsigned short)pad_slots;
	// The recorded addresses advance by a slot size from the start of the data, not from a slot
	// boundary; swiotlb_copy makes up for the offset.
	for (unsigned long i = 0; i < nr_slots((u64)alloc_size + offset); i++)
		mem->slots[index + i].orig_addr = slot_addr(orig_addr, i);
	tlb_addr = slot_addr(mem->start, (unsigned long)index) + offset;
	// Copied even for mappings from the device: bytes it does not write keep their values.
	swiotlb_copy(dev, tlb_addr, mapping_size, DMA_TO_DEVICE);
	return tlb_addr;
}

// Gives back the whole run, padding included. tlb_addr must be the address returned by the
// mapping, as the run is worked out from its first data slot.
static void swiotlb_slots_release(struct device *dev, phys_addr_t tlb_addr)
{
	struct bounce_pool *mem = dev->bounce_pool;
	unsigned int offset = swiotlb_align_offset(dev, 0, tlb_addr);
	unsigned long index = (tlb_addr - offset - mem->start) >> IO_TLB_SHIFT;
	unsigned long nslots, aindex, count, flags;
	struct bounce_area *area;

	// Steps back over the padding to the slot where the run really begins.
	index -= mem->slots[index].pad_slots;
	// The first slot's size excludes the offset within the slot, so it is added back to get the
	// number of slots taken.
	nslots = nr_slots((u64)mem->slots[index].alloc_size + offset);
	aindex = index / mem->area_nslabs;
	BUG_ON(aindex >= mem->nareas);
	area = &mem->areas[aindex];

	// Held while the counts are rewritten, as a search in this area reads them.
	spin_lock_irqsave(&area->lock, flags);
	// Merge with the free run that follows, when it is in the same segment.
	if (index + nslots < ALIGN(index + 1, (unsigned long)IO_TLB_SEGSIZE))
		count = mem->slots[index + nslots].list;
	else
		count = 0;
	// Runs backwards so the counts build up: with 5 free slots behind a run of 3, its slots get 6,
	// 7 and 8 from last to first.
	for (long i = (long)(index + nslots - 1); i >= (long)index; i--) {
		mem->slots[i].list = (unsigned short)++count;
		mem->slots[i].orig_addr = INVALID_PHYS_ADDR;
		mem->slots[i].alloc_size = 0;
		mem->slots[i].pad_slots = 0;
	}
	// And the free slots before it in the segment now run on through it.
	for (long i = (long)index - 1; i >= 0 && io_tlb_offset((unsigned long)i) != IO_TLB_SEGSIZE - 1 &&
				       mem->slots[i].list;
	     i--)
		mem->slots[i].list = (unsigned short)++count;
	area->used -= nslots;
	spin_unlock_irqrestore(&area->lock, flags);

	atomic_long_sub((long)nslots, &mem->total_used);
}

void swiotlb_unmap_slots(struct device *dev, phys_addr_t tlb_addr, size_t mapping_size,
			 enum dma_data_direction dir, unsigned long attrs)
{
	// The copy needs the source addresses that the release clears, so it goes first. Data sent to
	// the device has nothing to bring back.
	if (!(attrs & DMAA_SKIP_CPU_SYNC) && (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL))
		swiotlb_copy(dev, tlb_addr, mapping_size, DMA_FROM_DEVICE);
	swiotlb_slots_release(dev, tlb_addr);
}

// For DMA_FROM_DEVICE there is nothing to hand over, so the call does nothing; a direction outside
// the three valid ones stops the kernel.
void swiotlb_sync_to_device(struct device *dev, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir)
{
	if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
		swiotlb_copy(dev, tlb_addr, size, DMA_TO_DEVICE);
	else
		BUG_ON(dir != DMA_FROM_DEVICE);
}

// Mirrors swiotlb_sync_to_device: here DMA_TO_DEVICE is the direction that needs no copy.
void swiotlb_sync_to_cpu(struct device *dev, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir)
{
	if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
		swiotlb_copy(dev, tlb_addr, size, DMA_FROM_DEVICE);
	else
		BUG_ON(dir != DMA_TO_DEVICE);
}

dma_addr_t swiotlb_bounce_map(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction dir,
			      unsigned long attrs)
{
	phys_addr_t swiotlb_addr;
	dma_addr_t dma_addr;

	// The mapping and allocation sizes are the same, and no extra alignment is asked for.
	swiotlb_addr = swiotlb_tbl_map_single(dev, paddr, size, size, 0, dir, attrs);
	if (swiotlb_addr == INVALID_PHYS_ADDR)
		return DMA_MAPPING_ERROR;

	dma_addr = phys_to_dma(dev, swiotlb_addr);
	// The pool itself may lie outside the device's reach. The slots are then released without a
	// copy, since the device has not used them.
	if (!dma_addr_ok(dev, dma_addr, size, true)) {
		swiotlb_unmap_slots(dev, swiotlb_addr, size, dir, attrs | DMAA_SKIP_CPU_SYNC);
		WARN_ONCE(1, "%s %s: swiotlb addr %pad+%zu overflow (mask %llx, bus limit %llx).\n",
			  dev_driver_string(dev), dev_name(dev), &dma_addr, size,
			  (unsigned long long)(dev->dma_mask ? *dev->dma_mask : 0),
			  (unsigned long long)dev->bus_dma_limit);
		return DMA_MAPPING_ERROR;
	}
	return dma_addr;
}

static int io_tlb_used_get(void *data, u64 *val)
{
	*val = (u64)atomic_long_read(&((struct bounce_pool *)data)->total_used);
	return 0;
}

static int io_tlb_nslabs_get(void *data, u64 *val)
{
	*val = ((struct bounce_pool *)data)->nslabs;
	return 0;
}

static int io_tlb_hiwater_get(void *data, u64 *val)
{
	*val = (u64)atomic_long_read(&((struct bounce_pool *)data)->used_hiwater);
	return 0;
}

// Only a reset is allowed: any other value would be a high-water mark never reached.
static int io_tlb_hiwater_set(void *data, u64 val)
{
	if (val)
		return -EINVAL;
	// The next mapping raises the mark again to the use at that moment.
	atomic_long_set(&((struct bounce_pool *)data)->used_hiwater, 0);
	return 0;
}

// Registered by swiotlb_debugfs_init (late), for a pool with slots.
const struct swiotlb_debugfs_file swiotlb_debugfs_files[3] = {
	{"io_tlb_nslabs", 0400, io_tlb_nslabs_get, nullptr},
	{"io_tlb_used", 0400, io_tlb_used_get, nullptr},
	{"io_tlb_used_hiwater", 0600, io_tlb_hiwater_get, io_tlb_hiwater_set},
};

// The open callback has no argument for a file number, so the number is built into a separate
// function for each file.
template <int i> static int swiotlb_file_open(struct inode *inode, struct file *file)
{
	return simple_attr_open(inode, file, swiotlb_debugfs_files[i].get, swiotlb_debugfs_files[i].set, "%llu\n");
}

// The order must follow swiotlb_debugfs_files, because entry i opens with the getter and setter of
// file i.
static const struct file_operations swiotlb_file_fops[3] = {
	{.read = debugfs_attr_read, .write = debugfs_attr_write, .open = swiotlb_file_open<0>, .release = simple_attr_release},
	{.read = debugfs_attr_read, .write = debugfs_attr_write, .open = swiotlb_file_open<1>, .release = simple_attr_release},
	{.read = debugfs_attr_read, .write = debugfs_attr_write, .open = swiotlb_file_open<2>, .release = simple_attr_release},
};

static int swiotlb_debugfs_init(void)
{
	struct bounce_pool *mem = &swiotlb_default_pool;

	// The directory is created even for an empty pool; the files are added when there are slots to
	// report.
	mem->debugfs = debugfs_create_dir("swiotlb", nullptr);
	if (!mem->nslabs)
		return 0;
	for (int i = 0; i < 3; i++)
		debugfs_create_file_unsafe(swiotlb_debugfs_files[i].name, swiotlb_debugfs_files[i].mode, mem->debugfs, mem,
					   &swiotlb_file_fops[i]);
	return 0;
}
late_initcall(swiotlb_debugfs_init);

// Start-up switches.
boot_switch(swiotlb, swiotlb_param_parse);
