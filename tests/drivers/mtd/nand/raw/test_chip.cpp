// The chip record and the operation runner: target selection, exec and
// check with their target check, the pattern parser (best match, splits,
// optional elements), the sub-operation accessors, bit copies and the
// device lock.
#include "rawnand_test.h"
#include "support/ktask.h"
#include "support/kwarn.h"

#include <zelvo/wait.h>

using namespace rawnandtest;

namespace {

// Checks the code that stands between an operation list and a controller. The parser tests pass
// patterns whose exec functions are exec_pattern<N>; each call appends a seen record to calls, and
// the test compares the slices and their order with a literal list. Those functions get no test
// context, so calls, op_base and exec_result are globals that parser_case resets before each test.
// The other tests call the driver's functions directly and look at chip fields, locks, copied bits
// and warning counts.
struct nand_chip_test : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
};

// What each pattern's exec saw.
struct seen {
	int pattern;
	// first counts from op_base. The offsets lie inside the first and the last instruction of the
	// slice; an end of 0 means that the last one runs to its end.
	u32 first, ninstrs, start_off, end_off;
	bool operator==(const seen &o) const
	{
		return pattern == o.pattern && first == o.first && ninstrs == o.ninstrs && start_off == o.start_off &&
		       end_off == o.end_off;
	}
};
std::ostream &operator<<(std::ostream &os, const seen &s)
{
	return os << "{p" << s.pattern << " @" << s.first << " n" << s.ninstrs << " " << s.start_off << "-" << s.end_off
		  << "}";
}
std::vector<seen> calls;
const struct nand_op_instr *op_base;
int exec_result;

// A separate function per N tells the patterns apart, as exec is not told which pattern matched.
// Returning exec_result lets a test make the exec fail.
template <int N> int exec_pattern(struct nand_chip *, const struct nand_subop *subop)
{
	calls.push_back({N, (u32)(subop->instrs - op_base), subop->ninstrs, subop->first_instr_start_off,
			 subop->last_instr_end_off});
	return exec_result;
}

using elem = struct nand_op_parser_pattern_elem;
// The fields are the instruction type, whether it may be absent, and the most cycles or bytes one
// slice takes, where 0 sets no limit.
constexpr elem CMD_E = {NAND_OP_CMD_INSTR, false, 0};
constexpr elem ADDR_E = {NAND_OP_ADDR_INSTR, false, 0};
constexpr elem WAIT_E = {NAND_OP_WAITRDY_INSTR, false, 0};
constexpr elem IN_E = {NAND_OP_DATA_IN_INSTR, false, 0};

struct parser_case : nand_chip_test {
	u8 addrs[5] = {1, 2, 3, 4, 5};
	u8 buf[16];
	struct nand_op_instr read_op[5] = {
		NAND_OP_CMD(0x00, 0), NAND_OP_ADDR(5, addrs, 0), NAND_OP_CMD(0x30, 0), NAND_OP_WAIT_RDY(1, 0),
		NAND_OP_DATA_IN(16, buf, 0),
	};
	exec_rig rig;

	void SetUp() override
	{
		calls.clear();
		op_base = read_op;
		exec_result = 0;
	}
	int run(const std::vector<struct nand_op_parser_pattern> &pats, const struct nand_op_instr *instrs, u32 n,
		bool check_only = false)
	{
		// The pointer subtraction in exec_pattern is valid only within one array, so the base
		// follows the list handed in: given &read_op[1], the address is instruction 0.
		op_base = instrs;
		struct nand_operation op = {0, instrs, n};
		struct nand_op_parser parser = {pats.data(), (u32)pats.size()};
		return nand_op_parser_exec_op(rig.get(), &parser, &op, check_only);
	}
};

TEST_F(parser_case, best_pattern_covers_most_then_ties_to_the_first)
{
	const elem full[] = {CMD_E, ADDR_E, CMD_E, WAIT_E, IN_E};
	const elem four[] = {CMD_E, ADDR_E, CMD_E, WAIT_E};
	ASSERT_EQ(run({{full, 5, exec_pattern<1>}, {full, 5, exec_pattern<2>}}, read_op, 5), 0);
	EXPECT_EQ(calls, (std::vector<seen>{{1, 0, 5, 0, 0}}));

	calls.clear();
	ASSERT_EQ(run({{four, 4, exec_pattern<1>}, {full, 5, exec_pattern<2>}}, read_op, 5), 0);
	EXPECT_EQ(calls, (std::vector<seen>{{2, 0, 5, 0, 0}})) << "5 beats 4 though declared later";

	// Cover the rest with a second slice when only four fit.
	const elem in_only[] = {IN_E};
	calls.clear();
	ASSERT_EQ(run({{four, 4, exec_pattern<1>}, {in_only, 1, exec_pattern<2>}}, read_op, 5), 0);
	EXPECT_EQ(calls, (std::vector<seen>{{1, 0, 4, 0, 0}, {2, 4, 1, 0, 0}}));

	// Check-only runs nothing; an exec error stops the walk.
	calls.clear();
	ASSERT_EQ(run({{four, 4, exec_pattern<1>}, {in_only, 1, exec_pattern<2>}}, read_op, 5, true), 0);
	EXPECT_TRUE(calls.empty());
	exec_result = -EIO;
	EXPECT_EQ(run({{four, 4, exec_pattern<1>}, {in_only, 1, exec_pattern<2>}}, read_op, 5), -EIO);
	EXPECT_EQ(calls.size(), 1u);
}

