/*
 * Tests the netlink attribute code: the validator and parser, the readers that copy or compare a
 * payload, and the builders that append to an sk_buff. Input is assembled with Stream and usually
 * goes through run(), which gathers the error, message, offending offset and recorded policy entry
 * for comparison. The shared table P holds one policy entry per attribute kind, and tests identify
 * entries by address, so they all have to use that one instance. Warnings are rate limited across
 * tests, which is why the tests that look for them advance the clock first.
 */
#include <memory>
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <net/netlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include "support/nla_policy.h"
#include "support/kwarn.h"

namespace {

// An attribute stream in host byte order, with the offset of every
// attribute appended at the top level.
struct Stream {
	std::vector<u8> b;
	std::vector<size_t> at;

	// Appends one attribute: a 4-byte header, the payload, then zero bytes up to a multiple of 4.
	// The length in the header covers header and payload but not the padding, so a 5-byte payload
	// states 9 and occupies 12. A value passed as stated replaces the computed length.
	Stream &attr(u16 type, const void *p, size_t n, size_t stated = SIZE_MAX)
	{
		u16 len = (u16)(stated == SIZE_MAX ? 4 + n : stated);
		// The offset is taken before the buffer grows, so it names the header. Indexes are kept
		// rather than pointers because resize and insert may move the storage.
		at.push_back(b.size());
		b.resize(b.size() + 4);
		memcpy(&b[at.back()], &len, 2);
		memcpy(&b[at.back() + 2], &type, 2);
		b.insert(b.end(), (const u8 *)p, (const u8 *)p + n);
		while (b.size() % 4)
			b.push_back(0);
		return *this;
	}
	template <typename T> Stream &val(u16 type, T v) { return attr(type, &v, sizeof(v)); }
	// No terminator is added. A test that wants a NUL in the payload has to count it in the
	// string, as in std::string("abc", 4).
	Stream &str(u16 type, const std::string &s) { return attr(type, s.data(), s.size()); }
	Stream &empty(u16 type) { return attr(type, nullptr, 0); }
	// The offsets in the inner stream stay relative to its own start. To find an inner attribute
	// in the result, add the offset of the nest and 4 for its header.
	Stream &nest(u16 type, const Stream &in) { return attr(type, in.b.data(), in.b.size()); }
	// Appends the bytes as given, with no padding and no entry in at, which allows headers and
	// tails that attr() would not produce.
	Stream &raw(std::initializer_list<u8> bytes)
	{
		b.insert(b.end(), bytes);
		return *this;
	}
};

// Runs the validator over an exactly sized heap copy, so that any read
// past the stream is caught.
struct Result {
	int err;
	// Empty when the extended ack carries no message.
	std::string msg;
	long bad = -1; // offset of the offending attribute, -1 when none
	// Points into the policy table the caller passed, or into one nested below it; null when none
	// was recorded.
	const struct nla_policy *pol;
};

// Parses when tb is given and validates otherwise. The call is made twice, so anything it logs may
// be logged twice per run(). On return tb holds pointers into the freed copy, so callers must not
// follow them.
Result run(const std::vector<u8> &s, int maxtype, const struct nla_policy *policy, unsigned int flags,
	   struct nlattr **tb = nullptr)
{
	// An empty stream still gets one byte of storage, while the length passed on stays 0.
	std::unique_ptr<u8[]> buf(new u8[s.size() ? s.size() : 1]);
	memcpy(buf.get(), s.data(), s.size());
	struct netlink_ext_ack ext = {};
	Result r;
	const struct nlattr *head = (const struct nlattr *)buf.get();
	r.err = tb ? __nla_parse(tb, maxtype, head, (int)s.size(), policy, flags, &ext)
		   : __nla_validate(head, (int)s.size(), maxtype, policy, flags, &ext);
	r.msg = ext._msg ? ext._msg : "";
	if (ext.bad_attr) {
		// An offset survives the release of the copy and can be compared with Stream::at.
		r.bad = (const u8 *)ext.bad_attr - buf.get();
		EXPECT_TRUE(r.bad >= 0 && (size_t)r.bad + 4 <= s.size()) << "offending attribute inside the request";
	}
	r.pol = ext.policy;
	// The same verdict without an extended ack.
	int again = tb ? __nla_parse(tb, maxtype, head, (int)s.size(), policy, flags, nullptr)
		       : __nla_validate(head, (int)s.size(), maxtype, policy, flags, nullptr);
	EXPECT_EQ(again, r.err);
	return r;
}

// Refuses a payload whose first byte is 0x42. The length is tested first, so an empty payload
// passes without being read. -EDOM is expected from no other check here, which shows that the
// function's own return value reaches the caller. It sets a message but names no attribute.
int custom_check(const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	if (nla_len(nla) && *(const u8 *)nla_data(nla) == 0x42) {
		nl_set_err_msg(extack, "custom check failed");
		return -EDOM;
	}
	return 0;
}

// Indexed by attribute type: type 1 is a u8 and type 2 a u32. Entry 0 is a placeholder.
const struct nla_policy inner_policy[3] = {
	{},
	{ .type = NLA_U8 },
	{ .type = NLA_U32 },
};
// Both ends belong to the range: the table below expects 200 to pass and 99 to fail.
const struct netlink_range_validation u64_range = { 100, 200 };
// With both limits negative, -5 is too high and -1000 just fits, so an unsigned comparison would
// not do.
const struct netlink_range_validation_signed s32_range = { -1000, -10 };

// Each value is both the type written into a stream and the index into Policy::p. A_MAX has to
// follow the last entry, since it sizes the table and A_MAX + 1 serves as the unknown type.
enum {
	A_U8 = 1,
	A_U32,
	A_STR4,
	A_FLAG,
	A_NEST,
	A_BITS,
	A_NULSTR4,
	A_BIN8,
	A_REJECT_MSG,
	A_U16_RANGE,
	A_S8_RANGE,
	A_U32_MASK,
	A_ARRAY,
	A_UINT,
	A_BE16_MAX,
	A_BIN_WARN,
	A_FUNC,
	A_U64_PTR,
	A_UNSPEC3,
	A_S32_PTR,
	A_SINT_MIN,
	A_MSECS,
	A_REJECT,
	A_MAX = A_REJECT,
};

using nlatest::make;

// Entries not set in the constructor, such as entry 0, stay zero.
struct Policy {
	struct nla_policy p[A_MAX + 1] = {};
	Policy()
	{
		p[A_U8] = make(NLA_U8);
		p[A_U32] = make(NLA_U32);
		p[A_STR4] = make(NLA_STRING, 0, 4);
		p[A_FLAG] = make(NLA_FLAG);
		// For nests and arrays the last argument is the highest type in the nested table, here 2
		// for the three entries of inner_policy.
		p[A_NEST] = make(NLA_NESTED, 0, 2);
		p[A_NEST].nested_policy = inner_policy;
		p[A_BITS] = make(NLA_BITFIELD32);
		// Bits 0 to 3 may be used, so a selector of 0x11 fails because of bit 4.
		p[A_BITS].bitfield32_valid = 0x0f;
		p[A_NULSTR4] = make(NLA_NUL_STRING, 0, 4);
		p[A_BIN8] = make(NLA_BINARY, 0, 8);
		p[A_REJECT_MSG] = make(NLA_REJECT);
		// This text takes the place of the general policy message in the result.
		p[A_REJECT_MSG].reject_message = "this attribute is refused";
		p[A_U16_RANGE] = make(NLA_U16, NLA_VALIDATE_RANGE);
		p[A_U16_RANGE].min = 10;
		p[A_U16_RANGE].max = 20;
		p[A_S8_RANGE] = make(NLA_S8, NLA_VALIDATE_RANGE);
		p[A_S8_RANGE].min = -5;
		p[A_S8_RANGE].max = 5;
		p[A_U32_MASK] = make(NLA_U32, NLA_VALIDATE_MASK);
		p[A_U32_MASK].mask = 0xff;
		p[A_ARRAY] = make(NLA_NESTED_ARRAY, 0, 2);
		p[A_ARRAY].nested_policy = inner_policy;
		p[A_UINT] = make(NLA_UINT);
		p[A_BE16_MAX] = make(NLA_BE16, NLA_VALIDATE_MAX);
		p[A_BE16_MAX].max = 1000;
		// Too long is tolerated with a warning in liberal mode and refused in strict mode. Too
		// short is an error even in liberal mode.
		p[A_BIN_WARN] = make(NLA_BINARY, NLA_VALIDATE_RANGE_WARN_TOO_LONG);
		p[A_BIN_WARN].min = 2;
		p[A_BIN_WARN].max = 4;
		p[A_FUNC] = make(NLA_BINARY, NLA_VALIDATE_FUNCTION);
		p[A_FUNC].validate = custom_check;
		p[A_U64_PTR] = make(NLA_U64, NLA_VALIDATE_RANGE_PTR);
		p[A_U64_PTR].range = &u64_range;
		// The 3 acts as a minimum here: 2 bytes are refused in liberal mode. In strict mode the
		// entry is refused as unsupported, whatever its length.
		p[A_UNSPEC3] = make(NLA_UNSPEC, 0, 3);
		p[A_S32_PTR] = make(NLA_S32, NLA_VALIDATE_RANGE_PTR);
		p[A_S32_PTR].range_signed = &s32_range;
		// The payload may be 4 or 8 bytes wide, and the limit has to hold for both after sign
		// extension.
		p[A_SINT_MIN] = make(NLA_SINT, NLA_VALIDATE_MIN);
		p[A_SINT_MIN].min = -1;
		p[A_MSECS] = make(NLA_MSECS);
		p[A_REJECT] = make(NLA_REJECT);
	}
};
// Tests compare the recorded policy with &P.p[i], so a copy of this table would not match.
const Policy P;

// The messages are compared as whole strings, so these have to match the validator's wording
// exactly.
const char *const POLICY_FAIL = "Attribute failed policy validation";
const char *const BAD_LEN = "invalid attribute length";
constexpr unsigned int LIBERAL = NL_VALIDATE_LIBERAL, STRICT = NL_VALIDATE_STRICT;

class nlattr_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

} // namespace

