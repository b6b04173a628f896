// What a read through a typed pointer reaches: pointer members and their
// tags, int arrays inside and across a member's end, unions, flexible
// last arrays, bitfields, nested structs, the first-member id match,
// special fields of allocated objects and trusted members.
#include <string>
#include "support/kbtf.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

using btfw::writer;

namespace {

struct btf_walk : btf_test {
	struct bpf_verifier_log vlog;

	void SetUp() override
	{
		btf_test::SetUp();
		memset(&vlog, 0, sizeof(vlog));
		put_user_bytes(OUT, std::string(4096, '\0'));
		ASSERT_EQ(bpf_vlog_init(&vlog, 1, (char __user *)uptr(OUT), 4096), 0);
	}
	std::string walk_log() const
	{
		std::string s = get_user_bytes(OUT, 4096);
		return s.substr(0, s.find('\0'));
	}
	void reset_log()
	{
		put_user_bytes(OUT, std::string(4096, '\0'));
		memset(&vlog, 0, sizeof(vlog));
		bpf_vlog_init(&vlog, 1, (char __user *)uptr(OUT), 4096);
	}
	struct btf *loaded(const writer &w)
	{
		long fd = load(w);
		EXPECT_GE(fd, 0) << log_text();
		return fd < 0 ? nullptr : btf_of((int)fd);
	}
	struct result {
		int ret;
		u32 next_id, flag;
		std::string log;
	};
	result walk(struct btf *b, u32 id, int off, int size, u32 flag = 0)
	{
		reset_log();
		result r = {0, 0, flag, ""};
		r.ret = btf_struct_walk(&vlog, b, btf_type_by_id(b, id), off, size, &r.next_id, &r.flag, nullptr);
		r.log = walk_log();
		return r;
	}
};

TEST_F(btf_walk, pointer_members_need_their_exact_size_and_carry_tags)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 t = w.struct_("t", 4, {{"v", i, 0}});
	u32 tags[4] = {w.type_tag("rcu", t), w.type_tag("user", t), w.type_tag("percpu", t), w.type_tag("other", t)};
	u32 p0 = w.ptr(t);
	u32 pt[4];
	for (int k = 0; k < 4; k++)
		pt[k] = w.ptr(tags[k]);
	u32 s = w.struct_("s", 24, {{"p", p0, 0}, {"r", pt[0], 32}, {"u", pt[1], 64}, {"c", pt[2], 96},
				    {"o", pt[3], 128}, {"x", i, 160}});
	u32 ip = w.ptr(i);
	u32 q = w.struct_("q", 4, {{"ip", ip, 0}});
	// A struct that is only named like a tag carries no flag.
	u32 named = w.struct_("rcu", 4, {{"v", i, 0}});
	u32 qn = w.struct_("qn", 4, {{"n", w.ptr(named), 0}});
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);

	// Pointers are 4 bytes in kernel objects here.
	result r = walk(b, s, 0, BTF_PTR_SIZE);
	EXPECT_EQ(r.ret, WALK_PTR);
	EXPECT_EQ(r.next_id, t);
	EXPECT_EQ(r.flag, 0u);
	r = walk(b, s, 0, 8);
	EXPECT_EQ(r.ret, -EACCES);
	EXPECT_EQ(r.log, "cannot access ptr member p with moff 0 in struct s with off 0 size 8\n");
	r = walk(b, s, 2, 2);
	EXPECT_EQ(r.ret, -EACCES);
	EXPECT_EQ(r.log, "cannot access ptr member p with moff 0 in struct s with off 2 size 2\n");

	const u32 flags[4] = {MEM_RCU, MEM_USER, MEM_PERCPU, 0};
	for (int k = 0; k < 4; k++) {
		r = walk(b, s, 4 * (k + 1), 4, PTR_MAYBE_NULL);
		EXPECT_EQ(r.ret, WALK_PTR) << k;
		EXPECT_EQ(r.next_id, t) << k;
		EXPECT_EQ(r.flag, PTR_MAYBE_NULL | flags[k]) << k;
	}
	r = walk(b, qn, 0, 4);
	EXPECT_EQ(r.ret, WALK_PTR);
	EXPECT_EQ(r.next_id, named);
	EXPECT_EQ(r.flag, 0u);
	// A pointer to something other than a struct is plain data.
	EXPECT_EQ(walk(b, q, 0, 4).ret, WALK_SCALAR);
	// The walk starts only on structs and unions.
	r = walk(b, i, 0, 4);
	EXPECT_EQ(r.ret, -EINVAL);
	EXPECT_EQ(r.log, "Type 'int' is not a struct\n");
	// No type at all: an error, not plain data.
	EXPECT_EQ(walk(b, 9999, 0, 4).ret, -EINVAL);
}

