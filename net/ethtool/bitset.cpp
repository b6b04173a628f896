/*
 * Bit sets of the ethtool netlink messages: one nest for every set of
 * named bits (link modes, features, flags), written compact (value and
 * mask words) or verbose (a list of bits with their names), sized before
 * it is written, and applied to a kernel bitmap or parsed into value and
 * mask. Bitmaps are arrays of 32-bit words, bit n in word n / 32.
 */
#include "netlink.h"

#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

const struct nla_policy bitset_policy[ETHTOOL_A_BITSET_MAX + 1] = {
	{},
	nla_pol(NLA_FLAG),
	{ .type = NLA_U32, .validation_type = NLA_VALIDATE_MAX, .len = 0, .min = 0, .max = 32767 },
	nla_pol(NLA_NESTED),
	nla_pol(NLA_BINARY),
	nla_pol(NLA_BINARY),
};

static const struct nla_policy bit_policy[ETHTOOL_A_BIT_MAX + 1] = {
	{},
	nla_pol(NLA_U32),
	nla_pol(NLA_NUL_STRING),
	nla_pol(NLA_FLAG),
};

static unsigned int ethnl_bitmap32_words(unsigned int nbits) { return DIV_ROUND_UP(nbits, 32); }

/* The bits of a word below bit n % 32 (all of them when n is a multiple of 32), and those at or above it. */
static u32 ethnl_lower_bits(unsigned int n) { return n % 32 ? (1u << (n % 32)) - 1 : ~0u; }
static u32 ethnl_upper_bits(unsigned int n) { return ~0u << (n % 32); }

static bool ethnl_bit32(const u32 *map, unsigned int index) { return map[index / 32] & (1u << (index % 32)); }

/*
 * Calls fn(word, mask) for each word that bits start .. end - 1 touch, the
 * mask holding those of its bits; a true result stops the walk and is
 * returned.
 */
template <typename Fn> static bool ethnl_bitmap32_each_word(unsigned int start, unsigned int end, Fn fn)
{
	for (unsigned int i = start; i < end;) {
		unsigned int word = i / 32, next = (word + 1) * 32;
		u32 mask = ethnl_upper_bits(i);

		if (next > end) {
			mask &= ethnl_lower_bits(end);
			next = end;
		}
		if (fn(word, mask))
			return true;
		i = next;
	}
	return false;
}

/* Clears bits start .. end - 1; *mod is set when any of them was set. */
static void ethnl_bitmap32_clear(u32 *dst, unsigned int start, unsigned int end, bool *mod)
{
	ethnl_bitmap32_each_word(start, end, [&](unsigned int word, u32 mask) {
		if (dst[word] & mask) {
			dst[word] &= ~mask;
			*mod = true;
		}
		return false;
	});
}

/* Whether any of bits start .. end - 1 is set. */
static bool ethnl_bitmap32_not_zero(const u32 *map, unsigned int start, unsigned int end)
{
	return ethnl_bitmap32_each_word(start, end, [&](unsigned int word, u32 mask) { return (map[word] & mask) != 0; });
}

/* The first nbits bits of dst take value's where mask (null: every bit) selects them. */
static void ethnl_bitmap32_update(u32 *dst, unsigned int nbits, const u32 *value, const u32 *mask, bool *mod)
{
	for (unsigned int i = 0; i < ethnl_bitmap32_words(nbits); i++) {
		u32 real_mask = mask ? mask[i] : ~0u;
		u32 word;

		if ((i + 1) * 32 > nbits)
			real_mask &= ethnl_lower_bits(nbits);
		word = (dst[i] & ~real_mask) | (value[i] & real_mask);
		if (word != dst[i]) {
			dst[i] = word;
			*mod = true;
		}
	}
}

static bool ethnl_bitmap32_equal(const u32 *a, const u32 *b, unsigned int nbits)
{
	unsigned int full = nbits / 32;

	if (memcmp(a, b, full * sizeof(u32)))
		return false;
	return !(nbits % 32) || !((a[full] ^ b[full]) & ethnl_lower_bits(nbits));
}

/* ---- Size and writing ---- */

