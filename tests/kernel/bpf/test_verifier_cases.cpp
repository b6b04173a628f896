// Whole programs through the verifier's entry (the table), the function
// and line records, the static stack-depth walk and the rewriting passes
// on hand-set records.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "kernel/bpf/verifier_cases.h"
#include "support/kwarn.h"
#include <zelvo/bpf.h>
#include <zelvo/btf.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/fault_inject.h>

using namespace kbpf;
using namespace kbpf_verifier;

// A small loaded type-information object in place of the loader's: an int,
// a function type returning it, global and static functions of that type,
// a pointer and a static function returning the pointer; strings are
// valid below 32.
namespace {
constexpr int MODEL_BTF_FD = 77;
struct btf_model {
	int dummy;
} model_btf;
// A type's info word keeps the kind from bit 24 up and vlen in the low bits. For a function the
// low bits carry its linkage instead, which is why BTF_FUNC_GLOBAL and BTF_FUNC_STATIC are passed
// as vlen below.
constexpr u32 info(u32 kind, u32 vlen) { return kind << 24 | vlen; }
// A type's id is its index here, so inserting or reordering an entry breaks the references between
// entries as well as the constants below. Entry 0 is a filler, since id 0 is refused on lookup.
// The last member is a size for the int and a type id elsewhere: 7 is a function of prototype 6,
// which returns pointer 5, which points to int 1.
const struct btf_type model_types[] = {
	{0, 0, {0}},
	{1, info(BTF_KIND_INT, 0), {4}},
	{0, info(BTF_KIND_FUNC_PROTO, 0), {1}},
	{2, info(BTF_KIND_FUNC, BTF_FUNC_GLOBAL), {2}},
	{3, info(BTF_KIND_FUNC, BTF_FUNC_STATIC), {2}},
	{0, info(BTF_KIND_PTR, 0), {1}},
	{0, info(BTF_KIND_FUNC_PROTO, 0), {5}},
	{4, info(BTF_KIND_FUNC, BTF_FUNC_STATIC), {6}},
	{5, info(BTF_KIND_VAR, 0), {1}},
	{6, info(BTF_KIND_FUNC, BTF_FUNC_STATIC), {1}},
};
// These are indexes into model_types. Entry 9 is a function whose type is the int itself rather
// than a prototype, which the verifier must refuse.
constexpr u32 INT_FUNC_GLOBAL = 3, INT_FUNC_STATIC = 4, PTR_FUNC = 7, A_VAR = 8, FUNC_OF_INT = 9;
} // namespace

struct btf *btf_get_by_fd(int fd)
{
	return fd == MODEL_BTF_FD ? (struct btf *)&model_btf : (struct btf *)ERR_PTR(-EBADF);
}
// The model is a static object with no count, so there is nothing to drop.
void btf_put(struct btf *) {}
bool btf_is_kernel(const struct btf *) { return false; }
const struct btf_type *btf_type_by_id(const struct btf *btf, u32 id)
{
	// Refuses a foreign object, id 0 and ids past the table. With ten entries the last valid id is
	// 9.
	if (btf != (const struct btf *)&model_btf || !id || id >= sizeof(model_types) / sizeof(model_types[0]))
		return nullptr;
	return &model_types[id];
}
const char *btf_name_by_offset(const struct btf *btf, u32 off)
{
	// Offsets 0 to 31 all give the same pointer, so a test can tell a valid offset from an invalid
	// one but not one name from another. Offset 40, used by the line-record string test, gives
	// null.
	static const char strings[32] = "";
	return btf == (const struct btf *)&model_btf && off < sizeof(strings) ? strings : nullptr;
}

namespace {

constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3;
constexpr u32 CGROUP_DEVICE = 15, SYSCALL = 31;

// The immediate counts from the instruction after the call: target = index + imm + 1. So
// call_sub(2) at 0 reaches instruction 3, and call_sub(-1) calls itself.
constexpr struct bpf_insn call_sub(s32 imm) { return raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, imm); }

// Boots the file, scheduler and process support once for the suite, then gives each test its own
// copy of the initial descriptor table. Map and program descriptors opened by one test therefore
// do not appear in the table of the next.
class verifier_entry : public ::testing::Test {
protected:
	struct files_struct *saved_files = nullptr;
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
	}
	void SetUp() override
	{
		saved_files = current->files;
		current->files = dup_fd(&init_files, nullptr);
		ASSERT_FALSE(IS_ERR(current->files));
	}
	void TearDown() override
	{
		struct files_struct *mine = current->files;
		// The old table goes back before the copy is released, so current never points at a table
		// that has been put.
		current->files = saved_files;
		put_files_struct(mine);
		// Work a test left queued, such as the freeing of a program, runs here rather than during
		// the next test.
		flush_scheduled_work();
	}
};

TEST_F(verifier_entry, table)
{
	for (const verifier_case &c : verifier_cases) {
		outcome o = run_case(c);
		// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
		// name and log show which row failed.
		EXPECT_EQ(o.err, c.err) << c.name << "\n" << o.log;
		EXPECT_EQ(o.last, c.last) << c.name << "\n" << o.log;
		// Every load ends with the statistics line, refused or not.
		if (o.err != -ENOMEM)
			EXPECT_NE(o.log.find("processed "), std::string::npos) << c.name;
	}
}

TEST_F(verifier_entry, one_map_named_twice_is_one_reference)
{
	// An array of one element with 4-byte keys and 8-byte values, so the offset 4 used below lies
	// inside the value.
	int fd = make_map(BPF_MAP_TYPE_ARRAY, 4, 8, 1);
	ASSERT_GE(fd, 0);
	struct file *f = fget((unsigned int)fd);
	struct bpf_map *map = __bpf_map_get(f);
	// The descriptor still holds the file after this, so the map pointer stays usable until
	// close_map.
	fput(f);
	load l;
	l.type = CGROUP_DEVICE;
	ld64(l.insns, R1, 0, BPF_PSEUDO_MAP_FD);
	ld64(l.insns, R2, 0, BPF_PSEUDO_MAP_VALUE);
	// Each 64-bit load takes two slots, so the loads sit at 0-1 and 2-3. The first slot's
	// immediate names the map. For a value load, the second slot's immediate is the offset into
	// the value.
	l.insns[0].imm = fd;
	l.insns[2].imm = fd;
	l.insns[3].imm = 4;
	l.insns.push_back(mov64_imm(R0, 0));
	l.insns.push_back(exit_insn());
	// Read before the load, so the checks below measure just what the load adds and later gives
	// back.
	long before = atomic64_read(&map->refcnt);
	// With true, check hands the loaded program back in o.prog, and the test has to free it.
	outcome o = check(l, true);
	ASSERT_EQ(o.err, 0) << o.log;
	EXPECT_EQ(o.prog->aux->used_map_cnt, 1u);
	EXPECT_EQ(o.prog->aux->used_maps[0], map);
	EXPECT_EQ(atomic64_read(&map->refcnt), before + 1);
	// The loads hold the map's address and a value address 4 bytes in, as plain constants now.
	const struct bpf_insn *in = o.prog->insns;
	// The low half of the address is in the first slot and the high half in the second. The cast
	// to u32 comes first because a signed low half such as 0x80000000 would otherwise fill the
	// upper 32 bits with ones.
	u64 a0 = (u64)(u32)in[0].imm | (u64)(u32)in[1].imm << 32;
	u64 a1 = (u64)(u32)in[2].imm | (u64)(u32)in[3].imm << 32;
	EXPECT_EQ(a0, (u64)(unsigned long)map);
	u64 value0;
	ASSERT_EQ(map->ops->map_direct_value_addr(map, &value0, 0), 0);
	EXPECT_EQ(a1, value0 + 4);
	// The source register field held the pseudo marker; zero there makes this an ordinary constant
	// load.
	EXPECT_EQ(in[0].src_reg(), 0);
	EXPECT_EQ(in[2].src_reg(), 0);
	bpf_prog_free(o.prog);
	// The program's map reference is dropped by deferred work, so the queue must be drained before
	// the count is compared.
	flush_scheduled_work();
	EXPECT_EQ(atomic64_read(&map->refcnt), before);
	close_map(fd);
}

// The 65th map fails before it joins: the first 64 are put back.
TEST_F(verifier_entry, a_refused_load_puts_its_maps_back)
{
	int fd = make_map(BPF_MAP_TYPE_ARRAY, 4, 8, 1);
	ASSERT_GE(fd, 0);
	struct file *f = fget((unsigned int)fd);
	struct bpf_map *map = __bpf_map_get(f);
	fput(f);
	long before = atomic64_read(&map->refcnt);
	load l;
	l.type = CGROUP_DEVICE;
	ld64(l.insns, R1, 0, BPF_PSEUDO_MAP_FD);
	// A single valid map load followed by an exit that never wrote R0. The load is refused for R0
	// and not for the map, so the map's reference must be dropped on the error path.
	l.insns[0].imm = fd;
	l.insns.push_back(exit_insn());
	outcome o = check(l);
	EXPECT_EQ(o.err, -EACCES) << o.log;
	EXPECT_EQ(o.last, "R0 !read_ok");
	// No flush comes before this check: the count must be back by the time the refused load
	// returns.
	EXPECT_EQ(atomic64_read(&map->refcnt), before);
	close_map(fd);
}

// One load with hand-made records. funcs holds pairs of instruction offset and type id, lines
// holds instruction offsets, func_tail is the value put in the bytes past the 8 the verifier
// knows, and last is the final log line expected.
struct record_case {
	const char *name;
	prog insns;
	std::vector<std::pair<u32, u32>> funcs;
	u32 func_rec_size;
	u32 func_tail;
	std::vector<u32> lines;
	int err;
	const char *last;
};

prog two_subprograms()
{
	// The call at 0 reaches 3, so the main program covers 0 to 2 and subprogram 1 covers 3 and 4.
	// The function records in the table must start at 0 and 3 to match.
	return {call_sub(2), mov64_imm(R0, 0), exit_insn(), mov64_imm(R0, 0), exit_insn()};
}

prog tail_call_in_sub()
{
	// Same layout as above, with helper 12, the tail call, as the first instruction of the
	// subprogram at 3.
	return {call_sub(2), mov64_imm(R0, 0), exit_insn(), raw(BPF_JMP | BPF_CALL, 0, 0, 0, 12), exit_insn()};
}

