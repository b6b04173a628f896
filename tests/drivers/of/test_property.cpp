// Typed property readers: one length check, one set of error numbers.
#include "of_test.h"

#include <zelvo/property.h>

using namespace oftest;

namespace {

// Reads the properties of the node /props through the typed readers and compares values, counts
// and error numbers. The fixture unflattens the loaded blob and looks the node up before a test
// body runs, and TearDown calls reset_tree afterwards. The blob is a member, so it outlives the
// tree built from it. Number readers, array readers, string readers and the firmware-node calls
// are run against the same properties, so a change in the shared length check shows up in several
// tests.
class OfProperty : public ::testing::Test {
protected:
	Blob blob = load(DTB_BASE);
	struct device_node *np = nullptr;
	void SetUp() override
	{
		log_capture();
		ASSERT_NE(unflatten_live(blob), nullptr);
		np = of_find_node_by_path("/props");
		ASSERT_NE(np, nullptr);
	}
	void TearDown() override { reset_tree(); }
};

TEST_F(OfProperty, numbers_and_their_errors)
{
	u32 v32 = 0;
	u64 v64 = 0;
	EXPECT_EQ(of_property_read_u32(np, "u32", &v32), 0);
	EXPECT_EQ(v32, 0x12345678u);
	// Index 2 is the third cell of 1, 2, 3.
	EXPECT_EQ(of_property_read_u32_index(np, "three", 2, &v32), 0);
	EXPECT_EQ(v32, 3u);
	EXPECT_EQ(of_property_read_u64(np, "u64", &v64), 0);
	EXPECT_EQ(v64, 0x1122334455667788ull);
	// Index 1 counts in 64-bit units, so it covers bytes 8 to 15, which are cells 3 and 4 with the
	// first as the high half.
	EXPECT_EQ(of_property_read_u64_index(np, "five", 1, &v64), 0);
	EXPECT_EQ(v64, 0x0000000300000004ull);

	// Lambdas without captures convert to plain function pointers, which lets readers with
	// different signatures share one column. Their outputs stay local because only the return
	// value is compared.
	struct {
		const char *name;
		int (*read)(struct device_node *, const char *);
		int want;
	} cases[] = {
		{"u32", [](struct device_node *n, const char *p) { u64 v; return of_property_read_u64(n, p, &v); }, -EOVERFLOW},
		{"u32", [](struct device_node *n, const char *p) { u32 v; return of_property_read_u32_index(n, p, 1, &v); }, -EOVERFLOW},
		{"empty", [](struct device_node *n, const char *p) { u32 v; return of_property_read_u32(n, p, &v); }, -EOVERFLOW},
		{"absent", [](struct device_node *n, const char *p) { u32 v; return of_property_read_u32(n, p, &v); }, -EINVAL},
		{"five", [](struct device_node *n, const char *p) { u64 v; return of_property_read_u64_index(n, p, 2, &v); }, -EOVERFLOW},
		// Indexes and counts whose byte sizes wrap 32 bits are still too large.
		{"five", [](struct device_node *n, const char *p) { u32 v; return of_property_read_u32_index(n, p, 0x40000000, &v); }, -EOVERFLOW},
		{"five", [](struct device_node *n, const char *p) { u32 v; return of_property_read_u32_index(n, p, 0xffffffff, &v); }, -EOVERFLOW},
		{"five", [](struct device_node *n, const char *p) { u64 v; return of_property_read_u64_index(n, p, 0x20000000, &v); }, -EOVERFLOW},
		{"five", [](struct device_node *n, const char *p) { u32 v; return of_property_read_variable_u32_array(n, p, &v, 0x40000001, 0); }, -EOVERFLOW},
		{"five", [](struct device_node *n, const char *p) { u64 v; return of_property_read_variable_u64_array(n, p, &v, 0x20000000, 0); }, -EOVERFLOW},
	};
	// The wrapping cases show why sizes must not be computed in 32 bits: 0x40000001 cells of 4
	// bytes wrap to 4, which would pass for a fit in the 20 bytes of "five". Likewise 0x20000000
	// entries of 8 bytes wrap to 0.
	for (auto &c : cases)
		EXPECT_EQ(c.read(np, c.name), c.want) << c.name;

	// A property added at run time without a value: -ENODATA for all.
	static struct property novalue = {(char *)"novalue", 0, nullptr, nullptr};
	// The structure is static, so it stays valid for as long as the tree may refer to it. Its null
	// value is what sets it apart from "empty", which gives -EOVERFLOW to the same u32 reader.
	ASSERT_EQ(of_add_property(np, &novalue), 0);
	const char *s;
	EXPECT_EQ(of_property_read_u32(np, "novalue", &v32), -ENODATA);
	EXPECT_EQ(of_property_read_u64(np, "novalue", &v64), -ENODATA);
	EXPECT_EQ(of_property_read_string(np, "novalue", &s), -ENODATA);
	EXPECT_EQ(of_property_count_u32_elems(np, "novalue"), -ENODATA);
	EXPECT_EQ(of_property_count_strings(np, "novalue"), -ENODATA);
	EXPECT_EQ(of_property_match_string(np, "novalue", "a"), -ENODATA);
}

TEST_F(OfProperty, arrays)
{
	u32 out[8] = {};
	// The variable form takes a minimum and a maximum and returns how many elements it read, here
	// 3 of at most 4.
	EXPECT_EQ(of_property_read_variable_u32_array(np, "three", out, 1, 4), 3);
	EXPECT_EQ(out[2], 3u);
	// Five cells exceed the maximum of 4, which is an error and not a shortened read.
	EXPECT_EQ(of_property_read_variable_u32_array(np, "five", out, 1, 4), -EOVERFLOW);
	// A maximum of 0 means exactly the minimum is read, however long the property is.
	EXPECT_EQ(of_property_read_variable_u32_array(np, "five", out, 2, 0), 2);
	// The fixed form returns 0 on success, not the count.
	EXPECT_EQ(of_property_read_u32_array(np, "five", out, 5), 0);
	EXPECT_EQ(out[4], 5u);
	EXPECT_EQ(of_property_read_u32_array(np, "five", out, 6), -EOVERFLOW);

	u8 b[4] = {};
	EXPECT_EQ(of_property_read_u8_array(np, "bytes", b, 3), 0);
	EXPECT_EQ(b[2], 3);
	u16 h[2] = {};
	EXPECT_EQ(of_property_read_variable_u16_array(np, "shorts", h, 1, 2), 2);
	EXPECT_EQ(h[0], 0x1234);
	EXPECT_EQ(h[1], 0x5678);
	u64 q[2] = {};
	EXPECT_EQ(of_property_read_u64_array(np, "u64", q, 1), 0);
	EXPECT_EQ(q[0], 0x1122334455667788ull);

	EXPECT_EQ(of_property_count_u32_elems(np, "five"), 5);
	EXPECT_EQ(of_property_count_u8_elems(np, "six"), 6);
	// Six bytes give the same -EINVAL as an absent property, so the log line is what tells the two
	// apart.
	EXPECT_EQ(of_property_count_u32_elems(np, "six"), -EINVAL);
	EXPECT_TRUE(log_has("OF: size of six in node " + node_text(np) + " is not a multiple of 4\n"));
	EXPECT_EQ(of_property_count_u32_elems(np, "absent"), -EINVAL);

	std::vector<u32> cells;
	struct property *prop;
	const __be32 *p;
	u32 u;
	of_property_for_each_u32(np, "three", prop, p, u)
		cells.push_back(u);
	EXPECT_EQ(cells, (std::vector<u32>{1, 2, 3}));
	cells.clear();
	// The value is shorter than one 4-byte cell, so the loop body must not run.
	of_property_for_each_u32(np, "bytes", prop, p, u)
		cells.push_back(u);
	EXPECT_TRUE(cells.empty());
	// The boolean reader tests presence, so a property of length 0 is true.
	EXPECT_TRUE(of_property_read_bool(np, "empty"));
	EXPECT_FALSE(of_property_read_bool(np, "absent"));
}

TEST_F(OfProperty, strings)
{
	const char *s = nullptr;
	const char *out[3] = {};
	EXPECT_EQ(of_property_count_strings(np, "strs"), 2);
	// The last two arguments are the room in the output and the number of strings to skip.
	EXPECT_EQ(of_property_read_string_helper(np, "strs", out, 1, 1), 1);
	EXPECT_STREQ(out[0], "bc");
	EXPECT_EQ(of_property_read_string_helper(np, "strs", out, 1, 2), -ENODATA);
	// Room for three with two present is no error: the count stored is returned.
	EXPECT_EQ(of_property_read_string_array(np, "strs", out, 3), 2);
	EXPECT_STREQ(out[0], "a");
	EXPECT_EQ(of_property_read_string_index(np, "strs", 1, &s), 0);
	EXPECT_STREQ(s, "bc");
	EXPECT_EQ(of_property_match_string(np, "strs", "bc"), 1);
	// Matching compares whole strings, so "b" does not match the start of "bc".
	EXPECT_EQ(of_property_match_string(np, "strs", "b"), -ENODATA);
	EXPECT_EQ(of_property_match_string(np, "absent", "b"), -EINVAL);

	EXPECT_EQ(of_property_read_string(np, "strs", &s), 0);
	EXPECT_STREQ(s, "a");
	EXPECT_EQ(of_property_read_string(np, "empty", &s), -ENODATA);
	EXPECT_EQ(of_property_read_string(np, "absent", &s), -EINVAL);
	// Three letters without a terminator.
	EXPECT_EQ(of_property_read_string(np, "noterm", &s), -EILSEQ);
	EXPECT_EQ(of_property_count_strings(np, "noterm"), -EILSEQ);
	// A missing terminator is reported before any match could be, whatever the letters are.
	EXPECT_EQ(of_property_match_string(np, "noterm", "abc"), -EILSEQ);

	std::vector<std::string> all;
	struct property *prop;
	of_property_for_each_string(np, "strs", prop, s)
		all.push_back(s);
	EXPECT_EQ(all, (std::vector<std::string>{"a", "bc"}));
}

} // namespace

namespace {

// The same properties through the firmware-node interface.
TEST_F(OfProperty, firmware_node_reads_reach_the_typed_readers)
{
	struct fwnode_handle *fw = of_fwnode_handle(np);
	u32 v[3] = {};
	u16 s16[2] = {};
	const char *strs[2] = {};

	EXPECT_EQ(fwnode_property_count_u32(fw, "five"), 5);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "three", v, 3), 0);
	EXPECT_EQ(v[2], 3u);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "absent", v, 1), -EINVAL);
	EXPECT_EQ(fwnode_property_read_u16_array(fw, "shorts", s16, 2), 0);
	EXPECT_EQ(s16[1], 0x5678);
	EXPECT_EQ(fwnode_property_string_array_count(fw, "strs"), 2);
	// The string array call returns the count, while the integer array calls above return 0.
	EXPECT_EQ(fwnode_property_read_string_array(fw, "strs", strs, 2), 2);
	EXPECT_STREQ(strs[1], "bc");
	EXPECT_TRUE(fwnode_property_present(fw, "empty"));
	EXPECT_FALSE(fwnode_property_present(fw, "absent"));
}

} // namespace
