// The standard chip operations as instruction lists, compared instruction
// by instruction with the expected ones, and run on the chip model: address
// cycles on small and large pages and on a 16-bit bus, the argument checks
// made before anything reaches the chip, status results, NV-DDR doubling,
// features, continuous reads and the status-polling ready wait.
#include "rawnand_test.h"
#include "support/kwarn.h"

using namespace rawnandtest;
using recs = std::vector<nand_instr_rec>;

namespace {

// Shared boot happens once for the suite. The tests build their own rigs, so an operation log or
// page contents left by one test can't influence the next.
struct nand_ops_test : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(nand_ops_test, readid_sends_command_address_and_forced_8bit_data)
{
	exec_rig r;
	u8 id[5] = {};

	// Instruction lists are compared as whole vectors, so a surplus or missing instruction fails
	// as surely as a wrong one. With length 0 a null buffer is legal and the list stops after the
	// address.
	ASSERT_EQ(nand_readid_op(r.get(), 0x00, nullptr, 0), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x90), nand_rec_addr({0x00})})) << "len 0: no data-in";
	ASSERT_EQ(nand_readid_op(r.get(), 0x00, id, 5), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x90), nand_rec_addr({0x00}), nand_rec_in(5, true)}));
	// The expected records are built without a delay, so the delay gets its own check: 400000 ps /
	// 1000 = 400 ns, carried by the address instruction.
	EXPECT_EQ(r.ctrl.last()[1].delay_ns, 400u) << "tADL_min 400000 ps";
	EXPECT_EQ(std::vector<u8>(id, id + 5), std::vector<u8>(r.model.cfg.id, r.model.cfg.id + 5));
	ASSERT_EQ(nand_readid_op(r.get(), 0x20, id, 4), 0);
	EXPECT_EQ(std::string((char *)id, 4), "ONFI");

	// Comparing the count of run operations before and after a bad call shows that the argument
	// check came first, which the error code alone wouldn't prove.
	size_t before = r.ctrl.ops_run.size();
	EXPECT_EQ(nand_readid_op(r.get(), 0x00, nullptr, 1), -EINVAL);
	EXPECT_EQ(r.ctrl.ops_run.size(), before) << "refused before reaching the chip";
}

TEST_F(nand_ops_test, nvddr_keeps_the_even_bytes_of_parameter_data)
{
	exec_rig r;
	struct nand_interface_config nvddr;
	// Chip and model must both be switched to NV-DDR, or the lengths on the bus and the bytes
	// returned would disagree. The chip keeps a pointer to this local, so it has to outlive the
	// calls below.
	onfi_fill_interface_config(r.get(), &nvddr, NAND_NVDDR_IFACE, 0);
	r->current_interface_config = &nvddr;
	r.model.nvddr = true;
	u8 id[4] = {}, status = 0, feat[4] = {};

	// Four bytes asked for become eight on the bus, and one byte of each pair is kept, so the
	// caller still gets the plain four-byte ID.
	ASSERT_EQ(nand_readid_op(r.get(), 0x00, id, 4), 0);
	EXPECT_EQ(r.ctrl.last()[2], nand_rec_in(8, true)) << "twice the bytes on the bus";
	EXPECT_EQ(std::vector<u8>(id, id + 4), std::vector<u8>(r.model.cfg.id, r.model.cfg.id + 4));

	ASSERT_EQ(nand_status_op(r.get(), &status), 0);
	EXPECT_EQ(r.ctrl.last()[1], nand_rec_in(2, true));
	// 0xe0 is not write-protected (0x80), ready (0x40) and bit 0x20, with the fail bits clear. The
	// write-protect bit is active low.
	EXPECT_EQ(status, 0xc0 | 0x20);

	memcpy(r.model.features[0x80], "\x11\x22\x33\x44", 4);
	ASSERT_EQ(nand_get_features_op(r.get(), 0x80, feat), 0);
	// The data-in is at index 3 because a feature read is command, address, wait, then data.
	EXPECT_EQ(r.ctrl.last()[3], nand_rec_in(8, true));
	EXPECT_EQ(std::vector<u8>(feat, feat + 4), (std::vector<u8>{0x11, 0x22, 0x33, 0x44}));

	u8 b[3];
	// The fourth argument decides the doubling: forced 8-bit data of 3 bytes takes 6 on the bus,
	// while the same call without it takes 3.
	ASSERT_EQ(nand_read_data_op(r.get(), b, 3, true, false), 0);
	EXPECT_EQ(r.ctrl.last()[0], nand_rec_in(6, true));
	ASSERT_EQ(nand_read_data_op(r.get(), b, 3, false, false), 0);
	EXPECT_EQ(r.ctrl.last()[0], nand_rec_in(3)) << "page data is not doubled";
	{
		// Twice the bytes can't go straight into the caller's buffer, so the doubled read
		// allocates a temporary one and must report when that fails. The braces limit the failing
		// allocations to this call.
		ScopedAllocFailure fail = ScopedAllocFailure::all();
		EXPECT_EQ(nand_readid_op(r.get(), 0x00, id, 4), -ENOMEM);
	}
}

