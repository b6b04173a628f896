// The SoC's I2C controller driver over the register model: the clock
// divider from the bus clock and the prescaler each processor and SoC
// version gives, the set-up each compatible runs, the time-out properties,
// the adapter it registers with the tree's chips, byte-per-interrupt
// transfers (acknowledge control of reads, block reads, repeated starts),
// the errors and the recoveries that follow them, and both recovery
// sequences.
#define I2C_TEST_DTB DTB_MPC_I2C
#include "i2c_test.h"
#include "sim/mpc_i2c.h"
#include "sim/mpic.h"
#include "arch/mpic_board.h"

#include <algorithm>
#include <vector>

#include <arch/host_irq.h>
#include <arch/reg.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>

int mpc_i2c_driver_init(void);

namespace {

constexpr unsigned long mpic_base = 0xe0040000;
constexpr unsigned long guts_base = 0xe00e0000;

// The global utilities' PORDEVSR2 (offset 0x14), for the prescaler of SoCs that read it.
struct guts_model {
	host_mmio_model mmio{};
	uint32_t pordevsr2 = 0;
	guts_model()
	{
		mmio.base = guts_base;
		mmio.size = 0x1000;
		mmio.read = [](host_mmio_model *m, unsigned long off, int) -> uint32_t {
			return off == 0x14 ? static_cast<guts_model *>(m->priv)->pordevsr2 : 0;
		};
		mmio.write = [](host_mmio_model *, unsigned long, int, uint32_t) {};
		mmio.priv = this;
		host_mmio_register(&mmio);
	}
	~guts_model() { host_mmio_unregister(&mmio); }
};

class MpcI2c : public i2ctest::I2cTest {
protected:
	static inline std::unique_ptr<mpic_model> pic;
	static inline struct host_irq_source cpu_irq;
	std::unique_ptr<mpc_i2c_model> hw;
	struct platform_device *pdev = nullptr;
	i2c_test_chip rtc, eeprom;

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
		I2cTest::SetUpTestSuite();
		if (pic)
			return;
		pic = std::make_unique<mpic_model>(mpic_base, 0x0200);
		ASSERT_TRUE(mpicboard::start());
		cpu_irq.handler = take_mpic;
		cpu_irq.name = "mpic";
		ASSERT_EQ(mpc_i2c_driver_init(), 0);
	}

	void SetUp() override
	{
		I2cTest::SetUp();
		pic->pending.clear();
		// QEMU's e500v2 and an SoC version of 0: prescaler 2.
		host_sprs[SPRN_PVR] = 0x80210022;
		host_sprs[SPRN_SVR] = 0;
		for (int i = 0; i < 256; i++)
			rtc.regs[i] = eeprom.regs[i] = (u8)i;
	}

	void TearDown() override
	{
		if (pdev)
			of_platform_device_destroy(&pdev->dev, nullptr);
		pdev = nullptr;
		hw.reset();
	}

	// The model at the node's registers, chips attached, and the platform device the driver probes.
	struct mpc_i2c_model *probe(const char *node, unsigned int source)
	{
		std::string name = node;
		unsigned long base = 0xe0000000 + std::stoul(name.substr(name.find('@') + 1), nullptr, 16);
		hw = std::make_unique<mpc_i2c_model>(base, pic.get(), source);
		hw->raise_cpu = [] { host_irq_inject(&cpu_irq); };
		hw->chips[0x68] = &rtc;
		hw->chips[0x50] = &eeprom;
		pdev = of_platform_device_create(oftest::node_at((std::string("/soc@e0000000/") + node).c_str()),
						 nullptr, nullptr);
		EXPECT_NE(pdev, nullptr) << node;
		return hw.get();
	}

	struct i2c_adapter *adapter() const
	{
		if (!pdev || !pdev->dev.driver)
			return nullptr;
		// The adapter is the platform device's child.
		struct device *child = device_find_any_child(&pdev->dev);
		if (!child)
			return nullptr;
		put_device(child);
		return i2c_verify_adapter(child);
	}

	int transfer(struct i2c_msg *msgs, int num)
	{
		int ret = 1;
		struct i2c_adapter *adap = adapter();
		run([&] { ret = i2c_transfer(adap, msgs, num); });
		return ret;
	}

