// Nvmem cells: records made from specs (stride and word-size rules), bit
// fields read and written around their neighbours, typed reads, the
// device-tree references, and the "cells" directory.
#include <gtest/gtest.h>

#include "drivers/of/of_test.h"
#include "ram_provider.h"

using namespace nvmemtest;

namespace {

// Checks how cell specs turn into records and how whole-byte and bit-field cells are read and
// written, against a provider backed by plain memory. A test fills the provider's config,
// registers it and then passes a spec straight to the device calls, or wraps a hand-built record
// in a cell. The provider's list of operations shows which accesses reached its callbacks, and its
// memory shows what was stored. The second fixture adds a device tree and a consumer device, so
// that cells are found by reference or by lookup entry.
class nvmem_cells : public NvmemTest {
protected:
	// The arguments are not in the struct's order: raw_len sits third in the struct but comes last
	// here, because a spec with 0 there has its raw length derived from its bytes or bits.
	static struct nvmem_cell_spec spec(const char *name, u32 offset, u32 bytes, u32 bit_offset = 0, u32 nbits = 0,
					   u32 raw_len = 0)
	{
		return {name, offset, raw_len, bytes, bit_offset, nbits, nullptr, nullptr, nullptr};
	}
};

TEST_F(nvmem_cells, unaligned_offset_is_refused)
{
	ram_provider p("nv-stride", 16);
	p.config.stride = 4;
	struct nvmem_cell_spec cells[] = {spec("serial", 3, 1)};
	p.config.cells = cells;
	p.config.ncells = 1;
	EXPECT_EQ(PTR_ERR(p.reg()), -EINVAL);
	EXPECT_TRUE(logged("cell serial unaligned to nvmem stride 4"));
	EXPECT_EQ(ksysfs_node("bus/nvmem/devices/nv-stride"), nullptr);
	cells[0].name = nullptr;
	log.clear();
	EXPECT_EQ(PTR_ERR(p.reg()), -EINVAL);
	EXPECT_TRUE(logged("cell <unknown> unaligned to nvmem stride 4"));
	cells[0] = spec("serial", 4, 1);
	EXPECT_FALSE(IS_ERR(p.reg()));
}

TEST_F(nvmem_cells, raw_length_widened_to_words)
{
	ram_provider p("nv-word", 16);
	p.config.word_size = 2;
	struct nvmem_cell_spec cells[] = {spec("three", 2, 3)};
	p.config.cells = cells;
	p.config.ncells = 1;
	ASSERT_FALSE(IS_ERR(p.reg()));
	EXPECT_TRUE(logged("cell three raw len 3 unaligned to nvmem word size 2"));
	u8 buf[4];
	p.ops.clear();
	EXPECT_EQ(nvmem_device_cell_read(p.nvmem, &cells[0], buf), 3);
	// Three bytes at word size 2 need two words, so 4 bytes are read from offset 2 while the call
	// reports the cell's 3. The buffer is 4 bytes long to have room for the widened read.
	EXPECT_EQ(p.ops, (std::vector<std::string>{"r 2 4"}));
	EXPECT_EQ(bytes(buf, 3), "02 03 04");

	// An explicit raw length must be whole words already.
	struct nvmem_cell_spec bad = spec("explicit", 2, 3, 0, 0, 3);
	// 3 is not a multiple of the word size 2. An explicit length is not widened, so both the
	// direct read and the adding of the record fail; 4 passes below.
	EXPECT_EQ(nvmem_device_cell_read(p.nvmem, &bad, buf), -EINVAL);
	EXPECT_EQ(nvmem_add_one_cell(p.nvmem, &bad), -EINVAL);
	struct nvmem_cell_spec ok = spec("explicit", 2, 3, 0, 0, 4);
	EXPECT_EQ(nvmem_device_cell_read(p.nvmem, &ok, buf), 3);
	// A bit field's raw length is its bytes raised to a word.
	struct nvmem_cell_spec field = spec("field", 0, 1, 3, 6);
	// Bits 3 to 8 touch two bytes, so the given byte count of 1 is replaced: 3 + 6 = 9 bits round
	// up to 2 bytes, which is already one word.
	EXPECT_EQ(nvmem_device_cell_read(p.nvmem, &field, buf), 2);
	EXPECT_EQ(p.ops.back(), "r 0 2");
	EXPECT_EQ(nvmem_device_cell_read(nullptr, &field, buf), -EINVAL);
}

TEST_F(nvmem_cells, bit_field_reads)
{
	// Bits are counted from the lowest bit of the first stored byte, and the value comes out
	// lowest byte first. For 0xb4 with offset 2 and width 3, 0xb4 >> 2 is 0x2d and its low three
	// bits are 5.
	struct {
		std::vector<u8> stored;
		u32 bit_offset, nbits;
		std::string value;
	} cases[] = {
		{{0xb4}, 2, 3, "05"}, // 0b1011_0100, bits 2-4
		{{0xab, 0xcd}, 4, 12, "da 0c"}, // 0xCDA
		{{0xff, 0xff}, 0, 9, "ff 01"}, // no offset, a partial top byte
		{{0xff, 0xff, 0xff}, 7, 2, "03"}, // a field across a byte boundary
		{{0x5a, 0xff}, 0, 8, "5a"}, // whole bytes of a wider cell: the top one cleared
	};
	for (auto &c : cases) {
		ram_provider p("nv-bits", 8);
		std::copy(c.stored.begin(), c.stored.end(), p.mem.begin());
		ASSERT_FALSE(IS_ERR(p.reg()));
		struct nvmem_cell_spec s = spec("f", 0, 0, c.bit_offset, c.nbits);
		u8 buf[8] = {};
		ssize_t n = nvmem_device_cell_read(p.nvmem, &s, buf);
		// The return value counts the bytes the field spans in storage, not those of the value:
		// offset 7 and width 2 end at bit 9, so 2 bytes, though the value fits in one.
		EXPECT_EQ(n, (ssize_t)DIV_ROUND_UP(c.bit_offset + c.nbits, 8)) << c.value;
		EXPECT_EQ(bytes(buf, (c.nbits + 7) / 8), c.value) << c.bit_offset << "/" << c.nbits;
		if (n > (ssize_t)(c.nbits + 7) / 8)
			EXPECT_EQ(buf[n - 1], 0) << "the byte above the value is cleared";
	}
}

// The byte count of a bit field must not wrap 32 bits: a wrapped one left a
// single byte for a field of 2^32 - 1 bits, and its read wrote before the buffer.
TEST_F(nvmem_cells, a_bit_field_whose_byte_count_would_wrap_is_refused)
{
	ram_provider p("nv-wrap", 8);
	ASSERT_FALSE(IS_ERR(p.reg()));
	// Rounding up to bytes adds 7 to offset plus width, and the result has to stay within 32 bits.
	// 0 + (U32_MAX - 7) + 7 is U32_MAX and passes; one bit more wraps to 0. With offset 2 the
	// limit moves down to U32_MAX - 9, and in the last case offset plus width wraps by itself.
	const struct {
		u32 bit_offset, nbits;
		int want;
	} cases[] = {
		{0, U32_MAX - 7, 0}, {0, U32_MAX - 6, -EINVAL}, {2, U32_MAX - 9, 0}, {2, U32_MAX - 8, -EINVAL},
		{2, U32_MAX, -EINVAL},
	};
	for (const auto &c : cases) {
		struct nvmem_cell_spec s = spec("wide", 0, 1, c.bit_offset, c.nbits);
		log.clear();
		EXPECT_EQ(nvmem_add_one_cell(p.nvmem, &s), c.want) << c.bit_offset << "+" << c.nbits;
		EXPECT_EQ(logged("does not fit"), c.want != 0) << c.nbits;
		u8 buf[8] = {};
		// Only the refused specs are read. An accepted one spans 536870911 bytes, far more than
		// the device or the 8-byte buffer holds.
		if (c.want)
			EXPECT_EQ(nvmem_device_cell_read(p.nvmem, &s, buf), -EINVAL) << c.nbits;
	}
}

TEST_F(nvmem_cells, bit_field_writes_keep_their_neighbours)
{
	ram_provider p("nv-merge", 8);
	p.mem[0] = 0xe3; // 0b1110_0011
	ASSERT_FALSE(IS_ERR(p.reg()));
	struct nvmem_cell_spec s = spec("f", 0, 0, 2, 3);
	u8 v = 5;
	EXPECT_EQ(nvmem_device_cell_write(p.nvmem, &s, &v), 1);
	EXPECT_EQ(p.mem[0], 0xf7); // 0b1111_0111

	// Width 10 at bit 3: values round-trip, the stored bits outside stay.
	struct nvmem_cell_spec w = spec("w", 2, 0, 3, 10);
	// The field covers bits 3 to 12 of two bytes, leaving the low three bits of the first and the
	// high three of the second to others. Writing 0x2a5 shifts it to 0x1528, which merges with
	// 0x5d and 0xa3 into 0x2d and 0xb5.
	for (u16 value : {0x000, 0x3ff, 0x2a5, 0x001, 0x200}) {
		p.mem[2] = 0x5d;
		p.mem[3] = 0xa3;
		u8 in[2] = {(u8)value, (u8)(value >> 8)};
		EXPECT_EQ(nvmem_device_cell_write(p.nvmem, &w, in), 2) << value;
		EXPECT_EQ(p.mem[2] & 0x07, 0x5d & 0x07) << value;
		EXPECT_EQ(p.mem[3] & 0xe0, 0xa3 & 0xe0) << value;
		u8 out[2] = {};
		EXPECT_EQ(nvmem_device_cell_read(p.nvmem, &w, out), 2);
		EXPECT_EQ(out[0] | out[1] << 8, value);
	}
	// No offset, a partial top byte: the bits above it stay.
	struct nvmem_cell_spec z = spec("z", 4, 0, 0, 12);
	p.mem[4] = 0;
	p.mem[5] = 0xf0;
	u8 in[2] = {0x34, 0x02};
	EXPECT_EQ(nvmem_device_cell_write(p.nvmem, &z, in), 2);
	EXPECT_EQ(p.mem[4], 0x34);
	EXPECT_EQ(p.mem[5], 0xf2);

	// A read of the stored first byte that fails ends the write unwritten.
	p.read_error = -EIO;
	p.ops.clear();
	EXPECT_EQ(nvmem_device_cell_write(p.nvmem, &s, &v), -EIO);
	// The neighbours' bits have to be read before they can be merged. With that read failing no
	// "w" entry may follow, or they would be lost.
	EXPECT_EQ(p.ops, (std::vector<std::string>{"r 0 1"}));
}

TEST_F(nvmem_cells, write_checks)
{
	ram_provider p("nv-wcheck", 16);
	ASSERT_FALSE(IS_ERR(p.reg()));
	u8 buf[4] = {1, 2, 3, 4};
	struct nvmem_cell_spec whole = spec("whole", 0, 2);
	struct nvmem_cell_spec field = spec("field", 0, 0, 2, 10); // 2 bytes, value in 2
	struct {
		struct nvmem_cell_spec *s;
		size_t len;
		int result;
	} cases[] = {{&whole, 2, 2}, {&whole, 1, -EINVAL}, {&whole, 3, -EINVAL}, {&field, 2, 2}, {&field, 1, -EINVAL}};
	for (auto &c : cases) {
		struct nvmem_cell_record rec = {c.s->name, 0,	    2,	     2, c.s->bit_offset, c.s->nbits, nullptr,
						nullptr,   nullptr, p.nvmem, {}};
		if (c.s->nbits)
			rec.bytes = 2;
		struct nvmem_cell cell = {&rec, nullptr, 0};
		EXPECT_EQ(nvmem_cell_write(&cell, buf, c.len), c.result) << c.s->name << " " << c.len;
	}
	// A field at bit 0 takes its value's bytes or the cell's.
	struct nvmem_cell_spec low = spec("low", 8, 0, 0, 12);
	EXPECT_EQ(nvmem_device_cell_write(p.nvmem, &low, buf), 2);
	// 3 + 10 bits fit in 2 bytes, but the record states 3, so the value's length and the cell's
	// length differ and both can be tried.
	struct nvmem_cell_record rec = {"short", 0, 3, 3, 3, 10, nullptr, nullptr, nullptr, p.nvmem, {}};
	struct nvmem_cell cell = {&rec, nullptr, 0};
	EXPECT_EQ(nvmem_cell_write(&cell, buf, 2), 2) << "ceil(10 / 8) bytes";
	EXPECT_EQ(nvmem_cell_write(&cell, buf, 3), 3) << "or the cell's bytes";
	EXPECT_EQ(nvmem_cell_write(&cell, buf, 1), -EINVAL);
	// From here on each check changes one thing, with the change before it undone first, so the
	// refusal is not due to the length, which was accepted above.
	rec.post_read = mac_base_from_raw;
	EXPECT_EQ(nvmem_cell_write(&cell, buf, 2), -EINVAL) << "post-processed cells are read-only";
	rec.post_read = nullptr;
	p.nvmem->read_only = true;
	EXPECT_EQ(nvmem_cell_write(&cell, buf, 2), -EINVAL);
	p.nvmem->read_only = false;
	rec.nvmem = nullptr;
	EXPECT_EQ(nvmem_cell_write(&cell, buf, 2), -EINVAL);
	EXPECT_EQ(PTR_ERR(nvmem_cell_read(&cell, nullptr)), -EINVAL);
}

// A provider of the tree's "eeprom-a" with its fixed layout, and lookups by name.
class nvmem_cells_tree : public NvmemTest {
protected:
	oftest::Blob blob = oftest::load(DTB_NVMEM_CELLS);
	std::unique_ptr<ram_provider> p;
	struct device user = {};