TEST_F(nand_ops_test, small_page_reads_pick_the_pointer_command_and_a_relative_column)
{
	exec_rig r(small_page());
	u8 buf[16];
	// One column cycle reaches 256 bytes, so the command picks the area: 0x00 for bytes 0-255,
	// 0x01 for 256-511 and 0x50 for the spare area. The column is relative to it: 300 - 256 = 44
	// and 520 - 512 = 8. Both sides of the boundaries are listed.
	struct {
		unsigned int offset;
		u8 cmd, col;
	} cases[] = {{0, 0x00, 0}, {255, 0x00, 255}, {256, 0x01, 0}, {300, 0x01, 44}, {512, 0x50, 0}, {520, 0x50, 8}};
	for (auto &c : cases) {
		ASSERT_EQ(nand_read_page_op(r.get(), 7, c.offset, buf, 8), 0) << c.offset;
		// Small pages have no second command: the wait follows directly after the address, which
		// is one column cycle and two row cycles for page 7.
		EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(c.cmd), nand_rec_addr({c.col, 7, 0}), nand_rec_wait(1),
					       nand_rec_in(8)}))
			<< c.offset;
	}
	// The spare bytes come back from the model's spare area.
	r.model.page(0, 7)[512 + 8] = 0x5a;
	// Spare offset 8 is page byte 512 + 8 = 520, so this read must find the byte just planted in
	// the model.
	ASSERT_EQ(nand_read_oob_op(r.get(), 7, 8, buf, 1), 0);
	EXPECT_EQ(buf[0], 0x5a);

	// 512 + 16 = 528 is the end: 528 with length 0 is accepted, 529 refused with any length.
	EXPECT_EQ(nand_read_page_op(r.get(), 7, 528, nullptr, 0), 0);
	EXPECT_EQ(nand_read_page_op(r.get(), 7, 529, nullptr, 0), -EINVAL);
	EXPECT_EQ(nand_read_page_op(r.get(), 7, 520, buf, 9), -EINVAL);
	// The spare read is bounded by the 16 spare bytes: 8 + 9 = 17 is one too many, 8 + 8 = 16 just
	// fits.
	EXPECT_EQ(nand_read_oob_op(r.get(), 7, 8, buf, 9), -EINVAL);
	EXPECT_EQ(nand_read_oob_op(r.get(), 7, 8, buf, 8), 0);

	// Small pages have no column change.
	size_t before = r.ctrl.ops_run.size();
	// The refusal is -ENOTSUPP rather than -EINVAL, and the unchanged operation count shows that
	// neither call tried the chip first.
	EXPECT_EQ(nand_change_read_column_op(r.get(), 0, buf, 4, false), -ENOTSUPP);
	EXPECT_EQ(nand_change_write_column_op(r.get(), 0, buf, 4, false), -ENOTSUPP);
	EXPECT_EQ(r.ctrl.ops_run.size(), before);
}

