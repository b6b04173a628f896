// Chip identification data: the maker table, the parameter-page CRC, and
// the ONFI and JEDEC readers on the chip model (copies, majority vote,
// revisions, geometry rounding, ECC requirements, the extended page).
#include "rawnand_test.h"
#include "param_pages.h"

#include <zelvo/slab.h>

using namespace rawnandtest;

namespace {

struct IdsTest : ::testing::Test {
	KlogCapture log;
	static void SetUpTestSuite() { ktest_boot(); }
};

struct detect_result {
	int ret;
	std::unique_ptr<exec_rig> rig;
};

detect_result onfi_detect_on(const std::vector<uint8_t> &page, bool data_only_read = false)
{
	nand_chip_model::config cfg;
	cfg.onfi_page = page;
	detect_result r{0, std::make_unique<exec_rig>(cfg)};
	(*r.rig)->controller->supported_op.data_only_read = data_only_read;
	r.ret = nand_onfi_detect(r.rig->get());
	return r;
}

void free_params(struct nand_chip *chip)
{
	kfree(chip->parameters.model);
	kfree(chip->parameters.onfi);
	chip->parameters.model = nullptr;
	chip->parameters.onfi = nullptr;
}

} // namespace

TEST_F(IdsTest, maker_lookup_and_crc)
{
	const struct nand_manufacturer_desc *m = nand_get_manufacturer(0x2c);
	ASSERT_NE(m, nullptr);
	EXPECT_STREQ(m->name, "Micron");
	EXPECT_STREQ(nand_get_manufacturer(0xef)->name, "Winbond");
	EXPECT_EQ(nand_get_manufacturer(0x00), nullptr);

	EXPECT_EQ(onfi_crc16(0x4f4e, nullptr, 0), 0x4f4e);
	// The polynomial 0x8005, MSB first, no reflection: the check value of "123456789" from 0.
	EXPECT_EQ(onfi_crc16(0, (const u8 *)"123456789", 9), 0xfee8);

	unsigned int rows = 0;
	while (nand_flash_ids[rows].name)
		rows++;
	EXPECT_EQ(rows, 88u);
}

TEST_F(IdsTest, onfi_copies_and_majority)
{
	onfi_fields f;
	auto good = onfi_copy(f);

	// Copies 1 and 2 corrupt: copy 3 is used, no vote. Both ways of reading further copies.
	for (bool data_only : {false, true}) {
		auto pages = times3(good);
		pages[10] ^= 1;
		pages[256 + 70] ^= 0x80;
		auto r = onfi_detect_on(pages, data_only);
		EXPECT_EQ(r.ret, 1) << data_only;
		EXPECT_FALSE(log.contains("bit-wise majority"));
		EXPECT_STREQ((*r.rig)->parameters.model, "TESTCHIP 2G");
		free_params(r.rig->get());
	}

	// A different bit wrong in each copy: the majority rebuilds the page.
	auto pages = times3(good);
	pages[81] ^= 0x04;
	pages[256 + 5] ^= 0x10;
	pages[512 + 200] ^= 0x01;
	auto r = onfi_detect_on(pages);
	EXPECT_EQ(r.ret, 1);
	EXPECT_TRUE(log.contains("nand: Could not find a valid ONFI parameter page, trying bit-wise majority to recover it"));
	EXPECT_EQ(nand_to_mtd(r.rig->get())->writesize, 2048u);
	free_params(r.rig->get());

	// A set bit cleared in copy 0 alone: copies 1 and 2 outvote it.
	ASSERT_EQ(good[81], 0x08);
	pages = times3(good);
	pages[81] ^= 0x08;
	pages[256 + 5] ^= 0x10;
	pages[512 + 200] ^= 0x01;
	log.clear();
	r = onfi_detect_on(pages);
	EXPECT_EQ(r.ret, 1) << log.joined();
	EXPECT_EQ(nand_to_mtd(r.rig->get())->writesize, 2048u);
	free_params(r.rig->get());

	// The same bit wrong in two copies: nothing to recover.
	pages = times3(good);
	pages[81] ^= 0x04;
	pages[256 + 81] ^= 0x04;
	pages[512 + 3] ^= 0x01;
	log.clear();
	r = onfi_detect_on(pages);
	EXPECT_EQ(r.ret, 0);
	EXPECT_TRUE(log.contains("nand: ONFI parameter recovery failed, aborting"));
	EXPECT_EQ((*r.rig)->parameters.model, nullptr);
}

