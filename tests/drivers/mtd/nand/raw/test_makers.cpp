// The makers' hooks: extended-ID decoders as a table of ID strings through
// the scan's identification, Hynix read-retry from its OTP copies, and
// Toshiba's on-chip ECC status.
#include <initializer_list>
#include "drivers/of/of_test.h"
#include "rawnand_test.h"
#include "param_pages.h"
#include "support/ktask.h"

#include <zelvo/of.h>

#include <zelvo/slab.h>

#include "../../../../../drivers/mtd/nand/raw/internals.h"
#include "support/kwarn.h"

using namespace rawnandtest;

namespace {

int stop_after_ident(struct nand_chip *) { return -EBUSY; }

struct MakersTest : ::testing::Test {
	KlogCapture log;
	static inline oftest::Blob *blob;
	static void SetUpTestSuite()
	{
		ktest_sched_boot();
		ktest_time_boot();
		if (!blob) {
			blob = new oftest::Blob(oftest::load(DTB_NAND_SCAN));
			ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		}
	}
};

// Fills the OTP page 0x21f: counts copied eight times, then 16 sets of the
// mode-by-register values, odd sets complemented.
void write_otp(nand_chip_model &m, const std::vector<u8> &nmodes, const std::vector<u8> &nregs, u32 nm, u32 nr,
	       bool spoil_even_sets = false)
{
	u8 *p = m.page(0, 0x21f);
	memset(p, 0, 784);
	for (int i = 0; i < 8; i++) {
		p[i] = nmodes[i];
		p[8 + i] = nregs[i];
	}
	u32 size = nm * nr;
	for (u32 set = 0; set < 16 && 16 + (set + 1) * size <= 784; set++)
		for (u32 v = 0; v < size; v++) {
			u8 value = (u8)(0x10 * (v / nr) + v % nr);
			bool complement = set & 1;
			u8 stored = complement ? (u8)~value : value;
			if (spoil_even_sets && !complement)
				stored = (u8)(set * 3 + 1);
			p[16 + set * size + v] = stored;
		}
}

} // namespace

