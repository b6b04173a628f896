// UCC fast channels on the register model: the configuration checks, the
// set-up of GUMR, FIFOs and clocks, what a failed set-up gives back, and
// the channel operations.
#include "qe_test.h"

#include <soc/fsl/qe/ucc_fast.h>
#include <zelvo/printk.h>

// Checks ucc_fast_init and the channel calls against a register model, comparing register values,
// log text and MURAM use with fixed expectations. The UccFast fixture builds one valid
// configuration for UCC 1 before each test, and the tests use it as it stands or alter copies so
// that a chosen change decides the outcome. next_free, read before and after the calls, shows
// whether MURAM was given back.
extern unsigned int host_ioremap_fail_count;

using namespace qetest;

namespace {

constexpr unsigned long UCC1_REGS = qe_model::QE_BASE + 0x3000;

struct UccFast : QeTest {
	struct ucc_fast_info info {};
	void SetUp() override
	{
		QeTest::SetUp();
		tree();
		qe_reset();
		info = {};
		info.ucc_num = 1;
		info.regs = UCC1_REGS;
		info.rx_clock = QE_CLK16;
		info.tx_clock = QE_CLK_NONE;
		info.uccm_mask = 0x1234;
		info.max_rx_buf_length = 1536;
		// 136 is 17 x 8: it passes both the size check, which refuses 128, and the alignment
		// check, which refuses 140.
		info.urfs = 136;
		info.urfet = 64;
		info.urfset = 96;
		info.utfs = 256;
		info.utfet = 128;
		info.utftt = 64;
		info.tci = info.revd = info.rsyn = 1;
		info.mode = 0xc;
		info.tenc = 0x100;
		info.synl = 0x4000;
		// Drops what the set-up itself wrote, so that an empty list after a refused configuration
		// speaks for ucc_fast_init alone.
		model->writes.clear();
	}
	u32 ucc32(unsigned long off) { return model->reg32(UCC1_REGS - qe_model::QE_BASE + off); }
	u16 ucc16(unsigned long off) { return model->reg16(UCC1_REGS - qe_model::QE_BASE + off); }
	// Where the next 8-byte block lands: the first free MURAM offset.
	s32 next_free()
	{
		s32 off = cpm_muram_alloc(8, 8);
		cpm_muram_free(off);
		return off;
	}
};

TEST_F(UccFast, configuration_checks)
{
	// Each row breaks one field, and the whole log is compared, so a second message would fail the
	// row too. 252 and 4 are multiples of 4 and still refused as not aligned.
	struct {
		std::function<void(struct ucc_fast_info &)> spoil;
		const char *text;
	} cases[] = {
		{[](auto &i) { i.ucc_num = 8; }, "ucc_fast_init: illegal UCC number\n"},
		{[](auto &i) { i.max_rx_buf_length = 1538; }, "ucc_fast_init: max_rx_buf_length not aligned\n"},
		{[](auto &i) { i.urfs = 128; }, "ucc_fast_init: urfs is too small\n"},
		{[](auto &i) { i.urfs = 140; }, "ucc_fast_init: urfs is not aligned\n"},
		{[](auto &i) { i.urfet = 4; }, "ucc_fast_init: urfet is not aligned.\n"},
		{[](auto &i) { i.urfset = 97; }, "ucc_fast_init: urfset is not aligned\n"},
		{[](auto &i) { i.utfs = 252; }, "ucc_fast_init: utfs is not aligned\n"},
		{[](auto &i) { i.utfet = 1; }, "ucc_fast_init: utfet is not aligned\n"},
		{[](auto &i) { i.utftt = 66; }, "ucc_fast_init: utftt is not aligned\n"},
	};
	s32 free_before = next_free();
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		struct ucc_fast_info bad = info;
		struct ucc_fast_private *uccf = nullptr;
		c.spoil(bad);
		log_capture();
		EXPECT_EQ(ucc_fast_init(&bad, &uccf), -EINVAL);
		EXPECT_EQ(log_text(), c.text);
		EXPECT_EQ(uccf, nullptr);
		EXPECT_TRUE(model->writes.empty());
	}
	struct ucc_fast_private *uccf = nullptr;
	EXPECT_EQ(ucc_fast_init(nullptr, &uccf), -EINVAL);
	EXPECT_EQ(next_free(), free_before);
}