int ethnl_bitset32_size(const u32 *val, const u32 *mask, unsigned int nbits, ethnl_names_t names, bool compact)
{
	int len = 0;

	// The list form's flag is counted as a u32 attribute, which covers it.
	if (!mask)
		len += nla_total_size(sizeof(u32));
	len += nla_total_size(sizeof(u32));
	if (compact) {
		int nwords = (int)ethnl_bitmap32_words(nbits);

		len += (mask ? 2 : 1) * nla_total_size(nwords * (int)sizeof(u32));
	} else {
		int bits_len = 0;

		for (unsigned int i = 0; i < nbits; i++) {
			int bit_len;

			if (!ethnl_bit32(mask ? mask : val, i))
				continue;
			bit_len = nla_total_size(sizeof(u32));
			if (names)
				bit_len += ethnl_strz_size(names[i]);
			if (mask && ethnl_bit32(val, i))
				bit_len += nla_total_size(0);
			bits_len += nla_total_size(bit_len);
		}
		len += nla_total_size(bits_len);
	}
	return nla_total_size(len);
}

/* A words attribute holding the first nbits bits of src, the rest of its last word clear. */
static int ethnl_put_words(struct sk_buff *skb, int attrtype, const u32 *src, unsigned int nbits)
{
	unsigned int nwords = ethnl_bitmap32_words(nbits);
	struct nlattr *attr = nla_reserve(skb, attrtype, (int)(nwords * sizeof(u32)));
	u32 *dst;

	if (!attr)
		return -EMSGSIZE;
	dst = (u32 *)nla_data(attr);
	memcpy(dst, src, nwords * sizeof(u32));
	if (nbits % 32)
		dst[nwords - 1] &= ethnl_lower_bits(nbits);
	return 0;
}

int ethnl_put_bitset32(struct sk_buff *skb, int attrtype, const u32 *val, const u32 *mask, unsigned int nbits,
		       ethnl_names_t names, bool compact)
{
	struct nlattr *nest = nla_open_nest(skb, attrtype);

	if (!nest)
		return -EMSGSIZE;
	if (!mask && nla_put_flag(skb, ETHTOOL_A_BITSET_NOMASK))
		goto cancel;
	if (nla_put_u32(skb, ETHTOOL_A_BITSET_SIZE, nbits))
		goto cancel;
	if (compact) {
		if (ethnl_put_words(skb, ETHTOOL_A_BITSET_VALUE, val, nbits) ||
		    (mask && ethnl_put_words(skb, ETHTOOL_A_BITSET_MASK, mask, nbits)))
			goto cancel;
	} else {
		struct nlattr *bits = nla_open_nest(skb, ETHTOOL_A_BITSET_BITS);

		if (!bits)
			goto cancel;
		for (unsigned int i = 0; i < nbits; i++) {
			struct nlattr *bit;

			if (!ethnl_bit32(mask ? mask : val, i))
				continue;
			bit = nla_open_nest(skb, ETHTOOL_A_BITSET_BITS_BIT);
			if (!bit || nla_put_u32(skb, ETHTOOL_A_BIT_INDEX, i) ||
			    (names && ethnl_put_strz(skb, ETHTOOL_A_BIT_NAME, names[i])) ||
			    (mask && ethnl_bit32(val, i) && nla_put_flag(skb, ETHTOOL_A_BIT_VALUE)))
				goto cancel;
			nla_close_nest(skb, bit);
		}
		nla_close_nest(skb, bits);
	}
	nla_close_nest(skb, nest);
	return 0;

cancel:
	nla_drop_nest(skb, nest);
	return -EMSGSIZE;
}

/* ---- Reading requests ---- */