TEST_F(MakersTest, extended_id_decoders)
{
	struct {
		const char *what;
		u8 id[8];
		u32 page, oob, erase, strength, step;
		const char *warning; // nullptr: none expected
		const char *maker_line;
	} cases[] = {
		// AMD's block rule needs 512-byte pages, which the extended ID never gives: the generic decoding.
		{"amd", {0x01, 0xda, 0x00, 0x15, 0x01, 0, 0, 0}, 2048, 64, 131072, 0, 0, nullptr,
		 "nand: AMD/Spansion NAND 256MiB 3,3V 8-bit"},
		// Makers without a decoder: the generic extended-ID rules, the maker's name.
		{"macronix", {0xc2, 0xda, 0x00, 0x15, 0x02, 0, 0, 0}, 2048, 64, 131072, 0, 0, nullptr,
		 "nand: Macronix NAND 256MiB 3,3V 8-bit"},
		{"sandisk", {0x45, 0xda, 0x00, 0x15, 0x02, 0, 0, 0}, 2048, 64, 131072, 0, 0, nullptr,
		 "nand: SanDisk NAND 256MiB 3,3V 8-bit"},
		{"esmt level 3", {0xc8, 0xda, 0x00, 0x15, 0x43, 0, 0, 0}, 2048, 64, 131072, 0, 0, "Could not get ECC info",
		 "nand: ESMT NAND 256MiB 3,3V 8-bit"},
		{"esmt level 1", {0xc8, 0xda, 0x00, 0x15, 0x41, 0, 0, 0}, 2048, 64, 131072, 2, 512, nullptr, nullptr},
		{"esmt four bytes", {0xc8, 0xda, 0x00, 0x15, 0, 0, 0, 0}, 2048, 64, 131072, 0, 0, nullptr, nullptr},
		{"hynix mlc 0x31", {0xad, 0xd3, 0x14, 0x31, 0x20, 0x42, 0, 0}, 4096, 128, 786432, 4, 512, nullptr,
		 "nand: Hynix NAND 1GiB 3,3V 8-bit"},
		{"hynix mlc 0xb1", {0xad, 0xd3, 0x14, 0xb1, 0x20, 0x42, 0, 0}, 4096, 128, 8388608, 4, 512, nullptr,
		 nullptr},
		{"hynix 0xde code 6", {0xad, 0xde, 0x14, 0x4b, 0x30, 0x42, 0, 0}, 16384, 1280, 131072, 8, 512, nullptr,
		 nullptr},
		{"hynix p 3", {0xad, 0xd3, 0x14, 0x31, 0x50, 0x43, 0, 0}, 4096, 128, 786432, 24, 1024, nullptr, nullptr},
		{"hynix level 4", {0xad, 0xd3, 0x14, 0x31, 0x40, 0x42, 0, 0}, 4096, 128, 786432, 16, 512, nullptr, nullptr},
		{"samsung 0x1b", {0xec, 0xd7, 0x94, 0x1b, 0x54, 0x42, 0, 0}, 16384, 218, 262144, 24, 1024, nullptr,
		 "nand: Samsung NAND 4GiB 3,3V 8-bit"},
		{"samsung code 0", {0xec, 0xd7, 0x94, 0x12, 0x10, 0x42, 0, 0}, 8192, 0, 262144, 2, 512,
		 "Invalid OOB size value", nullptr},
		// Byte 3 bit 7 adds 4 to the block-size exponent; ECC level 4 is 16 bits.
		{"samsung 2 MiB blocks", {0xec, 0xd7, 0x94, 0x84, 0x40, 0x42, 0, 0}, 2048, 128, 2097152, 16, 512, nullptr,
		 nullptr},
		{"toshiba slc code 6", {0x98, 0xda, 0x90, 0x15, 0x76, 0x16, 0, 0}, 2048, 128, 131072, 8, 512, nullptr,
		 "nand: Toshiba NAND 256MiB 3,3V 8-bit"},
		{"toshiba unknown", {0x98, 0xda, 0x90, 0x15, 0x76, 0x13, 0, 0}, 2048, 64, 131072, 0, 0,
		 "Could not get ECC info", nullptr},
	};
	for (auto &c : cases) {
		nand_chip_model::config cfg;
		memcpy(cfg.id, c.id, 8);
		nand_chip_model model(cfg);
		model.onfi_signature = false;
		model.jedec_signature = false;
		nand_test_ctrl ctrl(&model);
		std::unique_ptr<struct nand_chip> chip(new struct nand_chip());
		chip->controller = &ctrl.nfc;
		chip->priv = &ctrl;
		ctrl.ops.attach_chip = stop_after_ident;
		log.clear();
		EXPECT_EQ(nand_scan(chip.get(), 1), -EBUSY) << c.what;
		struct mtd_info *mtd = nand_to_mtd(chip.get());
		EXPECT_EQ(mtd->writesize, c.page) << c.what;
		EXPECT_EQ(mtd->oobsize, c.oob) << c.what;
		EXPECT_EQ(mtd->erasesize, c.erase) << c.what;
		EXPECT_EQ(chip->base.ecc.requirements.strength, c.strength) << c.what;
		EXPECT_EQ(chip->base.ecc.requirements.step_size, c.step) << c.what;
		if (c.warning)
			EXPECT_TRUE(log.contains(c.warning)) << c.what;
		else
			EXPECT_FALSE(log.contains("Could not get ECC info") || log.contains("Invalid")) << c.what;
		if (c.maker_line)
			EXPECT_TRUE(log.contains(c.maker_line)) << c.what;
	}
}

TEST_F(MakersTest, hynix_jedec_decoding_and_scrambling)
{
	ktest_expect_warning("drivers/mtd/nand/raw/hynix.cpp:");
	// A JEDEC-style ID: 1664 spare bytes (code 1), 40 bits per 1024 (level 4), scrambled (byte 5 >> 4).
	exec_rig r;
	const u8 id[8] = {0xad, 0xde, 0x14, 0x85, 0x40, 0x44, 0, 0};
	memcpy(r->id.data, id, 8);
	r->id.len = 6;
	r->base.memorg.bits_per_cell = 2;
	hynix_nand_manuf_ops.detect(r.get());
	EXPECT_EQ(nand_to_mtd(r.get())->writesize, 4096u);
	EXPECT_EQ(nand_to_mtd(r.get())->oobsize, 1664u);
	EXPECT_EQ(nand_to_mtd(r.get())->erasesize, 1024u * 1024);
	EXPECT_EQ(r->base.ecc.requirements.strength, 40u);
	EXPECT_EQ(r->base.ecc.requirements.step_size, 1024u);
	EXPECT_TRUE(r->options & NAND_NEED_SCRAMBLING);

	// The ONFI fix-up claims SDR mode 0.
	u8 page[256] = {};
	page[129] = 0x1e;
	hynix_nand_manuf_ops.fixup_onfi_param_page(r.get(), page);
	EXPECT_EQ(page[129], 0x1f);

	// Code 4, the first past the JEDEC table: a warning, and the spare size stays as it was.
	exec_rig bad;
	const u8 id4[8] = {0xad, 0xde, 0x14, 0xc1, 0x40, 0x44, 0, 0};
	memcpy(bad->id.data, id4, 8);
	bad->id.len = 6;
	bad->base.memorg.bits_per_cell = 2;
	u32 oob = nand_to_mtd(bad.get())->oobsize;
	unsigned int warnings = ktest_warning_count();
	hynix_nand_manuf_ops.detect(bad.get());
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(nand_to_mtd(bad.get())->oobsize, oob);
}

