// Bit-set nests from requests, applied to a kernel bitmap and parsed into
// value and mask: the 102 link modes with their names, the 15 message
// classes with theirs, or a map of 0 to 127 bits without names. The first
// byte chooses the map (bits 0-1), whether the nest carries its nested
// flag (bit 2), and, for the nameless map, its size (bits 3-7 times 4);
// the next 16 bytes are the map before; the rest is the nest's content.
//
// Invariants: an update touches no bit at or above the map's size and,
// when it succeeds, reports a change exactly when the map changed (a
// verbose set with a mask: at least when it changed); a
// parse writes no word past the map's and, when it succeeds, no value bit
// past its size; the form test
// refuses nothing the update took; the map after the update, written in
// each form with and without a mask, takes no more than its size says
// and reads back as it was; nothing is leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kboot.h"
#include <zelvo/skbuff.h>
#include "../../net/ethtool/netlink.h"
#include "../../net/ethtool/common.h"

namespace {

struct sk_buff *out;

u32 bits_above(const u32 *map, unsigned int nbits)
{
	return nbits % 32 ? map[nbits / 32] & ~((1u << (nbits % 32)) - 1) : 0;
}

bool same_bits(const u32 *a, const u32 *b, unsigned int nbits)
{
	for (unsigned int i = 0; i < nbits; i++)
		if ((a[i / 32] ^ b[i / 32]) >> (i % 32) & 1)
			return false;
	return true;
}

void round_trip(const u32 *map, unsigned int nbits, ethnl_names_t names)
{
	static const u32 mask[4] = {0xffff0000, 0x0000ffff, 0x55555555, 0xaaaaaaaa};
	for (int form = 0; form < 4; form++) {
		bool compact = form & 1;
		const u32 *m = form & 2 ? mask : nullptr;
		skb_trim(out, 0);
		int ret = ethnl_put_bitset32(out, 1, map, m, nbits, names, compact);
		fuzz_check(!ret, "put of %u bits in form %d: %d", nbits, form, ret);
		int size = ethnl_bitset32_size(map, m, nbits, names, compact);
		fuzz_check(size >= (int)out->len, "form %d: size %d, written %u", form, size, out->len);
		unsigned long val[4] = {}, got_mask[4] = {};
		std::string bytes((const char *)out->data, out->len);
		std::vector<u32> copy(bytes.size() / 4 + 1);
		memcpy(copy.data(), bytes.data(), bytes.size());
		struct netlink_ext_ack ext = {};
		ret = ethnl_parse_bitset(val, got_mask, nbits, (struct nlattr *)copy.data(), names, &ext);
		fuzz_check(!ret, "form %d: parse of what was written: %d %s", form, ret, ext._msg ? ext._msg : "");
		for (unsigned int i = 0; i < nbits; i++) {
			bool in = !m || (m[i / 32] >> (i % 32) & 1);
			fuzz_check((got_mask[i / 32] >> (i % 32) & 1) == in, "form %d: mask bit %u", form, i);
			fuzz_check(!in || (val[i / 32] >> (i % 32) & 1) == (map[i / 32] >> (i % 32) & 1),
				   "form %d: value bit %u", form, i);
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	ktest_skb_boot();
	out = alloc_skb(32768, GFP_KERNEL);
	return out ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 mode = in.u8();
	u32 before[4];
	for (u32 &w : before)
		w = in.u32();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 60000)
		return 0;

	unsigned int nbits;
	ethnl_names_t names;
	switch (mode & 3) {
	case 0:
		nbits = ETH_LINK_MODE_COUNT;
		names = link_mode_names;
		break;
	case 1:
		nbits = ARRAY_SIZE(msg_class_names);
		names = msg_class_names;
		break;
	default:
		nbits = (mode >> 3) * 4u;
		names = nullptr;
		break;
	}
	// The nest as a request brings it, in an exactly sized heap copy.
	std::string nest(4, '\0');
	u16 nla_len = (u16)(4 + len), nla_type = (u16)(1 | (mode & 4 ? 0 : NLA_F_NESTED));
	memcpy(&nest[0], &nla_len, 2);
	memcpy(&nest[2], &nla_type, 2);
	nest.append((const char *)rest, len);
	fuzz::Bytes attr((const uint8_t *)nest.data(), nest.size());
	const struct nlattr *nla = (const struct nlattr *)attr.data();

	fuzz::NoLeaks no_leaks;
	u32 map[4];
	memcpy(map, before, sizeof(map));
	struct netlink_ext_ack ext = {};
	bool mod = false;
	int ret = ethnl_update_bitset32(map, nbits, nla, names, &ext, &mod);
	fuzz_check(ret <= 0, "update: %d", ret);
	for (unsigned int w = (nbits + 31) / 32; w < 4; w++)
		fuzz_check(map[w] == before[w], "word %u past %u bits changed", w, nbits);
	fuzz_check(bits_above(map, nbits) == bits_above(before, nbits), "bits past %u changed", nbits);
	if (!ret) {
		bool compact, changed = !same_bits(map, before, nbits);
		fuzz_check(ethnl_bitset_is_compact(nla, &compact) == 0, "the form test refuses an update's set");
		// A verbose set with a mask reports each bit whose state an
		// entry changes, so a bit listed on and then off is reported
		// though the map ends as it was.
		bool stepwise = !compact && !nla_find((const struct nlattr *)nla_data(nla), nla->nla_len - NLA_HDRLEN,
						      ETHTOOL_A_BITSET_NOMASK);
		fuzz_check(stepwise ? (mod || !changed) : mod == changed, "changed %d, reported %d", changed, mod);
		round_trip(map, nbits, names);
	}

	unsigned long val[4], mask[4];
	memcpy(val, before, sizeof(val));
	memcpy(mask, before, sizeof(mask));
	ret = ethnl_parse_bitset(val, mask, nbits, nla, names, &ext);
	fuzz_check(ret <= 0, "parse: %d", ret);
	// The value is written in whole words of the map; the words past it are the caller's.
	for (unsigned int w = (nbits + 31) / 32; w < 4; w++)
		fuzz_check(val[w] == before[w], "parse: word %u past %u bits changed", w, nbits);
	if (!ret)
		fuzz_check(!bits_above((u32 *)val, nbits), "parse: value bits past %u set", nbits);
	return 0;
}
