// Interface timings and their set-up: the ONFI mode tables, the closest
// mode of a chip's own timings, filling with parameter-page corrections,
// the choice of the best mode, and reset and retiming of a target with the
// timing-mode feature sent and read back.
#include "rawnand_test.h"
#include "support/kwarn.h"

using namespace rawnandtest;

namespace {

// Each suite boots the test kernel once. nand_setup_test inherits the static hook, and googletest
// runs it again for that suite, so ktest_boot() has to bear repeated calls in one process.
struct nand_timings_test : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
};

// Keeps one static slot per mode, so the returned reference stays valid after later calls; the
// slot is refilled each time. The zeroed chip carries no ONFI data, which leaves the table values
// uncorrected. mode indexes conf directly and must be 0 to 5. Tests that change a timing do so on
// a copy.
const struct nand_sdr_timings &sdr_table(unsigned int mode)
{
	static struct nand_interface_config conf[6];
	struct nand_chip chip = {};
	onfi_fill_interface_config(&chip, &conf[mode], NAND_SDR_IFACE, mode);
	return conf[mode].timings.sdr;
}

TEST_F(nand_timings_test, tables_hold_the_listed_values)
{
	// Expected values are indexed by mode and given in picoseconds, so tRC_min runs from 100 ns in
	// mode 0 to 20 ns in mode 5. The trp row also serves tWP_min, and treh also serves tWH_min.
	const u32 trc[] = {100000, 50000, 35000, 30000, 25000, 20000};
	const u32 twc[] = {100000, 45000, 35000, 30000, 25000, 20000};
	const u32 trea[] = {40000, 30000, 25000, 20000, 20000, 16000};
	const u32 trp[] = {50000, 25000, 17000, 15000, 12000, 10000};
	const u32 treh[] = {30000, 15000, 15000, 10000, 10000, 7000};
	const u32 tcs[] = {70000, 35000, 25000, 25000, 20000, 15000};
	const u32 twhr[] = {120000, 80000, 80000, 80000, 80000, 80000};
	for (unsigned int m = 0; m < 6; m++) {
		const struct nand_sdr_timings &t = sdr_table(m);
		EXPECT_EQ(t.tRC_min, trc[m]) << m;
		EXPECT_EQ(t.tWC_min, twc[m]) << m;
		EXPECT_EQ(t.tREA_max, trea[m]) << m;
		EXPECT_EQ(t.tRP_min, trp[m]) << m;
		EXPECT_EQ(t.tWP_min, trp[m]) << m;
		EXPECT_EQ(t.tREH_min, treh[m]) << m;
		EXPECT_EQ(t.tWH_min, treh[m]) << m;
		EXPECT_EQ(t.tCS_min, tcs[m]) << m;
		EXPECT_EQ(t.tWHR_min, twhr[m]) << m;
		// Mode 0 allows 250 ms for a reset, the faster modes 500 us. The mode 0 figure needs a
		// 64-bit field.
		EXPECT_EQ(t.tRST_max, m == 0 ? 250000000000ull : 500000000ull) << m;
		// 65535 us, the largest 16-bit microsecond count, stands in while no parameter page gives
		// a real limit.
		EXPECT_EQ(t.tBERS_max, 65535000000ull);
		EXPECT_EQ(t.tPROG_max, 65535000000ull);
		EXPECT_EQ(t.tR_max, 200000000ull);
		EXPECT_EQ(t.tCCS_min, 500000u);
		EXPECT_EQ(t.tADL_min, 400000u);
		EXPECT_EQ(t.tFEAT_max, 1000000u);
		EXPECT_EQ(t.tITC_max, 1000000u);
		EXPECT_EQ(onfi_find_closest_sdr_mode(&t), m) << "each mode is its own closest";
	}

	const u32 tck[] = {50000, 30000, 20000, 15000, 12000, 10000};
	const u32 tds[] = {5000, 3000, 2000, 1500, 1100, 900};
	const u32 tdh[] = {5000, 2500, 1700, 1300, 1100, 900};
	struct nand_chip chip = {};
	for (unsigned int m = 0; m < 6; m++) {
		struct nand_interface_config c;
		onfi_fill_interface_config(&chip, &c, NAND_NVDDR_IFACE, m);
		EXPECT_EQ(c.type, NAND_NVDDR_IFACE);
		EXPECT_EQ(c.timings.mode, m);
		EXPECT_EQ(c.timings.nvddr.tCK_min, tck[m]);
		EXPECT_EQ(c.timings.nvddr.tDSC_min, tck[m]);
		EXPECT_EQ(c.timings.nvddr.tDS_min, tds[m]);
		EXPECT_EQ(c.timings.nvddr.tDH_min, tdh[m]);
		// This is the slow tCAD; a parameter page with fast_tCAD set lowers it to 25000.
		EXPECT_EQ(c.timings.nvddr.tCAD_min, 45000u);
		EXPECT_EQ(c.timings.nvddr.tRST_max, 500000000u);
		EXPECT_EQ(c.timings.nvddr.tBERS_max, 65535000000ull);
		EXPECT_EQ(onfi_find_closest_nvddr_mode(&c.timings.nvddr), m);
	}
	const struct nand_interface_config *reset = nand_get_reset_interface_config();
	EXPECT_EQ(reset->type, NAND_SDR_IFACE);
	EXPECT_EQ(reset->timings.mode, 0u);
}

