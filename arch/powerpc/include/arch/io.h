/*
 * Device register access. SoC registers are uncached, guarded words: a full
 * barrier precedes each access and each load completes before the caller
 * continues (twi on the loaded value, then isync).
 */
#pragma once

#include <zelvo/types.h>
#include <arch/ppc_asm.h>

/* Native byte order: the displacement form, with update/indexed variants chosen by the compiler. */
#define DEF_MMIO_IN(name, type, insn)                                                                    \
	static inline type name(const volatile type *addr)                                               \
	{                                                                                                \
		type v;                                                                                  \
		__asm__ __volatile__("sync; " #insn "%U1%X1 %0,%1; twi 0,%0,0; isync"                    \
				     : "=r"(v)                                                           \
				     : "m"(*addr)                                                        \
				     : "memory");                                                        \
		return v;                                                                                \
	}
#define DEF_MMIO_OUT(name, type, insn)                                                                   \
	static inline void name(volatile type *addr, type v)                                             \
	{                                                                                                \
		__asm__ __volatile__("sync; " #insn "%U0%X0 %1,%0" : "=m"(*addr) : "r"(v) : "memory");   \
	}

/* Little-endian registers: the byte-reversed forms take the address in a register. */
#define DEF_MMIO_IN_BRX(name, type, insn)                                                                \
	static inline type name(const volatile type *addr)                                               \
	{                                                                                                \
		type v;                                                                                  \
		__asm__ __volatile__("sync; " #insn " %0,0,%1; twi 0,%0,0; isync"                        \
				     : "=r"(v)                                                           \
				     : "r"(addr), "m"(*addr)                                             \
				     : "memory");                                                        \
		return v;                                                                                \
	}
#define DEF_MMIO_OUT_BRX(name, type, insn)                                                               \
	static inline void name(volatile type *addr, type v)                                             \
	{                                                                                                \
		__asm__ __volatile__("sync; " #insn " %1,0,%2" : "=m"(*addr) : "r"(v), "r"(addr) : "memory"); \
	}

DEF_MMIO_IN(in_8, u8, lbz)
DEF_MMIO_OUT(out_8, u8, stb)
DEF_MMIO_IN(in_be32, u32, lwz)
DEF_MMIO_OUT(out_be32, u32, stw)
DEF_MMIO_IN_BRX(in_le32, u32, lwbrx)
DEF_MMIO_OUT_BRX(out_le32, u32, stwbrx)
DEF_MMIO_IN(in_be16, u16, lhz)
DEF_MMIO_OUT(out_be16, u16, sth)
DEF_MMIO_IN_BRX(in_le16, u16, lhbrx)
DEF_MMIO_OUT_BRX(out_le16, u16, sthbrx)

#undef DEF_MMIO_IN
#undef DEF_MMIO_OUT
#undef DEF_MMIO_IN_BRX
#undef DEF_MMIO_OUT_BRX

/*
 * Raw accessors: native (big-endian) order and no barrier of their own, for
 * routines that order a whole run of accesses themselves.
 */
static inline u8 __raw_readb(const volatile void *addr) { return *(const volatile u8 *)addr; }
static inline u16 __raw_readw(const volatile void *addr) { return *(const volatile u16 *)addr; }
static inline u32 __raw_readl(const volatile void *addr) { return *(const volatile u32 *)addr; }
static inline void __raw_writeb(u8 v, volatile void *addr) { *(volatile u8 *)addr = v; }
static inline void __raw_writew(u16 v, volatile void *addr) { *(volatile u16 *)addr = v; }
static inline void __raw_writel(u32 v, volatile void *addr) { *(volatile u32 *)addr = v; }

/* Orders device accesses among themselves (eieio, which is mbar 0 here). */
static inline void io_eieio(void) { __asm__ __volatile__("mbar 0" ::: "memory"); }
/* Waits until a device load has delivered its data. */
static inline void io_load_wait(u32 v) { __asm__ __volatile__("twi 0,%0,0; isync" ::"r"(v) : "memory"); }

/*
 * A port read that may fault (nothing answers at the port): the fault is
 * caught through the exception table and reads as 0xff.
 */
static inline u8 pio_in_8(const volatile u8 *addr)
{
	u32 v;

	__asm__ __volatile__("sync\n"
			     "1:	lbz%U1%X1 %0,%1\n"
			     "	twi 0,%0,0\n"
			     "	isync\n"
			     "2:\n" FIXUP_CODE_ASM("3:	li %0,0xff\n"
						     "	b 2b\n") EX_TABLE_ASM(1b, 3b)
			     : "=&r"(v)
			     : "m"(*addr)
			     : "memory");
	return (u8)v;
}

/*
 * Little-endian port reads that may fault, as pio_in_8: a fault reads as
 * all ones of the width (the fix-up loads -1, the caller keeps its width).
 */
#define DEF_PIO_IN_LE(name, type, insn)                                                                  \
	static inline type name(const volatile type *addr)                                               \
	{                                                                                                \
		u32 v;                                                                                   \
		__asm__ __volatile__("sync\n"                                                            \
				     "1:	" #insn " %0,0,%1\n"                                      \
				     "	twi 0,%0,0\n"                                                    \
				     "	isync\n"                                                         \
				     "2:\n" FIXUP_CODE_ASM("3:	li %0,-1\n"                             \
							   "	b 2b\n") EX_TABLE_ASM(1b, 3b)             \
				     : "=&r"(v)                                                          \
				     : "r"(addr), "m"(*addr)                                             \
				     : "memory");                                                        \
		return (type)v;                                                                          \
	}
DEF_PIO_IN_LE(pio_in_le16, u16, lhbrx)
DEF_PIO_IN_LE(pio_in_le32, u32, lwbrx)
#undef DEF_PIO_IN_LE
