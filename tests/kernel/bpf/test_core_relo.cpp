// CO-RE relocations: access strings, matching against candidates from a
// second object, the values computed (offsets, sizes, bitfield shifts,
// enumerators), the patched instruction or its poisoning, and the driver
// with its candidate caches.
#include <string>
#include <vector>
#include "support/kbtf.h"
#include <zelvo/bpf_core_relo.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/jhash.h>
#include <zelvo/string.h>

using btfw::writer;

namespace {

// The two registers share one byte, so they are written through setters rather than assigned.
struct bpf_insn mk(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i = {};
	i.code = code;
	i.set_dst_reg(dst);
	i.set_src_reg(src);
	i.off = off;
	i.imm = imm;
	return i;
}

const u8 LDX_W = BPF_LDX | BPF_MEM | BPF_W, ALU_K = BPF_ALU64 | BPF_MOV | BPF_K, LD_DW = BPF_LD | BPF_IMM | BPF_DW;

// Fixture for the relocation tests. A writer builds a type object, loaded puts it into the kernel,
// calc computes a result for one record, and patch applies that result to instructions. Messages
// go through vlog into user memory at OUT, from where text and last read them back.
struct core_relo : btf_test {
	struct bpf_verifier_log vlog;
	// Working space for the calculation, cleared by calc before each use.
	struct bpf_core_spec specs[3];

	void SetUp() override
	{
		btf_test::SetUp();
		reset_log();
	}
	void reset_log(u32 level = 1)
	{
		// The area is zeroed because text takes the first NUL as the end of the log; a shorter log
		// would otherwise show the tail of the one before. Level 2 also prints the candidate
		// caches.
		put_user_bytes(OUT, std::string(8192, '\0'));
		memset(&vlog, 0, sizeof(vlog));
		ASSERT_EQ(bpf_vlog_init(&vlog, level, (char __user *)uptr(OUT), 8192), 0);
	}
	std::string text() const
	{
		std::string s = get_user_bytes(OUT, 8192);
		return s.substr(0, s.find('\0'));
	}
	// Returns null when the load fails, so callers assert on the pointer. Loading the same writer
	// again after adding strings gives a second object that contains them.
	struct btf *loaded(const writer &w)
	{
		long fd = load(w);
		EXPECT_GE(fd, 0) << log_text();
		return fd < 0 ? nullptr : btf_of((int)fd);
	}
	// Resolves one record of the local object against the given target ids.
	int calc(struct btf *local, u32 root, u32 access_off, u32 kind, struct btf *targ, std::vector<u32> ids,
		 struct bpf_core_relo_res *res, u32 insn_off = 0)
	{
		// The log starts afresh here, while patch leaves it alone. After calc and patch it
		// therefore holds the messages of both, and a test that wants just those of patch calls
		// reset_log in between.
		reset_log();
		std::vector<struct bpf_core_cand> c;
		// An empty id list gives a candidate list of length 0, the case where no target type was
		// found.
		for (u32 id : ids)
			c.push_back({targ, id});
		struct bpf_core_cand_list cands = {c.data(), (int)c.size()};
		struct bpf_core_relo relo = {insn_off, root, access_off, kind};
		memset(specs, 0, sizeof(specs));
		// No instruction is passed in: this step only computes a result. The empty program name is
		// why the messages begin with prog ''.
		return bpf_core_calc_relo_insn(&vlog, "", &relo, 0, local, &cands, specs, res);
	}
	int patch(struct bpf_insn *insns, int cnt, const struct bpf_core_relo_res &res, int idx = 0)
	{
		// The record holds a byte offset, so the index is multiplied by the 8 bytes of an
		// instruction.
		struct bpf_core_relo relo = {(u32)idx * 8, 1, 0, 0};
		return bpf_core_patch_insn(&vlog, "", insns, cnt, idx, &relo, 0, &res);
	}
	// The log's last line without its newline.
	std::string last() const
	{
		std::string s = text();
		// An empty log gives an empty string, which one row of the patch table relies on.
		while (!s.empty() && s.back() == '\n')
			s.pop_back();
		size_t nl = s.rfind('\n');
		return nl == std::string::npos ? s : s.substr(nl + 1);
	}
};

TEST_F(core_relo, essential_names_end_at_a_flavour)
{
	// A flavour starts at the last run of exactly three underscores that has another character on
	// both sides. So "x___y___z" keeps 5 characters, while "a___", "___b" and the four underscores
	// of "a____b" cut nothing.
	const std::pair<const char *, size_t> rows[] = {
		{"task_struct___v2", 11}, {"a___", 4}, {"a___b", 1}, {"___b", 4},
		{"a____b", 6},		  {"x___y___z", 5}, {"", 0},	{"abcd", 4},
	};
	for (auto [name, len] : rows)
		EXPECT_EQ(bpf_core_essential_name_len(name), len) << name;
}

TEST_F(core_relo, access_strings)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 u = w.union_(nullptr, 4, {{"b", i, 0}, {"c", i, 0}, {"d", i, 0}});
	u32 arr = w.array(i, i, 3);
	// Member a is at byte 0, the unnamed union at 4 and the array at 8. With its three ints the
	// array ends at 20, the size of the struct.
	u32 s = w.struct_("s", 20, {{"a", i, 0}, {nullptr, u, 32}, {"m", arr, 64}});
	// The struct refers to a type not yet written. At this point nr is 4, so the struct becomes 5
	// and the pointer after it 6, which is nr + 2.
	u32 self = w.struct_("self", 4, {{"me", w.nr + 2, 0}});
	w.ptr(self);
	u32 e = w.enum_("e", 4, {{"A", 1}, {"B", 2}});
	// One index plus 63 more make 64, the longest path accepted. It still fails, but with -EINVAL
	// because it descends into an int; 65 indices fail with -E2BIG.
	std::string deep = "0";
	for (int k = 0; k < 63; k++)
		deep += ":0";
	std::string too_deep = deep + ":0";
	struct row {
		u32 root;
		const char *str;
		u32 kind;
		int err;
		const char *formatted;
	};
	// The first index steps over whole objects of the root type, so "1:0" is at 20 + 0. The next
	// ones select members or elements: "0:2:1" is 8 + 4 = 12. The unnamed union takes an index but
	// leaves no name in the printed path. Type kinds accept only "0", and enum kinds take one
	// index, the enumerator's position.
	const row rows[] = {
		{s, "0:1:2", 0, 0, "<byte_off> [4] STRUCT s.d (0:1:2 @ offset 4)"},
		{s, "0:2:1", 1, 0, "<byte_sz> [4] STRUCT s.m[1] (0:2:1 @ offset 12)"},
		{s, "1:0", 0, 0, "<byte_off> [4] STRUCT s[1].a (1:0 @ offset 20)"},
		{s, ":1", 0, -EINVAL, nullptr},
		{s, "", 0, -EINVAL, nullptr},
		{s, "0:x", 0, -EINVAL, nullptr},
		{s, "-1", 0, -EINVAL, nullptr},
		{s, "0:-1", 0, -EINVAL, nullptr},
		{s, "0:3", 0, -EINVAL, nullptr},
		{s, "0:2:3", 0, -EINVAL, nullptr},
		{s, "0:2:-1", 0, -EINVAL, nullptr},
		{s, "0:0:0", 0, -EINVAL, nullptr},
		{s, deep.c_str(), 0, -EINVAL, nullptr},
		{s, too_deep.c_str(), 0, -E2BIG, nullptr},
		{s, "0", 8, 0, "<type_exists> [4] STRUCT s"},
		{s, "1", 8, -EINVAL, nullptr},
		{e, "1", 11, 0, "<enumval_value> [7] ENUM e::B = 2"},
		{e, "2", 11, -EINVAL, nullptr},
		{e, "-1", 10, -EINVAL, nullptr},
		{e, "0:0", 10, -EINVAL, nullptr},
		{s, "0", 10, -EINVAL, nullptr},
		{s, "0:0", 13, -EINVAL, nullptr},
	};
	// The access strings live in the object's strings.
	std::vector<u32> offs;
	for (const row &r : rows)
		offs.push_back(w.str(r.str));
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	// The expected texts contain the ids 4 and 7 literally, so these checks catch a change in the
	// order of the types above.
	EXPECT_EQ(s, 4u);
	EXPECT_EQ(e, 7u);
	for (size_t k = 0; k < std::size(rows); k++) {
		const row &r = rows[k];
		struct bpf_core_relo relo = {0, r.root, offs[k], r.kind};
		struct bpf_core_spec spec;
		EXPECT_EQ(bpf_core_parse_spec("", b, &relo, &spec, &vlog), r.err) << r.str;
		if (r.formatted && !r.err) {
			char buf[256];
			bpf_core_format_spec(buf, sizeof(buf), &spec);
			EXPECT_STREQ(buf, r.formatted) << r.str;
		}
	}
	// A path through a pointer is refused with its kind.
	u32 off = w.str("0:0:0");
	// The object loaded before does not contain the string just added, so the writer is loaded
	// again.
	b = loaded(w);
	ASSERT_TRUE(b);
	struct bpf_core_relo relo = {0, self, off, 0};
	struct bpf_core_spec spec;
	reset_log();
	EXPECT_EQ(bpf_core_parse_spec("", b, &relo, &spec, &vlog), -EINVAL);
	// The third index, position 2, would have to go from the member me into type 6, a pointer, and
	// a path does not follow pointers.
	EXPECT_EQ(text(), "prog '': relo for [5] 0:0:0 (at idx 2) captures type [6] of unexpected kind PTR\n");
}

