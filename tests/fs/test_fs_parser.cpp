// The mount-parameter parser against one table: keys matched by name and
// kind, the "no" negation, every checker's accepted and refused values and
// the messages refusals leave in the log.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include <zelvo/fs_parser.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

namespace {

// The first constant is zero, so zero is a valid match and only negative results are errors.
enum { o_tag_flag, o_tag_str, o_acl, o_plain, o_bool, o_mode, o_u32, o_s32, o_u64, o_cache, o_fd, o_opt, o_old, o_blob };

// The empty entry at the end stops the search; lookups have no other way to know the length.
const struct constant_table cache_names[] = {{"none", 1}, {"loose", 2}, {"strict", 3}, {}};

// A null type marks a flag, an entry without a value. "tag" appears twice so that the kind of the
// value decides between them, and the base in the last column is 8 for "mode" but 0 for "u32",
// which then detects it from the prefix. The empty entry ends the table.
const struct fs_parameter_spec table[] = {
	{"tag", nullptr, o_tag_flag, 0, nullptr},
	{"tag", fs_param_is_string, o_tag_str, 0, nullptr},
	{"acl", nullptr, o_acl, fs_param_neg_with_no, nullptr},
	{"plain", nullptr, o_plain, 0, nullptr},
	{"bool", fs_param_is_bool, o_bool, 0, nullptr},
	{"mode", fs_param_is_u32, o_mode, 0, fs_param_base(8)},
	{"u32", fs_param_is_u32, o_u32, 0, fs_param_base(0)},
	{"s32", fs_param_is_s32, o_s32, 0, nullptr},
	{"u64", fs_param_is_u64, o_u64, 0, nullptr},
	{"cache", fs_param_is_enum, o_cache, 0, cache_names},
	{"fd", fs_param_is_fd, o_fd, 0, nullptr},
	{"opt", fs_param_is_string, o_opt, fs_param_can_be_empty, nullptr},
	{"old", nullptr, o_old, fs_param_deprecated, nullptr},
	{"blob", fs_param_is_blob, o_blob, 0, nullptr},
	{},
};

constexpr const char *FLAG = nullptr;

// One row is one call and what it should leave behind. A null value and "" are different cases:
// the first makes a flag, the second an empty string.
struct parse_case {
	const char *key;
	const char *value; /* FLAG: a flag-kind parameter */
	int result;	   /* opt, or the error */
	// Wide enough for each numeric result; a negative one is stored converted to unsigned and cast
	// back before comparing. Rows for strings and errors carry 0 here, which is not compared.
	unsigned long long number;
	bool negated;
	const char *message; /* what the log holds afterwards, or "" */
};

// The log's messages, oldest first, taken out.
std::vector<std::string> drain(struct fc_log *log)
{
	std::vector<std::string> out;
	// head and tail keep counting and are masked only to find a slot, so equal counters mean an
	// empty ring: a tail of 9 reads slot 1.
	while (log->tail != log->head) {
		unsigned int i = log->tail & 7;
		out.emplace_back(log->buffer[i]);
		// A set bit marks a message on the heap. Constants share the same slots and must not be
		// freed, and the text is copied out before the free.
		if (log->need_free & (1U << i))
			kfree(log->buffer[i]);
		// Clearing the bit keeps a later constant in this slot from being freed.
		log->need_free &= (u8)~(1U << i);
		log->tail++;
	}
	return out;
}

struct fs_parser_test : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	// The log sits inside the fixture and starts out empty, and plog points at it with the prefix
	// "ktest" that appears in each expected message.
	struct fc_log log = {};
	struct p_log plog = {"ktest", &log};
	// Draining frees messages a test left unread, for example after an early ASSERT.
	void TearDown() override { drain(&log); }

	int parse(const char *key, const char *value, struct fs_parse_result *result)
	{
		// The copy gives the parameter a writable buffer. It dies when this function returns, so a
		// result must not be used to reach the string.
		std::string v = value ? value : "";
		struct fs_parameter param = {};
		param.key = key;
		// The kind follows from the pointer alone, so "" stays a string of size zero.
		param.type = value ? fs_value_is_string : fs_value_is_flag;
		param.string = value ? v.data() : nullptr;
		param.size = v.size();
		return __fs_parse(&plog, table, &param, result);
	}
};