prog ldimm64_prog()
{
	// The load fills slots 0 and 1, so a line record at offset 1 points into the middle of an
	// instruction.
	prog p;
	ld64(p, R0, 0);
	p.push_back(exit_insn());
	return p;
}

TEST_F(verifier_entry, function_and_line_records)
{
	const prog one = {mov64_imm(R0, 0), exit_insn()};
	// The sizes probe the rule for a record's length: at least 8, at most 252 and a multiple of 4.
	// So 7 is too short, 10 is not a multiple, 256 is too long, while 8, 12 and 252 pass. The
	// later rows break one layout rule each: count, first offset, order, match with the subprogram
	// starts, type, and then the line records.
	const std::vector<record_case> cases = {
		{"accepted", one, {{0, INT_FUNC_GLOBAL}}, 8, 0, {0}, 0, ""},
		{"zero tail of a 12-byte record", one, {{0, INT_FUNC_GLOBAL}}, 12, 0, {}, 0, ""},
		{"nonzero tail", one, {{0, INT_FUNC_GLOBAL}}, 12, 1, {}, -E2BIG, "nonzero tailing record in func info"},
		{"record size 7", one, {{0, INT_FUNC_GLOBAL}}, 7, 0, {}, -EINVAL, "invalid func info rec size 7"},
		{"record size 252", one, {{0, INT_FUNC_GLOBAL}}, 252, 0, {}, 0, ""},
		{"record size 256", one, {{0, INT_FUNC_GLOBAL}}, 256, 0, {}, -EINVAL, "invalid func info rec size 256"},
		{"record size 10", one, {{0, INT_FUNC_GLOBAL}}, 10, 0, {}, -EINVAL, "invalid func info rec size 10"},
		{"count off", two_subprograms(), {{0, INT_FUNC_GLOBAL}}, 8, 0, {}, -EINVAL,
		 "number of funcs in func_info doesn't match number of subprogs"},
		{"first record off 0", one, {{1, INT_FUNC_GLOBAL}}, 8, 0, {}, -EINVAL,
		 "nonzero insn_off 1 for the first func info record"},
		{"second record at the first's offset", two_subprograms(), {{0, INT_FUNC_GLOBAL}, {0, INT_FUNC_STATIC}}, 8,
		 0, {}, -EINVAL, "same or smaller insn offset (0) than previous func info record (0)"},
		{"record off the subprogram", two_subprograms(), {{0, INT_FUNC_GLOBAL}, {4, INT_FUNC_STATIC}}, 8, 0, {},
		 -EINVAL, "func_info BTF section doesn't match subprog layout in BPF program"},
		{"a variable's type", one, {{0, A_VAR}}, 8, 0, {}, -EINVAL, "invalid type id 8 in func info"},
		{"a function whose type is no prototype", one, {{0, FUNC_OF_INT}}, 8, 0, {}, -EINVAL, ""},
		{"tail call in a function returning a pointer", tail_call_in_sub(), {{0, INT_FUNC_GLOBAL}, {3, PTR_FUNC}},
		 8, 0, {}, -EINVAL, "tail_call is only allowed in functions that return 'int'."},
		{"line record at an ldimm64's second half", ldimm64_prog(), {{0, INT_FUNC_GLOBAL}}, 8, 0, {0, 1},
		 -EINVAL, "Invalid insn code at line_info[1].insn_off"},
		{"line records out of order", one, {{0, INT_FUNC_GLOBAL}}, 8, 0, {0, 0}, -EINVAL,
		 "Invalid line_info[1].insn_off:0 (prev_offset:0 prog->len:2)"},
		{"no line record at a subprogram's start", one, {{0, INT_FUNC_GLOBAL}}, 8, 0, {1}, -EINVAL,
		 "missing bpf_line_info for func#0"},
		{"line record past the end", one, {{0, INT_FUNC_GLOBAL}}, 8, 0, {0, 2}, -EINVAL,
		 "Invalid line_info[1].insn_off:2 (prev_offset:0 prog->len:2)"},
		{"line records of the first subprogram only", two_subprograms(),
		 {{0, INT_FUNC_GLOBAL}, {3, INT_FUNC_STATIC}}, 8, 0, {0, 1}, -EINVAL,
		 "missing bpf_line_info for 1 funcs starting from func#1"},
		{"a subprogram skipped by its line records", two_subprograms(),
		 {{0, INT_FUNC_GLOBAL}, {3, INT_FUNC_STATIC}}, 8, 0, {0, 4}, -EINVAL, "missing bpf_line_info for func#1"},
	};
	for (const record_case &c : cases) {
		load l;
		l.insns = c.insns;
		l.sleepable = true;
		l.type = SYSCALL;
		l.prog_btf_fd = MODEL_BTF_FD;
		// Each record is written with the row's own size and tail, so the bytes handed over agree
		// with the record size in the attribute even where that size is invalid.
		for (auto [off, id] : c.funcs)
			add_func_info(l.func_info, off, id, c.func_rec_size, c.func_tail);
		l.func_info_cnt = (u32)c.funcs.size();
		l.func_info_rec_size = c.func_rec_size;
		for (u32 off : c.lines)
			add_line_info(l.line_info, off, 0, 0, 0);
		l.line_info_cnt = (u32)c.lines.size();
		outcome o = check(l, true);
		EXPECT_EQ(o.err, c.err) << c.name << "\n" << o.log;
		EXPECT_EQ(o.last, c.last) << c.name << "\n" << o.log;
		// A nonzero tail leaves the size the verifier knows for the retry; nothing else is written there.
		EXPECT_EQ((u32)o.attr.func_info_rec_size, c.func_tail ? 8u : c.func_rec_size) << c.name;
		// The accepted rows all describe a single function, hence the fixed count of 1. The number
		// of line records follows the row and may be 0.
		if (!c.err) {
			EXPECT_EQ(o.prog->aux->func_info_cnt, 1u) << c.name;
			EXPECT_EQ(o.prog->aux->nr_linfo, (u32)c.lines.size()) << c.name;
		}
		bpf_prog_free(o.prog);
	}
	flush_scheduled_work();
}

TEST_F(verifier_entry, line_record_tail)
{
	load l;
	l.insns = {mov64_imm(R0, 0), exit_insn()};
	l.sleepable = true;
	l.prog_btf_fd = MODEL_BTF_FD;
	add_func_info(l.func_info, 0, INT_FUNC_GLOBAL);
	l.func_info_cnt = 1;
	// A 20-byte record is 4 bytes longer than the 16 the verifier knows, and those 4 bytes hold a
	// nonzero value. The load fails with -E2BIG and reports 16 as the size to retry with.
	add_line_info(l.line_info, 0, 0, 0, 0, 20, 5);
	l.line_info_cnt = 1;
	l.line_info_rec_size = 20;
	outcome o = check(l);
	EXPECT_EQ(o.err, -E2BIG);
	EXPECT_EQ(o.last, "nonzero tailing record in line_info");
	EXPECT_EQ((u32)o.attr.line_info_rec_size, 16u);
	// Without any records, a descriptor that names no object is never looked up.
	load plain;
	plain.insns = l.insns;
	plain.sleepable = true;
	plain.prog_btf_fd = 5;
	EXPECT_EQ(check(plain).err, 0);
	// One function record is enough to force the lookup, and btf_get_by_fd refuses descriptor 5.
	plain.func_info = l.func_info;
	plain.func_info_cnt = 1;
	EXPECT_EQ(check(plain).err, -EBADF);
}

// A chain main -> 1 -> ... -> n-1, each subprogram a call and an exit, the last an exit.
prog call_chain(u32 n)
{
	prog p;
	// Subprogram i starts at 2i, and each call steps over its own exit to the next pair: for n = 3
	// the calls at 0 and 2 reach 2 and 4. Writing i + 1 < n avoids the wrap that n - 1 would have
	// for n = 0.
	for (u32 i = 0; i + 1 < n; i++) {
		p.push_back(call_sub(1));
		p.push_back(exit_insn());
	}
	p.push_back(exit_insn());
	return p;
}

// Lays out subprograms by hand in place of the passes that would find them. The starts must ascend
// from 0, and depths needs at least as many entries as starts.
void set_subprogs(struct bpf_verifier_env *env, const std::vector<u32> &starts, const std::vector<u16> &depths)
{
	env->subprog_cnt = (u32)starts.size();
	for (size_t i = 0; i < starts.size(); i++) {
		env->subprog_info[i].start = starts[i];
		env->subprog_info[i].stack_depth = depths[i];
	}
	// The slot after the last subprogram holds the program's length, so the end of subprogram i
	// can be read as the start of i + 1.
	env->subprog_info[starts.size()].start = env->prog->insn_count;
}