// Local "t" {long long a, b; unsigned int f; int g;}; the target moves f and g.
struct moved_field : core_relo {
	struct btf *local = nullptr, *targ = nullptr;
	// lt is the local struct, tt to tt5 are target variants of it, and s_f and s_g are the string
	// offsets of the paths to f and g.
	u32 lt = 0, tt = 0, tt2 = 0, tt3 = 0, tt4 = 0, tt5 = 0, s_f = 0, s_g = 0;

	void SetUp() override
	{
		core_relo::SetUp();
		writer l;
		u32 ll = l.int_("long long", 8, 64, BTF_INT_SIGNED);
		u32 ui = l.int_("unsigned int", 4, 32, 0);
		u32 si = l.int_("int", 4, 32);
		// Offsets are given in bits: f is at byte 16 and g at byte 20.
		lt = l.struct_("t", 24, {{"a", ll, 0}, {"b", ll, 64}, {"f", ui, 128}, {"g", si, 160}});
		s_f = l.str("0:2");
		s_g = l.str("0:3");
		local = loaded(l);
		writer t;
		u32 tll = t.int_("long long", 8, 64, BTF_INT_SIGNED);
		u32 tul = t.int_("unsigned long", 8, 64, 0);
		// Here f is at byte 24 and g at byte 32. Both have grown to 8 bytes, with f still unsigned
		// and g still signed.
		tt = t.struct_("t", 40, {{"x", tll, 0}, {"a", tll, 64}, {"b", tll, 128}, {"f", tul, 192}, {"g", tll, 256}});
		// The variants differ from tt in one respect each that the tests use: the same f offset, f
		// at byte 8, f of 4 bytes, and f and g with their signedness swapped. Their suffixes are
		// flavours, so the essential name is still t.
		tt2 = t.struct_("t___same", 40, {{"f", tul, 192}, {"g", tll, 256}});
		tt3 = t.struct_("t___other", 40, {{"f", tul, 64}});
		tt4 = t.struct_("t___narrow", 40, {{"f", t.int_("unsigned int", 4, 32, 0), 192}});
		tt5 = t.struct_("t___signs", 40, {{"f", tll, 192}, {"g", tul, 256}});
		targ = loaded(t);
		// A fatal failure in SetUp keeps the test body from running, so the tests can use both
		// pointers unchecked.
		ASSERT_TRUE(local && targ);
	}
};

TEST_F(moved_field, offset_patched_and_validated)
{
	struct bpf_core_relo_res res;
	ASSERT_EQ(calc(local, lt, s_f, BPF_CORE_FIELD_BYTE_OFFSET, targ, {tt}, &res), 0) << text();
	EXPECT_EQ(res.orig_val, 16u);
	EXPECT_EQ(res.new_val, 24u);
	struct bpf_insn insn = mk(LDX_W, 1, 2, 16, 0);
	ASSERT_EQ(patch(&insn, 1, res), 0) << text();
	EXPECT_EQ((s16)insn.off, 24);
	// A 4-byte unsigned field grown to 8: the load grows with it.
	EXPECT_EQ(insn.code, BPF_LDX | BPF_MEM | BPF_DW);
	EXPECT_EQ(last(), "prog '': relo #0: patched insn #0 (LDX/ST/STX) mem_sz 4 -> 8");

	reset_log();
	// The old offset is compared with the local one before patching. 12 is not 16, so the
	// instruction is refused and left as it was.
	insn = mk(LDX_W, 1, 2, 12, 0);
	EXPECT_EQ(patch(&insn, 1, res), -EINVAL);
	EXPECT_EQ(last(), "prog '': relo #0: unexpected insn #0 (LDX/ST/STX) value: got 12, exp 16 -> 24");
	EXPECT_EQ((s16)insn.off, 12);
	// The size must be the local field's.
	reset_log();
	insn = mk(BPF_LDX | BPF_MEM | BPF_H, 1, 2, 16, 0);
	EXPECT_EQ(patch(&insn, 1, res), -EINVAL);
	EXPECT_EQ(last(), "prog '': relo #0: insn #0 (LDX/ST/STX) unexpected mem size: got 2, exp 4");
}