	// The control writes from index from on.
	std::vector<uint8_t> cr_writes_from(size_t from) const
	{
		std::vector<uint8_t> v = hw->writes_to(mpc_i2c_model::CR);
		return std::vector<uint8_t>(v.begin() + (long)std::min(from, v.size()), v.end());
	}
	// What the nine-pulse recovery writes to the control register.
	static std::vector<uint8_t> pulse_recovery()
	{
		std::vector<uint8_t> v;
		for (int k = 0; k < 9; k++)
			for (uint8_t b : {0x00, 0xa0, 0xa4})
				v.push_back(b);
		v.push_back(0x80);
		v.push_back(0x00);
		return v;
	}
	// Whether seq appears in order, contiguous, within v.
	static bool contains(const std::vector<uint8_t> &v, const std::vector<uint8_t> &seq)
	{
		return std::search(v.begin(), v.end(), seq.begin(), seq.end()) != v.end();
	}
};

TEST_F(MpcI2c, the_divider_follows_the_bus_clock_and_the_prescaler)
{
	guts_model guts;
	struct {
		unsigned long pvr, svr;
		uint32_t pordevsr2;
		uint8_t dfsrr, fdr;
		const char *msg;
	} cases[] = {
		{0x80210022, 0x00000000, 0, 0x01, 0x27, "clock 390625 Hz (dfsrr=1 fdr=39)"},
		{0x80200010, 0x00000000, 0, 0x01, 0x27, nullptr},
		{0x80230010, 0x00000000, 0, 0x01, 0x27, nullptr},
		{0x80240010, 0x00000000, 0, 0x01, 0x27, nullptr},
		{0x80400010, 0x00000000, 0, 0x01, 0x27, nullptr},
		// Other processors: prescaler 1, divider 1000, row 1024.
		{0x80800010, 0x00000000, 0, 0x01, 0x2b, "clock 390625 Hz (dfsrr=1 fdr=43)"},
		{0x80220010, 0x00000000, 0, 0x01, 0x2b, nullptr},
		// SoCs with prescaler 1, with and without the security bit.
		{0x80210022, 0x80300010, 0, 0x01, 0x2b, nullptr},
		{0x80210022, 0x80380010, 0, 0x01, 0x2b, nullptr},
		{0x80210022, 0x80700020, 0, 0x01, 0x2b, nullptr},
		{0x80210022, 0x80710020, 0, 0x01, 0x2b, nullptr},
		{0x80210022, 0x80720020, 0, 0x01, 0x2b, nullptr},
		{0x80210022, 0x80a00020, 0, 0x01, 0x2b, nullptr},
		// The same families at another minor version byte: prescaler 2.
		{0x80210022, 0x80300110, 0, 0x01, 0x27, nullptr},
		// The 8533 and 8544 read PORDEVSR2: 3 with its bit 0x20, divider 333, row 352.
		{0x80210022, 0x80340010, 0x20, 0x06, 0x01, "clock 378787 Hz (dfsrr=6 fdr=1)"},
		{0x80210022, 0x803c0110, 0x20, 0x06, 0x01, nullptr},
		{0x80210022, 0x80340010, 0xdf, 0x01, 0x27, nullptr},
		{0x80210022, 0x80340210, 0x20, 0x01, 0x27, nullptr},
	};
	for (const auto &c : cases) {
		log.clear();
		host_sprs[SPRN_PVR] = c.pvr;
		host_sprs[SPRN_SVR] = c.svr;
		guts.pordevsr2 = c.pordevsr2;
		probe("i2c@3000", 43);
		ASSERT_NE(pdev->dev.driver, nullptr);
		EXPECT_EQ(hw->writes_to(mpc_i2c_model::FDR), std::vector<uint8_t>{c.fdr})
			<< std::hex << c.pvr << " " << c.svr;
		EXPECT_EQ(hw->writes_to(mpc_i2c_model::DFSRR), std::vector<uint8_t>{c.dfsrr}) << std::hex << c.svr;
		// The frequency first, then the filter.
		EXPECT_EQ(hw->writes.front().first, mpc_i2c_model::FDR);
		if (c.msg) {
			EXPECT_TRUE(logged(c.msg)) << log.joined();
			EXPECT_EQ(level_of("clock "), 6);
		}
		TearDown();
	}
}

