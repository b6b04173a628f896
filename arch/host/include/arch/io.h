/*
 * Device register access on the host. Addresses inside a region that a
 * hardware model under tests/sim registered go to that model; any other
 * address is plain memory. Drivers therefore run unmodified against models.
 */
#pragma once

#include <zelvo/types.h>

struct host_mmio_model {
	unsigned long base;
	unsigned long size;
	/* width is 1, 2 or 4 bytes; offset is from base; values in CPU order */
	u32 (*read)(struct host_mmio_model *m, unsigned long offset, int width);
	void (*write)(struct host_mmio_model *m, unsigned long offset, int width, u32 value);
	void *priv;
	struct host_mmio_model *next;
};

void host_mmio_register(struct host_mmio_model *m);
void host_mmio_unregister(struct host_mmio_model *m);
struct host_mmio_model *host_mmio_find(unsigned long addr);

static inline u32 host_mmio_read(const volatile void *addr, int width)
{
	struct host_mmio_model *m = host_mmio_find((unsigned long)addr);
	if (m)
		return m->read(m, (unsigned long)addr - m->base, width);
	switch (width) {
	case 1: return *(const volatile u8 *)addr;
	case 2: return *(const volatile u16 *)addr;
	default: return *(const volatile u32 *)addr;
	}
}

static inline void host_mmio_write(volatile void *addr, int width, u32 v)
{
	struct host_mmio_model *m = host_mmio_find((unsigned long)addr);
	if (m) {
		m->write(m, (unsigned long)addr - m->base, width, v);
		return;
	}
	switch (width) {
	case 1: *(volatile u8 *)addr = (u8)v; break;
	case 2: *(volatile u16 *)addr = (u16)v; break;
	default: *(volatile u32 *)addr = v; break;
	}
}

/* Models see register values as the big-endian device holds them. */
static inline u8 in_8(const volatile u8 *addr) { return (u8)host_mmio_read(addr, 1); }
static inline void out_8(volatile u8 *addr, u8 v) { host_mmio_write(addr, 1, v); }
static inline u32 in_be32(const volatile u32 *addr) { return host_mmio_read(addr, 4); }
static inline void out_be32(volatile u32 *addr, u32 v) { host_mmio_write(addr, 4, v); }
static inline u32 in_le32(const volatile u32 *addr) { return __builtin_bswap32(host_mmio_read(addr, 4)); }
static inline void out_le32(volatile u32 *addr, u32 v) { host_mmio_write(addr, 4, __builtin_bswap32(v)); }
static inline u16 in_be16(const volatile u16 *addr) { return (u16)host_mmio_read(addr, 2); }
static inline void out_be16(volatile u16 *addr, u16 v) { host_mmio_write(addr, 2, v); }
static inline u16 in_le16(const volatile u16 *addr) { return __builtin_bswap16((u16)host_mmio_read(addr, 2)); }
static inline void out_le16(volatile u16 *addr, u16 v) { host_mmio_write(addr, 2, __builtin_bswap16(v)); }

/* Raw accessors: the device's (big-endian) order, no barriers. */
static inline u8 __raw_readb(const volatile void *addr) { return (u8)host_mmio_read(addr, 1); }
static inline u16 __raw_readw(const volatile void *addr) { return (u16)host_mmio_read(addr, 2); }
static inline u32 __raw_readl(const volatile void *addr) { return host_mmio_read(addr, 4); }
static inline void __raw_writeb(u8 v, volatile void *addr) { host_mmio_write(addr, 1, v); }
static inline void __raw_writew(u16 v, volatile void *addr) { host_mmio_write(addr, 2, v); }
static inline void __raw_writel(u32 v, volatile void *addr) { host_mmio_write(addr, 4, v); }

/* Host devices are models: ordering and load completion are immediate. */
static inline void io_eieio(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void io_load_wait(u32 v) { (void)v; }
/* Port reads; a model (or memory) always answers on the host. */
static inline u8 pio_in_8(const volatile u8 *addr) { return in_8(addr); }
static inline u16 pio_in_le16(const volatile u16 *addr) { return in_le16(addr); }
static inline u32 pio_in_le32(const volatile u32 *addr) { return in_le32(addr); }