TEST_F(moved_field, signed_field_of_another_size_poisons)
{
	struct bpf_core_relo_res res;
	ASSERT_EQ(calc(local, lt, s_g, BPF_CORE_FIELD_BYTE_OFFSET, targ, {tt}, &res), 0) << text();
	// A load fills the upper bits of the register with zeros, which is wrong for a signed value
	// widened from 4 to 8 bytes. The calculation still succeeds and just marks the result.
	EXPECT_TRUE(res.fail_memsz_adjust);
	struct bpf_insn insn = mk(LDX_W, 1, 2, 20, 0);
	// Poisoning is no error for the caller: patch returns 0 and the load becomes a call with this
	// fixed immediate and no registers or offset.
	ASSERT_EQ(patch(&insn, 1, res), 0);
	EXPECT_EQ(insn.code, BPF_JMP | BPF_CALL);
	EXPECT_EQ((s32)insn.imm, 195896080);
	EXPECT_EQ(insn.regs, 0);
	EXPECT_EQ((s16)insn.off, 0);
	EXPECT_NE(text().find("accesses field incorrectly"), std::string::npos);
	// Unsigned on one side only: either way the load cannot be resized.
	for (u32 acc : {s_f, s_g}) {
		// For f the local side is unsigned and the target signed; for g it is the other way round.
		ASSERT_EQ(calc(local, lt, acc, BPF_CORE_FIELD_BYTE_OFFSET, targ, {tt5}, &res), 0) << text();
		EXPECT_TRUE(res.fail_memsz_adjust) << acc;
	}
}

TEST_F(moved_field, candidates_must_agree)
{
	struct bpf_core_relo_res res;
	// Two candidates at the same offset: both kept.
	ASSERT_EQ(calc(local, lt, s_f, BPF_CORE_FIELD_BYTE_OFFSET, targ, {tt, tt2}, &res), 0) << text();
	EXPECT_EQ(res.new_val, 24u);
	// The candidates put f at byte 24 and at byte 8. The message counts in bits and names the
	// later candidate first: 64 and then 192.
	EXPECT_EQ(calc(local, lt, s_f, BPF_CORE_FIELD_BYTE_OFFSET, targ, {tt, tt3}, &res), -EINVAL);
	EXPECT_EQ(last(), "prog '': relo #0: field offset ambiguity: 64 != 192");
	// The same offset but another size: the decision differs.
	EXPECT_EQ(calc(local, lt, s_f, BPF_CORE_FIELD_BYTE_SIZE, targ, {tt, tt4}, &res), -EINVAL);
	EXPECT_EQ(last(), "prog '': relo #0: relocation decision ambiguity: success 4 != success 8");
	// A candidate that lacks the field does not count.
	ASSERT_EQ(calc(local, lt, s_g, BPF_CORE_FIELD_BYTE_SIZE, targ, {tt3, tt}, &res), 0) << text();
	EXPECT_EQ(res.new_val, 8u);
	EXPECT_NE(text().find("non-matching candidate #0"), std::string::npos);
}

TEST_F(moved_field, no_candidate)
{
	struct bpf_core_relo_res res;
	// Without a candidate, a question about existence has a valid answer, 0, so nothing is
	// poisoned. An offset has no such answer and poisons its instruction.
	ASSERT_EQ(calc(local, lt, s_f, BPF_CORE_FIELD_EXISTS, targ, {}, &res), 0);
	EXPECT_FALSE(res.poison);
	EXPECT_EQ(res.orig_val, 1u);
	EXPECT_EQ(res.new_val, 0u);
	struct bpf_insn insn = mk(ALU_K, 1, 0, 0, 1);
	ASSERT_EQ(patch(&insn, 1, res), 0);
	EXPECT_EQ((s32)insn.imm, 0);

	ASSERT_EQ(calc(local, lt, s_f, BPF_CORE_FIELD_BYTE_OFFSET, targ, {}, &res), 0);
	EXPECT_TRUE(res.poison);
	EXPECT_NE(text().find("prog '': relo #0: no matching targets found\n"), std::string::npos);
	// Only that instruction: the one after it stays.
	struct bpf_insn two[2] = {mk(LDX_W, 1, 2, 16, 0), mk(ALU_K, 1, 0, 0, 7)};
	ASSERT_EQ(patch(two, 2, res), 0);
	EXPECT_EQ(two[0].code, BPF_JMP | BPF_CALL);
	EXPECT_EQ(two[1].code, ALU_K);
	EXPECT_EQ((s32)two[1].imm, 7);
	// Both slots of a 64-bit load are poisoned.
	struct bpf_insn ld[2] = {mk(LD_DW, 1, 0, 0, 16), mk(0, 0, 0, 0, 0)};
	ASSERT_EQ(patch(ld, 2, res), 0);
	for (const struct bpf_insn &x : ld) {
		EXPECT_EQ(x.code, BPF_JMP | BPF_CALL);
		EXPECT_EQ((s32)x.imm, 195896080);
	}
	// Type kinds without a target read 0.
	u32 zero = 0;
	{
		writer l;
		l.struct_("t", 4, {});
		zero = l.str("0");
		// This replaces the local object of the fixture. The ids in lt and s_f no longer apply,
		// and the struct is type 1 of the new object.
		local = loaded(l);
	}
	ASSERT_EQ(calc(local, 1, zero, BPF_CORE_TYPE_EXISTS, targ, {}, &res), 0);
	EXPECT_FALSE(res.poison);
	EXPECT_EQ(res.orig_val, 1u);
	EXPECT_EQ(res.new_val, 0u);
}

TEST_F(core_relo, bitfield_shifts_on_a_big_endian_load)
{
	writer l;
	u32 ui = l.int_("unsigned int", 4, 32, 0);
	// The last argument marks the bitfield encoding, with the width in the top 8 bits and the bit
	// offset below: x has 5 bits from bit 30, y has 3 bits from bit 40.
	u32 s = l.struct_("bf", 8, {{"x", ui, 5u << 24 | 30}, {"y", ui, 3u << 24 | 40}}, true);
	u32 sx = l.str("0:0"), sy = l.str("0:1");
	struct btf *b = loaded(l);
	ASSERT_TRUE(b);
	struct row {
		u32 access, kind;
		u64 value;
	};
	// Field x covers bits 30 to 34 and crosses the first word, so it needs an 8-byte load at 0,
	// shifts of 30 left and 64 - 5 = 59 right. Field y fits the word at byte 4, where it starts at
	// bit 8. That word fills the lower half of the register, so the left shift is 32 + 8 = 40, and
	// the right shift is 64 - 3 = 61.
	const row rows[] = {
		{sx, BPF_CORE_FIELD_BYTE_OFFSET, 0}, {sx, BPF_CORE_FIELD_BYTE_SIZE, 8},
		{sx, BPF_CORE_FIELD_LSHIFT_U64, 30}, {sx, BPF_CORE_FIELD_RSHIFT_U64, 59},
		{sy, BPF_CORE_FIELD_BYTE_OFFSET, 4}, {sy, BPF_CORE_FIELD_BYTE_SIZE, 4},
		{sy, BPF_CORE_FIELD_LSHIFT_U64, 40}, {sy, BPF_CORE_FIELD_RSHIFT_U64, 61},
		{sy, BPF_CORE_FIELD_SIGNED, 0},
	};
	for (const row &r : rows) {
		struct bpf_core_relo_res res;
		// The object serves as both local and target, so the original and the new value must be
		// equal.
		ASSERT_EQ(calc(b, s, r.access, r.kind, b, {s}, &res), 0) << text();
		EXPECT_EQ(res.new_val, r.value) << r.kind;
		EXPECT_EQ(res.orig_val, r.value) << r.kind;
	}
	// A field that not even 8 bytes can hold.
	writer l2;
	u32 ull = l2.int_("unsigned long long", 8, 64, 0);
	// 60 bits from bit 8 reach bit 67, past the 8 bytes that start at 0. A load of 16 bytes would
	// be needed, and there is none.
	u32 s2 = l2.struct_("wide", 16, {{"z", ull, 60u << 24 | 8}}, true);
	u32 sz = l2.str("0:0");
	b = loaded(l2);
	ASSERT_TRUE(b);
	struct bpf_core_relo_res res;
	EXPECT_EQ(calc(b, s2, sz, BPF_CORE_FIELD_BYTE_OFFSET, b, {s2}, &res), -E2BIG);
	EXPECT_EQ(last(), "prog '': relo 0 at insn #0 can't be satisfied for bitfield");
}