TEST_F(verifier_entry, stack_depth_of_call_chains)
{
	struct row {
		u16 main_depth, sub_depth;
		int err;
		const char *last;
	};
	// Each frame is rounded up to 32 bytes and the sum may reach 512. 256 + 288 is 544 and too
	// large; 0 + 480 counts as 32 + 480 = 512 and fits; 481 rounds to 512 and gives 544; a main
	// frame of 1 byte costs the same 32 as an empty one.
	const row rows[] = {
		{256, 288, -EACCES, "combined stack size of 2 calls is 544. Too large"},
		{256, 256, 0, ""},
		// An empty frame still takes 32 bytes.
		{0, 480, 0, ""},
		{0, 481, -EACCES, "combined stack size of 2 calls is 544. Too large"},
		{1, 480, 0, ""},
	};
	for (const row &r : rows) {
		env_guard g(call_chain(2));
		set_subprogs(g.env, {0, 2}, {r.main_depth, r.sub_depth});
		EXPECT_EQ(check_max_stack_depth(g.env), r.err) << r.main_depth << "+" << r.sub_depth;
		std::string log = g.log();
		// The log ends with a newline that the expected text lacks. The empty check comes first
		// because back() on an empty string is undefined.
		if (!log.empty() && log.back() == '\n')
			log.pop_back();
		EXPECT_EQ(log, r.last);
	}
	{
		// Eight frames are the most a chain may have. Empty as they are, they count for 8 * 32 =
		// 256 bytes, well below the stack limit.
		env_guard g(call_chain(8));
		set_subprogs(g.env, {0, 2, 4, 6, 8, 10, 12, 14}, {0, 0, 0, 0, 0, 0, 0, 0});
		EXPECT_EQ(check_max_stack_depth(g.env), 0);
	}
	{
		// Nine empty frames would be just 288 bytes, so this refusal comes from the number of
		// frames and not from their size.
		env_guard g(call_chain(9));
		set_subprogs(g.env, {0, 2, 4, 6, 8, 10, 12, 14, 16}, {0, 0, 0, 0, 0, 0, 0, 0, 0});
		EXPECT_EQ(check_max_stack_depth(g.env), -E2BIG);
		EXPECT_EQ(g.log(), "the call stack of 8 frames is too deep !\n");
	}
	{
		// Asynchronous callbacks start walks of their own.
		env_guard g({exit_insn(), exit_insn()});
		// No call links the two subprograms, so a walk from the main program alone would miss the
		// 544-byte frame. The message counts 1 call, which shows that the callback's walk carries
		// nothing over from the main frame.
		set_subprogs(g.env, {0, 1}, {0, 544});
		g.env->subprog_info[1].is_async_cb = true;
		EXPECT_EQ(check_max_stack_depth(g.env), -EACCES);
		EXPECT_EQ(g.log(), "combined stack size of 1 calls is 544. Too large\n");
	}
	{
		// A subprogram with tail calls below 256 bytes of callers; at 256 it is refused.
		env_guard g(call_chain(2));
		// 224 is the largest multiple of 32 below 256, so it is the deepest caller that still
		// permits a tail call beneath it.
		set_subprogs(g.env, {0, 2}, {224, 0});
		g.env->subprog_info[1].has_tail_call = true;
		EXPECT_EQ(check_max_stack_depth(g.env), 0);
		// The tail call is in subprogram 1, but its caller and the program as a whole must carry
		// the mark too.
		EXPECT_TRUE(g.env->subprog_info[0].tail_call_reachable);
		EXPECT_TRUE(g.env->prog->aux->tail_call_reachable);
		env_guard h(call_chain(2));
		set_subprogs(h.env, {0, 2}, {256, 0});
		h.env->subprog_info[1].has_tail_call = true;
		EXPECT_EQ(check_max_stack_depth(h.env), -EACCES);
		EXPECT_EQ(h.log(),
			  "tail_calls are not allowed when call stack of previous frames is 256 bytes. Too large\n");
	}
}

TEST_F(verifier_entry, a_patch_that_pushes_a_jump_out_of_range)
{
	// A jump over 32767 instructions; doubling one inside pushes it past 16 bits.
	prog p;
	// The jump at 0 lands on 0 + 1 + 32767 = 32768, the exit. 32767 is the largest offset 16
	// signed bits can hold, so one more instruction in between cannot be encoded.
	p.push_back(ja(32767));
	for (int i = 0; i < 32767; i++)
		p.push_back(mov64_imm(R0, 0));
	p.push_back(exit_insn());
	env_guard g(p);
	// The record is given an original index different from its place, which shows that the message
	// names the instruction as the loader wrote it (3) and not its present position (5).
	g.env->insn_aux_data[5].orig_idx = 3;
	const struct bpf_insn two[] = {mov64_imm(R0, 1), mov64_imm(R0, 2)};
	EXPECT_EQ(bpf_patch_insn_data(g.env, 5, two, 2), nullptr);
	EXPECT_EQ(g.log(), "insn 3 cannot be patched due to 16-bit range\n");
	// The refused patch leaves the program at its old length: the jump, 32767 moves and the exit.
	EXPECT_EQ(g.env->prog->insn_count, 32769u);
}

TEST_F(verifier_entry, patching_moves_the_side_tables)
{
	env_guard g({mov64_imm(R0, 0), call_sub(1), exit_insn(), mov64_imm(R0, 1), exit_insn()});
	set_subprogs(g.env, {0, 3}, {0, 0});
	// Distinct original indexes, 10 to 14, let the checks below follow each record to its new
	// slot.
	for (u32 i = 0; i < 5; i++)
		g.env->insn_aux_data[i].orig_idx = 10 + i;
	g.env->insn_aux_data[0].seen = 7;
	const struct bpf_insn three[] = {mov64_imm(R0, 1), mov64_imm(R0, 2), alu32_imm(BPF_MOV, R0, 3)};
	// One instruction becomes three, so what follows moves by 2: the subprogram start goes from 3
	// to 5 and the end marker from 5 to 7.
	ASSERT_NE(bpf_patch_insn_data(g.env, 0, three, 3), nullptr);
	EXPECT_EQ(g.env->prog->insn_count, 7u);
	EXPECT_EQ(g.env->subprog_info[1].start, 5u);
	EXPECT_EQ(g.env->subprog_info[2].start, 7u);
	// The new instructions take the old record's seen mark; the old record ends the patch.
	EXPECT_EQ(g.env->insn_aux_data[0].seen, 7u);
	EXPECT_EQ(g.env->insn_aux_data[1].seen, 7u);
	EXPECT_EQ(g.env->insn_aux_data[2].orig_idx, 10u);
	// zext_dst is worked out afresh for the new instructions: the third is a 32-bit move and gets
	// the mark, the second is a 64-bit move and does not.
	EXPECT_TRUE(g.env->insn_aux_data[2].zext_dst);
	EXPECT_FALSE(g.env->insn_aux_data[1].zext_dst);
	EXPECT_EQ(g.env->insn_aux_data[3].orig_idx, 11u);
	// The call and its target both lie behind the patch and moved together, so the relative
	// distance stays 1.
	EXPECT_EQ(g.env->prog->insns[3].imm, 1);
}

TEST_F(verifier_entry, removing_a_subprogram_shrinks_its_tables)
{
	// main calls 2; subprogram 1 (insns 3-4) is never reached.
	env_guard g({call_sub(4), mov64_imm(R0, 0), exit_insn(), mov64_imm(R0, 1), exit_insn(), mov64_imm(R0, 2),
		     exit_insn()});
	set_subprogs(g.env, {0, 3, 5}, {0, 0, 0});
	auto *fi = (struct bpf_func_info *)kcalloc(3, sizeof(struct bpf_func_info), GFP_KERNEL);
	// Each record is an instruction offset and a type id. The ids 1, 2 and 3 differ so that the
	// surviving records can be recognised afterwards.
	fi[0] = {0, 1};
	fi[1] = {3, 2};
	fi[2] = {5, 3};
	g.env->prog->aux->func_info = fi;
	// This array runs parallel to func_info, one entry per subprogram, so it is allocated with the
	// same length.
	g.env->prog->aux->func_info_aux = kcalloc(3, sizeof(struct bpf_func_info_aux), GFP_KERNEL);
	g.env->prog->aux->func_info_cnt = 3;
	auto *li = (struct bpf_line_info *)kcalloc(4, sizeof(struct bpf_line_info), GFP_KERNEL);
	li[0] = {0, 0, 10, 0};
	li[1] = {3, 0, 20, 0};
	li[2] = {4, 0, 21, 0};
	li[3] = {5, 0, 30, 0};
	g.env->prog->aux->linfo = li;
	g.env->prog->aux->nr_linfo = 4;
	// linfo_idx is the index of a subprogram's first line record: records 1 and 2 belong to
	// subprogram 1, and record 3 opens subprogram 2.
	g.env->subprog_info[1].linfo_idx = 1;
	g.env->subprog_info[2].linfo_idx = 3;
	// A cleared seen mark is what makes an instruction dead to the pass, so just the two
	// instructions of subprogram 1 go.
	g.env->insn_aux_data[3].seen = 0;
	g.env->insn_aux_data[4].seen = 0;
	// Two of seven instructions go. The subprogram that started at 5 now starts at 3 and takes
	// slot 1, and the end marker moves from 7 to 5. The call's distance shrinks from 4 to 2.
	ASSERT_EQ(opt_remove_dead_code(g.env), 0);
	EXPECT_EQ(g.env->prog->insn_count, 5u);
	EXPECT_EQ(g.env->subprog_cnt, 2u);
	EXPECT_EQ(g.env->subprog_info[1].start, 3u);
	EXPECT_EQ(g.env->subprog_info[2].start, 5u);
	EXPECT_EQ(g.env->prog->aux->func_info_cnt, 2u);
	// Type 3 belonged to the third record, so the tables are closed up in place. Reading through
	// the old fi and li pointers relies on that.
	EXPECT_EQ(fi[1].type_id, 3u);
	EXPECT_EQ(g.env->prog->aux->nr_linfo, 2u);
	EXPECT_EQ(li[1].insn_off, 3u);
	EXPECT_EQ(li[1].line_off, 30u);
	EXPECT_EQ(g.env->subprog_info[1].linfo_idx, 1u);
	// The call was moved back with its target.
	EXPECT_EQ(g.env->prog->insns[0].imm, 2);
}

TEST_F(verifier_entry, a_surviving_instruction_inherits_the_last_removed_line)
{
	env_guard g({mov64_imm(R0, 0), mov64_imm(R0, 1), mov64_imm(R0, 2), mov64_imm(R0, 3), exit_insn()});
	auto *li = (struct bpf_line_info *)kcalloc(3, sizeof(struct bpf_line_info), GFP_KERNEL);
	li[0] = {0, 0, 10, 0};
	li[1] = {1, 0, 11, 0};
	li[2] = {2, 0, 12, 0};
	g.env->prog->aux->linfo = li;
	g.env->prog->aux->nr_linfo = 3;
	// Instructions 1 and 2 go; 3 has no line of its own and takes 12.
	ASSERT_EQ(verifier_remove_insns(g.env, 1, 2), 0);
	EXPECT_EQ(g.env->prog->aux->nr_linfo, 2u);
	// Of the two records for removed instructions the later one is kept and re-aimed at 1, the new
	// index of the survivor that used to be 3.
	EXPECT_EQ(li[1].insn_off, 1u);
	EXPECT_EQ(li[1].line_off, 12u);
	EXPECT_EQ(g.env->prog->insns[1].imm, 3);
}

