// The legacy interface: the standard operations through a controller with
// only cmd_ctrl and a data register give the small- and large-page
// sequencers' bus cycles; the default hooks, the waits and the scan-time
// hook check.
#include "rawnand_test.h"

#include <zelvo/ratelimit.h>

extern struct ratelimit_state nand_wait_ready_rs;

using namespace rawnandtest;
using cycles = std::vector<cycle>;

namespace {

struct nand_legacy_test : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
	// The limiter is shared by every test in the process, so its budget of ten messages per five
	// seconds is renewed before each one. Otherwise time-outs logged by one test could silence the
	// warning another test expects.
	void SetUp() override { ratelimit_state_init(&nand_wait_ready_rs, 5 * HZ, 10); }
};

TEST_F(nand_legacy_test, small_page_program_points_at_the_half_or_spare_area)
{
	legacy_rig r(small_page());
	u8 data[4] = {0x11, 0x22, 0x33, 0x44};

	// Column 300 lies in the second half of the 512-byte page, so the pointer command is 0x01 and
	// the column sent is 300 - 256 = 44. The page number follows, low byte first: 5, then 0.
	ASSERT_EQ(nand_prog_page_op(r.get(), 5, 300, data, 4), 0);
	cycles expect = {{0x01, CMD}, {0x80, 0x03}, {44, ADDR1}, {5, ADDR}, {0, ADDR}, {-1, END}};
	// Only the pointer, the command and the address cycles are compared; later cycles of the same
	// program are left unchecked.
	EXPECT_EQ(cycles(r.ctrl.cycles.begin(), r.ctrl.cycles.begin() + 6), expect);
	EXPECT_EQ(r.model.page(0, 5)[300], 0x11);
	EXPECT_EQ(r.model.page(0, 5)[303], 0x44);

	r.ctrl.cycles.clear();
	// Column 520 is past the 512 data bytes, so the pointer command becomes 0x50 and the column
	// counts from the start of the spare area: 520 - 512 = 8.
	ASSERT_EQ(nand_prog_page_op(r.get(), 5, 520, data, 2), 0);
	expect = {{0x50, CMD}, {0x80, 0x03}, {8, ADDR1}, {5, ADDR}, {0, ADDR}, {-1, END}};
	EXPECT_EQ(cycles(r.ctrl.cycles.begin(), r.ctrl.cycles.begin() + 6), expect);
	EXPECT_EQ(r.model.page(0, 5)[520], 0x11);

	// Column 256 is the second half's first byte: READ1 and column 0.
	r.ctrl.cycles.clear();
	ASSERT_EQ(nand_prog_page_op(r.get(), 5, 256, data, 1), 0);
	expect = {{0x01, CMD}, {0x80, 0x03}, {0, ADDR1}, {5, ADDR}, {0, ADDR}, {-1, END}};
	EXPECT_EQ(cycles(r.ctrl.cycles.begin(), r.ctrl.cycles.begin() + 6), expect);
	EXPECT_EQ(r.model.page(0, 5)[256], 0x11);

	r.ctrl.cycles.clear();
	// Column 16 is in the first half: pointer command 0x00, and the column goes out unchanged.
	ASSERT_EQ(nand_prog_page_op(r.get(), 5, 16, data, 1), 0);
	EXPECT_EQ(r.ctrl.cycles[0], (cycle{0x00, CMD}));
	EXPECT_EQ(r.ctrl.cycles[2], (cycle{16, ADDR1}));
}

TEST_F(nand_legacy_test, large_page_oob_read_becomes_read0_past_the_page)
{
	legacy_rig r;
	// The two bytes of page number 0x0102 differ, so swapped row cycles would show up in the
	// comparison below.
	r.model.page(0, 0x0102)[2048 + 4] = 0x77;
	u8 b = 0;

	// The spare offset is added to the page size, 2048 + 4, and the read starts with 0x00 instead
	// of the small-page spare command 0x50.
	ASSERT_EQ(nand_read_oob_op(r.get(), 0x0102, 4, &b, 1), 0);
	// Column 2052 = 0x804.
	cycles expect = {{0x00, CMD}, {0x04, ADDR1}, {0x08, ADDR}, {0x02, ADDR}, {0x01, ADDR},
			 {-1, END},   {0x30, CMD},   {-1, END}};
	// The whole recording is compared, so an extra cycle, such as a status command, would fail
	// here.
	EXPECT_EQ(r.ctrl.cycles, expect);
	EXPECT_EQ(b, 0x77);
}