// Where bad-block markers are looked for: SLC chips mark the first and the
// second page of a block, MLC chips the last.
TEST_F(MakersTest, samsung_marker_pages_by_cell_kind)
{
	for (unsigned int bits : {1u, 2u}) {
		exec_rig r;
		r->base.memorg.bits_per_cell = bits;
		r->options &= ~(unsigned int)(NAND_BBM_FIRSTPAGE | NAND_BBM_SECONDPAGE | NAND_BBM_LASTPAGE);
		ASSERT_EQ(samsung_nand_manuf_ops.init(r.get()), 0);
		unsigned int marks = r->options & (NAND_BBM_FIRSTPAGE | NAND_BBM_SECONDPAGE | NAND_BBM_LASTPAGE);
		EXPECT_EQ(marks, bits == 1 ? (unsigned int)(NAND_BBM_FIRSTPAGE | NAND_BBM_SECONDPAGE)
					   : (unsigned int)NAND_BBM_LASTPAGE)
			<< bits << " bits per cell";
	}
}

TEST_F(MakersTest, hynix_read_retry_from_otp)
{
	const u8 id[8] = {0xad, 0xde, 0x14, 0x85, 0x40, 0x44, 0, 0};
	auto rig_with = [&](auto fill) {
		auto r = std::make_unique<exec_rig>();
		memcpy((*r)->id.data, id, 8);
		(*r)->id.len = 6;
		(*r)->base.memorg.bits_per_cell = 2;
		fill(r->model);
		return r;
	};

	// Modes 8 8 8 8 8 8 9 9 → 8 with 6 registers: 48 values, the most the block holds.
	auto r = rig_with([](nand_chip_model &m) { write_otp(m, {8, 8, 8, 8, 8, 8, 9, 9}, {6, 6, 6, 6, 6, 6, 6, 6}, 8, 6); });
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(hynix_nand_manuf_ops.init(r->get()), -ENOMEM) << "no memory for the maker's record";
	}
	EXPECT_EQ((*r)->manufacturer.priv, nullptr);
	ASSERT_EQ(hynix_nand_manuf_ops.init(r->get()), 0);
	EXPECT_EQ((*r)->read_retries, 8);
	EXPECT_TRUE((*r)->options & NAND_BBM_LASTPAGE);
	hynix_nand_manuf_ops.cleanup(r->get());
	EXPECT_EQ((*r)->manufacturer.priv, nullptr);

	// 6 modes of 8 registers: mode 3 writes its row to the eight registers between 0x36 and 0x16.
	r = rig_with([](nand_chip_model &m) { write_otp(m, {6, 6, 6, 6, 6, 6, 6, 6}, {8, 8, 8, 8, 8, 8, 8, 8}, 6, 8); });
	ASSERT_EQ(hynix_nand_manuf_ops.init(r->get()), 0);
	ASSERT_NE((*r)->ops.setup_read_retry, nullptr);
	r->ctrl.ops_run.clear();
	ASSERT_EQ((*r)->ops.setup_read_retry(r->get(), 3), 0);
	std::vector<nand_instr_rec> expect = {nand_rec_cmd(0x36)};
	const u8 regs[8] = {0xcc, 0xbf, 0xaa, 0xab, 0xcd, 0xad, 0xae, 0xaf};
	for (int i = 0; i < 8; i++) {
		expect.push_back(nand_rec_addr({regs[i]}));
		expect.push_back(nand_rec_out(1, true));
	}
	expect.push_back(nand_rec_cmd(0x16));
	EXPECT_EQ(r->ctrl.all(), expect);
	// The values written: row 3 is 0x30 + register index.
	hynix_nand_manuf_ops.cleanup(r->get());

	// The even sets spoiled: the complemented odd sets give the values back.
	r = rig_with([](nand_chip_model &m) { write_otp(m, {4, 4, 4, 4, 4, 4, 4, 4}, {8, 8, 8, 8, 8, 8, 8, 8}, 4, 8, true); });
	ASSERT_EQ(hynix_nand_manuf_ops.init(r->get()), 0);
	EXPECT_EQ((*r)->read_retries, 4);
	r->ctrl.data_out.clear();
	ASSERT_EQ((*r)->ops.setup_read_retry(r->get(), 2), 0);
	EXPECT_EQ(r->ctrl.data_out, (std::vector<u8>{0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}));
	hynix_nand_manuf_ops.cleanup(r->get());

	// No majority for the mode count (8 8 8 8 8 9 9 9): -EIO after two attempts.
	log.clear();
	r = rig_with([](nand_chip_model &m) { write_otp(m, {8, 8, 8, 8, 8, 9, 9, 9}, {8, 8, 8, 8, 8, 8, 8, 8}, 8, 8); });
	EXPECT_EQ(hynix_nand_manuf_ops.init(r->get()), -EIO);
	EXPECT_TRUE(log.contains("nand: failed to initialize read-retry infrastructure"));
	EXPECT_EQ((*r)->manufacturer.priv, nullptr);

	// Nine registers, or more values than the block holds: refused before any value is read.
	r = rig_with([](nand_chip_model &m) { write_otp(m, {5, 5, 5, 5, 5, 5, 5, 5}, {9, 9, 9, 9, 9, 9, 9, 9}, 5, 8); });
	EXPECT_EQ(hynix_nand_manuf_ops.init(r->get()), -EINVAL);
	r = rig_with([](nand_chip_model &m) { write_otp(m, {7, 7, 7, 7, 7, 7, 7, 7}, {8, 8, 8, 8, 8, 8, 8, 8}, 6, 8); });
	EXPECT_EQ(hynix_nand_manuf_ops.init(r->get()), -EINVAL);

	// Without the read-retry code in ID byte 5, no OTP read at all.
	r = rig_with([](nand_chip_model &) {});
	(*r)->id.data[5] = 0x24;
	u32 loads = r->model.page_loads;
	EXPECT_EQ(hynix_nand_manuf_ops.init(r->get()), 0);
	EXPECT_EQ(r->model.page_loads, loads);
	EXPECT_EQ((*r)->read_retries, 0);
	hynix_nand_manuf_ops.cleanup(r->get());
}

