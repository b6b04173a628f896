// Values printed by their type: compact and named forms, zero
// suppression, char arrays, bitfields, enums of every size, unions, the
// ten-step name limit, data sections, and values whose memory faults.
// Then maps with type information: the key and value types each map type
// accepts at creation, and the bpffs view of map elements.
// Values sit at the end of a vmalloc page, against the unmapped page
// after it, so a read one byte too far faults.
#include <string>
#include <vector>
#include "support/kbtf.h"
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/cpumask.h>
#include <zelvo/seq_file.h>
#include <zelvo/mm.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmalloc.h>

using btfw::writer;

namespace {

constexpr u64 COMPACT = BTF_F_COMPACT, NONAME = BTF_F_NONAME, RAW = BTF_F_PTR_RAW, ZERO = BTF_F_ZERO,
	      UNSAFE = BTF_SHOW_UNSAFE;

void capture(struct btf_show *show, const char *fmt, va_list args)
{
	char buf[256];
	vsnprintf(buf, sizeof(buf), fmt, args);
	static_cast<std::string *>(show->target)->append(buf);
}

struct btf_show_test : btf_test {
	u8 *page = nullptr;

	void SetUp() override
	{
		btf_test::SetUp();
		page = (u8 *)vmalloc(PAGE_SIZE);
		ASSERT_NE(page, nullptr);
		u8 b;
		// The guard: the byte after the page is not readable.
		ASSERT_EQ(copy_from_kernel_nofault(&b, page + PAGE_SIZE, 1), -EFAULT);
	}
	void TearDown() override
	{
		vfree(page);
		btf_test::TearDown();
	}
	struct btf *loaded(const writer &w)
	{
		long fd = load(w);
		EXPECT_GE(fd, 0) << log_text();
		return fd < 0 ? nullptr : btf_of((int)fd);
	}
	// The bytes placed last in the page.
	void *place(const void *bytes, size_t n)
	{
		u8 *v = page + PAGE_SIZE - n;
		memcpy(v, bytes, n);
		return v;
	}
	template <typename T> void *place(const T &v) { return place(&v, sizeof(v)); }
	static std::string show(struct btf *b, u32 id, void *value, u64 flags, int *status = nullptr)
	{
		std::string out;
		struct btf_show s = {};
		s.flags = flags;
		s.target = &out;
		s.showfn = capture;
		btf_type_show(b, id, value, &s);
		if (status)
			*status = s.state.status;
		return out;
	}
};

TEST_F(btf_show_test, compact_nameless_struct_keeps_zeros_and_delimiters)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 s = w.struct_("pair", 8, {{"a", i, 0}, {"b", i, 32}});
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	s32 v[2] = {1, 0};
	for (u64 unsafe : {0ULL, UNSAFE})
		EXPECT_EQ(show(b, s, place(v), COMPACT | NONAME | ZERO | unsafe), "{1,0,}");
	// Without ZERO the zero member goes; at the top a zero still prints.
	EXPECT_EQ(show(b, s, place(v), COMPACT | NONAME), "{1,}");
	s32 zero = 0;
	EXPECT_EQ(show(b, i, place(zero), COMPACT | NONAME), "0");
}

// Every integer width: a non-zero value shows, a zero one only with ZERO.
TEST_F(btf_show_test, integers_of_every_width)
{
	writer w;
	u32 s8 = w.int_("s8", 1, 8), u8_ = w.int_("u8", 1, 8, 0), s16 = w.int_("s16", 2, 16), u16_ = w.int_("u16", 2, 16, 0);
	u32 s32 = w.int_("s32", 4, 32), u32_ = w.int_("u32", 4, 32, 0), s64 = w.int_("s64", 8, 64);
	u32 u64_ = w.int_("u64", 8, 64, 0), u128 = w.int_("u128", 16, 128, 0);
	struct row {
		u32 id;
		std::string bytes;
		const char *text;
	};
	auto le = [](u64 v, size_t n) { return std::string((const char *)&v, n); };
	const std::string be128(reinterpret_cast<const char *>("\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x02"), 16);
	const row rows[] = {
		{s8, le(0xfe, 1), "-2"},
		{u8_, le(0xfe, 1), "254"},
		{s16, le(0xfffe, 2), "-2"},
		{u16_, le(0xfffe, 2), "65534"},
		{s32, le(0xfffffffe, 4), "-2"},
		{u32_, le(0xfffffffe, 4), "4294967294"},
		{s64, le(~1ULL, 8), "-2"},
		{u64_, le(~1ULL, 8), "18446744073709551614"},
		{u128, be128, "0x10000000000000002"},
		{u128, std::string(15, '\0') + "\x07", "0x7"},
	};
	std::vector<u32> ids;
	for (const row &r : rows)
		ids.push_back(w.struct_("box", (u32)r.bytes.size(), {{"v", r.id, 0}}));
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	for (size_t k = 0; k < std::size(rows); k++) {
		const row &r = rows[k];
		EXPECT_EQ(show(b, ids[k], place(r.bytes.data(), r.bytes.size()), COMPACT | NONAME),
			  std::string("{") + r.text + ",}")
			<< k;
		std::string zero(r.bytes.size(), '\0');
		EXPECT_EQ(show(b, ids[k], place(zero.data(), zero.size()), COMPACT | NONAME), "{}") << k;
		EXPECT_EQ(show(b, ids[k], place(zero.data(), zero.size()), COMPACT | NONAME | ZERO),
			  k < 8 ? "{0,}" : "{0x0,}")
			<< k;
	}
}