TEST_F(IdsTest, onfi_fields)
{
	struct {
		uint16_t revision;
		int version; // 0: refused
	} revs[] = {{0x7e, 23}, {0x10, 22}, {0x08, 21}, {0x04, 20}, {0x02, 10}, {0x01, 0}};
	for (auto &c : revs) {
		onfi_fields f;
		f.revision = c.revision;
		log.clear();
		auto r = onfi_detect_on(times3(onfi_copy(f)));
		if (!c.version) {
			EXPECT_EQ(r.ret, 0);
			EXPECT_TRUE(log.contains("nand: unsupported ONFI version: 1"));
			continue;
		}
		ASSERT_EQ(r.ret, 1) << c.revision;
		EXPECT_EQ((*r.rig)->parameters.onfi->version, c.version);
		free_params(r.rig->get());
	}

	onfi_fields f;
	f.pages_per_block = 192;
	f.blocks_per_lun = 1000;
	f.ecc_bits = 4;
	f.luns = 2;
	f.plane_bits = 1;
	f.features = 1; // 16-bit bus
	f.opt_cmd = (1u << 2) | (1u << 1);
	auto r = onfi_detect_on(times3(onfi_copy(f)));
	ASSERT_EQ(r.ret, 1);
	struct nand_chip *chip = r.rig->get();
	const struct nand_memory_organization *m = &chip->base.memorg;
	EXPECT_EQ(m->pages_per_eraseblock, 128u);
	EXPECT_EQ(m->eraseblocks_per_lun, 512u);
	EXPECT_EQ(nand_to_mtd(chip)->erasesize, 128u * 2048);
	EXPECT_EQ(m->luns_per_target, 2u);
	EXPECT_EQ(m->planes_per_lun, 2u);
	EXPECT_EQ(m->max_bad_eraseblocks_per_lun, 20u);
	EXPECT_EQ(chip->base.ecc.requirements.strength, 4u);
	EXPECT_EQ(chip->base.ecc.requirements.step_size, 512u);
	EXPECT_TRUE(chip->options & NAND_BUSWIDTH_16);
	EXPECT_TRUE(chip->parameters.supports_read_cache);
	EXPECT_TRUE(chip->parameters.supports_set_get_features);
	EXPECT_TRUE(nand_supports_set_features(chip, ONFI_FEATURE_ADDR_TIMING_MODE));
	EXPECT_EQ(chip->parameters.onfi->tPROG, 600);
	EXPECT_EQ(chip->parameters.onfi->sdr_timing_modes, 0x1f);
	EXPECT_EQ(chip->parameters.onfi->nvddr_timing_modes, 0);
	EXPECT_EQ(chip->parameters.onfi->vendor_revision, 7);
	free_params(chip);
}