TEST_F(MakersTest, toshiba_on_chip_ecc_status)
{
	exec_rig r;
	const u8 id[8] = {0x98, 0xda, 0x90, 0x15, 0xf6, 0x16, 0, 0};
	memcpy(r->id.data, id, 8);
	r->id.len = 6;
	r->ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_DIE;
	ASSERT_EQ(toshiba_nand_manuf_ops.init(r.get()), 0);
	EXPECT_EQ(r->ecc.strength, 8);
	EXPECT_EQ(r->ecc.bytes, 0);
	EXPECT_TRUE(r->options & NAND_SUBPAGE_READ);
	ASSERT_NE(r->ecc.read_page, nullptr);
	struct mtd_info *mtd = nand_to_mtd(r.get());
	std::vector<u8> buf(2048);

	// One step, status 0x0f: one failure, the result stays 0.
	r->ecc.steps = 1;
	r.model.ecc_status = {0x0f};
	u32 failed = mtd->ecc_stats.failed;
	EXPECT_EQ(r->ecc.read_page(r.get(), buf.data(), 0, 0), 0);
	EXPECT_EQ(mtd->ecc_stats.failed - failed, 1u);
	// Four steps: the largest count is the result, all counted as corrected.
	r->ecc.steps = 4;
	r.model.ecc_status = {0x01, 0x03, 0x00, 0x02};
	u32 corrected = mtd->ecc_stats.corrected;
	EXPECT_EQ(r->ecc.read_page(r.get(), buf.data(), 0, 1), 3);
	EXPECT_EQ(mtd->ecc_stats.corrected - corrected, 6u);
	// Eight steps, the most one status read answers.
	r->ecc.steps = 8;
	r.model.ecc_status = {0, 0, 0, 0, 0, 0, 0, 0x05};
	unsigned int status_reads = r.model.ecc_status_reads;
	EXPECT_EQ(r->ecc.read_page(r.get(), buf.data(), 0, 3), 5);
	EXPECT_EQ(r.model.ecc_status_reads, status_reads + 1);
	// Sixteen steps: never a status read past 8 bytes; the status register decides.
	r->ecc.steps = 16;
	unsigned int reads = r.model.ecc_status_reads;
	EXPECT_EQ(r->ecc.read_page(r.get(), buf.data(), 0, 2), 0);
	EXPECT_EQ(r.model.ecc_status_reads, reads);
}