TEST_F(core_relo, enumerators_and_types)
{
	writer l;
	u32 e = l.enum_("e", 4, {{"A", 1}, {"M", 5}});
	u32 si = l.int_("int", 4, 32);
	u32 s = l.struct_("s", 8, {{"a", si, 0}, {"b", si, 32}});
	u32 sm = l.str("1"), s0 = l.str("0");
	struct btf *local = loaded(l);
	writer t;
	// The extra type shifts the target's ids, so the local struct is 3 and the target's is 4.
	// Equal ids would hide a mix-up of the two in the type id rows.
	t.int_("pad", 4, 32);
	// M has another position and value here, so it can only be found by name. The enum's flavour
	// is ignored.
	u32 te = t.enum_("e___new", 4, {{"M", -1}, {"A", 1}});
	u32 tint = t.int_("int", 4, 32);
	u32 ts = t.struct_("s", 16, {{"a", tint, 0}, {"c", tint, 32}, {"b", tint, 64}});
	struct btf *targ = loaded(t);
	ASSERT_TRUE(local && targ);
	struct bpf_core_relo_res res;
	ASSERT_EQ(calc(local, e, sm, BPF_CORE_ENUMVAL_VALUE, targ, {te}, &res), 0) << text();
	EXPECT_EQ(res.orig_val, 5u);
	// The value -1 is extended to 64 bits, and the patched load carries it in the immediates of
	// both slots.
	EXPECT_EQ(res.new_val, ~0ULL);
	struct bpf_insn ld[2] = {mk(LD_DW, 1, 0, 0, 5), mk(0, 0, 0, 0, 0)};
	ASSERT_EQ(patch(ld, 2, res), 0) << text();
	EXPECT_EQ((u32)ld[0].imm, 0xffffffffu);
	EXPECT_EQ((u32)ld[1].imm, 0xffffffffu);
	// Without the enumerator: it does not exist, and its value poisons.
	ASSERT_EQ(calc(local, e, sm, BPF_CORE_ENUMVAL_EXISTS, targ, {}, &res), 0);
	EXPECT_EQ(res.new_val, 0u);
	ASSERT_EQ(calc(local, e, sm, BPF_CORE_ENUMVAL_VALUE, targ, {}, &res), 0);
	EXPECT_TRUE(res.poison);

	struct row {
		u32 kind;
		u64 orig, value;
	};
	// The target has an extra member and a larger size, yet both existence and the strict match
	// hold, because each local member is found in it.
	const row rows[] = {
		{BPF_CORE_TYPE_EXISTS, 1, 1},	      {BPF_CORE_TYPE_SIZE, 8, 16},
		{BPF_CORE_TYPE_ID_TARGET, s, ts},     {BPF_CORE_TYPE_ID_LOCAL, s, s},
		{BPF_CORE_TYPE_MATCHES, 1, 1},
	};
	for (const row &r : rows) {
		ASSERT_EQ(calc(local, s, s0, r.kind, targ, {ts}, &res), 0) << r.kind << text();
		EXPECT_EQ(res.orig_val, r.orig) << r.kind;
		EXPECT_EQ(res.new_val, r.value) << r.kind;
	}
	// A target missing a local member does not match strictly, though it is compatible.
	writer t2;
	u32 t2int = t2.int_("int", 4, 32);
	u32 ts2 = t2.struct_("s", 4, {{"a", t2int, 0}});
	// An empty struct checks that a computed size of 0 is taken as a result like any other.
	u32 empty = t2.struct_("s", 0, {});
	struct btf *targ2 = loaded(t2);
	ASSERT_TRUE(targ2);
	// Kind 12 asks for the strict match, kind 8 for compatibility only.
	ASSERT_EQ(calc(local, s, s0, BPF_CORE_TYPE_MATCHES, targ2, {ts2}, &res), 0) << text();
	EXPECT_EQ(res.new_val, 0u);
	ASSERT_EQ(calc(local, s, s0, BPF_CORE_TYPE_EXISTS, targ2, {ts2}, &res), 0) << text();
	EXPECT_EQ(res.new_val, 1u);
	EXPECT_EQ(bpf_core_types_match(local, s, targ2, ts2), 0);
	EXPECT_EQ(bpf_core_types_are_compat(local, s, targ2, ts2), 1);
	// A target of size 0 has size 0.
	ASSERT_EQ(calc(local, s, s0, BPF_CORE_TYPE_SIZE, targ2, {empty}, &res), 0) << text();
	EXPECT_EQ(res.new_val, 0u);
	EXPECT_EQ(bpf_core_types_match(local, s, targ, ts), 1);
	EXPECT_EQ(bpf_core_types_match(local, si, targ, tint), 1);
	EXPECT_EQ(bpf_core_types_match(local, si, targ, ts), 0);
}

TEST_F(core_relo, anonymous_roots_are_refused)
{
	writer l;
	u32 i = l.int_("int", 4, 32);
	// Without a name there is nothing to search candidates by, so such a root is refused even when
	// a candidate is handed in.
	u32 s = l.struct_(nullptr, 4, {{"a", i, 0}});
	u32 acc = l.str("0:0");
	struct btf *b = loaded(l);
	ASSERT_TRUE(b);
	struct bpf_core_relo_res res;
	EXPECT_EQ(calc(b, s, acc, BPF_CORE_FIELD_BYTE_OFFSET, b, {s}, &res), -EOPNOTSUPP);
	EXPECT_EQ(last(), "prog '': relo #0: <byte_off> (0) relocation doesn't support anonymous types");
	// A bad access string is reported with the record.
	u32 bad = l.str("0:9");
	b = loaded(l);
	ASSERT_TRUE(b);
	// The root is still unnamed, but the error is now -EINVAL: the access string is parsed before
	// the name is looked at.
	EXPECT_EQ(calc(b, s, bad, BPF_CORE_FIELD_BYTE_OFFSET, b, {s}, &res), -EINVAL);
	EXPECT_EQ(last(), "prog '': relo #0: parsing [2] STRUCT <anon> + 0:9 failed: -22");
}