TEST_F(IdsTest, onfi_extended_page)
{
	onfi_fields f;
	f.ecc_bits = 0xff;
	f.features = 1u << 7;
	auto base = onfi_copy(f);
	// Two 16-byte units: the header and descriptors, then a type-1 section of one unit before the ECC one.
	auto ext_page = [&](uint8_t ecc_len_units, uint16_t units) {
		auto page = base;
		put_le16(page, 12, units);
		page[14] = 3;
		put_le16(page, 254, onfi_crc16(0x4f4e, page.data(), 254));
		std::vector<uint8_t> ext(units * 16, 0);
		memcpy(ext.data() + 2, "EPPS", 4);
		ext[16] = 1;
		ext[17] = 1;
		ext[18] = 2;
		ext[19] = ecc_len_units;
		ext[48] = 24;
		ext[49] = 10;
		put_le16(ext, 0, onfi_crc16(0x4f4e, ext.data() + 2, ext.size() - 2));
		auto all = times3(page);
		all.insert(all.end(), ext.begin(), ext.end());
		return all;
	};
	auto r = onfi_detect_on(ext_page(1, 4));
	ASSERT_EQ(r.ret, 1);
	EXPECT_EQ((*r.rig)->base.ecc.requirements.strength, 24u);
	EXPECT_EQ((*r.rig)->base.ecc.requirements.step_size, 1024u);
	EXPECT_FALSE(log.contains("Failed to detect"));
	free_params(r.rig->get());

	// Version 2.1, the first with the extended page, reads it too.
	f.revision = 0x08;
	base = onfi_copy(f);
	r = onfi_detect_on(ext_page(1, 4));
	ASSERT_EQ(r.ret, 1);
	EXPECT_EQ((*r.rig)->parameters.onfi->version, 21);
	EXPECT_EQ((*r.rig)->base.ecc.requirements.strength, 24u);
	free_params(r.rig->get());
	f.revision = onfi_fields{}.revision;
	base = onfi_copy(f);

	// The ECC section runs past the length the page states: refused, the chip still identified.
	r = onfi_detect_on(ext_page(2, 4));
	ASSERT_EQ(r.ret, 1);
	EXPECT_TRUE(log.contains("nand: Failed to detect ONFI extended param page"));
	EXPECT_EQ((*r.rig)->base.ecc.requirements.strength, 0u);
	free_params(r.rig->get());

	// Without the extended page the requirement is unknown.
	f.features = 0;
	log.clear();
	r = onfi_detect_on(times3(onfi_copy(f)));
	ASSERT_EQ(r.ret, 1);
	EXPECT_TRUE(log.contains("nand: Could not retrieve ONFI ECC requirements"));
	free_params(r.rig->get());
}

TEST_F(IdsTest, jedec_pages)
{
	struct {
		uint8_t codeword;
		uint32_t step; // 0: left unset
	} cases[] = {{8, 0}, {9, 512}, {10, 1024}};
	for (auto &c : cases) {
		jedec_fields f;
		f.codeword = c.codeword;
		nand_chip_model::config cfg;
		cfg.jedec_page = jedec_copy(f);
		exec_rig rig(cfg);
		log.clear();
		ASSERT_EQ(nand_jedec_detect(rig.get()), 1) << (int)c.codeword;
		EXPECT_EQ(rig->base.ecc.requirements.step_size, c.step);
		EXPECT_EQ(log.contains("nand: Invalid codeword size"), c.step == 0);
		EXPECT_STREQ(rig->parameters.model, "JEDECCHIP");
		EXPECT_EQ(rig->base.memorg.pages_per_eraseblock, 64u);
		free_params(rig.get());
	}

	// Every copy bad (the model repeats the broken one), and an unknown revision.
	jedec_fields f;
	auto bad = jedec_copy(f);
	bad[100] ^= 1;
	nand_chip_model::config cfg;
	cfg.jedec_page = bad;
	exec_rig rig(cfg);
	EXPECT_EQ(nand_jedec_detect(rig.get()), 0);
	EXPECT_TRUE(log.contains("nand: Could not find valid JEDEC parameter page; aborting"));
	f.revision = 1;
	exec_rig rig2([&] {
		nand_chip_model::config c;
		c.jedec_page = jedec_copy(f);
		return c;
	}());
	EXPECT_EQ(nand_jedec_detect(rig2.get()), 0);
	EXPECT_TRUE(log.contains("nand: unsupported JEDEC version: 1"));
	// A chip that is not JEDEC at all.
	exec_rig plain;
	EXPECT_EQ(nand_jedec_detect(plain.get()), 0);
	EXPECT_EQ(nand_onfi_detect(plain.get()), 0);
}