TEST_F(UccFast, setup_programs_gumr_fifos_and_clocks)
{
	struct ucc_fast_private *uccf = nullptr;
	s32 free_before = next_free();
	// Stale bits put there beforehand: the set-up writes all ones to clear them, and the model
	// keeps the written value, hence the 0xffffffff expected below.
	model->set32(UCC1_REGS - qe_model::QE_BASE + 0x10, 0x55);
	ASSERT_EQ(ucc_fast_init(&info, &uccf), 0);
	ASSERT_NE(uccf, nullptr);

	// The exact comparison also shows that the enable bits, 0x30, are still clear: the set-up does
	// not start the channel.
	EXPECT_EQ(ucc32(0x00), 0x20000000u | 0x400 | 0x10000 | 0xc | 0x100 | 0x4000);
	EXPECT_EQ(model->reg8(0x3090), 0x13) << "UCC 1 in fast mode";
	EXPECT_EQ(ucc16(0x24), 136);
	EXPECT_EQ(ucc16(0x28), 64);
	EXPECT_EQ(ucc16(0x2a), 96);
	EXPECT_EQ(ucc16(0x30), 256);
	EXPECT_EQ(ucc16(0x34), 128);
	EXPECT_EQ(ucc16(0x38), 64);
	// The transmit FIFO is UTFS bytes, the receive FIFO 8 more than URFS.
	s32 tx = (s32)ucc32(0x2c), rx = (s32)ucc32(0x20);
	// With F as the first free offset, the transmit FIFO takes F to F + 255, the receive FIFO
	// starts at F + 256 and takes 144 bytes, so the next free offset is F + 400.
	EXPECT_EQ(tx, free_before);
	EXPECT_EQ(rx, tx + 256);
	EXPECT_EQ(next_free(), rx + 136 + 8);
	EXPECT_EQ(uccf->tx_fifo_offset, tx);
	EXPECT_EQ(uccf->rx_fifo_offset, rx);
	EXPECT_EQ(model->reg32(QE_CMXUCR(2)), 11u << 20) << "CLK16 receives, no transmit clock routed";
	EXPECT_EQ(ucc32(0x14), 0x1234u);
	EXPECT_EQ(ucc32(0x10), 0xffffffffu) << "stale events cleared";
	EXPECT_EQ(uccf->max_rx_buf_length, 1536);

	ucc_fast_enable(uccf, COMM_DIR_RX_AND_TX);
	EXPECT_EQ(ucc32(0x00) & 0x30, 0x30u);
	EXPECT_TRUE(uccf->enabled_rx && uccf->enabled_tx);
	// Stopping one direction must leave the other running: of 0x30 only the receive bit, 0x20,
	// remains.
	ucc_fast_disable(uccf, COMM_DIR_TX);
	EXPECT_EQ(ucc32(0x00) & 0x30, 0x20u);
	EXPECT_TRUE(uccf->enabled_rx && !uccf->enabled_tx);
	ucc_fast_transmit_on_demand(uccf);
	EXPECT_EQ(ucc16(0x08), 0x8000);

	log_capture();
	ucc_fast_dump_regs(uccf);
	// The log counts UCCs from 1, so ucc_num 1 is reported as UCC2.
	EXPECT_TRUE(log_has("UCC2 Fast registers:\n"));
	char line[96];
	snprintf(line, sizeof(line), "urfs  : addr=0x%p, val=0x%04x\n", (void *)(UCC1_REGS + 0x24), 136);
	EXPECT_TRUE(log_has(line)) << line;
	EXPECT_EQ(log_count("addr=0x"), 18u);

	ucc_fast_free(uccf);
	ucc_fast_free(nullptr);
	EXPECT_EQ(next_free(), free_before) << "both FIFOs given back";

	// The codes are 0x00200000 apart: 7 x 0x00200000 is 0x00e00000, which gives 0x02e00000 for UCC
	// 7. Number 8 has no subblock and gives 0.
	EXPECT_EQ(ucc_fast_get_qe_cr_subblock(0), 0x02000000u);
	EXPECT_EQ(ucc_fast_get_qe_cr_subblock(7), 0x02e00000u);
	EXPECT_EQ(ucc_fast_get_qe_cr_subblock(8), 0u);
}

