// The IFC controller core and its NAND driver on the register model: the
// probe of both (version, banks, bank match, SRAM set-up, buffer masks),
// the command sequences as programmed, SRAM staging, OOB reads and
// programs, the buffer accessors' limits, the status and ECC status
// handling, the erased-page check, a controller that never answers, and
// the removal that gives the shared record back.
#include <memory>
#include <string>
#include <vector>

#include "drivers/mtd/mtd_test.h"
#include "support/klog.h"
#include "sim/ifc.h"
#include "sim/mpic.h"
#include "arch/mpic_board.h"
#include "param_pages.h"

#include <arch/host_irq.h>
#include <zelvo/fsl_ifc.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/of.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>

#include "../../../../../drivers/mtd/nand/raw/fsl_ifc_nand.h"

int ofpart_parser_init(void);
int fsl_ifc_init(void);

namespace {

constexpr unsigned long regs_base = 0xffe00000, window_base = 0xff800000, mpic_base = 0xe0040000;
constexpr unsigned int nand_source = 19;
constexpr u32 csor_2k_ecc4 = CSOR_NAND_PGS_2K | CSOR_NAND_ECC_DEC_EN;

struct IfcNand : ::testing::Test {
	static inline oftree::Blob *blob;
	static inline std::unique_ptr<mpic_model> pic;
	static inline struct host_irq_source cpu_irq;
	KlogCapture log;
	std::unique_ptr<nand_chip_model> chip;
	std::unique_ptr<ifc_model> ifc;
	struct platform_device *pdev = nullptr;

	static void take_mpic(struct host_irq_source *)
	{
		hardirq_enter();
		while (!pic->pending.empty()) {
			unsigned int virq = mpicboard::next_irq();
			if (virq)
				generic_handle_irq(virq);
		}
		hardirq_exit();
	}

	static void SetUpTestSuite()
	{
		if (blob)
			return;
		mtd_test_boot(DTB_IFC_NAND, blob);
		platform_core_init();
		ktest_boot_irq();
		ktest_sched_boot();
		ktest_time_boot();
		ktest_kthreadd_start();
		pic = std::make_unique<mpic_model>(mpic_base, 0x0200);
		ASSERT_TRUE(mpicboard::start());
		cpu_irq.handler = take_mpic;
		cpu_irq.name = "mpic";
		ASSERT_EQ(ofpart_parser_init(), 0);
		ASSERT_EQ(fsl_ifc_init(), 0);
		ASSERT_EQ(fsl_ifc_nand_init(), 0);
	}

	void TearDown() override
	{
		if (pdev)
			run([&] { of_platform_device_destroy(&pdev->dev, nullptr); });
		pdev = nullptr;
		ifc.reset();
		chip.reset();
	}

	// The sequences sleep for their completion event: the boot task may,
	// the idle wait moves the clock on when nothing else can run.
	static void run(std::function<void()> body) { body(); }
	// A body whose sequence may never complete runs as a task: the boot
	// task then idles the clock on to the end of the wait.
	static void run_waiting(std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create("ifctest", std::move(body));
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}

	// The controller (and its NAND child) of the tree over a fresh model: a
	// chip of 2 KiB pages that describes itself by an ONFI page.
	void probe(uint32_t version, uint32_t csor, uint32_t page = 2048, uint32_t spare = 64)
	{
		nand_chip_model::config cfg;
		cfg.page_size = page;
		cfg.oob_size = spare;
		cfg.pages_per_block = 64;
		cfg.blocks = 16;
		rawnandtest::onfi_fields f;
		f.page = page;
		f.spare = (uint16_t)spare;
		f.ecc_bits = 4;
		cfg.onfi_page = rawnandtest::times3(rawnandtest::onfi_copy(f));
		chip = std::make_unique<nand_chip_model>(cfg);
		ifc = std::make_unique<ifc_model>(regs_base, window_base, 0x10000, version, chip.get(), 1);
		ifc->cspr[1] = (u32)window_base | CSPR_MSEL_NAND | CSPR_V;
		ifc->csor[1] = csor;
		ifc->raise_nand = [] {
			pic->pending.push_back(nand_source);
			host_irq_inject(&cpu_irq);
		};
		run([&] { pdev = of_platform_device_create(oftest::node_at("/ifc@ffe00000"), nullptr, nullptr); });
		ASSERT_NE(pdev, nullptr);
	}