int ethnl_bitset_is_compact(const struct nlattr *bitset, bool *compact)
{
	struct nlattr *tb[ETHTOOL_A_BITSET_MAX + 1];
	int ret;

	if (!(bitset->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg(nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	ret = __nla_parse(tb, ETHTOOL_A_BITSET_MAX, (const struct nlattr *)nla_data(bitset), nla_len(bitset),
			  bitset_policy, NL_VALIDATE_STRICT, nullptr);
	if (ret < 0)
		return ret;
	if (tb[ETHTOOL_A_BITSET_BITS]) {
		if (tb[ETHTOOL_A_BITSET_VALUE] || tb[ETHTOOL_A_BITSET_MASK])
			return -EINVAL;
		*compact = false;
		return 0;
	}
	if (!tb[ETHTOOL_A_BITSET_SIZE] || !tb[ETHTOOL_A_BITSET_VALUE])
		return -EINVAL;
	*compact = true;
	return 0;
}

/* Whether a given name equals a table entry: within 32 characters; a longer name never does. */
static bool ethnl_name_equal(const struct nlattr *name_attr, const char *entry)
{
	const char *name = (const char *)nla_data(name_attr);

	if (strnlen(name, nla_len(name_attr)) > ETH_GSTRING_LEN)
		return false;
	return !strncmp(name, entry, ETH_GSTRING_LEN);
}

/* One bit entry: its index and whether it is to be on. */
static int ethnl_parse_bit(unsigned int *index, bool *val, unsigned int nbits, const struct nlattr *bit_attr,
			   bool is_list, ethnl_names_t names, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[ETHTOOL_A_BIT_MAX + 1];
	unsigned int idx;
	int ret;

	if (!(bit_attr->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, bit_attr, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	ret = __nla_parse(tb, ETHTOOL_A_BIT_MAX, (const struct nlattr *)nla_data(bit_attr), nla_len(bit_attr),
			  bit_policy, NL_VALIDATE_STRICT, extack);
	if (ret < 0)
		return ret;

	if (tb[ETHTOOL_A_BIT_INDEX]) {
		idx = nla_get_u32(tb[ETHTOOL_A_BIT_INDEX]);
		if (idx >= nbits) {
			nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BIT_INDEX], nullptr, "bit index too high");
			return -EOPNOTSUPP;
		}
		if (tb[ETHTOOL_A_BIT_NAME] && names && !ethnl_name_equal(tb[ETHTOOL_A_BIT_NAME], names[idx])) {
			nl_set_err_msg_attr(extack, bit_attr, nullptr, "bit index and name mismatch");
			return -EINVAL;
		}
	} else if (tb[ETHTOOL_A_BIT_NAME]) {
		idx = nbits;
		for (unsigned int i = 0; names && i < nbits; i++) {
			if (ethnl_name_equal(tb[ETHTOOL_A_BIT_NAME], names[i])) {
				idx = i;
				break;
			}
		}
		if (idx >= nbits) {
			nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BIT_NAME], nullptr, "bit name not found");
			return -EOPNOTSUPP;
		}
	} else {
		nl_set_err_msg_attr(extack, bit_attr, nullptr, "neither bit index nor name specified");
		return -EINVAL;
	}
	*index = idx;
	*val = is_list || tb[ETHTOOL_A_BIT_VALUE];
	return 0;
}

/* The checks of a compact set against a kernel bitmap of nbits bits. */
static int ethnl_compact_sanity_checks(unsigned int nbits, const struct nlattr *nest, struct nlattr **tb,
				       struct netlink_ext_ack *extack)
{
	bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK];
	unsigned int attr_nbits, attr_nbytes;
	const struct nlattr *test_attr;

	if (no_mask && tb[ETHTOOL_A_BITSET_MASK]) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], nullptr, "mask not allowed in list bitset");
		return -EINVAL;
	}
	if (!tb[ETHTOOL_A_BITSET_SIZE]) {
		nl_set_err_msg_attr(extack, nest, nullptr, "missing size in compact bitset");
		return -EINVAL;
	}
	if (!tb[ETHTOOL_A_BITSET_VALUE]) {
		nl_set_err_msg_attr(extack, nest, nullptr, "missing value in compact bitset");
		return -EINVAL;
	}
	if (!no_mask && !tb[ETHTOOL_A_BITSET_MASK]) {
		nl_set_err_msg_attr(extack, nest, nullptr, "missing mask in compact nonlist bitset");
		return -EINVAL;
	}
	attr_nbits = nla_get_u32(tb[ETHTOOL_A_BITSET_SIZE]);
	attr_nbytes = ethnl_bitmap32_words(attr_nbits) * sizeof(u32);
	if (nla_len(tb[ETHTOOL_A_BITSET_VALUE]) != attr_nbytes) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_VALUE], nullptr, "bitset value length does not match size");
		return -EINVAL;
	}
	if (tb[ETHTOOL_A_BITSET_MASK] && nla_len(tb[ETHTOOL_A_BITSET_MASK]) != attr_nbytes) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], nullptr, "bitset mask length does not match size");
		return -EINVAL;
	}
	if (attr_nbits <= nbits)
		return 0;
	test_attr = no_mask ? tb[ETHTOOL_A_BITSET_VALUE] : tb[ETHTOOL_A_BITSET_MASK];
	if (ethnl_bitmap32_not_zero((const u32 *)nla_data(test_attr), nbits, attr_nbits)) {
		nl_set_err_msg_attr(extack, test_attr, nullptr, "cannot modify bits past kernel bitset size");
		return -EINVAL;
	}
	return 0;
}