TEST_F(MpcI2c, each_compatible_runs_its_set_up)
{
	struct {
		const char *node;
		unsigned int source;
		std::vector<uint8_t> fdr, dfsrr;
		const char *msg;
	} cases[] = {
		{"i2c@3100", 44, {0x1f}, {0x01}, "clock 3255 Hz (dfsrr=1 fdr=31)"},
		{"i2c@3900", 52, {0x27}, {0x01}, "clock 390625 Hz (dfsrr=1 fdr=39)"},
		{"i2c@3200", 45, {}, {}, nullptr},
		{"i2c@3300", 46, {0x31}, {0x10}, nullptr},
		{"i2c@3400", 47, {}, {}, nullptr},
		{"i2c@3600", 49, {}, {}, nullptr},
	};
	for (const auto &c : cases) {
		log.clear();
		probe(c.node, c.source);
		ASSERT_NE(pdev->dev.driver, nullptr) << c.node;
		EXPECT_EQ(hw->writes_to(mpc_i2c_model::FDR), c.fdr) << c.node;
		EXPECT_EQ(hw->writes_to(mpc_i2c_model::DFSRR), c.dfsrr) << c.node;
		if (c.msg)
			EXPECT_TRUE(logged(c.msg)) << c.node << ": " << log.joined();
		else
			EXPECT_FALSE(logged("clock ")) << c.node << ": " << log.joined();
		TearDown();
	}
}

TEST_F(MpcI2c, the_time_out_comes_from_the_tree_in_microseconds)
{
	struct {
		const char *node;
		unsigned int source;
		int jiffies;
		const char *msg;
	} cases[] = {
		{"i2c@3000", 43, 100, "timeout 1000000 us"}, {"i2c@3100", 44, 5, "timeout 50000 us"},
		{"i2c@3500", 48, 20, "timeout 200000 us"},   {"i2c@3700", 50, 5, "timeout 50000 us"},
		{"i2c@3800", 51, 6, "timeout 60000 us"},     {"i2c@3a00", 53, 5000, "timeout 50000000 us"},
	};
	for (const auto &c : cases) {
		log.clear();
		probe(c.node, c.source);
		struct i2c_adapter *adap = adapter();
		ASSERT_NE(adap, nullptr) << c.node;
		EXPECT_EQ(adap->timeout, c.jiffies) << c.node;
		EXPECT_TRUE(logged(c.msg)) << c.node << ": " << log.joined();
		TearDown();
	}
}

TEST_F(MpcI2c, the_adapter_has_the_tree_s_chips_and_goes_with_the_device)
{
	probe("i2c@3000", 43);
	struct i2c_adapter *adap = adapter();
	ASSERT_NE(adap, nullptr);
	EXPECT_STREQ(adap->name, "MPC adapter (i2c@3000)");
	EXPECT_EQ(adap->class_bits, 0u);
	EXPECT_EQ(adap->retries, 0);
	EXPECT_EQ(i2c_adapter_caps(adap), 0x0fff8009u);
	EXPECT_EQ(adap->dev.parent, &pdev->dev);
	struct i2c_client *c = find(std::to_string(adap->nr) + "-0068");
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(c->name, "ds1338");
	int nr = adap->nr;
	of_platform_device_destroy(&pdev->dev, nullptr);
	pdev = nullptr;
	EXPECT_EQ(i2c_get_adapter(nr), nullptr);
}

TEST_F(MpcI2c, a_register_read_is_a_write_a_repeated_start_and_bytes_acknowledged_but_the_last)
{
	probe("i2c@3000", 43);
	u8 reg = 0x10, in[4] = {};
	struct i2c_msg m[2] = {{0x50, 0, 1, &reg}, {0x50, I2C_MSG_READ, 4, in}};
	size_t cr_before = hw->writes_to(mpc_i2c_model::CR).size();
	ASSERT_EQ(transfer(m, 2), 2);
	EXPECT_EQ(std::vector<u8>(in, in + 4), (std::vector<u8>{0x10, 0x11, 0x12, 0x13}));
	EXPECT_EQ(hw->addresses, (std::vector<std::pair<uint8_t, bool>>{{0xa0, true}, {0xa1, true}}));
	EXPECT_EQ(hw->starts, 1u);
	EXPECT_EQ(hw->stops, 1u);
	// Start, repeated start, then the receive steps; the stop is the last write.
	std::vector<uint8_t> cr = cr_writes_from(cr_before);
	ASSERT_GE(cr.size(), 4u);
	EXPECT_EQ(cr[0], 0xc0);
	EXPECT_EQ(cr[1], 0xf0);
	EXPECT_EQ(cr[2], 0xf4);
	EXPECT_EQ(cr.back(), 0x80);
	// No acknowledge for the last byte, and no byte after it.
	ASSERT_EQ(hw->rx_cr.size(), 4u);
	EXPECT_EQ(hw->rx_cr[0] & 0x08, 0);
	EXPECT_EQ(hw->rx_cr[1] & 0x08, 0);
	EXPECT_EQ(hw->rx_cr[2] & 0x08, 0);
	EXPECT_EQ(hw->rx_cr[3] & 0x08, 0x08);

	// A one-byte read answers its only byte with no acknowledge.
	hw->rx_cr.clear();
	struct i2c_msg one = {0x50, I2C_MSG_READ, 1, in};
	ASSERT_EQ(transfer(&one, 1), 1);
	ASSERT_EQ(hw->rx_cr.size(), 1u);
	EXPECT_EQ(hw->rx_cr[0] & 0x08, 0x08);
	EXPECT_EQ(in[0], 0x14);

	// Writes carry their bytes.
	u8 out[3] = {0x40, 0xaa, 0xbb};
	struct i2c_msg w = {0x50, 0, 3, out};
	ASSERT_EQ(transfer(&w, 1), 1);
	EXPECT_EQ(eeprom.regs[0x40], 0xaa);
	EXPECT_EQ(eeprom.regs[0x41], 0xbb);
}