// One attribute per case, validated liberally and strictly against the
// policy table above: the result, the message, the offending attribute and
// the policy entry recorded.
TEST_F(nlattr_test, policy_table_verdicts)
{
	struct Case {
		const char *what;
		Stream s;
		unsigned int flags;
		int err;
		const char *msg;
		int pol; // policy entry recorded: -1 none, else index into P
	};
	u8 b5[5] = { 1, 2, 3, 4, 5 }, b9[9] = {}, b1[1] = { 1 };
	u32 four = 4;
	// Value comes first, then selector. Each value bit must also be selected: 0x2 with selector
	// 0x1 fails, while 0x1 with selector 0x3 passes.
	struct nla_bitfield32 bf_ok = { 0x1, 0x3 }, bf_unselected = { 0x2, 0x1 }, bf_outside = { 0x1, 0x11 };
	// Network byte order: 0x03e8 is 1000, the maximum, and 0x03e9 is 1001. Without conversion on a
	// little-endian host, both would be read as far larger numbers.
	u8 be_1001[2] = { 0x03, 0xe9 }, be_1000[2] = { 0x03, 0xe8 };
	u8 six[6] = {};
	u8 bad42[1] = { 0x42 };

	// The same short or long payload can give different errors by mode: a u32 of 2 bytes is
	// -ERANGE with the policy message when liberal, but -EINVAL with the length message when
	// strict. A trailing NUL does not count towards a string's limit, so "abcd" in 5 bytes fits a
	// limit of 4. Some failures record no policy entry and have -1: the reject with its own
	// message, the reserved bit, the custom function, and unsupported or unknown types.
	Case cases[] = {
		{ "u8 with 4 bytes, liberal", Stream().val<u32>(A_U8, 7), LIBERAL, 0, "", -1 },
		{ "u8 with 4 bytes, strict", Stream().val<u32>(A_U8, 7), STRICT, -EINVAL, BAD_LEN, A_U8 },
		{ "u32 with 2 bytes, liberal", Stream().val<u16>(A_U32, 7), LIBERAL, -ERANGE, POLICY_FAIL, A_U32 },
		{ "u32 with 2 bytes, strict", Stream().val<u16>(A_U32, 7), STRICT, -EINVAL, BAD_LEN, A_U32 },
		{ "u32", Stream().val<u32>(A_U32, 7), STRICT, 0, "", -1 },
		{ "string of 4", Stream().str(A_STR4, "abcd"), STRICT, 0, "", -1 },
		{ "string of 4 with NUL", Stream().str(A_STR4, std::string("abcd", 5)), STRICT, 0, "", -1 },
		{ "string of 5", Stream().str(A_STR4, "abcde"), LIBERAL, -ERANGE, POLICY_FAIL, A_STR4 },
		{ "empty string", Stream().empty(A_STR4), LIBERAL, -ERANGE, POLICY_FAIL, A_STR4 },
		{ "flag", Stream().empty(A_FLAG), STRICT, 0, "", -1 },
		{ "flag with payload", Stream().val<u8>(A_FLAG, 1), LIBERAL, -ERANGE, POLICY_FAIL, A_FLAG },
		{ "empty nest", Stream().empty(A_NEST | NLA_F_NESTED), STRICT, 0, "", -1 },
		{ "nest of 2 bytes", Stream().val<u16>(A_NEST, 0), LIBERAL, -ERANGE, POLICY_FAIL, A_NEST },
		{ "nest without the flag", Stream().nest(A_NEST, Stream().val<u8>(1, 1)), STRICT, -EINVAL,
		  "NLA_F_NESTED is missing", A_NEST },
		{ "nest without the flag, liberal", Stream().nest(A_NEST, Stream().val<u8>(1, 1)), LIBERAL, 0, "", -1 },
		{ "nested flag on a u8", Stream().val<u8>(A_U8 | NLA_F_NESTED, 1), STRICT, -EINVAL,
		  "NLA_F_NESTED not expected", A_U8 },
		{ "bitfield", Stream().val(A_BITS, bf_ok), STRICT, 0, "", -1 },
		{ "bitfield value not selected", Stream().val(A_BITS, bf_unselected), LIBERAL, -EINVAL, POLICY_FAIL,
		  A_BITS },
		{ "bitfield selector outside", Stream().val(A_BITS, bf_outside), LIBERAL, -EINVAL, POLICY_FAIL, A_BITS },
		{ "bitfield of 4", Stream().val<u32>(A_BITS, 1), LIBERAL, -ERANGE, POLICY_FAIL, A_BITS },
		{ "NUL string of 3", Stream().str(A_NULSTR4, std::string("abc", 4)), STRICT, 0, "", -1 },
		{ "NUL string of 4", Stream().str(A_NULSTR4, std::string("abcd", 5)), STRICT, 0, "", -1 },
		{ "NUL string of 5", Stream().str(A_NULSTR4, std::string("abcde", 6)), LIBERAL, -EINVAL, POLICY_FAIL,
		  A_NULSTR4 },
		{ "NUL string without NUL", Stream().str(A_NULSTR4, "abc"), LIBERAL, -EINVAL, POLICY_FAIL, A_NULSTR4 },
		{ "binary of 9", Stream().attr(A_BIN8, b9, 9), LIBERAL, -ERANGE, POLICY_FAIL, A_BIN8 },
		{ "binary of 5", Stream().attr(A_BIN8, b5, 5), STRICT, 0, "", -1 },
		{ "reject with message", Stream().val<u32>(A_REJECT_MSG, 0), LIBERAL, -EINVAL,
		  "this attribute is refused", -1 },
		{ "reject", Stream().val<u32>(A_REJECT, 0), LIBERAL, -EINVAL, POLICY_FAIL, A_REJECT },
		{ "u16 in range", Stream().val<u16>(A_U16_RANGE, 20), STRICT, 0, "", -1 },
		{ "u16 above range", Stream().val<u16>(A_U16_RANGE, 21), STRICT, -ERANGE, "integer out of range",
		  A_U16_RANGE },
		{ "u16 below range", Stream().val<u16>(A_U16_RANGE, 9), STRICT, -ERANGE, "integer out of range",
		  A_U16_RANGE },
		{ "s8 in range", Stream().val<s8>(A_S8_RANGE, -5), STRICT, 0, "", -1 },
		{ "s8 below range", Stream().val<s8>(A_S8_RANGE, -6), STRICT, -ERANGE, "integer out of range",
		  A_S8_RANGE },
		{ "mask", Stream().val<u32>(A_U32_MASK, 0xff), STRICT, 0, "", -1 },
		{ "reserved bit", Stream().val<u32>(A_U32_MASK, 0x100), STRICT, -EINVAL, "reserved bit set", -1 },
		{ "uint of 8", Stream().val<u64>(A_UINT, 1), STRICT, 0, "", -1 },
		{ "uint of 6", Stream().attr(A_UINT, six, 6), LIBERAL, -EINVAL, BAD_LEN, A_UINT },
		{ "be16 at max", Stream().attr(A_BE16_MAX, be_1000, 2), STRICT, 0, "", -1 },
		{ "be16 above max", Stream().attr(A_BE16_MAX, be_1001, 2), STRICT, -ERANGE, "integer out of range",
		  A_BE16_MAX },
		{ "binary too long, liberal", Stream().attr(A_BIN_WARN, b5, 5), LIBERAL, 0, "", -1 },
		{ "binary too long, strict", Stream().attr(A_BIN_WARN, b5, 5), STRICT, -EINVAL, BAD_LEN, A_BIN_WARN },
		{ "binary too short", Stream().attr(A_BIN_WARN, b1, 1), LIBERAL, -ERANGE,
		  "binary attribute size out of range", A_BIN_WARN },
		{ "function passes", Stream().attr(A_FUNC, b1, 1), STRICT, 0, "", -1 },
		{ "function fails", Stream().attr(A_FUNC, bad42, 1), STRICT, -EDOM, "custom check failed", -1 },
		{ "u64 range pointer", Stream().val<u64>(A_U64_PTR, 99), STRICT, -ERANGE, "integer out of range",
		  A_U64_PTR },
		{ "u64 in pointer range", Stream().val<u64>(A_U64_PTR, 200), STRICT, 0, "", -1 },
		{ "unspecified, strict", Stream().val<u32>(A_UNSPEC3, 0), STRICT, -EINVAL, "Unsupported attribute",
		  -1 },
		{ "unspecified too short", Stream().val<u16>(A_UNSPEC3, 0), LIBERAL, -ERANGE, POLICY_FAIL, A_UNSPEC3 },
		{ "s32 signed pointer range", Stream().val<s32>(A_S32_PTR, -5), STRICT, -ERANGE,
		  "integer out of range", A_S32_PTR },
		{ "s32 in signed range", Stream().val<s32>(A_S32_PTR, -1000), STRICT, 0, "", -1 },
		{ "sint of 4 at min", Stream().val<s32>(A_SINT_MIN, -1), STRICT, 0, "", -1 },
		{ "sint of 8 below min", Stream().val<s64>(A_SINT_MIN, -2), STRICT, -ERANGE, "integer out of range",
		  A_SINT_MIN },
		{ "msecs of 4", Stream().val(A_MSECS, four), LIBERAL, -ERANGE, POLICY_FAIL, A_MSECS },
		{ "unknown type, liberal", Stream().val<u32>(A_MAX + 1, 0), LIBERAL, 0, "", -1 },
		{ "unknown type, strict", Stream().val<u32>(A_MAX + 1, 0), STRICT, -EINVAL, "Unknown attribute type",
		  -1 },
		{ "type 0, strict", Stream().val<u32>(0, 0), STRICT, -EINVAL, "Unknown attribute type", -1 },
	};
	for (auto &c : cases) {
		Result r = run(c.s.b, A_MAX, P.p, c.flags);
		EXPECT_EQ(r.err, c.err) << c.what;
		EXPECT_EQ(r.msg, c.msg) << c.what;
		const struct nla_policy *want_pol = c.pol < 0 ? nullptr : &P.p[c.pol];
		EXPECT_EQ(r.pol, want_pol) << c.what;
		// Each stream holds a single attribute, so the offending offset is 0. The custom check is
		// left out because it sets a message without naming an attribute.
		if (c.err && std::string(c.msg) != "custom check failed")
			EXPECT_EQ(r.bad, 0) << c.what << ": the attribute is named";
		if (!c.err)
			EXPECT_EQ(r.bad, -1) << c.what;
	}
}