TEST_F(nand_legacy_test, readid_on_a_16_bit_bus_is_not_halved)
{
	nand_chip_model::config cfg;
	cfg.bus16 = true;
	legacy_rig r(cfg);
	u8 id[4] = {};

	// The ID address is a byte address even on a 16-bit bus; halving it like a page column would
	// send 0x10.
	ASSERT_EQ(nand_readid_op(r.get(), 0x20, id, 4), 0);
	EXPECT_EQ(r.ctrl.cycles, (cycles{{0x90, CMD}, {0x20, ADDR1}, {-1, END}})) << "one cycle, unhalved";
	EXPECT_EQ(std::string((char *)id, 4), "ONFI") << "the byte on lines 7-0";

	// Page data on the 16-bit bus: columns in words, words without swapping.
	memcpy(r.model.page(0, 1) + 8, "\x01\x02\x03\x04", 4);
	u8 buf[4];
	r.ctrl.cycles.clear();
	ASSERT_EQ(nand_read_page_op(r.get(), 1, 8, buf, 4), 0);
	// Cycle 1 is the first address cycle after the command: byte offset 8 becomes word column 4.
	EXPECT_EQ(r.ctrl.cycles[1], (cycle{4, ADDR1}));
	EXPECT_EQ(std::vector<u8>(buf, buf + 4), (std::vector<u8>{1, 2, 3, 4}));
	// A byte written on the 16-bit bus goes on lines 7-0.
	u8 p[4] = {0xa5, 0, 0, 0};
	ASSERT_EQ(nand_set_features_op(r.get(), 0x01, p), 0);
	EXPECT_EQ(r.model.last_set_feature, (std::vector<u8>{0xa5, 0, 0, 0}));
}

TEST_F(nand_legacy_test, read0_without_ready_line_waits_chip_delay)
{
	legacy_rig r(large_page(), false);
	EXPECT_EQ(r->legacy.chip_delay, 20);

	unsigned long long t0 = ktest_clock_ns();
	// The sequencer is called directly, so the clock shows its own wait and nothing from a
	// surrounding operation. The default chip_delay of 20 is in microseconds, hence exactly 20000
	// ns.
	r->legacy.cmdfunc(r.get(), NAND_CMD_READ0, 0, 3);
	EXPECT_EQ(ktest_clock_ns() - t0, 20000ull);

	// Leaving status mode (no address) waits nothing.
	t0 = ktest_clock_ns();
	r->legacy.cmdfunc(r.get(), NAND_CMD_READ0, -1, -1);
	EXPECT_EQ(ktest_clock_ns() - t0, 0ull);

	// Small pages use a different sequencer, so the same delay has to be checked there separately.
	legacy_rig s(small_page(), false);
	t0 = ktest_clock_ns();
	s->legacy.cmdfunc(s.get(), NAND_CMD_READ0, 0, 3);
	EXPECT_EQ(ktest_clock_ns() - t0, 20000ull);
}

TEST_F(nand_legacy_test, reset_without_ready_line_polls_status)
{
	legacy_rig r(large_page(), false);
	ASSERT_EQ(nand_reset_op(r.get()), 0);
	// The status command is issued once after the reset; the repeated status reads go through the
	// data register and leave no cycles here.
	EXPECT_EQ(r.ctrl.cycles, (cycles{{0xff, CMD}, {-1, END}, {0x70, CMD}, {-1, END}}));
	EXPECT_EQ(r.model.resets, 1u);
	EXPECT_TRUE(r.model.ready());

	// A chip that never comes back ends the poll after 250 ms.
	r.model.stuck_busy = true;
	ktest_clock_advance_ns(1);
	unsigned long long t0 = ktest_clock_ns();
	// The operation still returns 0 when the poll runs out, so a caller can't learn of the
	// time-out from the result.
	ASSERT_EQ(nand_reset_op(r.get()), 0);
	EXPECT_GE(ktest_clock_ns() - t0, 240000000ull);
	EXPECT_LT(ktest_clock_ns() - t0, 300000000ull);
}

