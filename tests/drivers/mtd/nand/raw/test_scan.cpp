// The raw NAND scan on the chip model: identification (ID lengths, the
// second ID read, the table, bus widths), the count of chips, the ECC
// set-up rows, sub-pages and thresholds, the device tree's wishes, the
// controller ECC choice, per-chip bad-block tables, and a cleanup that
// gives everything back.
#include "drivers/of/of_test.h"
#include "rawnand_test.h"
#include "param_pages.h"
#include "support/kwarn.h"

#include <zelvo/of.h>
#include <zelvo/slab.h>

using namespace rawnandtest;

namespace {

struct scan_rig {
	nand_chip_model model;
	nand_test_ctrl ctrl;
	std::unique_ptr<struct nand_chip> chip{new struct nand_chip()};

	explicit scan_rig(const nand_chip_model::config &cfg) : model(cfg), ctrl(&model)
	{
		chip->controller = &ctrl.nfc;
		chip->priv = &ctrl;
		nand_to_mtd(chip.get())->name = "rig";
	}
	struct nand_chip *operator->() { return chip.get(); }
	struct nand_chip *get() { return chip.get(); }
	struct mtd_info *mtd() { return nand_to_mtd(chip.get()); }
	void soft_ecc()
	{
		chip->ecc.engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
		chip->ecc.algo = NAND_ECC_ALGO_HAMMING;
	}
};

// The model's own geometry as its ONFI page states it.
nand_chip_model::config onfi_chip(uint32_t page = 2048, uint32_t spare = 64, uint32_t ppb = 64, uint32_t blocks = 16)
{
	nand_chip_model::config cfg;
	cfg.page_size = page;
	cfg.oob_size = spare;
	cfg.pages_per_block = ppb;
	cfg.blocks = blocks;
	onfi_fields f;
	f.page = page;
	f.spare = (uint16_t)spare;
	f.pages_per_block = ppb;
	f.blocks_per_lun = blocks;
	cfg.onfi_page = times3(onfi_copy(f));
	return cfg;
}

int stop_after_ident(struct nand_chip *) { return -EBUSY; }
void no_hwctl(struct nand_chip *, int) {}

int calc_bytes(int step, int strength) { return (strength * (step == 512 ? 13 : 14) + 7) / 8; }

struct ScanTest : ::testing::Test {
	KlogCapture log;
	static inline oftest::Blob *blob;
	static void SetUpTestSuite()
	{
		ktest_boot();
		if (!blob) {
			blob = new oftest::Blob(oftest::load(DTB_NAND_SCAN));
			ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		}
	}
};

} // namespace

TEST_F(ScanTest, id_lengths_and_second_read)
{
	struct {
		uint8_t id[8];
		int len;
		int ret;
	} cases[] = {
		// Extended ID byte 0xda names a 16-bit bus: refused after the length is known.
		{{0x2c, 0xda, 0x2c, 0xda, 0x2c, 0xda, 0x2c, 0xda}, 2, -EINVAL},
		{{0x98, 0xd3, 0x90, 0x26, 0x76, 0, 0, 0}, 5, -EBUSY},
		{{0x2c, 0xda, 0x90, 0x95, 0x06, 0x11, 0x22, 0x33}, 8, -EBUSY},
		{{0, 0, 0, 0, 0, 0, 0, 0}, 0, -ENODEV},
	};
	for (auto &c : cases) {
		nand_chip_model::config cfg;
		memcpy(cfg.id, c.id, 8);
		scan_rig r(cfg);
		r.ctrl.ops.attach_chip = stop_after_ident;
		EXPECT_EQ(nand_scan(r.get(), 1), c.ret);
		EXPECT_EQ(r->id.len, c.len);
		// The unwinding gave the model name back.
		EXPECT_EQ(r->parameters.model, nullptr);
	}
	EXPECT_TRUE(log.contains("nand: No NAND device found"));

	// The second (8-byte) read sees another device byte.
	scan_rig r(nand_chip_model::config{});
	r.model.id_answers = {{0x2c, 0xda}, {0x2c, 0xdc, 0x90, 0x95}};
	log.clear();
	EXPECT_EQ(nand_scan(r.get(), 1), -ENODEV);
	EXPECT_TRUE(log.contains("nand: second ID read did not match 2c,da against 2c,dc"));
	EXPECT_EQ(nand_scan(r.get(), 0), -EINVAL);
}

