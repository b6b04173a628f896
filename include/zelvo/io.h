/*
 * Kernel mappings of device registers: ioremap gives an uncached, guarded
 * mapping of a physical I/O range (the architecture's mm/ioremap.cpp), and
 * the register accessors of <arch/io.h> reach the registers through it.
 */
#pragma once

#include <zelvo/types.h>
#include <arch/io.h>

/* A kernel address for [phys, phys + size), or null when none can be made. */
void *ioremap(phys_addr_t phys, unsigned long size);
/* The same, caching-inhibited but not guarded (write combining). */
void *ioremap_wc(phys_addr_t phys, unsigned long size);
/* The same, write-through. */
void *ioremap_wt(phys_addr_t phys, unsigned long size);
/* The same with page-table protection bits of the caller's choice. */
void *ioremap_prot(phys_addr_t phys, unsigned long size, unsigned long prot);
/* Removes a mapping made by ioremap; null is ignored. */
void iounmap(volatile void *addr);

/*
 * Mappings in the ioremap window of the vmalloc range (mm/ioremap.cpp);
 * caller is the code that asked for the mapping, as /proc/vmallocinfo
 * shows it.
 */
void *ioremap_window_map(phys_addr_t phys, unsigned long size, unsigned long prot, const void *caller);
void ioremap_window_unmap(volatile void *addr);

/*
 * Start-up mappings in the fixed slots below the top of the address space,
 * before the slab allocator exists (mm/early_ioremap.cpp).
 */
void early_ioremap_setup(void);
void *early_ioremap(phys_addr_t phys, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
/* Maps (prot non-zero) or clears fixed slot idx. */
void early_fixmap_set(unsigned int idx, phys_addr_t phys, unsigned long prot);
/* Memory (cacheable) rather than device mappings in the same slots. */
void *early_map_memory(phys_addr_t phys, unsigned long size);
void early_unmap_memory(void *addr, unsigned long size);
void early_copy_from_phys(void *dest, phys_addr_t src, unsigned long size);
/* The virtual base of early slot s (0 to 15). */
unsigned long early_ioremap_slot_base(unsigned int slot);
/* Set by "early_ioremap_debug": every early mapping is reported. */
extern bool early_ioremap_debug;
/* Counts the slots still mapped at the end of start-up and warns about them. */
int early_ioremap_leak_check(void);

/* Copies of count 32-bit (or 64-bit) words to or from device memory (lib/iomap_copy.cpp). */
void __iowrite32_copy(void *to, const void *from, size_t count);
void __ioread32_copy(void *to, const void *from, size_t count);
void __iowrite64_copy(void *to, const void *from, size_t count);

/* Memory-like ranges (kernel/iomem.cpp): the linear map where it holds them, else a mapping. */
enum {
	MEMREMAP_WB = 1,
	MEMREMAP_WT = 2,
	MEMREMAP_WC = 4,
};
struct device;
void *memremap(phys_addr_t start, size_t size, unsigned long flags);
void memunmap(void *addr);
void *devm_memremap(struct device *dev, phys_addr_t start, size_t size, unsigned long flags);
void devm_memunmap(struct device *dev, void *addr);

/* The kernel address at which port 0 of the processor's I/O space is mapped. */
extern unsigned long isa_io_base;
/* A kernel address for nr ports from port (inside the window at isa_io_base); nothing to undo. */
void *ioport_map(unsigned long port, unsigned int nr);
static inline void ioport_unmap(void *addr) { (void)addr; }

/*
 * Fills, copies and port strings on device memory (the architecture's
 * kernel/io.cpp): one barrier before the run, aligned words where both
 * sides allow, bytes elsewhere. A count of zero or less does nothing.
 */
void _memset_io(volatile void *addr, int c, unsigned long n);
void _memcpy_fromio(void *dest, const volatile void *src, unsigned long n);
void _memcpy_toio(volatile void *dest, const void *src, unsigned long n);
void _insb(const volatile u8 *port, void *buf, long count);
void _insw_ns(const volatile u16 *port, void *buf, long count);
void _insl_ns(const volatile u32 *port, void *buf, long count);
void _outsb(volatile u8 *port, const void *buf, long count);
void _outsw_ns(volatile u16 *port, const void *buf, long count);
void _outsl_ns(volatile u32 *port, const void *buf, long count);