TEST_F(nand_timings_test, closest_mode_compares_minimum_timings_only)
{
	struct nand_sdr_timings t = sdr_table(4);
	EXPECT_EQ(onfi_find_closest_sdr_mode(&t), 4u);
	// 26000 is slower than mode 4's 25000, so mode 4 drops out. Mode 3 would allow it with 30000,
	// but tRLOH_min still bars modes 0 to 3. Nothing fits, and the search ends at its fallback,
	// mode 0.
	t.tWC_min = 26000;
	EXPECT_EQ(onfi_find_closest_sdr_mode(&t), 0u) << "tRLOH_min 5000 exceeds the 0 of modes 0-3";
	t = sdr_table(4);
	// With tRLOH_min out of the way the same tWC_min finds mode 3, since 25000 < 26000 <= 30000.
	t.tRLOH_min = 0;
	t.tWC_min = 26000;
	EXPECT_EQ(onfi_find_closest_sdr_mode(&t), 3u);

	t = sdr_table(1);
	EXPECT_EQ(onfi_find_closest_sdr_mode(&t), 1u);
	// One picosecond above mode 1's 50000 leaves only mode 0 with its 100000.
	t.tRC_min = 50001;
	EXPECT_EQ(onfi_find_closest_sdr_mode(&t), 0u);

	// Each minimum timing on its own: one picosecond slower than mode 5 misses it.
	for (auto field : {
		     &nand_sdr_timings::tCCS_min,
		&nand_sdr_timings::tADL_min,
		&nand_sdr_timings::tALH_min,
		&nand_sdr_timings::tALS_min,
		&nand_sdr_timings::tAR_min,
		&nand_sdr_timings::tCEH_min,
		&nand_sdr_timings::tCH_min,
		&nand_sdr_timings::tCLH_min,
		&nand_sdr_timings::tCLR_min,
		&nand_sdr_timings::tCLS_min,
		&nand_sdr_timings::tCOH_min,
		&nand_sdr_timings::tCS_min,
		&nand_sdr_timings::tDH_min,
		&nand_sdr_timings::tDS_min,
		&nand_sdr_timings::tIR_min,
		&nand_sdr_timings::tRC_min,
		&nand_sdr_timings::tREH_min,
		&nand_sdr_timings::tRHOH_min,
		&nand_sdr_timings::tRHW_min,
		&nand_sdr_timings::tRLOH_min,
		&nand_sdr_timings::tRP_min,
		&nand_sdr_timings::tRR_min,
		&nand_sdr_timings::tWC_min,
		&nand_sdr_timings::tWH_min,
		&nand_sdr_timings::tWHR_min,
		&nand_sdr_timings::tWP_min,
		&nand_sdr_timings::tWW_min }) {
		// Reloading the table entry keeps a single field off at a time. The result is only
		// bounded, because the next fit differs by field: tCCS_min is 500000 in all six modes, so
		// 500001 fits none and gives the fallback 0.
		t = sdr_table(5);
		t.*field += 1;
		EXPECT_LT(onfi_find_closest_sdr_mode(&t), 5u);
	}

	t = sdr_table(5);
	t.tREA_max = 1000000;
	t.tRST_max = ~0ull;
	EXPECT_EQ(onfi_find_closest_sdr_mode(&t), 5u) << "maximum timings are not compared";
}

