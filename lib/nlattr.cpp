/*
 * Netlink attributes: validation against policies, parsing into a table
 * by type, the payload readers and the builders.
 *
 * The stream walk reads a header only when four bytes remain and accepts
 * an attribute only when its stated length fits in what remains, and every
 * payload read is preceded by a length check for its type, so no input
 * makes the validator read outside the stream.
 */
#include <net/netlink.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/sched.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/unaligned.h>
#include <zelvo/minmax.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>

// Checks and reads netlink attributes and appends new ones to socket buffers. The public validate
// and parse calls enter validate_stream at depth 0, which hands each known attribute to
// validate_nla; that tests length, nesting flag and type rules before any range, mask or callback
// check, and nested types lead back into validate_stream one level deeper. The length tables are
// constant and the rate limits for warnings are the only mutable state kept here. The payload
// readers and copy helpers trust the attribute's stated length, so they belong after validation.
// Among the builders, the double-underscore forms leave the check for room to their caller.
struct nla_len_tables {
	/* Exact payload lengths, by type (0: any). */
	u8 exact[NLA_TYPE_MAX + 1];
	/* Minimum payload lengths, by type. */
	u8 min[NLA_TYPE_MAX + 1];
};

static constexpr struct nla_len_tables make_len_tables()
{
	// Zeroed first, so a type without a row below, such as NLA_FLAG, places no demand through
	// either table.
	struct nla_len_tables t = {};
	// Fixed-size types carry the same number twice. A row with exact 0 has only a lower bound:
	// NLA_MSECS needs 8 bytes but may be longer, and NLA_SINT and NLA_UINT may be 4 or 8.
	const struct {
		int type;
		u8 exact, min;
	} rows[] = {
		{ NLA_U8, 1, 1 },	   { NLA_U16, 2, 2 },	       { NLA_U32, 4, 4 },	  { NLA_U64, 8, 8 },
		{ NLA_STRING, 0, 1 },	   { NLA_MSECS, 0, 8 },	       { NLA_NESTED, 0, NLA_HDRLEN },
		{ NLA_NESTED_ARRAY, 0, NLA_HDRLEN },		       { NLA_S8, 1, 1 },	  { NLA_S16, 2, 2 },
		{ NLA_S32, 4, 4 },	   { NLA_S64, 8, 8 },	       { NLA_BITFIELD32, 0, 8 },  { NLA_BE16, 2, 2 },
		{ NLA_BE32, 4, 4 },	   { NLA_SINT, 0, 4 },	       { NLA_UINT, 0, 4 },
	};
	for (const auto &r : rows) {
		t.exact[r.type] = r.exact;
		t.min[r.type] = r.min;
	}
	return t;
}

// Built at compile time and indexed by policy type, so a type must be checked against NLA_TYPE_MAX
// before it is used here.
static constexpr struct nla_len_tables len_tables = make_len_tables();