TEST_F(core_relo, patch_forms_and_limits)
{
	struct bpf_core_relo_res res = {};
	// The result is filled in by hand. The sizes stay 0, so the rows test just the value, which
	// must be 4 in the instruction before it is replaced.
	res.validate = true;
	res.orig_val = 4;
	struct row {
		struct bpf_insn insn;
		u64 new_val;
		int err;
		const char *log;
	};
	// 32767 is the largest signed 16-bit offset, so 32768 is refused for a load although an
	// immediate could hold it. The move from a register has no immediate to replace and fails
	// without a message. The 64-bit load fails because the program ends after its first slot.
	const row rows[] = {
		{mk(LDX_W, 1, 2, 4, 0), 32767, 0, "prog '': relo #0: patched insn #0 (LDX/ST/STX) off 4 -> 32767"},
		{mk(LDX_W, 1, 2, 4, 0), 32768, -ERANGE, "prog '': relo #0: insn #0 (LDX/ST/STX) value too big: 32768"},
		{mk(BPF_STX | BPF_MEM | BPF_W, 1, 2, 4, 0), 8, 0, "prog '': relo #0: patched insn #0 (LDX/ST/STX) off 4 -> 8"},
		{mk(ALU_K, 1, 0, 0, 4), 9, 0, "prog '': relo #0: patched insn #0 (ALU/ALU64) imm 4 -> 9"},
		{mk(ALU_K, 1, 0, 0, 5), 9, -EINVAL, "prog '': relo #0: unexpected insn #0 (ALU/ALU64) value: got 5, exp 4 -> 9"},
		{mk(BPF_ALU64 | BPF_MOV | BPF_X, 1, 2, 0, 4), 9, -EINVAL, ""},
		{mk(BPF_JMP | BPF_JA, 0, 0, 4, 0), 9, -EINVAL,
		 "prog '': relo #0: trying to relocate unrecognized insn #0, code:0x5, src:0x0, dst:0x0, off:0x4, imm:0x0"},
		{mk(LD_DW, 1, 0, 0, 4), 9, -EINVAL, "prog '': relo #0: insn #0 (LDIMM64) has unexpected form"},
	};
	for (const row &r : rows) {
		reset_log();
		// The rows are constant, and patch changes the instruction in place, so it works on a
		// copy.
		struct bpf_insn insn = r.insn;
		res.new_val = r.new_val;
		EXPECT_EQ(patch(&insn, 1, res), r.err) << r.log;
		EXPECT_EQ(last(), r.log);
	}
	// A 64-bit load needs a clean second slot.
	struct bpf_insn ld[2] = {mk(LD_DW, 1, 0, 0, 4), mk(0, 1, 0, 0, 0)};
	reset_log();
	EXPECT_EQ(patch(ld, 2, res), -EINVAL);
	ld[1] = mk(0, 0, 0, 0, 0);
	ld[0].imm = 3;
	reset_log();
	EXPECT_EQ(patch(ld, 2, res), -EINVAL);
	// The new value 9 is left over from the last row of the table.
	EXPECT_EQ(last(), "prog '': relo #0: unexpected insn #0 (LDIMM64) value: got 3, exp 4 -> 9");
	// Without validation any value is replaced; a new size must be a load size.
	res.validate = false;
	res.orig_sz = 4;
	res.new_sz = 3;
	// Offset 100 is not the expected 4, but the log names the size: the value check is off, and
	// the new size of 3 matches no load width.
	struct bpf_insn insn = mk(LDX_W, 1, 2, 100, 0);
	reset_log();
	EXPECT_EQ(patch(&insn, 1, res), -EINVAL);
	EXPECT_EQ(last(), "prog '': relo #0: insn #0 (LDX/ST/STX) invalid new mem size: 3");
	// A field that shrinks to 4 bytes: the load becomes a word load.
	res.validate = true;
	res.orig_val = 4;
	res.new_val = 4;
	res.orig_sz = 8;
	res.new_sz = 4;
	// The instruction's own width must equal the local field's 8 bytes before it can be changed to
	// 4.
	insn = mk(BPF_LDX | BPF_MEM | BPF_DW, 1, 2, 4, 0);
	reset_log();
	ASSERT_EQ(patch(&insn, 1, res), 0) << text();
	EXPECT_EQ(insn.code, LDX_W);
	EXPECT_EQ(last(), "prog '': relo #0: patched insn #0 (LDX/ST/STX) mem_sz 8 -> 4");
	// The instruction index must lie inside the program.
	EXPECT_EQ(patch(&insn, 1, res, 1), -EINVAL);
}

TEST_F(core_relo, driver_without_kernel_types)
{
	writer l;
	u32 i = l.int_("int", 4, 32);
	u32 s = l.struct_("s", 4, {{"a", i, 0}});
	u32 s0 = l.str("0"), s00 = l.str("0:0");
	struct btf *b = loaded(l);
	ASSERT_TRUE(b);
	struct bpf_core_ctx ctx = {&vlog, b};
	struct bpf_insn insns[2] = {mk(ALU_K, 1, 0, 0, 77), mk(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)};
	// The local type id needs no candidates, so this kind works without kernel types. The old
	// immediate, 77, is not checked against an expected value.
	struct bpf_core_relo relo = {0, s, s0, BPF_CORE_TYPE_ID_LOCAL};
	ASSERT_EQ(bpf_core_apply(&ctx, &relo, 0, insns, 2), 0) << text();
	EXPECT_EQ((s32)insns[0].imm, (s32)s);

	// An offset does need a target type. With no kernel types to search, the whole relocation
	// fails instead of being poisoned.
	relo = {0, s, s00, BPF_CORE_FIELD_BYTE_OFFSET};
	reset_log();
	EXPECT_EQ(bpf_core_apply(&ctx, &relo, 0, insns, 2), -EINVAL);
	EXPECT_EQ(last(), "target candidate search failed for 2");
	// The object has two types, so id 3 is the first one out of range.
	relo = {0, 3, s0, BPF_CORE_TYPE_ID_LOCAL};
	reset_log();
	EXPECT_EQ(bpf_core_apply(&ctx, &relo, 0, insns, 2), -EINVAL);
	EXPECT_EQ(last(), "relo #0: bad type id 3");
}

