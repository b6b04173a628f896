/*
 * The segment-routing helpers of SRv6 local programs: edits of the
 * writable parts of the packet's routing header, growing and shrinking its
 * TLV area, the standard behaviours a program may finish with, and the
 * push of a new header that input programs share.
 *
 * The End.BPF behaviour records where the header is before the program
 * runs. Any change that may move packet data finds the header again, so
 * the record never points at freed or shifted bytes; a change inside the
 * header marks it invalid until the segment-routing code checks it again.
 */
#include <net/filter_fwd.h>
#include <net/filter_skb.h>
#include <net/gso.h>
#include <net/ipv6.h>
#include <net/seg6.h>
#include <uapi/bpf_ctx.h>
#include <zelvo/errno.h>
#include <zelvo/ethertype.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

static inline struct sk_buff *SKB(u64 r) { return (struct sk_buff *)(unsigned long)r; }
static inline void *PTR(u64 r) { return (void *)(unsigned long)r; }
static inline u64 ERR(int e) { return (u64)(s64)e; }

#define IPV6_HDR_BYTES 40u

// Offsets from the packet data: the state's header and the two ends of its TLV area.
static inline u32 srh_off(const struct sk_buff *skb, const struct seg6_srh *srh)
{
	return (u32)((const u8 *)srh - skb->data);
}

// A byte of the header, read as a byte: an odd adjustment leaves the header unaligned until the next one.
#define SRH_BYTE(srh, field) (((const u8 *)(srh))[offsetof(struct seg6_srh, field)])

// The routing header found again after a change; false when it is gone.
static bool seg6_refind(struct sk_buff *skb, struct seg6_bpf_srh_state *st)
{
	unsigned int off = 0;

	if (ipv6_find_hdr(skb, &off, NEXTHDR_ROUTING, nullptr, nullptr) < 0)
		return false;
	st->srh = (struct seg6_srh *)(skb->data + off);
	return true;
}

// After a behaviour changed the packet: the header it now has, whole and valid, or none.
static void seg6_refresh_state(struct sk_buff *skb)
{
	struct seg6_bpf_srh_state *st = seg6_bpf_state_this_cpu();

	if (!seg6_refind(skb, st)) {
		st->srh = nullptr;
		return;
	}
	st->valid = true;
	st->hdrlen = (u16)(SRH_BYTE(st->srh, hdrlen) << 3);
}

BPF_HELPER(bpf_lwt_seg6_store_bytes)
{
	struct sk_buff *skb = SKB(r1);
	u32 offset = (u32)r2, len = (u32)r4;
	const void *from = PTR(r3);
	struct seg6_bpf_srh_state *st = seg6_bpf_state_this_cpu();

	(void)r5;
	if (unlikely(!st->srh))
		return ERR(-EINVAL);
	u64 at = offset, end = (u64)offset + len, so = srh_off(skb, st->srh);
	// The store form counts the TLV area from the last segment's second half on.
	u64 tlvs = so + ((u64)SRH_BYTE(st->srh, last_entry) + 1) * 16, srh_end = so + sizeof(struct seg6_srh) + st->hdrlen;

	if (at >= tlvs && end <= srh_end)
		st->valid = false;
	else if (at < so + offsetof(struct seg6_srh, flags) || end > so + sizeof(struct seg6_srh))
		return ERR(-EFAULT);
	int err = skb_ensure_writable(skb, (unsigned int)end);
	bpf_compute_data_pointers(skb);
	if (unlikely(err))
		return ERR(-EFAULT);
	if (unlikely(!seg6_refind(skb, st)))
		return ERR(-EINVAL);
	memcpy(skb->data + offset, from, len);
	return 0;
}

BPF_HELPER(bpf_lwt_seg6_adjust_srh)
{
	struct sk_buff *skb = SKB(r1);
	u32 offset = (u32)r2;
	s32 diff = (s32)r3;
	struct seg6_bpf_srh_state *st = seg6_bpf_state_this_cpu();

	(void)r4, (void)r5;
	if (unlikely(!st->srh))
		return ERR(-EINVAL);
	s64 so = srh_off(skb, st->srh);
	s64 tlvs = so + (s64)sizeof(struct seg6_srh) + ((s64)SRH_BYTE(st->srh, last_entry) + 1) * 16;
	s64 srh_end = so + (s64)sizeof(struct seg6_srh) + st->hdrlen;

	if ((s64)offset < tlvs || (s64)offset > srh_end)
		return ERR(-EFAULT);
	if (diff < 0 && (s64)offset - diff > srh_end)
		return ERR(-EFAULT);
	// The headers in front of the gap move with the bytes that move.
	int nh = skb_network_offset(skb);
	bool move_nh = nh >= 0 && (u32)nh < offset;
	int err;
	if (diff > 0) {
		err = skb_own_head(skb, (unsigned int)diff);
		if (likely(!err))
			err = bpf_skb_generic_push(skb, offset, (u32)diff);
	} else {
		err = bpf_skb_generic_pop(skb, offset, (u32)-(s64)diff);
	}
	bpf_compute_data_pointers(skb);
	if (unlikely(err)) {
		// The head may have moved before the failure: never leave the state pointing at the old one.
		if (!seg6_refind(skb, st))
			st->srh = nullptr;
		return ERR(err);
	}
	if (move_nh)
		skb->network_header = (u16)(skb->network_header - diff);
	// An odd difference leaves the header unaligned: store the length bytewise.
	__be16 payload_len = htons((u16)(skb->len - IPV6_HDR_BYTES));
	memcpy(skb_network_header(skb) + offsetof(struct ipv6_header, payload_len), &payload_len, sizeof(payload_len));
	if (unlikely(!seg6_refind(skb, st)))
		return ERR(-EINVAL);
	st->hdrlen = (u16)(st->hdrlen + diff);
	st->valid = false;
	return 0;
}