TEST_F(ScanTest, table_rows_and_bus_width)
{
	// A short row decoded from the extended ID (0x95: 2 KiB pages, 64 spare bytes, 128 KiB blocks).
	scan_rig r(nand_chip_model::config{});
	r.ctrl.ops.attach_chip = stop_after_ident;
	log.clear();
	EXPECT_EQ(nand_scan(r.get(), 1), -EBUSY);
	EXPECT_EQ(r.mtd()->writesize, 2048u);
	EXPECT_EQ(r.mtd()->oobsize, 64u);
	EXPECT_EQ(r.mtd()->erasesize, 131072u);
	EXPECT_EQ(r->base.memorg.eraseblocks_per_lun, 2048u);
	EXPECT_EQ(r->chip_shift, 28u);
	EXPECT_TRUE(r->options & NAND_ROW_ADDR_3);
	EXPECT_EQ(r->badblockpos, 0u);
	EXPECT_TRUE(log.contains("nand: device found, Manufacturer ID: 0x2c, Chip ID: 0xda"));
	EXPECT_TRUE(log.contains("nand: Micron NAND 256MiB 3,3V 8-bit"));
	EXPECT_TRUE(log.contains("nand: 256 MiB, SLC, erase size: 128 KiB, page size: 2048, OOB size: 64"));

	// A full-ID row, and a small-page row (spare = page / 32, marker at 5).
	nand_chip_model::config full;
	const u8 tc[8] = {0x98, 0xd1, 0x90, 0x15, 0x76, 0x14, 0x01, 0x00};
	memcpy(full.id, tc, 8);
	scan_rig f(full);
	f.ctrl.ops.attach_chip = stop_after_ident;
	EXPECT_EQ(nand_scan(f.get(), 1), -EBUSY);
	EXPECT_EQ(f->base.ecc.requirements.strength, 1u);
	EXPECT_EQ(f->base.memorg.eraseblocks_per_lun, 1024u);
	nand_chip_model::config small = small_page();
	small.id[1] = 0x75;
	scan_rig s(small);
	s.ctrl.ops.attach_chip = stop_after_ident;
	EXPECT_EQ(nand_scan(s.get(), 1), -EBUSY);
	EXPECT_EQ(s.mtd()->oobsize, 16u);
	EXPECT_EQ(s.mtd()->erasesize, 16384u);
	EXPECT_EQ(s->badblockpos, 5u);
	EXPECT_TRUE(s->options & NAND_NEED_READRDY);

	// The driver expects a 16-bit bus, the chip has 8 lines.
	scan_rig w(nand_chip_model::config{});
	w->options |= NAND_BUSWIDTH_16;
	log.clear();
	EXPECT_EQ(nand_scan(w.get(), 1), -EINVAL);
	EXPECT_TRUE(log.contains("nand: bus width 16 instead of 8 bits"));
	EXPECT_EQ(w->parameters.model, nullptr);
}