TEST_F(MakersTest, model_timings)
{
	// TH58NVG2S3HBAI4: mode 4 with its own timings; TC58NVG0S3E: mode 2; SDTNQGAMA: mode 0.
	struct {
		const struct nand_manufacturer_ops *ops;
		const char *model;
		u32 mode;
	} cases[] = {
		{&toshiba_nand_manuf_ops, "TH58NVG2S3HBAI4 4G 3.3V 8-bit", 4},
		{&toshiba_nand_manuf_ops, "TC58NVG0S3E 1G 3.3V 8-bit", 2},
		{&sandisk_nand_manuf_ops, "SDTNQGAMA 64G 3.3V 8-bit", 0},
		{&hynix_nand_manuf_ops, "H27UCG8T2ATR-BC 64G 3.3V 8-bit", 4},
	};
	for (auto &c : cases) {
		exec_rig r;
		r->parameters.model = c.model;
		r->id.data[5] = 0;
		ASSERT_EQ(c.ops->init(r.get()), 0) << c.model;
		ASSERT_NE(r->ops.choose_interface_config, nullptr) << c.model;
		struct nand_interface_config iface = {};
		ASSERT_EQ(r->ops.choose_interface_config(r.get(), &iface), 0) << c.model;
		EXPECT_EQ(iface.type, NAND_SDR_IFACE) << c.model;
		EXPECT_EQ(r->best_interface_config, &iface) << c.model;
		// The fixed timings of the TH58 models are what the controller was offered.
		if (c.mode == 4 && c.ops == &toshiba_nand_manuf_ops) {
			EXPECT_EQ(iface.timings.sdr.tPROG_max, 700000000ull);
			EXPECT_EQ(iface.timings.sdr.tWHR_min, 60000u);
		}
		if (c.ops->cleanup)
			c.ops->cleanup(r.get());
		r->parameters.model = nullptr;
	}
	// The scrambling model also pairs pages at distance 3.
	exec_rig t;
	t->parameters.model = "TC58TEG5DCLTA00";
	ASSERT_EQ(toshiba_nand_manuf_ops.init(t.get()), 0);
	EXPECT_TRUE(t->options & NAND_NEED_SCRAMBLING);
	EXPECT_EQ(nand_to_mtd(t.get())->pairing, &dist3_pairing_scheme);
	t->parameters.model = nullptr;
}

namespace {

// A Micron chip scanned from its ONFI page on the exec_op controller.
struct micron_rig {
	nand_chip_model model;
	nand_test_ctrl ctrl;
	std::unique_ptr<struct nand_chip> chip{new struct nand_chip()};

	static nand_chip_model::config cfg_of(uint8_t ecc_bits, uint32_t spare, uint16_t revision, uint8_t retries)
	{
		nand_chip_model::config cfg;
		cfg.oob_size = spare;
		onfi_fields f;
		f.ecc_bits = ecc_bits;
		f.spare = (uint16_t)spare;
		f.revision = revision;
		auto page = onfi_copy(f);
		page[180] = retries;
		// The CRC covers the page as sent, the vendor byte included.
		put_le16(page, 254, onfi_crc16(0x4f4e, page.data(), 254));
		cfg.onfi_page = times3(page);
		return cfg;
	}
	micron_rig(uint8_t ecc_bits, nand_chip_model::ondie ondie, enum nand_ecc_engine_type engine, uint32_t spare = 64,
		   uint16_t revision = 1u << 5, uint8_t retries = 0)
		: model(cfg_of(ecc_bits, spare, revision, retries)), ctrl(&model)
	{
		model.ondie_ecc = ondie;
		chip->controller = &ctrl.nfc;
		chip->priv = &ctrl;
		chip->options |= NAND_SKIP_BBTSCAN;
		chip->ecc.engine_type = engine;
		chip->ecc.algo = NAND_ECC_ALGO_HAMMING;
		nand_to_mtd(chip.get())->name = "micron";
	}
	struct nand_chip *operator->() { return chip.get(); }
	struct nand_chip *get() { return chip.get(); }
};

} // namespace