int bpf_push_seg6_encap(struct sk_buff *skb, u32 type, void *hdr, u32 len)
{
	struct seg6_srh *srh = (struct seg6_srh *)hdr;
	int err;

	// The header check reads the fixed part before it compares lengths.
	if (len < sizeof(struct seg6_srh) || !seg6_validate_srh(srh, (int)len, false))
		return -EINVAL;
	switch (type) {
	case BPF_LWT_ENCAP_SEG6_INLINE:
		if (skb->protocol != htons(ETHERTYPE_IPV6))
			return -EBADMSG;
		err = seg6_do_srh_inline(skb, srh);
		break;
	case BPF_LWT_ENCAP_SEG6:
		skb_reset_inner_headers(skb);
		skb->encapsulation = 1;
		err = seg6_do_srh_encap(skb, srh, NEXTHDR_IPV6);
		break;
	default:
		return -EINVAL;
	}
	bpf_compute_data_pointers(skb);
	if (err)
		return err;
	skb_set_transport_header(skb, IPV6_HDR_BYTES);
	return seg6_lookup_nexthop(skb, nullptr, 0);
}

BPF_HELPER(bpf_lwt_in_push_encap)
{
	(void)r5;
	u32 type = (u32)r2;

	if (type != BPF_LWT_ENCAP_SEG6 && type != BPF_LWT_ENCAP_SEG6_INLINE)
		return ERR(-EINVAL);
	return ERR(bpf_push_seg6_encap(SKB(r1), type, PTR(r3), (u32)r4));
}

static u32 param_u32(const void *param)
{
	u32 v;

	memcpy(&v, param, sizeof(v));
	return v;
}

BPF_HELPER(bpf_lwt_seg6_action)
{
	struct sk_buff *skb = SKB(r1);
	u32 action = (u32)r2, len = (u32)r4;
	void *param = PTR(r3);
	struct seg6_bpf_srh_state *st = seg6_bpf_state_this_cpu();
	int err;

	(void)r5;
	switch (action) {
	case SEG6L_END_X:
		if (!seg6_bpf_srh_valid(skb))
			return ERR(-EBADMSG);
		if (len != sizeof(struct in6_addr))
			return ERR(-EINVAL);
		return ERR(seg6_lookup_nexthop(skb, (struct in6_addr *)param, 0));
	case SEG6L_END_T:
		if (!seg6_bpf_srh_valid(skb))
			return ERR(-EBADMSG);
		if (len != sizeof(u32))
			return ERR(-EINVAL);
		return ERR(seg6_lookup_nexthop(skb, nullptr, param_u32(param)));
	case SEG6L_END_DT6: {
		if (!seg6_bpf_srh_valid(skb))
			return ERR(-EBADMSG);
		if (len != sizeof(u32))
			return ERR(-EINVAL);
		unsigned int inner = 0;
		if (ipv6_find_hdr(skb, &inner, NEXTHDR_IPV6, nullptr, nullptr) < 0 || !skb_may_pull(skb, inner))
			return ERR(-EBADMSG);
		skb_pull_rcsum(skb, inner);
		skb_reset_network_header(skb);
		skb_reset_transport_header(skb);
		skb->encapsulation = 0;
		bpf_compute_data_pointers(skb);
		seg6_refresh_state(skb);
		return ERR(seg6_lookup_nexthop(skb, nullptr, param_u32(param)));
	}
	case SEG6L_END_B6:
	case SEG6L_END_B6_ENCAPS:
		if (st->srh && !seg6_bpf_srh_valid(skb))
			return ERR(-EBADMSG);
		err = bpf_push_seg6_encap(skb, action == SEG6L_END_B6 ? BPF_LWT_ENCAP_SEG6_INLINE : BPF_LWT_ENCAP_SEG6,
					  param, len);
		// Also after a failure: an insertion may have moved the head before it failed.
		seg6_refresh_state(skb);
		return ERR(err);
	default:
		return ERR(-EINVAL);
	}
}

BPF_FWD_PROTO(bpf_lwt_seg6_store_bytes, ARG_PTR_TO_CTX, ARG_ANYTHING, BPF_FWD_MEM_RO, ARG_CONST_SIZE, 0, 0);
BPF_FWD_PROTO(bpf_lwt_seg6_adjust_srh, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, 0, 0, 0);
BPF_FWD_PROTO(bpf_lwt_seg6_action, ARG_PTR_TO_CTX, ARG_ANYTHING, BPF_FWD_MEM_RO, ARG_CONST_SIZE, 0, 0);
BPF_FWD_PROTO(bpf_lwt_in_push_encap, ARG_PTR_TO_CTX, ARG_ANYTHING, BPF_FWD_MEM_RO, ARG_CONST_SIZE, 0, 0);