	struct fsl_ifc_mtd *priv() const
	{
		auto *n = nctrl();
		return n ? n->chips[1] : nullptr;
	}
	struct fsl_ifc_nand_ctrl *nctrl() const
	{
		return fsl_ifc_ctrl_dev ? (struct fsl_ifc_nand_ctrl *)fsl_ifc_ctrl_dev->nand_ctx : nullptr;
	}
	struct nand_chip *nand() const { return &priv()->chip; }
	struct mtd_info *mtd() const { return nand_to_mtd(nand()); }

	// A page through the MTD entry points, in a task (the sequences sleep for their event).
	int write_page(u32 page, const std::vector<u8> &data, bool may_hang = false)
	{
		int ret = 0;
		(may_hang ? run_waiting : run)([&] {
			size_t retlen;
			ret = mtd_write(mtd(), (loff_t)page * mtd()->writesize, data.size(), &retlen, data.data());
		});
		return ret;
	}
	int read_page(u32 page, std::vector<u8> &data)
	{
		int ret = 0;
		data.assign(mtd()->writesize, 0);
		run([&] {
			size_t retlen;
			ret = mtd_read(mtd(), (loff_t)page * mtd()->writesize, data.size(), &retlen, data.data());
		});
		return ret;
	}
	ifc_model::sequence last_seq() const { return ifc->sequences.back(); }
};

std::vector<u8> pattern(size_t n, u8 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(seed + i * 7);
	return v;
}

} // namespace

TEST_F(IfcNand, probe_by_version)
{
	struct {
		uint32_t rev;
		const char *line;
		u32 mask;
		bool readid_init;
	} cases[] = {
		{0x01000000, "IFC version 1.0, 4 banks", 3, false},
		{0x01010000, "IFC version 1.1, 8 banks", 3, true},
		{0x02000000, "IFC version 2.0, 8 banks", 7, false},
	};
	for (auto &c : cases) {
		log.clear();
		probe(c.rev, csor_2k_ecc4);
		ASSERT_NE(priv(), nullptr) << std::hex << c.rev;
		EXPECT_TRUE(log.contains(c.line));
		EXPECT_TRUE(log.contains("IFC NAND device at 0xff800000, bank 1"));
		EXPECT_TRUE(log.contains("nand: device found, Manufacturer ID: 0x2c, Chip ID: 0xda"));
		EXPECT_TRUE(log.contains("Bad block table written to 0x0000001e0000, version 0x01"));
		EXPECT_EQ(priv()->bufnum_mask, c.mask);
		EXPECT_EQ(fsl_ifc_ctrl_dev->runtime_regs - fsl_ifc_ctrl_dev->global_regs,
			  c.rev >= 0x02000000 ? 0x10000 : 0x1000);
		EXPECT_STREQ(mtd()->name, "ff800000.flash");
		// The version-1.1 SRAM set-up: a READID over an 8 KiB page, the option registers given back.
		bool saw_readid_init = !ifc->sequences.empty() && ifc->sequences[0].fir0 == 0x46084000 &&
				       ifc->sequences[0].fcr0 == 0x90000000 && ifc->sequences[0].fbcr == 0;
		EXPECT_EQ(saw_readid_init, c.readid_init);
		EXPECT_EQ(ifc->csor[1], csor_2k_ecc4);
		if (c.readid_init) {
			bool wrote_8k = false;
			for (auto &w : ifc->global_writes)
				wrote_8k |= w.first == FSL_IFC_CSOR(1) && w.second == (csor_2k_ecc4 | 0x0018c000u);
			EXPECT_TRUE(wrote_8k);
		}
		// The hardware ECC: 4 bits in 8 bytes per 512-byte sector, the driver's layout.
		EXPECT_EQ(nand()->ecc.engine_type, NAND_ECC_ENGINE_TYPE_ON_HOST);
		EXPECT_EQ(nand()->ecc.strength, 4);
		EXPECT_EQ(nand()->ecc.total, 32);
		EXPECT_EQ(mtd()->oobavail, 6u + 64 - 40);
		EXPECT_EQ(ifc->evter_intr_en, 0x8c000000u);
		struct mtd_info *found = get_mtd_device_nm("ff800000.flash");
		ASSERT_FALSE(IS_ERR(found));
		put_mtd_device(found);
		// The chip goes first: the shared record goes with the last chip.
		struct platform_device *child = of_find_device_by_node(oftest::node_at("/ifc@ffe00000/nand@1,0"));
		ASSERT_NE(child, nullptr);
		of_platform_device_destroy(&child->dev, nullptr);
		EXPECT_EQ(fsl_ifc_ctrl_dev->nand_ctx, nullptr);
		EXPECT_EQ(get_mtd_device_nm("ff800000.flash"), ERR_PTR(-ENODEV));
		TearDown();
		EXPECT_EQ(fsl_ifc_ctrl_dev, nullptr);
	}

	// A bank that does not decode the node's address.
	probe(0x02000000, csor_2k_ecc4);
	TearDown();
	log.clear();
	chip = std::make_unique<nand_chip_model>(nand_chip_model::config{});
	ifc = std::make_unique<ifc_model>(regs_base, window_base, 0x10000, 0x02000000, chip.get(), 1);
	ifc->cspr[1] = 0xff900000u | CSPR_MSEL_NAND | CSPR_V;
	run([&] { pdev = of_platform_device_create(oftest::node_at("/ifc@ffe00000"), nullptr, nullptr); });
	EXPECT_TRUE(log.contains("fsl_ifc_nand_probe: address did not match any chip selects"));
	EXPECT_EQ(nctrl() ? nctrl()->chips[1] : nullptr, nullptr);
}

