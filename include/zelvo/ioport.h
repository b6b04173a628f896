/*
 * Resources: ranges of the memory and I/O-port spaces, and interrupt
 * numbers, as devices claim them (kernel/resource.cpp).
 */
#pragma once

#include <zelvo/types.h>

struct resource {
	resource_size_t start;
	resource_size_t end;
	const char *name;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
};

#define IORESOURCE_BITS 0x000000ff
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
#define IORESOURCE_EXCLUSIVE 0x08000000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_AUTO 0x40000000
#define IORESOURCE_BUSY 0x80000000
#define IORESOURCE_SYSRAM 0x01000000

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

/* Resource descriptors: 0 none, 6 device-private memory. */
#define IORES_DESC_NONE 0
#define IORES_DESC_DEVICE_PRIVATE_MEMORY 6

static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}

static inline unsigned long resource_type(const struct resource *res)
{
	return res->flags & IORESOURCE_TYPE_BITS;
}

/* The roots: all of the physical memory space and all of the I/O ports. */
extern struct resource iomem_resource;
extern struct resource ioport_resource;

struct resource *resource_request_locked(struct resource *root, struct resource *new_res);
struct resource *resource_request_conflict(struct resource *root, struct resource *new_res);
int request_resource(struct resource *root, struct resource *new_res);
/* Whether a page frame lies in a "System RAM" resource. */
bool page_is_ram(unsigned long pfn);
int release_resource(struct resource *old);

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
