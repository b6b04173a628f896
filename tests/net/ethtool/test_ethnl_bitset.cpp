// Bit sets of the ethtool messages: requests applied to a 102-bit map
// (the link modes, with their names) and a 15-bit one (the message
// classes), every refusal with its text and attribute, the compact form's
// words, and writing, sizing and reading back random maps.
#include <random>

#include "ethnl_env.h"
#include "../../../net/ethtool/common.h"

namespace {

/* ---- Building bit-set nests ---- */

std::string words_of(const std::vector<u32> &w) { return std::string((const char *)w.data(), w.size() * 4); }
std::string flag(u16 type) { return nl_attr(type, ""); }
// A negative index or a null name leaves that attribute out, so bit(-1, nullptr, true) makes an
// entry holding nothing but the value flag.
std::string bit(int index, const char *name = nullptr, bool value = false)
{
	std::string in;
	if (index >= 0)
		in += nl_attr(ETHTOOL_A_BIT_INDEX, nl_u32((u32)index));
	if (name)
		in += nl_attr(ETHTOOL_A_BIT_NAME, nl_str(name));
	if (value)
		in += flag(ETHTOOL_A_BIT_VALUE);
	return nest(ETHTOOL_A_BITSET_BITS_BIT, in);
}
std::string size_attr(u32 n) { return nl_attr(ETHTOOL_A_BITSET_SIZE, nl_u32(n)); }
// The cases number the attributes inside the nest directly: 1 is the list flag, 3 the nest of bit
// entries, 4 the value words, 5 the mask words.
std::string bitset(const std::string &inner) { return nest(1, inner); }

/* One request against a kernel map. */
struct bitset_case {
	const char *what;
	// Also picks the name table, so names in a case must come from the matching one.
	bool wide;			/* the 102-bit link-mode map, else the 15-bit message classes */
	std::vector<u32> before;
	std::string attr;
	int err;
	std::vector<u32> after;		/* empty: unchanged */
	// What the call must leave in its mod flag, which starts out false; the refused cases expect
	// it still false.
	bool mod;
	// Null when no message may be set.
	const char *msg;
	/* The offset of the attribute named, inside attr: -1 none, 0 the nest. */
	long bad;
};

// 102 bits take four 32-bit words, the last of which holds 6 bits (96 to 101).
const u32 W = 102;

class ethnl_bitset : public testing::Test {
protected:
	static void SetUpTestSuite() { ethnl_boot(); }
};

// Runs each case on its own copy of the map and compares the result code, the map, the mod flag,
// the message and the attribute blamed. The offsets add up headers and payloads: in "mask not
// allowed in list bitset" the mask is at 4 (nest) + 4 (flag) + 8 (size) + 8 (one value word) = 24.
// In "bit name not found" the entries' nest starts at 16, the entry at 20 and its name at 24.
TEST_F(ethnl_bitset, requests_change_the_map_or_are_refused_with_their_reason)
{
	const std::vector<u32> some = {0x5, 0x80000000, 0, 0x20};	/* bits 0, 2, 63, 101 */
	// Two cases traced. The compact mask case starts with word 0 at 0x5, value 0x2 and mask 0x3:
	// bit 2 is outside the mask and stays, bit 0 goes and bit 1 comes, giving 0x6. Word 1 loses
	// bit 63, masked with a zero value, and word 3 is past the 64 bits sent, so 0x20 stays. The
	// verbose mask case starts at 0x5: bit 1 goes on, bit 2 is listed without a value flag and
	// goes off, and "wol" adds bit 14, giving 0x4003.
	const std::vector<u32> zero4 = {0, 0, 0, 0};
	// An offset inside the nest: 4 for the nest header, then the attributes in order.
	const bitset_case cases[] = {
		{"compact list of size 0 clears all", true, some, bitset(flag(1) + size_attr(0) + nl_attr(4, "")), 0, zero4, true,
		 nullptr, -1},
		{"compact list of size 0 on nothing", true, zero4, bitset(flag(1) + size_attr(0) + nl_attr(4, "")), 0, zero4,
		 false, nullptr, -1},
		{"compact list sets the bits it reaches and clears the rest", true, some,
		 bitset(flag(1) + size_attr(32) + nl_attr(4, words_of({0x6}))), 0, {0x6, 0, 0, 0}, true, nullptr, -1},
		{"compact mask changes selected bits only", true, some,
		 bitset(size_attr(64) + nl_attr(4, words_of({0x2, 0})) + nl_attr(5, words_of({0x3, 0x80000000}))), 0,
		 {0x6, 0, 0, 0x20}, true, nullptr, -1},
		{"compact mask that changes nothing", true, some,
		 bitset(size_attr(32) + nl_attr(4, words_of({0x5})) + nl_attr(5, words_of({0x5}))), 0, {}, false, nullptr,
		 -1},
		{"size 128, bit 101 the last the kernel has", true, zero4,
		 bitset(flag(1) + size_attr(128) + nl_attr(4, words_of({0, 0, 0, 0x20}))), 0, {0, 0, 0, 0x20}, true, nullptr,
		 -1},
		{"size 128, bit 110 past the kernel's", true, zero4,
		 bitset(flag(1) + size_attr(128) + nl_attr(4, words_of({0, 0, 0, 1u << 14}))), -EINVAL, {}, false,
		 "cannot modify bits past kernel bitset size", 16},
		{"bit 110 in a value the mask leaves alone", true, zero4,
		 bitset(size_attr(128) + nl_attr(4, words_of({1, 0, 0, 1u << 14})) + nl_attr(5, words_of({1, 0, 0, 0}))), 0,
		 {1, 0, 0, 0}, true, nullptr, -1},
		{"bit 110 in the mask", true, zero4,
		 bitset(size_attr(128) + nl_attr(4, words_of({0, 0, 0, 0})) + nl_attr(5, words_of({0, 0, 0, 1u << 14}))),
		 -EINVAL, {}, false, "cannot modify bits past kernel bitset size", 32},
		{"list with a mask", false, {0}, bitset(flag(1) + size_attr(15) + nl_attr(4, words_of({1})) + nl_attr(5, words_of({1}))),
		 -EINVAL, {}, false, "mask not allowed in list bitset", 24},
		{"no size", false, {0}, bitset(flag(1) + nl_attr(4, words_of({1}))), -EINVAL, {}, false,
		 "missing size in compact bitset", 0},
		{"no value", false, {0}, bitset(flag(1) + size_attr(15)), -EINVAL, {}, false, "missing value in compact bitset", 0},
		{"no mask and no list flag", false, {0}, bitset(size_attr(15) + nl_attr(4, words_of({1}))), -EINVAL, {}, false,
		 "missing mask in compact nonlist bitset", 0},
		{"value shorter than the size", true, zero4, bitset(flag(1) + size_attr(33) + nl_attr(4, words_of({1}))), -EINVAL,
		 {}, false, "bitset value length does not match size", 16},
		{"value longer than the size", false, {0}, bitset(flag(1) + size_attr(32) + nl_attr(4, words_of({1, 0}))), -EINVAL,
		 {}, false, "bitset value length does not match size", 16},
		{"mask longer than the value", false, {0},
		 bitset(size_attr(15) + nl_attr(4, words_of({1})) + nl_attr(5, words_of({1, 0}))), -EINVAL, {}, false,
		 "bitset mask length does not match size", 20},
		{"verbose list of the bits already on", true, some,
		 bitset(flag(1) + size_attr(W) + nest(3, bit(0) + bit(2) + bit(63) + bit(101))), 0, {}, false, nullptr, -1},
		{"verbose list by name", true, some,
		 bitset(flag(1) + size_attr(W) + nest(3, bit(-1, "10baseT/Half") + bit(-1, "Pause"))), 0, {0x2001, 0, 0, 0},
		 true, nullptr, -1},
		{"verbose mask sets and clears", false, {0x5},
		 bitset(size_attr(15) + nest(3, bit(1, nullptr, true) + bit(2) + bit(-1, "wol", true))), 0, {0x4003}, true,
		 nullptr, -1},
		{"index and name agree", false, {0}, bitset(size_attr(15) + nest(3, bit(14, "wol", true))), 0, {0x4000}, true,
		 nullptr, -1},
		{"index and name differ", false, {0}, bitset(size_attr(15) + nest(3, bit(14, "hw", true))), -EINVAL, {0}, false,
		 "bit index and name mismatch", 16},
		{"a name is exact", false, {0}, bitset(flag(1) + size_attr(15) + nest(3, bit(-1, "wo"))), -EOPNOTSUPP, {0},
		 false, "bit name not found", 24},
		{"index 101 is the last of 102", true, zero4, bitset(size_attr(W) + nest(3, bit(101, nullptr, true))), 0,
		 {0, 0, 0, 0x20}, true, nullptr, -1},
		{"index 102 is too high", true, zero4, bitset(size_attr(W) + nest(3, bit(102, nullptr, true))), -EOPNOTSUPP,
		 {}, false, "bit index too high", 20},
		{"neither index nor name", false, {0}, bitset(size_attr(15) + nest(3, bit(-1, nullptr, true))), -EINVAL, {},
		 false, "neither bit index nor name specified", 16},
		{"only bit entries in the list", false, {0}, bitset(size_attr(15) + nest(3, nest(2, nl_attr(1, nl_u32(0))))),
		 -EINVAL, {}, false, "only ETHTOOL_A_BITSET_BITS_BIT allowed in ETHTOOL_A_BITSET_BITS", 16},
		{"an entry without its nest flag", false, {0},
		 bitset(size_attr(15) + nest(3, nl_attr(1, nl_attr(1, nl_u32(0))))), -EINVAL, {}, false,
		 "NLA_F_NESTED is missing", 16},
		{"value words in a verbose set", false, {0}, bitset(size_attr(15) + nest(3, "") + nl_attr(4, words_of({1}))),
		 -EINVAL, {}, false, "value only allowed in compact bitset", 16},
		{"mask words in a verbose set", false, {0}, bitset(size_attr(15) + nest(3, "") + nl_attr(5, words_of({1}))),
		 -EINVAL, {}, false, "mask only allowed in compact bitset", 16},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		unsigned int nbits = c.wide ? W : 15;
		ethnl_names_t names = c.wide ? link_mode_names : msg_class_names;
		// The update works in place, so it gets a copy and c.before stays intact for the
		// comparison below.
		std::vector<u32> map = c.before;
		attr_buf a(c.attr);
		// Zeroed so that _msg is null unless the call sets it.
		struct netlink_ext_ack ext = {};
		bool mod = false;

		EXPECT_EQ(ethnl_update_bitset32(map.data(), nbits, a.get(), names, &ext, &mod), c.err);
		// An accepted case without after words must leave the map as it was. A refused case has
		// its map compared just where it lists after words, as the two {0} rows for a mismatched
		// and an unknown name do.
		if (!c.after.empty())
			EXPECT_EQ(map, c.after);
		else if (!c.err)
			EXPECT_EQ(map, c.before);
		EXPECT_EQ(mod, c.mod);
		// EXPECT_STREQ takes two null pointers as equal, so a case with a null msg also checks
		// that no message was set.
		EXPECT_STREQ(ext._msg, c.msg);
		// The blamed attribute is a pointer into the buffer held by a; offset_of turns it into a
		// distance that can be compared. Cases without a message carry -1 and skip this.
		if (c.msg)
			EXPECT_EQ(a.offset_of(ext.bad_attr), c.bad);
	}
	// No attribute: nothing to do.
	u32 w = 7;
	bool mod = false;
	EXPECT_EQ(ethnl_update_bitset32(&w, 15, nullptr, msg_class_names, nullptr, &mod), 0);
	EXPECT_EQ(w, 7u);
	EXPECT_FALSE(mod);
}

// Looks names up in a two-entry table at the edge of the entry length, then without a table, then
// with a table but a size of zero.
TEST_F(ethnl_bitset, names_match_within_32_characters_and_a_table_is_optional)
{
	// The second entry uses its 32 bytes in full and has no terminator, so the lookup must stop at
	// the entry's length rather than at a zero byte.
	static const char names[2][ETH_GSTRING_LEN] = {"short", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k',
								  'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
								  'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5'}};
	const char *full = "abcdefghijklmnopqrstuvwxyz012345";
	// 33 characters, the first 32 equal to the table entry: a comparison that just stopped after
	// 32 would wrongly accept it.
	std::string longer = std::string(full) + "6";
	for (auto [name, err] : {std::pair<const char *, int>{full, 0}, {longer.c_str(), -EOPNOTSUPP}}) {
		SCOPED_TRACE(name);
		u32 map = 0;
		bool mod = false;
		attr_buf a(bitset(flag(1) + size_attr(2) + nest(3, bit(-1, name))));
		EXPECT_EQ(ethnl_update_bitset32(&map, 2, a.get(), names, nullptr, &mod), err);
		// The full name is entry 1 of the table, so finding it sets bit 1, value 2; a name not
		// found leaves the map at 0.
		EXPECT_EQ(map, err ? 0u : 2u);
	}
	// Without a table an index and any name are taken by the index; a name alone finds nothing.
	u32 map = 0;
	bool mod = false;
	// With a table this name would have to match the one at index 3; without one there is nothing
	// to compare it with, and bit 3 gives 8.
	attr_buf by_index(bitset(size_attr(15) + nest(3, bit(3, "anything", true))));
	EXPECT_EQ(ethnl_update_bitset32(&map, 15, by_index.get(), nullptr, nullptr, &mod), 0);
	EXPECT_EQ(map, 8u);
	// "drv" is message class 0, so it would be found in msg_class_names with the full size. The
	// last call passes that table with a size of 0 and still fails, which shows that the search
	// covers no more names than the map has bits.
	attr_buf by_name(bitset(size_attr(15) + nest(3, bit(-1, "drv", true))));
	EXPECT_EQ(ethnl_update_bitset32(&map, 15, by_name.get(), nullptr, nullptr, &mod), -EOPNOTSUPP);
	// Nor does a name on an empty map.
	EXPECT_EQ(ethnl_update_bitset32(&map, 0, by_name.get(), msg_class_names, nullptr, &mod), -EOPNOTSUPP);
}