TEST_F(btf_show_test, zero_members_are_checked_silently)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 in = w.struct_("in", 8, {{"p", i, 0}, {"q", i, 32}});
	u32 arr = w.array(i, i, 2);
	u32 out = w.struct_("out", 20, {{"x", i, 0}, {"in", in, 32}, {"arr", arr, 96}});
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	struct row {
		s32 v[5];
		const char *text;
	};
	const row rows[] = {
		{{1, 0, 0, 0, 0}, "{1,}"},
		{{1, 0, 2, 0, 0}, "{1,{2,},}"},
		{{0, 0, 0, 0, 3}, "{[3,],}"},
	};
	for (const row &r : rows)
		EXPECT_EQ(show(b, out, place(r.v), COMPACT | NONAME), r.text);
	// Every element of the array and no more, zeros included when asked.
	s32 two[2] = {0, 3};
	EXPECT_EQ(show(b, arr, place(two), COMPACT | NONAME | ZERO), "[0,3,]");
	// Indented form: two spaces per level are not used; one space per depth.
	EXPECT_EQ(show(b, out, place(rows[1].v), NONAME), "{\n 1,\n {\n  2,\n },\n}\n");
}

TEST_F(btf_show_test, names_of_members_and_types)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 c = w.int_("char", 1, 8, 0);
	u32 fwd_ptr = w.nr + 2; // the pointer to struct node, made below
	u32 node = w.struct_("node", 12, {{"next", fwd_ptr, 0}, {"v", i, 32}, {"s", w.nr + 3, 64}});
	EXPECT_EQ(w.ptr(node), fwd_ptr);
	u32 s = w.array(c, i, 4);
	EXPECT_EQ(s, node + 2);
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	u8 v[12] = {};
	s32 three = 3;
	memcpy(v + 4, &three, 4);
	memcpy(v + 8, "ab\0c", 4);
	EXPECT_EQ(show(b, node, place(v, sizeof(v)), COMPACT | RAW | ZERO),
		  "(struct node){.next = (struct node *)0x00000000,.v = (int)3,.s = (char[])['a','b',],}");
	// A null pointer is a zero, raw or hashed; any other prints.
	for (u64 raw : {0ULL, RAW})
		EXPECT_EQ(show(b, node, place(v, sizeof(v)), COMPACT | NONAME | raw), "{3,['a','b',],}") << raw;
	u32 p = 0x1234;
	memcpy(v, &p, 4);
	EXPECT_EQ(show(b, node, place(v, sizeof(v)), COMPACT | NONAME | RAW), "{0x00001234,3,['a','b',],}");
	EXPECT_EQ(show(b, node, place(v, sizeof(v)), COMPACT | NONAME).rfind("{0x", 0), 0u);
}

TEST_F(btf_show_test, char_array_stops_at_its_zero)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 c = w.int_("char", 1, 8, 0);
	u32 a = w.array(c, i, 5);
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	for (u64 zero : {0ULL, ZERO})
		EXPECT_EQ(show(b, a, place("ab\0xy", 5), COMPACT | NONAME | zero), "['a','b',]");
	// A byte that does not print is a number.
	EXPECT_EQ(show(b, a, place("\x01q\0\0\0", 5), COMPACT | NONAME), "[1,'q',]");
}