TEST_F(IfcNand, staging_and_sequences)
{
	probe(0x02000000, csor_2k_ecc4);
	ASSERT_NE(priv(), nullptr);
	auto data = pattern(2048, 3), back = data;
	ASSERT_EQ(write_page(13, data), 0);
	// Program: SEQIN with column and row, data, PAGEPROG, then the status.
	auto prog = ifc->sequences[ifc->sequences.size() - 2];
	EXPECT_EQ(prog.fir0, 0x4411592cu);
	EXPECT_EQ(prog.fir1, 0x49c00000u);
	EXPECT_EQ(prog.fcr0, 0x80701000u);
	EXPECT_EQ(prog.fbcr, 0u);
	EXPECT_EQ(prog.row0, 13u);
	EXPECT_EQ(last_seq().fir0, 0x45c00000u);
	EXPECT_EQ(memcmp(chip->page(0, 13), data.data(), 2048), 0);

	ASSERT_EQ(read_page(13, back), 0);
	EXPECT_EQ(back, data);
	EXPECT_EQ(last_seq().fir0, 0x44114a68u);
	EXPECT_EQ(last_seq().fcr0, 0x00300000u);
	// Page 13 of 8 buffers: buffer 5, at 5 x 4096 in the window.
	EXPECT_EQ(memcmp(ifc->sram.data() + 5 * 4096, data.data(), 2048), 0);
	EXPECT_EQ(nctrl()->addr, (u8 *)window_base + 5 * 4096);

	// An erase: row, then the two command bytes.
	run([&] {
		struct erase_info ei = {};
		ei.addr = 2 * mtd()->erasesize;
		ei.len = mtd()->erasesize;
		EXPECT_EQ(mtd_erase(mtd(), &ei), 0);
	});
	auto erase = ifc->sequences[ifc->sequences.size() - 2];
	EXPECT_EQ(erase.fir0, 0x44528000u);
	EXPECT_EQ(erase.fcr0, 0x60d00000u);
	EXPECT_EQ(erase.row0, 128u);

	// READOOB at column 0: the spare area's byte count, the accessors after the data.
	run([&] { nand()->legacy.cmdfunc(nand(), NAND_CMD_READOOB, 0, 3); });
	EXPECT_EQ(last_seq().fbcr, 64u);
	EXPECT_EQ(last_seq().col0, IFC_NAND_COL_MS);
	EXPECT_EQ(nctrl()->index, 2048u);

	// An OOB-only program: the column past the data selects the spare area.
	std::vector<u8> oob = pattern(8, 0x40);
	run([&] {
		struct mtd_oob_ops ops = {};
		ops.mode = MTD_OOB_MODE_RAW;
		ops.oobbuf = oob.data();
		ops.ooblen = oob.size();
		ops.ooboffs = 16;
		EXPECT_EQ(mtd_write_oob(mtd(), 4 * 2048, &ops), 0);
	});
	prog = ifc->sequences[ifc->sequences.size() - 2];
	EXPECT_EQ(prog.col0, IFC_NAND_COL_MS);
	EXPECT_EQ(prog.fbcr, 64u);
	EXPECT_EQ(memcmp(chip->page(0, 4) + 2048 + 16, oob.data(), 8), 0);
	for (u32 i = 0; i < 2048; i++)
		ASSERT_EQ(chip->page(0, 4)[i], 0xff) << i;
}