TEST_F(ethnl_bitset, a_102_bit_map_is_four_words_with_the_rest_clear)
{
	// Bits 102 to 127 are set on purpose: they lie past the map's size and must not reach the
	// message.
	u32 map[4] = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
	struct sk_buff *skb = alloc_skb(4096, GFP_KERNEL);

	// A null mask asks for the list form, which carries the flag and no mask attribute.
	ASSERT_EQ(ethnl_put_bitset32(skb, 1, map, nullptr, W, link_mode_names, true), 0);
	std::string bytes((const char *)skb->data, skb->len);
	// The list form's flag takes 4 bytes and is counted as 8.
	EXPECT_EQ((int)skb->len + 4, ethnl_bitset32_size(map, nullptr, W, link_mode_names, true));
	// The message holds one outer nest; its payload is what gets split into attributes.
	auto attrs = nl_attr_map(nl_attrs(bytes)[0].second);
	EXPECT_TRUE(attrs.count(ETHTOOL_A_BITSET_NOMASK));
	EXPECT_EQ(nl_get_u32(attrs[ETHTOOL_A_BITSET_SIZE]), W);
	// An assertion that stops the test, because the copy below reads 16 bytes from this payload.
	ASSERT_EQ(attrs[ETHTOOL_A_BITSET_VALUE].size(), 16u);
	u32 words[4];
	memcpy(words, attrs[ETHTOOL_A_BITSET_VALUE].data(), 16);
	EXPECT_EQ(words[2], 0xffffffffu);
	// The last word keeps 102 - 96 = 6 bits: 0x3f.
	EXPECT_EQ(words[3], 0x3fu);
	EXPECT_FALSE(attrs.count(ETHTOOL_A_BITSET_MASK));

	// Verbose with a mask: the masked bits by index and name, a value flag where on.
	u32 val[1] = {0x4001}, mask[1] = {0x4003};
	// Empties the buffer for reuse, so that skb->len again counts one bit set.
	skb_trim(skb, 0);
	ASSERT_EQ(ethnl_put_bitset32(skb, 1, val, mask, 15, msg_class_names, false), 0);
	// The size is an upper estimate for this form, so the test asks that it is not exceeded rather
	// than that it is equal.
	EXPECT_LE((int)skb->len, ethnl_bitset32_size(val, mask, 15, msg_class_names, false));
	bytes.assign((const char *)skb->data, skb->len);
	attrs = nl_attr_map(nl_attrs(bytes)[0].second);
	EXPECT_FALSE(attrs.count(ETHTOOL_A_BITSET_NOMASK));
	std::vector<std::string> listed;
	for (auto &[t, p] : nl_attrs(attrs[ETHTOOL_A_BITSET_BITS])) {
		auto b = nl_attr_map(p);
		// Going through c_str() ends the name at its zero byte, so a terminator in the payload
		// does not upset the comparison.
		listed.push_back(std::to_string(nl_get_u32(b[ETHTOOL_A_BIT_INDEX])) + " " + b[ETHTOOL_A_BIT_NAME].c_str() +
				 (b.count(ETHTOOL_A_BIT_VALUE) ? " on" : ""));
	}
	// Mask 0x4003 selects bits 0, 1 and 14, and value 0x4001 has 0 and 14 on. Bit 1 is therefore
	// listed without the flag, which tells a reader to clear it.
	EXPECT_EQ(listed, (std::vector<std::string>{"0 drv on", "1 probe", "14 wol on"}));

	// No room: nothing of the nest stays.
	struct sk_buff *tiny = alloc_skb(64, GFP_KERNEL);
	// Fills the buffer until 40 bytes are left. The verbose list of 102 set bits with their names
	// cannot fit there, so the writer fails partway.
	skb_put(tiny, skb_tailroom(tiny) - 40);
	unsigned int len = tiny->len;
	EXPECT_EQ(ethnl_put_bitset32(tiny, 1, map, nullptr, W, link_mode_names, false), -EMSGSIZE);
	// The old length proves that what was already written of the nest was taken back, so a caller
	// can go on using the buffer.
	EXPECT_EQ(tiny->len, len);
	kfree_skb(tiny);
	kfree_skb(skb);
}