TEST_F(fs_parser_test, table_of_cases)
{
	const parse_case cases[] = {
		// One name, two kinds: the kind picks the entry; the other refuses.
		{"tag", FLAG, o_tag_flag, 1, false, ""},
		{"tag", "x", o_tag_str, 0, false, ""},
		{"plain", "x", -EINVAL, 0, false, "e ktest: Unexpected value for 'plain'\n"},
		// "no" + name only where the entry allows it; "no" alone is a key.
		{"acl", FLAG, o_acl, 1, false, ""},
		{"noacl", FLAG, o_acl, 0, true, ""},
		{"noplain", FLAG, -ENOPARAM, 0, false, ""},
		{"no", FLAG, -ENOPARAM, 0, false, ""},
		{"noacl", "1", -ENOPARAM, 0, false, ""},
		{"unknown", "1", -ENOPARAM, 0, false, ""},
		// Booleans: exact, lower-case words.
		{"bool", "yes", o_bool, 1, false, ""},
		{"bool", "0", o_bool, 0, false, ""},
		{"bool", "true", o_bool, 1, false, ""},
		{"bool", "no", o_bool, 0, false, ""},
		{"bool", "True", -EINVAL, 0, false, "e ktest: Bad value for 'bool'\n"},
		{"bool", "", -EINVAL, 0, false, "e ktest: Bad value for 'bool'\n"},
		{"bool", FLAG, -EINVAL, 0, false, "e ktest: Bad value for 'bool'\n"},
		// Numbers: an octal entry reads both forms alike; others detect the base.
		{"mode", "0755", o_mode, 0755, false, ""},
		{"mode", "755", o_mode, 0755, false, ""},
		{"mode", "8", -EINVAL, 0, false, "e ktest: Bad value for 'mode'\n"},
		{"u32", "0x10", o_u32, 16, false, ""},
		{"u32", "010", o_u32, 8, false, ""},
		{"u32", "4294967296", -EINVAL, 0, false, "e ktest: Bad value for 'u32'\n"},
		{"u32", "-1", -EINVAL, 0, false, "e ktest: Bad value for 'u32'\n"},
		{"s32", "-5", o_s32, (unsigned long long)-5LL, false, ""},
		{"u64", "0x100000000", o_u64, 0x100000000ULL, false, ""},
		// Enums by exact name.
		{"cache", "loose", o_cache, 2, false, ""},
		{"cache", "Loose", -EINVAL, 0, false, "e ktest: Bad value for 'cache'\n"},
		// Descriptors: a number up to INT_MAX, never empty.
		{"fd", "7", o_fd, 7, false, ""},
		{"fd", "2147483648", -EINVAL, 0, false, "e ktest: Bad value for 'fd'\n"},
		{"fd", "", -EINVAL, 0, false, "e ktest: Bad value for 'fd'\n"},
		// Strings: empty where allowed.
		{"opt", "", o_opt, 0, false, ""},
		{"tag", "", -EINVAL, 0, false, "e ktest: Bad value for 'tag'\n"},
		{"blob", "x", -EINVAL, 0, false, "e ktest: Bad value for 'blob'\n"},
		// Deprecated entries pass with a warning.
		{"old", FLAG, o_old, 1, false, "w ktest: Deprecated parameter 'old'\n"},
	};
	for (const auto &c : cases) {
		struct fs_parse_result result;
		// A fill that is neither zero nor one exposes fields the parser leaves unset: zeroed
		// memory would let an unwritten negated pass as false.
		memset(&result, 0x5a, sizeof(result));
		std::string what = std::string(c.key) + (c.value ? std::string("=") + c.value : "");
		int ret = parse(c.key, c.value, &result);
		EXPECT_EQ(ret, c.result) << what;
		// Emptying the log after each row ties a message to the call that caused it.
		std::vector<std::string> msgs = drain(&log);
		if (*c.message) {
			// The size is asserted before msgs[0] is read, as an empty vector has no first
			// element.
			ASSERT_EQ(msgs.size(), 1U) << what;
			EXPECT_EQ(msgs[0], c.message) << what;
		} else {
			EXPECT_TRUE(msgs.empty()) << what << ": " << (msgs.empty() ? "" : msgs[0]);
		}
		// A refused parameter has no result to compare.
		if (ret < 0)
			continue;
		EXPECT_EQ(result.negated, c.negated) << what;
		// The number of the matched entry tells which member of the result was filled in. String
		// entries have no case because their value stays in the parameter; for them the return
		// value and negated are the whole check.
		switch (ret) {
		case o_tag_flag:
		case o_acl:
		case o_old:
		case o_bool:
			EXPECT_EQ(result.boolean, c.number != 0) << what;
			break;
		// The row for "-5" holds the 64-bit unsigned form of -5, and the cast to int brings -5
		// back.
		case o_s32:
			EXPECT_EQ(result.int_32, (int)c.number) << what;
			break;
		case o_u64:
			EXPECT_EQ(result.uint_64, c.number) << what;
			break;
		case o_mode:
		case o_u32:
		case o_cache:
		case o_fd:
			EXPECT_EQ(result.uint_32, (unsigned int)c.number) << what;
			break;
		}
	}
}

TEST_F(fs_parser_test, blob_and_file_values)
{
	struct fs_parse_result result;
	// The zero in the middle makes the length depend on size, as a blob is not a C string.
	char bytes[3] = {1, 0, 2};
	struct fs_parameter blob = {};
	blob.key = "blob";
	blob.type = fs_value_is_blob;
	blob.blob = bytes;
	blob.size = sizeof(bytes);
	EXPECT_EQ(__fs_parse(&plog, table, &blob, &result), o_blob);

	struct fs_parameter file = {};
	file.key = "fd";
	file.type = fs_value_is_file;
	// The number alone is passed on; no file with descriptor 12 is opened here.
	file.dirfd = 12;
	EXPECT_EQ(__fs_parse(&plog, table, &file, &result), o_fd);
	EXPECT_EQ(result.uint_32, 12U) << "a file value gives its descriptor number";
}

TEST(fs_parser, lookup_constant_takes_the_first_entry)
{
	// With "a" listed twice, a search from the front returns 1 and does not reach the 3.
	const struct constant_table t[] = {{"a", 1}, {"b", 2}, {"a", 3}, {}};
	EXPECT_EQ(lookup_constant(t, "a", -1), 1);
	EXPECT_EQ(lookup_constant(t, "b", -1), 2);
	// The last argument comes back when the name is not found, so callers should pick a value that
	// the table does not use.
	EXPECT_EQ(lookup_constant(t, "c", -1), -1);
	// An empty name does not match the terminating entry either, so the fallback 7 is returned.
	EXPECT_EQ(lookup_constant(t, "", 7), 7);
}

} // namespace