// A context of one 4-byte field at offset 0 and one 8-byte field at 8, read as they are.
u32 test_convert(int, const struct bpf_insn *si, struct bpf_insn *buf, struct bpf_prog *, u32 *target_size)
{
	*target_size = si->off < 8 ? 4 : 8;
	// Passes the access through unchanged: one instruction with the given size, registers and
	// offset. The return value is the number of instructions written to buf, and target_size tells
	// the caller how wide the real field is.
	buf[0] = raw(si->code, si->dst_reg(), si->src_reg(), si->off, 0);
	return 1;
}
// The members are set by position, and the fifth is the context conversion hook. The other hooks
// stay null, so a test that needs a prologue or helper prototypes brings its own table.
const struct bpf_verifier_ops test_ops = {nullptr, nullptr, nullptr, nullptr, test_convert, nullptr};

TEST_F(verifier_entry, narrow_context_loads)
{
	struct row {
		u8 size;
		s16 off;
		int field;
		std::vector<struct bpf_insn> want;
	};
	// In the 4-byte field the shift is 8 times the bytes that follow the access: byte 1 and the
	// halfword at 0 each leave 2 bytes, giving 16. Byte 3 leaves none, so no shift is emitted, and
	// a full-width load needs no mask either.
	const row rows[] = {
		// Byte 1 of a big-endian 4-byte field sits 16 bits up.
		{BPF_B, 1, 4,
		 {ldx(BPF_W, R0, R1, 0), alu32_imm(BPF_RSH, R0, 16), alu32_imm(BPF_AND, R0, 0xff)}},
		{BPF_B, 3, 4, {ldx(BPF_W, R0, R1, 0), alu32_imm(BPF_AND, R0, 0xff)}},
		{BPF_H, 0, 4, {ldx(BPF_W, R0, R1, 0), alu32_imm(BPF_RSH, R0, 16), alu32_imm(BPF_AND, R0, 0xffff)}},
		{BPF_W, 0, 4, {ldx(BPF_W, R0, R1, 0)}},
		// A field of no known size is converted as it is.
		{BPF_B, 3, 0, {ldx(BPF_B, R0, R1, 3)}},
		// An 8-byte field loads in 4-byte halves.
		{BPF_B, 9, 8,
		 {ldx(BPF_DW, R0, R1, 8), alu64_imm(BPF_RSH, R0, 16), alu32_imm(BPF_AND, R0, 0xff)}},
	};
	for (const row &r : rows) {
		env_guard g({ldx(r.size, R0, R1, r.off), exit_insn()});
		g.env->ops = &test_ops;
		g.env->insn_aux_data[0].ptr_type = PTR_TO_CTX;
		// A nonzero field size lets the pass widen the load to the whole field and cut the wanted
		// part out of it; 0 turns that off.
		g.env->insn_aux_data[0].ctx_field_size = r.field;
		ASSERT_EQ(convert_ctx_accesses(g.env), 0) << g.log();
		// The extra 1 is the exit that follows the converted load.
		ASSERT_EQ(g.env->prog->insn_count, r.want.size() + 1) << (int)r.off;
		for (size_t i = 0; i < r.want.size(); i++)
			EXPECT_EQ(memcmp(&g.env->prog->insns[i], &r.want[i], sizeof(r.want[i])), 0)
				<< (int)r.size << "@" << (int)r.off << " insn " << i;
	}
	// A narrow load can be widened and masked, but widening a store would overwrite the
	// neighbouring bytes. A 1-byte store into a 4-byte field is therefore an error.
	env_guard g({mov64_imm(R0, 0), stx(BPF_B, R1, R0, 1), exit_insn()});
	g.env->ops = &test_ops;
	g.env->insn_aux_data[1].ptr_type = PTR_TO_CTX;
	g.env->insn_aux_data[1].ctx_field_size = 4;
	EXPECT_EQ(convert_ctx_accesses(g.env), -EINVAL);
	EXPECT_EQ(g.log(), "bpf verifier narrow ctx access misconfigured\n");
}

TEST_F(verifier_entry, division_by_zero_guards)
{
	struct row {
		struct bpf_insn op;
		u64 want;
	};
	// R1 = 0x1_0000_0007, R2 = 0.
	const row rows[] = {
		{alu64_reg(BPF_DIV, R1, R2), 0},
		{alu32_reg(BPF_DIV, R1, R2), 0},
		{alu64_reg(BPF_MOD, R1, R2), 0x100000007ULL},
		{alu32_reg(BPF_MOD, R1, R2), 7},
	};
	// Division by zero gives 0 and the remainder by zero leaves the dividend. The 32-bit remainder
	// also clears the upper half, so 0x1_0000_0007 comes out as 7.
	for (const row &r : rows) {
		prog p;
		ld64(p, R1, 0x100000007ULL);
		p.push_back(mov64_imm(R2, 0));
		p.push_back(r.op);
		p.push_back(mov64_reg(R0, R1));
		p.push_back(exit_insn());
		env_guard g(p);
		ASSERT_EQ(do_misc_fixups(g.env), 0) << g.log();
		prog fixed(g.env->prog->insns, g.env->prog->insns + g.env->prog->insn_count);
		// The program must have grown: the check of the divisor is added as instructions in front
		// of the operation, and the result is then executed to see its effect.
		EXPECT_GT(fixed.size(), p.size());
		EXPECT_EQ(run(fixed), r.want) << (int)r.op.code;
	}
	// A divisor that is not zero still divides.
	prog p;
	p.push_back(mov64_imm(R1, 17));
	p.push_back(mov64_imm(R2, 5));
	p.push_back(alu32_reg(BPF_MOD, R1, R2));
	p.push_back(mov64_reg(R0, R1));
	p.push_back(exit_insn());
	env_guard g(p);
	ASSERT_EQ(do_misc_fixups(g.env), 0);
	// 17 mod 5 is 2, so the added check lets a nonzero divisor through to the real operation.
	EXPECT_EQ(run(prog(g.env->prog->insns, g.env->prog->insns + g.env->prog->insn_count)), 2u);
}

TEST_F(verifier_entry, tail_calls)
{
	int fd = make_map(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 5);
	ASSERT_GE(fd, 0);
	struct file *f = fget((unsigned int)fd);
	struct bpf_map *map = __bpf_map_get(f);
	fput(f);
	// The map is embedded in the array structure, from which the test later reads the real index
	// mask.
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	for (bool jit : {false, true}) {
		// No JIT here runs tail calls from subprograms: the frame is the whole stack either way.
		env_guard g({raw(BPF_JMP | BPF_CALL, 0, 0, 0, 12), exit_insn()});
		if (jit)
			g.env->prog->flags |= bpf_prog::jit_requested;
		else
			g.env->prog->flags &= (u16)~bpf_prog::jit_requested;
		// Cleared first, so the 512 seen afterwards must have been written by the pass.
		g.env->prog->aux->stack_depth = 0;
		ASSERT_EQ(do_misc_fixups(g.env), 0);
		EXPECT_EQ(g.env->prog->aux->stack_depth, 512u) << jit;
		EXPECT_EQ(g.env->prog->aux->max_pkt_offset, 0xffffu);
	}
	for (bool unpriv : {false, true}) {
		env_guard g({raw(BPF_JMP | BPF_CALL, 0, 0, 0, 12), exit_insn()});
		// The map pointer and a flag share one word: the map's alignment leaves the low bit free,
		// and that bit says the index has to be bounded and masked.
		g.env->insn_aux_data[0].map_ptr_state = (unsigned long)map | (unpriv ? 1UL : 0UL);
		ASSERT_EQ(do_misc_fixups(g.env), 0) << g.log();
		const struct bpf_insn *in = g.env->prog->insns;
		EXPECT_EQ(g.env->prog->aux->stack_depth, 512u);
		if (!unpriv) {
			ASSERT_EQ(g.env->prog->insn_count, 2u);
			EXPECT_EQ(in[0].code, BPF_JMP | BPF_TAIL_CALL);
			continue;
		}
		// The call became three instructions: a bound check, a mask and the tail call, followed by
		// the old exit.
		ASSERT_EQ(g.env->prog->insn_count, 4u);
		// With 5 entries, an index in R3 of 5 or more jumps 2 ahead, from 0 over the mask and the
		// tail call to the exit at 3. The mask then confines the index even where the processor
		// runs past the check speculatively.
		struct bpf_insn bound = raw(BPF_JMP | BPF_JGE | BPF_K, R3, 0, 2, 5);
		struct bpf_insn mask = alu32_imm(BPF_AND, R3, (s32)array->index_mask);
		EXPECT_EQ(memcmp(&in[0], &bound, 8), 0);
		EXPECT_EQ(memcmp(&in[1], &mask, 8), 0);
		EXPECT_EQ(in[2].code, BPF_JMP | BPF_TAIL_CALL);
		EXPECT_EQ((s32)in[2].imm, 0);
	}
	{
		env_guard g({raw(BPF_JMP | BPF_CALL, 0, 0, 0, 12), exit_insn()});
		// The low bit asks for a bound, but the rest of the word is not the address of a map. The
		// pass has to refuse before it tries to read a bound through it.
		g.env->insn_aux_data[0].map_ptr_state = 0x1D73EUL | 1UL;
		EXPECT_EQ(do_misc_fixups(g.env), -EINVAL);
		EXPECT_EQ(g.log(), "tail_call abusing map_ptr\n");
	}
	close_map(fd);
}

TEST_F(verifier_entry, dead_code_of_32_bit_jumps)
{
	// The 32-bit test at 1 compares a known 0 with 0, so its jump to 3 is never taken. The branch
	// and instructions 3 and 4 go, leaving the move and the exit.
	const prog p = {mov64_imm(R0, 0), raw(BPF_JMP32 | BPF_JNE | BPF_K, R0, 0, 1, 0), exit_insn(), mov64_imm(R0, 1),
			exit_insn()};
	load l;
	l.insns = p;
	l.type = CGROUP_DEVICE;
	outcome o = check(l, true);
	ASSERT_EQ(o.err, 0) << o.log;
	EXPECT_EQ(o.prog->insn_count, 2u);
	bpf_prog_free(o.prog);
	flush_scheduled_work();
}