TEST_F(btf_show_test, bitfields_print_in_hex)
{
	writer w;
	u32 i = w.int_("int", 4, 32, 0);
	// A 3-bit field at bit 0 and a 5-bit field at bit 3 of one byte (most significant bit first).
	u32 s = w.struct_("bits", 4, {{"a", i, 3u << 24 | 0}, {"b", i, 5u << 24 | 3}}, true);
	u32 i3 = w.int_("i3", 1, 3, 0, 2);
	u32 t = w.struct_("t", 1, {{"x", i3, 0}});
	// A field of a 1-byte type spanning bytes 31 and 32: wider than its type, it ends past the copied window.
	u32 c = w.int_("unsigned char", 1, 8, 0);
	u32 edge = w.struct_("edge", 36, {{"n", i, 0}, {"e", c, 3u << 24 | 254}}, true);
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	u8 e[36] = {};
	e[31] = 0x02, e[32] = 0x80; // bits 254-256: 0b101
	EXPECT_EQ(show(b, edge, place(e, sizeof(e)), COMPACT | NONAME), "{0x5,}");
	u8 v[4] = {0xa0 | 0x11, 0, 0, 0}; // a = 0b101, b = 0b10001
	EXPECT_EQ(show(b, s, place(v, 4), COMPACT | NONAME), "{0x5,0x11,}");
	// An integer type with its own bit offset 2: bits 2-4 of the byte.
	u8 x = 0x28; // 0b00101000
	EXPECT_EQ(show(b, t, place(&x, 1), COMPACT | NONAME), "{0x5,}");
}

TEST_F(btf_show_test, unions_use_the_bar_and_the_container_delimits_them)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 u = w.union_("u", 4, {{"a", i, 0}, {"b", i, 0}});
	u32 s = w.struct_("s", 8, {{"u", u, 0}, {"c", i, 32}});
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	s32 v[2] = {1, 2};
	EXPECT_EQ(show(b, u, place(v[0]), COMPACT | NONAME), "{1|1|}");
	EXPECT_EQ(show(b, s, place(v), COMPACT | NONAME), "{{1|1|},2,}");
	// Without COMPACT union members are separated as any others.
	EXPECT_EQ(show(b, u, place(v[0]), NONAME), "{\n 1,\n 1,\n}\n");
}

TEST_F(btf_show_test, ten_steps_to_the_base_type_leave_no_name)
{
	for (u32 steps : {9u, 10u, 11u}) {
		writer w;
		u32 id = w.int_("int", 4, 32);
		for (u32 k = 0; k < steps; k++)
			id = w.ptr(id);
		struct btf *b = loaded(w);
		ASSERT_TRUE(b);
		void *p = nullptr;
		std::string expect = steps == 9 ? "(int *********)0x00000000" : "0x00000000";
		EXPECT_EQ(show(b, id, place(p), COMPACT | RAW), expect) << steps;
	}
	// A typedef counts as a step (and names the type); a qualifier does not.
	for (u32 ptrs : {7u, 8u}) {
		writer w;
		u32 id = w.int_("int", 4, 32);
		for (u32 k = 0; k < ptrs; k++)
			id = w.ptr(id);
		id = w.ptr(w.const_(w.typedef_("t", id)));
		struct btf *b = loaded(w);
		ASSERT_TRUE(b);
		void *p = nullptr;
		std::string expect = ptrs == 7 ? "(t ********)0x00000000" : "0x00000000";
		EXPECT_EQ(show(b, id, place(p), COMPACT | RAW), expect) << ptrs;
	}
}

TEST_F(btf_show_test, enum_values_by_name_or_number)
{
	writer w;
	// A long name is printed whole, not cut to the width of a number.
	const std::string long_name(100, 'L');
	u32 e = w.enum_("e", 4, {{"ONE", 1}, {"TWO", 2}, {long_name.c_str(), 3}});
	// The record after the enumerators reads like one more, named "int" with the value 1 << 24.
	w.int_("int", 4, 32);
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	for (auto [v, text] : {std::pair<s32, const char *>{2, "TWO"}, {7, "7"}, {3, long_name.c_str()},
			       {BTF_KIND_INT << 24, "16777216"}})
		EXPECT_EQ(show(b, e, place(v), COMPACT | NONAME), text);
	// As a member an enum is left out when zero, named or not.
	writer m;
	u32 me = m.enum_("e", 4, {{"ZERO", 0}, {"TWO", 2}});
	u32 mu = m.enum_("u", 4, {{"ONE", 1}});
	u32 ms = m.struct_("s", 8, {{"a", me, 0}, {"b", mu, 32}});
	struct btf *mb = loaded(m);
	ASSERT_TRUE(mb);
	const struct {
		s32 v[2];
		const char *text;
	} rows[] = {{{0, 0}, "{}"}, {{2, 7}, "{TWO,7,}"}, {{0, 1}, "{ONE,}"}};
	for (const auto &r : rows)
		EXPECT_EQ(show(mb, ms, place(r.v), COMPACT | NONAME), r.text) << r.v[0] << " " << r.v[1];
}