TEST_F(nand_ops_test, large_page_read_with_three_row_cycles)
{
	nand_chip_model::config cfg;
	cfg.row3 = true;
	exec_rig r(cfg);
	u8 buf[4];
	// Address bytes go out low first: column 0x123 as 0x23, 0x01 and row 0x10203 as 0x03, 0x02,
	// 0x01. The third row cycle carries the bits above 16, which two cycles would lose.
	ASSERT_EQ(nand_read_page_op(r.get(), 0x10203, 0x123, buf, 4), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x00), nand_rec_addr({0x23, 0x01, 0x03, 0x02, 0x01}),
				       nand_rec_cmd(0x30), nand_rec_wait(1), nand_rec_in(4)}));
	// The 200 ns follow the 0x30 command, giving the chip time to signal busy before the wait
	// looks at it. The 40 ns lie between ready and the first data byte.
	EXPECT_EQ(r.ctrl.last()[2].delay_ns, 200u) << "tWB_max";
	EXPECT_EQ(r.ctrl.last()[3].delay_ns, 40u) << "tRR_min";
	// Without data the list still includes the wait, so the page is loaded in the chip and a later
	// column change can fetch from it.
	ASSERT_EQ(nand_read_page_op(r.get(), 1, 0, nullptr, 0), 0);
	EXPECT_EQ(r.ctrl.last().size(), 4u) << "len 0 drops the data-in";
}