TEST_F(btf_walk, arrays_are_read_inside_their_member)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 a = w.array(i, i, 4);
	u32 a2 = w.array(a, i, 2); // int [2][4] as one run of eight
	u32 s = w.struct_("s", 56, {{"a", a, 0}, {"y", i, 128}, {"m", a2, 160}, {"z", i, 416}});
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	struct row {
		int off, size, ret;
		const char *log;
	};
	const row rows[] = {
		{6, 4, WALK_SCALAR, ""},
		{12, 4, WALK_SCALAR, ""},
		{14, 4, -EACCES, "access beyond the end of member a (mend:16) in struct s with off 14 size 4\n"},
		{16, 4, WALK_SCALAR, ""},
		{48, 4, WALK_SCALAR, ""},
		{50, 4, -EACCES, "access beyond the end of member m (mend:52) in struct s with off 50 size 4\n"},
		{54, 4, -EACCES, "access beyond struct s at off 54 size 4\n"},
	};
	for (const row &x : rows) {
		result r = walk(b, s, x.off, x.size);
		EXPECT_EQ(r.ret, x.ret) << x.off;
		EXPECT_EQ(r.log, x.log) << x.off;
	}
}

TEST_F(btf_walk, unions_of_several_members_are_untrusted)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 c = w.int_("char", 1, 8, 0);
	u32 u2 = w.union_("u2", 4, {{"a", i, 0}, {"b", c, 0}});
	u32 u1 = w.union_("u1", 4, {{"a", i, 0}});
	u32 s = w.struct_("s", 8, {{"u", u2, 0}, {"v", u1, 32}});
	u32 u3 = w.union_("u3", 4, {{"b", c, 0}, {"a", i, 0}});
	u32 u4 = w.union_("u4", 4, {{"b", c, 0}});
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	result r = walk(b, u2, 0, 4);
	EXPECT_EQ(r.ret, WALK_SCALAR);
	EXPECT_EQ(r.flag, (u32)PTR_UNTRUSTED);
	r = walk(b, u1, 0, 4);
	EXPECT_EQ(r.ret, WALK_SCALAR);
	EXPECT_EQ(r.flag, 0u);
	// Nested at an offset inside the member: the walk goes in and marks the flag.
	r = walk(b, s, 1, 1);
	EXPECT_EQ(r.ret, WALK_SCALAR);
	EXPECT_EQ(r.flag, (u32)PTR_UNTRUSTED);
	// An untrusted read may run past its member: the value is not relied on.
	EXPECT_EQ(walk(b, u3, 0, 4).ret, WALK_SCALAR);
	r = walk(b, u4, 0, 4);
	EXPECT_EQ(r.ret, -EACCES);
	EXPECT_EQ(r.log, "access beyond the end of member b (mend:1) in struct u4 with off 0 size 4\n");
	// The start of a nested struct or union is reported as such.
	r = walk(b, s, 4, 4);
	EXPECT_EQ(r.ret, WALK_STRUCT);
	EXPECT_EQ(r.next_id, u1);
}

