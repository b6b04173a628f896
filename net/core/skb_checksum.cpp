/*
 * Internet checksums over socket buffers: sums over any range of a buffer
 * (its linear part, fragments and fragment list), copies that sum as they
 * go, the verification of a received packet's sum, pulls and trims that
 * keep a complete receive sum right, and the set-up of partial transport
 * checksums for packets that come from a guest or from user space.
 */
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/unaligned.h>
#include <uapi/in6.h>
#include "skb_walk.h"

/* ---- Summing walks ---------------------------------------------------------------------- */

static __wsum skb_inet_csum_update(const void *mem, int len, __wsum sum) { return __csum_partial(mem, len, sum); }

static __wsum skb_inet_csum_combine(__wsum sum, __wsum block, int offset, int len)
{
	return csum_block_add(sum, block, (unsigned int)offset);
}

static const struct skb_csum_ops skb_inet_csum_ops = {
	.update = skb_inet_csum_update,
	.combine = skb_inet_csum_combine,
};

// No CRC32c implementation is built in: a request for one says so and sums to 0.
static __wsum warn_crc32c_csum_update(const void *, int, __wsum)
{
	pr_warn_ratelimited("skbuff: %s: attempt to compute crc32c without libcrc32c.ko\n", __func__);
	return 0;
}

static __wsum warn_crc32c_csum_combine(__wsum, __wsum, int, int)
{
	pr_warn_ratelimited("skbuff: %s: attempt to compute crc32c without libcrc32c.ko\n", __func__);
	return 0;
}

static const struct skb_csum_ops crc32c_warn_ops = {
	.update = warn_crc32c_csum_update,
	.combine = warn_crc32c_csum_combine,
};

const struct skb_csum_ops *crc32c_csum_stub = &crc32c_warn_ops;
EXPORT_SYMBOL(crc32c_csum_stub);

__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum sum, const struct skb_csum_ops *ops)
{
	int err = skb_walk(
		skb, offset, len,
		[&](const u8 *bytes, int n, int pos, bool linear) {
			if (linear)
				sum = ops->update(bytes, n, sum);
			else
				sum = ops->combine(sum, ops->update(bytes, n, 0), pos, n);
		},
		[&](const struct sk_buff *member, int moff, int n, int pos) {
			sum = ops->combine(sum, __skb_checksum(member, moff, n, 0, ops), pos, n);
			return 0;
		});
	// The caller asked for bytes the buffer does not hold.
	BUG_ON(err);
	return sum;
}

__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum sum)
{
	return __skb_checksum(skb, offset, len, sum, &skb_inet_csum_ops);
}

__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len)
{
	__wsum sum = 0;
	int err = skb_walk(
		skb, offset, len,
		[&](const u8 *bytes, int n, int pos, bool) {
			sum = csum_block_add(sum, csum_partial_copy_generic(bytes, to + pos, n), (unsigned int)pos);
		},
		[&](const struct sk_buff *member, int moff, int n, int pos) {
			sum = csum_block_add(sum, skb_copy_and_csum_bits(member, moff, to + pos, n), (unsigned int)pos);
			return 0;
		});
	BUG_ON(err);
	return sum;
}

void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to)
{
	int start = skb->ip_summed == CSUM_PARTIAL ? skb_checksum_start_offset(skb) : (int)skb_headlen(skb);

	BUG_ON(start < 0 || start > (int)skb_headlen(skb));
	memcpy(to, skb->data, (size_t)start);
	__wsum sum = 0;
	if (start != (int)skb->len)
		sum = skb_copy_and_csum_bits(skb, start, to + start, (int)skb->len - start);
	if (skb->ip_summed == CSUM_PARTIAL) {
		__sum16 folded = csum_fold(sum);

		memcpy(to + start + skb->csum_offset, &folded, sizeof(folded));
	}
}

/* ---- Verifying received sums ------------------------------------------------------------- */

// The device said the packet was bad, software finds it good.
static inline void skb_csum_fault_check(struct sk_buff *skb, __sum16 sum)
{
	if (likely(!sum) && unlikely(skb->ip_summed == CSUM_COMPLETE) && !skb->csum_complete_sw)
		netdev_rx_csum_fault(skb->dev, skb);
}

__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len)
{
	__sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));

	skb_csum_fault_check(skb, sum);
	if (!skb_shared(skb))
		skb->csum_valid = !sum;
	return sum;
}

__sum16 __skb_checksum_complete(struct sk_buff *skb)
{
	__wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);
	__sum16 sum = csum_fold(csum_add(skb->csum, csum));

	skb_csum_fault_check(skb, sum);
	// Other holders read the state: only a private head records what software found.
	if (!skb_shared(skb)) {
		skb->csum = csum;
		skb->ip_summed = CSUM_COMPLETE;
		skb->csum_complete_sw = 1;
		skb->csum_valid = !sum;
	}
	return sum;
}

/* ---- Pulls and trims that keep the sum --------------------------------------------------------- */