	// The tree has to exist before node_at can resolve a path, and of_node and the stored bytes
	// are set before registration, when cells are made from the node.
	void SetUp() override
	{
		NvmemTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(blob), nullptr);
		p = std::make_unique<ram_provider>("nv-tree", 0x60);
		p->config.of_node = oftest::node_at("/eeprom-a");
		p->mem[0x48] = 0xb4;
		ASSERT_FALSE(IS_ERR(p->reg()));
		device_initialize(&user);
		user.release = [](struct device *) {};
		ASSERT_EQ(dev_set_name(&user, "nv-consumer"), 0);
		user.of_node = oftest::node_at("/consumer");
	}
	void TearDown() override
	{
		put_device(&user);
		p.reset();
		oftest::reset_tree();
	}
};

TEST_F(nvmem_cells_tree, typed_reads)
{
	u8 u8v;
	u16 u16v;
	u32 u32v;
	u64 u64v;
	EXPECT_EQ(nvmem_cell_read_u8(&user, "calib", &u8v), 0);
	EXPECT_EQ(u8v, 5);
	// Typed reads need the exact size: calib is one byte, so a u16 is refused instead of being
	// padded. The variable reads below do pad.
	EXPECT_EQ(nvmem_cell_read_u16(&user, "calib", &u16v), -EINVAL);
	EXPECT_EQ(nvmem_cell_read_u64(&user, "serial", &u64v), 0);
	EXPECT_EQ(u64v, 0x4746454443424140ULL) << "as stored, no byte-order change";
	EXPECT_EQ(nvmem_cell_read_u32(&user, "serial", &u32v), -EINVAL);
	EXPECT_EQ(nvmem_cell_read_u16(&user, "nothing", &u16v), -ENOENT);

	// Variable little-endian reads.
	EXPECT_EQ(nvmem_cell_read_variable_le_u32(&user, "mac", &u32v), -ERANGE) << "6 bytes";
	EXPECT_EQ(nvmem_cell_read_variable_le_u64(&user, "mac", &u64v), 0);
	EXPECT_EQ(u64v, 0x050403020100ULL);
	EXPECT_EQ(nvmem_cell_read_variable_le_u32(&user, "calib", &u32v), 0);
	EXPECT_EQ(u32v, 5u);
	EXPECT_EQ(nvmem_cell_read_variable_le_u64(&user, "serial", &u64v), 0) << "8 bytes fit a u64";
	EXPECT_EQ(nvmem_cell_read_variable_le_u32(&user, "nothing", &u32v), -ENOENT);
}