TEST_F(MakersTest, micron_revision_retries_and_on_die_choice)
{
	// Revision word 0 is ONFI 1.0; vendor byte 14 gives the retry modes.
	micron_rig r(1, nand_chip_model::ondie::none, NAND_ECC_ENGINE_TYPE_SOFT, 64, 0, 8);
	ASSERT_EQ(nand_scan(r.get(), 1), 0);
	EXPECT_EQ(r->parameters.onfi->version, 10);
	EXPECT_EQ(r->read_retries, 8);
	EXPECT_TRUE(nand_supports_set_features(r.get(), 0x89));
	EXPECT_TRUE(r->options & NAND_BBM_SECONDPAGE);
	ASSERT_NE(r->ops.setup_read_retry, nullptr);
	r.ctrl.ops_run.clear();
	nand_select_target(r.get(), 0);
	EXPECT_EQ(r->ops.setup_read_retry(r.get(), 5), 0);
	nand_deselect_target(r.get());
	EXPECT_EQ(r.model.features[0x89][0], 5);
	nand_cleanup(r.get());

	// The chip keeps its on-die ECC on: another engine cannot be used.
	micron_rig m(8, nand_chip_model::ondie::mandatory, NAND_ECC_ENGINE_TYPE_SOFT, 128);
	log.clear();
	EXPECT_EQ(nand_scan(m.get(), 1), -EINVAL);
	EXPECT_TRUE(log.contains("nand: On-die ECC forcefully enabled, not supported"));
	EXPECT_EQ(m->manufacturer.priv, nullptr);
	// On-die ECC asked of a chip without it.
	micron_rig u(8, nand_chip_model::ondie::none, NAND_ECC_ENGINE_TYPE_ON_DIE, 128);
	EXPECT_EQ(nand_scan(u.get(), 1), -EINVAL);
	EXPECT_TRUE(log.contains("nand: On-die ECC selected but not supported"));
	// Mandatory and chosen: raw access is refused.
	micron_rig f(8, nand_chip_model::ondie::mandatory, NAND_ECC_ENGINE_TYPE_ON_DIE, 128);
	ASSERT_EQ(nand_scan(f.get(), 1), 0);
	EXPECT_EQ(f->ecc.read_page_raw, nand_read_page_raw_notsupp);
	nand_cleanup(f.get());
}

TEST_F(MakersTest, micron_on_die_8_bit_status)
{
	micron_rig r(8, nand_chip_model::ondie::switchable, NAND_ECC_ENGINE_TYPE_ON_DIE, 128);
	ASSERT_EQ(nand_scan(r.get(), 1), 0);
	EXPECT_EQ(r->ecc.strength, 8);
	EXPECT_EQ(r->ecc.bytes, 16);
	EXPECT_EQ(r->ecc.total, 64);
	struct mtd_info *mtd = nand_to_mtd(r.get());
	std::vector<u8> buf(2048);
	struct {
		u8 status;
		int ret;
		u32 corrected;
	} cases[] = {{0x18, 8, 8}, {0x10, 3, 3}, {0x08, 6, 6}, {0x09, 0, 0}, {0x00, 0, 0}};
	for (auto &c : cases) {
		r.model.extra_status = c.status;
		u32 corrected = mtd->ecc_stats.corrected;
		nand_select_target(r.get(), 0);
		EXPECT_EQ(r->ecc.read_page(r.get(), buf.data(), 0, 3), c.ret) << (int)c.status;
		nand_deselect_target(r.get());
		EXPECT_EQ(mtd->ecc_stats.corrected - corrected, c.corrected) << (int)c.status;
		// The engine is switched off again after the read.
		EXPECT_EQ(r.model.features[0x90][0], 0);
	}
	r.model.extra_status = 0x01;
	u32 failed = mtd->ecc_stats.failed;
	nand_select_target(r.get(), 0);
	EXPECT_EQ(r->ecc.read_page(r.get(), buf.data(), 0, 3), 0);
	nand_deselect_target(r.get());
	EXPECT_EQ(mtd->ecc_stats.failed - failed, 1u);
	r.model.extra_status = 0;
	nand_cleanup(r.get());
}

TEST_F(MakersTest, micron_on_die_4_bit_counts_against_raw)
{
	ktest_expect_warning("drivers/mtd/nand/raw/micron.cpp:");
	micron_rig r(4, nand_chip_model::ondie::switchable, NAND_ECC_ENGINE_TYPE_ON_DIE);
	ASSERT_EQ(nand_scan(r.get(), 1), 0);
	struct mtd_info *mtd = nand_to_mtd(r.get());
	EXPECT_EQ(r->ecc.total, 32);
	EXPECT_EQ(mtd->oobavail, 24u);
	const u32 page = 5;
	std::vector<u8> data(2048);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (u8)(i * 3);
	struct mtd_oob_ops ops = {};
	ops.mode = MTD_OOB_MODE_PLACE;
	ops.datbuf = data.data();
	ops.len = data.size();
	ASSERT_EQ(mtd->write_oob(mtd, (loff_t)page * 2048, &ops), 0);
	std::vector<u8> image(r.model.page(0, page), r.model.page(0, page) + r.model.page_bytes());
	// Three flipped bits in step 1 (two in data, one in its spare bytes) that the chip corrected.
	r.model.flip_bit(0, page, 600, 1);
	r.model.flip_bit(0, page, 700, 6);
	r.model.flip_bit(0, page, 2048 + 16 + 6, 0);
	r.model.ondie_corrected[page] = image;
	r.model.extra_status = 0x08;
	std::vector<u8> buf(2048);
	u32 corrected = mtd->ecc_stats.corrected;
	nand_select_target(r.get(), 0);
	EXPECT_EQ(r->ecc.read_page(r.get(), buf.data(), 0, page), 3);
	EXPECT_EQ(buf, data);
	EXPECT_EQ(mtd->ecc_stats.corrected - corrected, 3u);
	// Exactly the strength is still a correction; one bit more is refused with a warning.
	r.model.flip_bit(0, page, 610, 2);
	EXPECT_EQ(r->ecc.read_page(r.get(), buf.data(), 0, page), 4);
	r.model.flip_bit(0, page, 611, 2);
	EXPECT_EQ(r->ecc.read_page(r.get(), buf.data(), 0, page), -EINVAL);
	nand_deselect_target(r.get());
	r.model.extra_status = 0;
	nand_cleanup(r.get());
}