TEST_F(nand_ops_test, sixteen_bit_bus_halves_columns_and_refuses_odd_ones)
{
	// The odd column further down raises a kernel warning on purpose, so a warning from this
	// source is announced beforehand.
	ktest_expect_warning("drivers/mtd/nand/raw/ops.cpp:");
	nand_chip_model::config cfg;
	cfg.bus16 = true;
	exec_rig r(cfg);
	u8 buf[4];

	unsigned int warnings = ktest_warning_count();
	size_t before = r.ctrl.ops_run.size();
	// Byte 3 lies in the middle of a 16-bit word and has no column of its own. The call must warn
	// once, return -EINVAL and send nothing.
	EXPECT_EQ(nand_read_page_op(r.get(), 1, 3, buf, 2), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(r.ctrl.ops_run.size(), before);

	// The bytes are planted at byte offset 4, which is word column 4 / 2 = 2. The column is halved
	// but the data length stays in bytes, so all four come back.
	memcpy(r.model.page(0, 1) + 4, "\xa1\xa2\xa3\xa4", 4);
	ASSERT_EQ(nand_read_page_op(r.get(), 1, 4, buf, 4), 0);
	EXPECT_EQ(r.ctrl.last()[1], nand_rec_addr({2, 0, 1, 0})) << "column 2 in words";
	EXPECT_EQ(std::vector<u8>(buf, buf + 4), (std::vector<u8>{0xa1, 0xa2, 0xa3, 0xa4}));

	// READ ID is never halved.
	ASSERT_EQ(nand_readid_op(r.get(), 0x20, buf, 4), 0);
	EXPECT_EQ(r.ctrl.last()[1], nand_rec_addr({0x20}));
	EXPECT_EQ(std::string((char *)buf, 4), "ONFI");
}

TEST_F(nand_ops_test, identification_uses_raw_two_cycle_columns)
{
	exec_rig r;
	// A page and spare size of zero put the chip in the state it has before its geometry is known.
	r->base.mtd.writesize = 0;
	r->base.mtd.oobsize = 0;
	ASSERT_EQ(nand_change_read_column_op(r.get(), 0x1234, nullptr, 0, false), -EINVAL)
		<< "the length check still applies";
	// writesize 0 is a small-page size for the column change check; reads go out raw.
	ASSERT_EQ(nand_read_page_op(r.get(), 0, 0, nullptr, 0), 0);
	// Four cycles go out, two for the column and two for the row. A small-page address would have
	// had three, so a zero page size must not be taken for a small page here.
	EXPECT_EQ(r.ctrl.last()[1], nand_rec_addr({0, 0, 0, 0}));
}

TEST_F(nand_ops_test, program_erase_and_status_results)
{
	exec_rig r;
	// Everything but bytes 0 and 5 is 0xff, which programs nothing, so those two bytes are enough
	// to follow what the chip stores.
	std::vector<u8> data(2048 + 64, 0xff);
	data[0] = 0x0f;
	data[5] = 0x3c;

	// A whole program needs both a buffer and a length, and must end within the page: 2048 + 65 =
	// 2113 is past the 2112 bytes of data and spare area.
	EXPECT_EQ(nand_prog_page_op(r.get(), 3, 0, nullptr, 16), -EINVAL);
	EXPECT_EQ(nand_prog_page_op(r.get(), 3, 0, data.data(), 0), -EINVAL);
	EXPECT_EQ(nand_prog_page_op(r.get(), 3, 2048, data.data(), 65), -EINVAL);
	EXPECT_TRUE(r.ctrl.ops_run.empty());

	// One program call runs two operations, the program itself and then a status read, so the
	// first is checked at index 0 and the second as the last one.
	ASSERT_EQ(nand_prog_page_op(r.get(), 3, 0, data.data(), 2048 + 64), 0);
	EXPECT_EQ(r.ctrl.ops_run[0], (recs{nand_rec_cmd(0x80), nand_rec_addr({0, 0, 3, 0}), nand_rec_out(2112),
					   nand_rec_cmd(0x10), nand_rec_wait(66)}));
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x70), nand_rec_in(1, true)}));
	// Programming only clears bits.
	data[0] = 0xf3;
	// The cells keep the AND of old and new data: 0x0f & 0xf3 = 0x03. Byte 5 is written again with
	// the same 0x3c and so doesn't change.
	ASSERT_EQ(nand_prog_page_op(r.get(), 3, 0, data.data(), 8), 0);
	EXPECT_EQ(r.model.page(0, 3)[0], 0x03);
	EXPECT_EQ(r.model.page(0, 3)[5], 0x3c);

	// Begin with no data is valid and sends no data-out; the end reports the status.
	r.ctrl.ops_run.clear();
	// A program can be split over three calls that must come in this order: begin sends 0x80 and
	// the address, the data call adds bytes at the current column, and end starts the programming
	// and reads the status.
	ASSERT_EQ(nand_prog_page_begin_op(r.get(), 4, 0, nullptr, 0), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x80), nand_rec_addr({0, 0, 4, 0})}));
	ASSERT_EQ(nand_write_data_op(r.get(), "\x12\x34", 2, false), 0);
	EXPECT_EQ(nand_write_data_op(r.get(), nullptr, 2, false), -EINVAL);
	EXPECT_EQ(nand_write_data_op(r.get(), "x", 0, false), -EINVAL);
	ASSERT_EQ(nand_prog_page_end_op(r.get()), 0);
	EXPECT_EQ(r.model.page(0, 4)[0], 0x12);
	EXPECT_EQ(r.model.page(0, 4)[1], 0x34);

	// The controller runs this program without an error. The failure shows up in the chip's status
	// byte, which the call turns into -EIO, and the page keeps its erased contents.
	r.model.failing_programs.insert(5);
	EXPECT_EQ(nand_prog_page_op(r.get(), 5, 0, data.data(), 8), -EIO);
	EXPECT_EQ(r.model.page(0, 5)[0], 0xff);

	// Eraseblock 2 starts at page 128: its row cycles.
	ASSERT_EQ(nand_erase_op(r.get(), 0), 0);
	// With 64 pages to an eraseblock, block 0 covers page 3, so the 0x03 programmed above must be
	// back to 0xff.
	EXPECT_EQ(r.model.page(0, 3)[0], 0xff);
	r.ctrl.ops_run.clear();
	r.model.failing_erases.insert(2);
	EXPECT_EQ(nand_erase_op(r.get(), 2), -EIO);
	// An erase address consists of row cycles alone, without a column: block 2 * 64 pages = 128,
	// low byte first.
	EXPECT_EQ(r.ctrl.ops_run[0], (recs{nand_rec_cmd(0x60), nand_rec_addr({128, 0}), nand_rec_cmd(0xd0),
					   nand_rec_wait(66)}));

	// A controller error comes back unchanged and no status is read.
	r.ctrl.ops_run.clear();
	// The odd value can't be confused with the -EIO of a failed status, so it proves that the
	// controller's own error was passed on. One logged operation means the 0x70 status read was
	// skipped.
	r.ctrl.fail_exec = -EIO - 100;
	EXPECT_EQ(nand_erase_op(r.get(), 1), -EIO - 100);
	EXPECT_EQ(r.ctrl.ops_run.size(), 1u);
}

