/*
 * Device register access. SoC registers are uncached, guarded words: a full
 * barrier precedes each access and each load completes before the caller
 * continues (twi on the loaded value, then isync).
 */
#pragma once

#include <zelvo/types.h>

static inline u8 in_8(const volatile u8 *addr)
{
	u8 v;
	__asm__ __volatile__("sync; lbz%U1%X1 %0,%1; twi 0,%0,0; isync" : "=r"(v) : "m"(*addr) : "memory");
	return v;
}
static inline void out_8(volatile u8 *addr, u8 v)
{
	__asm__ __volatile__("sync; stb%U0%X0 %1,%0" : "=m"(*addr) : "r"(v) : "memory");
}
static inline u32 in_be32(const volatile u32 *addr)
{
	u32 v;
	__asm__ __volatile__("sync; lwz%U1%X1 %0,%1; twi 0,%0,0; isync" : "=r"(v) : "m"(*addr) : "memory");
	return v;
}
static inline void out_be32(volatile u32 *addr, u32 v)
{
	__asm__ __volatile__("sync; stw%U0%X0 %1,%0" : "=m"(*addr) : "r"(v) : "memory");
}
static inline u32 in_le32(const volatile u32 *addr)
{
	u32 v;
	__asm__ __volatile__("sync; lwbrx %0,0,%1; twi 0,%0,0; isync" : "=r"(v) : "r"(addr), "m"(*addr) : "memory");
	return v;
}
static inline void out_le32(volatile u32 *addr, u32 v)
{
	__asm__ __volatile__("sync; stwbrx %1,0,%2" : "=m"(*addr) : "r"(v), "r"(addr) : "memory");
}
static inline u16 in_be16(const volatile u16 *addr)
{
	u16 v;
	__asm__ __volatile__("sync; lhz%U1%X1 %0,%1; twi 0,%0,0; isync" : "=r"(v) : "m"(*addr) : "memory");
	return v;
}
static inline void out_be16(volatile u16 *addr, u16 v)
{
	__asm__ __volatile__("sync; sth%U0%X0 %1,%0" : "=m"(*addr) : "r"(v) : "memory");
}
static inline u16 in_le16(const volatile u16 *addr)
{
	u16 v;
	__asm__ __volatile__("sync; lhbrx %0,0,%1; twi 0,%0,0; isync" : "=r"(v) : "r"(addr), "m"(*addr) : "memory");
	return v;
}
static inline void out_le16(volatile u16 *addr, u16 v)
{
	__asm__ __volatile__("sync; sthbrx %1,0,%2" : "=m"(*addr) : "r"(v), "r"(addr) : "memory");
}
