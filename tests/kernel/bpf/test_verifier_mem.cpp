// Loads, stores, stack slots, pointer arithmetic and atomics through the
// verifier's entry. Register knowledge is shown by what it makes the
// verifier accept: a bounded scalar as the index of a map value of just
// the right size, a known constant by the branch it lets the walk skip
// (the skipped path dereferences a scalar).
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include "support/kbpf.h"
#include "support/ktask.h"
#include "support/kcred.h"
#include "support/bpf_test_prog_type.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <arch/uaccess.h>
#include <zelvo/btf.h>
#include <zelvo/file.h>
#include "support/btf_writer.h"

using namespace kbpf;

namespace {

// The verifier prints the frame pointer as R10, so the expected messages about FP name R10, not
// FP.
constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3, R4 = 4, R5 = 5, R6 = 6, R7 = 7, FP = 10;
constexpr u32 TEST = BPF_TEST_PROG_TYPE;
// ROOT carries CAP_SYS_ADMIN alone, and the rows that use it expect the leniency of both CAP_BPF
// and CAP_PERFMON. BPF_ONLY is refused where a pointer would leak into memory, PERFMON_BPF is not,
// and NOBODY takes the unprivileged path, on which skipped branches are still walked
// speculatively.
constexpr kernel_cap_t ROOT = cap(CAP_SYS_ADMIN), BPF_ONLY = cap(CAP_BPF),
		       PERFMON_BPF = cap(CAP_BPF) | cap(CAP_PERFMON), NOBODY = 0;
// The verifier writes its log to this user-range address, and the tests then read it back through
// the same address as an ordinary C string. That works because the test host maps the range
// directly.
constexpr unsigned long LOG_BUF = HOST_USER_START + 0x10000;
constexpr u32 LOG_SIZE = 0x10000;

// What one run of the verifier left behind, copied out so that it outlives the program it was run
// on.
struct result {
	int err;
	std::string log;
	// The log's last message with the closing statistics cut off. Rows for accepted programs
	// expect it to be empty.
	std::string last;
	// Bytes of stack as the program's aux records them, which is a multiple of the 8-byte slot and
	// not the lowest byte touched.
	u32 stack_depth;
};

// Map 0: 16 bytes; 1: 11; 2: 256; 3: frozen, read-only, value[0] = 7;
// 4: read-only for programs but not frozen; 5: a spin lock at 4.
struct bpf_test_map maps[6];
// Handed to map 5 during suite set-up and freed in tear-down, so it has to stay alive while the
// tests run.
struct btf_record *lock_rec;

// The maps are built once and shared by the suite's tests. A test that binds another list of maps
// must bind this one again before it ends, since the rows find their maps by position.
class verifier_mem : public ::testing::Test {
public:
	// The order matters: files and a current task come first, then the program type that check()
	// loads with, then the lock record, which has to be filled in before map 5 is initialised with
	// it.
	static void SetUpTestSuite()
	{
		// Map loads name their maps by descriptor: files and a table of them.
		ktest_vfs_boot();
		ktest_process_boot();
		// A table is made just when the current task has none, so one that was set up earlier
		// stays in use.
		if (!current->files)
			current->files = dup_fd(&init_files, nullptr);
		bpf_test_prog_type_install();
		// The record ends in an array of fields, so room for one field is added to the header's
		// size. Zeroing covers the members that are not set below.
		lock_rec = (struct btf_record *)kzalloc(sizeof(struct btf_record) + sizeof(struct btf_field), GFP_KERNEL);
		lock_rec->cnt = 1;
		lock_rec->field_mask = BPF_SPIN_LOCK;
		// The lock's place is stated twice, here and as the offset of fields[0], and the two must
		// agree. It fills bytes 4 to 7 of the value, so the rows probe byte 7 as refused and bytes
		// 0 to 3 and 8 as allowed.
		lock_rec->spin_lock_off = 4;
		// A negative error stands for a special field the value does not have. Zero would not do,
		// because it is a valid offset.
		lock_rec->timer_off = -EINVAL;
		lock_rec->refcount_off = -EINVAL;
		lock_rec->fields[0].offset = 4;
		lock_rec->fields[0].size = 4;
		lock_rec->fields[0].type = BPF_SPIN_LOCK;
		// The sizes are exact fits for the indexes used later. An index in [0, 10] needs the 11
		// bytes of map 1, a zero-extended byte needs the 256 of map 2, and 16 leaves 12 as the
		// last offset for a 4-byte access.
		bpf_test_map_init(&maps[0], 16);
		bpf_test_map_init(&maps[1], 11);
		bpf_test_map_init(&maps[2], 256);
		// A load from map 3 yields a known constant because the map is both read-only for programs
		// and frozen. Map 4 gets the same flag without the freeze, to show that the flag alone is
		// not enough.
		bpf_test_map_init(&maps[3], 16, BPF_F_RDONLY_PROG, true);
		maps[3].value[0] = 7;
		// 0x85 is 133 unsigned and 133 - 256 = -123 as a signed byte, which is the constant the
		// sign-extending load is compared with.
		maps[3].value[1] = 0x85;
		bpf_test_map_init(&maps[4], 16, BPF_F_RDONLY_PROG, false);
		// The same byte as in map 3, so the frozen mark is what separates the two rows that test
		// it.
		maps[4].value[0] = 7;
		bpf_test_map_init(&maps[5], 16, 0, false, lock_rec);
		// A map's position in this list is the number that map_value() puts into the instruction,
		// so the order here must follow the indexes used in the rows.
		std::vector<struct bpf_map *> v;
		// Taken by reference, because the list keeps addresses and a copy would be gone after its
		// turn of the loop.
		for (auto &m : maps)
			v.push_back(&m.map);
		bpf_test_bind_maps(v);
	}
	static void TearDownTestSuite()
	{
		// Unbinding comes before the free, so no bound map is left with a record that is gone.
		bpf_test_bind_maps({});
		kfree(lock_rec);
	}

	// Runs a program through bpf_check as a loader with the given capabilities and returns the
	// error, the log, its last message and the stack depth. Each call builds a fresh program and
	// clears user memory first, so no text from an earlier run can be taken for this one's.
	result check(const prog &p, kernel_cap_t caps, u32 prog_flags = 0, u32 type = TEST)
	{
		host_user_reset();
		struct bpf_prog *fp = make(p);
		fp->type = type;
		union bpf_attr attr = {};
		attr.prog_type = type;
		attr.prog_flags = prog_flags;
		// Level 1 asks for the messages the rows compare. On success little more than the
		// statistics line is left, which is why accepted rows can expect an empty last message.
		attr.log_level = 1;
		attr.log_size = LOG_SIZE;
		attr.log_buf = LOG_BUF;
		int err;
		{
			// The inner block ends this object's life right after the check, so reading the log
			// and freeing the program happen outside it.
			as_user who(0, 0, caps);
			// The program is passed by address because the verifier may replace it with a
			// rewritten one. Whatever follows must use fp as it stands after the call.
			err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), BPF_ATTR_SIZE);
		}
		// The log and the depth are copied before the program is freed, because its aux goes away
		// with it.
		result r{err, std::string((const char *)LOG_BUF), "", fp->aux->stack_depth};
		bpf_prog_free(fp);
		// The search runs from the end, since the statistics come last and an earlier message
		// could hold the same word. If they are missing, the whole log is kept.
		size_t stats = r.log.rfind("processed ");
		std::string head = r.log.substr(0, stats == std::string::npos ? r.log.size() : stats);
		// Without this the search for the last newline would find the one that ends the message
		// and return an empty string. The head "a\nb\n" becomes "a\nb", which gives "b".
		if (!head.empty() && head.back() == '\n')
			head.pop_back();
		size_t nl = head.rfind('\n');
		// A head without a newline is itself the single message, and an empty head gives an empty
		// string.
		r.last = nl == std::string::npos ? head : head.substr(nl + 1);
		return r;
	}
};

// Program pieces.
prog cat(std::initializer_list<prog> parts)
{
	// Pieces are joined in order with nothing adjusted. Jump offsets are relative and may reach
	// into the next piece: a jump of 1 over trap() at the end of one piece lands on the first
	// instruction of ret0.
	prog out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}