TEST_F(nlattr_test, nested_errors_keep_the_inner_attribute)
{
	// The nested u8 is fine; the u32 after it is too short.
	Stream in = Stream().val<u8>(1, 1).val<u16>(2, 3);
	Stream s = Stream().val<u8>(A_U8, 1).nest(A_NEST | NLA_F_NESTED, in);
	Result r = run(s.b, A_MAX, P.p, STRICT);
	EXPECT_EQ(r.err, -EINVAL);
	EXPECT_EQ(r.msg, BAD_LEN);
	// The outer u8 takes 5 bytes padded to 8, so the nest starts at 8. Its header adds 4 and the
	// inner u8 another 8, which puts the short u32 at 20.
	EXPECT_EQ(r.bad, (long)(s.at[1] + 4 + in.at[1]));
	// The entry recorded is the inner one; the enclosing nest must not replace it with its own.
	EXPECT_EQ(r.pol, &inner_policy[2]);

	// Arrays: empty elements are skipped, short ones refused.
	Stream good = Stream().val<u8>(1, 1);
	// The types of the elements are mere numbers: element 3 passes although inner_policy ends at
	// 2, and no element needs NLA_F_NESTED even in strict mode.
	Stream arr = Stream().nest(1, good).empty(2).nest(3, good);
	EXPECT_EQ(run(Stream().nest(A_ARRAY | NLA_F_NESTED, arr).b, A_MAX, P.p, STRICT).err, 0);
	// The second element has 2 bytes of payload, too few for the 4-byte header of an attribute
	// inside it.
	Stream bad_arr = Stream().nest(1, good).val<u16>(2, 0);
	Stream s2 = Stream().nest(A_ARRAY | NLA_F_NESTED, bad_arr);
	r = run(s2.b, A_MAX, P.p, STRICT);
	EXPECT_EQ(r.err, -ERANGE);
	EXPECT_EQ(r.msg, "Array element too short");
	// The first element takes 4 + 8 = 12 bytes, so the short one is at 12 in the array and at 16
	// in the whole stream.
	EXPECT_EQ(r.bad, (long)(4 + bad_arr.at[1]));
	// This failure concerns the element itself and not a type in it, so the start of the nested
	// table is recorded.
	EXPECT_EQ(r.pol, inner_policy);
	// An element's own content is validated against the nested policy.
	Stream s3 = Stream().nest(A_ARRAY | NLA_F_NESTED, Stream().nest(1, Stream().val<u16>(2, 0)));
	// Liberal mode makes the short u32 an -ERANGE with the policy message; strict mode would give
	// -EINVAL and the length message.
	r = run(s3.b, A_MAX, P.p, LIBERAL);
	EXPECT_EQ(r.err, -ERANGE);
	EXPECT_EQ(r.msg, POLICY_FAIL);
	EXPECT_EQ(r.pol, &inner_policy[2]);
}