TEST_F(nand_ops_test, small_page_program_points_first)
{
	exec_rig r(small_page());
	u8 buf[4] = {1, 2, 3, 4};
	// The pointer command has to come before 0x80, because the single column cycle can't say which
	// area is meant: 300 lies in the second half, so 0x01 goes first with column 300 - 256 = 44.
	ASSERT_EQ(nand_prog_page_op(r.get(), 2, 300, buf, 4), 0);
	EXPECT_EQ(r.ctrl.ops_run[0], (recs{nand_rec_cmd(0x01), nand_rec_cmd(0x80), nand_rec_addr({44, 2, 0}),
					   nand_rec_out(4), nand_rec_cmd(0x10), nand_rec_wait(66)}));
	EXPECT_EQ(r.model.page(0, 2)[300], 1);
	ASSERT_EQ(nand_prog_page_op(r.get(), 2, 516, buf, 4), 0);
	// Index 2 is the start of the second program, since the first one took two operations, program
	// and status read. Offset 516 is in the spare area, hence 0x50.
	EXPECT_EQ(r.ctrl.ops_run[2][0], nand_rec_cmd(0x50));
	EXPECT_EQ(r.model.page(0, 2)[516 + 3], 4);
}

TEST_F(nand_ops_test, status_column_changes_and_raw_data)
{
	exec_rig r;
	u8 status = 0;
	// A null status pointer sends the command and skips the data-in, which puts the chip in status
	// mode and leaves the reading to the caller.
	ASSERT_EQ(nand_status_op(r.get(), nullptr), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x70)}));
	r.model.write_protected = true;
	ASSERT_EQ(nand_status_op(r.get(), &status), 0);
	// A protected chip reports the write-protect bit as 0, so of the three masked bits ready alone
	// remains.
	EXPECT_EQ(status & (NAND_STATUS_WP | NAND_STATUS_READY | NAND_STATUS_FAIL), NAND_STATUS_READY);
	// After a status command the chip outputs its status. A lone 0x00 switches it back to page
	// data.
	ASSERT_EQ(nand_exit_status_op(r.get()), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x00)}));

	memcpy(r.model.page(0, 9) + 0x104, "\xde\xad", 2);
	u8 buf[2];
	// The page is loaded without moving data, then the column change picks two bytes from the
	// chip's register. Without the load there would be nothing from page 9 to pick.
	ASSERT_EQ(nand_read_page_op(r.get(), 9, 0, nullptr, 0), 0);
	ASSERT_EQ(nand_change_read_column_op(r.get(), 0x104, buf, 2, false), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x05), nand_rec_addr({0x04, 0x01}), nand_rec_cmd(0xe0),
				       nand_rec_in(2)}));
	// The pause belongs to the 0xe0 command, so the chip has settled on the new column before the
	// first byte is clocked out.
	EXPECT_EQ(r.ctrl.last()[2].delay_ns, 500u) << "tCCS_min";
	EXPECT_EQ(buf[1], 0xad);
	// The write variant has no closing command: data may follow the address directly, and with
	// length 0 the list ends there.
	ASSERT_EQ(nand_change_write_column_op(r.get(), 0x10, nullptr, 0, false), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x85), nand_rec_addr({0x10, 0x00})}));
	// Bytes to move need a buffer.
	size_t ran = r.ctrl.ops_run.size();
	EXPECT_EQ(nand_change_read_column_op(r.get(), 0x104, nullptr, 2, false), -EINVAL);
	EXPECT_EQ(nand_change_write_column_op(r.get(), 0x10, nullptr, 2, false), -EINVAL);
	EXPECT_EQ(r.ctrl.ops_run.size(), ran);

	EXPECT_EQ(nand_read_data_op(r.get(), nullptr, 1, false, false), -EINVAL);
	// Check-only lifts the need for a buffer but not for a length: zero bytes are refused in
	// either mode.
	EXPECT_EQ(nand_read_data_op(r.get(), buf, 0, false, true), -EINVAL);
	// A check-only call asks the controller whether it could run the operation, which is seen in
	// its check counter.
	unsigned int checks = r.ctrl.checks;
	EXPECT_EQ(nand_read_data_op(r.get(), nullptr, 4, false, true), 0) << "check-only needs no buffer";
	EXPECT_EQ(r.ctrl.checks, checks + 1);
}