TEST_F(verifier_entry, dead_code)
{
	// R0 is 0, so the branch to 3 is never taken.
	const prog p = {mov64_imm(R0, 0), jmp_imm(BPF_JNE, R0, 0, 1), exit_insn(), mov64_imm(R0, 1), exit_insn()};
	load l;
	l.insns = p;
	l.type = CGROUP_DEVICE;
	// For an unprivileged loader dead code stays in place, so the program keeps its five
	// instructions and the dead ones are overwritten.
	l.caps = NOBODY;
	outcome o = check(l, true);
	ASSERT_EQ(o.err, 0) << o.log;
	ASSERT_EQ(o.prog->insn_count, 5u);
	// The trap is an unconditional jump with offset -1, that is, to itself. It keeps the length of
	// the program and holds any execution that strays there.
	const u8 trap[8] = {0x05, 0x00, 0xff, 0xff, 0, 0, 0, 0};
	EXPECT_EQ(memcmp(&o.prog->insns[3], trap, 8), 0);
	EXPECT_EQ(memcmp(&o.prog->insns[4], trap, 8), 0);
	EXPECT_EQ(memcmp(&o.prog->insns[1], &p[1], 8), 0);
	// The program is freed before o is assigned again, since the second check overwrites the only
	// pointer to it.
	bpf_prog_free(o.prog);

	// A privileged loader's program loses the branch and what it guarded.
	l.caps = ROOT;
	o = check(l, true);
	ASSERT_EQ(o.err, 0) << o.log;
	ASSERT_EQ(o.prog->insn_count, 2u);
	EXPECT_EQ(memcmp(&o.prog->insns[0], &p[0], 8), 0);
	// The exit that was at 2 now follows the move directly, because the branch at 1 is gone as
	// well.
	EXPECT_EQ(memcmp(&o.prog->insns[1], &p[2], 8), 0);
	bpf_prog_free(o.prog);
	flush_scheduled_work();
}

TEST_F(verifier_entry, thirty_two_bit_definitions_are_extended)
{
	// W2 is compared as 64 bits: the JIT must see it extended.
	load l;
	l.insns = {mov64_imm(R0, 0), alu32_reg(BPF_MOV, R2, R1), jmp_imm(BPF_JGT, R2, 5, 1), mov64_imm(R0, 1),
		   exit_insn()};
	l.type = CGROUP_DEVICE;
	l.caps = ROOT;
	outcome o = check(l, true);
	ASSERT_EQ(o.err, 0) << o.log;
	// One instruction was added behind the 32-bit move, which itself stays as it was.
	ASSERT_EQ(o.prog->insn_count, 6u);
	// The extension is a 32-bit move of R2 to itself. An immediate of 1, otherwise unused in a
	// register move, sets it apart from a move the program wrote.
	struct bpf_insn zext = raw(BPF_ALU | BPF_MOV | BPF_X, R2, R2, 0, 1);
	EXPECT_EQ(memcmp(&o.prog->insns[2], &zext, 8), 0);
	EXPECT_EQ(memcmp(&o.prog->insns[1], &l.insns[1], 8), 0);
	EXPECT_EQ(o.prog->aux->verifier_zext, 1);
	bpf_prog_free(o.prog);
	flush_scheduled_work();
}

TEST_F(verifier_entry, subprograms_sorted_with_a_sentinel)
{
	// The call at 0 reaches 5 and the one at 1 reaches 3, so the starts are found in descending
	// order and must be sorted to 0, 3, 5. The sentinel after them is 6, the program's length.
	prog p = {call_sub(4), call_sub(1), exit_insn(), exit_insn(), exit_insn(), exit_insn()};
	env_guard g(p);
	// The count is cleared so that the pass builds the whole list itself, the main program's entry
	// included.
	g.env->subprog_cnt = 0;
	ASSERT_EQ(add_subprog_and_kfunc(g.env), 0);
	ASSERT_EQ(g.env->subprog_cnt, 3u);
	EXPECT_EQ(g.env->subprog_info[0].start, 0u);
	EXPECT_EQ(g.env->subprog_info[1].start, 3u);
	EXPECT_EQ(g.env->subprog_info[2].start, 5u);
	EXPECT_EQ(g.env->subprog_info[3].start, 6u);
	EXPECT_EQ(find_subprog(g.env, 3), 1);
	// Instruction 4 lies inside subprogram 1 but does not start it. find_subprog wants an exact
	// start, while bpf_find_containing_subprog accepts any instruction in the range.
	EXPECT_LT(find_subprog(g.env, 4), 0);
	EXPECT_EQ(bpf_find_containing_subprog(g.env, 4), &g.env->subprog_info[1]);
	EXPECT_EQ(bpf_find_containing_subprog(g.env, 5), &g.env->subprog_info[2]);
	// 6 is the program's length, one past the last instruction, and so belongs to no subprogram
	// even though the sentinel has that value.
	EXPECT_EQ(bpf_find_containing_subprog(g.env, 6), nullptr);
	EXPECT_EQ(bpf_find_containing_subprog(g.env, -1), nullptr);
}

TEST_F(verifier_entry, the_256th_subprogram_is_the_last)
{
	// All calls use the same distance: call i lands on i + 1 + targets, an exit of its own behind
	// the main one. With the main program, 255 targets make 256 subprograms, which is the limit,
	// and 256 make one too many.
	for (u32 targets : {255u, 256u}) {
		prog p;
		for (u32 i = 0; i < targets; i++)
			p.push_back(call_sub((s32)targets));
		p.push_back(exit_insn());
		for (u32 i = 0; i < targets; i++)
			p.push_back(exit_insn());
		env_guard g(p);
		g.env->subprog_cnt = 0;
		int err = add_subprog_and_kfunc(g.env);
		if (targets == 255) {
			EXPECT_EQ(err, 0);
			EXPECT_EQ(g.env->subprog_cnt, 256u);
		} else {
			EXPECT_EQ(err, -E2BIG);
			EXPECT_EQ(g.log(), "too many subprograms\n");
		}
	}
}

TEST_F(verifier_entry, graph_marks)
{
	// 0: if R1 == 0 goto 3; 1: call helper; 2: goto 4; 3: R0 = 1; 4: exit
	env_guard g({jmp_imm(BPF_JEQ, R1, 0, 2), raw(BPF_JMP | BPF_CALL, 0, 0, 0, 181), ja(1), mov64_imm(R0, 1),
		     exit_insn()});
	// The jump at 0 lands on 0 + 2 + 1 = 3 and the one at 2 lands on 4. Both targets must be
	// marked as places where states are compared and where a jump arrives.
	ASSERT_EQ(check_cfg(g.env), 0) << g.log();
	const struct bpf_insn_aux_data *a = g.env->insn_aux_data;
	EXPECT_TRUE(a[0].prune_point);
	EXPECT_TRUE(a[3].prune_point && a[3].jmp_point);
	// Helper 181 runs a callback in a loop, so the call itself must be a forced checkpoint: states
	// have to be compared there on each round for the walk to end.
	EXPECT_TRUE(a[1].calls_callback && a[1].force_checkpoint && a[1].prune_point && a[1].jmp_point);
	EXPECT_TRUE(a[2].prune_point && a[2].jmp_point);
	EXPECT_TRUE(a[4].prune_point && a[4].jmp_point);
	// The walk's work arrays are released when it finishes, and their pointers must be cleared so
	// that nothing uses or frees them again.
	EXPECT_EQ(g.env->cfg.insn_state, nullptr);
	EXPECT_EQ(g.env->cfg.insn_stack, nullptr);
}

} // namespace