TEST_F(ethnl_bitset, the_form_test_tells_compact_from_verbose)
{
	// The first and last rows hold the same attributes, but the last is wrapped by nl_attr instead
	// of nest and is refused for lacking the nested flag. The other refusals mix bit entries with
	// mask words, leave out the size, or give neither entries nor value.
	const struct {
		std::string attr;
		int err;
		bool compact;
	} cases[] = {
		{bitset(size_attr(15) + nl_attr(4, words_of({1}))), 0, true},
		{bitset(size_attr(15) + nest(3, "")), 0, false},
		{bitset(size_attr(15) + nest(3, "") + nl_attr(5, words_of({1}))), -EINVAL, false},
		{bitset(nl_attr(4, words_of({1}))), -EINVAL, false},
		{bitset(size_attr(15)), -EINVAL, false},
		{nl_attr(1, size_attr(15) + nl_attr(4, words_of({1}))), -EINVAL, false},
	};
	for (auto &c : cases) {
		attr_buf a(c.attr);
		// Starts as the opposite of what is expected, so a call that succeeds without setting the
		// flag fails the test.
		bool compact = !c.compact;
		EXPECT_EQ(ethnl_bitset_is_compact(a.get(), &compact), c.err);
		if (!c.err)
			EXPECT_EQ(compact, c.compact);
	}
}