TEST_F(IfcNand, accessors_status_and_ecc)
{
	probe(0x02000000, csor_2k_ecc4);
	ASSERT_NE(priv(), nullptr);
	// STATUS of a write-protected chip still says writable; one byte, then nothing.
	chip->write_protected = true;
	u8 status = 0, beyond = 0;
	run([&] {
		nand()->legacy.cmdfunc(nand(), NAND_CMD_STATUS, -1, -1);
		status = nand()->legacy.read_byte(nand());
		beyond = nand()->legacy.read_byte(nand());
	});
	chip->write_protected = false;
	EXPECT_EQ(status & NAND_STATUS_WP, NAND_STATUS_WP);
	EXPECT_EQ(beyond, 0xff);
	EXPECT_TRUE(log.contains("fsl_ifc_read_byte: beyond end of buffer"));
	std::vector<u8> buf(4);
	run([&] { fsl_ifc_read_buf(nand(), buf.data(), 4); });
	EXPECT_TRUE(log.contains("fsl_ifc_read_buf: beyond end of buffer (4 requested, 0 available)"));

	// 4-bit ECC: 3 bits corrected in sector 0 or 1 of the page's buffer.
	auto data = pattern(2048, 9), back = data;
	ASSERT_EQ(write_page(0, data), 0);
	u32 corrected = 0;
	for (int sector : {0, 1}) {
		SCOPED_TRACE(sector);
		corrected = mtd()->ecc_stats.corrected;
		ifc->ecc_results = {{sector, 3}};
		EXPECT_EQ(read_page(0, back), -EUCLEAN);
		EXPECT_EQ(mtd()->ecc_stats.corrected - corrected, 3u);
		EXPECT_EQ(back, data);
	}

	// An uncorrectable sector on an erased page with two zero bits: an erased page, corrected.
	ifc->ecc_results = {{8, 15}};
	chip->flip_bit(0, 2, 100, 3);
	chip->flip_bit(0, 2, 700, 0);
	u32 failed = mtd()->ecc_stats.failed;
	corrected = mtd()->ecc_stats.corrected;
	EXPECT_EQ(read_page(2, back), 0);
	EXPECT_EQ(mtd()->ecc_stats.failed, failed);
	EXPECT_EQ(mtd()->ecc_stats.corrected - corrected, 2u);
	EXPECT_EQ(back, std::vector<u8>(2048, 0xff));
	// With more zero bits than the strength, the page is uncorrectable.
	for (u32 i = 0; i < 5; i++)
		chip->flip_bit(0, 6, 10 + i, 1);
	// Page 6 sits in buffer 6: sectors 24 to 27.
	ifc->ecc_results = {{24, 15}};
	EXPECT_EQ(read_page(6, back), -EBADMSG);
	ifc->ecc_results.clear();
}

