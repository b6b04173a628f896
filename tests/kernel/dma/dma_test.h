// Devices, placed pages and private bounce pools for the DMA mapping tests.
#pragma once

#include <functional>
#include <memory>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/dma-mapping.h>
#include <zelvo/dma-direct.h>
#include <zelvo/swiotlb.h>
#include <zelvo/mm.h>
#include <zelvo/log2.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>

// Whether fn stops the system; the test goes on with interrupts on again,
// as the panic left them off.
static inline bool stops_the_system(const std::function<void()> &fn)
{
	bool stopped = ktest_catch_panic(fn);
	local_irq_enable();
	return stopped;
}

// A device with a driver, a 32-bit mask and segment parameters of its own;
// it uses no bounce pool unless the test gives it one.
struct TestDev {
	struct device dev = {};
	struct device_driver drv = {};
	struct device_dma_parameters parms = {};
	u64 mask;
	explicit TestDev(const char *name, u64 m = DMA_BIT_MASK(32)) : mask(m)
	{
		drv.name = "drv";
		dev.driver = &drv;
		dev.init_name = name;
		device_initialize(&dev);
		dev.bounce_pool = nullptr;
		dev.dma_mask = &mask;
		dev.coherent_dma_mask = m;
		dev.dma_parms = &parms;
	}
	struct device *operator->() { return &dev; }
	operator struct device *() { return &dev; }
};

// 2^order pages whose physical range satisfies want, or null; the
// allocator is asked until it hands out such a block or runs out.
static inline struct page *alloc_pages_where(unsigned int order, const std::function<bool(phys_addr_t, phys_addr_t)> &want)
{
	std::vector<struct page *> rejected;
	struct page *found = nullptr;
	while (!found) {
		struct page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, order);
		if (!p)
			break;
		phys_addr_t start = page_to_phys(p);
		if (want(start, start + (PAGE_SIZE << order) - 1))
			found = p;
		else
			rejected.push_back(p);
	}
	for (struct page *p : rejected)
		__free_pages(p, order);
	return found;
}

static inline struct page *alloc_pages_below(unsigned int order, phys_addr_t limit)
{
	return alloc_pages_where(order, [=](phys_addr_t, phys_addr_t end) { return end < limit; });
}

static inline struct page *alloc_pages_above(unsigned int order, phys_addr_t floor)
{
	return alloc_pages_where(order, [=](phys_addr_t start, phys_addr_t) { return start >= floor; });
}

// A bounce pool of its own over page-allocator memory (late-allocated, as
// a pool made after start-up would be).
struct TestPool {
	struct bounce_pool pool = {};
	std::vector<struct bounce_slot> slots;
	std::vector<struct bounce_area> areas;
	struct page *pages = nullptr;
	unsigned int order;
	TestPool(unsigned long nslabs, unsigned int nareas, phys_addr_t below = 0xffffffff)
		: slots(nslabs), areas(nareas), order(get_order(nslabs << IO_TLB_SHIFT))
	{
		pages = alloc_pages_below(order, below);
		if (!pages)
			return;
		pool.slots = slots.data();
		pool.areas = areas.data();
		swiotlb_pool_init(&pool, page_to_phys(pages), nslabs, true, nareas);
		pool.total_nslabs = nslabs;
	}
	~TestPool()
	{
		if (pages)
			__free_pages(pages, order);
	}
	long used() const { return atomic_long_read(&pool.total_used); }
	unsigned short list(unsigned long i) const { return slots[i].list; }
	// The slot a bounce address lies in.
	unsigned long slot_of(phys_addr_t tlb) const { return (tlb - pool.start) >> IO_TLB_SHIFT; }
};