/* One rate limit per warning site, shared by all callers. */
static struct ratelimit_state leftover_rs =
	RATELIMIT_STATE_INIT(leftover_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
static struct ratelimit_state invalid_len_rs =
	RATELIMIT_STATE_INIT(invalid_len_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
static struct ratelimit_state binary_len_rs =
	RATELIMIT_STATE_INIT(binary_len_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Declared ahead because validate_array and validate_nla call back into it for nested attributes.
static int validate_stream(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
			   unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb,
			   unsigned int depth);

/* Payload readers for validated lengths; payloads are only 4-byte aligned. */
static inline u8 get_u8(const struct nlattr *nla) { return *(const u8 *)nla_data(nla); }
static inline u16 get_u16(const struct nlattr *nla)
{
	u16 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
static inline u32 get_u32(const struct nlattr *nla)
{
	u32 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
static inline u64 get_u64(const struct nlattr *nla)
{
	u64 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
/* A 4- or 8-byte integer. */
static inline u64 get_uint(const struct nlattr *nla) { return nla_len(nla) == 4 ? get_u32(nla) : get_u64(nla); }
// The 4-byte form goes through s32 so that its sign is extended: 0xffffffff reads as -1, not
// 4294967295.
static inline s64 get_sint(const struct nlattr *nla)
{
	return nla_len(nla) == 4 ? (s64)(s32)get_u32(nla) : (s64)get_u64(nla);
}

// The selector names the bits to change and value gives their new state, so value may only have
// bits that are selected. With mask 0x7 and selector 0x3, value 0x1 passes, while 0x4 fails
// because bit 2 is not selected. An empty mask refuses everything.
static int validate_bitfield32(const struct nlattr *nla, u32 valid_mask)
{
	struct nla_bitfield32 bf;

	memcpy(&bf, nla_data(nla), sizeof(bf));
	if (!valid_mask)
		return -EINVAL;
	if (bf.selector & ~valid_mask)
		return -EINVAL;
	if (bf.value & ~(valid_mask & bf.selector))
		return -EINVAL;
	return 0;
}

// Each entry is a wrapper whose payload is itself an attribute stream under the same policy. The
// entry's own type number is not looked at, and the first failing entry ends the walk.
static int validate_array(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
			  struct netlink_ext_ack *extack, unsigned int validate, unsigned int depth)
{
	const struct nlattr *entry;
	int rem;

	nla_for_each_attr(entry, head, len, rem) {
		int ret;

		// An empty entry is accepted; one of 1 to 3 bytes is refused below because it cannot hold
		// even a header.
		if (nla_len(entry) == 0)
			continue;
		if (nla_len(entry) < NLA_HDRLEN) {
			nl_set_err_msg_attr(extack, entry, policy, "Array element too short");
			return -ERANGE;
		}
		// No table is passed, so nested attributes are validated but not recorded.
		ret = validate_stream((const struct nlattr *)nla_data(entry), nla_len(entry), maxtype, policy,
				      validate, extack, nullptr, depth + 1);
		if (ret < 0)
			return ret;
	}
	return 0;
}

// Starts from the full span of the type, then lets the policy replace one or both ends. A policy
// without a range rule therefore yields the type's natural limits. Returns false for types that
// are not unsigned.
static bool range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range)
{
	// The conversions below sign-extend, so a negative bound would turn into a huge unsigned one
	// (-1 becomes 2^64 - 1). A range given by pointer does not use these two fields.
	WARN_ON_ONCE(pt->validation_type != NLA_VALIDATE_RANGE_PTR && (pt->min < 0 || pt->max < 0));

	range->min = 0;
	switch (pt->type) {
	case NLA_U8:
		range->max = U8_MAX;
		break;
	case NLA_U16:
	case NLA_BE16:
	// For binary data the range limits the payload length, and an attribute's length field has 16
	// bits.
	case NLA_BINARY:
		range->max = U16_MAX;
		break;
	case NLA_U32:
	case NLA_BE32:
		range->max = U32_MAX;
		break;
	case NLA_U64:
	case NLA_UINT:
	case NLA_MSECS:
		range->max = U64_MAX;
		break;
	default:
		WARN_ON_ONCE(1);
		return false;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
		range->min = (u64)(s64)pt->min;
		range->max = (u64)(s64)pt->max;
		break;
	case NLA_VALIDATE_RANGE_PTR:
		*range = *pt->range;
		break;
	case NLA_VALIDATE_MIN:
		range->min = (u64)(s64)pt->min;
		break;
	case NLA_VALIDATE_MAX:
		range->max = (u64)(s64)pt->max;
		break;
	default:
		break;
	}
	return true;
}

/* The value of an unsigned integer attribute of any width or byte order; false for other types. */
static bool unsigned_value(const struct nla_policy *pt, const struct nlattr *nla, u64 *value)
{
	switch (pt->type) {
	case NLA_U8:
		*value = get_u8(nla);
		return true;
	case NLA_U16:
		*value = get_u16(nla);
		return true;
	case NLA_U32:
		*value = get_u32(nla);
		return true;
	case NLA_U64:
		*value = get_u64(nla);
		return true;
	case NLA_UINT:
		*value = get_uint(nla);
		return true;
	case NLA_BE16:
		*value = get_unaligned_be16(nla_data(nla));
		return true;
	case NLA_BE32:
		*value = get_unaligned_be32(nla_data(nla));
		return true;
	default:
		return false;
	}
}

static int validate_range_unsigned(const struct nla_policy *pt, const struct nlattr *nla,
				   struct netlink_ext_ack *extack, unsigned int validate)
{
	struct netlink_range_validation range;
	u64 value;

	if (!range_unsigned(pt, &range))
		return -EINVAL;

	// NLA_MSECS and NLA_BINARY are handled here rather than in unsigned_value, which validate_mask
	// also uses; a mask policy on either of them is thus refused.
	if (pt->type == NLA_MSECS)
		value = get_u64(nla);
	else if (pt->type == NLA_BINARY)
		value = nla_len(nla);
	else if (!unsigned_value(pt, nla, &value))
		return -EINVAL;

	if (pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->type == NLA_BINARY &&
	    value > range.max) {
		if (___ratelimit(&binary_len_rs, "nla_validate_range_unsigned"))
			pr_warn("netlink: '%s': attribute type %d has an invalid length.\n", current->command_name, pt->type);
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			nl_set_err_msg_attr(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
		/* Too long is only a warning here, and the minimum is not tested. */
		return 0;
	}

	if (value < range.min || value > range.max) {
		nl_set_err_msg_attr(extack, nla, pt,
				    pt->type == NLA_BINARY ? "binary attribute size out of range" : "integer out of range");
		return -ERANGE;
	}
	return 0;
}

// Signed twin of range_unsigned: the type's limits first, then the policy's. The order matters,
// since a minimum or maximum alone must leave the other end at the type's limit.
static bool range_signed(const struct nla_policy *pt, struct netlink_range_validation_signed *range)
{
	switch (pt->type) {
	case NLA_S8:
		range->min = S8_MIN;
		range->max = S8_MAX;
		break;
	case NLA_S16:
		range->min = S16_MIN;
		range->max = S16_MAX;
		break;
	case NLA_S32:
		range->min = S32_MIN;
		range->max = S32_MAX;
		break;
	case NLA_S64:
	case NLA_SINT:
		range->min = S64_MIN;
		range->max = S64_MAX;
		break;
	default:
		WARN_ON_ONCE(1);
		return false;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
		range->min = pt->min;
		range->max = pt->max;
		break;
	case NLA_VALIDATE_RANGE_PTR:
		*range = *pt->range_signed;
		break;
	case NLA_VALIDATE_MIN:
		range->min = pt->min;
		break;
	case NLA_VALIDATE_MAX:
		range->max = pt->max;
		break;
	default:
		break;
	}
	return true;
}

// Reports the range a policy enforces. A type that is not an unsigned integer, binary or msecs
// type warns once and reports 0 to 0.
void nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range)
{
	if (!range_unsigned(pt, range))
		range->min = range->max = 0;
}

void nla_get_range_signed(const struct nla_policy *pt, struct netlink_range_validation_signed *range)
{
	if (!range_signed(pt, range))
		range->min = range->max = 0;
}

static int validate_range_signed(const struct nla_policy *pt, const struct nlattr *nla,
				 struct netlink_ext_ack *extack)
{
	struct netlink_range_validation_signed range;
	s64 value;

	if (!range_signed(pt, &range))
		return -EINVAL;

	switch (pt->type) {
	case NLA_S8:
		// Narrowing to s8 before widening to s64 keeps the sign: byte 0xff becomes -1, where the
		// plain u8 would compare as 255.
		value = (s8)get_u8(nla);
		break;
	case NLA_S16:
		value = (s16)get_u16(nla);
		break;
	case NLA_S32:
		value = (s32)get_u32(nla);
		break;
	case NLA_S64:
		value = (s64)get_u64(nla);
		break;
	case NLA_SINT:
		value = get_sint(nla);
		break;
	default:
		return -EINVAL;
	}

	if (value < range.min || value > range.max) {
		nl_set_err_msg_attr(extack, nla, pt, "integer out of range");
		return -ERANGE;
	}
	return 0;
}

// Sends the attribute to the signed or unsigned check by its policy type. A range rule on any
// other type is a mistake in the policy, not in the message, hence the warning.
static int validate_int_range(const struct nla_policy *pt, const struct nlattr *nla,
			      struct netlink_ext_ack *extack, unsigned int validate)
{
	switch (pt->type) {
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_MSECS:
	case NLA_BINARY:
	case NLA_BE16:
	case NLA_BE32:
	case NLA_UINT:
		return validate_range_unsigned(pt, nla, extack, validate);
	case NLA_S8:
	case NLA_S16:
	case NLA_S32:
	case NLA_S64:
	case NLA_SINT:
		return validate_range_signed(pt, nla, extack);
	default:
		WARN_ON(1);
		return -EINVAL;
	}
}

static int validate_mask(const struct nla_policy *pt, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	u64 value;

	if (!unsigned_value(pt, nla, &value))
		return -EINVAL;

	// The mask lists the permitted bits. With mask 0x0f, value 0x13 leaves 0x10 and is refused.
	if (value & ~(u64)pt->mask) {
		nl_set_err_msg_attr(extack, nla, nullptr, "reserved bit set");
		return -EINVAL;
	}
	return 0;
}

/* One attribute whose number has been checked against the policy's size. */
static int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy,
			unsigned int validate, struct netlink_ext_ack *extack, unsigned int depth)
{
	// Entry 0 is free to carry this setting because validate_stream never passes attribute number
	// 0 to this function.
	u16 strict_start_type = policy[0].strict_start_type;
	int type = nla_type(nla);
	const struct nla_policy *pt = &policy[type];
	int attrlen = nla_len(nla);
	int minlen;
	// The code returned by the jumps to out_err, unless a case sets another one first.
	int err = -ERANGE;

	// Attributes numbered from strict_start_type on are checked strictly even for a lenient
	// caller. The change is to the local copy of the flags, so it reaches attributes nested in
	// this one but not its siblings.
	if (strict_start_type && type >= strict_start_type)
		validate |= NL_VALIDATE_STRICT;

	// The type comes from the policy table and indexes len_tables, so an out-of-range one is a
	// kernel bug rather than bad input.
	BUG_ON(pt->type > NLA_TYPE_MAX);

	// Without strict checking a wrong length is only logged here. A 6-byte NLA_U32 then goes on
	// and its first 4 bytes are used, while a 2-byte one still fails the minimum in the default
	// case below.
	if (len_tables.exact[pt->type] && attrlen != len_tables.exact[pt->type]) {
		if (___ratelimit(&invalid_len_rs, "validate_nla"))
			pr_warn("netlink: '%s': attribute type %d has an invalid length.\n", current->command_name, type);
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			nl_set_err_msg_attr(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
	}

	if (validate & NL_VALIDATE_NESTED) {
		bool nested = pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY;

		if (nested && !(nla->nla_type & NLA_F_NESTED)) {
			nl_set_err_msg_attr(extack, nla, pt, "NLA_F_NESTED is missing");
			return -EINVAL;
		}
		// NLA_UNSPEC is exempt, since such a policy says nothing about whether the payload is
		// nested.
		if (!nested && pt->type != NLA_UNSPEC && (nla->nla_type & NLA_F_NESTED)) {
			nl_set_err_msg_attr(extack, nla, pt, "NLA_F_NESTED not expected");
			return -EINVAL;
		}
	}

	switch (pt->type) {
	case NLA_REJECT:
		// The policy's own message replaces the general one from out_err; the error code is the
		// same either way.
		if (extack && pt->reject_message) {
			nl_set_bad_attr(extack, nla, nullptr);
			nl_set_err_msg(extack, pt->reject_message);
			return -EINVAL;
		}
		err = -EINVAL;
		goto out_err;

	case NLA_FLAG:
		// A flag carries its meaning by being present, so a payload is an error.
		if (attrlen > 0)
			goto out_err;
		break;

	case NLA_SINT:
	case NLA_UINT:
		// The table only gives a minimum of 4. Lengths such as 6 must be stopped here, because the
		// integer readers take 8 bytes whenever the length is not 4.
		if (attrlen != 4 && attrlen != 8) {
			nl_set_err_msg_attr(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
		break;

	case NLA_BITFIELD32:
		if (attrlen != (int)sizeof(struct nla_bitfield32))
			goto out_err;
		err = validate_bitfield32(nla, pt->bitfield32_valid);
		if (err)
			goto out_err;
		break;

	case NLA_NUL_STRING:
		// The terminator must lie within the first len + 1 bytes: with len 15 and a 40-byte
		// payload only 16 bytes are searched. Without a limit the whole payload is searched.
		minlen = pt->len ? min_t(int, attrlen, pt->len + 1) : attrlen;
		if (!minlen || !memchr(nla_data(nla), '\0', minlen)) {
			err = -EINVAL;
			goto out_err;
		}
		fallthrough;
	case NLA_STRING:
		// Also keeps the index attrlen - 1 below from falling in front of the payload.
		if (attrlen < 1)
			goto out_err;
		if (pt->len) {
			const char *buf = (const char *)nla_data(nla);

			// One trailing NUL is not counted against the limit, so with len 15 a 16-byte payload
			// ending in NUL passes.
			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				goto out_err;
		}
		break;

	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			goto out_err;
		break;

	case NLA_NESTED:
		// An empty nest is valid and has nothing to descend into.
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			// For nested types pt->len is the highest attribute number of the inner policy, not a
			// byte count. A failure returns directly, so that out_err does not overwrite what the
			// inner check reported.
			err = validate_stream((const struct nlattr *)nla_data(nla), attrlen, pt->len, pt->nested_policy,
					      validate, extack, nullptr, depth + 1);
			if (err < 0)
				return err;
		}
		break;

	case NLA_NESTED_ARRAY:
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			// Depth is passed unchanged because validate_array adds the extra level itself.
			err = validate_array((const struct nlattr *)nla_data(nla), attrlen, pt->len, pt->nested_policy,
					     extack, validate, depth);
			if (err < 0)
				return err;
		}
		break;

	case NLA_UNSPEC:
		if (validate & NL_VALIDATE_UNSPEC) {
			nl_set_err_msg_attr(extack, nla, nullptr, "Unsupported attribute");
			return -EINVAL;
		}
		// Here len is a minimum, whereas for strings and binary data it is a maximum.
		if (attrlen < pt->len)
			goto out_err;
		break;

	default:
		/* Both bounds hold, so a value read below stays inside the payload. */
		if ((pt->len && attrlen < pt->len) || attrlen < len_tables.min[pt->type])
			goto out_err;
		break;
	}

	// Value checks come last because they read the payload, which needs the length checks above to
	// have passed.
	switch (pt->validation_type) {
	case NLA_VALIDATE_NONE:
		break;
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
	case NLA_VALIDATE_MIN:
	case NLA_VALIDATE_MAX:
	case NLA_VALIDATE_RANGE_PTR:
		err = validate_int_range(pt, nla, extack, validate);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_MASK:
		err = validate_mask(pt, nla, extack);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_FUNCTION:
		if (pt->validate) {
			// Only a negative result from the callback rejects the attribute; a positive one is
			// dropped.
			err = pt->validate(nla, extack);
			if (err < 0)
				return err;
		}
		break;
	}
	return 0;

out_err:
	nl_set_err_msg_attr(extack, nla, pt, "Attribute failed policy validation");
	return err;
}

// Walks one level of attributes and stops at the first error, by which time tb may already be
// partly filled. Both tb and policy may be null: without a policy, attributes are only sorted into
// the table.
static int validate_stream(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
			   unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb,
			   unsigned int depth)
{
	const struct nlattr *nla;
	int rem;

	// The message decides how deeply attributes nest, so this limit bounds the recursion and with
	// it the stack used.
	if (depth >= MAX_POLICY_RECURSION_DEPTH) {
		nl_set_err_msg(extack, "allowed policy recursion depth exceeded");
		return -EINVAL;
	}

	// Index 0 to maxtype, hence maxtype + 1 entries. After a successful parse, a null entry means
	// the attribute was absent.
	if (tb)
		memset(tb, 0, sizeof(struct nlattr *) * (maxtype + 1));

	nla_for_each_attr(nla, head, len, rem) {
		int type = nla_type(nla);

		// This test also keeps type inside both policy and tb. Unknown numbers are skipped unless
		// the caller asked for them to be refused.
		if (type == 0 || type > maxtype) {
			if (validate & NL_VALIDATE_MAXTYPE) {
				nl_set_err_msg_attr(extack, nla, nullptr, "Unknown attribute type");
				return -EINVAL;
			}
			continue;
		}
		if (policy) {
			int err = validate_nla(nla, maxtype, policy, validate, extack, depth);

			if (err < 0)
				return err;
		}
		// The entry points into the stream itself and lives only as long as that buffer. If a type
		// occurs twice, the last one wins.
		if (tb)
			tb[type] = (struct nlattr *)nla;
	}

	// Bytes remain when the walk met a cut-off header or a length that does not fit. A lenient
	// caller gets success, though the message is still set in extack.
	if (unlikely(rem > 0)) {
		if (___ratelimit(&leftover_rs, "__nla_validate_parse"))
			pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
				current->command_name);
		nl_set_err_msg(extack, "bytes leftover after parsing attributes");
		if (validate & NL_VALIDATE_TRAILING)
			return -EINVAL;
	}
	return 0;
}

int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack)
{
	return validate_stream(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len, const struct nla_policy *policy,
		unsigned int validate, struct netlink_ext_ack *extack)
{
	return validate_stream(head, len, maxtype, policy, validate, extack, tb, 0);
}

// Estimates the room needed for one attribute of each policy entry, headers and padding included.
// The policy's len is preferred, then the exact size, then the minimum: NLA_U8 counts 8 bytes and
// NLA_U64 counts 12. Entries with none of these, such as flags, add nothing.
int nla_policy_len(const struct nla_policy *p, int n)
{
	int i, len = 0;

	for (i = 0; i < n; i++, p++) {
		if (p->len)
			len += nla_total_size(p->len);
		else if (p->type <= NLA_TYPE_MAX && len_tables.exact[p->type])
			len += nla_total_size(len_tables.exact[p->type]);
		else if (p->type <= NLA_TYPE_MAX && len_tables.min[p->type])
			len += nla_total_size(len_tables.min[p->type]);
	}
	return len;
}

// Returns the first match at this level, whereas a parsed table keeps the last. Nested attributes
// are not searched.
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
	const struct nlattr *nla;
	int rem;

	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return (struct nlattr *)nla;
	return nullptr;
}

// Returns the string length, or -E2BIG if it was cut; a cut string is still written and
// terminated. Only a dstsize that is 0 or above U16_MAX leaves dst untouched.
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	size_t srclen = nla_len(nla);
	const char *src = (const char *)nla_data(nla);
	ssize_t ret;
	size_t len;

	if (dstsize == 0 || WARN_ON_ONCE(dstsize > U16_MAX))
		return -E2BIG;

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;

	// Equality counts as too long because the terminator needs a byte: "eth0" into 4 bytes stores
	// "eth".
	if (srclen >= dstsize) {
		len = dstsize - 1;
		ret = -E2BIG;
	} else {
		len = srclen;
		ret = (ssize_t)len;
	}
	memcpy(dst, src, len);
	// At least one byte is always left here, which terminates the string; clearing the rest keeps
	// stale memory out of dst.
	memset(dst + len, 0, dstsize - len);
	return ret;
}

// The caller owns the copy and gets null if the allocation fails. The extra byte guarantees a
// terminator even when the payload has none.
char *nla_strdup(const struct nlattr *nla, gfp_t flags)
{
	size_t srclen = nla_len(nla);
	const char *src = (const char *)nla_data(nla);
	char *dst;

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	dst = (char *)kmalloc(srclen + 1, flags);
	if (dst) {
		memcpy(dst, src, srclen);
		dst[srclen] = '\0';
	}
	return dst;
}

// Copies at most count bytes and returns how many came from the attribute. A 4-byte payload read
// with count 8 returns 4 and zeroes the other 4; a longer payload is cut without an error.
int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	int minlen = min_t(int, count, nla_len(src));

	memcpy(dest, nla_data(src), minlen);
	if (count > minlen)
		memset((char *)dest + minlen, 0, count - minlen);
	return minlen;
}

// Compares lengths first and bytes only if they match, so the sign is not an alphabetical order.
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
	int d = (int)nla_len(nla) - (int)size;

	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

int nla_strcmp(const struct nlattr *nla, const char *str)
{
	int len = (int)strlen(str);
	const char *buf = (const char *)nla_data(nla);
	int attrlen = nla_len(nla);
	int d;

	// Strips every trailing NUL, unlike the copy helpers above, which drop just one.
	while (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;
	d = attrlen - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, len);
	return d;
}

/*
 * Builders. A 64-bit payload needs no padding attribute in front of it on
 * this processor (unaligned 64-bit access is cheap), so the 64-bit forms
 * are the plain ones and ignore the pad attribute number.
 */

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	// Takes the padded size from the buffer without checking for room; nla_reserve and nla_put
	// test that first. The payload is left for the caller to fill.
	struct nlattr *nla = (struct nlattr *)skb_put(skb, nla_total_size(attrlen));

	nla->nla_type = (u16)attrtype;
	// The stored length covers header and payload but not padding. For a 5-byte payload it is 9,
	// the attribute occupies 12, and the 3 bytes between are zeroed so that no old memory leaves
	// with the message.
	nla->nla_len = (u16)nla_attr_size(attrlen);
	memset((u8 *)nla + nla->nla_len, 0, nla_padlen(attrlen));
	return nla;
}

struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return __nla_reserve(skb, attrtype, attrlen);
}

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen) { return skb_put_zero(skb, NLA_ALIGN(attrlen)); }

// Returns null with the buffer unchanged when the padded attribute does not fit.
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return nla_reserve(skb, attrtype, attrlen);
}

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);

	memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	__nla_put(skb, attrtype, attrlen, data);
}

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);

	memcpy(start, data, attrlen);
}

// All or nothing: on -EMSGSIZE no part of the attribute has been added.
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	return nla_put(skb, attrtype, attrlen, data);
}

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

// Adds exactly attrlen bytes, with neither header nor padding, although the check asks for the
// aligned size: 5 bytes need 8 free but use 5.
int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	skb_put_data(skb, data, attrlen);
	return 0;
}