TEST_F(nand_ops_test, reset_and_parameter_page_take_their_timeouts_from_the_configuration)
{
	exec_rig r;
	// A reset is a command and a wait, with no address and no status read, and the model's counter
	// confirms that the chip saw it once.
	ASSERT_EQ(nand_reset_op(r.get()), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0xff), nand_rec_wait(250)})) << "tRST_max of mode 0: 250 ms";
	EXPECT_EQ(r.ctrl.last()[0].delay_ns, 200u);
	EXPECT_EQ(r.model.resets, 1u);
}

TEST_F(nand_ops_test, parameter_page_and_64_bit_timeouts)
{
	nand_chip_model::config cfg;
	// The model's parameter area is six bytes long here, so a read of eight runs over its end:
	// byte 6 is the first byte of the next copy.
	cfg.onfi_page = {'O', 'N', 'F', 'I', 1, 2};
	exec_rig r(cfg);
	u8 page[8];
	ASSERT_EQ(nand_read_param_page_op(r.get(), 0, page, 8), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0xec), nand_rec_addr({0}), nand_rec_wait(1), nand_rec_in(8, true)}));
	EXPECT_EQ(page[4], 1);
	EXPECT_EQ(page[6], 'O') << "the copies follow each other";
	// Without data three instructions remain: command, address and wait. A length without a buffer
	// is refused below.
	ASSERT_EQ(nand_read_param_page_op(r.get(), 0, nullptr, 0), 0);
	EXPECT_EQ(r.ctrl.last().size(), 3u);
	EXPECT_EQ(nand_read_param_page_op(r.get(), 0, nullptr, 1), -EINVAL);

	// A wait-ready timeout in ms from a 64-bit ps value: 600 µs rounds up to 1 ms.
	struct nand_interface_config conf = *nand_get_reset_interface_config();
	conf.timings.sdr.tPROG_max = 600000000ull;
	// 5000000000001 ps is 5000 ms and 1 ps, so rounding up gives 5001. The value is far beyond 32
	// bits, so a truncated calculation would give another timeout.
	conf.timings.sdr.tBERS_max = 5000000000001ull;
	r->current_interface_config = &conf;
	u8 d = 0;
	ASSERT_EQ(nand_prog_page_op(r.get(), 0, 0, &d, 1), 0);
	// The status read is the last operation, so the program is the one before it. Its wait is at
	// index 4, after command, address, data and 0x10.
	EXPECT_EQ(r.ctrl.ops_run[r.ctrl.ops_run.size() - 2][4], nand_rec_wait(1));
	ASSERT_EQ(nand_erase_op(r.get(), 0), 0);
	// An erase has no data instruction, so its wait is at index 3, after 0x60, the row cycles and
	// 0xd0.
	EXPECT_EQ(r.ctrl.ops_run[r.ctrl.ops_run.size() - 2][3], nand_rec_wait(5001));
}