TEST_F(ScanTest, two_chips_of_four_and_cleanup)
{
	unsigned long before = ktest_slab_live_objects();
	{
		nand_chip_model::config cfg = onfi_chip();
		cfg.targets = 2;
		scan_rig r(cfg);
		r.soft_ecc();
		ASSERT_EQ(nand_scan(r.get(), 4), 0);
		EXPECT_TRUE(log.contains("nand: 2 chips detected"));
		EXPECT_TRUE(log.contains("nand: Micron TESTCHIP 2G"));
		EXPECT_TRUE(log.contains("nand: 2 MiB, SLC, erase size: 128 KiB, page size: 2048, OOB size: 64"));
		EXPECT_EQ(r->base.memorg.ntargets, 2u);
		EXPECT_EQ(r.mtd()->size, 2ull * 2048 * 64 * 16);
		// Software Hamming: 256-byte steps, sub-page reads, the soft row's operations.
		EXPECT_EQ(r->ecc.size, 256);
		EXPECT_EQ(r->ecc.steps, 8);
		EXPECT_EQ(r->ecc.total, 24);
		EXPECT_TRUE(r->options & NAND_SUBPAGE_READ);
		EXPECT_EQ(r->ecc.read_page, nand_read_page_swecc);
		EXPECT_EQ(r.mtd()->bitflip_threshold, 1u);
		// The best SDR mode of the page's mask was set on both chips.
		EXPECT_EQ(r->best_interface_config->timings.mode, 4u);
		// The data path works on the second chip.
		std::vector<u8> buf(2048, 0x5a), back(2048);
		struct mtd_oob_ops ops = {};
		ops.mode = MTD_OOB_MODE_PLACE;
		ops.datbuf = buf.data();
		ops.len = buf.size();
		u64 chip1 = r.mtd()->size / 2;
		ASSERT_EQ(r.mtd()->write_oob(r.mtd(), (loff_t)chip1, &ops), 0);
		ops.datbuf = back.data();
		ASSERT_EQ(r.mtd()->read_oob(r.mtd(), (loff_t)chip1, &ops), 0);
		EXPECT_EQ(back, buf);
		// An erase across the boundary goes on in the second chip's first block, not the first's.
		ops.datbuf = buf.data();
		ASSERT_EQ(r.mtd()->write_oob(r.mtd(), 0, &ops), 0);
		struct erase_info ei = {chip1 - r.mtd()->erasesize, 2ull * r.mtd()->erasesize, 0};
		ASSERT_EQ(nand_erase_nand(r.get(), &ei, 0), 0);
		ops.datbuf = back.data();
		ASSERT_EQ(r.mtd()->read_oob(r.mtd(), (loff_t)chip1, &ops), 0);
		EXPECT_EQ(back, std::vector<u8>(2048, 0xff));
		ASSERT_EQ(r.mtd()->read_oob(r.mtd(), 0, &ops), 0);
		EXPECT_EQ(back, buf) << "the first chip's first block is left alone";
		nand_cleanup(r.get());
	}
	EXPECT_EQ(ktest_slab_live_objects(), before);

	// One chip where four may be: no count is printed.
	scan_rig one(onfi_chip());
	one.soft_ecc();
	log.clear();
	ASSERT_EQ(nand_scan(one.get(), 4), 0);
	EXPECT_EQ(one->base.memorg.ntargets, 1u);
	EXPECT_FALSE(log.contains("chips detected")) << log.joined();
	nand_cleanup(one.get());
}

