// Netlink attribute streams from user space, validated and parsed under
// several policies (every data and validation type, self-nested policies
// that reach the depth limit, a strict start type, no policy at all) and
// every combination of validation flags; the attributes that pass are read
// with the payload readers and written again with the attribute builders.
//
// Invariants: parsing and validating agree; a failure is -EINVAL or
// -ERANGE and points, when it points at all, at an attribute inside the
// stream and at an entry of the policy in use; after success every table
// slot holds the last attribute of its number, whole and inside the
// stream; the readers stay inside their payloads and destinations; the
// table written back with nla_put validates again; nothing is leaked.
#include <fstream>
#include <string>
#include <vector>

#include "fuzz.h"

#include <net/netlink.h>
#include <zelvo/errno.h>
#include <zelvo/netlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include "support/nla_policy.h"

namespace {

constexpr int MAXTYPE = 31;

using nlatest::make;

int check_function(const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	return nla_len(nla) && *(const u8 *)nla_data(nla) == 0xee ? -EINVAL : 0;
}

const struct netlink_range_validation u64_range = {100, 200};
const struct netlink_range_validation_signed s32_range = {-1000, 1000};

struct Policies {
	struct nla_policy inner[4] = {};
	struct nla_policy rich[MAXTYPE + 1] = {};
	struct nla_policy nested[MAXTYPE + 1] = {};
	struct nla_policy strict[MAXTYPE + 1] = {};
	Policies()
	{
		inner[1] = make(NLA_U32);
		inner[2] = make(NLA_STRING, 0, 8);
		inner[3] = make(NLA_FLAG);

		struct nla_policy *p = rich;
		p[1] = make(NLA_U8);
		p[2] = make(NLA_U16, NLA_VALIDATE_RANGE);
		p[2].min = 10;
		p[2].max = 20;
		p[3] = make(NLA_U32, NLA_VALIDATE_MASK);
		p[3].mask = 0xff;
		p[4] = make(NLA_U64, NLA_VALIDATE_RANGE_PTR);
		p[4].range = &u64_range;
		p[5] = make(NLA_STRING, 0, 4);
		p[6] = make(NLA_FLAG);
		p[7] = make(NLA_MSECS);
		p[8] = make(NLA_NESTED, 0, 3);
		p[8].nested_policy = inner;
		p[9] = make(NLA_NESTED_ARRAY, 0, 3);
		p[9].nested_policy = inner;
		p[10] = make(NLA_NUL_STRING, 0, 4);
		p[11] = make(NLA_BINARY, 0, 8);
		p[12] = make(NLA_S8, NLA_VALIDATE_RANGE);
		p[12].min = -5;
		p[12].max = 5;
		p[13] = make(NLA_S16, NLA_VALIDATE_MIN);
		p[13].min = -1;
		p[14] = make(NLA_S32, NLA_VALIDATE_RANGE_PTR);
		p[14].range_signed = &s32_range;
		p[15] = make(NLA_S64, NLA_VALIDATE_MAX);
		p[15].max = 7;
		p[16] = make(NLA_BITFIELD32);
		p[16].bitfield32_valid = 0x0f;
		p[17] = make(NLA_REJECT);
		p[17].reject_message = "refused";
		p[18] = make(NLA_BE16, NLA_VALIDATE_MAX);
		p[18].max = 1000;
		p[19] = make(NLA_BE32, NLA_VALIDATE_MASK);
		p[19].mask = 0xffff;
		p[20] = make(NLA_SINT, NLA_VALIDATE_MIN);
		p[20].min = -1;
		p[21] = make(NLA_UINT, NLA_VALIDATE_RANGE);
		p[21].min = 1;
		p[21].max = 300;
		p[22] = make(NLA_BINARY, NLA_VALIDATE_RANGE_WARN_TOO_LONG);
		p[22].min = 2;
		p[22].max = 4;
		p[23] = make(NLA_BINARY, NLA_VALIDATE_FUNCTION);
		p[23].validate = check_function;
		p[24] = make(NLA_UNSPEC, 0, 3);
		p[25] = make(NLA_REJECT);
		p[26] = make(NLA_NUL_STRING);
		p[27] = make(NLA_STRING);
		p[28] = make(NLA_U8, NLA_VALIDATE_MAX);
		p[28].max = 3;

		// Nested streams of the same policy, down to the depth limit.
		nested[1] = make(NLA_NESTED, 0, MAXTYPE);
		nested[1].nested_policy = nested;
		nested[2] = make(NLA_NESTED_ARRAY, 0, MAXTYPE);
		nested[2].nested_policy = nested;
		nested[3] = make(NLA_U32);
		nested[4] = make(NLA_STRING, 0, 8);
		nested[5] = make(NLA_NESTED, 0, 3);
		nested[5].nested_policy = inner;

		// Numbers from 4 on are always validated strictly.
		strict[0].strict_start_type = 4;
		for (int i = 1; i <= MAXTYPE; i++)
			strict[i] = i % 2 ? make(NLA_U32) : make(NLA_NESTED, 0, 3);
		for (int i = 2; i <= MAXTYPE; i += 2)
			strict[i].nested_policy = inner;
	}
	bool holds(const struct nla_policy *pt) const
	{
		auto in = [&](const struct nla_policy *a, size_t n) { return pt >= a && pt < a + n; };
		return in(inner, ARRAY_SIZE(inner)) || in(rich, ARRAY_SIZE(rich)) || in(nested, ARRAY_SIZE(nested)) ||
		       in(strict, ARRAY_SIZE(strict));
	}
};
const Policies P;

struct Stream {
	const u8 *start;
	int len;
	bool holds(const struct nlattr *a) const
	{
		const u8 *q = (const u8 *)a;
		return q >= start && q + NLA_HDRLEN <= start + len && (q - start) % NLA_ALIGNTO == 0 &&
		       a->nla_len >= NLA_HDRLEN && a->nla_len <= start + len - q;
	}
};

// The payload readers over an attribute that passed validation.
void read_payload(const struct nlattr *a)
{
	int n = nla_len(a);
	fuzz::Bytes copy(nullptr, 16);
	fuzz_check(nla_memcpy(copy.data(), a, (int)copy.len) == std::min(n, 16));

	for (size_t size : {1u, 5u, 64u}) {
		fuzz::Bytes dst(nullptr, size);
		ssize_t r = nla_strscpy((char *)dst.data(), a, size);
		fuzz_check(r == -E2BIG || (r >= 0 && (size_t)r < size), "strscpy gave %zd into %zu", r, size);
		fuzz_check(strnlen((const char *)dst.data(), size) < size, "the copy is terminated");
	}
	char *dup = nla_strdup(a, GFP_KERNEL);
	fuzz_check(dup && strlen(dup) <= (size_t)n);
	nla_strcmp(a, dup);
	nla_memcmp(a, dup, strlen(dup));
	kfree(dup);
}

struct SkbBuf {
	std::vector<u8> mem;
	struct sk_buff skb = {};
	SkbBuf(const SkbBuf &) = delete;
	explicit SkbBuf(size_t room) : mem(room)
	{
		skb.head = skb.data = skb.tail = mem.data();
		skb.end = mem.data() + room;
	}
};

void check_parsed(const Stream &s, struct nlattr **tb, int maxtype, const struct nla_policy *policy,
		  unsigned int flags)
{
	const struct nlattr *last[MAXTYPE + 1] = {};
	const struct nlattr *pos;
	int rem;

	nla_for_each_attr(pos, (const struct nlattr *)s.start, s.len, rem) {
		int t = nla_type(pos);
		if (t > 0 && t <= maxtype)
			last[t] = pos;
	}
	SkbBuf out((size_t)s.len + 4 * (MAXTYPE + 1));
	for (int t = 0; t <= maxtype; t++) {
		fuzz_check(tb[t] == last[t], "slot %d is not the last attribute of its number", t);
		if (!tb[t])
			continue;
		fuzz_check(s.holds(tb[t]) && nla_type(tb[t]) == t);
		if (t <= MAXTYPE && nla_find((const struct nlattr *)s.start, s.len, t) == nullptr)
			fuzz_check(false, "nla_find misses number %d", t);
		if (policy)
			read_payload(tb[t]);
		fuzz_check(nla_put(&out.skb, tb[t]->nla_type, nla_len(tb[t]), nla_data(tb[t])) == 0);
	}
	// The table, written again, is a stream that passes as it did.
	fuzz::Bytes again(out.skb.data, out.skb.len);
	struct netlink_ext_ack ext = {};
	int rc = __nla_validate((const struct nlattr *)again.data(), (int)again.len, maxtype, policy, flags, &ext);
	fuzz_check(rc == 0, "the table written back fails with %d (%s)", rc, ext._msg ? ext._msg : "");
}

} // namespace

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 65535)
		return 0;
	fuzz::NoLeaks no_leaks;
	// Byte 0: validation flags; byte 1: the policy and the highest number.
	unsigned int flags = data[0] & 0x1f;
	const struct nla_policy *const policies[] = {P.rich, P.nested, P.strict, nullptr};
	const struct nla_policy *policy = policies[data[1] & 3];
	int maxtype = (data[1] & 4) ? MAXTYPE : 28;
	fuzz::Bytes in(data + 2, size - 2);
	Stream s = {in.data(), (int)in.len};

	struct nlattr *tb[MAXTYPE + 1];
	struct netlink_ext_ack parse_ext = {}, validate_ext = {};
	int parsed = __nla_parse(tb, maxtype, (const struct nlattr *)in.data(), (int)in.len, policy, flags, &parse_ext);
	int validated = __nla_validate((const struct nlattr *)in.data(), (int)in.len, maxtype, policy, flags,
				       &validate_ext);
	fuzz_check(parsed == validated, "parse %d, validate %d", parsed, validated);
	fuzz_check(parse_ext.bad_attr == validate_ext.bad_attr && parse_ext._msg == validate_ext._msg);

	if (parsed) {
		fuzz_check(parsed == -EINVAL || parsed == -ERANGE, "error %d", parsed);
		if (parse_ext.bad_attr)
			fuzz_check(s.holds(parse_ext.bad_attr), "the offending attribute lies outside the stream");
		if (parse_ext.policy)
			fuzz_check(P.holds(parse_ext.policy), "the offending entry lies outside the policy");
		if (parse_ext._msg)
			fuzz_check(strlen(parse_ext._msg) > 0);
		return 0;
	}
	check_parsed(s, tb, maxtype, policy, flags);
	if (policy)
		fuzz_check(nla_policy_len(policy, maxtype + 1) >= 0);
	return 0;
}