void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
	unsigned char *data = skb->data;

	BUG_ON(len > skb->len);
	skb->len -= len;
	// The pulled bytes must be linear.
	BUG_ON(skb->len < skb->data_len);
	skb->data += len;
	skb_rcsum_removed(skb, data, len, 0);
	skb_partial_csum_check(skb);
	return skb->data;
}

int pskb_trim_rcsum_slow(struct sk_buff *skb, unsigned int len)
{
	if (skb->ip_summed == CSUM_COMPLETE) {
		int delta = (int)(skb->len - len);

		skb->csum = csum_block_sub(skb->csum, skb_checksum(skb, (int)len, delta, 0), len);
	} else if (skb->ip_summed == CSUM_PARTIAL) {
		// The checksum field must stay inside what is left of the linear part.
		int hdlen = (int)min(len, skb_headlen(skb));
		int offset = skb_checksum_start_offset(skb) + skb->csum_offset;

		if (offset + (int)sizeof(__sum16) > hdlen)
			return -EINVAL;
	}
	return skb_trim_paged(skb, len);
}

/* ---- Partial checksums for packets from guests and user space ---------------------------------------- */

bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off)
{
	u32 csum_end = (u32)start + (u32)off + sizeof(__sum16);
	u32 csum_start = skb_headroom(skb) + (u32)start;

	if (unlikely(csum_start >= 0xFFFF || csum_end > skb_headlen(skb))) {
		pr_warn_ratelimited("skbuff: bad partial csum: csum=%u/%u headroom=%u headlen=%u\n", start, off,
				    skb_headroom(skb), skb_headlen(skb));
		return false;
	}
	skb->ip_summed = CSUM_PARTIAL;
	skb->csum_start = (u16)csum_start;
	skb->csum_offset = off;
	skb->transport_header = (u16)csum_start;
	return true;
}

enum {
	SETUP_PROTO_HOPOPTS = 0,
	SETUP_PROTO_TCP = 6,
	SETUP_PROTO_UDP = 17,
	SETUP_PROTO_ROUTING = 43,
	SETUP_PROTO_FRAGMENT = 44,
	SETUP_PROTO_AUTH = 51,
	SETUP_PROTO_DSTOPTS = 60,
};

#define SETUP_IPV4_HDR_LEN 20
#define SETUP_IPV4_HDR_MAX 128
#define SETUP_IPV6_HDR_LEN 40
#define SETUP_IPV6_HDR_MAX 256
#define SETUP_TCP_HDR_LEN 20
#define SETUP_TCP_HDR_MAX 60
#define SETUP_UDP_HDR_LEN 8
// IPv4 fragment bits (more fragments, offset) and IPv6 ones (offset, more fragments).
#define SETUP_IPV4_FRAG_MASK 0x3FFF
#define SETUP_IPV6_FRAG_MASK 0xFFF9

/*
 * At least len linear bytes, pulling in no more than max (or the packet)
 * when some are missing: 0, -ENOMEM, or -EPROTO when the packet is
 * shorter or the bytes lie past max. A linear part already longer than
 * max is left as it is.
 */
static int skb_setup_pull(struct sk_buff *skb, unsigned int len, unsigned int max)
{
	if (skb_headlen(skb) >= len)
		return 0;
	max = min(max, skb->len);
	if (max > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(max - skb_headlen(skb))))
		return -ENOMEM;
	if (skb_headlen(skb) < len)
		return -EPROTO;
	return 0;
}

/* The transport header at off: a partial checksum over it, and where its checksum field lies (from data). */
static int skb_setup_transport(struct sk_buff *skb, u8 proto, unsigned int off, unsigned int *field)
{
	unsigned int hdr_len, hdr_max, check;
	int err;

	switch (proto) {
	case SETUP_PROTO_TCP:
		hdr_len = SETUP_TCP_HDR_LEN;
		hdr_max = SETUP_TCP_HDR_MAX;
		check = 16;
		break;
	case SETUP_PROTO_UDP:
		hdr_len = hdr_max = SETUP_UDP_HDR_LEN;
		check = 6;
		break;
	default:
		return -EPROTO;
	}
	err = skb_setup_pull(skb, off + hdr_len, off + hdr_max);
	if (err)
		return err;
	if (!skb_partial_csum_set(skb, (u16)off, (u16)check))
		return -EPROTO;
	*field = off + check;
	return 0;
}

/*
 * Stores the pseudo-header sum a device (or the software fallback) will
 * complete. The header is written: a clone gets a private copy first, so
 * that the other holders keep the bytes they had.
 */
static int skb_setup_store_pseudo(struct sk_buff *skb, unsigned int field, __sum16 folded)
{
	int err = skb_ensure_writable(skb, field + sizeof(__sum16));

	if (err)
		return err;
	__sum16 pseudo = (__sum16)~folded;
	memcpy(skb->data + field, &pseudo, sizeof(pseudo));
	return 0;
}