TEST_F(ethnl_bitset, parsing_gives_value_and_mask)
{
	// unsigned long is taken as 32 bits here: four of them hold the map, and bit 101 is expected
	// as 0x20 in val[3].
	unsigned long val[4], mask[4];

	// A compact list: the value up to the kernel's size, every mask bit.
	attr_buf list(bitset(flag(1) + size_attr(128) + nl_attr(4, words_of({9, 0, 0, 0x20}))));
	// Filled with a pattern so that a word the parser leaves unwritten shows up as 0xaaaaaaaa.
	memset(val, 0xaa, sizeof(val));
	ASSERT_EQ(ethnl_parse_bitset(val, mask, W, list.get(), link_mode_names, nullptr), 0);
	EXPECT_EQ(std::vector<unsigned long>(val, val + 4), (std::vector<unsigned long>{9, 0, 0, 0x20}));
	EXPECT_EQ(mask[0], ~0ul);
	EXPECT_EQ(mask[3], ~0ul);

	// A shorter compact set with a mask clears the kernel's bits beyond it.
	attr_buf short_mask(bitset(size_attr(4) + nl_attr(4, words_of({0xff})) + nl_attr(5, words_of({0x3}))));
	memset(val, 0xaa, sizeof(val));
	memset(mask, 0xaa, sizeof(mask));
	ASSERT_EQ(ethnl_parse_bitset(val, mask, W, short_mask.get(), link_mode_names, nullptr), 0);
	// The size of 4 cuts 0xff to 0xf. The mask 0x3 is not applied to the value: bits 2 and 3 stay
	// on in it, and a user of the pair has to combine the two.
	EXPECT_EQ(std::vector<unsigned long>(val, val + 4), (std::vector<unsigned long>{0xf, 0, 0, 0}));
	EXPECT_EQ(std::vector<unsigned long>(mask, mask + 4), (std::vector<unsigned long>{0x3, 0, 0, 0}));

	// Verbose with a mask: each listed bit in the mask, the ones marked on in the value.
	attr_buf verbose(bitset(size_attr(15) + nest(3, bit(-1, "link", true) + bit(5))));
	ASSERT_EQ(ethnl_parse_bitset(val, mask, 15, verbose.get(), msg_class_names, nullptr), 0);
	EXPECT_EQ(val[0], 0x4ul);
	// "link" is bit 2 and carries the value flag; bit 5 is listed without it. The mask gets both,
	// 0x4 + 0x20 = 0x24, while the value gets 0x4 alone.
	EXPECT_EQ(mask[0], 0x24ul);

	// Refusals are the update's.
	attr_buf bad(bitset(size_attr(15) + nest(3, bit(-1, "nosuch", true))));
	struct netlink_ext_ack ext = {};
	EXPECT_EQ(ethnl_parse_bitset(val, mask, 15, bad.get(), msg_class_names, &ext), -EOPNOTSUPP);
	EXPECT_STREQ(ext._msg, "bit name not found");
	// A null attribute is accepted here too, as in the update.
	EXPECT_EQ(ethnl_parse_bitset(val, mask, 15, nullptr, msg_class_names, &ext), 0);
}