TEST_F(btf_walk, flexible_last_arrays)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 c = w.int_("char", 1, 8, 0);
	u32 t = w.struct_("t", 4, {{"v", i, 0}});
	u32 pt = w.ptr(t);
	u32 e = w.struct_("e", 8, {{"a", i, 0}, {"p", pt, 32}});
	u32 ca = w.array(c, i, 0), ea = w.array(e, i, 0), fixed = w.array(c, i, 2);
	u32 f = w.struct_("f", 4, {{"n", i, 0}, {"d", ca, 32}});
	u32 g = w.struct_("g", 4, {{"n", i, 0}, {"es", ea, 32}});
	u32 h = w.struct_("h", 8, {{"n", i, 0}, {"d", fixed, 32}});
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	result r0;
	EXPECT_EQ(walk(b, f, 100, 4).ret, WALK_SCALAR);
	// From the array's first byte on, not a byte before it.
	EXPECT_EQ(walk(b, f, 4, 4).ret, WALK_SCALAR);
	r0 = walk(b, f, 3, 4);
	EXPECT_EQ(r0.ret, -EACCES);
	EXPECT_EQ(r0.log, "access beyond struct f at off 3 size 4\n");
	// Elements that are structs: the offset is taken within one element.
	result r = walk(b, g, 4 + 3 * 8 + 4, 4);
	EXPECT_EQ(r.ret, WALK_PTR);
	EXPECT_EQ(r.next_id, t);
	EXPECT_EQ(walk(b, g, 4 + 3 * 8, 4).ret, WALK_SCALAR);
	// A last array with elements saves nothing.
	r = walk(b, h, 8, 4);
	EXPECT_EQ(r.ret, -EACCES);
	EXPECT_EQ(r.log, "access beyond struct h at off 8 size 4\n");
}

TEST_F(btf_walk, bitfields_are_read_whole_or_not_found)
{
	writer w;
	u32 i = w.int_("int", 4, 32, 0);
	u32 s = w.struct_("bf", 4, {{"x", i, 3u << 24 | 8}}, true);
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	EXPECT_EQ(walk(b, s, 1, 1).ret, WALK_SCALAR);
	EXPECT_EQ(walk(b, s, 0, 2).ret, WALK_SCALAR);
	result r = walk(b, s, 0, 1);
	EXPECT_EQ(r.ret, -EINVAL);
	EXPECT_EQ(r.log, "struct bf doesn't have field at offset 0\n");
	// Starting past the field's first byte covers only part of it.
	r = walk(b, s, 2, 1);
	EXPECT_EQ(r.ret, -EINVAL);
	EXPECT_EQ(r.log, "struct bf doesn't have field at offset 2\n");
}

TEST_F(btf_walk, struct_ids_match_the_first_member_at_any_depth)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 cc = w.struct_("C", 4, {{"v", i, 0}});
	u32 bb = w.struct_("B", 4, {{"c", cc, 0}});
	u32 aa = w.struct_("A", 8, {{"b", bb, 0}, {"x", i, 32}});
	u32 dd = w.struct_("D", 8, {{"x", i, 0}, {"c", cc, 32}});
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	EXPECT_TRUE(btf_struct_ids_match(&vlog, b, aa, 0, b, aa, true));
	EXPECT_TRUE(btf_struct_ids_match(&vlog, b, aa, 0, b, bb, false));
	EXPECT_TRUE(btf_struct_ids_match(&vlog, b, aa, 0, b, cc, false));
	EXPECT_FALSE(btf_struct_ids_match(&vlog, b, aa, 0, b, bb, true));
	EXPECT_FALSE(btf_struct_ids_match(&vlog, b, aa, 0, b, dd, false));
	// At an offset: the struct found there, then its first members.
	EXPECT_TRUE(btf_struct_ids_match(&vlog, b, dd, 4, b, cc, false));
	EXPECT_FALSE(btf_struct_ids_match(&vlog, b, dd, 4, b, cc, true));
	EXPECT_FALSE(btf_struct_ids_match(&vlog, b, dd, 0, b, cc, false));
}