TEST_F(core_relo, candidates_from_kernel_and_module_objects_are_cached)
{
	writer l;
	// The search functions take local type ids, and these four structs are 1 to 4 in this order.
	l.struct_("cand_t___mine", 4, {});
	l.struct_("cand_u", 4, {});
	l.struct_("cand_none", 4, {});
	l.struct_("cand_v", 4, {});
	struct btf *local = loaded(l);
	writer k;
	// Types 1 and 2 share the kind and the essential name. The union differs in kind and cand_tt
	// in name, so neither may turn up as a candidate.
	k.struct_("cand_t", 4, {});
	k.struct_("cand_t___v2", 8, {});
	k.union_("cand_t", 4, {});
	k.struct_("cand_tt", 4, {});
	struct btf *kern = loaded(k);
	writer m;
	// The module is searched only from the id after the kernel's last type. The kernel has four,
	// so four fillers move cand_u to 5, the first id looked at.
	for (int n = 0; n < 4; n++)
		m.struct_("pad", 4, {});
	m.struct_("cand_u", 4, {});
	m.struct_("cand_t", 4, {}); // beyond the kernel's types: searched only when the kernel has none
	long mfd = load(m);
	ASSERT_GE(mfd, 0);
	struct btf *mod = btf_of((int)mfd);
	ASSERT_TRUE(local && kern && mod);
	// The search visits only modules marked as kernel objects. The mark is set by hand and taken
	// back at the end, so that later tests do not find this module.
	mod->kernel_btf = true;
	memcpy(mod->name, "mod", 4);
	struct bpf_core_ctx ctx = {&vlog, local};

	// Same kind and essential name only; a second search is answered by the cache.
	struct bpf_cand_cache *cc = bpf_core_find_cands_in(&ctx, 1, kern);
	ASSERT_FALSE(IS_ERR(cc));
	ASSERT_EQ(cc->cnt, 2);
	EXPECT_EQ(cc->cands[0].id, 1u);
	EXPECT_EQ(cc->cands[1].id, 2u);
	EXPECT_STREQ(cc->name, "cand_t");
	// The same pointer shows that the list came from the cache and was not built again.
	EXPECT_EQ(bpf_core_find_cands_in(&ctx, 1, kern), cc);
	// Found only in the module: the kernel cache keeps an empty entry.
	cc = bpf_core_find_cands_in(&ctx, 2, kern);
	ASSERT_FALSE(IS_ERR(cc));
	ASSERT_EQ(cc->cnt, 1);
	EXPECT_EQ(cc->cands[0].btf, mod);
	EXPECT_EQ(cc->cands[0].id, 5u);
	EXPECT_EQ(bpf_core_find_cands_in(&ctx, 2, kern), cc);
	// No match anywhere is not an error: the result is an entry with no candidates, and it is
	// cached as well.
	cc = bpf_core_find_cands_in(&ctx, 3, kern);
	ASSERT_FALSE(IS_ERR(cc));
	EXPECT_EQ(cc->cnt, 0);
	EXPECT_TRUE(IS_ERR(bpf_core_find_cands_in(&ctx, 1, nullptr)));

	// The caches as the verbose log prints them after a relocation that needed candidates:
	// "cand_u" took bucket 21 from "cand_t" (one entry per bucket).
	auto bucket = [](const char *n) { return jhash(n, (u32)strlen(n), 0) % 31; };
	// The log below prints bucket numbers, so they are pinned here. Should the hash change, these
	// lines fail first and show why.
	ASSERT_EQ(bucket("cand_t"), 21u);
	ASSERT_EQ(bucket("cand_u"), 21u);
	ASSERT_EQ(bucket("cand_none"), 30u);
	struct bpf_insn insns[1] = {mk(ALU_K, 1, 0, 0, 0)};
	struct bpf_core_relo relo = {0, 1, 0, BPF_CORE_TYPE_EXISTS};
	reset_log(2);
	// The driver finds no kernel types of its own and fails, but it still prints the caches, and
	// the test is after that output.
	EXPECT_EQ(bpf_core_apply(&ctx, &relo, 0, insns, 1), -EINVAL);
	EXPECT_EQ(text(), "target candidate search failed for 1\n"
			  "vmzelvo_cand_cache:[21]cand_u(), [30]cand_none(), \n"
			  "module_cand_cache:[21]cand_u(5), [30]cand_none(), \n");
	// Storing an entry whose copy or name cannot be allocated fails and leaves no entry behind.
	ASSERT_EQ(bucket("cand_v"), 19u);
	for (unsigned long nth : {1UL, 2UL}) {
		// Storing an entry takes two allocations, the copy and its name. The failure is scoped, so
		// it ends with each round of the loop.
		auto fail = ScopedAllocFailure::nth(nth);
		EXPECT_EQ(PTR_ERR(bpf_core_find_cands_in(&ctx, 4, kern)), -ENOMEM) << nth;
	}
	reset_log(2);
	EXPECT_EQ(bpf_core_apply(&ctx, &relo, 0, insns, 1), -EINVAL);
	EXPECT_EQ(text(), "target candidate search failed for 1\n"
			  "vmzelvo_cand_cache:[21]cand_u(), [30]cand_none(), \n"
			  "module_cand_cache:[21]cand_u(5), [30]cand_none(), \n");
	// A kernel entry with candidates is refound after its bucket was taken.
	cc = bpf_core_find_cands_in(&ctx, 1, kern);
	ASSERT_FALSE(IS_ERR(cc));
	EXPECT_EQ(cc->cnt, 2);
	mod->kernel_btf = false;
}

TEST_F(core_relo, offsets_stay_within_32_bits)
{
	writer w;
	u32 c = w.int_("char", 1, 8, 0);
	// A 1-bit field at bit 7 of a 1-byte struct: index k reaches bit 8k + 7.
	u32 s = w.struct_("one", 1, {{"b", c, 1u << 24 | 7}}, true);
	// The first index is 2^29 - 1, and 8 * (2^29 - 1) + 7 = 2^32 - 1, the largest 32-bit offset.
	// The next index gives 2^32 + 7, which would wrap around to 7 if the sum were not checked.
	u32 last = w.str("536870911:0"), over = w.str("536870912:0");
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	struct bpf_core_relo relo = {0, s, last, BPF_CORE_FIELD_BYTE_OFFSET};
	struct bpf_core_spec spec;
	ASSERT_EQ(bpf_core_parse_spec("", b, &relo, &spec, &vlog), 0);
	EXPECT_EQ(spec.bit_offset, 0xffffffffu);
	relo.access_str_off = over;
	EXPECT_EQ(bpf_core_parse_spec("", b, &relo, &spec, &vlog), -EINVAL);
	// Member offsets add up: a struct at bit 2^31 + 32 holding a member at 2^31 - 32 is at bit 2^32.
	writer m;
	u32 mi = m.int_("int", 4, 32);
	u32 near = m.struct_("near", 0x10000000, {{"x", mi, 0}, {"y", mi, 0x7fffffc0}});
	u32 far = m.struct_("far", 0x10000000, {{"x", mi, 0}, {"y", mi, 0x7fffffe0}});
	// The inner struct starts at 0x80000020. With y at 0x7fffffc0 the sum is 0xffffffe0 and fits;
	// with 0x7fffffe0 it is 2^32. Each offset alone fits in 32 bits, so the sum itself has to be
	// checked.
	u32 out_near = m.struct_("out_near", 0x20000004, {{"p", mi, 0}, {"in", near, 0x80000020}});
	u32 out_far = m.struct_("out_far", 0x20000004, {{"p", mi, 0}, {"in", far, 0x80000020}});
	u32 inner_y = m.str("0:1:1");
	struct btf *mb = loaded(m);
	ASSERT_TRUE(mb);
	struct bpf_core_relo mrelo = {0, out_near, inner_y, BPF_CORE_FIELD_BYTE_OFFSET};
	ASSERT_EQ(bpf_core_parse_spec("", mb, &mrelo, &spec, &vlog), 0);
	EXPECT_EQ(spec.bit_offset, 0xffffffe0u);
	mrelo.type_id = out_far;
	EXPECT_EQ(bpf_core_parse_spec("", mb, &mrelo, &spec, &vlog), -EINVAL);
	// The same index into a wider target leaves 32 bits: an error, not a mismatch.
	writer t;
	u32 tc = t.int_("char", 1, 8, 0);
	// At 2 bytes per element the same index reaches bit 16 * (2^29 - 1) + 7, about twice the
	// 32-bit range.
	u32 ts = t.struct_("one", 2, {{"b", tc, 1u << 24 | 7}}, true);
	struct btf *targ = loaded(t);
	ASSERT_TRUE(targ);
	struct bpf_core_relo_res res;
	EXPECT_EQ(calc(b, s, last, BPF_CORE_FIELD_BYTE_OFFSET, targ, {ts}, &res), -EINVAL);
	EXPECT_NE(text().find("prog '': relo #0: error matching candidate #0 "), std::string::npos) << text();
}