TEST_F(ScanTest, ecc_setup_rows)
{
	struct {
		int strength;
		int ret;
		u32 threshold;
	} host[] = {{1, 0, 1}, {4, 0, 3}, {8, 0, 6}, {0, -EINVAL, 0}};
	for (auto &c : host) {
		scan_rig r(onfi_chip());
		r->options |= NAND_SKIP_BBTSCAN;
		r->ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
		r->ecc.size = 512;
		r->ecc.bytes = 3;
		r->ecc.strength = c.strength;
		r->ecc.hwctl = no_hwctl;
		r->ecc.calculate = rawnand_sw_hamming_calculate;
		r->ecc.correct = rawnand_sw_hamming_correct;
		ASSERT_EQ(nand_scan(r.get(), 1), c.ret) << c.strength;
		if (c.ret)
			continue;
		EXPECT_EQ(r->ecc.steps, 4);
		EXPECT_EQ(r->ecc.total, 12);
		EXPECT_EQ(r.mtd()->subpage_sft, 2);
		EXPECT_EQ(r->subpagesize, 512u);
		EXPECT_EQ(r->ecc.read_page, nand_read_page_hwecc);
		EXPECT_EQ(r->ecc.write_subpage, nand_write_subpage_hwecc);
		EXPECT_EQ(r.mtd()->bitflip_threshold, c.threshold);
		EXPECT_FALSE(r->options & NAND_SUBPAGE_READ);
		nand_cleanup(r.get());
	}
	EXPECT_TRUE(log.contains("Driver must set ecc.strength when using hardware ECC"));

	// A 1024-byte step on 512-byte pages: software Hamming instead.
	scan_rig s(onfi_chip(512, 16, 32, 16));
	s->options |= NAND_SKIP_BBTSCAN;
	s->ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
	s->ecc.size = 1024;
	s->ecc.strength = 4;
	s->ecc.hwctl = no_hwctl;
	s->ecc.calculate = rawnand_sw_hamming_calculate;
	s->ecc.correct = rawnand_sw_hamming_correct;
	log.clear();
	ASSERT_EQ(nand_scan(s.get(), 1), 0);
	EXPECT_TRUE(log.contains("nand: 1024 byte HW ECC not possible on 512 byte page size, fallback to SW ECC"));
	EXPECT_EQ(s->ecc.engine_type, NAND_ECC_ENGINE_TYPE_SOFT);
	EXPECT_EQ(s->ecc.size, 256);
	EXPECT_EQ(s->ecc.steps, 2);
	EXPECT_EQ(s->ecc.read_page, nand_read_page_swecc);
	nand_cleanup(s.get());

	// Host ECC without the driver's hooks, and a spare size no layout covers.
	scan_rig n(onfi_chip());
	n->options |= NAND_SKIP_BBTSCAN;
	n->ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
	n->ecc.size = 512;
	n->ecc.strength = 1;
	EXPECT_EQ(nand_scan(n.get(), 1), -EINVAL);
	EXPECT_TRUE(log.contains("No ECC functions supplied; hardware ECC not possible"));
	scan_rig o(onfi_chip(2048, 100, 64, 16));
	o->ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
	EXPECT_EQ(nand_scan(o.get(), 1), -EINVAL);
	EXPECT_TRUE(log.contains("No oob scheme defined for oobsize 100"));
}

TEST_F(ScanTest, ecc_choose_conf)
{
	ktest_expect_warning("drivers/mtd/nand/raw/scan.cpp:");
	static const int s512[] = {4, 8}, s1024[] = {8, 24};
	static const struct nand_ecc_step_info infos[] = {{512, s512, 2}, {1024, s1024, 2}};
	const struct nand_ecc_caps caps = {infos, 2, calc_bytes};
	struct {
		int size, strength; // the wish
		bool maximize;
		int ret, chosen_size, chosen_strength, bytes;
	} cases[] = {
		{0, 0, false, 0, 512, 8, 13},
		{0, 0, true, 0, 1024, 24, 42},
		{1024, 8, false, 0, 1024, 8, 14},
		{512, 24, false, -ENOTSUPP, 512, 24, 0},
		{256, 4, false, -ENOTSUPP, 256, 4, 0},
	};
	for (auto &c : cases) {
		struct nand_chip chip = {};
		nand_to_mtd(&chip)->writesize = 4096;
		nand_to_mtd(&chip)->oobsize = 256;
		chip.base.ecc.requirements.strength = 8;
		chip.base.ecc.requirements.step_size = 512;
		chip.base.ecc.user_conf.flags = c.maximize ? NAND_ECC_MAXIMIZE_STRENGTH : 0;
		chip.ecc.size = c.size;
		chip.ecc.strength = c.strength;
		EXPECT_EQ(nand_ecc_choose_conf(&chip, &caps, 224), c.ret) << c.size << "/" << c.strength;
		EXPECT_EQ(chip.ecc.size, c.chosen_size);
		EXPECT_EQ(chip.ecc.strength, c.chosen_strength);
		EXPECT_EQ(chip.ecc.bytes, c.bytes);
	}
	EXPECT_TRUE(log.contains("nand: ECC (step, strength) = (512, 24) not supported on this controller"));

	// A fixed wish whose bytes do not fit, and an available count above the spare size.
	struct nand_chip chip = {};
	nand_to_mtd(&chip)->writesize = 4096;
	nand_to_mtd(&chip)->oobsize = 256;
	chip.ecc.size = 1024;
	chip.ecc.strength = 24;
	EXPECT_EQ(nand_ecc_choose_conf(&chip, &caps, 167), -ENOSPC);
	EXPECT_TRUE(log.contains("nand: ECC (step, strength) = (1024, 24) does not fit in OOB"));
	EXPECT_EQ(nand_ecc_choose_conf(&chip, &caps, 168), 0);
	EXPECT_EQ(nand_ecc_choose_conf(&chip, &caps, 257), -EINVAL);
}