// Loads the address of a map's value into dst. The 64-bit immediate takes two instruction slots,
// so a jump across this piece has to count two.
prog map_value(u8 dst, u32 map, u32 off = 0)
{
	prog p;
	// The source field tells the kind of immediate: with BPF_PSEUDO_MAP_VALUE dst points into the
	// value, while the rows that use BPF_PSEUDO_MAP_FD get the map pointer itself.
	p.push_back(raw(BPF_LD | BPF_IMM | BPF_DW, dst, BPF_PSEUDO_MAP_VALUE, 0, (s32)map));
	// The second slot carries nothing but the offset into the value, in its immediate.
	p.push_back(raw(0, 0, 0, 0, (s32)off));
	return p;
}
// Stores an immediate, so there is no source register. bare_env::insn() passes -1 in its place.
constexpr struct bpf_insn st(u8 size, u8 dst, s16 off, s32 imm) { return raw(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }
constexpr struct bpf_insn atomic(u8 size, u8 dst, u8 src, s16 off, s32 op)
{
	// The operation travels in the immediate field, and BPF_FETCH is or-ed into it when the old
	// value should come back in src. The offset is that of the memory operand.
	return raw(BPF_STX | BPF_ATOMIC | size, dst, src, off, op);
}
// Differs from ldx() in sign-extending what it reads, so a loaded byte ranges over [-128, 127] and
// not [0, 255].
constexpr struct bpf_insn ldsx(u8 size, u8 dst, u8 src, s16 off) { return raw(BPF_LDX | BPF_MEMSX | size, dst, src, off, 0); }
// Refused if reached: a scalar is no pointer.
constexpr struct bpf_insn trap() { return ldx(BPF_W, R0, R0, 0); }
// Ending a row with this overwrites what its last load left in R0, so the row is judged by its
// access and not by the value it returns.
const prog ret0 = {mov64_imm(R0, 0), exit_insn()};
// R6 = ctx, R2 = packet start, R3 = packet end.
const prog pkt = {mov64_reg(R6, R1), ldx(BPF_W, R2, R6, 0), ldx(BPF_W, R3, R6, 4)};
// R5 = context scalar a, no more than max (else the program ends).
prog bounded(u8 reg, s32 max)
{
	// Needs pkt first, because it reads through R6. The 4-byte load is zero-extended, so one
	// unsigned test bounds the signed view too: a max of 8 leaves reg in [0, 8]. The jump of 2
	// steps over the early exit, and the next piece starts on the bounded path.
	return {ldx(BPF_W, reg, R6, 8), jmp_imm(BPF_JLE, reg, max, 2), mov64_imm(R0, 0), exit_insn()};
}

// One program with one loader and the verdict expected for it. The defaults let most rows stop
// after the last message.
struct row {
	const char *name;
	prog p;
	kernel_cap_t caps;
	int err;
	// Compared whole with the final message, so it must be empty for a program that is accepted.
	std::string last;
	// Looked for anywhere in the log, to pin down a message that comes before the last one. An
	// empty string turns this test off.
	std::string also = "";
	// Passed on as the program flags. The rows named strict set it to 1 and expect misaligned
	// accesses to be refused that pass without it.
	u32 flags = 0;
};

// Runs each row as a program of its own and goes on after a mismatch, so one failure does not hide
// the rows behind it. The fixture is passed along because check() is a member and this function is
// not.
void run_rows(verifier_mem *t, const std::vector<row> &rows, result (verifier_mem::*check)(const prog &, kernel_cap_t, u32, u32))
{
	for (const auto &c : rows) {
		result r = (t->*check)(c.p, c.caps, c.flags, TEST);
		// A mismatch prints at most the last 3000 characters of the log, where the reason for a
		// refusal stands.
		EXPECT_EQ(r.err, c.err) << c.name << "\n" << r.log.substr(r.log.size() > 3000 ? r.log.size() - 3000 : 0);
		EXPECT_EQ(r.last, c.last) << c.name;
		if (!c.also.empty())
			EXPECT_NE(r.log.find(c.also), std::string::npos) << c.name << "\n" << r.log;
	}
}

// Rows mostly come in pairs on either side of a limit. Comparing R2 + 14 with the packet end
// proves 14 bytes: two bytes at 12 end exactly there, and two at 13 would end at 15. The flow keys
// hold 56 bytes, so byte 55 is the last. Strict packet alignment counts 2 extra bytes, so a 4-byte
// load at packet + 2 is aligned (2 + 2 = 4) and one at packet + 0 is not.
TEST_F(verifier_mem, map_values_context_and_packets)
{
	// An index in [0, 8] can set any of its low four bits, hence the mask 0xf in the variable
	// context row. [0, 8] less 4 is [-4, 4], so at offset 3 the lowest byte is -1. In the row with
	// two pointer kinds, both paths reach one load with a readable address, the context at 8 or
	// the stack at fp-8, and it is the mix of kinds that is refused.
	const std::vector<row> rows = {
		{"4 bytes at value_size - 4", cat({map_value(R1, 0), {ldx(BPF_W, R0, R1, 12)}, ret0}), BPF_ONLY, 0, ""},
		{"4 bytes at value_size - 3", cat({map_value(R1, 0), {ldx(BPF_W, R0, R1, 13)}, ret0}), BPF_ONLY, -EACCES,
		 "R1 min value is outside of the allowed memory range",
		 "invalid access to map value, value_size=16 off=13 size=4\n"},
		{"negative offset", cat({map_value(R1, 0), {ldx(BPF_B, R0, R1, -1)}, ret0}), ROOT, -EACCES,
		 "R1 min value is outside of the allowed memory range"},
		// An index in [-4, 4] passes the sign test where the fixed offset
		// makes up for it; its unsigned view is unbounded all the same.
		{"signed index, offset 4", cat({pkt, bounded(R5, 8), {alu64_imm(BPF_SUB, R5, 4)}, map_value(R1, 0), {alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 4)}, ret0}),
		 ROOT, -EACCES, "R1 unbounded memory access, make sure to bounds check any such access"},
		{"signed index, offset 3", cat({pkt, bounded(R5, 8), {alu64_imm(BPF_SUB, R5, 4)}, map_value(R1, 0), {alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 3)}, ret0}),
		 ROOT, -EACCES, "R1 min value is negative, either use unsigned index or do a if (index >=0) check."},
		// The variable part at 2^29 is unbounded whatever the value size; one below, only too far.
		{"index bound 2^29", cat({pkt, bounded(R5, 0x20000000), map_value(R1, 2), {alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0}),
		 ROOT, -EACCES, "R1 unbounded memory access, make sure to bounds check any such access"},
		{"index bound 2^29 - 1", cat({pkt, bounded(R5, 0x1fffffff), map_value(R1, 2), {alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0}),
		 ROOT, -EACCES, "R1 max value is outside of the allowed memory range"},
		{"index bound 255 in 256 bytes", cat({pkt, bounded(R5, 255), map_value(R1, 2), {alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0}),
		 ROOT, 0, ""},
		{"index bound 256 in 256 bytes", cat({pkt, bounded(R5, 256), map_value(R1, 2), {alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0}),
		 ROOT, -EACCES, "R1 max value is outside of the allowed memory range"},
		// A frozen read-only map's byte is the constant 7: the trap is never reached.
		{"frozen read-only byte", cat({map_value(R1, 3), {ldx(BPF_B, R0, R1, 0), jmp_imm(BPF_JEQ, R0, 7, 1), trap()}, ret0}),
		 ROOT, 0, ""},
		{"frozen read-only sign-extended byte", cat({map_value(R1, 3), {ldsx(BPF_B, R0, R1, 1), jmp_imm(BPF_JEQ, R0, -123, 1), trap()}, ret0}),
		 ROOT, 0, ""},
		{"frozen read-only other byte", cat({map_value(R1, 3), {ldx(BPF_B, R0, R1, 0), jmp_imm(BPF_JEQ, R0, 8, 2), mov64_imm(R0, 0), exit_insn(), trap()}, ret0}),
		 ROOT, 0, ""},
		{"read-only map not frozen", cat({map_value(R1, 4), {ldx(BPF_B, R0, R1, 0), jmp_imm(BPF_JEQ, R0, 7, 1), trap()}, ret0}),
		 ROOT, -EACCES, "R0 invalid mem access 'scalar'"},
		{"writable map", cat({map_value(R1, 0), {ldx(BPF_B, R0, R1, 0), jmp_imm(BPF_JEQ, R0, 0, 1), trap()}, ret0}),
		 ROOT, -EACCES, "R0 invalid mem access 'scalar'"},
		{"write into a read-only map", cat({map_value(R1, 4), {st(BPF_W, R1, 4, 1)}, ret0}), ROOT, -EACCES,
		 "write into map forbidden, value_size=16 off=4 size=4"},
		{"pointer stored into a map value", cat({map_value(R1, 0), {stx(BPF_DW, R1, FP, 0)}, ret0}), BPF_ONLY,
		 -EACCES, "R10 leaks addr into map"},
		{"pointer stored into a map value by perfmon", cat({map_value(R1, 0), {stx(BPF_DW, R1, FP, 0)}, ret0}),
		 PERFMON_BPF, 0, ""},
		{"pointer stored into the stack", cat({map_value(R1, 0), {stx(BPF_DW, FP, R1, -8)}, ret0}), BPF_ONLY, 0, ""},
		{"store over a spin lock", cat({map_value(R1, 5), {st(BPF_W, R1, 4, 0)}, ret0}), ROOT, -EACCES,
		 "bpf_spin_lock cannot be accessed directly by load/store"},
		{"store just below a spin lock", cat({map_value(R1, 5), {st(BPF_W, R1, 0, 0)}, ret0}), ROOT, 0, ""},
		{"byte read just above a spin lock", cat({map_value(R1, 5), {ldx(BPF_B, R0, R1, 8)}, ret0}), ROOT, 0, ""},
		{"byte read of the lock's last byte", cat({map_value(R1, 5), {ldx(BPF_B, R0, R1, 7)}, ret0}), ROOT, -EACCES,
		 "bpf_spin_lock cannot be accessed directly by load/store"},
		{"packet checked for 14 bytes, 2 at 0",
		 cat({pkt, {mov64_reg(R4, R2), alu64_imm(BPF_ADD, R4, 14), jmp_reg(BPF_JGT, R4, R3, 1), ldx(BPF_H, R0, R2, 0)}, ret0}),
		 ROOT, 0, ""},
		{"packet checked for 14 bytes, 2 at 12",
		 cat({pkt, {mov64_reg(R4, R2), alu64_imm(BPF_ADD, R4, 14), jmp_reg(BPF_JGT, R4, R3, 1), ldx(BPF_H, R0, R2, 12)}, ret0}),
		 ROOT, 0, ""},
		{"packet checked for 14 bytes, 2 at 13",
		 cat({pkt, {mov64_reg(R4, R2), alu64_imm(BPF_ADD, R4, 14), jmp_reg(BPF_JGT, R4, R3, 1), ldx(BPF_H, R0, R2, 13)}, ret0}),
		 ROOT, -EACCES, "R2 offset is outside of the packet", "invalid access to packet, off=13 size=2, R2(id=0,off=13,r=14)"},
		{"packet not checked", cat({pkt, {ldx(BPF_B, R0, R2, 0)}, ret0}), ROOT, -EACCES,
		 "R2 offset is outside of the packet"},
		{"packet write", cat({pkt, {mov64_reg(R4, R2), alu64_imm(BPF_ADD, R4, 1), jmp_reg(BPF_JGT, R4, R3, 1), st(BPF_B, R2, 0, 1)}, ret0}),
		 ROOT, 0, ""},
		{"pointer stored into the packet",
		 cat({pkt, {mov64_reg(R4, R2), alu64_imm(BPF_ADD, R4, 8), jmp_reg(BPF_JGT, R4, R3, 1), stx(BPF_DW, R2, R2, 0)}, ret0}),
		 BPF_ONLY, -EACCES, "R2 leaks addr into packet"},
		{"R0 stored into the packet",
		 cat({pkt, {mov64_reg(R0, R2), mov64_reg(R4, R2), alu64_imm(BPF_ADD, R4, 8), jmp_reg(BPF_JGT, R4, R3, 1), stx(BPF_DW, R2, R0, 0)}, ret0}),
		 BPF_ONLY, -EACCES, "R0 leaks addr into packet"},
		{"packet end", cat({pkt, {ldx(BPF_B, R0, R3, 0)}, ret0}), ROOT, -EACCES, "R3 invalid mem access 'pkt_end'"},
		{"strict: 4 bytes at packet + 2",
		 cat({pkt, {mov64_reg(R4, R2), alu64_imm(BPF_ADD, R4, 6), jmp_reg(BPF_JGT, R4, R3, 1), ldx(BPF_W, R0, R2, 2)}, ret0}),
		 ROOT, 0, "", "", 1},
		{"strict: 4 bytes at packet + 0",
		 cat({pkt, {mov64_reg(R4, R2), alu64_imm(BPF_ADD, R4, 6), jmp_reg(BPF_JGT, R4, R3, 1), ldx(BPF_W, R0, R2, 0)}, ret0}),
		 ROOT, -EACCES, "misaligned packet access off 2+(0x0; 0x0)+0+0 size 4", "", 1},
		{"not strict: 4 bytes at packet + 0",
		 cat({pkt, {mov64_reg(R4, R2), alu64_imm(BPF_ADD, R4, 6), jmp_reg(BPF_JGT, R4, R3, 1), ldx(BPF_W, R0, R2, 0)}, ret0}),
		 ROOT, 0, ""},
		{"strict: map value 4 bytes at 2", cat({map_value(R1, 0), {ldx(BPF_W, R0, R1, 2)}, ret0}), ROOT, -EACCES,
		 "misaligned value access off (0x0; 0x0)+0+2 size 4", "", 1},
		{"modified context pointer", {alu64_imm(BPF_ADD, R1, 4), ldx(BPF_W, R0, R1, 0), exit_insn()}, ROOT,
		 -EACCES, "dereference of modified ctx ptr R1 off=4 disallowed"},
		{"context field refused", {ldx(BPF_W, R0, R1, 40), exit_insn()}, ROOT, -EACCES,
		 "invalid bpf_context access off=40 size=4"},
		{"object pointer without type information", {ldx(BPF_W, R2, R1, 36), ldx(BPF_W, R0, R2, 0), exit_insn()}, ROOT,
		 -EACCES, "R2 points to an object without type information"},
		{"context write of a read-only field", {st(BPF_W, R1, 8, 0), mov64_imm(R0, 0), exit_insn()}, ROOT,
		 -EACCES, "invalid bpf_context access off=8 size=4"},
		{"context at a variable offset", cat({pkt, bounded(R5, 8), {mov64_reg(R1, R6), alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0}),
		 ROOT, -EACCES, "variable ctx access var_off=(0x0; 0xf) disallowed"},
		{"context write", {st(BPF_W, R1, 16, 0), mov64_imm(R0, 0), exit_insn()}, ROOT, 0, ""},
		{"pointer stored into the context", {stx(BPF_W, R1, R1, 16), mov64_imm(R0, 0), exit_insn()}, BPF_ONLY,
		 -EACCES, "R1 leaks addr into ctx"},
		{"flow keys, last byte", {ldx(BPF_W, R2, R1, 32), ldx(BPF_B, R0, R2, 55), exit_insn()}, ROOT, 0, ""},
		{"pointer stored into the flow keys", {ldx(BPF_W, R2, R1, 32), stx(BPF_W, R2, R1, 0), mov64_imm(R0, 0), exit_insn()},
		 BPF_ONLY, -EACCES, "R1 leaks addr into flow keys"},
		{"flow keys, past the end", {ldx(BPF_W, R2, R1, 32), ldx(BPF_B, R0, R2, 56), exit_insn()}, ROOT, -EACCES,
		 "invalid access to flow keys off=56 size=1"},
		{"map pointer read", {raw(BPF_LD | BPF_IMM | BPF_DW, R1, BPF_PSEUDO_MAP_FD, 0, 0), raw(0, 0, 0, 0, 0), ldx(BPF_W, R0, R1, 0), exit_insn()},
		 ROOT, -ENOTSUPP, "map_ptr access not supported without CONFIG_DEBUG_INFO_BTF"},
		{"one load, two pointer kinds",
		 {ldx(BPF_W, R2, R1, 8), st(BPF_DW, FP, -8, 0), jmp_imm(BPF_JEQ, R2, 0, 2), mov64_reg(R1, FP),
		  alu64_imm(BPF_ADD, R1, -16), ldx(BPF_W, R0, R1, 8), exit_insn()},
		 ROOT, -EINVAL, "same insn cannot be used with different pointers"},
	};
	run_rows(this, rows, &verifier_mem::check);
}

// The width of a load alone bounds the register here, with no compare in the program. The map's
// size then shows which bounds the verifier took.
TEST_F(verifier_mem, short_loads_are_narrowed)
{
	// [0, 255] indexes 256 bytes but not 255; the sign-extended byte is
	// negative until 128 is added.
	const prog byte = cat({pkt, {ldx(BPF_W, R5, R6, 8)}, map_value(R1, 2), {ldx(BPF_B, R5, R6, 8), alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0});
	// R5 is first loaded with 4 bytes and then again with one. The second load replaces what was
	// known, so the index is at most 255, the last byte of map 2.
	EXPECT_EQ(check(byte, ROOT).err, 0);
	// Two bytes reach 65535, far beyond the 256 bytes of the value.
	const prog half = cat({pkt, map_value(R1, 2), {ldx(BPF_H, R5, R6, 8), alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0});
	EXPECT_EQ(check(half, ROOT).last, "R1 max value is outside of the allowed memory range");
	// Sign extension gives [-128, 127], and the negative end is reported before the upper one is
	// looked at.
	const prog sx = cat({pkt, map_value(R1, 2), {ldsx(BPF_B, R5, R6, 8), alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0});
	EXPECT_EQ(check(sx, ROOT).last,
		  "R1 min value is negative, either use unsigned index or do a if (index >=0) check.");
	// Adding 128 moves [-128, 127] to [0, 255], which fits the 256 bytes exactly.
	const prog sx128 = cat({pkt, map_value(R1, 2), {ldsx(BPF_B, R5, R6, 8), alu64_imm(BPF_ADD, R5, 128), alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0});
	EXPECT_EQ(check(sx128, ROOT).err, 0);
	// The arithmetic is the same as in the program before. What changes is the map: [0, 255] does
	// not fit into the 11 bytes of map 1, so the upper bound is shown to be real.
	const prog sx129 = cat({pkt, map_value(R1, 1), {ldsx(BPF_B, R5, R6, 8), alu64_imm(BPF_ADD, R5, 128), alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0});
	EXPECT_EQ(check(sx129, ROOT).last, "R1 max value is outside of the allowed memory range");
}

// Shows what a stack slot remembers of a value: a spilled register with its bounds or pointer
// type, zero, plain data, or never written. The loader's capabilities decide how much is kept and
// how strictly reads are judged.
TEST_F(verifier_mem, stack_spills_and_fills)
{
	// R5 in [0, 10] spilled; the fill indexes map 1 (11 bytes) or map 2 (256).
	auto fill_index = [](prog spill_fill, u32 map) {
		// The spilled R5 is bounded, but the index is R7, which gets its value from the fill
		// alone. Map 1 accepts nothing wider than [0, 10], so passing there proves that the bounds
		// went through the stack.
		return cat({pkt, bounded(R5, 10), spill_fill, map_value(R1, map), {alu64_reg(BPF_ADD, R1, R7), ldx(BPF_B, R0, R1, 0)}, ret0});
	};
	// In the variable reads R5 is and-ed with 8, so it is 0 or 8. From fp-24 the 8 bytes read then
	// lie within fp-24 to fp-9, and from fp-16 they can reach fp-1. The rows on the unwritten
	// fp-16 first store at fp-24 to make the known stack deep enough; without that store the
	// refusal comes earlier and with another message.
	const std::vector<row> rows = {
		{"8-byte spill, 8-byte fill keeps [0, 10]", fill_index({stx(BPF_DW, FP, R5, -8), ldx(BPF_DW, R7, FP, -8)}, 1), ROOT, 0, ""},
		{"4-byte spill, 4-byte fill keeps [0, 10]", fill_index({stx(BPF_W, FP, R5, -8), ldx(BPF_W, R7, FP, -8)}, 1), ROOT, 0, ""},
		{"1-byte fill is [0, 255]", fill_index({stx(BPF_DW, FP, R5, -8), ldx(BPF_B, R7, FP, -8)}, 2), ROOT, 0, ""},
		{"1-byte fill is no [0, 10]", fill_index({stx(BPF_DW, FP, R5, -8), ldx(BPF_B, R7, FP, -8)}, 1), ROOT, -EACCES,
		 "R1 max value is outside of the allowed memory range"},
		// Without CAP_BPF a scalar is stored as plain data.
		{"unprivileged spill is data", fill_index({stx(BPF_DW, FP, R5, -8), ldx(BPF_DW, R7, FP, -8)}, 2), NOBODY, -EINVAL,
		 "math between map_value pointer and register with unbounded min value is not allowed"},
		{"ST 0, 8-byte read is 0", {st(BPF_DW, FP, -8, 0), ldx(BPF_DW, R0, FP, -8), jmp_imm(BPF_JEQ, R0, 0, 1), trap(), exit_insn()},
		 ROOT, 0, ""},
		// The byte above the range (fp-8) holds data: it must not count.
		{"ST 0 at fp-24 and fp-16, variable read is 0",
		 cat({pkt, bounded(R5, 8), {alu64_imm(BPF_AND, R5, 8), st(BPF_DW, FP, -8, 1), st(BPF_DW, FP, -16, 0), st(BPF_DW, FP, -24, 0), mov64_reg(R4, FP), alu64_imm(BPF_ADD, R4, -24), alu64_reg(BPF_ADD, R4, R5), ldx(BPF_DW, R0, R4, 0), jmp_imm(BPF_JEQ, R0, 0, 1), trap()}, ret0}),
		 ROOT, 0, ""},
		{"ST 0 at fp-24, fp-16 and fp-8, variable read is 0",
		 cat({pkt, bounded(R5, 8), {alu64_imm(BPF_AND, R5, 8), st(BPF_DW, FP, -8, 0), st(BPF_DW, FP, -16, 0), st(BPF_DW, FP, -24, 0), mov64_reg(R4, FP), alu64_imm(BPF_ADD, R4, -24), alu64_reg(BPF_ADD, R4, R5), ldx(BPF_DW, R0, R4, 0), jmp_imm(BPF_JEQ, R0, 0, 1), trap()}, ret0}),
		 ROOT, 0, ""},
		{"ST 0 at fp-16, 1 at fp-8, variable read is unknown",
		 cat({pkt, bounded(R5, 8), {alu64_imm(BPF_AND, R5, 8), st(BPF_DW, FP, -8, 1), st(BPF_DW, FP, -16, 0), mov64_reg(R4, FP), alu64_imm(BPF_ADD, R4, -16), alu64_reg(BPF_ADD, R4, R5), ldx(BPF_DW, R0, R4, 0), jmp_imm(BPF_JEQ, R0, 0, 1), trap()}, ret0}),
		 ROOT, -EACCES, "R0 invalid mem access 'scalar'"},
		// One byte over a spilled pointer turns the rest of the slot into data.
		{"byte over a spilled pointer, then 8 read", {stx(BPF_DW, FP, R1, -8), st(BPF_B, FP, -1, 0), ldx(BPF_DW, R0, FP, -8), exit_insn()},
		 PERFMON_BPF, 0, ""},
		{"ST 3, 8-byte read is 3", {st(BPF_DW, FP, -8, 3), ldx(BPF_DW, R0, FP, -8), jmp_imm(BPF_JEQ, R0, 3, 1), trap(), exit_insn()},
		 ROOT, 0, ""},
		{"ST 3 without CAP_BPF is data", {st(BPF_DW, FP, -8, 3), ldx(BPF_DW, R0, FP, -8), jmp_imm(BPF_JEQ, R0, 3, 1), trap(), exit_insn()},
		 PERFMON_BPF & ~cap(CAP_BPF), -EACCES, "R0 invalid mem access 'scalar'"},
		// Unprivileged, the skipped side of a decided branch is still walked, speculatively.
		{"decided branch walked speculatively", {st(BPF_DW, FP, -8, 0), ldx(BPF_DW, R0, FP, -8), jmp_imm(BPF_JEQ, R0, 0, 1), trap(), exit_insn()},
		 NOBODY, -EACCES, "R0 invalid mem access 'scalar'"},
		{"map value pointer spilled and filled", cat({map_value(R1, 0), {stx(BPF_DW, FP, R1, -8), ldx(BPF_DW, R2, FP, -8), ldx(BPF_W, R0, R2, 12)}, ret0}),
		 BPF_ONLY, 0, ""},
		// The filled copy carries the id: its range check covers the original.
		{"packet pointer spilled keeps its id",
		 cat({pkt, bounded(R5, 15), {alu64_reg(BPF_ADD, R2, R5), stx(BPF_DW, FP, R2, -8), ldx(BPF_DW, R7, FP, -8), mov64_reg(R4, R7), alu64_imm(BPF_ADD, R4, 4), jmp_reg(BPF_JGT, R4, R3, 1), ldx(BPF_W, R0, R2, 0)}, ret0}),
		 ROOT, 0, ""},
		{"pointer spill of 4 bytes", {stx(BPF_W, FP, R1, -8), mov64_imm(R0, 0), exit_insn()}, ROOT, -EACCES,
		 "invalid size of register spill"},
		{"spilled pointer partly overwritten", {stx(BPF_DW, FP, R1, -8), st(BPF_W, FP, -4, 0), mov64_imm(R0, 0), exit_insn()},
		 BPF_ONLY, -EACCES, "attempt to corrupt spilled pointer on stack"},
		{"spilled pointer partly overwritten by perfmon", {stx(BPF_DW, FP, R1, -8), st(BPF_W, FP, -4, 0), mov64_imm(R0, 0), exit_insn()},
		 PERFMON_BPF, 0, ""},
		{"spilled pointer partly read", {stx(BPF_DW, FP, R1, -8), ldx(BPF_W, R0, FP, -8), exit_insn()}, ROOT, -EACCES,
		 "invalid size of register fill"},
		// A 4-byte spill at fp-8 covers fp-8 to fp-5: a read up to fp-5 is within it, one more byte is not.
		{"2 bytes at the top of a 4-byte spill", cat({pkt, bounded(R5, 10), {stx(BPF_W, FP, R5, -8), ldx(BPF_H, R4, FP, -6)}, ret0}),
		 BPF_ONLY, 0, ""},
		{"the byte above a 4-byte spill", cat({pkt, bounded(R5, 10), {stx(BPF_W, FP, R5, -8), ldx(BPF_B, R4, FP, -4)}, ret0}),
		 BPF_ONLY, -EACCES, "invalid read from stack off -4+0 size 1"},
		{"fp-16 never written", {st(BPF_DW, FP, -24, 0), ldx(BPF_DW, R0, FP, -16), exit_insn()}, BPF_ONLY, -EACCES,
		 "invalid read from stack off -16+0 size 8"},
		{"fp-16 never written, perfmon", {st(BPF_DW, FP, -24, 0), ldx(BPF_DW, R0, FP, -16), exit_insn()}, PERFMON_BPF, 0, ""},
		{"fp-16 below the allocated stack", {ldx(BPF_DW, R0, FP, -16), exit_insn()}, BPF_ONLY, -EACCES,
		 "invalid read from stack R10 off=-16 size=8"},
		{"fp-520", {st(BPF_DW, FP, -520, 0), mov64_imm(R0, 0), exit_insn()}, ROOT, -EACCES,
		 "invalid write to stack R10 off=-520 size=8"},
		{"fp-513 byte", {st(BPF_B, FP, -513, 0), mov64_imm(R0, 0), exit_insn()}, ROOT, -EACCES,
		 "invalid write to stack R10 off=-513 size=1"},
		{"fp+0", {st(BPF_B, FP, 0, 0), mov64_imm(R0, 0), exit_insn()}, ROOT, -EACCES,
		 "invalid write to stack R10 off=0 size=1"},
		{"stack misaligned", {st(BPF_DW, FP, -12, 0), mov64_imm(R0, 0), exit_insn()}, ROOT, -EACCES,
		 "misaligned stack access off (0x0; 0x0)+0+-12 size 8"},
	};
	run_rows(this, rows, &verifier_mem::check);

	// 512 bytes is the whole stack: a store at fp-512 is accepted, while the rows at fp-513 and
	// fp-520 are refused.
	result r = check({st(BPF_DW, FP, -512, 0), mov64_imm(R0, 0), exit_insn()}, ROOT);
	EXPECT_EQ(r.err, 0) << r.log;
	EXPECT_EQ(r.stack_depth, 512u);
	r = check({st(BPF_B, FP, -9, 0), mov64_imm(R0, 0), exit_insn()}, ROOT);
	EXPECT_EQ(r.err, 0) << r.log;
	// One byte at fp-9 needs 9 bytes of stack, which is rounded up to two 8-byte slots, so 16.
	EXPECT_EQ(r.stack_depth, 16u);
}

// Constants fold into the pointer's fixed offset, while unknown scalars widen its variable part.
// In a 16-byte value, 4 + 12 = 16 leaves no room for a load, but 8 - 4 + 8 = 12 leaves just the 4
// bytes needed. An index of [0, 10] may be followed by offset 5, whose last byte is 15, but not by
// 6.
TEST_F(verifier_mem, pointer_arithmetic)
{
	// In the rows with two paths, the jump and ja(1) let R5 reach one ADD or SUB either as the
	// constant 2 or as an unknown in [0, 4]. Unprivileged arithmetic is rewritten with a mask, and
	// a single instruction cannot carry two different ones, so the second path is refused. For the
	// packet rows, 20 bytes are proven: + 8 - 4 + 15 reads byte 19, the last, while adding an
	// unknown gives a new id and a range of 0.
	const std::vector<row> rows = {
		{"+4 folds into the offset", cat({map_value(R1, 0), {alu64_imm(BPF_ADD, R1, 4), ldx(BPF_W, R0, R1, 12)}, ret0}),
		 BPF_ONLY, -EACCES, "R1 min value is outside of the allowed memory range",
		 "invalid access to map value, value_size=16 off=16 size=4"},
		{"-4 after +8", cat({map_value(R1, 0), {alu64_imm(BPF_ADD, R1, 8), alu64_imm(BPF_SUB, R1, 4), ldx(BPF_W, R0, R1, 8)}, ret0}),
		 BPF_ONLY, 0, ""},
		{"+[0, 10] then 1 byte at 5", cat({pkt, bounded(R5, 10), map_value(R1, 0), {alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 5)}, ret0}),
		 ROOT, 0, ""},
		{"+[0, 10] then 1 byte at 6", cat({pkt, bounded(R5, 10), map_value(R1, 0), {alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 6)}, ret0}),
		 ROOT, -EACCES, "R1 max value is outside of the allowed memory range",
		 "invalid access to map value, value_size=16 off=16 size=1"},
		{"scalar += pointer", cat({pkt, bounded(R5, 10), map_value(R1, 0), {alu64_reg(BPF_ADD, R5, R1), ldx(BPF_B, R0, R5, 6)}, ret0}),
		 ROOT, -EACCES, "R5 max value is outside of the allowed memory range"},
		{"packet + unknown has range 0",
		 cat({pkt, bounded(R5, 10), {mov64_reg(R4, R2), alu64_imm(BPF_ADD, R4, 20), jmp_reg(BPF_JGT, R4, R3, 3), alu64_reg(BPF_ADD, R2, R5), ldx(BPF_B, R0, R2, 0)}, ret0}),
		 ROOT, -EACCES, "R2 offset is outside of the packet", "R2(id=1,off=0,r=0)"},
		{"packet - constant keeps its range",
		 cat({pkt, {mov64_reg(R4, R2), alu64_imm(BPF_ADD, R4, 20), jmp_reg(BPF_JGT, R4, R3, 3), alu64_imm(BPF_ADD, R2, 8), alu64_imm(BPF_SUB, R2, 4), ldx(BPF_B, R0, R2, 15)}, ret0}),
		 ROOT, 0, ""},
		{"stack -= 8, root", {mov64_reg(R1, FP), alu64_imm(BPF_SUB, R1, 8), mov64_imm(R0, 0), exit_insn()}, ROOT, -EACCES,
		 "R1 subtraction from stack pointer prohibited"},
		{"stack -= 8, unprivileged", {mov64_reg(R1, FP), alu64_imm(BPF_SUB, R1, 8), mov64_imm(R0, 0), exit_insn()}, NOBODY,
		 -EACCES, "R1 subtraction from stack pointer prohibited"},
		{"stack += -8", {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -8), st(BPF_DW, R1, 0, 0), mov64_imm(R0, 0), exit_insn()},
		 NOBODY, 0, ""},
		{"stack += 0 unprivileged", {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, 0), mov64_imm(R0, 0), exit_insn()}, NOBODY,
		 -EACCES, "R1 stack pointer arithmetic goes out of range, prohibited for !root; off=0"},
		{"stack += -513 unprivileged", {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -513), mov64_imm(R0, 0), exit_insn()}, NOBODY,
		 -EACCES, "R1 stack pointer arithmetic goes out of range, prohibited for !root; off=-513"},
		{"stack += -512 unprivileged", {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -512), mov64_imm(R0, 0), exit_insn()}, NOBODY,
		 0, ""},
		{"mixed signed bounds",
		 cat({pkt, bounded(R5, 8), {alu64_imm(BPF_SUB, R5, 4)}, map_value(R1, 0), {alu64_reg(BPF_ADD, R1, R5), mov64_imm(R0, 0), exit_insn()}}),
		 BPF_ONLY, -EACCES, "R5 has unknown scalar with mixed signed bounds, pointer arithmetic with it prohibited for !root"},
		{"mixed signed bounds, perfmon",
		 cat({pkt, bounded(R5, 8), {alu64_imm(BPF_SUB, R5, 4)}, map_value(R1, 0), {alu64_reg(BPF_ADD, R1, R5), mov64_imm(R0, 0), exit_insn()}}),
		 PERFMON_BPF, 0, ""},
		{"non-negative unknown offset, unprivileged",
		 cat({pkt, bounded(R5, 8), map_value(R1, 0), {alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 7)}, ret0}), BPF_ONLY, 0, ""},
		{"known on one path, unknown on the other",
		 cat({pkt, map_value(R1, 0), {ldx(BPF_W, R5, R6, 8), jmp_imm(BPF_JGT, R5, 4, 1), ja(1), mov64_imm(R5, 2), alu64_reg(BPF_ADD, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0}),
		 BPF_ONLY, -EACCES, "R1 tried to add from different maps, paths or scalars, pointer arithmetic with it prohibited for !root"},
		// R1 = value + [4, 8], then minus [0, 4] or minus 2.
		{"known on one path, unknown on the other, subtracting",
		 cat({pkt, bounded(R7, 4), map_value(R1, 0), {alu64_imm(BPF_ADD, R7, 4), alu64_reg(BPF_ADD, R1, R7), ldx(BPF_W, R5, R6, 12), jmp_imm(BPF_JGT, R5, 4, 1), ja(1), mov64_imm(R5, 2), alu64_reg(BPF_SUB, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0}),
		 BPF_ONLY, -EACCES, "R1 tried to sub from different maps, paths or scalars, pointer arithmetic with it prohibited for !root"},
		// The add's masked path leaves R1 at the value's start: minus [0, 4] leaves it.
		{"masked path of the add, then subtracting",
		 cat({pkt, bounded(R7, 4), map_value(R1, 0), {alu64_imm(BPF_ADD, R7, 4), alu64_reg(BPF_ADD, R1, R7), ldx(BPF_W, R5, R6, 12), jmp_imm(BPF_JGT, R5, 4, 1), ja(1), alu64_imm(BPF_AND, R5, 4), alu64_reg(BPF_SUB, R1, R5), ldx(BPF_B, R0, R1, 0)}, ret0}),
		 BPF_ONLY, -EACCES, "R1 pointer arithmetic of map value goes out of range, prohibited for !root"},
		{"map pointer + 0", {raw(BPF_LD | BPF_IMM | BPF_DW, R1, BPF_PSEUDO_MAP_FD, 0, 0), raw(0, 0, 0, 0, 0), alu64_imm(BPF_ADD, R1, 0), mov64_imm(R0, 0), exit_insn()},
		 ROOT, 0, ""},
		{"map pointer + 1", {raw(BPF_LD | BPF_IMM | BPF_DW, R1, BPF_PSEUDO_MAP_FD, 0, 0), raw(0, 0, 0, 0, 0), alu64_imm(BPF_ADD, R1, 1), mov64_imm(R0, 0), exit_insn()},
		 ROOT, -EACCES, "R1 pointer arithmetic on map_ptr prohibited"},
		{"map pointer - 0", {raw(BPF_LD | BPF_IMM | BPF_DW, R1, BPF_PSEUDO_MAP_FD, 0, 0), raw(0, 0, 0, 0, 0), alu64_imm(BPF_SUB, R1, 0), mov64_imm(R0, 0), exit_insn()},
		 ROOT, -EACCES, "R1 pointer arithmetic on map_ptr prohibited"},
		{"beyond the value", cat({pkt, bounded(R5, 16), map_value(R1, 0), {alu64_reg(BPF_ADD, R1, R5), mov64_imm(R0, 0), exit_insn()}}),
		 BPF_ONLY, -EACCES, "R1 pointer arithmetic of map value goes out of range, prohibited for !root"},
		{"2^29 added", cat({map_value(R1, 0), {alu64_imm(BPF_ADD, R1, 0x20000000)}, ret0}), ROOT, -EINVAL,
		 "math between map_value pointer and 536870912 is not allowed"},
		{"2^29 - 1 added", cat({map_value(R1, 0), {alu64_imm(BPF_ADD, R1, 0x1fffffff)}, ret0}), ROOT, 0, ""},
		{"32-bit add", {alu32_imm(BPF_ADD, R1, 4), mov64_imm(R0, 0), exit_insn()}, BPF_ONLY, -EACCES,
		 "R1 32-bit pointer arithmetic prohibited"},
		{"32-bit sub, unprivileged", {mov64_reg(R3, R1), alu32_imm(BPF_SUB, R3, 4), mov64_imm(R0, 0), exit_insn()},
		 NOBODY, -EACCES, "R3 32-bit pointer arithmetic prohibited"},
		{"32-bit add, root", {mov64_reg(R3, R1), alu32_imm(BPF_ADD, R3, 4), mov64_imm(R0, 0), exit_insn()}, ROOT,
		 -EACCES, "R3 32-bit pointer arithmetic prohibited"},
		// A loader that may leak pointers gets a number from the subtraction.
		{"32-bit sub, root", {mov64_reg(R3, R1), alu32_imm(BPF_SUB, R3, 4), ldx(BPF_W, R0, R3, 0), exit_insn()}, ROOT,
		 -EACCES, "R3 invalid mem access 'scalar'"},
		{"and", {alu64_imm(BPF_AND, R1, 4), mov64_imm(R0, 0), exit_insn()}, ROOT, -EACCES,
		 "R1 bitwise operator &= on pointer prohibited"},
		{"multiply", {alu64_imm(BPF_MUL, R1, 4), mov64_imm(R0, 0), exit_insn()}, ROOT, -EACCES,
		 "R1 pointer arithmetic with *= operator prohibited"},
		{"scalar -= pointer", {mov64_imm(R2, 4), alu64_reg(BPF_SUB, R2, R1), mov64_imm(R0, 0), exit_insn()}, ROOT,
		 -EACCES, "R2 tried to subtract pointer from scalar"},
		{"scalar -= context pointer, unprivileged", {mov64_imm(R2, 4), alu64_reg(BPF_SUB, R2, R1), mov64_imm(R0, 0), exit_insn()}, BPF_ONLY,
		 -EACCES, "R1 has pointer with unsupported alu operation, pointer arithmetic with it prohibited for !root"},
		{"context pointer += scalar, unprivileged", {ldx(BPF_W, R2, R1, 8), alu64_reg(BPF_ADD, R1, R2), mov64_imm(R0, 0), exit_insn()}, BPF_ONLY,
		 -EACCES, "R1 has pointer with unsupported alu operation, pointer arithmetic with it prohibited for !root"},
		{"packet end + 1", cat({pkt, {alu64_imm(BPF_ADD, R3, 1)}, ret0}), ROOT, -EACCES,
		 "R3 pointer arithmetic on pkt_end prohibited"},
	};
	run_rows(this, rows, &verifier_mem::check);
}

// An atomic both reads and writes its memory, so it needs bytes that are initialised, writable and
// aligned. With a fetch, the register involved also receives what was in memory.
TEST_F(verifier_mem, atomics)
{
	// A known constant shows up in the branch after the atomic. A plain add leaves R2 at 1, so the
	// bad load is skipped; a fetching add makes R2 unknown, so both sides are walked and the load
	// is refused. The exchange on the stack returns the spilled [0, 10], which fits the 11 bytes
	// of map 1. In the message off -8+1, the 1 is the first byte beside the one-byte spill that
	// was never written.
	const std::vector<row> rows = {
		{"add on initialised stack", {st(BPF_DW, FP, -8, 0), mov64_imm(R1, 1), atomic(BPF_W, FP, R1, -4, BPF_ADD), mov64_imm(R0, 0), exit_insn()},
		 BPF_ONLY, 0, ""},
		{"add on unwritten stack", {st(BPF_DW, FP, -16, 0), mov64_imm(R1, 1), atomic(BPF_W, FP, R1, -4, BPF_ADD), mov64_imm(R0, 0), exit_insn()},
		 BPF_ONLY, -EACCES, "invalid read from stack off -4+0 size 4"},
		{"add on unwritten stack, perfmon", {st(BPF_DW, FP, -16, 0), mov64_imm(R1, 1), atomic(BPF_W, FP, R1, -4, BPF_ADD), mov64_imm(R0, 0), exit_insn()},
		 PERFMON_BPF, 0, ""},
		{"context", {mov64_imm(R2, 1), atomic(BPF_W, R1, R2, 16, BPF_ADD), mov64_imm(R0, 0), exit_insn()}, ROOT,
		 -EACCES, "BPF_ATOMIC stores into R1 ctx is not allowed"},
		// The opcode table refuses a 2-byte atomic before the walk sees it.
		{"2 bytes", {st(BPF_DW, FP, -8, 0), mov64_imm(R1, 1), atomic(BPF_H, FP, R1, -8, BPF_ADD), mov64_imm(R0, 0), exit_insn()},
		 ROOT, -EINVAL, "unknown opcode cb"},
		{"opcode 02", {st(BPF_DW, FP, -8, 0), mov64_imm(R1, 1), atomic(BPF_DW, FP, R1, -8, 2), mov64_imm(R0, 0), exit_insn()},
		 ROOT, -EINVAL, "BPF_ATOMIC uses invalid atomic opcode 02"},
		{"cmpxchg with a pointer in R0", cat({map_value(R1, 0), {mov64_reg(R0, R1), mov64_imm(R2, 1), atomic(BPF_DW, R1, R2, 0, BPF_CMPXCHG)}, ret0}),
		 BPF_ONLY, -EACCES, "R0 leaks addr into mem"},
		{"pointer operand", cat({map_value(R1, 0), {atomic(BPF_DW, R1, R1, 0, BPF_XCHG)}, ret0}), BPF_ONLY, -EACCES,
		 "R1 leaks addr into mem"},
		{"fetch-add leaves an unknown", cat({map_value(R1, 0), {mov64_imm(R2, 1), atomic(BPF_DW, R1, R2, 0, BPF_ADD | BPF_FETCH), jmp_imm(BPF_JEQ, R2, 1, 1), ldx(BPF_W, R0, R2, 0)}, ret0}),
		 ROOT, -EACCES, "R2 invalid mem access 'scalar'"},
		{"plain add keeps the operand", cat({map_value(R1, 0), {mov64_imm(R2, 1), atomic(BPF_DW, R1, R2, 0, BPF_ADD), jmp_imm(BPF_JEQ, R2, 1, 1), ldx(BPF_W, R0, R2, 0)}, ret0}),
		 ROOT, 0, ""},
		{"cmpxchg loads R0", cat({map_value(R1, 0), {mov64_imm(R0, 1), mov64_imm(R2, 1), atomic(BPF_DW, R1, R2, 0, BPF_CMPXCHG), jmp_imm(BPF_JEQ, R0, 1, 1), trap()}, ret0}),
		 ROOT, -EACCES, "R0 invalid mem access 'scalar'"},
		{"8 bytes at value + 4", cat({map_value(R1, 0), {mov64_imm(R2, 1), atomic(BPF_DW, R1, R2, 4, BPF_ADD)}, ret0}), ROOT,
		 -EACCES, "misaligned value access off (0x0; 0x0)+0+4 size 8"},
		{"read-only map", cat({map_value(R1, 4), {mov64_imm(R2, 1), atomic(BPF_W, R1, R2, 0, BPF_OR)}, ret0}), ROOT,
		 -EACCES, "write into map forbidden, value_size=16 off=0 size=4"},
		// Beside a one-byte spill seven bytes were never written.
		{"8 bytes over a 1-byte spill", cat({pkt, bounded(R5, 10), {stx(BPF_B, FP, R5, -8), mov64_imm(R4, 1), atomic(BPF_DW, FP, R4, -8, BPF_ADD)}, ret0}),
		 BPF_ONLY, -EACCES, "invalid read from stack off -8+1 size 8"},
		{"8 bytes over a 1-byte spill, perfmon", cat({pkt, bounded(R5, 10), {stx(BPF_B, FP, R5, -8), mov64_imm(R4, 1), atomic(BPF_DW, FP, R4, -8, BPF_ADD)}, ret0}),
		 PERFMON_BPF, 0, ""},
		{"spilled scalar fetched", cat({pkt, bounded(R5, 10), {stx(BPF_DW, FP, R5, -8), mov64_imm(R4, 0), atomic(BPF_DW, FP, R4, -8, BPF_XCHG)}, map_value(R1, 1), {alu64_reg(BPF_ADD, R1, R4), ldx(BPF_B, R0, R1, 0)}, ret0}),
		 ROOT, 0, ""},
	};
	run_rows(this, rows, &verifier_mem::check);
}

// Stack checks no instruction reaches alone: memory handed to a helper,
// and a variable-offset write by a loader that may not leak pointers but
// bypasses speculation masking. The environment is built by hand.
struct bare_env {
	// Owned by this object, and pointed into by what regs() and frame() return.
	struct bpf_verifier_env *env;
	// The same program as env->prog, kept here so that the tests and the destructor can reach it.
	struct bpf_prog *fp;

	// Sets up just enough for single checks: a program, its per-instruction data, one state with
	// one frame, and a log. The three flags are the privileges a test varies; a true spec_v1 means
	// that speculation masking is bypassed.
	bare_env(const prog &p, bool ptr_leaks, bool uninit_stack, bool spec_v1)
	{
		env = new bpf_verifier_env();
		fp = make(p);
		env->prog = fp;
		// One entry per instruction, indexed by its position. The checks leave their notes for the
		// rewriting here, and the tests read them back.
		env->insn_aux_data =
			(struct bpf_insn_aux_data *)kcalloc(p.size(), sizeof(struct bpf_insn_aux_data), GFP_KERNEL);
		// Fixed at true, so a difference between two tests comes from the other flags.
		env->bpf_capable = true;
		env->allow_ptr_leaks = ptr_leaks;
		env->allow_uninit_stack = uninit_stack;
		env->bypass_spec_v1 = spec_v1;
		// State and frame are allocated with kzalloc and not new, because free_verifier_state()
		// releases them in the destructor.
		auto *st = (struct bpf_verifier_state *)kzalloc(sizeof(struct bpf_verifier_state), GFP_KERNEL);
		// Counts the one path this state stands for, as it would at the start of a walk.
		st->branches = 1;
		st->frame[0] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
		env->cur_state = st;
		// Makes this the main function's frame, with no call site (-1), and sets up its registers.
		// FP becomes a stack pointer here, which the tests then copy to get further ones.
		init_func_state(env, st->frame[0], -1, 0, 0);
		// Clears old text before the log is started, since the log lies in the memory that is
		// reset.
		host_user_reset();
		bpf_vlog_init(&env->log, 1, (char __user *)LOG_BUF, LOG_SIZE);
	}
	// Tears down in an order that keeps what is still needed: waiting states first, while env is
	// whole, then the current state, the instruction data, the program, and env last.
	~bare_env()
	{
		// A check may have pushed further paths, such as the speculative one of masked arithmetic.
		// pop_stack() returns 0 for as long as it had one to remove, so the loop ends when none is
		// left.
		while (!pop_stack(env, nullptr, nullptr, false))
			;
		// The state can be gone by now, so it is freed just when it is still there.
		if (env->cur_state)
			free_verifier_state(env->cur_state, true);
		kfree(env->insn_aux_data);
		bpf_prog_free(fp);
		delete env;
	}
	// Points at the live registers of the current frame, so assigning through it changes what the
	// next check sees.
	struct bpf_reg_state *regs() { return cur_regs(env); }
	// In this frame, stack[0] describes fp-8 to fp-1 and stack[1] fp-16 to fp-9.
	struct bpf_func_state *frame() { return cur_func(env); }
	// Checks the memory side of one store as the walk would, and returns the verifier's error. It
	// always asks for a write, so it suits ST and STX only; loads have to call check_mem_access()
	// themselves. Nothing advances on its own: callers pass the indexes in order, as the stack
	// keeps what earlier stores did.
	int insn(u32 idx)
	{
		const struct bpf_insn *i = &fp->insns[idx];
		// Has to be set by hand, because there is no walk to move it on and the checks look up the
		// current instruction through it.
		env->insn_idx = idx;
		// STX names the register whose value is stored. ST has none, and -1 says so; the stored
		// immediate is then taken from the instruction itself, which is how a stored 0 can mark
		// its slot as zero.
		return check_mem_access(env, (int)idx, i->dst_reg(), i->off, BPF_SIZE(i->code), BPF_WRITE,
					BPF_CLASS(i->code) == BPF_STX ? (int)i->src_reg() : -1, false, false);
	}
	// Returns the messages gathered so far. The log is finalised first so that it ends properly,
	// so this belongs after the checks whose messages it should show.
	std::string text()
	{
		// Filled in by the call and not used, since the text is read up to its terminator.
		u32 sz;
		bpf_vlog_finalize(&env->log, &sz);
		return std::string((const char *)LOG_BUF);
	}
};

// Covers a range handed to a helper, the notes about fenced stores, and a store whose target slot
// is not fixed. Each block has its own environment, so no stack contents carry over.
TEST_F(verifier_mem, helper_memory_and_variable_writes_on_the_stack)
{
	{
		// Both stores exist from the start, but just the first is checked now. The second is held
		// back so that fp-16 to fp-9 is still unwritten for the first reads.
		bare_env w({st(BPF_DW, FP, -8, 0), st(BPF_DW, FP, -16, 0)}, false, false, false);
		ASSERT_EQ(w.insn(0), 0);
		// Sixteen bytes from fp-16 of which the lower eight were never written.
		EXPECT_EQ(check_stack_range_initialized(w.env, FP, -16, 16, false, ACCESS_HELPER, nullptr), -EACCES);
		// The bytes at fp-8 are initialised, so what is refused here is the size of 0, which the
		// false argument forbids.
		EXPECT_EQ(check_stack_range_initialized(w.env, FP, -8, 0, false, ACCESS_HELPER, nullptr), -EACCES);
		// The two refusals each add one line, in the order of the calls.
		EXPECT_EQ(w.text(), "invalid indirect read from stack R10 off -16+0 size 16\ninvalid zero-sized read\n");
		// A helper that only writes needs nothing initialised.
		struct bpf_call_arg_meta meta = {};
		// Marks the buffer as one the helper fills. The range is then noted in meta for the caller
		// and not searched for unwritten bytes.
		meta.raw_mode = true;
		EXPECT_EQ(check_stack_range_initialized(w.env, FP, -16, 16, false, ACCESS_HELPER, &meta), 0);
		EXPECT_EQ(meta.access_size, 16);
		EXPECT_EQ(meta.regno, FP);
		// Once written, the helper may read it; what it could write becomes data.
		ASSERT_EQ(w.insn(1), 0);
		// Storing 0 leaves the slot known to be zero. This is checked before the helper access
		// below, which wipes that knowledge.
		EXPECT_EQ(w.frame()->stack[1].slot_type[0], STACK_ZERO);
		EXPECT_EQ(check_stack_range_initialized(w.env, FP, -16, 16, false, ACCESS_HELPER, nullptr), 0);
		// The helper might have written any of the 16 bytes, so neither slot may be taken as zero
		// afterwards.
		for (int s = 0; s < 2; s++)
			for (int b = 0; b < 8; b++)
				EXPECT_EQ(w.frame()->stack[s].slot_type[b], STACK_MISC) << s << " " << b;
		// The deepest byte touched is fp-16, and the depth follows from it.
		EXPECT_EQ(w.env->subprog_info[0].stack_depth, 16);
	}
	for (bool bypass : {false, true}) {
		// Stores the rewriting must fence against store bypass: over bytes
		// never written or not plain data, and any pointer spill.
		bare_env w({st(BPF_DW, FP, -8, 0), st(BPF_W, FP, -4, 7), stx(BPF_DW, FP, R1, -8), st(BPF_DW, FP, -8, 0)}, true,
			   true, true);
		// Not among the constructor's arguments, so it is set here, before the first store is
		// checked.
		w.env->bypass_spec_v4 = bypass;
		// Gives R1 a pointer, which makes the third store a pointer spill.
		w.regs()[R1] = w.regs()[FP];
		// The order counts, because what a store needs depends on what the one before it left in
		// the slot.
		for (u32 i = 0; i < 4; i++)
			ASSERT_EQ(w.insn(i), 0) << i;
		// The first store hits unwritten bytes, the second hits plain zero bytes, the third spills
		// a pointer, and the fourth overwrites that spilled pointer. So the second alone can go
		// without a fence.
		const bool expect[4] = {true, false, true, true};
		// With the bypass set, none of the four stores is marked, whatever it hits.
		for (u32 i = 0; i < 4; i++)
			EXPECT_EQ(w.env->insn_aux_data[i].sanitize_stack_spill, expect[i] && !bypass) << i;
	}
	{
		// fp-16 holds zero, fp-8 a pointer; R2 = fp-16 + {0, 8}.
		bare_env w({st(BPF_DW, FP, -16, 0), stx(BPF_DW, FP, R1, -8), stx(BPF_DW, R2, R3, 0)}, false, false, true);
		w.regs()[R1] = w.regs()[FP];
		// Marking a register as known settles its value and not its type, so the type is set
		// separately.
		w.regs()[R3].type = SCALAR_VALUE;
		__mark_reg_known(&w.regs()[R3], 5);
		ASSERT_EQ(w.insn(0), 0);
		ASSERT_EQ(w.insn(1), 0);
		// R2 is put together by hand from the frame pointer. The fixed part is -16, and the pair
		// {0, 8} means that no bit is known to be set and the bit worth 8 may be, so the target is
		// fp-16 or fp-8. The signed and unsigned bounds must tell the same story.
		w.regs()[R2] = w.regs()[FP];
		w.regs()[R2].off = -16;
		w.regs()[R2].var_off = {0, 8};
		w.regs()[R2].smin_value = 0;
		w.regs()[R2].smax_value = 8;
		w.regs()[R2].umin_value = 0;
		w.regs()[R2].umax_value = 8;
		// One of the two possible targets holds the spilled pointer. Since this loader may not
		// leak pointers, the store is refused outright.
		EXPECT_EQ(w.insn(2), -EINVAL);
		EXPECT_EQ(w.text(), "spilled ptr in range of var-offset stack write; insn 2, ptr off: -8");
	}
	{
		// The same write by a loader that may leak pointers turns both slots into data.
		bare_env w({st(BPF_DW, FP, -16, 0), stx(BPF_DW, FP, R1, -8), stx(BPF_DW, R2, R3, 0)}, true, true, true);
		w.regs()[R1] = w.regs()[FP];
		w.regs()[R3].type = SCALAR_VALUE;
		__mark_reg_known(&w.regs()[R3], 5);
		ASSERT_EQ(w.insn(0), 0);
		ASSERT_EQ(w.insn(1), 0);
		w.regs()[R2] = w.regs()[FP];
		w.regs()[R2].off = -16;
		w.regs()[R2].var_off = {0, 8};
		w.regs()[R2].smin_value = 0;
		w.regs()[R2].smax_value = 8;
		w.regs()[R2].umin_value = 0;
		w.regs()[R2].umax_value = 8;
		EXPECT_EQ(w.insn(2), 0) << w.text();
		// The write may have landed in either slot, so both lose what was known: slot 0 its
		// pointer, and slot 1 its zero, even though the stored value is the constant 5.
		EXPECT_EQ(w.frame()->stack[0].slot_type[7], STACK_MISC);
		EXPECT_EQ(w.frame()->stack[0].spilled_ptr.type, (u32)NOT_INIT);
		EXPECT_EQ(w.frame()->stack[1].slot_type[0], STACK_MISC);
	}
}

// A region of no bytes: an access only where the caller allows it, never a negative one.
TEST_F(verifier_mem, zero_sized_region_accesses)
{
	// The region is 16 bytes long and the access starts at offset 0, so the size and the
	// permission for zero decide the outcome.
	const struct {
		int size;
		bool zero_ok;
		int err;
		const char *log;
	} rows[] = {
		{0, true, 0, ""},
		{0, false, -EACCES, "invalid access to map value, value_size=16 off=0 size=0\n"},
		{-1, true, -EACCES, "invalid access to map value, value_size=16 off=0 size=-1\n"},
		{1, false, 0, ""},
	};
	for (const auto &r : rows) {
		// The program is a bare exit that is never checked. It is there because the environment
		// needs one.
		bare_env w({exit_insn()}, true, true, true);
		// The register is marked as zero first and turned into a map value pointer afterwards, so
		// that the marking cannot wipe the pointer's fields.
		__mark_reg_known_zero(&w.regs()[R1]);
		w.regs()[R1].type = PTR_TO_MAP_VALUE;
		w.regs()[R1].map_ptr = &maps[0].map;
		EXPECT_EQ(check_mem_region_access(w.env, R1, 0, r.size, 16, r.zero_ok), r.err) << r.size << r.zero_ok;
		std::string text = w.text();
		// A refusal also logs a general line about the register, so just the first line is
		// compared, with its newline. When the log is empty, find() returns npos and nothing is
		// added to it, which keeps the count from wrapping around to 0.
		EXPECT_EQ(text.substr(0, text.find('\n') + (text.empty() ? 0 : 1)), r.log) << r.size << r.zero_ok;
	}
}

// A pointer spilled or filled in part is refused under its source line.
TEST_F(verifier_mem, partial_pointer_spills_and_fills_echo_their_line)
{
	// Offset 0 is the empty name that a string section starts with, so the source line begins at
	// offset 1. Its indentation does not show in the expected text.
	static constexpr char strings[] = "\0  spill(p);";
	struct btf lines = {};
	lines.strings = strings;
	lines.hdr.str_len = sizeof(strings);
	// Without fill, a 4-byte store of a pointer is refused. With it, the 8-byte store passes and
	// the 4-byte load that follows is refused.
	for (bool fill : {false, true}) {
		bare_env w({stx(fill ? BPF_DW : BPF_W, FP, R1, -8), ldx(BPF_W, R0, FP, -8)}, true, true, true);
		auto *li = (struct bpf_line_info *)kcalloc(1, sizeof(struct bpf_line_info), GFP_KERNEL);
		// The fields are the instruction, the file name, the line's text and its column. A single
		// entry at instruction 0 also covers the load at 1, as no later entry replaces it.
		li[0] = {0, 0, 1, 0};
		w.fp->aux->linfo = li;
		w.fp->aux->nr_linfo = 1;
		// Borrowed from the test's own stack frame, so the program must give it up before it is
		// freed.
		w.fp->aux->btf = &lines;
		w.regs()[R1] = w.regs()[FP];
		int err = w.insn(0);
		if (fill) {
			EXPECT_EQ(err, 0);
			// insn() checks stores only, so the load is checked directly, with the current
			// instruction set by hand and R0 as its destination.
			w.env->insn_idx = 1;
			err = check_mem_access(w.env, 1, FP, -8, BPF_W, BPF_READ, R0, false, false);
		}
		EXPECT_EQ(err, -EACCES) << fill;
		EXPECT_EQ(w.text(), fill ? "; spill(p);\ninvalid size of register fill\n"
					 : "; spill(p);\ninvalid size of register spill\n");
		// Must happen before w is destroyed at the end of this turn; otherwise freeing the program
		// would also let go of a type object it does not own.
		w.fp->aux->btf = nullptr;
	}
}

// A typed object pointer's struct comes from a type object of the
// program's own: outer is a (int, 0), in (struct inner {x, y}, 4), next
// (struct inner *, 12), b (int, 16), prev (struct inner *, 20), rcu (an
// RCU-tagged struct inner *, 24); the companion outer__safe_trusted lists
// next alone.
struct typed_objects {
	// The descriptor on success, a negative error otherwise.
	long fd;
	// A reference of its own beside the descriptor's, which has to be put back. It is null when
	// there is no descriptor and may hold an error pointer when the lookup fails, so the tests
	// check it before use.
	struct btf *b;
	// Type ids within b, which the tests put into registers and compare with what loads return.
	u32 inner, outer;

	// Writes the types, loads them through the regular call and takes a reference to the result.
	// It cannot report failure, so fd and b carry it to the tests.
	typed_objects()
	{
		btfw::writer bw;
		u32 i = bw.int_("int", 4, 32);
		// Member offsets are in bits and struct sizes in bytes: y at bit 32 is byte 4 of an 8-byte
		// struct.
		inner = bw.struct_("inner", 8, {{"x", i, 0}, {"y", i, 32}});
		u32 pin = bw.ptr(inner);
		// The tag sits between the pointer and the struct, so the walk passes it on its way to
		// inner.
		u32 prcu = bw.ptr(bw.type_tag("rcu", inner));
		// Pointers take 4 bytes here: next at bit 96 is byte 12 and b follows at bit 128, byte 16.
		// The last member starts at byte 24 and ends the struct at 28.
		outer = bw.struct_("outer", 28,
				   {{"a", i, 0}, {"in", inner, 32}, {"next", pin, 96}, {"b", i, 128}, {"prev", pin, 160},
				    {"rcu", prcu, 192}});
		// Found by name, as the outer struct's name with this suffix. Its list of next is what
		// keeps trust for that member and not for prev, though both have the same type.
		bw.struct_("outer__safe_trusted", 4, {{"next", pin, 0}});
		std::string blob = bw.blob();
		union bpf_attr a = {};
		a.btf = (u64)(unsigned long)blob.data();
		a.btf_size = (u32)blob.size();
		fd = btf_new_fd(&a, KERNEL_BPFPTR(&a), sizeof(a));
		// Asks for the object only when loading it succeeded, since a negative number is no
		// descriptor.
		b = fd < 0 ? nullptr : btf_get_by_fd((int)fd);
	}
	~typed_objects()
	{
		// Both tests are needed, because IS_ERR() is false for null.
		if (b && !IS_ERR(b))
			btf_put(b);
		// 0 is a valid descriptor, so the comparison includes it.
		if (fd >= 0)
			close_fd((unsigned int)fd);
	}
};

// Calls the memory check directly on a register made to point at outer, which allows flags and
// offsets that a short program could not easily produce. It then looks at the type the loaded
// register gets.
TEST_F(verifier_mem, typed_object_pointers_walk_their_struct)
{
	// The limit of 28 bytes decides the range rows: a 4-byte load at 25 would end at 29, and one
	// at 4 through a base already moved by 24 starts at 28.
	typed_objects to;
	ASSERT_GE(to.fd, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(to.b));
	constexpr u32 SCALAR = SCALAR_VALUE, BTF = PTR_TO_BTF_ID;
	struct row {
		const char *name;
		struct bpf_insn insn; // through R1
		u32 flags;	      // of R1 besides PTR_TO_BTF_ID
		int err;
		const char *log;
		u32 loaded = 0; // the loaded register's type, when a load succeeds
		// Non-zero when R1 holds a reference. Without one, a write into an allocated object is
		// refused unless the flags make it a non-owning or RCU-protected pointer.
		u32 ref_obj_id = 0;
		bool ptr_leaks = true, sleepable = false;
		// Added to the instruction's offset, and reported as part of it in the message.
		s32 base_off = 0;
	} rows[] = {
		{"int inside a nested member", ldx(BPF_W, R0, R1, 8), PTR_TRUSTED, 0, "", SCALAR},
		{"last int", ldx(BPF_W, R0, R1, 16), PTR_TRUSTED, 0, "", SCALAR},
		{"one byte past the end", ldx(BPF_W, R0, R1, 25), PTR_TRUSTED, -EACCES,
		 "access beyond struct outer at off 25 size 4\n"},
		{"the base's own offset counts", ldx(BPF_W, R0, R1, 4), PTR_TRUSTED, -EACCES,
		 "access beyond struct outer at off 28 size 4\n", 0, 0, true, false, 24},
		{"pointer read in halves", ldx(BPF_H, R0, R1, 12), PTR_TRUSTED, -EACCES,
		 "cannot access ptr member next with moff 12 in struct outer with off 12 size 2\n"},
		// Trust follows the base and the companion's list.
		{"listed pointer of a trusted base", ldx(BPF_W, R1, R1, 12), PTR_TRUSTED, 0, "", BTF | PTR_TRUSTED},
		{"unlisted pointer of a trusted base", ldx(BPF_W, R1, R1, 20), PTR_TRUSTED, 0, "", BTF},
		{"listed pointer of an untrusted base", ldx(BPF_W, R0, R1, 12), PTR_UNTRUSTED, 0, "", BTF | PTR_UNTRUSTED},
		{"pointer of an RCU base", ldx(BPF_W, R0, R1, 20), MEM_RCU, 0, "", BTF},
		{"pointer of an RCU base, sleepable outside a lock", ldx(BPF_W, R0, R1, 20), MEM_RCU, 0, "",
		 BTF | PTR_UNTRUSTED, 0, true, true},
		{"pointer of a referenced object", ldx(BPF_W, R0, R1, 12), 0, 0, "", BTF | PTR_TRUSTED, 3},
		{"pointer of an unreferenced object", ldx(BPF_W, R0, R1, 12), 0, 0, "", BTF},
		// An RCU-tagged member may have been cleared under the reader.
		{"RCU-tagged pointer of a trusted base", ldx(BPF_W, R0, R1, 24), PTR_TRUSTED, 0, "",
		 BTF | MEM_RCU | PTR_MAYBE_NULL},
		// Writes: only into what the program allocated and holds.
		{"write into a kernel-like object", st(BPF_W, R1, 0, 1), PTR_TRUSTED, -EACCES, "only read is supported\n"},
		{"write into an allocated object", st(BPF_W, R1, 16, 1), MEM_ALLOC, 0, "", 0, 4},
		{"write past an allocated object", st(BPF_W, R1, 28, 1), MEM_ALLOC, -EACCES,
		 "access beyond struct outer at off 28 size 4\n", 0, 4},
		// The stored register stays what it was.
		{"register stored into an allocated object", stx(BPF_W, R1, R2, 16), MEM_ALLOC, 0, "", 0, 4},
		{"write into an untrusted allocated object", st(BPF_W, R1, 0, 1), MEM_ALLOC | PTR_UNTRUSTED, -EACCES,
		 "only read is supported\n", 0, 4},
		{"write into an allocated object without its reference", st(BPF_W, R1, 0, 1), MEM_ALLOC, -EFAULT,
		 "verifier internal error: ref_obj_id for allocated object must be non-zero\n"},
		{"write through a non-owning reference", st(BPF_W, R1, 0, 1), MEM_ALLOC | NON_OWN_REF, 0, ""},
		{"write through an RCU-protected allocation", st(BPF_W, R1, 0, 1), MEM_ALLOC | MEM_RCU, 0, ""},
		// Refused before the walk.
		{"loader that may not leak pointers", ldx(BPF_W, R0, R1, 0), PTR_TRUSTED, -EPERM,
		 "'struct outer' access is allowed only to CAP_PERFMON and CAP_SYS_ADMIN\n", 0, 0, false},
		{"negative offset", ldx(BPF_W, R0, R1, -4), PTR_TRUSTED, -EACCES,
		 "R1 is ptr_outer invalid negative access: off=-4\n"},
		{"user memory", ldx(BPF_W, R0, R1, 0), MEM_USER, -EACCES, "R1 is ptr_outer access user memory: off=0\n"},
		{"per-CPU memory", ldx(BPF_W, R0, R1, 0), MEM_PERCPU, -EACCES,
		 "R1 is ptr_outer access percpu memory: off=0\n"},
	};
	// Each row gets an environment of its own, so what a load does to R1 or R0 does not reach the
	// next row.
	for (const row &c : rows) {
		bare_env w({c.insn}, c.ptr_leaks, false, true);
		w.fp->aux->sleepable = c.sleepable;
		struct bpf_reg_state *r = w.regs();
		// Comes first, so that the type, the type object, the offset and the reference set below
		// are not wiped by the marking.
		__mark_reg_known_zero(&r[R1]);
		r[R1].type = BTF | c.flags;
		r[R1].btf = to.b;
		r[R1].btf_id = to.outer;
		r[R1].off = c.base_off;
		r[R1].ref_obj_id = c.ref_obj_id;
		r[R2].type = SCALAR_VALUE;
		// A recognisable value, so that a store can be shown to leave its source register alone.
		__mark_reg_known(&r[R2], 7);
		const struct bpf_insn &in = w.fp->insns[0];
		bool load = BPF_CLASS(in.code) == BPF_LDX;
		// A load passes the register it fills, STX the one it stores, and ST has none, hence -1.
		int value_regno = load ? (int)in.dst_reg() : BPF_CLASS(in.code) == BPF_STX ? (int)in.src_reg() : -1;
		int err = check_mem_access(w.env, 0, load ? in.src_reg() : in.dst_reg(), in.off, BPF_SIZE(in.code),
					   load ? BPF_READ : BPF_WRITE, value_regno, false, false);
		EXPECT_EQ(err, c.err) << c.name;
		EXPECT_EQ(w.text(), c.log) << c.name;
		// Checked for refused stores as well: R2 must still be exactly 7.
		if (!load)
			EXPECT_TRUE(tnum_equals_const(r[R2].var_off, 7)) << c.name;
		// A refused load has no result to look at, and neither has a store.
		if (err || !load)
			continue;
		// Found through the instruction, because one row loads over its own base register R1.
		const struct bpf_reg_state *d = &r[in.dst_reg()];
		EXPECT_EQ(d->type, c.loaded) << c.name;
		if (c.loaded == SCALAR) {
			// A 4-byte read is narrowed to its width.
			EXPECT_EQ(d->umax_value, 0xffffffffULL) << c.name;
		} else {
			EXPECT_EQ(d->btf, to.b) << c.name;
			// The members next, prev and rcu all point to inner, so one expected id serves the
			// pointer rows.
			EXPECT_EQ(d->btf_id, to.inner) << c.name;
			EXPECT_TRUE(tnum_equals_const(d->var_off, 0)) << c.name;
			// A pointer that may be null needs an id, which ties its copies together so that one
			// null check settles them. The other loaded pointers have none.
			EXPECT_EQ(d->id != 0, (c.loaded & PTR_MAYBE_NULL) != 0) << c.name;
		}
	}

	// A program type that judges writes itself does so only for kernel
	// objects; what the program allocated is walked as before.
	static int judged;
	static const struct bpf_verifier_ops judge = {
		.btf_struct_access = [](struct bpf_verifier_log *, const struct bpf_reg_state *, int off, int) {
			// Accepts offset 0 and refuses any other, so a row's error shows that this verdict was
			// passed on.
			judged++;
			return off ? -EACCES : 0;
		},
	};
	// The first row shows that the callback is not asked about a type object that is not the
	// kernel's, and the last that it is not asked about an allocated object, whose int at 16 may
	// be written.
	struct judge_row {
		u32 flags;
		bool kernel;
		s16 off;
		int err, calls;
		const char *log;
	} judge_rows[] = {
		{PTR_TRUSTED, false, 0, -EFAULT, 0, "verifier internal error: reg->btf must be kernel btf\n"},
		{PTR_TRUSTED, true, 0, 0, 1, ""},
		{PTR_TRUSTED, true, 4, -EACCES, 1, ""},
		{MEM_ALLOC | NON_OWN_REF, false, 16, 0, 0, ""},
	};
	for (const judge_row &c : judge_rows) {
		bare_env w({st(BPF_W, R1, c.off, 1)}, true, false, true);
		w.env->ops = &judge;
		struct bpf_reg_state *r = w.regs();
		__mark_reg_known_zero(&r[R1]);
		r[R1].type = BTF | c.flags;
		r[R1].btf = to.b;
		r[R1].btf_id = to.outer;
		// The object is shared by the rows, so the mark is made for this one check and taken back
		// right after it, before anything else uses or releases the object.
		to.b->kernel_btf = c.kernel;
		judged = 0;
		EXPECT_EQ(w.insn(0), c.err) << c.flags << " " << c.off;
		to.b->kernel_btf = false;
		EXPECT_EQ(judged, c.calls) << c.flags << " " << c.off;
		EXPECT_EQ(w.text(), c.log) << c.flags << " " << c.off;
	}
}

// The same walk reached by a program: a map field holds an object pointer
// the program loads, null-checks and follows to a second struct.
TEST_F(verifier_mem, loaded_object_pointers_are_walked)
{
	// Declared before the map and its record, which refer to the type object, so it is destroyed
	// after them.
	typed_objects to;
	ASSERT_GE(to.fd, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(to.b));
	// Laid out like the suite's lock record, a header with room for one field.
	struct btf_record *rec =
		(struct btf_record *)kzalloc(sizeof(struct btf_record) + sizeof(struct btf_field), GFP_KERNEL);
	rec->cnt = 1;
	rec->field_mask = BPF_KPTR_UNREF;
	rec->spin_lock_off = rec->timer_off = rec->refcount_off = -EINVAL;
	// An 8-byte pointer field at offset 0 of the value. The two data words set next name what it
	// points to: the type object and the struct's id within it.
	rec->fields[0] = {0, 8, BPF_KPTR_UNREF, {}};
	rec->fields[0].data[0] = (unsigned long)to.b;
	rec->fields[0].data[1] = to.outer;
	struct bpf_test_map m;
	bpf_test_map_init(&m, 16, 0, false, rec);
	// The suite's six maps keep positions 0 to 5 and the new one becomes 6, the number the
	// programs below use.
	std::vector<struct bpf_map *> v;
	for (auto &mp : maps)
		v.push_back(&mp.map);
	v.push_back(&m.map);
	bpf_test_bind_maps(v);
	// R2 = the field, then R0 = R2->next, then R0->y (at off).
	auto follow = [](s16 off) {
		// The null test jumps over both loads to ret0. The 12 is where next lies in outer. With
		// off 4 the second load reads y, which ends at byte 8, the size of inner; with off 5 it
		// would end at 9.
		return cat({map_value(R1, 6), {ldx(BPF_DW, R2, R1, 0), jmp_imm(BPF_JEQ, R2, 0, 2), ldx(BPF_W, R0, R2, 12),
					      ldx(BPF_W, R0, R0, off)},
			    ret0});
	};
	const std::vector<row> rows = {
		{"next->y", follow(4), ROOT, 0, ""},
		{"next, 1 byte past its struct", follow(5), ROOT, -EACCES, "access beyond struct inner at off 5 size 4"},
		{"not for a loader without perfmon", follow(4), BPF_ONLY, -EPERM,
		 "'struct outer' access is allowed only to CAP_PERFMON and CAP_SYS_ADMIN"},
		{"no write through a loaded pointer",
		 cat({map_value(R1, 6), {ldx(BPF_DW, R2, R1, 0), jmp_imm(BPF_JEQ, R2, 0, 1), st(BPF_W, R2, 0, 1)}, ret0}),
		 ROOT, -EACCES, "only read is supported"},
		{"no read before the null check", cat({map_value(R1, 6), {ldx(BPF_DW, R2, R1, 0), ldx(BPF_W, R0, R2, 0)}, ret0}),
		 ROOT, -EACCES, "R2 invalid mem access 'untrusted_ptr_or_null_'"},
	};
	run_rows(this, rows, &verifier_mem::check);
	// The suite's list is bound again before the record is freed and the local map goes out of
	// scope, so later tests never meet either of them.
	v.pop_back();
	bpf_test_bind_maps(v);
	kfree(rec);
}

// What the rewriting turns into masks: the state bits and the limit each
// unprivileged pointer ADD records, and the speculative path it leaves.
TEST_F(verifier_mem, pointer_arithmetic_records_its_masking)
{
	struct row {
		const char *name;
		struct bpf_insn insn;
		bool r2_known;
		// Tells which operand holds the offset to be masked, and whether it is a constant. When
		// the scalar is the destination, as in unknown += pointer, the flag for the destination is
		// set instead.
		u8 state;
		// How far the offset may move the pointer: 4 for the unknown in [0, 4], 2 for the constant
		// 2. An immediate in the instruction needs no mask and leaves 0.
		u32 limit;
	} rows[] = {
		// value + [0, 4]: the first limit 0, the committed window 4.
		{"pointer += unknown", alu64_reg(BPF_ADD, R1, R2), false, BPF_ALU_SANITIZE_SRC, 4},
		{"pointer += known 2", alu64_reg(BPF_ADD, R1, R2), true, BPF_ALU_SANITIZE_SRC | BPF_ALU_IMMEDIATE, 2},
		{"unknown += pointer", alu64_reg(BPF_ADD, R2, R1), false, BPF_ALU_SANITIZE_DST, 4},
		{"pointer += immediate", alu64_imm(BPF_ADD, R1, 2), true, 0, 0},
	};
	for (const auto &c : rows) {
		bare_env w({c.insn}, false, false, false);
		w.regs()[R1].type = PTR_TO_MAP_VALUE;
		__mark_reg_known_zero(&w.regs()[R1]);
		// The type is set again after the marking, and the map after that, so the register ends up
		// as a pointer to the start of map 0's value.
		w.regs()[R1].type = PTR_TO_MAP_VALUE;
		w.regs()[R1].map_ptr = &maps[0].map;
		w.regs()[R2].type = SCALAR_VALUE;
		if (c.r2_known) {
			__mark_reg_known(&w.regs()[R2], 2);
		} else {
			// Starts from a known zero, so the lower bounds are already 0 and just the upper ones
			// have to be raised.
			__mark_reg_known_zero(&w.regs()[R2]);
			// The bit pattern alone is too coarse: covering 0 to 4 takes three unknown bits, which
			// would allow up to 7. The bounds below bring the maximum down to 4.
			w.regs()[R2].var_off = tnum_range(0, 4);
			w.regs()[R2].umax_value = 4;
			w.regs()[R2].smax_value = 4;
			w.regs()[R2].u32_max_value = 4;
			w.regs()[R2].s32_max_value = 4;
		}
		w.env->insn_idx = 0;
		// Checks the addition alone, with no walk around it, so a path that gets pushed stays on
		// the stack to be looked at.
		ASSERT_EQ(check_alu_op(w.env, &w.fp->insns[0]), 0) << c.name << "\n" << w.text();
		EXPECT_EQ(w.env->insn_aux_data[0].alu_state, c.state) << c.name;
		EXPECT_EQ(w.env->insn_aux_data[0].alu_limit, c.limit) << c.name;
		// Only an unknown offset leaves a speculative path: the pointer as it was.
		EXPECT_EQ(w.env->head != nullptr, !c.r2_known) << c.name;
		// The destination on the pushed path is the pointer with nothing added. In unknown +=
		// pointer that is R2, which held the scalar before, so the register is found through the
		// instruction.
		if (w.env->head) {
			EXPECT_TRUE(w.env->head->st.speculative);
			const struct bpf_reg_state *dst = &w.env->head->st.frame[0]->regs[c.insn.dst_reg()];
			EXPECT_EQ(dst->type, (u32)PTR_TO_MAP_VALUE) << c.name;
			EXPECT_TRUE(tnum_equals_const(dst->var_off, 0)) << c.name;
		}
	}
}

} // namespace