// Enums are read at their own size: never past the value, and the right bytes.
TEST_F(btf_show_test, enums_of_every_size_read_only_their_bytes)
{
	writer w;
	u32 e1 = w.head(w.str("e1"), BTF_KIND_ENUM, 2, true, 1);
	w.word(w.str("MINUS")), w.word((u32)-1), w.word(w.str("TWO")), w.word(2);
	u32 e2 = w.enum_("e2", 2, {{"TWO", 2}});
	u32 e8 = w.enum_("e8", 8, {{"TWO", 2}});
	u32 e64 = w.head(w.str("e64"), BTF_KIND_ENUM64, 1, false, 8);
	w.word(w.str("BIG")), w.word(0), w.word(1); // value 1 << 32
	u32 e64s = w.head(w.str("e64s"), BTF_KIND_ENUM64, 1, false, 2);
	w.word(w.str("TWO")), w.word(2), w.word(0);
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	u8 one = 2, minus = 0xff;
	u16 two = 2;
	u64 eight = 2, big = 1ULL << 32, other = 1ULL << 32 | 2;
	struct row {
		u32 id;
		const void *v;
		size_t n;
		const char *text;
	};
	const row rows[] = {
		{e1, &one, 1, "TWO"},	     {e1, &minus, 1, "MINUS"}, {e2, &two, 2, "TWO"},
		{e8, &eight, 8, "TWO"},	     {e8, &other, 8, "4294967298"},     {e64, &big, 8, "BIG"},
		{e64s, &two, 2, "TWO"},
	};
	for (const row &r : rows)
		for (u64 unsafe : {0ULL, UNSAFE})
			EXPECT_EQ(show(b, r.id, place(r.v, r.n), COMPACT | NONAME | unsafe), r.text) << r.id << " " << r.n;
}

TEST_F(btf_show_test, data_section_has_no_closing_brace)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 va = w.var("a", i, 1), vb = w.var("b", i, 1);
	u32 sec = w.datasec(".data", 8, {{va, 0, 4}, {vb, 4, 4}});
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	s32 v[2] = {1, 2};
	EXPECT_EQ(show(b, sec, place(v), COMPACT | NONAME), "section (\".data\") = {1,2");
	const std::string long_sec = "." + std::string(99, 's');
	writer wl;
	u32 il = wl.int_("int", 4, 32);
	u32 secl = wl.datasec(long_sec.c_str(), 4, {{wl.var("a", il, 1), 0, 4}});
	b = loaded(wl);
	ASSERT_TRUE(b);
	EXPECT_EQ(show(b, secl, place(v[0]), COMPACT | NONAME), "section (\"" + long_sec + "\") = {1");
	// Only the section's own entries: a record after it that reads like one is not shown.
	writer w2;
	u32 i2 = w2.int_("int", 4, 32);
	u32 va2 = w2.var("a", i2, 1);
	w2.var("b", i2, 1);
	u32 sec2 = w2.datasec(".data", 4, {{va2, 0, 4}});
	// Name offset 2 ("nt" inside "int") is read as variable 2 by one entry too many.
	w2.head(2, BTF_KIND_INT, 0, false, 4);
	w2.word(32);
	b = loaded(w2);
	ASSERT_TRUE(b);
	ASSERT_EQ(va2, 2u);
	EXPECT_EQ(show(b, sec2, place(v[0]), COMPACT | NONAME), "section (\".data\") = {1");
}