TEST_F(ScanTest, device_tree_wishes)
{
	scan_rig r(onfi_chip());
	r.mtd()->dev.of_node = oftest::node_at("/flash");
	ASSERT_EQ(nand_scan(r.get(), 1), 0);
	EXPECT_EQ(r->ecc.engine_type, NAND_ECC_ENGINE_TYPE_SOFT);
	EXPECT_EQ(r->ecc.algo, NAND_ECC_ALGO_HAMMING);
	EXPECT_TRUE(r->options & NAND_IS_BOOT_MEDIUM);
	EXPECT_TRUE(r->bbt_options & NAND_BBT_USE_FLASH);
	ASSERT_EQ(r->nr_secure_regions, 1);
	EXPECT_EQ(r->secure_regions[0].offset, 0x20000u);
	EXPECT_EQ(r->secure_regions[0].size, 0x20000u);
	EXPECT_TRUE(log.contains("Bad block table written to 0x0000001e0000, version 0x01"));
	nand_cleanup(r.get());

	scan_rig b(onfi_chip());
	b.mtd()->dev.of_node = oftest::node_at("/flash-bad-width");
	EXPECT_EQ(nand_scan(b.get(), 1), -EINVAL);
}

TEST_F(ScanTest, each_chip_has_its_own_tables)
{
	scan_rig a(onfi_chip()), b(onfi_chip());
	for (scan_rig *r : {&a, &b}) {
		r->soft_ecc();
		(*r)->bbt_options = NAND_BBT_USE_FLASH;
		ASSERT_EQ(nand_scan(r->get(), 1), 0);
	}
	ASSERT_NE(a->bbt_td, b->bbt_td);
	ASSERT_NE(a->bbt_md, b->bbt_md);
	EXPECT_EQ(a->bbt_td->version[0], 1);
	ASSERT_EQ(a.mtd()->block_markbad(a.mtd(), 3 * 131072), 0);
	EXPECT_EQ(a->bbt_td->version[0], 2);
	EXPECT_EQ(b->bbt_td->version[0], 1);
	EXPECT_EQ(b.mtd()->block_isbad(b.mtd(), 3 * 131072), 0);
	nand_cleanup(a.get());
	nand_cleanup(b.get());
	EXPECT_EQ(a->bbt_td, nullptr);
}

TEST_F(ScanTest, parameter_page_without_geometry)
{
	// A page that passes its CRC but names no LUNs, or no blocks: nothing to address.
	for (int which = 0; which < 2; which++) {
		nand_chip_model::config cfg;
		onfi_fields f;
		if (which)
			f.blocks_per_lun = 0;
		else
			f.luns = 0;
		cfg.onfi_page = times3(onfi_copy(f));
		scan_rig r(cfg);
		r.soft_ecc();
		log.clear();
		EXPECT_EQ(nand_scan(r.get(), 1), -EINVAL) << which;
		EXPECT_TRUE(log.contains("nand: chip reports no usable geometry"));
		EXPECT_EQ(r->parameters.model, nullptr);
		EXPECT_EQ(r->parameters.onfi, nullptr);
	}
}