TEST_F(nlattr_test, strict_start_type_upgrades_later_attributes)
{
	struct nla_policy p[4] = {};
	// Entry 0 describes no attribute and carries the threshold instead: types from 3 up are
	// checked strictly even when the caller asks for liberal checks.
	p[0].strict_start_type = 3;
	p[1] = make(NLA_U8);
	p[3] = make(NLA_U8);
	EXPECT_EQ(run(Stream().val<u32>(1, 0).b, 3, p, LIBERAL).err, 0);
	Result r = run(Stream().val<u32>(1, 0).val<u32>(3, 0).b, 3, p, LIBERAL);
	EXPECT_EQ(r.err, -EINVAL);
	EXPECT_EQ(r.msg, BAD_LEN);
	// The first attribute, with the same excess length but type 1, is accepted. It takes 8 bytes,
	// so the refused one starts there.
	EXPECT_EQ(r.bad, 8);
}

// The walk ends at a header that is cut off, states less than its own 4 bytes, or states more than
// what remains. The leading u8 takes 8 bytes, so the rest counts as leftover. Whether that is an
// error depends on the flags: liberal mode returns 0, while the trailing flag gives -EINVAL. A
// final attribute may lack its padding, so 5 bytes that state length 5 are complete.
TEST_F(nlattr_test, malformed_streams_stop_at_the_damage)
{
	struct Case {
		const char *what;
		Stream s;
		unsigned int flags;
		int err;
		int leftover; // bytes reported, 0 for no report
	};
	// raw() headers are little-endian, the host's order.
	Case cases[] = {
		{ "attribute of length 3", Stream().val<u8>(A_U8, 1).raw({ 3, 0, 1, 0, 9, 9 }), LIBERAL, 0, 6 },
		{ "attribute of length 3, trailing", Stream().val<u8>(A_U8, 1).raw({ 3, 0, 1, 0, 9, 9 }),
		  NL_VALIDATE_TRAILING, -EINVAL, 6 },
		{ "truncated header", Stream().val<u8>(A_U8, 1).raw({ 8, 0 }), NL_VALIDATE_TRAILING, -EINVAL, 2 },
		{ "length past the end", Stream().val<u8>(A_U8, 1).raw({ 40, 0, 1, 0, 1, 0, 0, 0 }), STRICT, -EINVAL,
		  8 },
		{ "last attribute without its padding", Stream().raw({ 5, 0, 1, 0, 1 }), STRICT, 0, 0 },
		{ "empty stream", Stream(), STRICT, 0, 0 },
	};
	for (auto &c : cases) {
		// A new capture for each case, because two cases expect the same text with 6 bytes.
		KlogCapture log;
		ktest_tick(600); // a fresh rate-limit window
		Result r = run(c.s.b, A_MAX, P.p, c.flags);
		EXPECT_EQ(r.err, c.err) << c.what;
		if (c.leftover) {
			// The message is expected even where the result is 0. No attribute is named, since the
			// leftover bytes do not form one.
			EXPECT_EQ(r.msg, "bytes leftover after parsing attributes") << c.what;
			EXPECT_EQ(r.bad, -1) << c.what;
			EXPECT_TRUE(log.contains("netlink: " + std::to_string(c.leftover) +
						 " bytes leftover after parsing attributes in process `swapper'."))
				<< c.what << "\n"
				<< log.joined();
		} else {
			EXPECT_EQ(r.msg, "") << c.what;
		}
	}
}