TEST_F(core_relo, flexible_arrays_take_any_index)
{
	writer l;
	u32 i = l.int_("int", 4, 32);
	// A last member with zero elements has no upper bound, so index 3 is accepted although it lies
	// past the struct's size.
	u32 fa = l.array(i, i, 0);
	u32 s = l.struct_("fl", 4, {{"n", i, 0}, {"d", fa, 32}});
	u32 acc = l.str("0:1:3");
	struct btf *local = loaded(l);
	writer t;
	u32 ti = t.int_("int", 4, 32);
	u32 tfa = t.array(ti, ti, 0);
	u32 ts = t.struct_("fl", 8, {{"x", ti, 0}, {"n", ti, 32}, {"d", tfa, 64}});
	// A target array of fixed size holds index 3 only with 4 elements or more.
	u32 t4 = t.struct_("fl___4", 20, {{"n", ti, 0}, {"d", t.array(ti, ti, 4), 32}});
	u32 t3 = t.struct_("fl___3", 16, {{"n", ti, 0}, {"d", t.array(ti, ti, 3), 32}});
	struct btf *targ = loaded(t);
	ASSERT_TRUE(local && targ);
	struct bpf_core_relo_res res;
	ASSERT_EQ(calc(local, s, acc, BPF_CORE_FIELD_BYTE_OFFSET, targ, {ts}, &res), 0) << text();
	EXPECT_FALSE(res.poison);
	EXPECT_EQ(res.orig_val, 16u);
	// Locally element 3 is at 4 + 3 * 4 = 16. The target's array starts at 8, which gives 20.
	EXPECT_EQ(res.new_val, 20u);
	// The arrays have fixed sizes of 4 and 3, so index 3 exists in the first and not in the
	// second.
	for (auto [id, exists] : {std::pair<u32, u64>{t4, 1}, {t3, 0}}) {
		ASSERT_EQ(calc(local, s, acc, BPF_CORE_FIELD_EXISTS, targ, {id}, &res), 0) << text();
		EXPECT_EQ(res.new_val, exists) << id;
	}
	// Elements of no size all sit at the array's start, and the access goes on into them.
	writer z;
	u32 zi = z.int_("int", 4, 32);
	// The element is a struct of size 0 whose one member is itself an open array, so the path can
	// go on into it.
	u32 ze = z.struct_("e", 0, {{"x", z.array(zi, zi, 0), 0}});
	u32 zs = z.struct_("z", 4, {{"n", zi, 0}, {"d", z.array(ze, zi, 3), 32}});
	u32 zacc = z.str("0:1:2"), zx = z.str("0:1:2:0");
	writer zt;
	u32 zti = zt.int_("int", 4, 32);
	u32 zte = zt.struct_("e", 0, {{"y", zt.array(zti, zti, 0), 0}});
	u32 zts = zt.struct_("z", 4, {{"n", zti, 0}, {"d", zt.array(zte, zti, 3), 32}});
	struct btf *zb = loaded(z), *ztb = loaded(zt);
	ASSERT_TRUE(zb && ztb);
	ASSERT_EQ(calc(zb, zs, zacc, BPF_CORE_FIELD_BYTE_OFFSET, zb, {zs}, &res), 0) << text();
	// The array starts at byte 4, and two elements of size 0 add nothing.
	EXPECT_EQ(res.new_val, 4u);
	ASSERT_EQ(calc(zb, zs, zx, BPF_CORE_FIELD_EXISTS, zb, {zs}, &res), 0) << text();
	EXPECT_EQ(res.new_val, 1u);
	ASSERT_EQ(calc(zb, zs, zx, BPF_CORE_FIELD_EXISTS, ztb, {zts}, &res), 0) << text();
	EXPECT_EQ(res.new_val, 0u) << "the target's element has no x";
	// An element has an offset and a size, nothing else.
	ASSERT_EQ(calc(local, s, acc, BPF_CORE_FIELD_BYTE_SIZE, targ, {ts}, &res), 0) << text();
	EXPECT_EQ(res.new_val, 4u);
	// Signedness is a property of a member, and the path ends at an array element, so this is an
	// error and not a 0.
	EXPECT_EQ(calc(local, s, acc, BPF_CORE_FIELD_SIGNED, targ, {ts}, &res), -EINVAL);
	EXPECT_NE(text().find("prog '': relo 3 at insn #0 can't be applied to array access\n"), std::string::npos)
		<< text();
}

// A field whose integer type carries its own bit offset matches no plain integer, and a struct
// field no integer, on either side.
TEST_F(core_relo, integer_fields_match_only_plain_integers)
{
	writer l;
	// The second int is 4 bytes wide but holds just 8 bits that start at bit 8.
	u32 li = l.int_("int", 4, 32), lo = l.int_("int", 4, 8, BTF_INT_SIGNED, 8);
	u32 plain = l.struct_("s", 4, {{"f", li, 0}});
	u32 shifted = l.struct_("s___o", 4, {{"f", lo, 0}});
	u32 boxed = l.struct_("s___b", 4, {{"f", plain, 0}});
	u32 acc = l.str("0:0");
	struct btf *local = loaded(l);
	writer t;
	u32 ti = t.int_("int", 4, 32), to = t.int_("int", 4, 8, BTF_INT_SIGNED, 8);
	u32 tplain = t.struct_("s", 4, {{"f", ti, 0}});
	u32 tshifted = t.struct_("s___o", 4, {{"f", to, 0}});
	u32 tboxed = t.struct_("s___b", 4, {{"f", tplain, 0}});
	struct btf *targ = loaded(t);
	ASSERT_TRUE(local && targ);
	struct row {
		u32 local_id, targ_id;
		u64 exists;
	};
	// Apart from the first, each row has one unusual field, on the target or on the local side. A
	// check made on one side only would let the opposite row through.
	const row rows[] = {{plain, tplain, 1}, {plain, tshifted, 0}, {shifted, tplain, 0},
			    {plain, tboxed, 0},	 {boxed, tplain, 0}};
	for (const row &r : rows) {
		struct bpf_core_relo_res res;
		ASSERT_EQ(calc(local, r.local_id, acc, BPF_CORE_FIELD_EXISTS, targ, {r.targ_id}, &res), 0) << text();
		EXPECT_EQ(res.new_val, r.exists) << r.local_id << "/" << r.targ_id;
	}
}