static int skb_checksum_setup_ipv4(struct sk_buff *skb, bool recalculate)
{
	unsigned int field;
	int err = skb_setup_pull(skb, SETUP_IPV4_HDR_LEN, SETUP_IPV4_HDR_MAX);

	if (err)
		return err;
	if (get_unaligned_be16(skb->data + 6) & SETUP_IPV4_FRAG_MASK)
		return -EPROTO;
	unsigned int off = (skb->data[0] & 0x0f) * 4u;
	// A header length below the fixed header would put the transport
	// checksum field, and the pseudo-header sum written there, inside it.
	if (off < SETUP_IPV4_HDR_LEN)
		return -EPROTO;
	u8 proto = skb->data[9];
	err = skb_setup_transport(skb, proto, off, &field);
	if (err || !recalculate)
		return err;
	__be32 saddr, daddr;
	memcpy(&saddr, skb->data + 12, sizeof(saddr));
	memcpy(&daddr, skb->data + 16, sizeof(daddr));
	return skb_setup_store_pseudo(skb, field, csum_ipv4_pseudo_header(saddr, daddr, skb->len - off, proto, 0));
}

static int skb_checksum_setup_ipv6(struct sk_buff *skb, bool recalculate)
{
	unsigned int field;
	int err = skb_setup_pull(skb, SETUP_IPV6_HDR_LEN, SETUP_IPV6_HDR_MAX);

	if (err)
		return err;
	u8 nexthdr = skb->data[6];
	unsigned int len = SETUP_IPV6_HDR_LEN + get_unaligned_be16(skb->data + 4);
	unsigned int off = SETUP_IPV6_HDR_LEN;
	bool done = false, fragment = false;
	// The extension headers, as long as they stay within the payload.
	while (off <= len && !done) {
		unsigned int fixed;

		switch (nexthdr) {
		case SETUP_PROTO_HOPOPTS:
		case SETUP_PROTO_ROUTING:
		case SETUP_PROTO_DSTOPTS:
			fixed = 2;
			break;
		case SETUP_PROTO_AUTH:
			fixed = 12;
			break;
		case SETUP_PROTO_FRAGMENT:
			fixed = 8;
			break;
		default:
			done = true;
			continue;
		}
		err = skb_setup_pull(skb, off + fixed, SETUP_IPV6_HDR_MAX);
		if (err)
			return err;
		const u8 *hp = skb->data + off;
		unsigned int hdr_len;
		if (nexthdr == SETUP_PROTO_FRAGMENT) {
			fragment |= (get_unaligned_be16(hp + 2) & SETUP_IPV6_FRAG_MASK) != 0;
			hdr_len = 8;
		} else if (nexthdr == SETUP_PROTO_AUTH) {
			hdr_len = (hp[1] + 2u) * 4u;
		} else {
			hdr_len = (hp[1] + 1u) * 8u;
		}
		nexthdr = hp[0];
		off += hdr_len;
	}
	if (!done || fragment)
		return -EPROTO;
	err = skb_setup_transport(skb, nexthdr, off, &field);
	if (err || !recalculate)
		return err;
	struct in6_addr saddr, daddr;
	memcpy(&saddr, skb->data + 8, sizeof(saddr));
	memcpy(&daddr, skb->data + 24, sizeof(daddr));
	return skb_setup_store_pseudo(skb, field, csum_ipv6_magic(&saddr, &daddr, skb->len - off, nexthdr, 0));
}

int skb_checksum_setup(struct sk_buff *skb, bool recalculate)
{
	switch (skb->protocol) {
	case cpu_to_be16(ETHERTYPE_IPV4):
		return skb_checksum_setup_ipv4(skb, recalculate);
	case cpu_to_be16(ETHERTYPE_IPV6):
		return skb_checksum_setup_ipv6(skb, recalculate);
	default:
		return -EPROTO;
	}
}

struct sk_buff *skb_checksum_trimmed(struct sk_buff *skb, unsigned int transport_len,
				     __sum16 (*skb_chkf)(struct sk_buff *skb))
{
	unsigned int offset = (unsigned int)skb_transport_offset(skb);
	unsigned int len = offset + transport_len;
	struct sk_buff *chk;

	if (skb->len < len)
		return nullptr;
	if (skb->len == len) {
		chk = skb;
	} else {
		// The trailing bytes are cut from a clone: the caller's buffer stays whole.
		chk = skb_clone(skb, GFP_ATOMIC);
		if (!chk)
			return nullptr;
		if (skb_trim_rcsum(chk, len)) {
			kfree_skb(chk);
			return nullptr;
		}
	}
	if (skb_may_pull(chk, offset)) {
		skb_pull_rcsum(chk, offset);
		__sum16 ret = skb_chkf(chk);
		skb_push_rcsum(chk, offset);
		if (!ret)
			return chk;
	}
	if (chk != skb)
		kfree_skb(chk);
	return nullptr;
}