TEST_F(IfcNand, controller_that_never_answers)
{
	probe(0x02000000, csor_2k_ecc4);
	ASSERT_NE(priv(), nullptr);
	ifc->answers = false;
	log.clear();
	EXPECT_EQ(write_page(5, pattern(2048, 1), true), -EIO);
	EXPECT_TRUE(log.contains("Controller is not responding"));
	// A flash time-out is a failure too, though the sequence completed.
	ifc->answers = true;
	ifc->extra_events = IFC_NAND_EVTER_STAT_FTOER;
	EXPECT_EQ(write_page(6, pattern(2048, 1)), -EIO);
	EXPECT_TRUE(log.contains("NAND Flash Timeout Error"));
	ifc->extra_events = 0;
	EXPECT_EQ(write_page(7, pattern(2048, 1)), 0);
}

TEST_F(IfcNand, small_pages_and_software_ecc)
{
	// 512-byte pages without the ECC decoder: software Hamming, patterns at 0, 16 buffers.
	probe(0x01000000, CSOR_NAND_PGS_512, 512, 16);
	ASSERT_NE(priv(), nullptr);
	EXPECT_EQ(priv()->bufnum_mask, 15u);
	EXPECT_EQ(priv()->bbt_main.offs, 0);
	EXPECT_EQ(priv()->bbt_main.veroffs, 6);
	EXPECT_EQ(nand()->ecc.engine_type, NAND_ECC_ENGINE_TYPE_SOFT);
	auto data = pattern(512, 5), back = data;
	ASSERT_EQ(write_page(17, data), 0);
	auto prog = ifc->sequences[ifc->sequences.size() - 2];
	EXPECT_EQ(prog.fir0, 0x44b04564u);
	EXPECT_EQ(prog.fir1, 0x29470000u);
	EXPECT_EQ(prog.fcr0, 0x00108070u);
	ASSERT_EQ(read_page(17, back), 0);
	EXPECT_EQ(back, data);
	EXPECT_EQ(last_seq().fir0, 0x44115a00u);
	EXPECT_EQ(memcmp(ifc->sram.data() + 1 * 1024, data.data(), 512), 0);
}

TEST_F(IfcNand, core_find_and_undecoded_access)
{
	EXPECT_EQ(convert_ifc_address(0xff812345u), 0xff810000u);
	probe(0x02000000, csor_2k_ecc4);
	ASSERT_NE(priv(), nullptr);
	EXPECT_EQ(fsl_ifc_find(0xff800000u), 1);
	ifc->cspr[1] &= ~CSPR_V;
	EXPECT_EQ(fsl_ifc_find(0xff800000u), -ENOENT);
	ifc->cspr[1] |= CSPR_V;

	// A read no bank decodes: the common interrupt reports it and clears the event.
	ifc->cm_evter_stat = IFC_CM_EVTER_CSER;
	ifc->cm_erattr0 = 0x80a01200u;
	ifc->cm_erattr1 = 0xfd000010u;
	log.clear();
	pic->pending.push_back(16);
	host_irq_inject(&cpu_irq);
	local_irq_enable();
	EXPECT_TRUE(log.contains("transaction sent to IFC is not mapped to any memory bank 0x80000000"));
	EXPECT_TRUE(log.contains("Read transaction error CM_ERATTR0 0x80A01200"));
	EXPECT_TRUE(log.contains("AXI ID of the error transaction 0x0000000A"));
	EXPECT_TRUE(log.contains("SRC ID of the error transaction 0x00000012"));
	EXPECT_TRUE(log.contains("Transaction Address corresponding to error ERADDR 0xFD000010"));
	EXPECT_EQ(ifc->cm_evter_stat, 0u);

	TearDown();
	EXPECT_EQ(fsl_ifc_find(0xff800000u), -ENODEV);
}