TEST_F(parser_case, address_split_by_maxcycles)
{
	const elem two[] = {{NAND_OP_ADDR_INSTR, false, 2}};
	ASSERT_EQ(run({{two, 1, exec_pattern<1>}}, &read_op[1], 1), 0);
	// Five cycles at two per slice: 0 to 2, 2 to 4, then 4 to the end, written as 0.
	EXPECT_EQ(calls, (std::vector<seen>{{1, 0, 1, 0, 2}, {1, 0, 1, 2, 4}, {1, 0, 1, 4, 0}}));

	// A split pattern leaves the rest of the operation for later slices; the
	// longer end offset wins between equal instruction counts.
	const elem cmd_addr2[] = {CMD_E, {NAND_OP_ADDR_INSTR, false, 2}};
	const elem cmd_addr4[] = {CMD_E, {NAND_OP_ADDR_INSTR, false, 4}};
	const elem addr_rest[] = {ADDR_E, CMD_E, WAIT_E, IN_E};
	calls.clear();
	ASSERT_EQ(run({{cmd_addr2, 2, exec_pattern<1>}, {cmd_addr4, 2, exec_pattern<2>},
		       {addr_rest, 4, exec_pattern<3>}},
		      read_op, 5),
		  0);
	// Both command patterns cover two instructions, but stopping at cycle 4 gets further than at
	// 2. The third pattern then starts again in instruction 1 at cycle 4, with one address cycle
	// left.
	EXPECT_EQ(calls, (std::vector<seen>{{2, 0, 2, 0, 4}, {3, 1, 4, 4, 0}}));
}

TEST_F(parser_case, optional_elements)
{
	const elem cmd_opt_tail[] = {CMD_E, {NAND_OP_ADDR_INSTR, true, 0}, {NAND_OP_DATA_IN_INSTR, true, 0}};
	const elem cmd_mand_tail[] = {CMD_E, ADDR_E};
	const elem all_optional[] = {{NAND_OP_CMD_INSTR, true, 0}, {NAND_OP_ADDR_INSTR, true, 0}};
	struct nand_op_instr cmd_only[] = {NAND_OP_CMD(0xff, 0)};
	struct nand_op_instr wait_only[] = {NAND_OP_WAIT_RDY(1, 0)};

	ASSERT_EQ(run({{cmd_opt_tail, 3, exec_pattern<1>}}, cmd_only, 1), 0);
	EXPECT_EQ(calls, (std::vector<seen>{{1, 0, 1, 0, 0}}));
	EXPECT_EQ(run({{cmd_mand_tail, 2, exec_pattern<1>}}, cmd_only, 1), -ENOTSUPP);
	// Optional elements in the middle are skipped.
	struct nand_op_instr cmd_in[] = {NAND_OP_CMD(0x70, 0), NAND_OP_DATA_IN(1, buf, 0)};
	calls.clear();
	ASSERT_EQ(run({{cmd_opt_tail, 3, exec_pattern<1>}}, cmd_in, 2), 0);
	EXPECT_EQ(calls, (std::vector<seen>{{1, 0, 2, 0, 0}}));
	// A match of no instructions has to count as a failure, since it would not move the walk
	// forward.
	EXPECT_EQ(run({{all_optional, 2, exec_pattern<1>}}, wait_only, 1), -ENOTSUPP) << "matches nothing";
	EXPECT_EQ(run({}, cmd_only, 1), -ENOTSUPP);
}

TEST_F(parser_case, subop_accessors)
{
	ktest_expect_warning("drivers/mtd/nand/raw/chip.cpp:");
	// The slice starts two cycles into the address instruction and spans four instructions, so 5 -
	// 2 = 3 cycles are left and the data is index 3.
	struct nand_subop sub = {0, &read_op[1], 4, 2, 0};
	EXPECT_EQ(nand_subop_get_addr_start_off(&sub, 0), 2u);
	EXPECT_EQ(nand_subop_get_num_addr_cyc(&sub, 0), 3u);
	EXPECT_EQ(nand_subop_get_data_len(&sub, 3), 16u);
	EXPECT_EQ(nand_subop_get_data_start_off(&sub, 3), 0u) << "only the first instruction has a start offset";
	sub.last_instr_end_off = 10;
	EXPECT_EQ(nand_subop_get_data_len(&sub, 3), 10u) << "ends inside the last instruction";
	// A single instruction is first and last at once, so both offsets apply: 10 - 4 = 6.
	struct nand_subop one = {0, &read_op[4], 1, 4, 10};
	EXPECT_EQ(nand_subop_get_data_len(&one, 0), 6u);

	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(nand_subop_get_num_addr_cyc(&sub, 1), 0u) << "a command";
	EXPECT_EQ(nand_subop_get_data_len(&sub, 0), 0u) << "an address";
	EXPECT_EQ(nand_subop_get_data_len(&sub, 4), 0u) << "past the slice";
	EXPECT_EQ(nand_subop_get_addr_start_off(nullptr, 0), 0u);
	EXPECT_EQ(ktest_warning_count(), warnings + 4);
}