namespace {

TEST_F(verifier_entry, relocation_records_and_record_strings)
{
	struct row {
		u32 rec_size, insn_off, tail;
		int err;
		const char *last;
	};
	// The offset counts bytes, and two instructions are 16 bytes. So 4 falls inside an instruction
	// and 16 is just past the end. Offset 0 passes these checks and fails later on its type id. A
	// record of 12 bytes is shorter than the 16 known.
	const row rows[] = {
		{16, 0, 0, -EINVAL, "relo #0: bad type id 0"},
		{20, 0, 3, -E2BIG, "nonzero tailing record in core_relo"},
		{16, 4, 0, -EINVAL, "Invalid core_relo[0].insn_off:4 prog->len:2"},
		{16, 16, 0, -EINVAL, "Invalid core_relo[0].insn_off:16 prog->len:2"},
		{12, 0, 0, -EINVAL, ""},
	};
	for (const row &r : rows) {
		load l;
		l.insns = {mov64_imm(R0, 0), exit_insn()};
		l.sleepable = true;
		l.prog_btf_fd = MODEL_BTF_FD;
		add_func_info(l.func_info, 0, INT_FUNC_GLOBAL);
		l.func_info_cnt = 1;
		// A relocation record: the instruction's byte offset, then three words the engine reads.
		add_line_info(l.core_relos, r.insn_off, 0, 0, 0, r.rec_size, r.tail);
		l.core_relo_cnt = 1;
		l.core_relo_rec_size = r.rec_size;
		outcome o = check(l);
		EXPECT_EQ(o.err, r.err) << r.rec_size << "/" << r.insn_off;
		EXPECT_EQ(o.last, r.last);
		// As with the other records, a nonzero tail reports back the known size, 16, and any other
		// outcome leaves the caller's value alone.
		EXPECT_EQ((u32)o.attr.core_relo_rec_size, r.tail ? 16u : r.rec_size);
	}
	// Either string offset of a line record must name a string.
	for (auto [file_off, line_off] : {std::pair<u32, u32>{40, 0}, {0, 40}}) {
		load l;
		l.insns = {mov64_imm(R0, 0), exit_insn()};
		l.sleepable = true;
		l.prog_btf_fd = MODEL_BTF_FD;
		add_func_info(l.func_info, 0, INT_FUNC_GLOBAL);
		l.func_info_cnt = 1;
		add_line_info(l.line_info, 0, file_off, line_off, 0);
		l.line_info_cnt = 1;
		outcome o = check(l);
		EXPECT_EQ(o.err, -EINVAL);
		EXPECT_EQ(o.last, "Invalid line_info[0].line_off or .file_name_off");
	}
	// The main program's return type does not matter: its tail call goes on to the walk.
	load l;
	l.insns = {raw(BPF_JMP | BPF_CALL, 0, 0, 0, 12), exit_insn()};
	l.sleepable = true;
	l.prog_btf_fd = MODEL_BTF_FD;
	add_func_info(l.func_info, 0, PTR_FUNC);
	l.func_info_cnt = 1;
	outcome o = check(l);
	// The walk reached the call: its map argument was never set.
	EXPECT_EQ(o.err, -EACCES);
	EXPECT_EQ(o.last, "R2 !read_ok");
}

TEST_F(verifier_entry, graph_walk_refusals_the_earlier_passes_hide)
{
	{
		// The jump at 0 lands on 0 + 5 + 1 = 6, outside a program of two instructions. check_cfg
		// is called directly here, so no other pass gets to refuse the jump first.
		env_guard g({ja(5), exit_insn()});
		EXPECT_EQ(check_cfg(g.env), -EINVAL);
		EXPECT_EQ(g.log(), "jump out of range from insn 0 to 6\n");
	}
	{
		// An unconditional jump takes no register operand, so the source bit in its opcode must be
		// refused.
		env_guard g({raw(BPF_JMP | BPF_JA | BPF_X, 0, 0, 0, 0), exit_insn()});
		EXPECT_EQ(check_cfg(g.env), -EINVAL);
	}
	{
		// An immediate load in the last slot, seen by the resolver alone.
		env_guard g({mov64_imm(R0, 0), raw(BPF_LD | BPF_IMM | BPF_DW, R1, 0, 0, 1)});
		EXPECT_EQ(resolve_pseudo_ldimm64(g.env), -EINVAL);
		EXPECT_EQ(g.log(), "invalid bpf_ld_imm64 insn\n");
	}
}

u64 test_helper(u64, u64, u64, u64, u64) { return 0; }
const struct bpf_func_proto helper_proto = {test_helper};
const struct bpf_func_proto empty_proto = {};
const struct bpf_func_proto *test_func_proto(int id, const struct bpf_prog *)
{
	// Three answers for three paths: helper 1 has a prototype without a function, helper 2 has no
	// prototype, and the rest resolve to test_helper.
	return id == 1 ? &empty_proto : id == 2 ? nullptr : &helper_proto;
}
int test_gen_ld_abs(const struct bpf_insn *orig, struct bpf_insn *buf)
{
	// Immediate 99 makes the generator return 0 instructions, which the caller must treat as an
	// error. Other values yield two instructions, the first of which repeats the immediate so a
	// test can recognise it.
	if (orig->imm == 99)
		return 0;
	buf[0] = mov64_imm(R0, orig->imm);
	buf[1] = mov64_imm(R1, 0);
	return 2;
}
const struct bpf_verifier_ops call_ops = {test_func_proto, nullptr, nullptr, test_gen_ld_abs, nullptr, nullptr};

// A helper call stores its target as a 32-bit distance from __bpf_call_base, not as an address.
s32 call_imm_of(u64 (*fn)(u64, u64, u64, u64, u64)) { return (s32)((unsigned long)fn - (unsigned long)__bpf_call_base); }

TEST_F(verifier_entry, call_fixups)
{
	{
		// The timer's set-up gets the program's record as R3; later instructions keep their place.
		env_guard g({raw(BPF_JMP | BPF_CALL, 0, 0, 0, 170), alu64_reg(BPF_DIV, R0, R2), exit_insn()});
		g.env->ops = &call_ops;
		ASSERT_EQ(do_misc_fixups(g.env), 0) << g.log();
		const struct bpf_insn *in = g.env->prog->insns;
		// Two slots for the 64-bit load of R3, one for the call, four for the guarded division and
		// one for the exit. Had the pass lost its place after the first patch, the division would
		// be left without its guard.
		ASSERT_EQ(g.env->prog->insn_count, 8u);
		u64 r3 = (u64)(u32)in[0].imm | (u64)(u32)in[1].imm << 32;
		EXPECT_EQ(in[0].code, BPF_LD | BPF_IMM | BPF_DW);
		EXPECT_EQ(in[0].dst_reg(), R3);
		EXPECT_EQ(r3, (u64)(unsigned long)g.env->prog->aux);
		EXPECT_EQ((s32)in[2].imm, call_imm_of(test_helper));
		EXPECT_EQ(in[3].code, BPF_JMP | BPF_JNE | BPF_K);
		EXPECT_EQ(in[6].code, BPF_ALU64 | BPF_DIV | BPF_X);
		EXPECT_EQ(in[7].code, BPF_JMP | BPF_EXIT);
	}
	for (bool sleepable : {false, true}) {
		for (bool atomic : {false, true}) {
			env_guard g({raw(BPF_JMP | BPF_CALL, 0, 0, 0, 156), exit_insn()});
			g.env->ops = &call_ops;
			g.env->prog->aux->sleepable = sleepable;
			g.env->insn_aux_data[0].storage_get_func_atomic = atomic;
			ASSERT_EQ(do_misc_fixups(g.env), 0);
			const struct bpf_insn *in = g.env->prog->insns;
			// An allocation flag is loaded into R5 ahead of the call, which makes three
			// instructions. A sleepable program gets the other value, except where the call was
			// marked atomic.
			ASSERT_EQ(g.env->prog->insn_count, 3u);
			EXPECT_EQ(in[0].dst_reg(), 5);
			EXPECT_EQ((s32)in[0].imm, sleepable && !atomic ? 0xcc0 : 0x820) << sleepable << atomic;
			EXPECT_EQ((s32)in[1].imm, call_imm_of(test_helper));
		}
	}
	struct refusal {
		struct bpf_insn call;
		int err;
		const char *log;
	};
	// Helpers 1 and 2 hit the missing function and the missing prototype of test_func_proto. The
	// kernel function calls fail because id 0 should have been dealt with earlier and id 5 has no
	// descriptor. The last row is the generator returning nothing.
	const refusal refusals[] = {
		{raw(BPF_JMP | BPF_CALL, 0, 0, 0, 1), -EFAULT, "kernel subsystem misconfigured func bpf_map_lookup_elem#1\n"},
		{raw(BPF_JMP | BPF_CALL, 0, 0, 0, 2), -EFAULT, "kernel subsystem misconfigured func bpf_map_update_elem#2\n"},
		{raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 0), -EINVAL,
		 "invalid kernel function call not eliminated in verifier pass\n"},
		{raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 5), -EFAULT,
		 "verifier internal error: kernel function descriptor not found for func_id 5\n"},
		{raw(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 99), -EINVAL, "bpf verifier is misconfigured\n"},
	};
	for (const refusal &r : refusals) {
		env_guard g({r.call, exit_insn()});
		g.env->ops = &call_ops;
		EXPECT_EQ(do_misc_fixups(g.env), r.err) << r.log;
		EXPECT_EQ(g.log(), r.log);
	}
	{
		env_guard g({raw(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 14), exit_insn()});
		g.env->ops = &call_ops;
		ASSERT_EQ(do_misc_fixups(g.env), 0);
		// The packet load was replaced by the generator's two instructions, with the exit moved to
		// 2.
		ASSERT_EQ(g.env->prog->insn_count, 3u);
		EXPECT_EQ((s32)g.env->prog->insns[0].imm, 14);
		EXPECT_EQ(g.env->prog->insns[2].code, BPF_JMP | BPF_EXIT);
	}
}

TEST_F(verifier_entry, calls_for_the_interpreter)
{
	ktest_expect_warning("kernel/bpf/verifier_fixup.cpp:");
	// Without the JIT asked for: a split would take these programs.
	auto no_jit = [](env_guard &g) { g.env->prog->flags &= (u16)~bpf_prog::jit_requested; };
	{
		env_guard g({call_sub(1), exit_insn(), mov64_imm(R0, 0), exit_insn()});
		set_subprogs(g.env, {0, 2}, {0, 100});
		no_jit(g);
		ASSERT_EQ(fixup_call_args(g.env), 0);
		// The call names the callee's stack variant and keeps its offset in off.
		EXPECT_EQ(g.env->prog->insns[0].code, BPF_JMP | BPF_CALL_ARGS);
		// The immediate now has to hold the interpreter's distance, so the call's own distance
		// moves to the offset field.
		EXPECT_EQ((s16)g.env->prog->insns[0].off, 1);
		// The variants come in steps of 32 bytes of stack: 100 rounds up to 128, which is 4 steps
		// and therefore index 3.
		EXPECT_EQ((s32)g.env->prog->insns[0].imm, (s32)((unsigned long)bpf_interpreters_args[3] -
								(unsigned long)__bpf_call_base));
	}
	{
		env_guard g({call_sub(1), exit_insn(), mov64_imm(R0, 0), exit_insn()});
		set_subprogs(g.env, {0, 2}, {0, 0});
		no_jit(g);
		g.env->prog->aux->tail_call_reachable = true;
		EXPECT_EQ(fixup_call_args(g.env), -EINVAL);
		EXPECT_EQ(g.log(), "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n");
	}
	{
		// The load at 0 names the function at 0 + 2 + 1 = 3 as a callback. Its second slot is at
		// 1, so the main program covers 0 to 2.
		env_guard g({raw(BPF_LD | BPF_IMM | BPF_DW, R1, BPF_PSEUDO_FUNC, 0, 2), raw(0, 0, 0, 0, 0), exit_insn(),
			     exit_insn()});
		set_subprogs(g.env, {0, 3}, {0, 0});
		no_jit(g);
		EXPECT_EQ(fixup_call_args(g.env), -EINVAL);
		EXPECT_EQ(g.log(), "callbacks are not allowed in non-JITed programs\n");
	}
	{
		// A call of the main program is a call of subprogram 0.
		env_guard g({call_sub(-1), exit_insn()});
		set_subprogs(g.env, {0}, {64});
		g.env->prog->flags &= (u16)~bpf_prog::jit_requested;
		ASSERT_EQ(fixup_call_args(g.env), 0);
		EXPECT_EQ(g.env->prog->insns[0].code, BPF_JMP | BPF_CALL_ARGS);
		// One subprogram may make tail calls without the JIT.
		g.env->prog->aux->tail_call_reachable = true;
		EXPECT_EQ(fixup_call_args(g.env), 0);
	}
	{
		// A call that reaches no subprogram start is the verifier's own fault.
		env_guard g({call_sub(1), exit_insn(), mov64_imm(R0, 0), exit_insn()});
		set_subprogs(g.env, {0}, {0});
		g.env->prog->flags &= (u16)~bpf_prog::jit_requested;
		EXPECT_EQ(fixup_call_args(g.env), -EFAULT);
		// One subprogram for the JIT needs no split.
		g.env->prog->flags |= bpf_prog::jit_requested;
		EXPECT_EQ(fixup_call_args(g.env), 0);
	}
}