TEST_F(UccFast, failed_setups_give_back_what_they_took)
{
	s32 free_before = next_free();
	// 0x7ff0 is a multiple of 8, so it passes the alignment checks and fails only in the
	// allocator. The receive FIFO is allocated after the transmit FIFO, so its failure must give
	// the transmit FIFO back as well.
	struct {
		std::function<void(struct ucc_fast_info &)> change;
		const char *text;
		int ret;
	} cases[] = {
		{[](auto &i) { host_ioremap_fail_count = 1; }, "ucc_fast_init: Cannot map UCC registers\n", -ENOMEM},
		{[](auto &i) { i.urfs = 0x7ff0; }, "ucc_fast_init: cannot allocate MURAM for RX FIFO\n", -ENOMEM},
		{[](auto &i) { i.utfs = 0x7ff0; }, "ucc_fast_init: cannot allocate MURAM for TX FIFO\n", -ENOMEM},
		{[](auto &i) { i.rx_clock = QE_BRG3; }, "ucc_fast_init: illegal value for RX clock\n", -EINVAL},
		{[](auto &i) { i.tx_clock = QE_CLK1; }, "ucc_fast_init: illegal value for TX clock\n", -EINVAL},
		{[](auto &i) {
			 // Only tx_sync differs from the TDM set-up that succeeds at the end of this test,
			 // which uses QE_BRG10.
			 i.tsa = 1;
			 i.tdm_num = 1;
			 i.rx_clock = QE_CLK5;
			 i.tx_clock = QE_CLK6;
			 i.rx_sync = QE_BRG9;
			 i.tx_sync = QE_BRG13;
		 },
		 "ucc_fast_init: illegal value for TX clock", -EINVAL},
		{[](auto &i) {
			 i.tsa = 1;
			 i.tdm_num = 1;
			 i.rx_clock = QE_CLK6;
		 },
		 "ucc_fast_init: illegal value for RX clock", -EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		struct ucc_fast_info cfg = info;
		struct ucc_fast_private *uccf = nullptr;
		c.change(cfg);
		// Copied after the change, so that the comparison below sees only what ucc_fast_init
		// altered.
		struct ucc_fast_info given = cfg;
		log_capture();
		EXPECT_EQ(ucc_fast_init(&cfg, &uccf), c.ret);
		// The TDM messages end without a line end: close the line to see them.
		bool open_line = !strchr(c.text, '\n');
		if (open_line)
			pr_cont("\n");
		EXPECT_EQ(log_text(), std::string(c.text) + (open_line ? "\n" : ""));
		EXPECT_EQ(uccf, nullptr);
		EXPECT_EQ(next_free(), free_before);
		EXPECT_EQ(memcmp(&cfg, &given, sizeof(cfg)), 0) << "the configuration is left as given";
	}

	// Through the TDM: clocks and syncs routed, no UCC clock routing.
	struct ucc_fast_info cfg = info;
	cfg.tsa = 1;
	cfg.tdm_num = 1;
	cfg.rx_clock = QE_CLK5;
	cfg.tx_clock = QE_CLK6;
	cfg.rx_sync = QE_BRG9;
	cfg.tx_sync = QE_BRG10;
	// The expectation below covers the whole register, so bits left by the set-ups above must go
	// first.
	model->set32(QE_CMXUCR(2), 0);
	struct ucc_fast_private *uccf = nullptr;
	ASSERT_EQ(ucc_fast_init(&cfg, &uccf), 0);
	EXPECT_EQ(model->reg32(QE_CMXSI1CR_L), 6u << 24 | 6u << 8);
	EXPECT_EQ(model->reg32(QE_CMXSI1SYR), 1u << 28 | 2u << 12);
	EXPECT_EQ(model->reg32(QE_CMXUCR(2)), 0x4000u << 16) << "the TSA bit only";
	ucc_fast_free(uccf);
}

} // namespace