TEST_F(nand_ops_test, features_only_for_listed_addresses)
{
	exec_rig r;
	u8 p[4] = {0x05, 0, 0, 0};

	// Three conditions are tried one after another: the chip supports features, the address is
	// listed, and it is listed for this direction. Setting and getting have separate lists, so the
	// set bit below opens one of them.
	EXPECT_EQ(nand_set_features(r.get(), 0x01, p), -ENOTSUPP) << "chip without feature support";
	r->parameters.supports_set_get_features = true;
	EXPECT_EQ(nand_set_features(r.get(), 0x01, p), -ENOTSUPP) << "address not listed";
	set_bit(0x01, r->parameters.set_feature_list);
	EXPECT_EQ(nand_get_features(r.get(), 0x01, p), -ENOTSUPP) << "listed for setting only";
	EXPECT_TRUE(r.ctrl.ops_run.empty());

	// Setting sends its four bytes first and then waits for the chip to apply them. Getting,
	// below, waits first and reads afterwards.
	ASSERT_EQ(nand_set_features(r.get(), 0x01, p), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0xef), nand_rec_addr({0x01}), nand_rec_out(4, true),
				       nand_rec_wait(1)}));
	EXPECT_EQ(r.model.last_set_feature, (std::vector<u8>{5, 0, 0, 0}));
	set_bit(0x01, r->parameters.get_feature_list);
	u8 q[4] = {};
	ASSERT_EQ(nand_get_features(r.get(), 0x01, q), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0xee), nand_rec_addr({0x01}), nand_rec_wait(1),
				       nand_rec_in(4, true)}));
	EXPECT_EQ(q[0], 5);
	// A feature address is a single byte on the bus, so 256 and -1 are refused before they could
	// be cut down to a valid-looking one.
	EXPECT_EQ(nand_get_features(r.get(), 256, q), -ENOTSUPP);
	EXPECT_EQ(nand_get_features(r.get(), -1, q), -ENOTSUPP);
}

TEST_F(nand_ops_test, continuous_read_starts_continues_and_ends_at_the_pause_page)
{
	exec_rig r;
	std::vector<u8> buf(2048);
	// The first byte of each page holds its own page number, so the data shows which page the chip
	// really delivered.
	for (u32 p = 10; p <= 12; p++)
		r.model.page(0, p)[0] = (u8)p;
	// The fields are the ongoing flag, the first page, the pause page and the last page. Pausing
	// at 12, which is also the last page, means that the run needs no restart.
	r->cont_read = {true, 10, 12, 12};

	// The first page takes an ordinary read start, then 0x31 to go on to sequential output, with a
	// wait after each of the two.
	ASSERT_EQ(nand_read_page_op(r.get(), 10, 0, buf.data(), 2048), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x00), nand_rec_addr({0, 0, 10, 0}), nand_rec_cmd(0x30),
				       nand_rec_wait(1), nand_rec_cmd(0x31), nand_rec_wait(1), nand_rec_in(2048)}));
	EXPECT_EQ(buf[0], 10);
	// Later pages carry no address because the chip advances by itself, so the calls must follow
	// page order. Page 11 continues with 0x31 and the pause page closes with 0x3f.
	ASSERT_EQ(nand_read_page_op(r.get(), 11, 0, buf.data(), 2048), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x31), nand_rec_wait(1), nand_rec_in(2048)}));
	EXPECT_EQ(buf[0], 11);
	ASSERT_EQ(nand_read_page_op(r.get(), 12, 0, buf.data(), 2048), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x3f), nand_rec_wait(1), nand_rec_in(2048)}));
	EXPECT_EQ(buf[0], 12);
	EXPECT_FALSE(r->cont_read.ongoing) << "the last page ends it";

	// A pause before the last page moves the start past it and caps at the next LUN's end.
	r->cont_read = {true, 0, 5, 9};
	// A LUN is now 1 * 6 = 6 pages, so page 5 ends the first one. The next start is 5 + 1 = 6 and
	// the next LUN would end at page 11, but the last page, 9, comes earlier and becomes the new
	// pause.
	r->base.memorg.eraseblocks_per_lun = 1;
	r->base.memorg.pages_per_eraseblock = 6;
	ASSERT_EQ(nand_read_page_op(r.get(), 5, 0, nullptr, 0), 0);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x3f), nand_rec_wait(1)}));
	EXPECT_TRUE(r->cont_read.ongoing);
	EXPECT_EQ(r->cont_read.first_page, 6u);
	EXPECT_EQ(r->cont_read.pause_page, 9u);
}

TEST_F(nand_ops_test, continuous_read_check_only)
{
	exec_rig r;
	EXPECT_EQ(nand_check_cont_read_op(r.get()), 0);
	EXPECT_TRUE(r.ctrl.ops_run.empty());
	// With no data the continue operation is a command and a wait, two instructions beginning with
	// a command. The start operation is longer and passes this filter, so one refused member is
	// enough to fail the whole check.
	r.ctrl.refuse = [](const struct nand_operation *op) {
		return op->ninstrs == 2 && op->instrs[0].type == NAND_OP_CMD_INSTR;
	};
	EXPECT_EQ(nand_check_cont_read_op(r.get()), -EOPNOTSUPP) << "the continue operation refused alone";
}

