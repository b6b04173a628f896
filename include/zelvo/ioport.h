/*
 * Resources: ranges of the memory and I/O-port spaces, and interrupt
 * numbers, as devices claim them (kernel/resource.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

struct device;
struct seq_file;
struct seq_operations;
struct address_space;

struct resource {
	resource_size_t start;
	resource_size_t end;
	const char *name;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
};
static_assert(offsetof(struct resource, name) == 8);
static_assert(offsetof(struct resource, desc) == 16);
static_assert(offsetof(struct resource, child) == 28);
static_assert(sizeof(struct resource) == 32);

#define IORESOURCE_BITS 0x000000ff
/* A memory window that must be mapped non-posted. */
#define IORESOURCE_MEM_NONPOSTED 0x00000080
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_REG 0x00000300
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_READONLY 0x00004000
#define IORESOURCE_CACHEABLE 0x00008000
#define IORESOURCE_RANGELENGTH 0x00010000
#define IORESOURCE_SHADOWABLE 0x00020000
#define IORESOURCE_SIZEALIGN 0x00040000
#define IORESOURCE_STARTALIGN 0x00080000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_MUXED 0x00400000
#define IORESOURCE_EXT_TYPE_BITS 0x01000000
#define IORESOURCE_SYSRAM 0x01000000
#define IORESOURCE_EXCLUSIVE 0x08000000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_AUTO 0x40000000
#define IORESOURCE_BUSY 0x80000000
#define IORESOURCE_SYSTEM_RAM (IORESOURCE_MEM | IORESOURCE_SYSRAM)

/* The resource tree's own names of the bits it interprets. */
#define RESF_IO IORESOURCE_IO
#define RESF_MEM IORESOURCE_MEM
#define RESF_TYPE_BITS IORESOURCE_TYPE_BITS
#define RESF_SIZEALIGN IORESOURCE_SIZEALIGN
#define RESF_STARTALIGN IORESOURCE_STARTALIGN
#define RESF_MUXED IORESOURCE_MUXED
#define RESF_SYSRAM IORESOURCE_SYSRAM
#define RESF_EXCLUSIVE IORESOURCE_EXCLUSIVE
#define RESF_UNSET IORESOURCE_UNSET
#define RESF_BUSY IORESOURCE_BUSY
/* How system RAM is registered: busy, system RAM, memory. */
#define RESF_SYSTEM_RAM_BUSY (RESF_BUSY | RESF_SYSRAM | RESF_MEM)
static_assert(RESF_SYSTEM_RAM_BUSY == 0x81000200);

/* Resource descriptors: 0 none, 6 device-private memory. */
#define IORES_DESC_NONE 0
#define IORES_DESC_DEVICE_PRIVATE_MEMORY 6

/* Results of region_intersects. */
enum {
	REGION_INTERSECTS,
	REGION_DISJOINT,
	REGION_MIXED,
};

static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}

static inline unsigned long resource_type(const struct resource *res)
{
	return res->flags & IORESOURCE_TYPE_BITS;
}

/* Whether r1 holds all of r2: same type, neither unassigned. */
static inline bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	if (resource_type(r1) != resource_type(r2))
		return false;
	if ((r1->flags & IORESOURCE_UNSET) || (r2->flags & IORESOURCE_UNSET))
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

static inline bool resource_overlaps(const struct resource *r1, const struct resource *r2)
{
	return r1->start <= r2->end && r1->end >= r2->start;
}

/* The roots: all of the physical memory space and all of the I/O ports. */
extern struct resource iomem_resource;
extern struct resource ioport_resource;

/* Whether busy exclusive ranges are kept from user mappings ("iomem="). */
extern int strict_iomem_checks;

/* Links new_res under root (lock held): null, or what stands in the way. */
struct resource *resource_request_locked(struct resource *root, struct resource *new_res);
struct resource *resource_request_conflict(struct resource *root, struct resource *new_res);
int request_resource(struct resource *root, struct resource *new_res);
/* Unlinks old with its subtree: 0 or -EINVAL. */
int release_resource(struct resource *old);
/* Unlinks old and puts its children in its place: 0 or -EINVAL. */
int remove_resource(struct resource *old);
/* Inserts new under parent, adopting the children it covers: 0 or -EBUSY. */
int insert_resource(struct resource *parent, struct resource *new_res);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
/* Widens new until it can be inserted under root. */
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res);
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);

typedef resource_size_t (*resource_alignf)(void *data, const struct resource *res, resource_size_t size,
					   resource_size_t align);
/* Finds room for size bytes in [min, max] under root: 0, -EBUSY. */
int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data);
/* Detaches every descendant of res, each reset to start at 0. */
void resource_release_children(struct resource *res);
resource_size_t resource_alignment(struct resource *res);

/* Claims [start, start + n) busy under parent; the region, or null when taken. */
struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) \
	__request_region(&ioport_resource, (start), (n), (name), IORESOURCE_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
	__request_region(&iomem_resource, (start), (n), (name), IORESOURCE_EXCLUSIVE)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

/* The same, released when the device's driver detaches. */
int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res);
void devm_release_resource(struct device *dev, struct resource *new_res);
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
			   resource_size_t n);
#define devm_request_region(dev, start, n, name) __devm_request_region(dev, &ioport_resource, (start), (n), (name))
#define devm_request_mem_region(dev, start, n, name) \
	__devm_request_region(dev, &iomem_resource, (start), (n), (name))
#define devm_release_region(dev, start, n) __devm_release_region(dev, &ioport_resource, (start), (n))
#define devm_release_mem_region(dev, start, n) __devm_release_region(dev, &iomem_resource, (start), (n))

/* A caller's list of resources, each entry with room for extra bytes. */
struct resource_entry {
	struct list_head node;
	struct resource *res;
	resource_size_t offset;
	struct resource __res;
};
struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size);
void resource_list_free(struct list_head *head);

/* Whether [start, start + size) is all (0), none (1) or partly (2) of the kind. */
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
/* Calls func for each memory range of the kind within [start, end]: its first non-zero result, or -EINVAL. */
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *));
/* Calls func for each run of whole RAM pages in the frames given. */
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));
/* 1 when the whole page lies in one system-RAM range, else 0. */
int page_is_ram(unsigned long pfn);
/* Whether the page holding addr must not be mapped by user space. */
bool iomem_page_is_exclusive(u64 addr);
bool resource_range_exclusive(struct resource *root, u64 addr, resource_size_t size);

/* Start-up: claims [start, end] busy in pieces around existing claims. */
void resource_reserve_split(struct resource *root, resource_size_t start, resource_size_t end,
			    const char *name);

/*
 * /proc/iomem and /proc/ioports: the walk over a root's descendants. The
 * opener sets m->private_ to the root; addresses show only to an opener
 * with CAP_SYS_ADMIN (m->file's credentials).
 */
extern const struct seq_operations resource_seq_ops;

/* The mapping of the iomem pseudo inode, under which device memory is mapped for user space (null before start-up made it). */
struct address_space;
struct address_space *iomem_mapping_get(void);

/* Boot switches "iomem=" and "reserve=". */
int strict_iomem_setup(char *str);
int reserve_setup(char *str);