TEST_F(btf_show_test, unreadable_value_prints_nothing_and_keeps_its_error)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 s = w.struct_("pair", 8, {{"a", i, 0}, {"b", i, 32}});
	struct btf *b = loaded(w);
	ASSERT_TRUE(b);
	int status = 0;
	EXPECT_EQ(show(b, s, page + PAGE_SIZE, COMPACT | NONAME | ZERO, &status), "");
	EXPECT_EQ(status, -EFAULT);
	// A value that starts readable and runs into the guard: the copy of the whole fails.
	EXPECT_EQ(show(b, s, page + PAGE_SIZE - 4, COMPACT | NONAME | ZERO, &status), "");
	EXPECT_EQ(status, -EFAULT);
	// An unsized kind is shown as unsupported.
	u32 f = 0;
	{
		writer w2;
		u32 p = w2.func_proto(0, {});
		f = w2.func("f", p);
		b = loaded(w2);
		ASSERT_TRUE(b);
	}
	EXPECT_EQ(show(b, f, page, COMPACT | UNSAFE), "<unsupported kind:12>");
	// So is void, which has no record of operations.
	EXPECT_EQ(show(b, 0, page, COMPACT | UNSAFE), "<unsupported kind:0>");
}

// Each type's own rule on the key type, past the generic size checks: a
// void key only for one-element data sections (global data) and bloom
// filters, a 32-bit integer for arrays, a record for the prefix trie.
TEST_F(btf_show_test, map_types_check_their_key_types)
{
	writer w;
	u32 i32 = w.int_("int", 4, 32);
	u32 half = w.int_("half", 4, 16);
	u32 i64 = w.int_("long", 8, 64);
	u32 u8t = w.int_("u8", 1, 8, 0);
	u32 four = w.struct_("four", 4, {{"x", i32, 0}});
	u32 lpm_key = w.struct_("lpm_key", 8, {{"prefixlen", i32, 0}, {"data", w.array(u8t, i32, 4), 32}});
	u32 either = w.union_("either", 8, {{"a", i64, 0}});
	u32 empty = w.struct_("empty", 0, {});
	u32 sec = w.datasec(".data", 4, {{w.var("g", i32, 1), 0, 4}});
	u32 locked = w.struct_("locked", 8, {{"a", i32, 0}, {"l", w.struct_("bpf_spin_lock", 4, {{"v", i32, 0}}), 32}});
	u32 timed = w.struct_("timed", 16, {{"t", w.struct_("bpf_timer", 16, {{"a", i64, 0}, {"b", i64, 64}}), 0}});
	u32 counted = w.struct_("counted", 8, {{"a", i32, 0}, {"rc", w.struct_("bpf_refcount", 4, {{"x", i32, 0}}), 32}});
	long btf_fd = load(w);
	ASSERT_GE(btf_fd, 0) << log_text();
	const struct {
		const char *what;
		u32 type, key_size, value_size, max_entries, flags, key, value;
		long want;
	} cases[] = {
		{"global data", BPF_MAP_TYPE_ARRAY, 4, 4, 1, 0, 0, sec, 0},
		{"void key, two entries", BPF_MAP_TYPE_ARRAY, 4, 4, 2, 0, 0, sec, -EINVAL},
		{"void key, not a data section", BPF_MAP_TYPE_ARRAY, 4, 4, 1, 0, 0, four, -EINVAL},
		{"void key, per-CPU", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 4, 1, 0, 0, sec, -EINVAL},
		{"int key", BPF_MAP_TYPE_ARRAY, 4, 4, 3, 0, i32, four, 0},
		{"int key, per-CPU", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 4, 3, 0, i32, four, 0},
		{"16-bit key", BPF_MAP_TYPE_ARRAY, 4, 4, 3, 0, half, four, -EINVAL},
		{"record key", BPF_MAP_TYPE_ARRAY, 4, 4, 3, 0, four, four, -EINVAL},
		{"record key, per-CPU", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 4, 3, 0, four, i32, -EINVAL},
		{"prefix record", BPF_MAP_TYPE_LPM_TRIE, 8, 4, 4, BPF_F_NO_PREALLOC, lpm_key, i32, 0},
		{"prefix union", BPF_MAP_TYPE_LPM_TRIE, 8, 4, 4, BPF_F_NO_PREALLOC, either, i32, -EINVAL},
		{"prefix integer", BPF_MAP_TYPE_LPM_TRIE, 8, 4, 4, BPF_F_NO_PREALLOC, i64, i32, -EINVAL},
		{"prefix void", BPF_MAP_TYPE_LPM_TRIE, 8, 4, 4, BPF_F_NO_PREALLOC, 0, i32, -EINVAL},
		{"bloom void", BPF_MAP_TYPE_BLOOM_FILTER, 0, 4, 4, 0, 0, i32, 0},
		{"bloom empty record", BPF_MAP_TYPE_BLOOM_FILTER, 0, 4, 4, 0, empty, i32, -EINVAL},
		// The generic rules first: the types' sizes, and where special fields may be.
		{"key type of 8 bytes", BPF_MAP_TYPE_HASH, 4, 4, 4, 0, i64, i32, -EINVAL},
		{"no such key type", BPF_MAP_TYPE_HASH, 4, 4, 4, 0, 999, i32, -EINVAL},
		{"value type of 8 bytes", BPF_MAP_TYPE_HASH, 4, 4, 4, 0, i32, i64, -EINVAL},
		{"reference count in a hash", BPF_MAP_TYPE_HASH, 4, 8, 4, 0, i32, counted, 0},
		{"reference count in a trie", BPF_MAP_TYPE_LPM_TRIE, 8, 8, 4, BPF_F_NO_PREALLOC, lpm_key, counted, -EOPNOTSUPP},
		{"spin lock in a hash", BPF_MAP_TYPE_HASH, 4, 8, 4, 0, i32, locked, 0},
		{"spin lock in a per-CPU hash", BPF_MAP_TYPE_PERCPU_HASH, 4, 8, 4, 0, i32, locked, -EOPNOTSUPP},
		{"timer in an LRU hash", BPF_MAP_TYPE_LRU_HASH, 4, 16, 4, 0, i32, timed, 0},
		{"timer in a per-CPU array", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 16, 4, 0, i32, timed, -EOPNOTSUPP},
	};
	for (const auto &c : cases) {
		union bpf_attr a = {};
		a.map_type = c.type;
		a.key_size = c.key_size;
		a.value_size = c.value_size;
		a.max_entries = c.max_entries;
		a.map_flags = c.flags;
		a.btf_fd = (u32)btf_fd;
		a.btf_key_type_id = c.key;
		a.btf_value_type_id = c.value;
		long fd = bpf(BPF_MAP_CREATE, a);
		if (c.want) {
			EXPECT_EQ(fd, c.want) << c.what;
		} else {
			EXPECT_GE(fd, 0) << c.what;
		}
		if (fd >= 0)
			close_fd((int)fd);
	}
	close_fd((int)btf_fd);
}