TEST_F(nand_ops_test, operations_go_to_the_selected_target)
{
	nand_chip_model::config cfg;
	cfg.targets = 2;
	exec_rig r(cfg);
	// Selecting the target comes first, as the program call itself takes no target number.
	nand_select_target(r.get(), 1);
	u8 d = 0x42;
	ASSERT_EQ(nand_prog_page_op(r.get(), 1, 0, &d, 1), 0);
	// The logged chip select and the model's contents are checked separately, and page 1 of target
	// 0 must still be erased.
	EXPECT_EQ(r.ctrl.op_cs.back(), 1u);
	EXPECT_EQ(r.model.page(1, 1)[0], 0x42);
	EXPECT_EQ(r.model.page(0, 1)[0], 0xff);
}

TEST_F(nand_ops_test, soft_waitrdy_polls_status_and_leaves_status_mode)
{
	exec_rig r;
	// The model never reports ready from here on, so the wait can end by timeout alone.
	r.model.stuck_busy = true;
	ktest_clock_advance_ns(1); // delivers the ticks earlier busy-waits left pending
	unsigned long long t0 = ktest_clock_ns();
	EXPECT_EQ(nand_soft_waitrdy(r.get(), 20), -ETIMEDOUT);
	// The deadline is in ticks: the wait ends within a tick or two of 20 ms.
	EXPECT_GE(ktest_clock_ns() - t0, 10000000ull);
	// The bounds are deliberately wide, 10 to 100 ms around the requested 20, because tick
	// granularity shifts the end.
	EXPECT_LT(ktest_clock_ns() - t0, 100000000ull);
	EXPECT_EQ(r.ctrl.ops_run.front(), (recs{nand_rec_cmd(0x70)}));
	// The status command is sent once, and the polls after it are bare one-byte reads. The closing
	// 0x00 must go out after a timeout too, or the next data read would return status bytes.
	EXPECT_EQ(r.ctrl.ops_run[1], (recs{nand_rec_in(1, true)}));
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x00)})) << "status mode left";

	r.model.stuck_busy = false;
	r.ctrl.ops_run.clear();
	EXPECT_EQ(nand_soft_waitrdy(r.get(), 20), 0);
	// A ready chip needs one poll: 0x70, one status read and 0x00 make three operations.
	EXPECT_EQ(r.ctrl.ops_run.size(), 3u);
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_cmd(0x00)}));

	legacy_rig l;
	// The polling is built from single operations, which the legacy rig can't run, so it is
	// refused rather than waited out.
	EXPECT_EQ(nand_soft_waitrdy(l.get(), 20), -ENOTSUPP);
}

TEST_F(nand_ops_test, read_ready_wait)
{
	ktest_expect_warning("drivers/mtd/nand/raw/ops.cpp:");
	exec_rig r;
	nand_wait_readrdy(r.get());
	EXPECT_TRUE(r.ctrl.ops_run.empty()) << "only chips that need it";
	r->options |= NAND_NEED_READRDY;
	nand_wait_readrdy(r.get());
	EXPECT_EQ(r.ctrl.last(), (recs{nand_rec_wait(1)}));
	unsigned int warnings = ktest_warning_count();
	// The wait's failure surfaces as one more kernel warning, which the counter taken just before
	// makes visible.
	r.ctrl.fail_exec = -ETIMEDOUT;
	nand_wait_readrdy(r.get());
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "an error is only warned about";

	// The false argument builds this legacy chip without a ready line, so the wait falls back to a
	// fixed delay: exactly 20000 ns, or 20 µs, on the test clock.
	legacy_rig l(large_page(), false);
	l->options |= NAND_NEED_READRDY;
	unsigned long long t0 = ktest_clock_ns();
	nand_wait_readrdy(l.get());
	EXPECT_EQ(ktest_clock_ns() - t0, 20000ull) << "chip_delay without a ready line";
}

} // namespace