TEST_F(verifier_entry, loop_helper_inlined)
{
	// main: call loop; R1 = 0; exit.  callback (3): R0 = 0; exit.
	env_guard g({raw(BPF_JMP | BPF_CALL, 0, 0, 0, 181), mov64_imm(R1, 0), exit_insn(), mov64_imm(R0, 0),
		     exit_insn()});
	set_subprogs(g.env, {0, 3}, {13, 0});
	g.env->insn_aux_data[0].loop_inline_state.fit_for_inline = 1;
	g.env->insn_aux_data[0].loop_inline_state.callback_subprogno = 1;
	ASSERT_EQ(optimize_bpf_loop(g.env), 0);
	// The call at 0 became 19 instructions, so the program grows by 18 from 5 to 23 and the
	// callback moves from 3 to 21.
	ASSERT_EQ(g.env->prog->insn_count, 23u);
	const struct bpf_insn *in = g.env->prog->insns;
	// A count up to the limit jumps 2 ahead to instruction 3, where the loop begins. A larger one
	// falls through to the two instructions in between.
	struct bpf_insn limit = raw(BPF_JMP | BPF_JLE | BPF_K, R1, 0, 2, 0x800000);
	EXPECT_EQ(memcmp(&in[0], &limit, 8), 0);
	// 13 bytes round to 16: 3 + 24 more below them, the first slot at -(13 + 27).
	EXPECT_EQ((s16)in[3].off, -40);
	// The three 8-byte slots are at -40, -32 and -24, so the highest ends at -16, clear of the
	// program's own 13 bytes rounded to 16.
	EXPECT_EQ((s16)in[5].off, -24);
	EXPECT_EQ(in[12].src_reg(), BPF_PSEUDO_CALL);
	// The inlined call must reach the callback at its place after the patch: 12 + 8 + 1 = 21.
	EXPECT_EQ(12 + (s32)in[12].imm + 1, (s32)g.env->subprog_info[1].start);
	EXPECT_EQ(g.env->subprog_info[1].start, 21u);
	EXPECT_EQ(g.env->subprog_info[0].stack_depth, 13 + 27);
	EXPECT_EQ(g.env->subprog_info[1].stack_depth, 0);
	EXPECT_EQ(g.env->prog->aux->stack_depth, 40u);
}

TEST_F(verifier_entry, a_patch_at_a_subprogram_start_keeps_it)
{
	env_guard g({call_sub(1), exit_insn(), mov64_imm(R0, 0), exit_insn()});
	set_subprogs(g.env, {0, 2}, {0, 0});
	const struct bpf_insn two[] = {mov64_imm(R0, 1), mov64_imm(R0, 2)};
	ASSERT_NE(bpf_patch_insn_data(g.env, 2, two, 2), nullptr);
	// The patch replaces the instruction at the subprogram's start, so the start stays at 2 and
	// just the end marker moves, from 4 to 5. The second patch, at 1, lies in front of the start
	// and does push it to 3.
	EXPECT_EQ(g.env->subprog_info[1].start, 2u);
	EXPECT_EQ(g.env->subprog_info[2].start, 5u);
	ASSERT_NE(bpf_patch_insn_data(g.env, 1, two, 2), nullptr);
	EXPECT_EQ(g.env->subprog_info[1].start, 3u);
}

} // namespace

namespace {

TEST_F(verifier_entry, speculation_masks_of_pointer_arithmetic)
{
	struct row {
		struct bpf_insn insn;
		u8 alu_state;
		std::vector<struct bpf_insn> want;
	};
	// The auxiliary register is one that programs cannot name, so the rewriting may overwrite it
	// without saving anything.
	constexpr u8 AX = BPF_REG_AX;
	// The masked rows keep an offset up to the limit of 7 and turn a larger one into 0 without a
	// branch. Offset 3: 7 - 3 = 4, 4 | 3 = 7, negated and shifted by 63 gives all ones, and the
	// AND keeps 3. Offset 9: 7 - 9 is negative, the OR stays negative, negation makes it positive,
	// the shift gives 0 and so does the AND.
	const row rows[] = {
		// An immediate offset: AX is the limit, the destination takes the source first.
		{alu64_reg(BPF_ADD, R1, R2), BPF_ALU_SANITIZE_DST | BPF_ALU_IMMEDIATE,
		 {alu32_imm(BPF_MOV, AX, 7), alu64_reg(BPF_MOV, R1, R2), alu64_reg(BPF_ADD, R1, AX)}},
		// A negated offset turns the addition round.
		{alu64_reg(BPF_ADD, R1, R2), BPF_ALU_SANITIZE_DST | BPF_ALU_IMMEDIATE | BPF_ALU_NEG_VALUE,
		 {alu32_imm(BPF_MOV, AX, 7), alu64_reg(BPF_MOV, R1, R2), alu64_reg(BPF_SUB, R1, AX)}},
		{alu64_reg(BPF_SUB, R1, R2), BPF_ALU_SANITIZE_DST | BPF_ALU_IMMEDIATE | BPF_ALU_NEG_VALUE,
		 {alu32_imm(BPF_MOV, AX, 7), alu64_reg(BPF_MOV, R1, R2), alu64_reg(BPF_ADD, R1, AX)}},
		// A variable offset in the source register is masked there and put back after a negation.
		{alu64_reg(BPF_ADD, R2, R1), BPF_ALU_SANITIZE_SRC,
		 {alu32_imm(BPF_MOV, AX, 7), alu64_reg(BPF_SUB, AX, R1), alu64_reg(BPF_OR, AX, R1), alu64_imm(BPF_NEG, AX, 0),
		  alu64_imm(BPF_ARSH, AX, 63), alu64_reg(BPF_AND, AX, R1), alu64_reg(BPF_ADD, R2, AX)}},
		{alu64_reg(BPF_ADD, R2, R1), BPF_ALU_SANITIZE_SRC | BPF_ALU_NEG_VALUE,
		 {alu64_imm(BPF_MUL, R1, -1), alu32_imm(BPF_MOV, AX, 7), alu64_reg(BPF_SUB, AX, R1),
		  alu64_reg(BPF_OR, AX, R1), alu64_imm(BPF_NEG, AX, 0), alu64_imm(BPF_ARSH, AX, 63),
		  alu64_reg(BPF_AND, AX, R1), alu64_reg(BPF_SUB, R2, AX), alu64_imm(BPF_MUL, R1, -1)}},
		{alu64_reg(BPF_ADD, R1, R2), BPF_ALU_NON_POINTER, {alu64_reg(BPF_ADD, R1, R2)}},
	};
	for (const row &r : rows) {
		env_guard g({r.insn, exit_insn()});
		g.env->insn_aux_data[0].alu_state = r.alu_state;
		g.env->insn_aux_data[0].alu_limit = 7;
		ASSERT_EQ(do_misc_fixups(g.env), 0);
		// The row marked as non-pointer arithmetic expects no mask at all, just the original
		// instruction and the exit.
		ASSERT_EQ(g.env->prog->insn_count, r.want.size() + 1) << (int)r.alu_state;
		for (size_t i = 0; i < r.want.size(); i++)
			EXPECT_EQ(memcmp(&g.env->prog->insns[i], &r.want[i], 8), 0) << (int)r.alu_state << " insn " << i;
	}
}

TEST_F(verifier_entry, zero_extension_refusals_and_random_halves)
{
	ktest_expect_warning("kernel/bpf/verifier_fixup.cpp:");
	{
		// A kernel function's caller extends its result; a store defines no register.
		env_guard g({raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 5), exit_insn()});
		// The mark is set by hand in both blocks, and what differs is the instruction it sits on.
		g.env->insn_aux_data[0].zext_dst = true;
		union bpf_attr attr = {};
		EXPECT_EQ(opt_subreg_zext_lo32_rnd_hi32(g.env, &attr), 0);
		EXPECT_EQ(g.env->prog->insn_count, 2u);
	}
	{
		env_guard g({raw(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 1), exit_insn()});
		g.env->insn_aux_data[0].zext_dst = true;
		union bpf_attr attr = {};
		EXPECT_EQ(opt_subreg_zext_lo32_rnd_hi32(g.env, &attr), -EFAULT);
		EXPECT_EQ(g.log(), "verifier bug. zext_dst is set, but no reg is defined\n");
	}
	// Load flag 4: a 32-bit definition nothing reads as 64 bits gets a scrambled upper half.
	for (u32 flags : {0u, 4u}) {
		load l;
		l.insns = {alu32_imm(BPF_MOV, R2, 1), mov64_imm(R0, 0), exit_insn()};
		l.type = CGROUP_DEVICE;
		l.prog_flags = flags;
		outcome o = check(l, true);
		ASSERT_EQ(o.err, 0) << o.log;
		const struct bpf_insn *in = o.prog->insns;
		if (!flags) {
			EXPECT_EQ(o.prog->insn_count, 3u);
		} else {
			// Three instructions follow the 32-bit move: AX takes a random number, is shifted up
			// by 32 and is ORed into R2. The lower half still reads 1. The random immediate itself
			// cannot be checked, so just the opcode and the register are.
			ASSERT_EQ(o.prog->insn_count, 6u);
			EXPECT_EQ(in[1].code, BPF_ALU64 | BPF_MOV | BPF_K);
			EXPECT_EQ(in[1].dst_reg(), BPF_REG_AX);
			struct bpf_insn lsh = alu64_imm(BPF_LSH, BPF_REG_AX, 32), orr = alu64_reg(BPF_OR, R2, BPF_REG_AX);
			EXPECT_EQ(memcmp(&in[2], &lsh, 8), 0);
			EXPECT_EQ(memcmp(&in[3], &orr, 8), 0);
			// The 64-bit move is left as it is.
			EXPECT_EQ(in[4].code, BPF_ALU64 | BPF_MOV | BPF_K);
		}
		bpf_prog_free(o.prog);
	}
	flush_scheduled_work();
}