TEST_F(nvmem_cells_tree, variable_read_of_three_bytes)
{
	static const struct nvmem_cell_spec cells[] = {{"three", 0, 0, 3, 0, 0, nullptr, nullptr, nullptr},
						       {"four", 0, 0, 4, 0, 0, nullptr, nullptr, nullptr}};
	ram_provider q("nv-three", 8);
	q.mem[0] = 1;
	q.mem[1] = 2;
	q.mem[2] = 3;
	q.mem[3] = 4;
	q.config.cells = cells;
	q.config.ncells = 2;
	ASSERT_FALSE(IS_ERR(q.reg()));
	static struct nvmem_cell_lookup_entry lookups[] = {{"nv-three", "three", "nv-plain", "three", {}},
							   {"nv-three", "four", "nv-plain", "four", {}}};
	nvmem_add_cell_lookups(lookups, 2);
	// This device has no of_node, so its cells are found by its name in the lookup entries and not
	// by reference.
	struct device plain = {};
	device_initialize(&plain);
	plain.release = [](struct device *) {};
	ASSERT_EQ(dev_set_name(&plain, "nv-plain"), 0);
	u32 v = 0;
	EXPECT_EQ(nvmem_cell_read_variable_le_u32(&plain, "three", &v), 0);
	EXPECT_EQ(v, 0x030201u);
	EXPECT_EQ(nvmem_cell_read_variable_le_u32(&plain, "four", &v), 0) << "the last length accepted";
	EXPECT_EQ(v, 0x04030201u);
	nvmem_del_cell_lookups(lookups, 2);
	put_device(&plain);
}

