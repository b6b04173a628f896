// Fills, copies and port strings on device memory, seen by a model that
// records every access with its width.
#include <tuple>

#include "ktest.h"
#include <zelvo/io.h>
#include <arch/io.h>

using io_access = std::tuple<char, unsigned long, int, u32>; // 'r'/'w', offset, width, value

struct device_model {
	host_mmio_model mmio{};
	u8 bytes[64] = {};
	std::vector<io_access> log;

	// The host is given the address of mmio, and priv points back to this object, so a model must
	// not be copied or moved while it is registered.
	explicit device_model(unsigned long base)
	{
		mmio.base = base;
		mmio.size = sizeof(bytes);
		mmio.priv = this;
		mmio.read = [](host_mmio_model *m, unsigned long off, int width) -> u32 {
			auto *d = (device_model *)m->priv;
			u32 v = 0;
			// Puts the byte at the lowest offset in the highest place, as a big-endian bus does:
			// 0x12 and 0x34 read with width 2 give 0x1234.
			for (int i = 0; i < width; i++)
				v = (v << 8) | d->bytes[off + i];
			d->log.emplace_back('r', off, width, v);
			return v;
		};
		mmio.write = [](host_mmio_model *m, unsigned long off, int width, u32 v) {
			auto *d = (device_model *)m->priv;
			// The reverse of the read: the low byte goes to the last offset, and v shifts down for
			// the one before it. The shifts use v up, so the log entry carries 0 and the tests
			// check bytes instead.
			for (int i = width - 1; i >= 0; i--, v >>= 8)
				d->bytes[off + i] = (u8)v;
			d->log.emplace_back('w', off, width, 0);
		};
		host_mmio_register(&mmio);
	}
	~device_model() { host_mmio_unregister(&mmio); }
	// Drops direction and value, so a case that mixes reads and writes tells them apart by their
	// offsets.
	std::vector<std::pair<unsigned long, int>> shape() const
	{
		std::vector<std::pair<unsigned long, int>> v;
		for (auto &a : log)
			v.emplace_back(std::get<1>(a), std::get<2>(a));
		return v;
	}
};

static constexpr unsigned long dev_base = 0xe0010000;
using Shape = std::vector<std::pair<unsigned long, int>>;

TEST(io, memset_io_stores_bytes_then_words)
{
	device_model dev(dev_base);
	// Seven bytes from offset 1: single stores at 1, 2 and 3 reach the word boundary, then one
	// word covers 4 to 7. Byte 8 must stay 0.
	_memset_io((void *)(dev_base + 1), 0xa5, 7);
	EXPECT_EQ(dev.shape(), (Shape{ { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 4 } }));
	for (int i = 1; i < 8; i++)
		EXPECT_EQ(dev.bytes[i], 0xa5) << i;
	EXPECT_EQ(dev.bytes[8], 0);

	dev.log.clear();
	_memset_io((void *)dev_base, 0, 0);
	EXPECT_TRUE(dev.log.empty());
}

TEST(io, copies_use_words_only_when_both_sides_align)
{
	device_model dev(dev_base);
	for (int i = 0; i < 64; i++)
		dev.bytes[i] = (u8)i;
	alignas(4) u8 mem[16] = {};

	// Memory starts at a multiple of 4 and the device at offset 2, so stepping by bytes never
	// brings both to a boundary together.
	_memcpy_fromio(mem, (void *)(dev_base + 2), 10);
	EXPECT_EQ(dev.shape(), (Shape{ { 2, 1 }, { 3, 1 }, { 4, 1 }, { 5, 1 }, { 6, 1 }, { 7, 1 }, { 8, 1 }, { 9, 1 },
				       { 10, 1 }, { 11, 1 } }))
		<< "never both aligned";
	EXPECT_EQ(mem[0], 2);
	EXPECT_EQ(mem[9], 11);

	dev.log.clear();
	// Both sides are now 1 past a boundary: three bytes align them, a word moves 4 to 7, and bytes
	// 8 and 9 remain.
	_memcpy_fromio(mem + 1, (void *)(dev_base + 1), 9);
	EXPECT_EQ(dev.shape(), (Shape{ { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 4 }, { 8, 1 }, { 9, 1 } }));
	for (int i = 1; i < 10; i++)
		EXPECT_EQ(mem[i], i) << "memory holds the device's bytes in order";

	dev.log.clear();
	const u8 out[8] = { 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17 };
	alignas(4) u8 src[8];
	std::copy(out, out + 8, src);
	_memcpy_toio((void *)(dev_base + 32), src, 6);
	EXPECT_EQ(dev.shape(), (Shape{ { 32, 4 }, { 36, 1 }, { 37, 1 } }));
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(dev.bytes[32 + i], out[i]);
}

TEST(io, port_strings_repeat_one_port)
{
	device_model dev(dev_base);
	dev.bytes[4] = 0x12;
	dev.bytes[5] = 0x34;
	u8 buf[8] = {};

	_insw_ns((const volatile u16 *)(dev_base + 4), buf, 0);
	_insw_ns((const volatile u16 *)(dev_base + 4), buf, -1);
	EXPECT_TRUE(dev.log.empty()) << "no access for a count of zero or less";

	_insw_ns((const volatile u16 *)(dev_base + 4), buf, 3);
	EXPECT_EQ(dev.shape(), (Shape{ { 4, 2 }, { 4, 2 }, { 4, 2 } }));
	EXPECT_EQ(buf[0], 0x12) << "no byte swapping";
	EXPECT_EQ(buf[1], 0x34);
	EXPECT_EQ(buf[5], 0x34);

	dev.log.clear();
	const u8 data[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	// Both words go to offset 8, so 5 to 8 overwrite 1 to 4.
	_outsl_ns((volatile u32 *)(dev_base + 8), data, 2);
	EXPECT_EQ(dev.shape(), (Shape{ { 8, 4 }, { 8, 4 } }));
	EXPECT_EQ(dev.bytes[8], 5) << "the last element stays in the register";
	EXPECT_EQ(dev.bytes[11], 8);

	dev.log.clear();
	// Reads the byte at offset 11, which holds 8 from the word string above, so this step depends
	// on that one.
	_insb((const volatile u8 *)(dev_base + 11), buf, 2);
	_outsb((volatile u8 *)(dev_base + 12), data, 3);
	EXPECT_EQ(dev.shape(), (Shape{ { 11, 1 }, { 11, 1 }, { 12, 1 }, { 12, 1 }, { 12, 1 } }));
	EXPECT_EQ(buf[1], 8);
}