TEST_F(nand_timings_test, fill_applies_onfi_corrections_and_refuses_mode_6)
{
	ktest_expect_warning("drivers/mtd/nand/raw/timings.cpp:");
	struct nand_chip chip = {};
	struct onfi_params onfi = {};
	// tPROG, tBERS and tR are in microseconds and tCCS in nanoseconds, while the filled timings
	// are in picoseconds: 600 becomes 600000000, and 300 becomes 300000.
	onfi.tPROG = 600;
	onfi.tBERS = 3000;
	onfi.tR = 25;
	onfi.tCCS = 300;
	struct nand_interface_config c;

	onfi_fill_interface_config(&chip, &c, NAND_SDR_IFACE, 2);
	EXPECT_EQ(c.timings.sdr.tPROG_max, 65535000000ull) << "no ONFI data";
	chip.parameters.onfi = &onfi;
	onfi_fill_interface_config(&chip, &c, NAND_SDR_IFACE, 2);
	EXPECT_EQ(c.timings.mode, 2u);
	EXPECT_EQ(c.timings.sdr.tPROG_max, 600000000ull);
	EXPECT_EQ(c.timings.sdr.tBERS_max, 3000000000ull) << "a 64-bit product";
	EXPECT_EQ(c.timings.sdr.tR_max, 25000000ull);
	EXPECT_EQ(c.timings.sdr.tCCS_min, 300000u);
	// Timings the parameter page does not correct keep the value of the mode's table entry.
	EXPECT_EQ(c.timings.sdr.tRC_min, 35000u);

	// The largest 16-bit count gives 65535 * 1000000 = 65535000000 ps, which would not survive a
	// 32-bit product.
	onfi.tBERS = 65535;
	onfi.fast_tCAD = true;
	onfi_fill_interface_config(&chip, &c, NAND_NVDDR_IFACE, 3);
	EXPECT_EQ(c.timings.nvddr.tBERS_max, 65535000000ull);
	EXPECT_EQ(c.timings.nvddr.tCAD_min, 25000u);
	EXPECT_EQ(c.timings.nvddr.tCCS_min, 300000u);

	// c holds NV-DDR mode 3 here, so even a refused call that wrote just the type or mode would
	// show in the byte comparison.
	struct nand_interface_config before = c;
	unsigned int warnings = ktest_warning_count();
	onfi_fill_interface_config(&chip, &c, NAND_SDR_IFACE, 6);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(memcmp(&before, &c, sizeof(c)), 0) << "untouched";
}