TEST_F(nand_chip_test, extract_bits_touches_only_the_destination_range)
{
	const u8 src[3] = {0b10110101, 0b01101110, 0xff};
	u8 dst[3] = {0xa5, 0x5a, 0xc3};
	// Bits count from the lowest of each byte. Source bits 5 to 14 go to 3 to 12, so destination
	// bit n comes from source bit n + 2. Both ranges cross a byte boundary, and the bits around
	// the destination range must keep their old values.
	nand_extract_bits(dst, 3, src, 5, 10);
	for (unsigned int bit = 0; bit < 24; bit++) {
		bool got = dst[bit / 8] >> (bit % 8) & 1;
		const u8 orig[3] = {0xa5, 0x5a, 0xc3};
		bool want = bit >= 3 && bit < 13 ? (src[(bit + 2) / 8] >> ((bit + 2) % 8) & 1)
						 : (orig[bit / 8] >> (bit % 8) & 1);
		EXPECT_EQ(got, want) << "bit " << bit;
	}
	u8 whole[2] = {};
	nand_extract_bits(whole, 0, src, 0, 16);
	EXPECT_EQ(whole[0], src[0]);
	EXPECT_EQ(whole[1], src[1]);
}

TEST_F(nand_chip_test, selection_and_the_target_check)
{
	ktest_expect_warning("drivers/mtd/nand/raw/chip.cpp:");
	exec_rig r;
	// Static because a lambda stored in a function pointer cannot capture; 99 is a value that no
	// selection here yields.
	static int selected;
	selected = 99;
	r->legacy.select_chip = [](struct nand_chip *, int cs) { selected = cs; };
	nand_select_target(r.get(), 0);
	EXPECT_EQ(selected, 0);
	EXPECT_EQ(r->cur_cs, 0);

	unsigned int warnings = ktest_warning_count();
	nand_select_target(r.get(), 1);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(r->cur_cs, 0) << "kept";
	EXPECT_EQ(selected, 0) << "the hook is not called";

	struct nand_op_instr reset[] = {NAND_OP_CMD(0xff, 0)};
	struct nand_operation bad = {1, reset, 1};
	EXPECT_EQ(nand_exec_op(r.get(), &bad), -EINVAL);
	EXPECT_EQ(nand_check_op(r.get(), &bad), -EINVAL);
	// One warning came from the refused selection and one each from exec and check, which stop
	// before the controller runs anything.
	EXPECT_EQ(ktest_warning_count(), warnings + 3);
	EXPECT_TRUE(r.ctrl.ops_run.empty());

	nand_deselect_target(r.get());
	EXPECT_EQ(selected, -1);
	EXPECT_EQ(r->cur_cs, -1);

	legacy_rig l;
	struct nand_operation good = {0, reset, 1};
	EXPECT_FALSE(nand_has_exec_op(l.get()));
	// Without exec_op, running an operation is refused although checking the same one succeeds.
	EXPECT_EQ(nand_exec_op(l.get(), &good), -ENOTSUPP);
	EXPECT_EQ(nand_check_op(l.get(), &good), 0);
	EXPECT_TRUE(nand_has_exec_op(r.get()));
}

TEST_F(nand_chip_test, device_lock_takes_chip_then_controller)
{
	exec_rig r;
	nand_get_device(r.get());
	EXPECT_TRUE(mutex_is_locked(&r->lock));
	EXPECT_TRUE(mutex_is_locked(&r->controller->lock));
	nand_release_device(r.get());
	EXPECT_FALSE(mutex_is_locked(&r->lock));
	EXPECT_FALSE(mutex_is_locked(&r->controller->lock));
}

struct nand_lock_test : ktest_task_fixture {};

TEST_F(nand_lock_test, a_suspended_chip_is_waited_for_holding_neither_lock)
{
	exec_rig r;
	bool got = false;
	r->suspended = 1;
	struct task_struct *t = ktest_task_create("nand-user", [&] {
		nand_get_device(r.get());
		got = true;
		nand_release_device(r.get());
	});
	// Lets the task get as far as it can. It has to wait with both locks dropped, or a resume that
	// needs them could not go ahead.
	ktest_run_tasks();
	EXPECT_FALSE(got);
	EXPECT_FALSE(mutex_is_locked(&r->lock)) << "resume must be able to take it";
	EXPECT_FALSE(mutex_is_locked(&r->controller->lock));

	// Cleared before the wake-up, as the woken task looks at the flag again and would go back to
	// sleep if it were still set.
	r->suspended = 0;
	wake_up(&r->resume_wq);
	// The task uses r and got by reference, so it has to finish while these locals exist.
	ASSERT_TRUE(ktest_run_until_done(t, 100));
	EXPECT_TRUE(got);
	ktest_task_put(t);
}

} // namespace