TEST_F(nlattr_test, recursion_depth_is_bounded)
{
	// Type 1 is a nest governed by this same table, so the policy itself sets no end to the depth
	// and the validator has to.
	struct nla_policy self[3] = {};
	self[1] = make(NLA_NESTED, 0, 2);
	self[1].nested_policy = self;
	self[2] = make(NLA_U8);
	for (int levels : { 1, 9, 10, 12 }) {
		Stream s = Stream().val<u8>(2, 1);
		for (int i = 0; i < levels; i++)
			s = Stream().nest(1, s);
		// The nests are built without NLA_F_NESTED, so that requirement is switched off; otherwise
		// they would fail for the missing flag before depth mattered.
		Result r = run(s.b, 2, self, STRICT & ~NL_VALIDATE_NESTED);
		// Nine nests around the u8 are accepted and the tenth is refused.
		if (levels <= 9) {
			EXPECT_EQ(r.err, 0) << levels;
		} else {
			EXPECT_EQ(r.err, -EINVAL) << levels;
			EXPECT_EQ(r.msg, "allowed policy recursion depth exceeded") << levels;
		}
	}
}

TEST_F(nlattr_test, parse_fills_the_table)
{
	struct nlattr *tb[A_MAX + 1];
	// Filled with non-null garbage, so that the null entries checked below show that the parser
	// cleared the table.
	memset(tb, 0x5a, sizeof(tb));
	Stream s = Stream().val<u8>(A_U8, 1).val<u32>(A_U32, 2).val<u8>(A_U8, 3);
	Result r = run(s.b, A_MAX, P.p, STRICT, tb);
	ASSERT_EQ(r.err, 0);
	// run() freed its copy; the table must hold pointers into it: check by
	// parsing in place instead.
	std::vector<u8> buf = s.b;
	ASSERT_EQ(__nla_parse(tb, A_MAX, (struct nlattr *)buf.data(), (int)buf.size(), P.p, STRICT, nullptr), 0);
	EXPECT_EQ((u8 *)tb[A_U8], buf.data() + s.at[2]) << "the later duplicate wins";
	EXPECT_EQ((u8 *)tb[A_U32], buf.data() + s.at[1]);
	for (int i = 0; i <= A_MAX; i++)
		if (i != A_U8 && i != A_U32)
			EXPECT_EQ(tb[i], nullptr) << i;

	// A failure keeps what was stored before it.
	Stream bad = Stream().val<u32>(A_U32, 2).val<u16>(A_U16_RANGE, 99).val<u8>(A_U8, 1);
	buf = bad.b;
	EXPECT_EQ(__nla_parse(tb, A_MAX, (struct nlattr *)buf.data(), (int)buf.size(), P.p, STRICT, nullptr), -ERANGE);
	EXPECT_EQ((u8 *)tb[A_U32], buf.data());
	EXPECT_EQ(tb[A_U16_RANGE], nullptr);
	// The previous parse stored an A_U8 entry, so null here also shows that the table is cleared
	// at the start of each call.
	EXPECT_EQ(tb[A_U8], nullptr);

	// Without a policy nothing is checked but the structure.
	buf = Stream().val<u32>(A_U8, 1).b;
	// The 4-byte payload for a u8 would fail in strict mode with P.p, but passes without a policy.
	EXPECT_EQ(__nla_parse(tb, A_MAX, (struct nlattr *)buf.data(), (int)buf.size(), nullptr, STRICT, nullptr), 0);
	EXPECT_EQ((u8 *)tb[A_U8], buf.data());
}

