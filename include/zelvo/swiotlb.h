/*
 * Bounce buffers (kernel/dma/swiotlb.cpp): a block of low memory reserved
 * at boot and cut into 2 KiB slots, through which the direct mapping copies
 * what a device cannot reach. A mapping takes a run of free slots that
 * never crosses a 128-slot segment.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/spinlock.h>
#include <zelvo/dma-mapping.h>

struct device;
struct seq_file;
struct dentry;

#define IO_TLB_SHIFT 11
#define IO_TLB_SIZE (1U << IO_TLB_SHIFT)
/* Slots of a segment: a free run ends at the segment's end. */
#define IO_TLB_SEGSIZE 128
/* The default pool: 32768 slots, 64 MiB. */
#define IO_TLB_DEFAULT_SLOTS 32768UL
/* The boot set-up halves the pool down to this size at the least. */
#define IO_TLB_MIN_SLOTS 512UL

/* Set-up flags the platform passes. */
#define SWT_VERBOSE 0x1
#define SWT_FORCE 0x2
#define SWT_ANY 0x4

/* The source address of a free slot. */
#define INVALID_PHYS_ADDR ((phys_addr_t)~0U)

struct bounce_slot {
	phys_addr_t orig_addr;
	/* Bytes of the mapping that remain from this slot on. */
	size_t alloc_size;
	/* Free slots from this one to the end of its segment; 0 when used. */
	unsigned short list;
	/* Slots skipped before the mapping's first data slot (kept on that slot). */
	unsigned short pad_slots;
};
static_assert(sizeof(struct bounce_slot) == 12);

struct bounce_area {
	unsigned long used;
	/* Where the next search in the area starts. */
	unsigned int index;
	spinlock_t lock;
};

struct bounce_pool {
	phys_addr_t start;
	phys_addr_t end;
	void *vaddr;
	unsigned long nslabs;
	bool late_alloc;
	unsigned int nareas;
	unsigned int area_nslabs;
	struct bounce_area *areas;
	struct bounce_slot *slots;
	/* Slots of every pool of the record: 0 means there is no pool. */
	unsigned long total_nslabs;
	struct dentry *debugfs;
	bool force_bounce;
	bool for_alloc;
	atomic_long_t total_used;
	atomic_long_t used_hiwater;
};

/* The pool every device points to. */
extern struct bounce_pool swiotlb_default_pool;
/* Set by the "swiotlb" switch: "force" and "noforce". */
extern bool swiotlb_forced;
extern bool swiotlb_disabled;
extern unsigned long swiotlb_default_slots;
extern unsigned int swiotlb_default_areas;

/* Called as a device record is initialised. */
void swiotlb_device_attach(struct device *dev);

static inline bool is_swiotlb_buffer(const struct device *dev, phys_addr_t paddr)
{
	const struct bounce_pool *mem = dev->bounce_pool;

	return mem && paddr >= mem->start && paddr < mem->end;
}
static inline bool is_swiotlb_force_bounce(const struct device *dev)
{
	return dev->bounce_pool && dev->bounce_pool->force_bounce;
}
bool swiotlb_active(const struct device *dev);

/* Device address of a bounce copy of [phys, phys + size), or DMA_MAPPING_ERROR. */
dma_addr_t swiotlb_bounce_map(struct device *dev, phys_addr_t phys, size_t size, enum dma_data_direction dir,
			      unsigned long attrs);
/* Physical address of a bounce copy, or INVALID_PHYS_ADDR. */
phys_addr_t swiotlb_tbl_map_single(struct device *dev, phys_addr_t orig_addr, size_t mapping_size,
				   size_t alloc_size, unsigned int alloc_align_mask, enum dma_data_direction dir,
				   unsigned long attrs);
void swiotlb_unmap_slots(struct device *dev, phys_addr_t tlb_addr, size_t mapping_size,
			 enum dma_data_direction dir, unsigned long attrs);
void swiotlb_sync_to_device(struct device *dev, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir);
void swiotlb_sync_to_cpu(struct device *dev, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir);
size_t swiotlb_max_size(const struct device *dev);

/* Lays out a pool over nslabs slots of memory at start (slot and area arrays given). */
void swiotlb_pool_init(struct bounce_pool *mem, phys_addr_t start, unsigned long nslabs, bool late_alloc,
		       unsigned int nareas);

/* Boot: the platform's memory set-up, then at the subsys level one of the other two. */
void swiotlb_init_default_pool(bool addressing_limit, unsigned int flags);
void swiotlb_init_remap(bool addressing_limit, unsigned int flags, int (*remap)(void *tlb, unsigned long nslabs));
void swiotlb_exit_default_pool(void);
void swiotlb_info_print(void);
void swiotlb_size_adjust(unsigned long size);
void swiotlb_areas_set(unsigned int nareas);
/* Boot switch "swiotlb=[slots][,areas][,force|noforce]". */
int swiotlb_param_parse(char *str);

/*
 * The debugfs files of the directory "swiotlb", each a value read as
 * "%llu\n" (and written, for the high-water mark: 0 resets it, any other
 * value is -EINVAL).
 */
struct swiotlb_debugfs_file {
	const char *name;
	umode_t mode;
	int (*get)(void *data, u64 *val);
	int (*set)(void *data, u64 val);
};
extern const struct swiotlb_debugfs_file swiotlb_debugfs_files[3];
