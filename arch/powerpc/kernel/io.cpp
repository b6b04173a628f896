// Copies, fills and port strings on device memory. Device memory takes no
// cache-block operations and is accessed in aligned words where possible;
// each routine orders its whole run with one barrier before and, for
// stores, one after. Memory sees the device's bytes in order, so words are
// moved in big-endian order on every build.
#include <zelvo/kernel.h>
#include <zelvo/byteorder.h>
#include <arch/barrier.h>
#include <arch/io.h>
#include <zelvo/io.h>

static bool aligned4(unsigned long a) { return !(a & 3); }

void _memset_io(volatile void *addr, int c, unsigned long n)
{
	volatile u8 *p = (volatile u8 *)addr;
	u32 word = (u8)c;

	word |= word << 8;
	word |= word << 16;
	mb();
	for (; n && !aligned4((unsigned long)p); n--, p++)
		__raw_writeb((u8)c, p);
	for (; n >= 4; n -= 4, p += 4)
		__raw_writel(word, p);
	for (; n; n--, p++)
		__raw_writeb((u8)c, p);
	mb();
}

void _memcpy_fromio(void *dest, const volatile void *src, unsigned long n)
{
	u8 *d = (u8 *)dest;
	const volatile u8 *s = (const volatile u8 *)src;

	mb();
	for (; n && !(aligned4((unsigned long)s) && aligned4((unsigned long)d)); n--)
		*d++ = __raw_readb(s++);
	for (; n >= 4; n -= 4, s += 4, d += 4)
		*(__be32 *)d = cpu_to_be32(__raw_readl(s));
	for (; n; n--)
		*d++ = __raw_readb(s++);
	mb();
}

void _memcpy_toio(volatile void *dest, const void *src, unsigned long n)
{
	volatile u8 *d = (volatile u8 *)dest;
	const u8 *s = (const u8 *)src;

	mb();
	for (; n && !(aligned4((unsigned long)s) && aligned4((unsigned long)d)); n--) {
		__raw_writeb(*s++, d++);
		io_eieio();
	}
	for (; n >= 4; n -= 4, s += 4, d += 4) {
		__raw_writel(be32_to_cpu(*(const __be32 *)s), d);
		io_eieio();
	}
	for (; n; n--) {
		__raw_writeb(*s++, d++);
		io_eieio();
	}
	mb();
}

// Port strings: the same port for every element, memory in the device's
// byte order; the data has arrived once the last load has completed.
template <typename T> static T port_read(const volatile T *port);
template <> u8 port_read(const volatile u8 *port) { return __raw_readb(port); }
template <> u16 port_read(const volatile u16 *port) { return __raw_readw(port); }
template <> u32 port_read(const volatile u32 *port) { return __raw_readl(port); }
static void port_write(volatile u8 *port, u8 v) { __raw_writeb(v, port); }
static void port_write(volatile u16 *port, u16 v) { __raw_writew(v, port); }
static void port_write(volatile u32 *port, u32 v) { __raw_writel(v, port); }

// An element in memory: big-endian, as the device delivers it.
static u8 mem_order(u8 v) { return v; }
static u16 mem_order(u16 v) { return (u16)cpu_to_be16(v); }
static u32 mem_order(u32 v) { return (u32)cpu_to_be32(v); }

template <typename T> static void ins(const volatile T *port, void *buf, long count)
{
	T *b = (T *)buf;
	T v = 0;

	if (count <= 0)
		return;
	mb();
	for (; count > 0; count--) {
		v = port_read(port);
		io_eieio();
		*b++ = mem_order(v);
	}
	io_load_wait(v);
}

template <typename T> static void outs(volatile T *port, const void *buf, long count)
{
	const T *b = (const T *)buf;

	if (count <= 0)
		return;
	mb();
	for (; count > 0; count--)
		port_write(port, mem_order(*b++));
	mb();
}

void _insb(const volatile u8 *port, void *buf, long count) { ins(port, buf, count); }
void _insw_ns(const volatile u16 *port, void *buf, long count) { ins(port, buf, count); }
void _insl_ns(const volatile u32 *port, void *buf, long count) { ins(port, buf, count); }
void _outsb(volatile u8 *port, const void *buf, long count) { outs(port, buf, count); }
void _outsw_ns(volatile u16 *port, const void *buf, long count) { outs(port, buf, count); }
void _outsl_ns(volatile u32 *port, const void *buf, long count) { outs(port, buf, count); }
