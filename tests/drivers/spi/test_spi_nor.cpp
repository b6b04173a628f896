// Serial NOR flash on the SPI core's model controller with a chip model:
// identification, command and address-width choice, page splits, the
// bounce buffer, erases (uniform, whole chip, non-uniform maps), status
// and Quad Enable commands, and the SFDP tables.
#include "spi_nor_test.h"
#include "support/kwarn.h"

#include <zelvo/jiffies.h>
#include <zelvo/of.h>

using namespace spitest;

namespace {

/* ---- identification ---- */

TEST_F(SpiNor, identification_by_name_id_and_sfdp)
{
	struct Case {
		const char *what;
		std::vector<u8> id;
		bool sfdp;
		const char *name;
		int ret;
		const char *part;
		bool vendor;
		unsigned int id_reads;
		const char *msg;
	} cases[] = {
		{"unknown ID with SFDP", {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, true, nullptr, 0, "spi-nor-generic", false, 1,
		 "spi-nor-generic (1024 Kbytes)"},
		{"named row, other chip fitted", {0xc2, 0x20, 0x17}, false, "m25p80", 0, "mx25l6405d", true, 1,
		 "found mx25l6405d, expected m25p80"},
		{"row without ID taken by name", {0xc2, 0x20, 0x17}, false, "mr25h40", 0, "mr25h40", true, 0,
		 "mr25h40 (512 Kbytes)"},
		{"six-byte ID before its three-byte prefix", {0x20, 0xba, 0x19, 0x10, 0x44, 0x00}, false, nullptr, 0,
		 "mt25ql256a", true, 1, nullptr},
		{"three-byte prefix with other bytes", {0x20, 0xba, 0x19, 0x10, 0x45, 0x00}, false, nullptr, 0, "n25q256a", true,
		 1, nullptr},
		{"unknown ID without SFDP", {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, false, nullptr, -ENODEV, nullptr, false, 1,
		 "unrecognized JEDEC id bytes: 12 34 56 78 9a bc"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		log.clear();
		attach(c.id, 32 * MiB);
		if (c.sfdp)
			chip->sfdp = sfdp_image({{0xff00, 6, 1, sfdp_bfpt(1 * MiB)}});
		ASSERT_EQ(scan(c.name), c.ret) << ops();
		EXPECT_EQ(chip->count(0x9f), c.id_reads);
		if (c.msg)
			EXPECT_TRUE(logged(c.msg)) << c.msg;
		if (!c.ret) {
			EXPECT_STREQ(nor->part->name, c.part);
			EXPECT_EQ(nor->manufacturer != nullptr, c.vendor);
			EXPECT_EQ(nor->id != nullptr, c.id_reads == 1);
		}
		TearDown();
		spi = nullptr;
	}
}

/* ---- command and address choice ---- */

TEST_F(SpiNor, a_32_mib_chip_uses_four_address_bytes)
{
	ktest_expect_warning("drivers/mtd/spi-nor/core.cpp:");
	// With 4-byte opcodes: 0x0b becomes 0x0c and no mode is entered.
	attach({0x20, 0xba, 0x19, 0x10, 0x44, 0x00}, 32 * MiB);
	ASSERT_EQ(scan(nullptr, "/fast-flash"), 0);
	EXPECT_EQ(nor->addr_width, 4);
	EXPECT_EQ(nor->read_op, 0x0c);
	EXPECT_EQ(nor->program_op, 0x12);
	EXPECT_EQ(nor->erase_op, 0xdc);
	EXPECT_FALSE(chip->four_byte);
	EXPECT_EQ(chip->count(0x17) + chip->count(0xb7), 0u);
	TearDown();

	// Without: the bank register enters 4-byte mode at start; with
	// "broken-flash-reset" the chip leaves it again at shutdown.
	for (const char *node : {"/fast-flash", "/broken-reset-flash"}) {
		SCOPED_TRACE(node);
		bool broken = strstr(node, "broken");
		attach({0xef, 0x40, 0x19}, 32 * MiB);
		ASSERT_EQ(scan(nullptr, node), 0);
		EXPECT_EQ(nor->addr_width, 4);
		EXPECT_EQ(nor->read_op, 0x0b);
		EXPECT_TRUE(chip->four_byte);
		EXPECT_EQ(nor->params->addr_mode_width, 4);
		run([&] { spi_nor_shutdown(&mem); });
		EXPECT_EQ(chip->four_byte, !broken);
		EXPECT_EQ(nor->params->addr_width, broken ? 3 : 4);
		TearDown();
		spi = nullptr;
	}
}

TEST_F(SpiNor, the_read_mode_follows_the_lines_and_the_node)
{
	struct Case {
		const char *what;
		u32 mode;
		const char *node;
		u8 read_op;
		u32 proto;
	} cases[] = {
		{"single line, no node", 0, nullptr, 0x0b, SNOR_PROTO_1_1_1},
		{"single line, node without fast read", 0, "/plain-flash", 0x03, SNOR_PROTO_1_1_1},
		{"single line, node with fast read", 0, "/fast-flash", 0x0b, SNOR_PROTO_1_1_1},
		{"dual lines", SPI_RX_DUAL, "/fast-flash", 0x3b, SNOR_PROTO_1_1_2},
		{"quad lines", SPI_RX_QUAD, "/fast-flash", 0x6b, SNOR_PROTO_1_1_4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		attach({0xef, 0x40, 0x18}, 16 * MiB, c.mode);
		ASSERT_EQ(scan(nullptr, c.node), 0);
		EXPECT_EQ(nor->read_op, c.read_op);
		EXPECT_EQ(nor->read_protocol, c.proto);
		EXPECT_EQ(nor->program_op, 0x02);
		// The uniform erase takes the row's 64 KiB sector over the 4 KiB type.
		EXPECT_EQ(nor->erase_op, 0xd8);
		EXPECT_EQ(nor->mtd.erasesize, 65536u);
		EXPECT_EQ(nor->addr_width, 3);
		// The chip has no SFDP: the legacy parameters are put back, their map pointing into the live record.
		EXPECT_EQ(nor->params->erase_map.regions, &nor->params->erase_map.uniform_region);
		EXPECT_EQ(nor->sfdp, nullptr);
		// Quad reads switch Quad Enable on (status register 2 bit 1).
		EXPECT_EQ((chip->cr & 0x02) != 0, c.proto == SNOR_PROTO_1_1_4);
		TearDown();
		spi = nullptr;
	}
}

/* ---- reads and programs ---- */

TEST_F(SpiNor, a_write_is_split_at_page_boundaries)
{
	attach({0x20, 0x20, 0x14}, 1 * MiB);
	ASSERT_EQ(scan(), 0);
	std::vector<u8> data(300);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (u8)(i * 7 + 1);
	u8 *buf = (u8 *)kmalloc(300, GFP_KERNEL);
	memcpy(buf, data.data(), 300);
	chip->log.clear();
	size_t retlen = 0;
	int ret = -1;
	run([&] { ret = nor->mtd.write(&nor->mtd, 256 - 10, 300, &retlen, buf); });
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(retlen, 300u);
	EXPECT_EQ(lens(0x02), (std::vector<unsigned int>{10, 256, 34}));
	// Each program has its own write enable before it and a ready wait after it.
	std::string seq = ops();
	EXPECT_EQ(seq.substr(0, 12), "06 02 05 05 ") << seq;
	EXPECT_EQ(chip->count(0x06), 3u);
	for (const auto &c : chip->log)
		EXPECT_FALSE(c.busy) << "a command reached the busy chip";
	EXPECT_TRUE(std::equal(data.begin(), data.end(), chip->array.begin() + 246));
	kfree(buf);
}

TEST_F(SpiNor, a_stack_buffer_is_read_through_the_bounce_buffer)
{
	attach({0x20, 0x20, 0x14}, 1 * MiB);
	ASSERT_EQ(scan(), 0);
	for (size_t i = 0; i < 1024; i++)
		chip->array[i] = (u8)(i ^ 0x5a);
	nor->bounce_size = 256;
	chip->log.clear();
	bool same = false;
	size_t retlen = 0;
	int ret = -1;
	run([&] {
		u8 onstack[600];
		ret = nor->mtd.read(&nor->mtd, 100, sizeof(onstack), &retlen, onstack);
		same = std::equal(onstack, onstack + 600, chip->array.begin() + 100);
	});
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(retlen, 600u);
	EXPECT_TRUE(same);
	EXPECT_EQ(lens(0x0b), (std::vector<unsigned int>{256, 256, 88}));
}

TEST_F(SpiNor, reads_answering_zero_or_too_many_bytes)
{
	spi_nor_chip c({0x20, 0x20, 0x14}, 1 * MiB);
	auto *host = new spi_nor_chip_host{};
	host->chip = &c;
	attach({0x20, 0x20, 0x14}, 1 * MiB);
	host->nor.dev = &spi->dev;
	host->nor.controller_ops = &spi_nor_chip_ops;
	int ret = -1;
	size_t retlen = 0;
	u8 *buf = (u8 *)kmalloc(64, GFP_KERNEL);
	run([&] {
		const u32 caps = SNOR_HWCAPS_ALL;
		ret = spi_nor_scan(&host->nor, nullptr, &caps);
	});
	ASSERT_EQ(ret, 0);
	EXPECT_STREQ(host->nor.part->name, "m25p80");
	c.array[5] = 0x42;
	run([&] { ret = host->nor.mtd.read(&host->nor.mtd, 5, 64, &retlen, buf); });
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(buf[0], 0x42);
	host->read_answer = 0;
	retlen = 0;
	run([&] { ret = host->nor.mtd.read(&host->nor.mtd, 5, 64, &retlen, buf); });
	EXPECT_EQ(ret, -EIO);
	EXPECT_EQ(retlen, 0u);

	// More than asked: a warning, and only the asked bytes are counted.
	host->read_answer = 100;
	retlen = 0;
	log.clear();
	run([&] { ret = host->nor.mtd.read(&host->nor.mtd, 5, 64, &retlen, buf); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(retlen, 64u);
	EXPECT_TRUE(logged("WARNING"));
	kfree(buf);
	delete host;
}

/* ---- erases ---- */

TEST_F(SpiNor, erases_uniform_whole_chip_and_refused)
{
	attach({0x20, 0x20, 0x14}, 1 * MiB);
	ASSERT_EQ(scan(), 0);
	chip->array.assign(chip->array.size(), 0);
	int ret = -1;

	// A length that is not a multiple of the erase size: nothing reaches the chip.
	chip->log.clear();
	struct erase_info bad = {0, 65536 + 4096, 0};
	run([&] { ret = nor->mtd.erase(&nor->mtd, &bad); });
	EXPECT_EQ(ret, -EINVAL);
	EXPECT_TRUE(chip->log.empty());

	struct erase_info two = {65536, 2 * 65536, 0};
	run([&] { ret = nor->mtd.erase(&nor->mtd, &two); });
	ASSERT_EQ(ret, 0);
	ASSERT_EQ(chip->count(0xd8), 2u);
	EXPECT_EQ(chip->with(0xd8)[1].addr, 2 * 65536u);
	EXPECT_EQ(chip->array[65536], 0xff);
	EXPECT_EQ(chip->array[0], 0x00);
	EXPECT_EQ(chip->array[3 * 65536], 0x00);

	// The whole chip: one chip erase; with NO_OP_CHIP_ERASE sector by sector.
	chip->log.clear();
	struct erase_info all = {0, 1 * MiB, 0};
	run([&] { ret = nor->mtd.erase(&nor->mtd, &all); });
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(chip->count(0xc7), 1u);
	EXPECT_EQ(chip->count(0xd8), 0u);
	chip->log.clear();
	nor->flags |= SNOR_F_NO_OP_CHIP_ERASE;
	run([&] { ret = nor->mtd.erase(&nor->mtd, &all); });
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(chip->count(0xc7), 0u);
	EXPECT_EQ(chip->count(0xd8), 16u);
}

TEST_F(SpiNor, the_chip_erase_time_out_scales_with_the_size)
{
	// Every status read moves the clock on by 1000 ticks; the chip stays busy.
	for (u32 size : {16 * MiB, 1 * MiB}) {
		SCOPED_TRACE(size);
		attach(size == 16 * MiB ? std::vector<u8>{0xef, 0x40, 0x18} : std::vector<u8>{0x20, 0x20, 0x14}, size);
		ASSERT_EQ(scan(), 0);
		chip->log.clear();
		chip->busy_reads = 1000000;
		m->on_transfer = [&](struct spi_transfer *t) {
			if (t->tx_buf && t->len == 1 && ((const u8 *)t->tx_buf)[0] == 0x05)
				jiffies_64 += 1000;
		};
		int ret = -1;
		struct erase_info all = {0, size, 0};
		run([&] { ret = nor->mtd.erase(&nor->mtd, &all); });
		EXPECT_EQ(ret, -ETIMEDOUT);
		// max(4000, 4000 x size / 2 MiB): 32000 ticks for 16 MiB; the poll at the deadline still counts.
		EXPECT_EQ(chip->count(0x05), size == 16 * MiB ? 33u : 5u);
		m->on_transfer = nullptr;
		TearDown();
		spi = nullptr;
	}
}

// An SFDP image of a 1 MiB chip with 4 KiB and 64 KiB erase types and the given optional tables.
static std::vector<u8> sfdp_with(std::vector<sfdp_table> extra, unsigned int bfpt_words = 16, u64 size = MiB)
{
	std::vector<sfdp_table> t = {{0xff00, 6, 1, sfdp_bfpt(size, bfpt_words)}};
	t.insert(t.end(), extra.begin(), extra.end());
	return sfdp_image(t);
}

TEST_F(SpiNor, a_non_uniform_map_erases_by_region)
{
	// [0, 64 KiB) takes only 4 KiB erases, the rest only 64 KiB erases.
	attach({0x12, 0x34, 0x56}, 1 * MiB);
	chip->sfdp = sfdp_with({{0xff81, 0, 1, {0x00010003, 0xff01, 0xeff02}}});
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(nor->params->erase_map.uniform_erase_type & 0xf, 0);
	EXPECT_EQ(nor->mtd.erasesize, 65536u);
	chip->log.clear();
	int ret = -1;
	struct erase_info e = {60 * 1024, 68 * 1024, 0};
	run([&] { ret = nor->mtd.erase(&nor->mtd, &e); });
	ASSERT_EQ(ret, 0) << ops();
	ASSERT_EQ(chip->count(0x20), 1u);
	ASSERT_EQ(chip->count(0xd8), 1u);
	EXPECT_EQ(chip->with(0x20)[0].addr, 60 * 1024u);
	EXPECT_EQ(chip->with(0xd8)[0].addr, 64 * 1024u);
	// A whole 64 KiB in the first region still takes its own type only.
	chip->log.clear();
	e = {0, 64 * 1024, 0};
	run([&] { ret = nor->mtd.erase(&nor->mtd, &e); });
	ASSERT_EQ(ret, 0) << ops();
	EXPECT_EQ(chip->count(0x20), 16u);
	EXPECT_EQ(chip->count(0xd8), 0u);
}

TEST_F(SpiNor, a_map_whose_regions_name_no_erase_type_is_refused)
{
	attach({0x12, 0x34, 0x56}, 1 * MiB);
	chip->sfdp = sfdp_with({{0xff81, 0, 1, {0x00010003, 0xff00, 0xeff00}}});
	log.clear();
	ASSERT_EQ(scan(), 0);
	EXPECT_TRUE(log.contains("Failed to parse optional parameter table: ff81")) << log.joined();
	EXPECT_NE(nor->params->erase_map.uniform_erase_type & 0xf, 0) << "the uniform types stay";
}

/* ---- register commands ---- */

struct op_recorder {
	static inline std::vector<struct spi_mem_op> ops;
	static bool supports(struct spi_mem *, const struct spi_mem_op *) { return true; }
	static int exec(struct spi_mem *, const struct spi_mem_op *op)
	{
		ops.push_back(*op);
		if (op->data.dir == SPI_MEM_DATA_IN)
			memset(op->data.buf.in, 0x00, op->data.nbytes);
		return 0;
	}
};

TEST_F(SpiNor, an_octal_dtr_status_read_takes_two_bytes)
{
	static const struct spi_controller_mem_ops mem_ops = {
		nullptr, op_recorder::supports, op_recorder::exec, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	static const struct spi_controller_mem_caps caps = {true, false};
	m = std::make_unique<spi_test_ctrl>(&parent->dev);
	m->ctlr->num_chipselect = 1;
	m->ctlr->mode_bits = SPI_CPHA | SPI_CPOL | SPI_RX_OCTAL | SPI_TX_OCTAL;
	m->ctlr->mem_ops = &mem_ops;
	m->ctlr->mem_caps = &caps;
	ASSERT_EQ(m->register_controller(), 0);
	spi = spi_alloc_device(m->ctlr);
	strscpy(spi->modalias, "probe-none", sizeof(spi->modalias));
	ASSERT_EQ(spi_add_device(spi), 0);
	mem.spi = spi;
	struct spi_nor_params params = {};
	params.rdsr_addr_width = 4;
	params.rdsr_dummy = 8;
	struct spi_nor n = {};
	n.spimem = &mem;
	n.dev = &spi->dev;
	n.params = &params;
	n.reg_protocol = SNOR_PROTO_8_8_8_DTR;
	n.cmd_ext = SPI_NOR_EXT_INVERT;
	u8 *sr = (u8 *)kmalloc(2, GFP_KERNEL);
	op_recorder::ops.clear();
	ASSERT_EQ(spi_nor_read_sr(&n, sr), 0);
	ASSERT_EQ(op_recorder::ops.size(), 1u);
	const auto &op = op_recorder::ops[0];
	EXPECT_EQ(op.cmd.opcode, 0x05fa);
	EXPECT_EQ(op.cmd.nbytes, 2);
	EXPECT_EQ(op.addr.nbytes, 4);
	EXPECT_EQ(op.dummy.nbytes, 16) << "8 doubled for double rate";
	EXPECT_EQ(op.data.nbytes, 2u);
	EXPECT_EQ(op.data.buswidth, 8);
	EXPECT_TRUE(op.data.dtr);
	kfree(sr);
}

TEST_F(SpiNor, quad_enable_through_status_register_2_bit_7_is_read_back)
{
	for (u8 writable : {0xff, 0x7f}) {
		SCOPED_TRACE(writable);
		attach({0x20, 0x20, 0x14}, 1 * MiB);
		ASSERT_EQ(scan(), 0);
		chip->cr_writable = writable;
		int ret = 1;
		run([&] { ret = spi_nor_qe_sr2_bit7(nor); });
		EXPECT_EQ(ret, writable == 0xff ? 0 : -EIO);
		EXPECT_EQ(chip->count(0x3e), 1u);
		EXPECT_EQ(chip->count(0x3f), 2u);
		TearDown();
		spi = nullptr;
	}
}

/* ---- SFDP ---- */

TEST_F(SpiNor, sfdp_headers_and_the_kept_copy)
{
	// NPH 0 and a 16-word BFPT: no command extension, the copy ends with the table.
	attach({0x12, 0x34, 0x56}, 1 * MiB);
	chip->sfdp = sfdp_with({});
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(nor->cmd_ext, 0u);
	ASSERT_NE(nor->sfdp, nullptr);
	EXPECT_EQ(nor->sfdp->num_dwords, (16 + 16 * 4) / 4u);
	EXPECT_EQ(memcmp(nor->sfdp->dwords, chip->sfdp.data(), 80), 0);
	EXPECT_EQ(nor->params->size, 1 * MiB);
	TearDown();

	// A table beyond 4096 bytes: only 4096 are kept.
	attach({0x12, 0x34, 0x56}, 1 * MiB);
	chip->sfdp = sfdp_with({{0x0101, 0, 1, {1, 2}, 4094}});
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(nor->sfdp->num_dwords, 1024u);
	TearDown();

	// A longer BFPT of the same revision wins: its page size is used.
	attach({0x12, 0x34, 0x56}, 1 * MiB);
	auto longer = sfdp_bfpt(MiB, 16);
	longer[10] = 9 << 4;
	chip->sfdp = sfdp_image({{0xff00, 6, 1, sfdp_bfpt(MiB, 9)}, {0xff00, 6, 1, longer}});
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(nor->params->page_size, 512u);
	TearDown();
	spi = nullptr;
}

TEST_F(SpiNor, sfdp_density_exponents)
{
	struct Case {
		u32 word;
		int ret;
		u64 size;
	} cases[] = {{0x80000000u | 32, 0, 512ull * MiB}, {0x80000000u | 63, 0, 1ull << 60}, {0x80000000u | 64, -EINVAL, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.word);
		log.clear();
		attach({0x12, 0x34, 0x56}, 1 * MiB);
		auto bfpt = sfdp_bfpt(MiB, 16);
		bfpt[1] = c.word;
		chip->sfdp = sfdp_image({{0xff00, 6, 1, bfpt}});
		ASSERT_EQ(scan(), c.ret);
		if (c.ret)
			EXPECT_TRUE(logged("BFPT parsing failed"));
		else
			EXPECT_EQ(nor->params->size, c.size);
		TearDown();
		spi = nullptr;
	}
}

TEST_F(SpiNor, the_four_byte_mode_method_needs_both_of_its_bits)
{
	using method = int (*)(struct spi_nor *, bool);
	method fallback = nullptr;
	struct Case {
		u32 word;
		method want; // null: as without any of the bits
	} cases[] = {
		{0, nullptr},
		{(1u << 27) | (1u << 17), spi_nor_4byte_brwr},
		{(1u << 25) | (1u << 15), spi_nor_4byte_wren_en_ex},
		{1u << 25, nullptr},
		{(1u << 24) | (1u << 14), spi_nor_4byte_en_ex},
		// Half of an earlier method's pair leaves the choice to a later one.
		{(1u << 27) | (1u << 25) | (1u << 15), spi_nor_4byte_wren_en_ex},
		{(1u << 17) | (1u << 24) | (1u << 14), spi_nor_4byte_en_ex},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.word);
		attach({0x12, 0x34, 0x56}, 1 * MiB);
		auto bfpt = sfdp_bfpt(MiB, 16);
		bfpt[15] = c.word;
		chip->sfdp = sfdp_image({{0xff00, 6, 1, bfpt}});
		ASSERT_EQ(scan(), 0);
		if (!c.word)
			fallback = nor->params->set_4byte_addr_mode;
		EXPECT_EQ(nor->params->set_4byte_addr_mode, c.want ? c.want : fallback);
		TearDown();
		spi = nullptr;
	}
}

TEST_F(SpiNor, sector_maps_that_fail_keep_the_uniform_map)
{
	struct Case {
		const char *what;
		std::vector<u32> smpt;
	} cases[] = {
		// A detection command reads 0x5a at 0 ("S"): bit set, configuration 1, which no map has.
		{"no matching configuration", {(0xffu << 24) | (1u << 22) | (0x5a << 8) | (8 << 16), 0, 0x00010003, 0xff01, 0xeff02}},
		// Only detection commands: the walk ends at the table's end.
		{"only detection commands", std::vector<u32>(254, 0)},
		// A detection command in the last word has no address word.
		{"detection command in the last word", {(1u << 22) | (0x03 << 8), 0, (1u << 22) | (0x03 << 8)}},
		// A map descriptor whose regions run past the table.
		{"regions past the table", {0x00050003, 0xff01}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		log.clear();
		attach({0x12, 0x34, 0x56}, 1 * MiB);
		chip->sfdp = sfdp_with({{0xff81, 0, 1, c.smpt}});
		ASSERT_EQ(scan(), 0);
		EXPECT_TRUE(logged("Failed to parse optional parameter table: ff81"));
		EXPECT_NE(nor->params->erase_map.uniform_erase_type & 0xf, 0) << "still uniform";
		EXPECT_EQ(nor->params->erase_map.regions, &nor->params->erase_map.uniform_region);
		EXPECT_EQ(nor->mtd.erasesize, 65536u);
		TearDown();
		spi = nullptr;
	}
}

TEST_F(SpiNor, a_scan_short_of_memory_keeps_its_tables_and_the_uniform_map_or_builds_the_right_one)
{
	// The detection command reads a set bit: configuration 1, whose map
	// has 64 KiB then 960 KiB.
	const std::vector<u32> smpt = {(0xffu << 24) | (1u << 22) | (0x5a << 8) | (8 << 16), 0, 0x00010103, 0xff01,
				       0xeff02};
	for (unsigned long n = 1;; n++) {
		SCOPED_TRACE(n);
		attach({0x12, 0x34, 0x56}, 1 * MiB);
		chip->sfdp = sfdp_with({{0xff81, 0, 1, smpt}});
		nor = (struct spi_nor *)devm_kzalloc(&spi->dev, sizeof(*nor), GFP_KERNEL);
		nor->spimem = &mem;
		nor->dev = &spi->dev;
		spi_mem_set_drvdata(&mem, nor);
		spi_set_drvdata(spi, &mem);
		int ret = -1;
		unsigned long failures = 0;
		run([&] {
			const u32 caps = SNOR_HWCAPS_ALL;
			auto fail = ScopedAllocFailure::nth(n);
			ret = spi_nor_scan(nor, nullptr, &caps);
			failures = fail.failures();
		});
		bool mapped = false;
		if (!ret) {
			EXPECT_NE(nor->sfdp, nullptr) << "a chip known by its tables keeps a copy of them";
			const struct spi_nor_erase_map *map = &nor->params->erase_map;
			mapped = map->regions != &map->uniform_region;
			if (mapped) {
				EXPECT_EQ(map->regions[0].size, 64 * 1024u);
				EXPECT_EQ(map->regions[1].size, 960 * 1024u);
				EXPECT_TRUE(map->regions[1].offset & SNOR_LAST_REGION);
			}
		}
		TearDown();
		spi = nullptr;
		if (!failures) {
			// Nothing failed: the whole scan built the map.
			EXPECT_EQ(ret, 0);
			EXPECT_TRUE(mapped);
			EXPECT_GT(n, 10u);
			break;
		}
		ASSERT_LT(n, 1000u);
	}
}

TEST_F(SpiNor, an_overlaid_region_is_erased_whole)
{
	// [0, 4 KiB) only with the 64 KiB type, the rest only with the 4 KiB type.
	attach({0x12, 0x34, 0x56}, 1 * MiB);
	chip->sfdp = sfdp_with({{0xff81, 0, 1, {0x00010003, 0x0f02, 0xfef01}}});
	ASSERT_EQ(scan(), 0);
	EXPECT_TRUE(nor->params->erase_map.regions[0].offset & SNOR_OVERLAID_REGION);
	chip->log.clear();
	int ret = -1;
	struct erase_info e = {0, 4096, 0};
	run([&] { ret = nor->mtd.erase(&nor->mtd, &e); });
	ASSERT_EQ(ret, 0);
	ASSERT_EQ(chip->count(0xd8), 1u);
	EXPECT_EQ(chip->with(0xd8)[0].addr, 0u);
	EXPECT_EQ(chip->count(0x20), 0u);
}

TEST_F(SpiNor, four_byte_table_and_profile)
{
	// 4BAIT with reads and programs but no erase bit: nothing changes.
	attach({0x12, 0x34, 0x56}, 32 * MiB);
	chip->sfdp = sfdp_with({{0xff84, 0, 1, {0x43, 0x0000dc21}}}, 16, 32 * MiB);
	ASSERT_EQ(scan(), 0);
	EXPECT_FALSE(nor->flags & (SNOR_F_4B_OPCODES | SNOR_F_HAS_4BAIT));
	EXPECT_EQ(nor->read_op, 0x0b);
	TearDown();

	// With its erase bits the 4-byte opcodes come from the table.
	attach({0x12, 0x34, 0x56}, 32 * MiB);
	chip->sfdp = sfdp_with({{0xff84, 0, 1, {0x43 | (3u << 9), 0x0000dc21}}}, 16, 32 * MiB);
	ASSERT_EQ(scan(), 0);
	EXPECT_TRUE(nor->flags & SNOR_F_HAS_4BAIT);
	EXPECT_EQ(nor->read_op, 0x0c);
	EXPECT_EQ(nor->program_op, 0x12);
	EXPECT_EQ(nor->erase_op, 0xdc);
	EXPECT_FALSE(chip->four_byte);
	TearDown();

	// The same table of another major version, or cut to one word, is not read.
	for (const auto &t : {sfdp_table{0xff84, 0, 2, {0x43 | (3u << 9), 0x0000dc21}},
			      sfdp_table{0xff84, 0, 1, {0x43 | (3u << 9), 0x0000dc21}, 0, 1}}) {
		SCOPED_TRACE(t.major);
		attach({0x12, 0x34, 0x56}, 32 * MiB);
		chip->sfdp = sfdp_with({t}, 16, 32 * MiB);
		log.clear();
		ASSERT_EQ(scan(), 0);
		EXPECT_FALSE(nor->flags & SNOR_F_HAS_4BAIT);
		EXPECT_TRUE(logged("Failed to parse optional parameter table: ff84"));
		TearDown();
	}

	// Profile 1.0: first dummy field 0, second 19: 20 cycles.
	attach({0x12, 0x34, 0x56}, 1 * MiB);
	chip->sfdp = sfdp_with({{0xff05, 0, 1, {0xee00, 0, 0, 0, 19u << 27}}});
	ASSERT_EQ(scan(), 0);
	EXPECT_TRUE(nor->params->hwcaps & SNOR_HWCAPS_READ_8_8_8_DTR);
	EXPECT_EQ(nor->params->reads[15].wait_states, 20);
	EXPECT_EQ(nor->params->reads[15].opcode, 0xee);
	TearDown();

	// A profile table of one word: its missing words read as 0, not past the table.
	attach({0x12, 0x34, 0x56}, 1 * MiB);
	chip->sfdp = sfdp_with({{0xff05, 0, 1, {0xee00}}});
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(nor->params->reads[15].wait_states, 0);
	TearDown();

	// An erase type of 2^40 bytes cannot exist: it is left unusable.
	attach({0x12, 0x34, 0x56}, 1 * MiB);
	auto bfpt = sfdp_bfpt(MiB, 16);
	bfpt[7] = 0x2028 | (0xd810u << 16);
	chip->sfdp = sfdp_image({{0xff00, 6, 1, bfpt}});
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(nor->params->erase_map.erase_type[3].size, 65536u);
	EXPECT_EQ(nor->params->erase_map.erase_type[2].size, 0u);
	EXPECT_EQ(nor->mtd.erasesize, 65536u);
	TearDown();
	spi = nullptr;
}

} // namespace

namespace {

TEST_F(SpiNor, read_while_write_claims_by_bank)
{
	attach({0x20, 0x20, 0x14}, 1 * MiB);
	ASSERT_EQ(scan(), 0);
	nor->flags |= SNOR_F_RWW;
	init_waitqueue_head(&nor->rww.wait);
	nor->params->bank_size = 512 * 1024;
	int ret = -1;

	// A program or erase of bank 0 is running.
	run([&] { ret = spi_nor_lock_pe(nor, 0, 4096); });
	ASSERT_EQ(ret, 0);
	EXPECT_TRUE(nor->rww.pe_busy);
	EXPECT_EQ(nor->rww.busy_banks, 1u);

	// A read of bank 1 goes ahead; a read of bank 0 and a second program wait.
	run([&] {
		ret = spi_nor_lock_read(nor, 512 * 1024, 16);
		spi_nor_unlock_read(nor, 512 * 1024, 16);
	});
	EXPECT_EQ(ret, 0);
	bool read0 = false, pe1 = false;
	struct task_struct *r = ktest_task_create("read0", [&] {
		if (!spi_nor_lock_read(nor, 4096 - 8, 16)) {
			read0 = true;
			spi_nor_unlock_read(nor, 4096 - 8, 16);
		}
	});
	struct task_struct *p = ktest_task_create("pe1", [&] {
		if (!spi_nor_lock_pe(nor, 512 * 1024, 4096)) {
			pe1 = true;
			spi_nor_unlock_pe(nor, 512 * 1024, 4096);
		}
	});
	ktest_run_tasks();
	EXPECT_FALSE(read0);
	EXPECT_FALSE(pe1);
	// Polls of the running erase take the bus for one status read at a time.
	run([&] { ret = spi_nor_wait_ready(nor); });
	EXPECT_EQ(ret, 0);
	EXPECT_FALSE(nor->rww.io_busy || nor->rww.read_busy);

	run([&] { spi_nor_unlock_pe(nor, 0, 4096); });
	EXPECT_TRUE(ktest_run_until_done(r));
	EXPECT_TRUE(ktest_run_until_done(p));
	EXPECT_TRUE(read0);
	EXPECT_TRUE(pe1);
	EXPECT_EQ(nor->rww.busy_banks, 0u);
	ktest_task_put(r);
	ktest_task_put(p);

	// The chip model: while bank 0 erases, a read of bank 1 is served, one of bank 0 meets the busy chip.
	chip->banks = 2;
	chip->busy_reads = 100;
	chip->log.clear();
	u8 *buf = (u8 *)kmalloc(16, GFP_KERNEL);
	run([&] {
		spi_nor_write_enable(nor);
		spi_nor_erase_sector(nor, 0);
		spi_nor_read_data(nor, 512 * 1024, 16, buf);
		spi_nor_read_data(nor, 0, 16, buf);
	});
	ASSERT_EQ(chip->count(0x0b), 2u);
	EXPECT_FALSE(chip->with(0x0b)[0].busy);
	EXPECT_TRUE(chip->with(0x0b)[1].busy);
	kfree(buf);
}

} // namespace