TEST_F(nlattr_test, warnings_are_rate_limited_per_site)
{
	ktest_tick(600);
	KlogCapture log;
	// A u8 with 4 bytes is accepted in liberal mode with a warning.
	Stream s = Stream().val<u32>(A_U8, 1);
	for (int i = 0; i < 15; i++)
		EXPECT_EQ(run(s.b, A_MAX, P.p, LIBERAL).err, 0);
	std::string want = "netlink: 'swapper': attribute type 1 has an invalid length.";
	auto texts = log.texts();
	// Each run() validates twice, so 15 rounds give 30 occasions to warn, of which 10 are logged
	// within one window.
	EXPECT_EQ(std::count(texts.begin(), texts.end(), want), 10) << log.joined();
	// The other sites have their own budgets.
	u8 b5[5] = {};
	EXPECT_EQ(run(Stream().attr(A_BIN_WARN, b5, 5).b, A_MAX, P.p, LIBERAL).err, 0);
	// The attribute itself is number 16; 11 is the value of NLA_BINARY, taken from the policy
	// entry.
	EXPECT_TRUE(log.contains("netlink: 'swapper': attribute type 11 has an invalid length."))
		<< "the over-long binary names its data type";
}

TEST_F(nlattr_test, policy_len_counts_total_sizes)
{
	struct nla_policy p[5] = {};
	p[0] = make(NLA_UNSPEC);	// nothing
	p[1] = make(NLA_U32);		// 8
	p[2] = make(NLA_STRING, 0, 10); // 16
	p[3] = make(NLA_MSECS);		// minimum 8: 12
	p[4] = make(NLA_FLAG);		// nothing
	// Each size is the header plus payload, rounded up to 4: the string takes 4 + 10 = 14, rounded
	// to 16. Entries without a size add nothing, not even a header. The sum is 36.
	EXPECT_EQ(nla_policy_len(p, 5), 8 + 16 + 12);
}

