// Type-information loads: the header and sections, the string section,
// record heads, each kind's own checks, chain resolution with its loops
// and depth, prototypes, type-tag order, the log, and blobs made by an
// independent compiler.
#include <fstream>
#include <functional>
#include <sstream>
#include "support/kbtf.h"
#include <zelvo/errno.h>

using namespace std::string_literals;

using btfw::writer;

namespace {

// Loads hand-built type-information blobs and compares both the returned code and the log's last
// line, so a blob refused for the wrong reason also fails the test. A writer collects records and
// strings and numbers the records from 1 in the order they are added; the ids in the cases and the
// bracketed numbers in the expected lines depend on that order. Most tests are tables of such
// blobs, many of them run through run_cases, where neighbouring rows sit on either side of a
// limit. The others look at the complete log, at the loaded type table or at blobs read from disk.
struct btf_load : btf_test {};

// One int named "int": 24 + 16 + 5 bytes.
writer one_int()
{
	writer w;
	w.int_("int", 4, 32);
	return w;
}

// Edits a copy of the correct header and leaves the sections as they were built, so the header can
// be made to disagree with the bytes that follow it.
std::string with_header(const writer &w, const std::function<void(struct btf_header &)> &edit)
{
	struct btf_header h = w.header();
	edit(h);
	return writer::layout(h, w.types(), w.strs);
}

TEST_F(btf_load, header_and_sections)
{
	writer w = one_int();
	std::string good = w.blob();
	std::string swapped = good;
	// Exchanging the first two bytes turns the magic number into its opposite byte order.
	std::swap(swapped[0], swapped[1]);
	// A header longer than 24 bytes, its extra bytes zero but for the last.
	auto long_header = [&](u32 len, char extra) {
		// Section offsets count from the end of the header, so growing hdr_len needs no change to
		// them. len must exceed the 24 bytes of the structure: 25 adds no zero bytes and then
		// extra, 32 adds seven zeros and then extra.
		struct btf_header h = w.header();
		h.hdr_len = len;
		std::string b((const char *)&h, sizeof(h));
		b += std::string(len - sizeof(h) - 1, '\0') + extra;
		return b + w.types() + w.strs;
	};
	// The good blob has types at 0 to 16 and strings at 16 to 21. The gap case moves the strings
	// to 20 and puts in four filler bytes, so the total still fits and the hole is what gets
	// refused. The overlap case starts the strings at 12, inside the types. With the types placed
	// behind the strings, three zeros pad the strings to 8, which keeps the types aligned and lets
	// the load get as far as the order check.
	struct {
		const char *what;
		std::string blob;
		// A positive value means that the load must succeed; the descriptor's number itself is not
		// compared. A negative value is the exact error, and then line must be set.
		long err;
		const char *line;
	} cases[] = {
		{"7 bytes", good.substr(0, 7), -EINVAL, "hdr_len not found"},
		{"header longer than blob", with_header(w, [](auto &h) { h.hdr_len = 100; }), -EINVAL,
		 "btf_header not found"},
		{"long header zero tail", long_header(32, '\0'), 3, nullptr},
		{"long header set tail", long_header(32, '\1'), -E2BIG, "Unsupported btf_header"},
		// Headers of odd lengths leave the type records off word boundaries in the blob.
		{"header of 25", long_header(25, '\0'), 3, nullptr},
		{"header of 27", long_header(27, '\0'), 3, nullptr},
		{"header of 27 set tail", long_header(27, '\1'), -E2BIG, "Unsupported btf_header"},
		{"swapped magic", swapped, -EINVAL, "Invalid magic"},
		{"version 2", with_header(w, [](auto &h) { h.version = 2; }), -ENOTSUPP, "Unsupported version"},
		{"flags 1", with_header(w, [](auto &h) { h.flags = 1; }), -ENOTSUPP, "Unsupported flags"},
		{"header only", with_header(w, [](auto &h) { h.type_len = h.str_len = h.str_off = 0; }).substr(0, 24),
		 -EINVAL, "No data"},
		{"gap", writer::layout([&] { auto h = w.header(); h.str_off += 4; return h; }(), w.types() + "\0\0\0\0"s,
				       w.strs),
		 -EINVAL, "Unsupported section found"},
		{"trailing bytes", good + "\0\0\0\0"s, -EINVAL, "Unsupported section found"},
		{"overlap", with_header(w, [](auto &h) { h.str_off = 12; }), -EINVAL, "Section overlap found"},
		{"overlong", with_header(w, [](auto &h) { h.type_len = 100; }), -EINVAL, "Total section length too long"},
		{"offset beyond", with_header(w, [](auto &h) { h.str_off = 1000; }), -EINVAL, "Invalid section offset"},
		// The sections may come in either order, but the strings must end the blob.
		{"types after strings",
		 writer::layout([&] { auto h = w.header(); h.str_off = 0; h.str_len = 8; h.type_off = 8; return h; }(),
				w.strs + "\0\0\0"s, w.types()),
		 -EINVAL, "String section is not at the end"},
		{"string section first byte", writer::layout(w.header(), w.types(), "xint\0"s), -EINVAL,
		 "Invalid string section"},
		{"string section last byte", writer::layout(w.header(), w.types(), "\0intx"s), -EINVAL,
		 "Invalid string section"},
		// Only an empty type section can sit at an odd offset behind the strings.
		{"unaligned type_off",
		 writer::layout([&] { auto h = w.header(); h.str_off = 0; h.str_len = 2; h.type_off = 2; h.type_len = 0; return h; }(),
				"", "\0\0"s),
		 -EINVAL, "Unaligned type_off"},
		{"no types", writer::layout([&] { auto h = w.header(); h.type_len = 0; h.str_off = 0; return h; }(), "",
					    w.strs),
		 -EINVAL, "No type found"},
	};
	for (auto &c : cases) {
		long r = load(c.blob);
		if (c.err > 0) {
			EXPECT_GE(r, 0) << c.what << "\n" << log_text();
			if (r >= 0)
				close_fd((int)r);
			continue;
		}
		EXPECT_EQ(r, c.err) << c.what;
		// Several rows share -EINVAL, so this line is what tells which check refused the blob.
		EXPECT_EQ(last_line(), c.line) << c.what;
	}
}

TEST_F(btf_load, log_of_a_good_blob)
{
	long fd = load(one_int());
	ASSERT_GE(fd, 0) << log_text();
	// The total of 45 is 24 bytes of header, 16 for the one INT record (a 12-byte head and 4 bytes
	// of data) and 5 for the strings. The strings therefore start at 16.
	EXPECT_EQ(log_text(), "magic: 0xeb9f\nversion: 1\nflags: 0x0\nhdr_len: 24\ntype_off: 0\ntype_len: 16\n"
			      "str_off: 16\nstr_len: 5\nbtf_total_size: 45\n"
			      "[1] INT int size=4 bits_offset=0 nr_bits=32 encoding=SIGNED\n");
	// The size the log needed comes back with a 32-byte attribute record.
	union bpf_attr a = load_attr(one_int().blob());
	// A record of 32 bytes reaches just past the 4-byte field at offset 28, so the kernel can fill
	// it in.
	long fd2 = bpf(BPF_BTF_LOAD, a, 32);
	ASSERT_GE(fd2, 0);
	bpf_be32 true_size;
	memcpy(&true_size, get_user_bytes(ATTR + 28, 4).data(), 4);
	// The reported size includes the terminating zero byte, which log_text does not count.
	EXPECT_EQ((u32)true_size, log_text().size() + 1);
	// A 28-byte record has no room for it: nothing is written there.
	put_user_bytes(ATTR + 28, "\xaa\xaa\xaa\xaa");
	a = load_attr(one_int().blob());
	// The pattern is in the record's own field as well as in user memory, so a size written by the
	// load would show up as changed bytes.
	a.btf_log_true_size = 0xaaaaaaaa;
	long fd3 = bpf(BPF_BTF_LOAD, a, 28);
	ASSERT_GE(fd3, 0);
	EXPECT_EQ(get_user_bytes(ATTR + 28, 4), "\xaa\xaa\xaa\xaa");
}

TEST_F(btf_load, small_log_fails_a_good_load)
{
	u32 next = 0;
	// 16 bytes cannot hold the log that this blob produces. The blob is valid in itself, so the
	// error comes from the log alone, and a full log turns a load that would have passed into a
	// failure.
	union bpf_attr a = load_attr(one_int().blob(), 1, 16);
	EXPECT_EQ(bpf(BPF_BTF_LOAD, a), -ENOSPC);
	// Nothing was published.
	union bpf_attr n = {};
	// The search for ids starts from 0, so -ENOENT means that no type information at all is
	// registered. An object left over from elsewhere would break this check.
	EXPECT_EQ(bpf(BPF_BTF_GET_NEXT_ID, n), -ENOENT);
	(void)next;
	// Without a log the same blob loads.
	EXPECT_GE(load(one_int().blob(), 0), 0);
}

TEST_F(btf_load, record_heads)
{
	writer w = one_int();
	w.ptr(1);
	w.const_(2);
	long fd = load(w);
	ASSERT_GE(fd, 0);
	struct btf *b = btf_of((int)fd);
	ASSERT_NE(b, nullptr);
	// The int, the pointer and the const have ids 1 to 3; the void type at id 0 is counted too,
	// which makes 4 and puts the first missing id at 4.
	EXPECT_EQ(b->nr_types, 4u);
	EXPECT_TRUE(btf_type_is_void(btf_type_by_id(b, 0)));
	EXPECT_EQ(btf_kind(btf_type_by_id(b, 3)), BTF_KIND_CONST);
	EXPECT_EQ(btf_type_by_id(b, 4), nullptr);
	// The last zero byte names the empty string; one past it names nothing.
	EXPECT_TRUE(btf_name_offset_valid(b, b->hdr.str_len - 1));
	EXPECT_FALSE(btf_name_offset_valid(b, b->hdr.str_len));

	// The second word of a head holds the kind from bit 24 up and the entry count in its low 16
	// bits. A pointer, kind 2, is thus 02000000; setting bit 29 gives 22000000, and a count of
	// 0x10000 spills into bit 16 and gives 2010000. The strings of the base blob are 5 bytes long,
	// so 5 is the first offset outside them. A lone word leaves 4 bytes where a head needs 12.
	struct {
		const char *what;
		// Adds to a blob that already holds the int, so the bad record is number 2.
		std::function<void(writer &)> add;
		const char *line;
	} cases[] = {
		{"reserved bit 29", [](writer &v) { v.head(0, BTF_KIND_PTR, 0, false, 0); v.words[v.words.size() - 2] |= 1U << 29; },
		 "[2] Invalid btf_info:22000000"},
		{"reserved bit 16", [](writer &v) { v.head(0, BTF_KIND_PTR, 0x10000 >> 16 << 16, false, 0); },
		 "[2] Invalid btf_info:2010000"},
		{"kind 20", [](writer &v) { v.head(0, 20, 0, false, 0); }, "[2] Invalid kind:20"},
		{"kind 0", [](writer &v) { v.head(0, 0, 0, false, 0); }, "[2] Invalid kind:0"},
		{"name past strings", [](writer &v) { v.head((u32)v.strs.size(), BTF_KIND_PTR, 0, false, 0); },
		 "[2] Invalid name_offset:5"},
		{"short head", [](writer &v) { v.word(0); }, "[2] meta_left:4 meta_needed:12"},
		{"short int", [](writer &v) { v.head(0, BTF_KIND_INT, 0, false, 4); }, "[2] INT (anon) meta_left:0 meta_needed:4"},
	};
	for (auto &c : cases) {
		writer v = one_int();
		c.add(v);
		EXPECT_EQ(load(v), -EINVAL) << c.what;
		EXPECT_EQ(last_line(), c.line) << c.what;
	}
	// A name offset of str_len - 1 is the empty name; ints do not check names further.
	writer v = one_int();
	v.int_(nullptr, 4, 32);
	// An int record takes four words, so this is its name offset. It is changed to point at the
	// final zero byte of the strings.
	v.words[v.words.size() - 4] = (u32)v.strs.size() - 1;
	EXPECT_GE(load(v), 0) << log_text();
}

// Each blob with what its load must give and the log's last line.
struct kind_case {
	const char *what;
	std::function<void(writer &)> build;
	// Zero means that the load must succeed, unlike the table in header_and_sections, where a
	// positive value says so.
	long err;
	// When null, a failing case is checked by its error alone.
	const char *line;
};

// Builds each case in a fresh writer, so ids start at 1 in every row. Mismatches are recorded
// without stopping, and the remaining rows still run. A descriptor that was returned is closed
// even if the row expected an error, so rows do not pile up loaded objects.
void run_cases(btf_load &t, const std::vector<kind_case> &cases)
{
	for (const auto &c : cases) {
		writer w;
		c.build(w);
		long r = t.load(w);
		if (!c.err) {
			EXPECT_GE(r, 0) << c.what << "\n" << t.log_text();
		} else {
			EXPECT_EQ(r, c.err) << c.what << "\n" << t.log_text();
			if (c.line)
				EXPECT_EQ(t.last_line(), c.line) << c.what;
		}
		if (r >= 0)
			t.close_fd((int)r);
	}
}

// Structs 2..n+1, each holding the next by value, the last an int.
void nested(writer &w, u32 n)
{
	// The int is type 1 and the struct made in round i is type 2 + i, so 3 + i is the one made
	// next. With n = 2, struct 2 holds struct 3 and struct 3 holds the int. Every level has size
	// 4, so depth is the one thing that varies.
	w.int_("int", 4, 32);
	for (u32 i = 0; i < n; i++)
		w.struct_("s", 4, {{"m", i + 1 < n ? 3 + i : 1, 0}});
}

// Covers what can be judged only after following references to other records. A loop is an error
// when sizes depend on each other, as with two structs that contain one another, but a struct may
// point to itself, because a pointer's size does not depend on its target.
TEST_F(btf_load, resolution)
{
	// The int at the bottom takes no level of its own: 32 nested structs pass and 33 fail,
	// reported against the outermost, number 2. An array of three ints is 12 bytes and does not
	// fit a struct of 11, while int[2][3] fills 24 exactly. 0x40000000 elements of 4 bytes make 2
	// to the power of 32, one more than a 32-bit size can hold. Array elements must be ints that
	// fill their storage, so 24 or 3 bits in 4 bytes are refused.
	run_cases(*this, {
		{"self pointer", [](writer &w) { w.struct_("s", 4, {{"p", 2, 0}}); w.ptr(1); }, 0, nullptr},
		{"mutual containment",
		 [](writer &w) { w.struct_("a", 4, {{"b", 2, 0}}); w.struct_("b", 4, {{"a", 1, 0}}); }, -EEXIST,
		 "[1] STRUCT a size=4 vlen=1 Loop detected"},
		{"typedef cycle", [](writer &w) { w.typedef_("a", 2); w.typedef_("b", 1); }, -EEXIST,
		 "[1] TYPEDEF a type_id=2 Loop detected"},
		{"32 nested", [](writer &w) { nested(w, 32); }, 0, nullptr},
		{"33 nested", [](writer &w) { nested(w, 33); }, -E2BIG, "[2] STRUCT s size=4 vlen=1 Exceeded max resolving depth:32"},
		{"typedef and const of void", [](writer &w) { w.typedef_("t", 0); w.const_(0); w.ptr(2); }, 0, nullptr},
		{"var of void", [](writer &w) { w.var("v", 0); }, -EINVAL, "[1] VAR v type_id=0 linkage=0 Invalid type_id"},
		{"var of fwd", [](writer &w) { w.fwd("f"); w.var("v", 1); }, -EINVAL,
		 "[2] VAR v type_id=1 linkage=0 Invalid type_id"},
		{"pointer to var", [](writer &w) { w.int_("int", 4, 32); w.var("v", 1); w.ptr(2); }, -EINVAL,
		 "[3] PTR (anon) type_id=2 Invalid type_id"},
		{"member of fwd", [](writer &w) { w.fwd("f"); w.struct_("s", 4, {{"m", 1, 0}}); }, -EINVAL,
		 "\tm type_id=1 bits_offset=0 Invalid member"},
		{"array of int[2][3]",
		 [](writer &w) { w.int_("int", 4, 32); w.array(1, 1, 3); w.array(2, 1, 2); w.struct_("s", 24, {{"a", 3, 0}}); },
		 0, nullptr},
		{"array beyond struct",
		 [](writer &w) { w.int_("int", 4, 32); w.array(1, 1, 3); w.struct_("s", 11, {{"a", 2, 0}}); }, -EINVAL,
		 "\ta type_id=2 bits_offset=0 Member exceeds struct_size"},
		{"array size overflow", [](writer &w) { w.int_("int", 4, 32); w.array(1, 1, 0x40000000); }, -EINVAL,
		 "[2] ARRAY (anon) type_id=1 index_type_id=1 nr_elems=1073741824 Array size overflows U32_MAX"},
		{"array of 24-bit int", [](writer &w) { w.int_("i24", 4, 24); w.int_("idx", 4, 32); w.array(1, 2, 2); },
		 -EINVAL, "[3] ARRAY (anon) type_id=1 index_type_id=2 nr_elems=2 Invalid array of int"},
		{"16-bit index", [](writer &w) { w.int_("short", 2, 16); w.array(1, 1, 2); }, 0, nullptr},
		{"array of bitfield int", [](writer &w) { w.int_("int", 4, 3); w.int_("idx", 4, 32); w.array(1, 2, 2); },
		 -EINVAL, "[3] ARRAY (anon) type_id=1 index_type_id=2 nr_elems=2 Invalid array of int"},
	});
}

// Checks the rules of one kind at a time. Rows mostly come in pairs around a limit or break a
// single rule, so when a check is moved or its order changed, the expected last line shows which
// other check now answers first.
TEST_F(btf_load, kinds)
{
	// In structs built with the trailing true, the top byte of a member's offset word is the
	// bitfield width and the low 24 bits are the position, hence values such as 33U << 24. Copied
	// bits include the offset within the first byte: 127 bits at bit 1 need 128, at bit 2 they
	// need 129. An int of 120 bits starting at bit 9 ends at 129, past 128. A 16-byte float at
	// byte 4 of a 20-byte struct ends exactly at 20; at byte 8 it would end at 24.
	run_cases(*this, {
		{"int 33 bits in 4", [](writer &w) { w.int_("int", 4, 33); }, -EINVAL,
		 "[1] INT int size=4 bits_offset=0 nr_bits=33 encoding=SIGNED nr_bits exceeds type_size"},
		{"int 129 bits", [](writer &w) { w.int_("int", 16, 120, 0, 9); }, -EINVAL,
		 "[1] INT int size=16 bits_offset=9 nr_bits=120 encoding=(none) nr_bits exceeds 128"},
		{"int encoding 3", [](writer &w) { w.int_("int", 4, 32, 3); }, -ENOTSUPP,
		 "[1] INT int size=4 bits_offset=0 nr_bits=32 encoding=UNKN Unsupported encoding"},
		{"int bits 28-31", [](writer &w) { w.int_("int", 4, 32, 0x10); }, -EINVAL, "[1] INT int Invalid int_data:10000020"},
		{"bool", [](writer &w) { w.int_("_Bool", 1, 1, BTF_INT_BOOL); }, 0, nullptr},
		{"enum size 3", [](writer &w) { w.enum_("e", 3, {{"A", 0}}); }, -EINVAL, "[1] ENUM e size=3 vlen=1 Unexpected size"},
		{"enum size 8", [](writer &w) { w.enum_("e", 8, {{"A", 0}}); }, 0, nullptr},
		{"enum value unnamed", [](writer &w) { w.enum_("e", 4, {{"", 0}}); }, -EINVAL,
		 "[1] ENUM e size=4 vlen=1 Invalid name"},
		{"enum named 9e", [](writer &w) { w.enum_("9e", 4, {{"A", 0}}); }, -EINVAL,
		 "[1] ENUM 9e size=4 vlen=1 Invalid name"},
		{"prototype with kind flag", [](writer &w) { w.head(0, BTF_KIND_FUNC_PROTO, 0, true, 0); }, -EINVAL,
		 "[1] FUNC_PROTO (anon) return=0 args=(void) Invalid btf_info kind_flag"},
		{"union member at bit 8",
		 [](writer &w) { w.int_("int", 4, 32); w.union_("u", 4, {{"a", 1, 0}, {"b", 1, 8}}); }, -EINVAL,
		 "\tb type_id=1 bits_offset=8 Invalid member bits_offset"},
		{"members out of order",
		 [](writer &w) { w.int_("int", 4, 32); w.struct_("s", 8, {{"a", 1, 32}, {"b", 1, 0}}); }, -EINVAL,
		 "\tb type_id=1 bits_offset=0 Invalid member bits_offset"},
		{"trailing empty array shares offset",
		 [](writer &w) { w.int_("int", 4, 32); w.array(1, 1, 0); w.struct_("s", 4, {{"a", 1, 0}, {"z", 2, 32}}); },
		 0, nullptr},
		{"member beyond struct", [](writer &w) { w.int_("int", 4, 32); w.struct_("s", 4, {{"a", 1, 40}}); }, -EINVAL,
		 "\ta type_id=1 bits_offset=40 Member bits_offset exceeds its struct size"},
		{"int member overhangs", [](writer &w) { w.int_("int", 4, 32); w.struct_("s", 4, {{"a", 1, 8}}); }, -EINVAL,
		 "\ta type_id=1 bits_offset=8 Member exceeds struct_size"},
		{"pointer at the struct's end",
		 [](writer &w) { w.int_("int", 4, 32); w.ptr(1); w.struct_("s", 4, {{"p", 2, 32}}); }, -EINVAL,
		 "\tp type_id=2 bits_offset=32 Member exceeds struct_size"},
		{"128 copied bits",
		 [](writer &w) { w.int_("i127", 16, 127, 0); w.struct_("s", 32, {{"m", 1, 1}}); }, 0, nullptr},
		{"129 copied bits",
		 [](writer &w) { w.int_("i127", 16, 127, 0); w.struct_("s", 32, {{"m", 1, 2}}); }, -EINVAL,
		 "\tm type_id=1 bits_offset=2 nr_copy_bits exceeds 128"},
		{"whole int off a byte",
		 [](writer &w) { w.int_("int", 4, 32); w.struct_("s", 8, {{"m", 1, 4}}, true); }, -EINVAL,
		 "\tm type_id=1 bitfield_size=0 bits_offset=4 Invalid member offset"},
		{"enum bitfield 32",
		 [](writer &w) { w.enum_("e", 4, {{"A", 0}}); w.struct_("s", 8, {{"m", 1, 32U << 24}}, true); }, 0, nullptr},
		{"enum bitfield 33",
		 [](writer &w) { w.enum_("e", 4, {{"A", 0}}); w.struct_("s", 8, {{"m", 1, 33U << 24}}, true); }, -EINVAL,
		 "\tm type_id=1 bitfield_size=33 bits_offset=0 Invalid member bitfield_size"},
		{"enum64 bitfield 40",
		 [](writer &w) {
			 // This record is put together by hand: a head with one entry and size 8, then the
			 // entry's name, low word and high word. The value is 1 in the high word, so it needs
			 // more than 32 bits, yet a bitfield of 40 is still refused.
			 w.head(w.str("e"), BTF_KIND_ENUM64, 1, false, 8);
			 w.word(w.str("A"));
			 w.word(0);
			 w.word(1);
			 w.struct_("s", 8, {{"m", 1, 40U << 24}}, true);
		 },
		 -EINVAL, "\tm type_id=1 bitfield_size=40 bits_offset=0 Invalid member bitfield_size"},
		{"int bitfield wider than int",
		 [](writer &w) { w.int_("int", 4, 32); w.struct_("s", 8, {{"m", 1, 33U << 24}}, true); }, -EINVAL,
		 "\tm type_id=1 bitfield_size=33 bits_offset=0 Invalid member bitfield_size"},
		{"pointer bitfield",
		 [](writer &w) { w.int_("int", 4, 32); w.ptr(1); w.struct_("s", 8, {{"m", 2, 1U << 24}}, true); }, -EINVAL,
		 "\tm type_id=2 bitfield_size=1 bits_offset=0 Invalid member bitfield_size"},
		{"float 4 at bit 16", [](writer &w) { w.float_("float", 4); w.struct_("s", 8, {{"f", 1, 16}}); }, -EINVAL,
		 "\tf type_id=1 bits_offset=16 Member is not properly aligned"},
		{"float 16 at bit 32 of 20", [](writer &w) { w.float_("ld", 16); w.struct_("s", 20, {{"f", 1, 32}}); }, 0,
		 nullptr},
		{"float 16 at bit 64 of 20", [](writer &w) { w.float_("ld", 16); w.struct_("s", 20, {{"f", 1, 64}}); },
		 -EINVAL, "\tf type_id=1 bits_offset=64 Member exceeds struct_size"},
		{"float size 6", [](writer &w) { w.float_("f6", 6); }, -EINVAL, "[1] FLOAT f6 size=6 Invalid type_size"},
		{"fwd with type", [](writer &w) { w.head(w.str("f"), BTF_KIND_FWD, 0, false, 1); }, -EINVAL,
		 "[1] FWD f struct type != 0"},
		{"named pointer", [](writer &w) { w.ref(BTF_KIND_PTR, 0, "p"); }, -EINVAL, "[1] PTR p type_id=0 Invalid name"},
		{"typedef without name", [](writer &w) { w.typedef_(nullptr, 0); }, -EINVAL,
		 "[1] TYPEDEF (anon) type_id=0 Invalid name"},
		{"bad identifier", [](writer &w) { w.typedef_("9lives", 0); }, -EINVAL, "[1] TYPEDEF 9lives type_id=0 Invalid name"},
		{"func linkage 2",
		 [](writer &w) { w.func_proto(0, {}); w.func("f", 1, 2); }, -EINVAL, "[2] FUNC f type_id=1 Invalid func linkage"},
		{"var linkage 2", [](writer &w) { w.int_("int", 4, 32); w.var("v", 1, 2); }, -EINVAL,
		 "[2] VAR v type_id=1 linkage=2 Linkage not supported"},
	});
}

// During resolution a member's line follows its struct's; while heads are checked it stands alone.
TEST_F(btf_load, member_lines)
{
	writer w;
	w.int_("int", 4, 32);
	w.array(1, 1, 3);
	w.struct_("s", 11, {{"a", 2, 0}});
	EXPECT_EQ(load(w), -EINVAL);
	std::string log = log_text();
	// The struct is printed twice. The first pair of lines comes from checking the heads, where
	// the member has no fault yet. The second comes from resolution, when the array's 12 bytes are
	// known and found larger than the struct's 11.
	std::string tail = "[3] STRUCT s size=11 vlen=1\n\ta type_id=2 bits_offset=0\n"
			   "[3] STRUCT s size=11 vlen=1\n\ta type_id=2 bits_offset=0 Member exceeds struct_size\n";
	// Without this guard a short log would make the unsigned subtraction below wrap, and substr
	// would throw instead of giving a readable failure.
	ASSERT_GE(log.size(), tail.size());
	EXPECT_EQ(log.substr(log.size() - tail.size()), tail);

	// Section entries alike.
	writer v;
	v.int_("int", 4, 32);
	v.var("a", 1);
	// The entry gives 2 bytes to a variable whose int needs 4. That shows once the variable's type
	// is resolved, so the entry is printed by both passes, like the struct member above.
	v.datasec(".data", 8, {{2, 0, 2}});
	EXPECT_EQ(load(v), -EINVAL);
	log = log_text();
	tail = "[3] DATASEC .data size=8 vlen=1\n\t type_id=2 offset=0 size=2\n"
	       "[3] DATASEC .data size=8 vlen=1\n\t type_id=2 offset=0 size=2 Invalid size\n";
	ASSERT_GE(log.size(), tail.size());
	EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

// The type table holds 0xfffff entries with the void one: one record more is refused.
TEST_F(btf_load, type_table_limit)
{
	// With the void entry, 0xffffe records make 0xfffff types, which is the last count accepted.
	for (u32 n : {0xffffeU, 0xfffffU}) {
		writer w;
		// Three zero words per record, of which just the middle one is filled in below. The result
		// is a row of unnamed pointers to void, the smallest records there are, with no chains to
		// resolve.
		w.words.assign((size_t)n * 3, 0);
		for (u32 i = 0; i < n; i++)
			w.words[(size_t)i * 3 + 1] = BTF_KIND_PTR << 24;
		// The words were written past the writer's own functions, so its record count has to be
		// set by hand.
		w.nr = n;
		// Too big for the simulated user range: handed over as kernel attributes.
		std::string blob = w.blob();
		union bpf_attr a = {};
		// This is an address in the kernel's own memory, not an offset for uptr, and it must be
		// paired with KERNEL_BPFPTR below. The blob has to stay alive until the call returns.
		a.btf = (u64)(unsigned long)blob.data();
		a.btf_size = (u32)blob.size();
		long r = btf_new_fd(&a, KERNEL_BPFPTR(&a), sizeof(a));
		if (n == 0xffffe) {
			ASSERT_GE(r, 0);
			EXPECT_EQ(btf_of((int)r)->nr_types, 0xfffffu);
			close_fd((int)r);
		} else {
			EXPECT_EQ(r, -E2BIG);
		}
	}
}

TEST_F(btf_load, identifier_length)
{
	// 512 characters, without the terminator, are the longest name accepted; the one added below
	// makes 513.
	std::string name(512, 'a');
	writer w;
	w.typedef_(name.c_str(), 0);
	EXPECT_GE(load(w), 0);
	name += 'a';
	writer v;
	v.typedef_(name.c_str(), 0);
	EXPECT_EQ(load(v), -EINVAL);
}

// Shows which positions and targets are allowed for parameters and tags. Since such rules look at
// the record referred to, most rows first build a valid target, which gives the record under test
// number 2, 3 or 4.
TEST_F(btf_load, prototypes_and_tags)
{
	// An unnamed last parameter of type 0 stands for variable arguments; with a name, or anywhere
	// but last, type 0 is an error. For declaration tags -1 means the whole target and 0 upwards a
	// member or parameter, so with two members 1 is the last valid index. A typedef has no parts
	// and takes -1 alone. Type tags must come before modifiers when the chain is followed from its
	// start: tag, const, int passes, and const, tag, int does not.
	run_cases(*this, {
		{"varargs", [](writer &w) { w.int_("int", 4, 32); w.func_proto(1, {{"a", 1}, {nullptr, 0}}); }, 0, nullptr},
		{"named last void", [](writer &w) { w.int_("int", 4, 32); w.func_proto(1, {{"a", 1}, {"b", 0}}); }, -EINVAL,
		 "[2] FUNC_PROTO (anon) return=1 args=(1 a, vararg) Invalid arg#2"},
		{"void in the middle", [](writer &w) { w.int_("int", 4, 32); w.func_proto(1, {{"a", 0}, {"b", 1}}); },
		 -EINVAL, "[2] FUNC_PROTO (anon) return=1 args=(0 a, 1 b) Invalid arg#1"},
		{"return of var", [](writer &w) { w.int_("int", 4, 32); w.var("v", 1); w.func_proto(2, {}); }, -EINVAL,
		 "[3] FUNC_PROTO (anon) return=2 args=(void) Invalid return type"},
		{"func unnamed arg",
		 [](writer &w) { w.int_("int", 4, 32); w.func_proto(1, {{nullptr, 1}}); w.func("f", 2); }, -EINVAL,
		 "[3] FUNC f type_id=2 Invalid arg#1"},
		{"func of int", [](writer &w) { w.int_("int", 4, 32); w.func("f", 1); }, -EINVAL,
		 "[2] FUNC f type_id=1 Invalid type_id"},
		{"decl tag index 1 of 2",
		 [](writer &w) { w.int_("int", 4, 32); w.struct_("s", 8, {{"a", 1, 0}, {"b", 1, 32}}); w.decl_tag("t", 2, 1); },
		 0, nullptr},
		{"decl tag index 2 of 2",
		 [](writer &w) { w.int_("int", 4, 32); w.struct_("s", 8, {{"a", 1, 0}, {"b", 1, 32}}); w.decl_tag("t", 2, 2); },
		 -EINVAL, "[3] DECL_TAG t type=2 component_idx=2 Invalid component_idx"},
		{"decl tag on typedef member", [](writer &w) { w.int_("int", 4, 32); w.typedef_("t", 1); w.decl_tag("x", 2, 0); },
		 -EINVAL, "[3] DECL_TAG x type=2 component_idx=0 Invalid component_idx"},
		{"decl tag on typedef", [](writer &w) { w.int_("int", 4, 32); w.typedef_("t", 1); w.decl_tag("x", 2, -1); },
		 0, nullptr},
		{"decl tag below -1", [](writer &w) { w.int_("int", 4, 32); w.typedef_("t", 1); w.decl_tag("x", 2, -2); },
		 -EINVAL, "[3] DECL_TAG x type=2 component_idx=-2 Invalid component_idx"},
		{"decl tag on func param",
		 [](writer &w) { w.int_("int", 4, 32); w.func_proto(1, {{"a", 1}}); w.func("f", 2); w.decl_tag("x", 3, 0); },
		 0, nullptr},
		{"decl tag on int", [](writer &w) { w.int_("int", 4, 32); w.decl_tag("x", 1, -1); }, -EINVAL,
		 "[2] DECL_TAG x type=1 component_idx=-1 Invalid type_id"},
		{"decl tag empty value", [](writer &w) { w.int_("int", 4, 32); w.decl_tag(nullptr, 1, -1); }, -EINVAL,
		 "[2] DECL_TAG (anon) type=1 component_idx=-1 Invalid value"},
		{"const, tag, int", [](writer &w) { w.int_("int", 4, 32); w.type_tag("t", 1); w.const_(2); }, -EINVAL,
		 "Type tags don't precede modifiers"},
		{"tag, const, int", [](writer &w) { w.int_("int", 4, 32); w.const_(1); w.type_tag("t", 2); }, 0, nullptr},
		{"type tag without value", [](writer &w) { w.int_("int", 4, 32); w.type_tag(nullptr, 1); }, -EINVAL,
		 "[2] TYPE_TAG (anon) type_id=1 Invalid name"},
	});
}

TEST_F(btf_load, data_sections)
{
	// Gives the int id 1 and the variables ids 2 and 3, so a section added next is number 4.
	auto vars = [](writer &w) {
		w.int_("int", 4, 32);
		w.var("a", 1);
		w.var("b", 1);
	};
	// Entries must be in ascending order without overlap and lie inside the section. The first
	// variable ends at 4, so a second one at 2 is refused. In a section of 8 bytes an entry at 8
	// starts outside, and one at 6 with size 4 would end at 10. In the wrapped case the two sizes
	// add up to 0x100000008, which is more than the section's 0xffffffff.
	run_cases(*this, {
		{"two vars", [&](writer &w) { vars(w); w.datasec(".data", 8, {{2, 0, 4}, {3, 4, 4}}); }, 0, nullptr},
		{"overlap", [&](writer &w) { vars(w); w.datasec(".data", 8, {{2, 0, 4}, {3, 2, 4}}); }, -EINVAL,
		 "\t type_id=3 offset=2 size=4 Invalid offset"},
		{"offset at the end", [&](writer &w) { vars(w); w.datasec(".data", 8, {{2, 8, 4}}); }, -EINVAL,
		 "\t type_id=2 offset=8 size=4 Invalid offset"},
		{"past the end", [&](writer &w) { vars(w); w.datasec(".data", 8, {{2, 6, 4}}); }, -EINVAL,
		 "\t type_id=2 offset=6 size=4 Invalid offset+size"},
		// The first entry's end wraps to 8: only the 64-bit sum shows the excess.
		{"wrapped end",
		 [&](writer &w) { vars(w); w.datasec(".data", 0xffffffff, {{2, 0x10, 0xfffffff8}, {3, 8, 0x10}}); }, -EINVAL,
		 "[4] DATASEC .data size=4294967295 vlen=2 Invalid btf_info size"},
		{"entry smaller than var", [&](writer &w) { vars(w); w.datasec(".data", 8, {{2, 0, 2}}); }, -EINVAL,
		 "\t type_id=2 offset=0 size=2 Invalid size"},
		{"not a var", [&](writer &w) { vars(w); w.datasec(".data", 8, {{1, 0, 4}}); }, -EINVAL,
		 "\t type_id=1 offset=0 size=4 Not a VAR kind member"},
		{"size 0", [&](writer &w) { vars(w); w.datasec(".data", 0, {}); }, -EINVAL, "[4] DATASEC .data size=0 vlen=0 size == 0"},
		{"a name that is no identifier", [&](writer &w) { vars(w); w.datasec("1data", 8, {{2, 0, 4}}); }, -EINVAL,
		 "[4] DATASEC 1data size=8 vlen=1 Invalid name"},
	});
}

std::string read_file(const std::string &path)
{
	// A file that cannot be opened gives an empty string rather than an error; the caller's size
	// check catches that. Binary mode keeps the bytes unchanged.
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

TEST_F(btf_load, compiler_made_blobs)
{
#ifndef ZELVO_BTF_BLOBS
	GTEST_SKIP() << "no BPF compiler";
#else
	for (const char *n : {"kinds", "fields"}) {
		std::string blob = read_file(std::string(ZELVO_BTF_BLOBS) + "/" + n + ".btf");
		// 24 is the size of the header, so this asks for at least some content behind it and also
		// stops on a file that was missing.
		ASSERT_GT(blob.size(), 24u) << n;
		long fd = load(blob);
		EXPECT_GE(fd, 0) << n << "\n" << log_text();
		if (fd < 0)
			continue;
		struct btf *b = btf_of((int)fd);
		EXPECT_GT(btf_find_by_name_kind(b, "entry", BTF_KIND_FUNC), 0) << n;
		if (!strcmp(n, "fields")) {
			// The element struct embeds a node and a count: it is recorded.
			s32 elem = btf_find_by_name_kind(b, "elem", BTF_KIND_STRUCT);
			s32 value = btf_find_by_name_kind(b, "value", BTF_KIND_STRUCT);
			ASSERT_GT(elem, 0);
			ASSERT_GT(value, 0);
			// Struct records are looked up by type id. Just the structs with special fields have
			// one, so null here would mean that the fields were not recognised.
			struct btf_struct_meta *em = btf_find_struct_meta(b, (u32)elem), *vm = btf_find_struct_meta(b, (u32)value);
			ASSERT_NE(em, nullptr);
			ASSERT_NE(vm, nullptr);
			// The masks are compared for equality, so an extra field that was wrongly recognised
			// fails as well as a missing one.
			EXPECT_EQ(em->record->field_mask, BPF_LIST_NODE | BPF_REFCOUNT);
			EXPECT_EQ(vm->record->field_mask, BPF_SPIN_LOCK | BPF_LIST_HEAD);
			// The list head is the second recorded field of value, after the lock. Its value_rec
			// must be the very record found for elem, not an equal copy, as the two pointers are
			// compared.
			EXPECT_EQ(btf_field_graph_root(&vm->record->fields[1])->value_rec, em->record);
			// The list node sits 8 bytes into elem; this offset is what leads from a node back to
			// the element that contains it.
			EXPECT_EQ(btf_field_graph_root(&vm->record->fields[1])->node_offset, 8u);
		}
	}
#endif
}

} // namespace