// Random maps of 0 to 128 bits in every form: the size is never short, and reading back gives the map.
TEST_F(ethnl_bitset, what_is_written_fits_its_size_and_reads_back)
{
	static char names[128][ETH_GSTRING_LEN];
	// Short names and names of the full 31 characters.
	for (int i = 0; i < 128; i++)
		snprintf(names[i], ETH_GSTRING_LEN, i % 7 ? "bit-%d" : "%031d", i);
	// A fixed seed makes the rounds the same on each run, so a failure can be repeated.
	std::mt19937 rng(253);
	struct sk_buff *skb = alloc_skb(16384, GFP_KERNEL);

	for (int round = 0; round < 400; round++) {
		// The remainder by 129 includes both ends. A size of 0 skips the bit loops below, but
		// writing, sizing and parsing must still succeed.
		unsigned int nbits = rng() % 129;
		bool compact = rng() & 1, with_mask = rng() & 1, with_names = rng() & 1;
		u32 val[4], mask[4];
		for (int i = 0; i < 4; i++) {
			// The AND leaves about a quarter of the value bits on and the OR about three quarters
			// of the mask bits, so rounds mix listed, unlisted, set and clear bits.
			val[i] = rng() & rng();
			mask[i] = rng() | rng();
		}
		SCOPED_TRACE(testing::Message() << nbits << " bits, compact " << compact << ", mask " << with_mask
						<< ", names " << with_names);
		ethnl_names_t table = with_names ? names : nullptr;
		skb_trim(skb, 0);
		ASSERT_EQ(ethnl_put_bitset32(skb, 1, val, with_mask ? mask : nullptr, nbits, table, compact), 0);
		EXPECT_GE(ethnl_bitset32_size(val, with_mask ? mask : nullptr, nbits, table, compact), (int)skb->len);

		unsigned long got_val[4] = {}, got_mask[4] = {};
		attr_buf a(std::string((const char *)skb->data, skb->len));
		struct netlink_ext_ack ext = {};
		ASSERT_EQ(ethnl_parse_bitset(got_val, got_mask, nbits, a.get(), table, &ext), 0) << ext._msg;
		// The value is what was written wherever the mask speaks (outside it the compact form keeps the raw bits).
		for (unsigned int b = 0; b < nbits; b++) {
			// Bit b is bit b % 32 of word b / 32, so bit 37 is bit 5 of word 1. Without a mask the
			// list speaks for the whole map, and each bit counts as masked.
			bool in_mask = !with_mask || (mask[b / 32] >> (b % 32) & 1);
			ASSERT_EQ(got_mask[b / 32] >> (b % 32) & 1, in_mask ? 1u : 0u) << b;
			if (in_mask)
				ASSERT_EQ(got_val[b / 32] >> (b % 32) & 1, val[b / 32] >> (b % 32) & 1) << b;
		}
		// Applied to an empty map, the set makes the map it was written from (masked).
		u32 map[4] = {};
		bool mod = false;
		// The map starts at zero, so a bit outside the mask stays 0; that is why the expected bit
		// is the value ANDed with the mask.
		ASSERT_EQ(ethnl_update_bitset32(map, nbits, a.get(), table, &ext, &mod), 0);
		for (unsigned int b = 0; b < nbits; b++)
			ASSERT_EQ(map[b / 32] >> (b % 32) & 1, (u32)((got_val[b / 32] & got_mask[b / 32]) >> (b % 32) & 1)) << b;
	}
	kfree_skb(skb);
}

} // namespace