TEST_F(nvmem_cells_tree, references)
{
	struct nvmem_cell *cell = of_nvmem_cell_get(user.of_node, "serial");
	ASSERT_FALSE(IS_ERR(cell));
	EXPECT_STREQ(cell->con_id, "serial");
	EXPECT_EQ(cell->index, 0);
	nvmem_cell_put(cell);
	cell = of_nvmem_cell_get(user.of_node, "mac-plus-1");
	ASSERT_FALSE(IS_ERR(cell));
	EXPECT_EQ(cell->index, 1);
	nvmem_cell_put(cell);
	// Without a name: the first reference.
	cell = of_nvmem_cell_get(user.of_node, nullptr);
	ASSERT_FALSE(IS_ERR(cell));
	EXPECT_EQ(cell->con_id, nullptr);
	EXPECT_EQ(cell->index, 1);
	nvmem_cell_put(cell);

	// The error codes tell the consumer different things: -EINVAL for a reference that is not
	// accepted, -ENOENT for one that is not there, and -EPROBE_DEFER for a provider that may still
	// come, so that it tries again.
	EXPECT_EQ(PTR_ERR(of_nvmem_cell_get(user.of_node, "two-args")), -EINVAL);
	EXPECT_EQ(PTR_ERR(of_nvmem_cell_get(user.of_node, "unlisted")), -ENOENT);
	EXPECT_EQ(PTR_ERR(of_nvmem_cell_get(oftest::node_at("/eeprom-ref"), nullptr)), -ENOENT);
	// Cells of providers not registered yet.
	EXPECT_EQ(PTR_ERR(of_nvmem_cell_get(user.of_node, "legacy")), -EPROBE_DEFER);
	// A provider whose layout driver has not bound.
	ram_provider l("nv-layout", 16);
	l.config.of_node = oftest::node_at("/eeprom-layout");
	ASSERT_FALSE(IS_ERR(l.reg()));
	// The layout device exists but has no driver, so its cells could still be added later;
	// reporting -ENOENT would make the consumer give up too early.
	EXPECT_NE(l.nvmem->layout, nullptr);
	EXPECT_EQ(PTR_ERR(of_nvmem_cell_get(user.of_node, "layout")), -EPROBE_DEFER);
	EXPECT_EQ(PTR_ERR(nvmem_cell_get(&user, "layout")), -EPROBE_DEFER);

	// nvmem_cell_get goes by reference first.
	cell = nvmem_cell_get(&user, "calib");
	ASSERT_FALSE(IS_ERR(cell));
	nvmem_cell_put(cell);
	cell = devm_nvmem_cell_get(&user, "calib");
	ASSERT_FALSE(IS_ERR(cell));
	devm_nvmem_cell_put(&user, cell);
	EXPECT_EQ(PTR_ERR(devm_nvmem_cell_get(&user, "unlisted")), -ENOENT);

	// Whole devices by reference: the node's "nvmem" names no provider yet.
	EXPECT_EQ(PTR_ERR(of_nvmem_device_get(user.of_node, "eeprom")), -EPROBE_DEFER);
	EXPECT_EQ(PTR_ERR(of_nvmem_device_get(user.of_node, "other")), -ENOENT);
	EXPECT_EQ(PTR_ERR(nvmem_device_get(&user, "eeprom")), -EPROBE_DEFER);
}