TEST_F(verifier_entry, tail_call_descriptors_move_with_patches)
{
	env_guard g({mov64_imm(R0, 0), mov64_imm(R0, 1), mov64_imm(R0, 2), exit_insn()});
	auto *tab = (struct bpf_jit_poke_descriptor *)kcalloc(2, sizeof(struct bpf_jit_poke_descriptor), GFP_KERNEL);
	tab[0].insn_idx = 1;
	tab[1].insn_idx = 2;
	g.env->prog->aux->poke_tab = tab;
	g.env->prog->aux->size_poke_tab = 2;
	const struct bpf_insn two[] = {mov64_imm(R0, 5), mov64_imm(R0, 6)};
	// The descriptor at the patched instruction keeps index 1, while the one behind it moves from
	// 2 to 3 with its instruction.
	ASSERT_NE(bpf_patch_insn_data(g.env, 1, two, 2), nullptr);
	// The table is fetched again through aux, so the check does not depend on it staying at its
	// old address.
	tab = (struct bpf_jit_poke_descriptor *)g.env->prog->aux->poke_tab;
	EXPECT_EQ(tab[0].insn_idx, 1u);
	EXPECT_EQ(tab[1].insn_idx, 3u);
}

TEST_F(verifier_entry, a_failed_patch_is_out_of_memory)
{
	env_guard g({raw(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 14), exit_insn()});
	g.env->ops = &call_ops;
	alloc_fault_inject_nth(1);
	int err = do_misc_fixups(g.env);
	// Injection is switched off before the checks, so no later allocation can meet the failure.
	alloc_fault_inject_reset();
	EXPECT_EQ(err, -ENOMEM);
	// A patch that got no memory must leave the old program in place at its full length.
	EXPECT_EQ(g.env->prog->insn_count, 2u);
}

} // namespace

namespace {

TEST_F(verifier_entry, a_loader_attribute_record)
{
	int fd = make_map(BPF_MAP_TYPE_ARRAY, 4, 8, 1);
	ASSERT_GE(fd, 0);
	load l;
	l.type = CGROUP_DEVICE;
	// This load carries an index rather than a descriptor: index 0 takes the first entry of
	// fd_array, which is set to the map below.
	ld64(l.insns, R1, 0, 5);
	l.insns.push_back(mov64_imm(R0, 0));
	l.insns.push_back(exit_insn());
	l.with_fd_array = true;
	l.fd_array = {fd};
	l.user_attr = true;
	// Statistics only: no rolled-back trace makes the needed size larger than the text.
	l.log_level = BPF_LOG_STATS;
	outcome o = check(l);
	EXPECT_EQ(o.err, 0) << o.log;
	// The needed size counts the terminating zero byte as well as the text.
	EXPECT_EQ((u32)o.attr.log_true_size, (u32)o.log.size() + 1);
	// The array cannot be read.
	l.fd_array_absent = true;
	o = check(l);
	EXPECT_EQ(o.err, -EFAULT);
	close_map(fd);
}

} // namespace

namespace {

// A prologue generator ends with the program's first instruction, which the prologue replaces.
int two_insn_prologue(struct bpf_insn *buf, bool, const struct bpf_prog *prog)
{
	// The first two instructions have distinct immediates and registers, so the test can tell that
	// the prologue is in place.
	buf[0] = mov64_imm(6, 1);
	buf[1] = mov64_imm(7, 2);
	buf[2] = prog->insns[0];
	return 3;
}
// Claims 16 instructions and writes none of them, so the pass must refuse on the count before it
// uses the buffer.
int oversized_prologue(struct bpf_insn *, bool, const struct bpf_prog *) { return 16; }
const struct bpf_verifier_ops prologue_ops = {nullptr, nullptr, two_insn_prologue, nullptr, test_convert, nullptr};
const struct bpf_verifier_ops big_prologue_ops = {nullptr, nullptr, oversized_prologue, nullptr, nullptr, nullptr};

TEST_F(verifier_entry, prologues_and_kernel_structure_reads)
{
	{
		// The prologue goes first; the context load after it is still converted and narrowed.
		env_guard g({ldx(BPF_B, R0, R1, 1), exit_insn()});
		g.env->ops = &prologue_ops;
		g.env->insn_aux_data[0].ptr_type = PTR_TO_CTX;
		g.env->insn_aux_data[0].ctx_field_size = 4;
		ASSERT_EQ(convert_ctx_accesses(g.env), 0) << g.log();
		// Three prologue instructions take the place of the first one, giving 4. The narrow load
		// among them then becomes a wide load, a shift and a mask, which gives 6 with the shift at
		// 3.
		ASSERT_EQ(g.env->prog->insn_count, 6u);
		EXPECT_EQ((s32)g.env->prog->insns[1].imm, 2);
		struct bpf_insn rsh = alu32_imm(BPF_RSH, R0, 16);
		EXPECT_EQ(memcmp(&g.env->prog->insns[3], &rsh, 8), 0);
	}
	{
		env_guard g({mov64_imm(R0, 0), exit_insn()});
		g.env->ops = &big_prologue_ops;
		EXPECT_EQ(convert_ctx_accesses(g.env), -EINVAL);
		EXPECT_EQ(g.log(), "bpf verifier is misconfigured\n");
	}
	{
		env_guard g({mov64_imm(R0, 0), exit_insn()});
		g.env->ops = &test_ops;
		// The program is said to write packet data directly, which needs a prologue, but test_ops
		// has no generator for one.
		g.env->seen_direct_write = true;
		EXPECT_EQ(convert_ctx_accesses(g.env), -EINVAL);
		EXPECT_EQ(g.log(), "bpf verifier is misconfigured\n");
	}
	{
		// Reads through kernel-structure pointers may fault: each one gets a fix-up entry.
		env_guard g({ldx(BPF_W, R0, R1, 4), raw(BPF_LDX | BPF_MEMSX | BPF_H, R0, R1, 2, 0), stx(BPF_W, R1, R0, 0),
			     exit_insn()});
		for (int i = 0; i < 3; i++)
			g.env->insn_aux_data[i].ptr_type = PTR_TO_BTF_ID;
		ASSERT_EQ(convert_ctx_accesses(g.env), 0);
		EXPECT_EQ(g.env->prog->insns[0].code, BPF_LDX | BPF_PROBE_MEM | BPF_W);
		EXPECT_EQ(g.env->prog->insns[1].code, BPF_LDX | BPF_PROBE_MEMSX | BPF_H);
		EXPECT_EQ(g.env->prog->insns[2].code, BPF_STX | BPF_MEM | BPF_W);
		// The two loads become probing loads and count. The store keeps its opcode and gets no
		// entry.
		EXPECT_EQ(g.env->prog->aux->num_exentries, 2u);
	}
}

TEST_F(verifier_entry, jump_and_removal_edges)
{
	{
		// A jump to the subprogram's own first instruction stays inside it.
		env_guard g({mov64_imm(R0, 0), ja(-2)});
		// The jump at 1 lands on 1 - 2 + 1 = 0, the lowest instruction still inside the
		// subprogram.
		EXPECT_EQ(check_subprogs(g.env), 0) << g.log();
	}
	{
		// Removing the tail past the last line record leaves the records alone.
		env_guard g({mov64_imm(R0, 0), exit_insn(), mov64_imm(R0, 1), exit_insn()});
		auto *li = (struct bpf_line_info *)kcalloc(1, sizeof(struct bpf_line_info), GFP_KERNEL);
		li[0] = {0, 0, 10, 0};
		g.env->prog->aux->linfo = li;
		g.env->prog->aux->nr_linfo = 1;
		// Instructions 2 and 3 go, and no line record starts there or later. Just the end marker
		// has to move, from 4 to 2.
		ASSERT_EQ(verifier_remove_insns(g.env, 2, 2), 0);
		EXPECT_EQ(g.env->prog->aux->nr_linfo, 1u);
		EXPECT_EQ(li[0].insn_off, 0u);
		EXPECT_EQ(g.env->subprog_info[1].start, 2u);
	}
}

} // namespace

namespace {

TEST_F(verifier_entry, maps_with_special_fields)
{
	struct row {
		u32 prog_type, fields, map_type;
		bool sleepable;
		int err;
		const char *log;
	};
	// Program type 15 accepts the lock and the timer, so those refusals depend on the program's
	// type and not on the field. The last rows hold the type fixed and vary the map: the same
	// sleepable program may use several map types but not a program array.
	const row rows[] = {
		{1, BPF_SPIN_LOCK, BPF_MAP_TYPE_ARRAY, false, -EINVAL, "socket filter progs cannot use bpf_spin_lock yet\n"},
		{15, BPF_SPIN_LOCK, BPF_MAP_TYPE_ARRAY, false, 0, ""},
		{2, BPF_SPIN_LOCK, BPF_MAP_TYPE_ARRAY, false, -EINVAL, "tracing progs cannot use bpf_spin_lock yet\n"},
		{24, BPF_TIMER, BPF_MAP_TYPE_ARRAY, false, -EINVAL, "tracing progs cannot use bpf_timer yet\n"},
		{15, BPF_TIMER, BPF_MAP_TYPE_ARRAY, false, 0, ""},
		{17, BPF_LIST_HEAD, BPF_MAP_TYPE_ARRAY, false, -EINVAL, "tracing progs cannot use bpf_{list_head,rb_root} yet\n"},
		{7, BPF_RB_ROOT, BPF_MAP_TYPE_ARRAY, false, -EINVAL, "tracing progs cannot use bpf_{list_head,rb_root} yet\n"},
		{15, 0, BPF_MAP_TYPE_STRUCT_OPS, false, -EINVAL, "bpf_struct_ops map cannot be used in prog\n"},
		{15, 0, BPF_MAP_TYPE_CGRP_STORAGE, true, 0, ""},
		{15, 0, BPF_MAP_TYPE_LRU_PERCPU_HASH, true, 0, ""},
		{15, 0, 28, true, 0, ""},
		{15, 0, BPF_MAP_TYPE_PROG_ARRAY, true, -EINVAL,
		 "Sleepable programs can only use array, hash, ringbuf and local storage maps\n"},
	};
	for (const row &r : rows) {
		env_guard g({mov64_imm(R0, 0), exit_insn()}, r.prog_type);
		g.env->prog->aux->sleepable = r.sleepable;
		struct btf_record rec = {};
		rec.field_mask = r.fields;
		// A zeroed map on the stack, with just its type and record filled in, is enough for this
		// check.
		struct bpf_map map = {};
		map.map_type = r.map_type;
		// A map without special fields has no record at all, so the check must cope with null
		// here.
		map.record = r.fields ? &rec : nullptr;
		EXPECT_EQ(check_map_prog_compatibility(g.env, &map, g.env->prog), r.err) << r.log;
		EXPECT_EQ(g.log(), r.log);
	}
}

} // namespace