TEST_F(nlattr_test, readers)
{
	// Announced in advance for the warning that the oversized buffer below provokes.
	ktest_expect_warning("lib/nlattr.cpp:");
	std::vector<u8> buf = Stream()
				      .str(1, "0123456789")
				      .str(2, std::string("abc\0\0", 5))
				      .val<u32>(3, 0x11223344)
				      .str(1, "second")
				      .b;
	const struct nlattr *head = (const struct nlattr *)buf.data();
	int len = (int)buf.size();
	const struct nlattr *a1 = nla_find(head, len, 1), *a2 = nla_find(head, len, 2), *a3 = nla_find(head, len, 3);
	ASSERT_TRUE(a1 && a2 && a3);
	EXPECT_EQ((const u8 *)a1, buf.data()) << "the first of its number";
	EXPECT_EQ(nla_find(head, len, 4), nullptr);

	char dst[8];
	memset(dst, 'x', sizeof(dst));
	// A size of 8 leaves room for 7 characters and the NUL, so the 10-character payload is cut and
	// the cut is reported.
	EXPECT_EQ(nla_strscpy(dst, a1, 8), -E2BIG);
	EXPECT_EQ(std::string(dst), "0123456");
	memset(dst, 'x', sizeof(dst));
	EXPECT_EQ(nla_strscpy(dst, a2, 8), 4) << "one trailing NUL is dropped, the other counts";
	EXPECT_EQ(std::string(dst, 8), std::string("abc\0\0\0\0\0", 8)) << "the rest is zero-filled";
	EXPECT_EQ(nla_strscpy(dst, a1, 0), -E2BIG);
	unsigned int warnings = ktest_warning_count();
	std::vector<char> huge(0x10001);
	// Ten characters would fit easily, so the error comes from the size itself: 65537 is more than
	// a u16 can hold. Exactly one new warning is expected.
	EXPECT_EQ(nla_strscpy(huge.data(), a1, huge.size()), -E2BIG);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);

	char *dup = nla_strdup(a1, GFP_KERNEL);
	ASSERT_NE(dup, nullptr);
	// The payload has no terminator, so the copy has to add one for this comparison to work.
	EXPECT_EQ(std::string(dup), "0123456789");
	kfree(dup);

	u8 out[8];
	memset(out, 0xff, sizeof(out));
	// The result is the number of payload bytes copied, the smaller of payload and buffer: 4 here,
	// and 2 in the later call.
	EXPECT_EQ(nla_memcpy(out, a3, 8), 4);
	u32 v;
	memcpy(&v, out, 4);
	EXPECT_EQ(v, 0x11223344u);
	EXPECT_EQ(out[4] | out[5] | out[6] | out[7], 0) << "zero-filled beyond the payload";
	EXPECT_EQ(nla_memcpy(out, a3, 2), 2);

	u32 same = 0x11223344, other = 0x11223345;
	EXPECT_EQ(nla_memcmp(a3, &same, 4), 0);
	EXPECT_NE(nla_memcmp(a3, &other, 4), 0);
	// The payload has 4 bytes and the caller compares 2, so the result is 4 - 2 even though the
	// first two bytes agree.
	EXPECT_EQ(nla_memcmp(a3, &same, 2), 2) << "length difference first";

	EXPECT_EQ(nla_strcmp(a2, "abc"), 0) << "all trailing NULs are ignored";
	EXPECT_LT(nla_strcmp(a2, "abd"), 0);
	// Without its trailing NULs the payload is "abc", one character longer than "ab".
	EXPECT_EQ(nla_strcmp(a2, "ab"), 1);
}

namespace {

// A bare sk_buff with room bytes of tail space over a plain vector. The 16 bytes past the end and
// the 0xcc fill make overruns and missing zero padding visible. The skb points into mem, so mem
// must not be resized, and a copied object would still point into the original.
struct SkbBuf {
	std::vector<u8> mem;
	struct sk_buff skb = {};
	explicit SkbBuf(size_t room) : mem(room + 16, 0xcc)
	{
		skb.head = skb.data = skb.tail = mem.data();
		skb.end = mem.data() + room;
	}
};

} // namespace

TEST_F(nlattr_test, builders_pad_and_check_room)
{
	ktest_expect_warning("net/core/skbuff.cpp:");
	const u8 five[5] = { 1, 2, 3, 4, 5 };
	{
		// Five bytes of payload need 4 + 5 = 9, padded to 12, so 11 is one byte short. The failed
		// calls must leave the length and tail as they were.
		SkbBuf b(11);
		EXPECT_EQ(nla_put(&b.skb, 7, 5, five), -EMSGSIZE);
		EXPECT_EQ(b.skb.len, 0u);
		EXPECT_EQ(b.skb.tail, b.mem.data());
		EXPECT_EQ(nla_reserve(&b.skb, 7, 5), nullptr);
		EXPECT_EQ(nla_put_64bit(&b.skb, 7, 5, five, 0), -EMSGSIZE);
	}
	{
		// An exact fit: the padding ends at the last byte of room, and byte 12 must keep its fill.
		SkbBuf b(12);
		EXPECT_EQ(nla_put(&b.skb, 7 | NLA_F_NESTED, 5, five), 0);
		EXPECT_EQ(b.skb.len, 12u);
		u16 len, type;
		memcpy(&len, &b.mem[0], 2);
		memcpy(&type, &b.mem[2], 2);
		EXPECT_EQ(len, 9);
		EXPECT_EQ(type, 7 | NLA_F_NESTED) << "the caller's type, flags included";
		EXPECT_EQ(memcmp(&b.mem[4], five, 5), 0);
		EXPECT_EQ(b.mem[9] | b.mem[10] | b.mem[11], 0) << "zero padding";
		EXPECT_EQ(b.mem[12], 0xcc);
	}
	{
		// The length grows by padded sizes: 12 for the 8-byte attribute, 20 after 5 bare bytes
		// padded to 8, 24 after 3 padded to 4, and 32 after an attribute with 1 byte of payload.
		// nla_append then adds its 5 bytes as they are, giving 37.
		SkbBuf b(64);
		EXPECT_EQ(nla_put_64bit(&b.skb, 3, 8, "abcdefgh", 99), 0);
		EXPECT_EQ(b.skb.len, 12u) << "no pad attribute";
		EXPECT_EQ(nla_put_nohdr(&b.skb, 5, five), 0);
		EXPECT_EQ(b.skb.len, 20u);
		EXPECT_EQ(memcmp(&b.mem[12], five, 5), 0);
		EXPECT_EQ(b.mem[17] | b.mem[18] | b.mem[19], 0);
		void *area = nla_reserve_nohdr(&b.skb, 3);
		ASSERT_NE(area, nullptr);
		EXPECT_EQ(b.skb.len, 24u);
		EXPECT_EQ(memcmp(area, "\0\0\0\0", 4), 0);
		struct nlattr *r = nla_reserve_64bit(&b.skb, 4, 1, 0);
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(r->nla_len, 5);
		EXPECT_EQ(((u8 *)r)[5] | ((u8 *)r)[6] | ((u8 *)r)[7], 0);
		EXPECT_EQ(b.skb.len, 32u);
		EXPECT_EQ(nla_append(&b.skb, 5, five), 0);
		EXPECT_EQ(b.skb.len, 37u) << "unpadded";
		EXPECT_EQ(memcmp(&b.mem[32], five, 5), 0);
		// What was built validates.
		EXPECT_EQ(nla_find((struct nlattr *)b.mem.data(), 12, 3), (struct nlattr *)b.mem.data());
	}
	{
		SkbBuf b(64);
		b.skb.data_len = 100; // paged data: no tail room
		EXPECT_EQ(skb_tailroom(&b.skb), 0);
		// Even an attribute without payload needs 4 bytes for its header.
		EXPECT_EQ(nla_put(&b.skb, 1, 0, nullptr), -EMSGSIZE);
		EXPECT_EQ(nla_append(&b.skb, 1, five), -EMSGSIZE);
		EXPECT_EQ(nla_reserve_nohdr(&b.skb, 1), nullptr);
		EXPECT_EQ(nla_put_nohdr(&b.skb, 1, five), -EMSGSIZE);
	}
	{
		SkbBuf b(8);
		KlogCapture log;
		// __nla_put leaves the room check to its caller, so 12 bytes into 8 end in a panic where
		// nla_put would return -EMSGSIZE.
		EXPECT_TRUE(ktest_catch_panic([&] { __nla_put(&b.skb, 1, 5, five); }));
		EXPECT_TRUE(log.contains("skbuff: skb_over_panic: text:")) << log.joined();
	}
}