TEST_F(nvmem_cells_tree, cells_directory)
{
	EXPECT_TRUE(p->nvmem->cells_in_sysfs);
	EXPECT_EQ(ksysfs_read_bin(dpath(p->nvmem, "cells/serial-number@40").c_str()),
		  std::string("\x40\x41\x42\x43\x44\x45\x46\x47", 8));
	EXPECT_EQ(ksysfs_read_bin(dpath(p->nvmem, "cells/serial-number@40").c_str(), 6, 8), std::string("\x46\x47", 2));
	EXPECT_EQ(ksysfs_read_bin(dpath(p->nvmem, "cells/serial-number@40").c_str(), 8, 8), "");
	EXPECT_EQ(ksysfs_read_bin(dpath(p->nvmem, "cells/calib@48").c_str()), std::string("\x05", 1));
	EXPECT_EQ(mode_of(dpath(p->nvmem, "cells/calib@48")), 0444);
	EXPECT_EQ(ksysfs_node(dpath(p->nvmem, "cells/noreg@0").c_str()), nullptr);
	// Cells added later do not appear; the directory is made once.
	static const struct nvmem_cell_spec late = {"late", 0, 0, 1, 0, 0, nullptr, nullptr, nullptr};
	EXPECT_EQ(nvmem_add_one_cell(p->nvmem, &late), 0);
	// The second call succeeds without doing anything, so a cell added after registration stays
	// out of the directory though its record exists.
	EXPECT_EQ(nvmem_sysfs_add_cells(p->nvmem), 0);
	EXPECT_EQ(ksysfs_node(dpath(p->nvmem, "cells/late@0").c_str()), nullptr);

	// A device without cells has no directory.
	ram_provider q("nv-nocells", 4);
	ASSERT_FALSE(IS_ERR(q.reg()));
	EXPECT_FALSE(q.nvmem->cells_in_sysfs);
	EXPECT_EQ(ksysfs_node(dpath(q.nvmem, "cells").c_str()), nullptr);
}

TEST_F(nvmem_cells_tree, board_tables)
{
	static const struct nvmem_cell_spec cells[] = {{"board", 2, 0, 2, 0, 0, nullptr, nullptr, nullptr}};
	static struct nvmem_cell_spec_table table = {"nv-table", cells, 1, {}};
	static struct nvmem_cell_spec_table other = {"nv-elsewhere", cells, 1, {}};
	// Tables are matched by device name while the provider registers, so they are added first.
	// Both are deleted at the end to keep them from later tests.
	nvmem_add_cell_table(&table);
	nvmem_add_cell_table(&other);
	ram_provider q("nv-table", 8);
	ASSERT_FALSE(IS_ERR(q.reg()));
	EXPECT_NE(ksysfs_node(dpath(q.nvmem, "cells/board@2").c_str()), nullptr);
	int n = 0;
	struct nvmem_cell_record *r;
	list_for_each_entry(r, &q.nvmem->cells, link) n++;
	EXPECT_EQ(n, 1) << "only the table of its name";
	nvmem_del_cell_table(&table);
	nvmem_del_cell_table(&other);
}

} // namespace