TEST_F(nand_timings_test, choose_tries_from_the_top_onfi_mode_down)
{
	exec_rig r;
	struct onfi_params onfi = {};
	onfi.sdr_timing_modes = 0x1f; // modes 0-4
	onfi.tPROG = 600;
	r->parameters.onfi = &onfi;
	// The chip offers modes 0 to 4 and the controller takes at most 2, so 4 and 3 are refused and
	// 2 is accepted: three set-up calls.
	r.ctrl.max_sdr_mode = 2;
	struct nand_interface_config iface;

	ASSERT_EQ(nand_choose_best_sdr_timings(r.get(), &iface, nullptr), 0);
	ASSERT_EQ(r.ctrl.setups.size(), 3u);
	for (unsigned int i = 0; i < 3; i++) {
		// Chip number -1 marks a query, which lets the choice be made without retiming a target.
		EXPECT_EQ(r.ctrl.setups[i].chipnr, -1) << "only asked";
		EXPECT_EQ(r.ctrl.setups[i].mode, 4 - i);
	}
	// The chip keeps a pointer to the caller's structure, not a copy, so iface must outlive its
	// use through the chip.
	EXPECT_EQ(r->best_interface_config, &iface);
	EXPECT_EQ(iface.timings.mode, 2u);
	EXPECT_EQ(iface.timings.sdr.tPROG_max, 600000000ull);

	// NV-DDR refused in every mode: the last error; no mode at all: -EOPNOTSUPP.
	r.ctrl.setups.clear();
	r->best_interface_config = nullptr;
	// Bits 0 and 1 give two modes to ask for, hence two refused set-ups, and the best
	// configuration stays null.
	onfi.nvddr_timing_modes = 0x3;
	EXPECT_EQ(nand_choose_best_nvddr_timings(r.get(), &iface, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(r.ctrl.setups.size(), 2u);
	EXPECT_EQ(r->best_interface_config, nullptr);
	r.ctrl.setups.clear();
	onfi.nvddr_timing_modes = 0;
	EXPECT_EQ(nand_choose_best_nvddr_timings(r.get(), &iface, nullptr), -EOPNOTSUPP);
	EXPECT_TRUE(r.ctrl.setups.empty());

	// Mask bits above mode 5 name no table entry: the walk starts at 5.
	r.ctrl.setups.clear();
	r.ctrl.max_sdr_mode = 5;
	// Bits 7, 6 and 0 are set. The highest, 7, is cut to 5, and mode 5 is then offered although
	// bit 5 itself is clear.
	onfi.sdr_timing_modes = 0xc1;
	ASSERT_EQ(nand_choose_best_sdr_timings(r.get(), &iface, nullptr), 0);
	ASSERT_EQ(r.ctrl.setups.size(), 1u);
	EXPECT_EQ(r.ctrl.setups[0].mode, 5u);
	EXPECT_EQ(iface.timings.sdr.tRC_min, 20000u) << "filled from the mode 5 entry";
	r.ctrl.max_sdr_mode = 2;

	// Without ONFI data only mode 0.
	r->parameters.onfi = nullptr;
	r.ctrl.setups.clear();
	ASSERT_EQ(nand_choose_best_sdr_timings(r.get(), &iface, nullptr), 0);
	EXPECT_EQ(r.ctrl.setups.size(), 1u);
	EXPECT_EQ(iface.timings.mode, 0u);

	// A maker's own timings are offered first, then the table from their closest mode down.
	struct nand_sdr_timings own = sdr_table(4);
	// tR_max marks the maker's timings so they can be told from table 4. As a maximum it does not
	// enter the comparison, so their closest mode is still 4.
	own.tR_max = 123;
	r.ctrl.setups.clear();
	r.ctrl.max_sdr_mode = 5;
	ASSERT_EQ(nand_choose_best_sdr_timings(r.get(), &iface, &own), 0);
	EXPECT_EQ(r.ctrl.setups.size(), 1u);
	EXPECT_EQ(iface.timings.sdr.tR_max, 123u);
	EXPECT_EQ(iface.timings.mode, 4u);
	r.ctrl.setups.clear();
	r.ctrl.max_sdr_mode = 3;
	ASSERT_EQ(nand_choose_best_sdr_timings(r.get(), &iface, &own), 0);
	ASSERT_EQ(r.ctrl.setups.size(), 3u) << "own at 4, table 4, table 3";
	EXPECT_EQ(iface.timings.mode, 3u);
	// The table's tR_max instead of 123 shows that the accepted entry replaced the maker's timings
	// entirely.
	EXPECT_EQ(iface.timings.sdr.tR_max, 200000000u);

	// A controller that cannot set up interfaces takes none.
	exec_rig plain(large_page(), false);
	EXPECT_EQ(nand_choose_best_sdr_timings(plain.get(), &iface, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(nand_choose_best_nvddr_timings(plain.get(), &iface, nullptr), -EOPNOTSUPP);
}

// Prepares a chip that both sends and reads back the timing-mode feature, on a controller that
// accepts NV-DDR up to mode 5. best is left unfilled, so a test must fill it before pointing
// best_interface_config at it; as a fixture member it outlives the calls that use that pointer.
struct nand_setup_test : nand_timings_test {
	exec_rig r;
	struct nand_interface_config best;

	void SetUp() override
	{
		r->parameters.supports_set_get_features = true;
		set_bit(ONFI_FEATURE_ADDR_TIMING_MODE, r->parameters.set_feature_list);
		set_bit(ONFI_FEATURE_ADDR_TIMING_MODE, r->parameters.get_feature_list);
		r.ctrl.max_nvddr_mode = 5;
		// Starts with no target selected, the state nand_reset() must also leave behind.
		nand_deselect_target(r.get());
	}
};

TEST_F(nand_setup_test, nvddr_mode_3_sends_0x13_and_takes_effect)
{
	onfi_fill_interface_config(r.get(), &best, NAND_NVDDR_IFACE, 3);
	r->best_interface_config = &best;
	ASSERT_EQ(nand_reset(r.get(), 0), 0);
	EXPECT_EQ(r.model.resets, 1u);
	// The first parameter byte combines 0x10 for NV-DDR with mode number 3; the other three are
	// zero.
	EXPECT_EQ(r.model.last_set_feature, (std::vector<u8>{0x13, 0, 0, 0}));
	EXPECT_EQ(r->current_interface_config, &best);
	ASSERT_EQ(r.ctrl.setups.size(), 2u);
	EXPECT_EQ(r.ctrl.setups[0].mode, 0u) << "reset configuration first";
	EXPECT_EQ(r.ctrl.setups[1].type, (u32)NAND_NVDDR_IFACE);
	EXPECT_EQ(r.ctrl.setups[1].chipnr, 0);
	EXPECT_EQ(r->cur_cs, -1) << "deselected after";
}

TEST_F(nand_setup_test, unacknowledged_mode_falls_back_to_sdr_0)
{
	onfi_fill_interface_config(r.get(), &best, NAND_SDR_IFACE, 4);
	r->best_interface_config = &best;
	// The chip answers 2 after mode 4 was sent, so the read-back check fails although no transfer
	// did.
	r.model.timing_mode_readback = 2;
	KlogCapture log;
	ASSERT_EQ(nand_setup_interface(r.get(), 0), 0) << "the target keeps working, slowly";
	EXPECT_TRUE(log.contains("nand: SDR timing mode 4 not acknowledged by the NAND chip")) << log.joined();
	EXPECT_EQ(r->current_interface_config, nand_get_reset_interface_config());
	EXPECT_EQ(r.model.resets, 1u);
	EXPECT_EQ(r.ctrl.setups.back().mode, 0u);
	// The last operation is the fallback's RESET, waiting up to 250 ms as mode 0's tRST_max
	// demands.
	EXPECT_EQ(r.ctrl.last(), (std::vector<nand_instr_rec>{nand_rec_cmd(0xff), nand_rec_wait(250)}));

	// A read-back error is returned after the same fallback.
	r.model.timing_mode_readback = -1;
	// Clearing the count ties the one reset expected below to this second call.
	r.model.resets = 0;
	r->legacy.get_features = [](struct nand_chip *, int, u8 *) { return -EIO; };
	EXPECT_EQ(nand_setup_interface(r.get(), 0), -EIO);
	EXPECT_EQ(r.model.resets, 1u);
}

TEST_F(nand_setup_test, skip_conditions_send_nothing)
{
	onfi_fill_interface_config(r.get(), &best, NAND_SDR_IFACE, 4);
	r->best_interface_config = &best;
	// With this option both interface calls succeed without acting, while nand_reset() still
	// resets the chip.
	r->options |= NAND_KEEP_TIMINGS;
	EXPECT_EQ(nand_reset_interface(r.get(), 0), 0);
	EXPECT_EQ(nand_setup_interface(r.get(), 0), 0);
	EXPECT_EQ(nand_reset(r.get(), 0), 0);
	EXPECT_TRUE(r.ctrl.setups.empty());
	EXPECT_EQ(r.ctrl.all(), (std::vector<nand_instr_rec>{nand_rec_cmd(0xff), nand_rec_wait(250)})) << "RESET only";

	exec_rig plain(large_page(), false);
	// A best configuration and feature support are both present, so only the controller's lack of
	// interface set-up can explain the skip.
	plain->best_interface_config = &best;
	plain->parameters.supports_set_get_features = true;
	set_bit(ONFI_FEATURE_ADDR_TIMING_MODE, plain->parameters.set_feature_list);
	EXPECT_EQ(nand_reset_interface(plain.get(), 0), 0);
	EXPECT_EQ(nand_setup_interface(plain.get(), 0), 0);
	EXPECT_TRUE(plain.ctrl.ops_run.empty());

	// Without a best configuration only the reset configuration is set.
	r->options &= ~NAND_KEEP_TIMINGS;
	r->best_interface_config = nullptr;
	// The RESET recorded earlier has to go, or the emptiness check below would fail.
	r.ctrl.ops_run.clear();
	EXPECT_EQ(nand_setup_interface(r.get(), 0), 0);
	EXPECT_TRUE(r.ctrl.ops_run.empty());
}

TEST_F(nand_setup_test, controller_refusing_mode_0_stops_the_reset)
{
	// nand_reset() sets the controller to mode 0 before it sends RESET, so this error ends it
	// while the chip is still untouched.
	r.ctrl.fail_setup = -EIO;
	KlogCapture log;
	EXPECT_EQ(nand_reset(r.get(), 0), -EIO);
	EXPECT_TRUE(log.contains("nand: Failed to configure data interface to SDR timing mode 0"));
	EXPECT_TRUE(r.ctrl.ops_run.empty()) << "no RESET sent";
}

} // namespace