TEST_F(nand_legacy_test, program_erase_and_features_report_status)
{
	legacy_rig r;
	u8 data[2] = {0x0f, 0xf0};
	ASSERT_EQ(nand_prog_page_op(r.get(), 2, 0, data, 2), 0);
	EXPECT_EQ(r.model.page(0, 2)[1], 0xf0);
	// The model fails programs of page 3, and the status read after the program turns that into
	// -EIO.
	r.model.failing_programs.insert(3);
	EXPECT_EQ(nand_prog_page_op(r.get(), 3, 0, data, 2), -EIO);

	r.ctrl.cycles.clear();
	// The argument is a block number, while the cycles carry a page address without a column.
	// Block 0 contains page 2, so the bytes programmed above must read 0xff afterwards.
	ASSERT_EQ(nand_erase_op(r.get(), 0), 0);
	EXPECT_EQ(cycles(r.ctrl.cycles.begin(), r.ctrl.cycles.begin() + 6),
		  (cycles{{0x60, CMD}, {0, ADDR1}, {0, ADDR}, {-1, END}, {0xd0, CMD}, {-1, END}}));
	EXPECT_EQ(r.model.page(0, 2)[0], 0xff);
	r.model.failing_erases.insert(1);
	EXPECT_EQ(nand_erase_op(r.get(), 1), -EIO);

	u8 p[4] = {3, 0, 0, 0}, q[4] = {};
	ASSERT_EQ(nand_set_features_op(r.get(), 0x01, p), 0);
	ASSERT_EQ(nand_get_features_op(r.get(), 0x01, q), 0);
	EXPECT_EQ(q[0], 3);

	// Begin without data sends no bytes; the end waits and reads the status.
	ASSERT_EQ(nand_prog_page_begin_op(r.get(), 6, 0, nullptr, 0), 0);
	// The data goes to column 100 of the program already begun; byte 0 staying 0xff shows that the
	// begin step wrote nothing itself.
	ASSERT_EQ(nand_change_write_column_op(r.get(), 100, "\x5a", 1, false), 0);
	ASSERT_EQ(nand_prog_page_end_op(r.get()), 0);
	EXPECT_EQ(r.model.page(0, 6)[100], 0x5a);
	EXPECT_EQ(r.model.page(0, 6)[0], 0xff);
	u8 back = 0;
	// With no buffer and zero length the page is only loaded; the column change that follows
	// fetches the byte.
	ASSERT_EQ(nand_read_page_op(r.get(), 6, 0, nullptr, 0), 0);
	ASSERT_EQ(nand_change_read_column_op(r.get(), 100, &back, 1, false), 0);
	EXPECT_EQ(back, 0x5a);
}

TEST_F(nand_legacy_test, rndin_waits_tccs_only_when_asked)
{
	legacy_rig r;
	unsigned long long t0 = ktest_clock_ns();
	r->legacy.cmdfunc(r.get(), NAND_CMD_RNDIN, 0, -1);
	EXPECT_EQ(ktest_clock_ns() - t0, 0ull);
	r->options |= NAND_WAIT_TCCS;
	t0 = ktest_clock_ns();
	r->legacy.cmdfunc(r.get(), NAND_CMD_RNDIN, 0, -1);
	EXPECT_EQ(ktest_clock_ns() - t0, 1000ull) << "a controller without interface set-up: 1 µs";
}

TEST_F(nand_legacy_test, wait_ready_times_out_with_a_rate_limited_warning)
{
	legacy_rig r;
	r.model.stuck_busy = true;
	KlogCapture log;
	ktest_clock_advance_ns(1);
	unsigned long long t0 = ktest_clock_ns();
	nand_wait_ready(r.get());
	EXPECT_GE(ktest_clock_ns() - t0, 390000000ull);
	EXPECT_LT(ktest_clock_ns() - t0, 420000000ull);
	ASSERT_EQ(log.texts(), (std::vector<std::string>{"nand: timeout while waiting for chip to become ready"}));

	// Ten messages in five seconds: the eleventh time-out, 4.5 s in, stays silent.
	r.ctrl.poll_ns = 10000000;
	for (int i = 0; i < 10; i++)
		nand_wait_ready(r.get());
	EXPECT_LT(ktest_clock_ns() - t0, 5000000000ull);
	EXPECT_EQ(log.texts().size(), 10u) << log.joined();
	r.model.stuck_busy = false;
	log.clear();
	nand_wait_ready(r.get());
	EXPECT_TRUE(log.texts().empty());

	// In a panic write the wait busy-polls 400 times 1 ms and prints nothing.
	r.model.stuck_busy = true;
	// With polls costing no time, only the 1 ms delays move the clock, so the total can be checked
	// exactly: 400 × 1 ms.
	r.ctrl.poll_ns = 0;
	r->base.mtd.oops_panic_write = true;
	t0 = ktest_clock_ns();
	nand_wait_ready(r.get());
	EXPECT_EQ(ktest_clock_ns() - t0, 400000000ull);
	EXPECT_TRUE(log.texts().empty());
}