// The bpffs view of array elements: the index (with a key type) and the value by its type.
TEST_F(btf_show_test, array_map_elements_are_shown_by_type)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 s = w.struct_("pair", 8, {{"a", i, 0}, {"b", i, 32}});
	long btf_fd = load(w);
	ASSERT_GE(btf_fd, 0);
	for (u32 type : {(u32)BPF_MAP_TYPE_ARRAY, (u32)BPF_MAP_TYPE_PERCPU_ARRAY}) {
		union bpf_attr a = {};
		a.map_type = type;
		a.key_size = 4;
		a.value_size = 8;
		a.max_entries = 2;
		a.btf_fd = (u32)btf_fd;
		a.btf_key_type_id = i;
		a.btf_value_type_id = s;
		long fd = bpf(BPF_MAP_CREATE, a);
		ASSERT_GE(fd, 0) << type;
		struct bpf_map *map = bpf_map_get((u32)fd);
		ASSERT_FALSE(IS_ERR(map));
		u32 key = 1;
		s32 v[2] = {1, 0};
		rcu_read_lock();
		if (type == BPF_MAP_TYPE_ARRAY)
			memcpy(map->ops->map_lookup_elem(map, &key), v, sizeof(v));
		else
			for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
				memcpy(map->ops->map_lookup_percpu_elem(map, &key, (u32)cpu), v, sizeof(v));
		rcu_read_unlock();
		char buf[512] = {};
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		auto shown = [&](u32 k) {
			m.count = 0;
			map->ops->map_seq_show_elem(map, &k, &m);
			return std::string(buf, m.count);
		};
		if (type == BPF_MAP_TYPE_ARRAY) {
			EXPECT_EQ(shown(1), "1: {1,0,}\n");
			EXPECT_EQ(shown(0), "0: {0,0,}\n");
			EXPECT_EQ(shown(2), "");
			map->btf_key_type_id = 0;
			EXPECT_EQ(shown(1), "{1,0,}\n");
		} else {
			std::string expect = "1: {\n";
			int cpu;
			for_each_possible_cpu(cpu)
				expect += "\tcpu" + std::to_string(cpu) + ": {1,0,}\n";
			EXPECT_EQ(shown(1), expect + "}\n");
			EXPECT_EQ(shown(2), "");
		}
		bpf_map_put(map);
		close_fd((int)fd);
	}
}