/* The nest's attributes, parsed strictly. */
static int ethnl_parse_bitset_nest(struct nlattr **tb, const struct nlattr *attr, struct netlink_ext_ack *extack)
{
	if (!(attr->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, attr, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	return __nla_parse(tb, ETHTOOL_A_BITSET_MAX, (const struct nlattr *)nla_data(attr), nla_len(attr), bitset_policy,
			   NL_VALIDATE_STRICT, extack);
}

/* A verbose set may carry neither value nor mask words. */
static int ethnl_verbose_sanity_checks(struct nlattr **tb, struct netlink_ext_ack *extack)
{
	if (tb[ETHTOOL_A_BITSET_VALUE]) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_VALUE], nullptr, "value only allowed in compact bitset");
		return -EINVAL;
	}
	if (tb[ETHTOOL_A_BITSET_MASK]) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], nullptr, "mask only allowed in compact bitset");
		return -EINVAL;
	}
	return 0;
}

static int ethnl_update_bitset32_verbose(u32 *bitmap, unsigned int nbits, struct nlattr **tb, ethnl_names_t names,
					 struct netlink_ext_ack *extack, bool *mod)
{
	bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK];
	unsigned int nwords = ethnl_bitmap32_words(nbits);
	const struct nlattr *bit_attr;
	u32 *saved = nullptr;
	int rem, ret;

	ret = ethnl_verbose_sanity_checks(tb, extack);
	if (ret < 0)
		return ret;
	if (no_mask) {
		bool cleared = false;

		// The list replaces the bitmap: what it held decides whether anything changed.
		saved = (u32 *)kmalloc(max(nwords, 1u) * sizeof(u32), GFP_KERNEL);
		if (!saved)
			return -ENOMEM;
		memcpy(saved, bitmap, nwords * sizeof(u32));
		ethnl_bitmap32_clear(bitmap, 0, nbits, &cleared);
	}
	nla_for_each_nested(bit_attr, tb[ETHTOOL_A_BITSET_BITS], rem) {
		unsigned int idx;
		bool new_val;

		if (nla_type(bit_attr) != ETHTOOL_A_BITSET_BITS_BIT) {
			nl_set_err_msg_attr(extack, bit_attr, nullptr,
					    "only ETHTOOL_A_BITSET_BITS_BIT allowed in ETHTOOL_A_BITSET_BITS");
			ret = -EINVAL;
			goto out;
		}
		ret = ethnl_parse_bit(&idx, &new_val, nbits, bit_attr, no_mask, names, extack);
		if (ret < 0)
			goto out;
		if (ethnl_bit32(bitmap, idx) != new_val) {
			bitmap[idx / 32] ^= 1u << (idx % 32);
			if (!no_mask)
				*mod = true;
		}
	}
	if (no_mask && !ethnl_bitmap32_equal(saved, bitmap, nbits))
		*mod = true;
	ret = 0;
out:
	kfree(saved);
	return ret;
}