namespace {

// A Macronix chip as the scan leaves it before the maker's set-up: model,
// feature support, the ONFI record with vendor byte 1.
struct macronix_rig : exec_rig {
	struct onfi_params onfi = {};
	explicit macronix_rig(const char *model, u8 vendor1 = 0)
	{
		chip->parameters.model = model;
		chip->parameters.supports_set_get_features = true;
		bitmap_set(chip->parameters.set_feature_list, ONFI_FEATURE_ADDR_TIMING_MODE, 1);
		bitmap_set(chip->parameters.get_feature_list, ONFI_FEATURE_ADDR_TIMING_MODE, 1);
		onfi.vendor[1] = vendor1;
		chip->parameters.onfi = &onfi;
	}
	~macronix_rig()
	{
		chip->parameters.model = nullptr;
		chip->parameters.onfi = nullptr;
	}
	std::vector<u32> data_in_lengths() const
	{
		std::vector<u32> v;
		for (auto &op : ctrl.ops_run)
			for (auto &in : op)
				if (in.type == NAND_OP_DATA_IN_INSTR)
					v.push_back(in.len);
		return v;
	}
	unsigned int commands(u8 opcode) const
	{
		unsigned int n = 0;
		for (auto &op : ctrl.ops_run)
			for (auto &in : op)
				n += in.type == NAND_OP_CMD_INSTR && in.bytes == std::vector<u8>{opcode};
		return n;
	}
};

} // namespace

TEST_F(MakersTest, macronix_otp_area)
{
	macronix_rig r("MX30LF1G18AC");
	ASSERT_EQ(macronix_nand_manuf_ops.init(r.get()), 0);
	// A model whose timing-mode feature must not be used.
	EXPECT_FALSE(nand_supports_set_features(r.get(), ONFI_FEATURE_ADDR_TIMING_MODE));
	EXPECT_FALSE(nand_supports_get_features(r.get(), ONFI_FEATURE_ADDR_TIMING_MODE));
	struct mtd_info *mtd = nand_to_mtd(r.get());
	ASSERT_NE(mtd->get_user_prot_info, nullptr);
	struct otp_info info = {};
	size_t retlen = 99;
	EXPECT_EQ(mtd->get_user_prot_info(mtd, 11, &retlen, &info), -EINVAL);
	EXPECT_EQ(mtd->get_user_prot_info(mtd, 12, &retlen, &info), 0);
	EXPECT_EQ(retlen, 12u);
	EXPECT_EQ(info.start, 0u);
	EXPECT_EQ(info.length, 63360u);
	EXPECT_EQ(info.locked, 0u);
	EXPECT_EQ(mtd->lock_user_prot_reg(mtd, 0, 16), -EOPNOTSUPP);

	// At the end of the area: nothing read, OTP mode entered and left.
	std::vector<u8> buf(3000);
	r.ctrl.ops_run.clear();
	retlen = 99;
	EXPECT_EQ(mtd->read_user_prot_reg(mtd, 63360, 16, &retlen, buf.data()), 0);
	EXPECT_EQ(retlen, 0u);
	EXPECT_TRUE(r.data_in_lengths().empty());
	EXPECT_EQ(r.model.features[0x90][0], 0);
	// 3000 bytes at 2000: chip pages 2, 3 and 4, 112, 2112 and 776 bytes.
	memset(r.model.page(0, 3), 0x5a, 2112);
	r.ctrl.ops_run.clear();
	EXPECT_EQ(mtd->read_user_prot_reg(mtd, 2000, 3000, &retlen, buf.data()), 0);
	EXPECT_EQ(retlen, 3000u);
	EXPECT_EQ(r.data_in_lengths(), (std::vector<u32>{112, 2112, 776}));
	EXPECT_EQ(buf[112], 0x5a);
	EXPECT_EQ(buf[112 + 2111], 0x5a);
	EXPECT_EQ(r.model.features[0x90][0], 0);
	// A write lands in the chip's page 2 onwards.
	std::vector<u8> out(20, 0x11);
	EXPECT_EQ(mtd->write_user_prot_reg(mtd, 10, out.size(), &retlen, out.data()), 0);
	EXPECT_EQ(retlen, 20u);
	EXPECT_EQ(r.model.page(0, 2)[10], 0x11);
	// A model without the area gets no slots.
	macronix_rig plain("MX30LF2G28AB");
	ASSERT_EQ(macronix_nand_manuf_ops.init(plain.get()), 0);
	EXPECT_EQ(nand_to_mtd(plain.get())->read_user_prot_reg, nullptr);
	EXPECT_TRUE(nand_supports_set_features(plain.get(), ONFI_FEATURE_ADDR_TIMING_MODE));
}