// Random streams from mutated valid ones and random bytes, every flag
// combination: the validator must never read outside the stream (the copy
// is exactly sized), and any table entry or offending attribute it reports
// lies wholly inside it.
TEST_F(nlattr_test, fuzz_parser_stays_in_bounds)
{
	struct nla_policy self[A_MAX + 1];
	memcpy(self, P.p, sizeof(self));
	// Nests and arrays point back to this table, so random nesting is checked at each depth. A
	// private copy is needed because P is const.
	self[A_NEST].nested_policy = self;
	self[A_NEST].len = A_MAX;
	self[A_ARRAY].nested_policy = self;
	self[A_ARRAY].len = A_MAX;

	// The fixed seed makes a failing iteration repeatable.
	std::mt19937 rng(12345);
	// A lambda cannot name itself, so it receives itself as an argument in order to recurse.
	auto rand_stream = [&](auto &&self_ref, int depth) -> Stream {
		Stream s;
		int n = rng() % 5;
		for (int i = 0; i < n; i++) {
			// Covers type 0 and two types above A_MAX as well as the known ones.
			u16 type = (u16)(rng() % (A_MAX + 3));
			// The depth limit ends the recursion, yet lies beyond the nine nests the validator
			// accepts.
			if (depth < 12 && rng() % 4 == 0) {
				s.nest(type | (rng() & 1 ? NLA_F_NESTED : 0), self_ref(self_ref, depth + 1));
			} else {
				std::vector<u8> p(rng() % 12);
				for (auto &x : p)
					x = (u8)rng();
				s.attr(type, p.data(), p.size());
			}
		}
		return s;
	};

	unsigned int seen_ok = 0, seen_err = 0;
	for (int iter = 0; iter < 4000; iter++) {
		std::vector<u8> b = rand_stream(rand_stream, 0).b;
		// Damage: flip bytes, cut the end, or append noise.
		int kind = rng() % 4;
		if (kind == 1 && !b.empty())
			for (int k = 0; k < 3; k++)
				b[rng() % b.size()] = (u8)rng();
		if (kind == 2 && !b.empty())
			b.resize(rng() % b.size());
		if (kind == 3)
			for (int k = rng() % 7; k > 0; k--)
				b.push_back((u8)rng());

		std::unique_ptr<u8[]> buf(new u8[b.size() ? b.size() : 1]);
		memcpy(buf.get(), b.data(), b.size());
		struct nlattr *tb[A_MAX + 1];
		struct netlink_ext_ack ext = {};
		unsigned int flags = rng() % 32;
		int err = __nla_parse(tb, A_MAX, (struct nlattr *)buf.get(), (int)b.size(), self, flags, &ext);
		// -EDOM can come from custom_check, through the A_FUNC entry copied from P.
		ASSERT_TRUE(err == 0 || err == -EINVAL || err == -ERANGE || err == -EDOM) << err;
		(err ? seen_err : seen_ok)++;
		// The order matters: the header must be known to lie inside before nla_len is read from
		// it.
		auto inside = [&](const struct nlattr *a) {
			const u8 *p = (const u8 *)a;
			return p >= buf.get() && p + 4 <= buf.get() + b.size() && p + a->nla_len <= buf.get() + b.size();
		};
		// The table was not initialised, so this loop relies on the parser clearing it even when
		// it fails. Each stored pointer must also sit in the slot of its own type.
		for (int t = 0; t <= A_MAX; t++)
			if (tb[t])
				ASSERT_TRUE(inside(tb[t]) && nla_type(tb[t]) == t);
		if (ext.bad_attr)
			ASSERT_TRUE(inside(ext.bad_attr));
	}
	// Guards against a generator that yields almost nothing but valid or invalid streams and so
	// leaves one side untested.
	EXPECT_GT(seen_ok, 100u);
	EXPECT_GT(seen_err, 100u);
}