TEST_F(btf_walk, access_of_allocated_objects)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 lock = w.struct_("bpf_spin_lock", 4, {{"val", i, 0}});
	u32 t = w.struct_("t", 4, {{"v", i, 0}});
	u32 pt = w.ptr(t);
	u32 in = w.struct_("in", 8, {{"a", i, 0}, {"p", pt, 32}});
	u32 obj = w.struct_("obj", 20, {{"a", i, 0}, {"l", lock, 32}, {"in", in, 64}, {"z", i, 128}});
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	ASSERT_TRUE(btf_find_struct_meta(b, obj));
	struct bpf_reg_state reg = {};
	reg.type = (u32)PTR_TO_BTF_ID | MEM_ALLOC;
	reg.btf = b;
	reg.btf_id = obj;
	u32 next = 0, flag = 0;
	const char *name = nullptr;
	reset_log();
	EXPECT_EQ(btf_struct_access(&vlog, &reg, 6, 4, BPF_WRITE, &next, &flag, &name), -EACCES);
	EXPECT_EQ(walk_log(), "direct access to bpf_spin_lock is disallowed\n");
	for (int off : {2, 4, 7}) {
		reset_log();
		EXPECT_EQ(btf_struct_access(&vlog, &reg, off, off == 2 ? 4 : 1, BPF_READ, &next, &flag, &name), -EACCES)
			<< off;
	}
	EXPECT_EQ(btf_struct_access(&vlog, &reg, 0, 4, BPF_READ, &next, &flag, &name), SCALAR_VALUE);
	EXPECT_EQ(btf_struct_access(&vlog, &reg, 8, 4, BPF_READ, &next, &flag, &name), SCALAR_VALUE);
	// A pointer inside a program's own object is plain data to it.
	EXPECT_EQ(btf_struct_access(&vlog, &reg, 12, 4, BPF_READ, &next, &flag, &name), SCALAR_VALUE);
	// Elsewhere it is a typed pointer; the nested struct at 8 is walked into.
	reg.type = PTR_TO_BTF_ID;
	EXPECT_EQ(btf_struct_access(&vlog, &reg, 4, 4, BPF_READ, &next, &flag, &name), SCALAR_VALUE);
	EXPECT_EQ(btf_struct_access(&vlog, &reg, 12, 4, BPF_READ, &next, &flag, &name), PTR_TO_BTF_ID);
	EXPECT_EQ(next, t);
	EXPECT_STREQ(name, "p");
	reset_log();
	EXPECT_EQ(btf_struct_access(&vlog, &reg, 20, 4, BPF_READ, &next, &flag, &name), -EACCES);
	EXPECT_EQ(walk_log(), "access beyond struct obj at off 20 size 4\n");
}

TEST_F(btf_walk, trusted_members_through_a_safe_companion)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 t = w.struct_("t", 4, {{"v", i, 0}});
	u32 pt = w.ptr(t);
	u32 task = w.struct_("task", 8, {{"p", pt, 0}, {"q", pt, 32}});
	w.struct_("task__safe_trusted", 4, {{"p", w.ptr(w.const_(t)), 0}});
	// Companion names of 63 and 66 characters; the second is also made cut at 63.
	std::string fits(49, 'x'), too_long(60, 'y');
	u32 fits_id = w.struct_(fits.c_str(), 4, {{"p", pt, 0}});
	w.struct_((fits + "__safe_trusted").c_str(), 4, {{"p", pt, 0}});
	u32 long_id = w.struct_(too_long.c_str(), 4, {{"p", pt, 0}});
	w.struct_((too_long + "__safe_trusted").substr(0, 63).c_str(), 4, {{"p", pt, 0}});
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	struct bpf_reg_state reg = {};
	reg.type = PTR_TO_BTF_ID;
	reg.btf = b;
	reg.btf_id = task;
	EXPECT_TRUE(btf_nested_type_is_trusted(&vlog, &reg, "p", t, "__safe_trusted"));
	EXPECT_FALSE(btf_nested_type_is_trusted(&vlog, &reg, "q", t, "__safe_trusted"));
	EXPECT_FALSE(btf_nested_type_is_trusted(&vlog, &reg, "p", i, "__safe_trusted"));
	EXPECT_FALSE(btf_nested_type_is_trusted(&vlog, &reg, "p", t, "__safe_rcu"));
	// A companion name of 64 characters or more is never looked up.
	reg.btf_id = fits_id;
	EXPECT_TRUE(btf_nested_type_is_trusted(&vlog, &reg, "p", t, "__safe_trusted"));
	reg.btf_id = long_id;
	EXPECT_FALSE(btf_nested_type_is_trusted(&vlog, &reg, "p", t, "__safe_trusted"));
}

} // namespace