TEST_F(MpcI2c, smbus_blocks_over_the_controller)
{
	probe("i2c@3000", 43);
	struct i2c_client *c = find(std::to_string(adapter()->nr) + "-0068");
	ASSERT_NE(c, nullptr);
	u8 vals[32] = {};
	s32 got = 0;
	run([&] { got = i2c_smbus_read_i2c_block_data(c, 0, 7, vals); });
	EXPECT_EQ(got, 7);
	EXPECT_EQ(vals[6], 6);

	// A block whose count is 1: no acknowledge as soon as the length reaches 2.
	rtc.block_count = 1;
	hw->rx_cr.clear();
	run([&] { got = i2c_smbus_read_block_data(c, 0x20, vals); });
	EXPECT_EQ(got, 1);
	EXPECT_EQ(vals[0], 0x20);
	ASSERT_EQ(hw->rx_cr.size(), 2u);
	EXPECT_EQ(hw->rx_cr[0] & 0x08, 0) << "the count is acknowledged";
	EXPECT_EQ(hw->rx_cr[1] & 0x08, 0x08);

	for (int count : {0, 33}) {
		rtc.block_count = count;
		run([&] { got = i2c_smbus_read_block_data(c, 0x20, vals); });
		EXPECT_EQ(got, -EPROTO) << count;
	}
	rtc.block_count = 32;
	run([&] { got = i2c_smbus_read_block_data(c, 0x00, vals); });
	EXPECT_EQ(got, 32);
	EXPECT_EQ(vals[31], 31);
}

TEST_F(MpcI2c, an_absent_address_ends_after_the_address_byte)
{
	probe("i2c@3000", 43);
	u8 out[2] = {1, 2};
	struct i2c_msg w = {0x33, 0, 2, out};
	size_t dr_before = hw->writes_to(mpc_i2c_model::DR).size();
	EXPECT_EQ(transfer(&w, 1), -ENXIO);
	EXPECT_EQ(hw->writes_to(mpc_i2c_model::DR).size(), dr_before + 1);
	EXPECT_EQ(hw->addresses.back(), (std::pair<uint8_t, bool>{0x66, false}));
	EXPECT_EQ(hw->stops, 1u);
}

TEST_F(MpcI2c, arbitration_loss_time_out_and_an_unfinished_byte_run_the_recovery)
{
	u8 out = 0;
	struct i2c_msg w = {0x50, 0, 1, &out};
	struct {
		const char *name;
		bool mpc_i2c_model::*fault;
		int result;
	} cases[] = {
		{"arbitration lost", &mpc_i2c_model::lose_arbitration, -EAGAIN},
		{"no interrupt", &mpc_i2c_model::silent, -ETIMEDOUT},
		{"byte unfinished", &mpc_i2c_model::no_mcf, -EIO},
	};
	for (const auto &c : cases) {
		probe("i2c@3000", 43);
		(*hw).*c.fault = true;
		size_t cr_before = hw->writes_to(mpc_i2c_model::CR).size();
		unsigned int reads = hw->sr_reads;
		EXPECT_EQ(transfer(&w, 1), c.result) << c.name;
		EXPECT_TRUE(contains(cr_writes_from(cr_before), pulse_recovery())) << c.name;
		if (c.fault == &mpc_i2c_model::no_mcf)
			EXPECT_GE(hw->sr_reads - reads, 100000u) << "the handler polled its budget";
		// The controller works again afterwards.
		hw->silent = hw->no_mcf = false;
		EXPECT_EQ(transfer(&w, 1), 1) << c.name;
		TearDown();
	}
	// A clean transfer runs no recovery.
	probe("i2c@3000", 43);
	size_t cr_before = hw->writes_to(mpc_i2c_model::CR).size();
	EXPECT_EQ(transfer(&w, 1), 1);
	EXPECT_FALSE(contains(cr_writes_from(cr_before), {0xa0, 0xa4}));
}