TEST_F(core_relo, strict_matching_of_enums_members_and_forward_declarations)
{
	writer l;
	u32 e = l.enum_("e", 4, {{"A", 1}, {"B", 2}});
	u32 i = l.int_("int", 4, 32);
	u32 m = l.struct_("m", 4, {{"a", i, 0}});
	u32 pf = l.ptr(l.fwd("x"));
	u32 pfu = l.ptr(l.fwd("y", true));
	u32 proto = l.func_proto(i, {{"p", i}});
	u32 pproto = l.ptr(proto);
	u32 fx = l.fwd("x");
	u32 psx = l.ptr(l.struct_("x", 4, {{"a", i, 0}}));
	u32 a2 = l.array(i, i, 2);
	// The 64-bit enum is written word by word: a header for one enumerator, then its name and the
	// low and high halves of its value.
	u32 e64 = l.head(l.str("e"), BTF_KIND_ENUM64, 1, false, 8);
	l.word(l.str("A")), l.word(1), l.word(0);
	struct btf *local = loaded(l);
	writer t;
	// For a strict match each local enumerator must be found by name and the sizes must be equal.
	// This one lacks B, the next is 8 bytes wide, and the third matches although order and values
	// differ.
	u32 fewer = t.enum_("e", 4, {{"A", 1}});
	u32 wider = t.enum_("e", 8, {{"A", 1}, {"B", 2}, {"C", 3}});
	u32 more = t.enum_("e", 4, {{"B", 7}, {"C", 3}, {"A", 1}});
	u32 ti = t.int_("int", 4, 32);
	u32 tll = t.int_("long long", 8, 64);
	// a___v1 has the same essential name as the local member but is 8 bytes wide. The search may
	// not end there, since the second member is the one that fits.
	u32 tm = t.struct_("m", 12, {{"a___v1", tll, 0}, {"a", ti, 64}});
	u32 pu = t.ptr(t.union_("x", 4, {{"a", ti, 0}}));
	u32 ps = t.ptr(t.struct_("x", 4, {{"a", ti, 0}}));
	u32 puy = t.ptr(t.union_("y", 4, {{"a", ti, 0}}));
	u32 tp_int = t.ptr(t.func_proto(ti, {{"p", ti}}));
	// At this point nr is 14, so the parameter is type 11, the union y. It cannot stand for the
	// local prototype's int.
	u32 tp_struct = t.ptr(t.func_proto(ti, {{"p", t.nr - 3}}));
	u32 tfx = t.fwd("x"), tfux = t.fwd("x", true);
	u32 ta2 = t.array(ti, ti, 2), ta3 = t.array(ti, ti, 3);
	u32 ptfx = t.ptr(tfx), ptfux = t.ptr(tfux);
	struct btf *targ = loaded(t);
	ASSERT_TRUE(local && targ);
	struct row {
		u32 local_id, targ_id;
		int match;
	};
	// A declaration behind a pointer matches a definition of the same sort, struct or union, on
	// either side. Arrays must agree in their number of elements.
	const row rows[] = {
		{e, fewer, 0}, {e, wider, 0}, {e, more, 1}, {m, tm, 1},
		{pf, pu, 0},   {pf, ps, 1},   {pfu, puy, 1}, {pproto, tp_int, 1}, {pproto, tp_struct, 0},
		{fx, tfx, 1},  {fx, tfux, 0}, {psx, ps, 1},  {psx, pu, 0},	      {a2, ta2, 1},
		{a2, ta3, 0},
		// Behind a pointer a forward declaration matches one of the same flag.
		{pf, ptfx, 1}, {pf, ptfux, 0},
		// An id past either object's types is an error, on each side alone.
		{m, 9999, -EINVAL}, {9999, tm, -EINVAL},
	};
	for (const row &r : rows)
		EXPECT_EQ(bpf_core_types_match(local, r.local_id, targ, r.targ_id), r.match) << r.local_id << "/" << r.targ_id;
	// Only the target's own members are searched: the record after them reads like a member "b".
	writer l2;
	u32 l2i = l2.int_("int", 4, 32);
	u32 ls = l2.struct_("s", 8, {{"a", l2i, 0}, {"b", l2i, 32}});
	writer t2;
	u32 t2i = t2.int_("int", 4, 32);
	u32 ts = t2.struct_("s", 8, {{"a", t2i, 0}, {"c", t2i, 32}});
	// A type record has three words like a member, so reading one entry too many would find the
	// name b here and report a match.
	t2.int_("b", 4, 32);
	struct btf *local2 = loaded(l2), *targ2 = loaded(t2);
	ASSERT_TRUE(local2 && targ2);
	EXPECT_EQ(bpf_core_types_match(local2, ls, targ2, ts), 0);
	// Compatibility compares prototypes parameter by parameter too.
	EXPECT_EQ(bpf_core_types_are_compat(local, pproto, targ, tp_int), 1);
	EXPECT_EQ(bpf_core_types_are_compat(local, pproto, targ, tp_struct), 0);
	// Prototypes nest two deep in their parameters; a third level is refused.
	writer n;
	u32 ni = n.int_("int", 4, 32);
	// Each level is a pointer to a prototype that takes the level before as its parameter.
	u32 inner = n.ptr(n.func_proto(ni, {{"x", ni}}));
	u32 two = n.ptr(n.func_proto(ni, {{"f", inner}}));
	u32 three = n.ptr(n.func_proto(ni, {{"f", two}}));
	struct btf *nested = loaded(n);
	ASSERT_TRUE(nested);
	EXPECT_EQ(bpf_core_types_are_compat(nested, two, nested, two), 1);
	// The type is compared with itself, so a mismatch is impossible, and the error comes from the
	// depth alone.
	EXPECT_EQ(bpf_core_types_are_compat(nested, three, nested, three), -EINVAL);
	// ENUM and ENUM64 are one family; neither goes with an integer.
	EXPECT_EQ(bpf_core_types_are_compat(local, e64, targ, more), 1);
	EXPECT_EQ(bpf_core_types_are_compat(local, e64, targ, ti), 0);
	EXPECT_EQ(bpf_core_types_are_compat(local, i, targ, more), 0);
}

} // namespace