TEST_F(nand_legacy_test, defaults_follow_the_bus_width)
{
	legacy_rig r;
	auto byte8 = r->legacy.read_byte;
	auto buf8 = r->legacy.read_buf;
	auto wbyte8 = r->legacy.write_byte;
	auto wbuf8 = r->legacy.write_buf;
	// This pointer comes from the large-page rig, despite its name; the small-page rig below must
	// therefore hold a different one.
	auto cmd_small = r->legacy.cmdfunc;
	// The rig already carries the 8-bit defaults. A second call must recognise them as defaults
	// and replace them, not keep them as a driver's hooks.
	r->options |= NAND_BUSWIDTH_16;
	nand_legacy_set_defaults(r.get());
	EXPECT_NE(r->legacy.read_byte, byte8) << "8-bit defaults give way to the 16-bit ones";
	EXPECT_NE(r->legacy.read_buf, buf8);
	EXPECT_NE(r->legacy.write_byte, wbyte8);
	EXPECT_NE(r->legacy.write_buf, wbuf8);
	EXPECT_EQ(r->legacy.cmdfunc, cmd_small) << "adjusted only by adjust_cmdfunc";

	legacy_rig s(small_page());
	EXPECT_NE(s->legacy.cmdfunc, cmd_small) << "small pages keep the small-page sequencer";

	// A driver's own hooks stay.
	struct nand_chip c = {};
	auto own_read = [](struct nand_chip *) -> u8 { return 0; };
	auto own_write = [](struct nand_chip *, u8) {};
	c.legacy.read_byte = own_read;
	c.legacy.write_byte = own_write;
	// A non-zero delay counts as set by the driver, so the default of 20 must not overwrite it.
	c.legacy.chip_delay = 7;
	nand_legacy_set_defaults(&c);
	// The unary plus turns the captureless lambda into a plain function pointer that can be
	// compared with the hook.
	EXPECT_EQ(c.legacy.read_byte, +own_read);
	EXPECT_EQ(c.legacy.write_byte, +own_write);
	EXPECT_EQ(c.legacy.chip_delay, 7);

	// Nothing is filled in with an operation executor.
	exec_rig e;
	nand_legacy_set_defaults(e.get());
	EXPECT_EQ(e->legacy.cmdfunc, nullptr);
	EXPECT_EQ(e->legacy.chip_delay, 0);
}

TEST_F(nand_legacy_test, check_hooks_needs_cmd_ctrl_for_the_defaults)
{
	KlogCapture log;
	// A chip may lack cmd_ctrl only if it brings both its own cmdfunc and its own select_chip. The
	// steps below supply one, then both, then take cmdfunc away again.
	struct nand_chip c = {};
	EXPECT_EQ(nand_legacy_check_hooks(&c), -EINVAL);
	EXPECT_TRUE(log.contains("nand: ->legacy.cmd_ctrl() should be provided"));

	auto own_cmdfunc = [](struct nand_chip *, unsigned int, int, int) {};
	auto own_select = [](struct nand_chip *, int) {};
	c.legacy.cmdfunc = own_cmdfunc;
	EXPECT_EQ(nand_legacy_check_hooks(&c), -EINVAL) << "the default selector needs cmd_ctrl";
	c.legacy.select_chip = own_select;
	EXPECT_EQ(nand_legacy_check_hooks(&c), 0);
	c.legacy.cmdfunc = nullptr;
	EXPECT_EQ(nand_legacy_check_hooks(&c), -EINVAL) << "the default sequencer needs cmd_ctrl";

	legacy_rig r;
	EXPECT_EQ(nand_legacy_check_hooks(r.get()), 0) << "defaults with cmd_ctrl";
	exec_rig e;
	// A controller with an operation executor passes although its legacy hooks are left empty.
	EXPECT_EQ(nand_legacy_check_hooks(e.get()), 0);
	u8 p[4];
	EXPECT_EQ(nand_get_set_features_notsupp(r.get(), 1, p), -ENOTSUPP);
}

} // namespace
