/*
 * Device register access. SoC registers are uncached, guarded words: a full
 * barrier precedes each access and each load completes before the caller
 * continues (twi on the loaded value, then isync).
 */
#pragma once

#include <zelvo/types.h>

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