/*
 * The seed corpus: attribute streams made by the kernel's own builders,
 * each preceded by the validation flags and the policy choice.
 */
namespace {

struct Builder {
	std::vector<u8> out;
	// Each attribute through nla_put into a buffer of exactly its room.
	Builder &put(int type, const void *p, int len)
	{
		SkbBuf buf((size_t)nla_total_size(len));
		fuzz_check(nla_put(&buf.skb, type, len, p) == 0);
		out.insert(out.end(), buf.skb.data, buf.skb.data + buf.skb.len);
		return *this;
	}
	template <typename T> Builder &val(int type, T v) { return put(type, &v, sizeof(v)); }
	Builder &str(int type, const char *text, bool nul = false) { return put(type, text, (int)strlen(text) + nul); }
	Builder &nest(int type, const Builder &inner)
	{
		return put(type | NLA_F_NESTED, inner.out.data(), (int)inner.out.size());
	}
	std::vector<u8> bytes() const { return out; }
};

Builder nested_levels(int levels)
{
	Builder b;
	b.val<u32>(3, 7);
	for (int i = 0; i < levels; i++) {
		Builder outer;
		outer.nest(1, b).str(4, "lvl");
		b = outer;
	}
	return b;
}

} // namespace

extern "C" int fuzz_write_seeds(const char *dir)
{
	Builder inner, elem, rich, strict_one, plain;
	inner.val<u32>(1, 5).str(2, "inner", true).put(3, nullptr, 0);
	elem.nest(1, inner).nest(2, inner);
	u8 bin8[8] = {1, 2, 3, 4, 5, 6, 7, 8}, bin3[3] = {9, 8, 7};
	u32 bits[2] = {1, 3};
	rich.val<u8>(1, 7).val<u16>(2, 15).val<u32>(3, 0x0f).val<u64>(4, 150).str(5, "abc").put(6, nullptr, 0)
		.val<u64>(7, 1000).nest(8, inner).nest(9, elem).str(10, "ab", true).put(11, bin8, 8)
		.val<s8>(12, -3).val<s16>(13, 0).val<s32>(14, -999).val<s64>(15, 7).put(16, bits, 8)
		.val<u16>(18, 0x0001).val<u32>(19, 0x00001200).val<s32>(20, 0).val<u32>(21, 300).put(22, bin3, 3)
		.put(23, bin3, 3).put(24, bin3, 3).val<u8>(28, 3);
	for (int i = 1; i <= 8; i++) {
		if (i % 2)
			strict_one.val<u32>(i, (u32)i);
		else
			strict_one.nest(i, inner);
	}
	plain.val<u32>(1, 1).val<u32>(1, 2).str(30, "last").put(0, bin3, 3);

	struct Seed {
		const char *name;
		u8 flags, policy;
		std::vector<u8> stream;
	} seeds[] = {
		{"rich-liberal", NL_VALIDATE_LIBERAL, 0, rich.bytes()},
		{"rich-strict", NL_VALIDATE_STRICT, 0, rich.bytes()},
		{"rich-all-types", NL_VALIDATE_STRICT, 4, rich.bytes()},
		{"nested-9", NL_VALIDATE_STRICT, 1, nested_levels(9).bytes()},
		{"nested-11", NL_VALIDATE_LIBERAL, 1, nested_levels(11).bytes()},
		{"strict-start", NL_VALIDATE_LIBERAL, 2, strict_one.bytes()},
		{"no-policy", NL_VALIDATE_MAXTYPE, 3, plain.bytes()},
	};
	for (const Seed &s : seeds) {
		std::ofstream f(std::string(dir) + "/" + s.name, std::ios::binary);
		f.put((char)s.flags).put((char)s.policy);
		f.write((const char *)s.stream.data(), (std::streamsize)s.stream.size());
		if (!f)
			return 1;
	}
	return 0;
}