// The text of one element through a map's own display operation.
std::string shown(struct bpf_map *map, u32 key)
{
	char buf[512] = {};
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	map->ops->map_seq_show_elem(map, &key, &m);
	return std::string(buf, m.count);
}

// A program array shows the id of the program in a filled slot.
TEST_F(btf_show_test, program_array_slots_show_the_program_id)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	long btf_fd = load(w);
	ASSERT_GE(btf_fd, 0);
	union bpf_attr a = {};
	a.map_type = BPF_MAP_TYPE_PROG_ARRAY;
	a.key_size = 4;
	a.value_size = 4;
	a.max_entries = 3;
	a.btf_fd = (u32)btf_fd;
	a.btf_key_type_id = i;
	a.btf_value_type_id = i;
	long fd = bpf(BPF_MAP_CREATE, a);
	ASSERT_GE(fd, 0);
	struct bpf_map *map = bpf_map_get((u32)fd);
	ASSERT_FALSE(IS_ERR(map));
	struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
	ASSERT_NE(prog, nullptr);
	prog->aux->id = 42;
	auto *array = container_of(map, struct bpf_array, map);
	array->ptrs[2] = prog;
	EXPECT_EQ(shown(map, 2), "2: 42\n");
	EXPECT_EQ(shown(map, 1), "") << "an empty slot";
	// A pointer just past the last slot, still inside the allocation, is never read.
	array->ptrs[3] = prog;
	EXPECT_EQ(shown(map, 3), "") << "past the end";
	array->ptrs[3] = nullptr;
	array->ptrs[2] = nullptr;
	__bpf_prog_free(prog);
	bpf_map_put(map);
	close_fd((int)fd);
	close_fd((int)btf_fd);
}

// Hash maps show "key: value", per-CPU ones each CPU's copy; an absent key nothing.
TEST_F(btf_show_test, hash_elements_are_shown_by_type)
{
	writer w;
	u32 i = w.int_("int", 4, 32);
	u32 s = w.struct_("pair", 8, {{"a", i, 0}, {"b", i, 32}});
	long btf_fd = load(w);
	ASSERT_GE(btf_fd, 0);
	for (u32 type : {(u32)BPF_MAP_TYPE_HASH, (u32)BPF_MAP_TYPE_LRU_HASH, (u32)BPF_MAP_TYPE_PERCPU_HASH,
			 (u32)BPF_MAP_TYPE_LRU_PERCPU_HASH}) {
		union bpf_attr a = {};
		a.map_type = type;
		a.key_size = 4;
		a.value_size = 8;
		a.max_entries = 4;
		a.btf_fd = (u32)btf_fd;
		a.btf_key_type_id = i;
		a.btf_value_type_id = s;
		long fd = bpf(BPF_MAP_CREATE, a);
		ASSERT_GE(fd, 0) << type;
		struct bpf_map *map = bpf_map_get((u32)fd);
		ASSERT_FALSE(IS_ERR(map));
		bool percpu = type == BPF_MAP_TYPE_PERCPU_HASH || type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
		u32 key = 3;
		s32 zero[2] = {0, 0}, v[2] = {1, -2};
		rcu_read_lock();
		ASSERT_EQ(map->ops->map_update_elem(map, &key, percpu ? zero : v, BPF_ANY), 0);
		if (percpu)
			for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
				memcpy(map->ops->map_lookup_percpu_elem(map, &key, (u32)cpu), v, sizeof(v));
		rcu_read_unlock();
		if (percpu) {
			std::string expect = "3: {\n";
			int cpu;
			for_each_possible_cpu(cpu)
				expect += "\tcpu" + std::to_string(cpu) + ": {1,-2,}\n";
			EXPECT_EQ(shown(map, 3), expect + "}\n") << type;
		} else {
			EXPECT_EQ(shown(map, 3), "3: {1,-2,}\n") << type;
		}
		EXPECT_EQ(shown(map, 4), "") << type;
		bpf_map_put(map);
		close_fd((int)fd);
	}
	close_fd((int)btf_fd);
}

} // namespace