int ethnl_update_bitset32(u32 *bitmap, unsigned int nbits, const struct nlattr *attr, ethnl_names_t names,
			  struct netlink_ext_ack *extack, bool *mod)
{
	struct nlattr *tb[ETHTOOL_A_BITSET_MAX + 1];
	unsigned int change_bits;
	bool no_mask;
	int ret;

	if (!attr)
		return 0;
	ret = ethnl_parse_bitset_nest(tb, attr, extack);
	if (ret < 0)
		return ret;
	if (tb[ETHTOOL_A_BITSET_BITS])
		return ethnl_update_bitset32_verbose(bitmap, nbits, tb, names, extack, mod);
	ret = ethnl_compact_sanity_checks(nbits, attr, tb, extack);
	if (ret < 0)
		return ret;
	no_mask = tb[ETHTOOL_A_BITSET_NOMASK];
	change_bits = min(nla_get_u32(tb[ETHTOOL_A_BITSET_SIZE]), nbits);
	ethnl_bitmap32_update(bitmap, change_bits, (const u32 *)nla_data(tb[ETHTOOL_A_BITSET_VALUE]),
			      no_mask ? nullptr : (const u32 *)nla_data(tb[ETHTOOL_A_BITSET_MASK]), mod);
	// A list says every bit it does not reach is off.
	if (no_mask)
		ethnl_bitmap32_clear(bitmap, change_bits, nbits, mod);
	return 0;
}

/* The words of an nbits-bit map holding the first n bits of src, every other bit clear. */
static void ethnl_bitmap32_take(u32 *dst, const u32 *src, unsigned int n, unsigned int nbits)
{
	memset(dst, 0, ethnl_bitmap32_words(nbits) * sizeof(u32));
	memcpy(dst, src, (n / 32) * sizeof(u32));
	if (n % 32)
		dst[n / 32] = src[n / 32] & ethnl_lower_bits(n);
}

int ethnl_parse_bitset(unsigned long *val, unsigned long *mask, unsigned int nbits, const struct nlattr *attr,
		       ethnl_names_t names, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[ETHTOOL_A_BITSET_MAX + 1];
	unsigned int nwords = ethnl_bitmap32_words(nbits);
	u32 *value = (u32 *)val, *mask_words = (u32 *)mask;
	const struct nlattr *bit_attr;
	bool no_mask;
	int rem, ret;

	if (!attr)
		return 0;
	ret = ethnl_parse_bitset_nest(tb, attr, extack);
	if (ret < 0)
		return ret;
	no_mask = tb[ETHTOOL_A_BITSET_NOMASK];

	if (!tb[ETHTOOL_A_BITSET_BITS]) {
		unsigned int change_bits;

		ret = ethnl_compact_sanity_checks(nbits, attr, tb, extack);
		if (ret < 0)
			return ret;
		change_bits = min(nla_get_u32(tb[ETHTOOL_A_BITSET_SIZE]), nbits);
		ethnl_bitmap32_take(value, (const u32 *)nla_data(tb[ETHTOOL_A_BITSET_VALUE]), change_bits, nbits);
		if (no_mask)
			memset(mask_words, 0xff, nwords * sizeof(u32));
		else
			ethnl_bitmap32_take(mask_words, (const u32 *)nla_data(tb[ETHTOOL_A_BITSET_MASK]), change_bits,
					    nbits);
		return 0;
	}

	ret = ethnl_verbose_sanity_checks(tb, extack);
	if (ret < 0)
		return ret;
	memset(value, 0, nwords * sizeof(u32));
	memset(mask_words, no_mask ? 0xff : 0, nwords * sizeof(u32));
	nla_for_each_nested(bit_attr, tb[ETHTOOL_A_BITSET_BITS], rem) {
		unsigned int idx;
		bool bit_val;

		ret = ethnl_parse_bit(&idx, &bit_val, nbits, bit_attr, no_mask, names, extack);
		if (ret < 0)
			return ret;
		if (bit_val)
			value[idx / 32] |= 1u << (idx % 32);
		if (!no_mask)
			mask_words[idx / 32] |= 1u << (idx % 32);
	}
	return 0;
}