TEST_F(MakersTest, macronix_protection_retry_and_power_down)
{
	// Protection only when feature 0xa0 reads all-locked; any range locks the chip.
	macronix_rig r("MX30UF1G28AD", 1);
	r.model.features[0xa0][0] = 0x38;
	ASSERT_EQ(macronix_nand_manuf_ops.init(r.get()), 0);
	ASSERT_NE(r->ops.lock_area, nullptr);
	EXPECT_EQ(r->ops.unlock_area(r.get(), 0, 1), 0);
	EXPECT_EQ(r.model.features[0xa0][0], 0);
	EXPECT_EQ(r->ops.lock_area(r.get(), 3 * 131072, 131072), 0);
	EXPECT_EQ(r.model.features[0xa0][0], 0x38);
	macronix_rig n("MX30UF1G28AD");
	ASSERT_EQ(macronix_nand_manuf_ops.init(n.get()), 0);
	EXPECT_EQ(n->ops.lock_area, nullptr);
	EXPECT_FALSE(nand_supports_get_features(n.get(), 0xa0));

	// Read-retry from vendor byte 1 bit 0: six modes through feature 0x89.
	EXPECT_EQ(r->read_retries, 6);
	ASSERT_NE(r->ops.setup_read_retry, nullptr);
	// Retries run inside a page read, with the target selected.
	nand_select_target(r.get(), 0);
	EXPECT_EQ(r->ops.setup_read_retry(r.get(), 4), 0);
	nand_deselect_target(r.get());
	EXPECT_EQ(r.model.features[0x89][0], 4);
	EXPECT_EQ(n->ops.setup_read_retry, nullptr);

	// Deep power-down: 0xb9 to sleep and again to wake.
	ASSERT_NE(r->ops.suspend, nullptr);
	r.ctrl.ops_run.clear();
	struct task_struct *t = ktest_task_create("mxic", [&] {
		EXPECT_EQ(r->ops.suspend(r.get()), 0);
		r->ops.resume(r.get());
	});
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(r.commands(0xb9), 2u);
}

TEST_F(MakersTest, macronix_randomizer)
{
	// The board asks for it, the chip offers it (vendor byte 1 bit 1) and takes no sub-page writes.
	macronix_rig r("MX30LF1G28AC", 2);
	nand_to_mtd(r.get())->dev.of_node = oftest::node_at("/macronix");
	r->options |= NAND_NO_SUBPAGE_WRITE;
	ASSERT_EQ(macronix_nand_manuf_ops.init(r.get()), 0);
	EXPECT_TRUE(log.contains("nand: Macronix NAND randomizer enabled"));
	EXPECT_EQ(r.model.features[0xb0][0], 0x06);
	EXPECT_EQ(r.model.page(0, 0)[0], 0x00);
	EXPECT_TRUE(nand_supports_set_features(r.get(), 0xb0));

	// A step that fails (the program of page 0) withdraws the feature.
	macronix_rig f("MX30LF1G28AC", 2);
	nand_to_mtd(f.get())->dev.of_node = oftest::node_at("/macronix");
	f->options |= NAND_NO_SUBPAGE_WRITE;
	f.model.failing_programs = {0};
	log.clear();
	ASSERT_EQ(macronix_nand_manuf_ops.init(f.get()), 0);
	EXPECT_TRUE(log.contains("nand: Macronix NAND randomizer failed"));
	EXPECT_FALSE(nand_supports_set_features(f.get(), 0xb0));
	EXPECT_FALSE(nand_supports_get_features(f.get(), 0xb0));

	// Without the board's property nothing is tried.
	macronix_rig q("MX30LF1G28AC", 2);
	q->options |= NAND_NO_SUBPAGE_WRITE;
	ASSERT_EQ(macronix_nand_manuf_ops.init(q.get()), 0);
	EXPECT_EQ(q.model.features[0xb0][0], 0);
}