TEST_F(MpcI2c, an_interrupt_after_a_time_out_changes_nothing)
{
	probe("i2c@3000", 43);
	u8 out = 0;
	struct i2c_msg w = {0x50, 0, 1, &out};
	hw->silent = true;
	EXPECT_EQ(transfer(&w, 1), -ETIMEDOUT);
	// The byte completes after all: the handler takes the interrupt and steps nothing.
	size_t writes = hw->writes.size();
	hw->sr = mpc_i2c_model::MCF | mpc_i2c_model::MIF;
	int virq = platform_get_irq(pdev, 0);
	ASSERT_GT(virq, 0);
	unsigned long flags;
	local_irq_save(flags);
	hardirq_enter();
	generic_handle_irq((unsigned int)virq);
	hardirq_exit();
	local_irq_restore(flags);
	ASSERT_EQ(hw->writes.size(), writes + 1);
	EXPECT_EQ(hw->writes.back(), (std::pair<uint32_t, uint8_t>{mpc_i2c_model::SR, 0}));
	hw->silent = false;
	EXPECT_EQ(transfer(&w, 1), 1);
}

TEST_F(MpcI2c, a_bus_that_stays_busy_after_the_stop_is_recovered_and_the_transfer_fails)
{
	probe("i2c@3000", 43);
	u8 out = 0;
	struct i2c_msg w = {0x50, 0, 1, &out};
	hw->busy_sticks = true;
	// Past the stop the bus stays busy and arbitration shows lost; each look takes a millisecond.
	hw->on_sr_read = [this] {
		if (!(hw->cr & mpc_i2c_model::MSTA) && (hw->sr & mpc_i2c_model::MBB)) {
			hw->sr |= mpc_i2c_model::MAL;
			ktest_clock_advance_ns(1000000);
		}
	};
	size_t cr_before = hw->writes_to(mpc_i2c_model::CR).size();
	size_t sr_before = hw->writes_to(mpc_i2c_model::SR).size();
	unsigned long start = jiffies;
	EXPECT_EQ(transfer(&w, 1), -EIO);
	EXPECT_GT(jiffies - start, 100ul);
	std::vector<uint8_t> sr = hw->writes_to(mpc_i2c_model::SR);
	ASSERT_GT(sr.size(), sr_before);
	// The status written back keeps its bits but arbitration loss.
	std::vector<uint8_t> back(sr.begin() + (long)sr_before, sr.end());
	EXPECT_NE(std::find(back.begin(), back.end(), 0xa0), back.end());
	EXPECT_EQ(std::find(back.begin(), back.end(), 0xb0), back.end());
	EXPECT_TRUE(contains(cr_writes_from(cr_before), pulse_recovery()));
	hw->on_sr_read = nullptr;
	hw->busy_sticks = false;
}

TEST_F(MpcI2c, the_erratum_sequence)
{
	probe("i2c@3500", 48);
	struct i2c_adapter *adap = adapter();
	ASSERT_NE(adap, nullptr);
	struct {
		const char *name;
		bool mal, never_busy;
		std::vector<uint8_t> cr;
		const char *msg;
	} cases[] = {
		{"plain", false, false, {0xa0, 0x80}, nullptr},
		{"arbitration lost", true, false, {0xa0, 0x00, 0x22, 0xa2, 0x82}, nullptr},
		{"bus never busy", false, true, {0xa0}, "timeout waiting for CSR_MBB"},
	};
	for (const auto &c : cases) {
		log.clear();
		hw->mal_on_start = c.mal;
		hw->busy_never = c.never_busy;
		hw->sr = 0;
		hw->cr = 0;
		size_t cr_before = hw->writes_to(mpc_i2c_model::CR).size();
		int ret = 1;
		run([&] { ret = i2c_recover_bus(adap); });
		EXPECT_EQ(ret, 0) << c.name;
		EXPECT_EQ(cr_writes_from(cr_before), c.cr) << c.name;
		if (c.msg) {
			EXPECT_TRUE(logged(c.msg)) << c.name << ": " << log.joined();
			EXPECT_EQ(level_of(c.msg), 3);
		}
	}
	// No interrupt flag after the data read: that wait times out too.
	log.clear();
	hw->mal_on_start = false;
	hw->busy_never = false;
	hw->silent = true;
	hw->cr = 0;
	run([&] { EXPECT_EQ(i2c_recover_bus(adap), 0); });
	EXPECT_TRUE(logged("timeout waiting for CSR_MIF")) << log.joined();
}

} // namespace
