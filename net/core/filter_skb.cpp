/*
 * Helpers through which packet programs read and change a socket buffer,
 * and the helpers that read the packet's socket, timestamp and IPsec
 * state. Every change to the packet keeps a complete checksum right (or
 * drops it to "none" where it cannot), and the traffic-control forms store
 * the program's data pointers again afterwards, since any of them may have
 * moved the data.
 */
#include <net/filter_skb.h>
#include <net/cls_cgroup.h>
#include <net/dst.h>
#include <net/flow_dissector.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <uapi/ip.h>
#include <uapi/ipv6.h>
#include <uapi/socket_numbers.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/cgroup.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/ethertype.h>
#include <zelvo/inet.h>
#include <zelvo/kernfs.h>
#include <zelvo/preempt.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

static inline struct sk_buff *SKB(u64 r) { return (struct sk_buff *)(unsigned long)r; }
static inline void *PTR(u64 r) { return (void *)(unsigned long)r; }
static inline u64 ERR(int e) { return (u64)(s64)e; }

#define IPV4_BASE_LEN 20u
#define IPV6_BASE_LEN 40u
// In one's complement 0xffff and 0 are the same value, so a computed 0 can be sent as 0xffff where
// 0 has a meaning of its own.
#define CSUM_MANGLED_0 ((__sum16)0xffff)

// The tunnel kinds a grown packet's segmentation learns.
#define SKB_GSO_GRE 0x40u
#define SKB_GSO_IPXIP4 0x100u
#define SKB_GSO_IPXIP6 0x200u
#define SKB_GSO_UDP_TUNNEL 0x400u

static inline bool proto_is(__be16 proto, u16 type) { return proto == cpu_to_be16(type); }

/* ---- Common blocks ---- */

// The program's data pointers stored again: every traffic-control form calls it, whatever happened.
static int bpf_try_make_writable(struct sk_buff *skb, unsigned int write_len)
{
	int err = skb_ensure_writable(skb, write_len);

	bpf_compute_data_pointers(skb);
	return err;
}

// A link-layer header in front of data is part of a complete sum while it is there (ingress only).
static void bpf_push_mac_rcsum(struct sk_buff *skb)
{
	if (skb->tc_at_ingress)
		skb_rcsum_inserted(skb, skb_mac_header(skb), skb->mac_len, 0);
}

static void bpf_pull_mac_rcsum(struct sk_buff *skb)
{
	// The counterpart of bpf_push_mac_rcsum; the VLAN helpers call the two in a pair around their
	// change. mac_len is read afresh here, so a header that changed its length in between is taken
	// out at the new one.
	if (skb->tc_at_ingress)
		skb_rcsum_removed(skb, skb_mac_header(skb), skb->mac_len, 0);
}

static void bpf_clear_hash(struct sk_buff *skb)
{
	// With both flags at 0, bpf_get_hash_recalc computes a new hash instead of returning this 0.
	skb->hash = 0;
	skb->sw_hash = 0;
	skb->l4_hash = 0;
}

// Inserts len zero bytes off bytes into the packet; the first off bytes move to the new start.
int bpf_skb_generic_push(struct sk_buff *skb, u32 off, u32 len)
{
	// The bytes that move must be there, and linear, before anything moves.
	if (unlikely(!skb_may_pull(skb, off)))
		return -ENOMEM;
	// The caller must already have made len bytes of private headroom. With off 14 and len 20, the
	// Ethernet header moves from bytes 20-33 to 0-13 of the new data, and bytes 14-33 become the
	// zeroed gap.
	skb_push(skb, len);
	memmove(skb->data, skb->data + len, off);
	memset(skb->data + off, 0, len);
	return 0;
}

int bpf_skb_generic_pop(struct sk_buff *skb, u32 off, u32 len)
{
	if (unlikely(!skb_may_pull(skb, off + len)))
		return -ENOMEM;
	// The bytes are subtracted while they are still there, for the memmove below may overwrite
	// them. off is passed along because a range that starts at an odd position enters the sum with
	// its bytes swapped.
	skb_rcsum_removed(skb, skb->data + off, len, off);
	skb_partial_csum_check(skb);
	memmove(skb->data + len, skb->data, off);
	skb_pull(skb, len);
	return 0;
}

// Header push and pop move the headers in front of the gap; a transport header equal to the network one goes along.
static int bpf_skb_net_hdr_push(struct sk_buff *skb, u32 off, u32 len)
{
	// Compared before the push, since the network offset changes below and the two would no longer
	// match.
	bool move_transport = skb->transport_header == skb->network_header;
	int ret = bpf_skb_generic_push(skb, off, len);

	if (ret)
		return ret;
	if (skb_has_mac_header(skb))
		skb->mac_header = (u16)(skb->mac_header - len);
	// Header offsets count from the buffer's head, so a header that moves 20 bytes towards it
	// loses 20. A transport header behind the gap did not move and keeps its offset.
	skb->network_header = (u16)(skb->network_header - len);
	if (move_transport)
		skb->transport_header = skb->network_header;
	return 0;
}

static int bpf_skb_net_hdr_pop(struct sk_buff *skb, u32 off, u32 len)
{
	bool move_transport = skb->transport_header == skb->network_header;
	int ret = bpf_skb_generic_pop(skb, off, len);

	if (ret)
		return ret;
	if (skb_has_mac_header(skb))
		skb->mac_header = (u16)(skb->mac_header + len);
	// The mirror of the push: the headers in front of the cut move away from the head, so their
	// offsets grow by len.
	skb->network_header = (u16)(skb->network_header + len);
	if (move_transport)
		skb->transport_header = skb->network_header;
	return 0;
}

// A new outer protocol makes the route meaningless, unless it only carries metadata.
static void bpf_skb_change_protocol(struct sk_buff *skb, u16 proto)
{
	struct dst_entry *dst = skb_dst(skb);

	skb->protocol = cpu_to_be16(proto);
	if (dst && !(dst->flags & DST_METADATA))
		skb_dst_drop(skb);
}

static bool skb_is_gso_tcp(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
}

static void skb_reset_csum_unnecessary(struct sk_buff *skb)
{
	if (skb->ip_summed == CSUM_UNNECESSARY) {
		skb->ip_summed = CSUM_NONE;
		// The level counts further verified sums on top of the first, so it means nothing once the
		// packet is marked as unverified.
		skb->csum_level = 0;
	}
}

/* ---- Reading and writing bytes ---- */

int __bpf_skb_load_bytes(const struct sk_buff *skb, u32 offset, void *to, u32 len)
{
	if (unlikely(offset > 0x7fffffff))
		goto err_clear;
	// Bytes in the linear part are copied directly; a range that reaches into the fragments goes
	// through skb_copy_bits. The sum is taken in 64 bits so that a large len cannot wrap past the
	// test.
	if ((u64)offset + len <= skb_headlen(skb)) {
		memcpy(to, skb->data + offset, len);
		return 0;
	}
	if (!skb_copy_bits(skb, (int)offset, to, (int)len))
		return 0;
err_clear:
	// The prototypes let a program pass uninitialised memory here, so a failure has to fill it as
	// well; otherwise the program could read old stack bytes.
	memset(to, 0, len);
	return -EFAULT;
}

BPF_HELPER(bpf_skb_load_bytes)
{
	(void)r5;
	return ERR(__bpf_skb_load_bytes(SKB(r1), (u32)r2, PTR(r3), (u32)r4));
}

static int bpf_skb_load_relative(const struct sk_buff *skb, u32 offset, void *to, u32 len, u64 start_header)
{
	unsigned int start;

	if (unlikely(offset > 0xffff))
		goto err_clear;
	// Start positions are counted from the buffer's head rather than from data, so the link-layer
	// header can be read even after data has moved past it.
	switch (start_header) {
	case BPF_HDR_START_MAC:
		if (unlikely(!skb_has_mac_header(skb)))
			goto err_clear;
		start = skb->mac_header;
		break;
	case BPF_HDR_START_NET:
		start = skb->network_header;
		break;
	default:
		goto err_clear;
	}
	// Linear bytes only: the range must end at or before the tail.
	if ((u64)start + offset + len > (u64)(skb_tail_pointer(skb) - skb->head))
		goto err_clear;
	memcpy(to, skb->head + start + offset, len);
	return 0;
err_clear:
	memset(to, 0, len);
	return -EFAULT;
}

BPF_HELPER(bpf_skb_load_bytes_relative)
{
	return ERR(bpf_skb_load_relative(SKB(r1), (u32)r2, PTR(r3), (u32)r4, r5));
}

// Port-group selection programs see the packet through their own context.
BPF_HELPER(sk_reuseport_load_bytes)
{
	const struct sk_reuseport_kern *ctx = (const struct sk_reuseport_kern *)PTR(r1);

	return ERR(__bpf_skb_load_bytes(ctx->skb, (u32)r2, PTR(r3), (u32)r4));
}

BPF_HELPER(sk_reuseport_load_bytes_relative)
{
	const struct sk_reuseport_kern *ctx = (const struct sk_reuseport_kern *)PTR(r1);

	return ERR(bpf_skb_load_relative(ctx->skb, (u32)r2, PTR(r3), (u32)r4, r5));
}

static int bpf_skb_store(struct sk_buff *skb, u32 offset, const void *from, u32 len, u64 flags, bool tc)
{
	if (unlikely(flags & ~(BPF_F_RECOMPUTE_CSUM | BPF_F_INVALIDATE_HASH)))
		return -EINVAL;
	if (unlikely(offset > 0x7fffffff))
		return -EFAULT;
	if (unlikely(tc ? bpf_try_make_writable(skb, offset + len) : skb_ensure_writable(skb, offset + len)))
		return -EFAULT;
	// Taken only now, because making the range writable may have moved the data.
	u8 *ptr = skb->data + offset;
	// The old bytes leave the sum before they are overwritten, and the new ones enter it after the
	// copy. Without this flag the program has to correct the sums itself, for instance with the
	// replace helpers.
	if (flags & BPF_F_RECOMPUTE_CSUM)
		skb_rcsum_removed(skb, ptr, len, offset);
	memcpy(ptr, from, len);
	if (flags & BPF_F_RECOMPUTE_CSUM) {
		skb_rcsum_inserted(skb, ptr, len, offset);
		skb_partial_csum_check(skb);
	}
	if (flags & BPF_F_INVALIDATE_HASH)
		bpf_clear_hash(skb);
	return 0;
}

int __bpf_skb_store_bytes(struct sk_buff *skb, u32 offset, const void *from, u32 len, u64 flags)
{
	return bpf_skb_store(skb, offset, from, len, flags, false);
}

BPF_HELPER(bpf_skb_store_bytes)
{
	return ERR(bpf_skb_store(SKB(r1), (u32)r2, PTR(r3), (u32)r4, r5, true));
}

// Stream-parser programs keep other things where traffic control keeps the data pointers.
BPF_HELPER(sk_skb_store_bytes)
{
	return ERR(bpf_skb_store(SKB(r1), (u32)r2, PTR(r3), (u32)r4, r5, false));
}

BPF_HELPER(bpf_skb_pull_data)
{
	struct sk_buff *skb = SKB(r1);
	u32 len = (u32)r2;

	(void)r3, (void)r4, (void)r5;
	// A length of 0 asks for the present linear part to become writable, without pulling in more
	// of the packet.
	return ERR(bpf_try_make_writable(skb, len ? len : skb_headlen(skb)));
}

BPF_HELPER(sk_skb_pull_data)
{
	struct sk_buff *skb = SKB(r1);
	u32 len = (u32)r2;

	(void)r3, (void)r4, (void)r5;
	return ERR(skb_ensure_writable(skb, len ? len : skb_headlen(skb)));
}

unsigned long bpf_skb_copy(void *dst_buff, const void *ctx, unsigned long off, unsigned long len)
{
	const struct sk_buff *skb = (const struct sk_buff *)ctx;

	// The return value is the number of bytes not copied: 0 on success, the whole len on failure.
	// bpf_skb_event_output passes this function on as its copy callback.
	if ((u64)off + len <= skb_headlen(skb)) {
		memcpy(dst_buff, skb->data + off, len);
		return 0;
	}
	if (off > 0x7fffffff || len > 0x7fffffff || skb_copy_bits(skb, (int)off, dst_buff, (int)len))
		return len;
	return 0;
}

int bpf_dynptr_from_skb(struct sk_buff *skb, u64 flags, struct bpf_dynptr_kern *ptr)
{
	if (flags) {
		// Even a refused call leaves the dynptr in a defined state, so the program never holds an
		// uninitialised one.
		bpf_dynptr_set_null(ptr);
		return -EINVAL;
	}
	bpf_dynptr_init(ptr, skb, BPF_DYNPTR_TYPE_SKB, 0, skb->len);
	return 0;
}

/* ---- Checksums ---- */

// Offsets of a 16-bit checksum field: within 64 KiB and even.
static int bpf_csum_field(struct sk_buff *skb, u32 offset, __sum16 **ptr)
{
	// The highest offset accepted is 0xfffe, whose field ends at byte 0xffff. Sums are built from
	// 16-bit words, so a checksum field at an odd offset is refused.
	if (unlikely(offset > 0xffff || (offset & 1)))
		return -EFAULT;
	if (unlikely(bpf_try_make_writable(skb, offset + 2)))
		return -EFAULT;
	*ptr = (__sum16 *)(void *)(skb->data + offset);
	return 0;
}

BPF_HELPER(bpf_l3_csum_replace)
{
	struct sk_buff *skb = SKB(r1);
	u64 from = r3, to = r4, flags = r5;
	__sum16 *ptr, sum;

	if (unlikely(flags & ~BPF_F_HDR_FIELD_MASK))
		return ERR(-EINVAL);
	int err = bpf_csum_field(skb, (u32)r2, &ptr);
	if (err)
		return ERR(err);
	// The field is worked on in a local copy, as its address in the packet need not be aligned.
	// The packet is written only after the switch, so a refused size leaves its checksum as it
	// was.
	memcpy(&sum, ptr, sizeof(sum));
	switch (flags & BPF_F_HDR_FIELD_MASK) {
	case 0:
		// Size 0 means that "to" holds a ready difference, such as bpf_csum_diff returns, so there
		// is no old value to give.
		if (unlikely(from != 0))
			return ERR(-EINVAL);
		// The stored field is the complement of the sum, so it is inverted, the difference added,
		// and the result folded and inverted again. A stored 0x1000 with a difference of 1 becomes
		// 0x0fff.
		sum = csum_fold(csum_add((__wsum)to, ~csum_unfold(sum)));
		break;
	case 2:
		csum_replace2(&sum, (__be16)from, (__be16)to);
		break;
	case 4:
		csum_replace4(&sum, (__be32)from, (__be32)to);
		break;
	default:
		return ERR(-EINVAL);
	}
	memcpy(ptr, &sum, sizeof(sum));
	return 0;
}

BPF_HELPER(bpf_l4_csum_replace)
{
	struct sk_buff *skb = SKB(r1);
	u64 from = r3, to = r4, flags = r5;
	bool is_pseudo = flags & BPF_F_PSEUDO_HDR, is_mmzero = flags & BPF_F_MARK_MANGLED_0;
	bool do_mforce = flags & BPF_F_MARK_ENFORCE, is_ipv6 = flags & BPF_F_IPV6;
	__sum16 *ptr, sum;

	// All the flags and the field size lie in the low eight bits; anything above them is refused.
	if (unlikely(flags & ~0xffULL))
		return ERR(-EINVAL);
	int err = bpf_csum_field(skb, (u32)r2, &ptr);
	if (err)
		return ERR(err);
	memcpy(&sum, ptr, sizeof(sum));
	// A zero UDP checksum means "none": it stays so unless the program insists.
	if (is_mmzero && !do_mforce && !sum)
		return 0;
	switch (flags & BPF_F_HDR_FIELD_MASK) {
	case 0:
		if (unlikely(from != 0))
			return ERR(-EINVAL);
		inet_proto_csum_replace_by_diff(&sum, skb, (__wsum)to, is_pseudo, is_ipv6);
		break;
	case 2:
		// The two-byte values are widened with zeros and go through the four-byte form: the zero
		// halves add nothing to the sum.
		inet_proto_csum_replace4(&sum, skb, (__be16)from, (__be16)to, is_pseudo);
		break;
	case 4:
		inet_proto_csum_replace4(&sum, skb, (__be32)from, (__be32)to, is_pseudo);
		break;
	default:
		return ERR(-EINVAL);
	}
	// A sum that comes out as 0 would tell the receiver that there is no checksum, so its equal,
	// 0xffff, is stored instead.
	if (is_mmzero && !sum)
		sum = CSUM_MANGLED_0;
	memcpy(ptr, &sum, sizeof(sum));
	return 0;
}

// One processor, one scratch area; programs run without preemption.
static u32 bpf_csum_diff_scratch[512 / sizeof(u32)];

BPF_HELPER(bpf_csum_diff)
{
	const u8 *from = (const u8 *)PTR(r1), *to = (const u8 *)PTR(r3);
	u32 from_size = (u32)r2, to_size = (u32)r4, i, j = 0, w;
	u64 diff_size = (u64)from_size + to_size;

	// Or-ing the two sizes checks both for a multiple of four at once. Together they must fit into
	// the 512-byte scratch area.
	if (unlikely(((from_size | to_size) & 3) || diff_size > sizeof(bpf_csum_diff_scratch)))
		return ERR(-EINVAL);
	for (i = 0; i < from_size; i += 4) {
		memcpy(&w, from + i, 4);
		// Adding the complement of a word subtracts it in one's complement. For an old word 1 and
		// a new word 3, 0xfffffffe plus 3 gives 2 once the carry is added back. A null buffer
		// comes with size 0, and its loop does not run.
		bpf_csum_diff_scratch[j++] = ~w;
	}
	for (i = 0; i < to_size; i += 4) {
		memcpy(&w, to + i, 4);
		bpf_csum_diff_scratch[j++] = w;
	}
	// r5 seeds the sum, so the result of one call can be fed into the next and differences of
	// several ranges add up.
	return (u32)__csum_partial(bpf_csum_diff_scratch, (int)diff_size, (__wsum)r5);
}

BPF_HELPER(bpf_csum_update)
{
	struct sk_buff *skb = SKB(r1);

	(void)r3, (void)r4, (void)r5;
	// Only a packet with a complete sum has a running value to correct; in the other states the
	// csum storage means something else.
	if (skb->ip_summed != CSUM_COMPLETE)
		return ERR(-ENOTSUPP);
	skb->csum = csum_add(skb->csum, (__wsum)r2);
	return skb->csum;
}

BPF_HELPER(bpf_csum_level)
{
	struct sk_buff *skb = SKB(r1);
	u64 level = r2;

	(void)r3, (void)r4, (void)r5;
	if (unlikely(level >> 32))
		return ERR(-EINVAL);
	// CSUM_UNNECESSARY with level n says that n + 1 nested checksums have been verified. A program
	// that adds or removes a header with a checksum moves the level along with it.
	switch (level) {
	case BPF_CSUM_LEVEL_QUERY:
		return skb->ip_summed == CSUM_UNNECESSARY ? skb->csum_level : ERR(-EACCES);
	case BPF_CSUM_LEVEL_INC:
		skb_incr_checksum_unnecessary(skb);
		break;
	case BPF_CSUM_LEVEL_DEC:
		if (skb->ip_summed == CSUM_UNNECESSARY) {
			// At level 0 a single verified sum is left; taking it away leaves none, so the packet
			// goes back to unverified instead of the level wrapping below zero.
			if (skb->csum_level == 0)
				skb->ip_summed = CSUM_NONE;
			else
				skb->csum_level--;
		}
		break;
	case BPF_CSUM_LEVEL_RESET:
		skb_reset_csum_unnecessary(skb);
		break;
	default:
		return ERR(-EINVAL);
	}
	return 0;
}

/* ---- Growing and shrinking ---- */

static int __bpf_skb_change_head(struct sk_buff *skb, u32 head_room, u64 flags)
{
	u32 new_len = skb->len + head_room;

	// new_len < skb->len catches a sum that wrapped in 32 bits. A GSO packet may exceed the limit,
	// as it is cut into segments before it leaves.
	if (unlikely(flags || new_len < skb->len || (!skb_is_gso(skb) && new_len > BPF_SKB_MAX_LEN)))
		return -EINVAL;
	// Header offsets count from the head in 16 bits: no growth may push them past that.
	if (unlikely((u64)head_room + skb_headroom(skb) + skb_headlen(skb) + 64 > 0xffff))
		return -EINVAL;
	int ret = skb_own_head(skb, head_room);
	if (likely(!ret)) {
		skb_push(skb, head_room);
		memset(skb->data, 0, head_room);
		// The new room becomes part of the link-layer header. For a packet that started at its IP
		// header, a head_room of 14 gives a mac_len of 14, which the program then fills with an
		// Ethernet header.
		skb_reset_mac_header(skb);
		skb->mac_len = (u16)(skb->network_header - skb->mac_header);
	}
	return ret;
}

BPF_HELPER(bpf_skb_change_head)
{
	struct sk_buff *skb = SKB(r1);
	int ret = __bpf_skb_change_head(skb, (u32)r2, r3);

	(void)r4, (void)r5;
	bpf_compute_data_pointers(skb);
	return ERR(ret);
}

BPF_HELPER(sk_skb_change_head)
{
	(void)r4, (void)r5;
	return ERR(__bpf_skb_change_head(SKB(r1), (u32)r2, r3));
}

// The shortest the packet may become: no header the stack already set may be cut.
static u32 bpf_skb_min_len(const struct sk_buff *skb)
{
	int off;

	// The deepest mark is tried first. With 14 bytes of Ethernet and 20 of IPv4, a pending TCP
	// checksum starts at 34 and its field lies 16 further on, so at least 52 bytes must stay for
	// the device to store it.
	if (skb->ip_summed == CSUM_PARTIAL) {
		off = skb_checksum_start_offset(skb) + skb->csum_offset + 2;
		if (off > 0)
			return (u32)off;
	}
	if (skb_has_transport_header(skb)) {
		off = skb_transport_offset(skb);
		if (off > 0)
			return (u32)off;
	}
	off = skb_network_offset(skb);
	return off > 0 ? (u32)off : 0;
}

static int __bpf_skb_change_tail(struct sk_buff *skb, u32 new_len, u64 flags)
{
	if (unlikely(flags || new_len > BPF_SKB_MAX_LEN || new_len < bpf_skb_min_len(skb)))
		return -EINVAL;
	// bpf_skb_min_len looks at the outer headers only and could not keep a cut away from the inner
	// ones.
	if (skb->encapsulation)
		return -ENOTSUPP;
	// The whole packet writable is also the whole packet linear.
	int ret = skb_ensure_writable(skb, skb->len);
	if (ret)
		return ret;
	// The complete sum covers the old length. It is given up rather than corrected, and the stack
	// has to verify the packet anew.
	if (new_len != skb->len && skb->ip_summed == CSUM_COMPLETE)
		skb->ip_summed = CSUM_NONE;
	if (new_len > skb->len) {
		u32 delta = new_len - skb->len;
		// Only the missing part is added: with 100 bytes of tailroom and 300 to append, the buffer
		// grows by 200.
		int room = skb_tailroom(skb);

		if (room < (int)delta && pskb_expand_head(skb, 0, (int)delta - room, GFP_ATOMIC))
			return -ENOMEM;
		skb_put_zero(skb, delta);
	} else if (new_len < skb->len) {
		skb_trim(skb, new_len);
	}
	if (skb_is_gso(skb)) {
		// The segment size and count described the old length, so the packet goes on as a single
		// one.
		skb_shinfo(skb)->gso_size = 0;
		skb_shinfo(skb)->gso_segs = 0;
		skb_shinfo(skb)->gso_type = 0;
	}
	return 0;
}

BPF_HELPER(bpf_skb_change_tail)
{
	struct sk_buff *skb = SKB(r1);
	int ret = __bpf_skb_change_tail(skb, (u32)r2, r3);

	(void)r4, (void)r5;
	bpf_compute_data_pointers(skb);
	return ERR(ret);
}

BPF_HELPER(sk_skb_change_tail)
{
	(void)r4, (void)r5;
	return ERR(__bpf_skb_change_tail(SKB(r1), (u32)r2, r3));
}

#define BPF_F_ADJ_ROOM_DECAP_L3_MASK (BPF_F_ADJ_ROOM_DECAP_L3_IPV4 | BPF_F_ADJ_ROOM_DECAP_L3_IPV6)
#define BPF_F_ADJ_ROOM_ENCAP_L3_MASK (BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L3_IPV6)
// Nine single flags in the low bits, and an eight-bit inner link-layer length that starts at
// BPF_ADJ_ROOM_ENCAP_L2_SHIFT.
#define BPF_F_ADJ_ROOM_MASK (0x1ffULL | (0xffULL << BPF_ADJ_ROOM_ENCAP_L2_SHIFT))

// GSO packets take a size change only where segmentation can follow: TCP, or UDP with its size fixed.
static bool bpf_gso_adjustable(const struct sk_buff *skb, u64 flags)
{
	if (!skb_is_gso(skb) || skb_is_gso_tcp(skb))
		return true;
	// For UDP the segment size marks where one datagram ends and the next begins; changing it
	// would change the messages the receiver gets. For TCP it only divides a byte stream.
	return (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4) && (flags & BPF_F_ADJ_ROOM_FIXED_GSO);
}

static int bpf_skb_net_shrink(struct sk_buff *skb, u32 off, u32 len_diff, u64 flags)
{
	// The encapsulation flags make sense only when growing and are refused here.
	if (unlikely(flags & ~(BPF_F_ADJ_ROOM_FIXED_GSO | BPF_F_ADJ_ROOM_NO_CSUM_RESET | BPF_F_ADJ_ROOM_DECAP_L3_MASK)))
		return -EINVAL;
	if (!bpf_gso_adjustable(skb, flags))
		return -ENOTSUPP;
	// The segment size grows by what the headers lost: it must stay below "segment by fragments".
	if (skb_is_gso(skb) && !(flags & BPF_F_ADJ_ROOM_FIXED_GSO) &&
	    skb_shinfo(skb)->gso_size + len_diff >= SKB_GSO_BY_FRAGS)
		return -ENOTSUPP;
	// Cutting moves bytes inside the head, so the head must not be shared with a clone.
	int ret = skb_unclone(skb, GFP_ATOMIC);
	if (unlikely(ret < 0))
		return ret;
	ret = bpf_skb_net_hdr_pop(skb, off, len_diff);
	if (unlikely(ret < 0))
		return ret;
	// The flag names the family that remains after the cut. The protocol is changed, and the route
	// with it dropped, only when that family differs from the present one.
	if (proto_is(skb->protocol, ETHERTYPE_IPV4) && (flags & BPF_F_ADJ_ROOM_DECAP_L3_IPV6))
		bpf_skb_change_protocol(skb, ETHERTYPE_IPV6);
	else if (proto_is(skb->protocol, ETHERTYPE_IPV6) && (flags & BPF_F_ADJ_ROOM_DECAP_L3_IPV4))
		bpf_skb_change_protocol(skb, ETHERTYPE_IPV4);
	if (skb_is_gso(skb)) {
		struct skb_shared_info *shinfo = skb_shinfo(skb);

		// The room the headers gave up goes to the payload: a segment size of 1400 becomes 1420
		// after a cut of 20, and each segment keeps its length on the wire.
		if (!(flags & BPF_F_ADJ_ROOM_FIXED_GSO))
			shinfo->gso_size = (u16)(shinfo->gso_size + len_diff);
		// The headers were changed by a program, so the mark asks for them to be checked before
		// segmentation, and a count of 0 has the segments counted again.
		shinfo->gso_type |= SKB_GSO_DODGY;
		shinfo->gso_segs = 0;
	}
	return 0;
}

static int bpf_skb_net_grow(struct sk_buff *skb, u32 off, u32 len_diff, u64 flags)
{
	// Only an outer IP flag turns on encapsulation. The GRE, UDP and Ethernet flags are looked at
	// inside that branch and do nothing on their own.
	bool encap = flags & BPF_F_ADJ_ROOM_ENCAP_L3_MASK;
	u16 inner_mac_len = (u16)(flags >> BPF_ADJ_ROOM_ENCAP_L2_SHIFT);
	u16 inner_net = skb->network_header, inner_trans = skb->transport_header;
	unsigned int gso_type = SKB_GSO_DODGY;

	if (!skb_is_gso(skb) && skb->len + len_diff > BPF_SKB_MAX_LEN)
		return -ENOTSUPP;
	if (!bpf_gso_adjustable(skb, flags))
		return -ENOTSUPP;
	// The segment size shrinks by what the headers gained: it must stay above zero.
	if (skb_is_gso(skb) && !(flags & BPF_F_ADJ_ROOM_FIXED_GSO) && skb_shinfo(skb)->gso_size <= len_diff)
		return -ENOTSUPP;
	int ret = skb_own_head(skb, len_diff);
	if (unlikely(ret < 0))
		return ret;
	if (encap) {
		if (!proto_is(skb->protocol, ETHERTYPE_IPV4) && !proto_is(skb->protocol, ETHERTYPE_IPV6))
			return -ENOTSUPP;
		// The outer header has one IP version and at most one of GRE and UDP; an inner Ethernet
		// header needs its full length.
		if (((flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV4) && (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6)) ||
		    ((flags & BPF_F_ADJ_ROOM_ENCAP_L4_GRE) && (flags & BPF_F_ADJ_ROOM_ENCAP_L4_UDP)) ||
		    ((flags & BPF_F_ADJ_ROOM_ENCAP_L2_ETH) && inner_mac_len < ETH_HDR_LEN))
			return -EINVAL;
		if (skb->encapsulation)
			return -EALREADY;
		// The inner link-layer header lies inside the inserted room and cannot be longer than it.
		if (inner_mac_len > len_diff)
			return -EINVAL;
		// UDP and GRE take precedence over the outer IP version: an outer IPv6 header followed by
		// UDP is marked as a UDP tunnel, not as IP in IPv6.
		if (flags & BPF_F_ADJ_ROOM_ENCAP_L4_UDP)
			gso_type |= SKB_GSO_UDP_TUNNEL;
		else if (flags & BPF_F_ADJ_ROOM_ENCAP_L4_GRE)
			gso_type |= SKB_GSO_GRE;
		else if (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6)
			gso_type |= SKB_GSO_IPXIP6;
		else
			gso_type |= SKB_GSO_IPXIP4;
	}
	ret = bpf_skb_net_hdr_push(skb, off, len_diff);
	if (unlikely(ret < 0))
		return ret;
	if (encap) {
		skb->inner_mac_header = (u16)(inner_net - inner_mac_len);
		skb->inner_network_header = inner_net;
		skb->inner_transport_header = inner_trans;
		// Read before the protocol changes further down, while it still names the inner packet. An
		// inner Ethernet frame is announced as bridged Ethernet instead.
		skb->inner_protocol = (flags & BPF_F_ADJ_ROOM_ENCAP_L2_ETH) ? cpu_to_be16(ETHERTYPE_TEB) : skb->protocol;
		skb->inner_protocol_type = 0;
		skb->encapsulation = 1;
		skb_set_network_header(skb, skb->mac_len);
		// The outer transport header follows an outer IP header without options: behind 14 bytes
		// of Ethernet it starts at 34 for IPv4 and at 54 for IPv6.
		if (flags & (BPF_F_ADJ_ROOM_ENCAP_L4_GRE | BPF_F_ADJ_ROOM_ENCAP_L4_UDP))
			skb_set_transport_header(skb, skb->mac_len + ((flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6) ?
									      IPV6_BASE_LEN : IPV4_BASE_LEN));
		if (proto_is(skb->protocol, ETHERTYPE_IPV4) && (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6))
			bpf_skb_change_protocol(skb, ETHERTYPE_IPV6);
		else if (proto_is(skb->protocol, ETHERTYPE_IPV6) && (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV4))
			bpf_skb_change_protocol(skb, ETHERTYPE_IPV4);
	}
	if (skb_is_gso(skb)) {
		struct skb_shared_info *shinfo = skb_shinfo(skb);

		if (!(flags & BPF_F_ADJ_ROOM_FIXED_GSO)) {
			// The payload of each segment makes room for the new headers: 1448 minus 50 gives
			// 1398. The test at the top made sure the result stays above 0.
			shinfo->gso_size = (u16)(shinfo->gso_size - len_diff);
			// The packets on a fragment list are still cut to the old segment size, so they are
			// merged into one linear buffer for the new one.
			if (skb_has_frag_list(skb) && skb_linearise(skb))
				return -ENOMEM;
			// Linearising moves the head, and the shared info with it.
			shinfo = skb_shinfo(skb);
		}
		shinfo->gso_type |= gso_type;
		shinfo->gso_segs = 0;
	}
	return 0;
}

BPF_HELPER(bpf_skb_adjust_room)
{
	struct sk_buff *skb = SKB(r1);
	s32 len_diff = (s32)r2;
	// Negating as unsigned is also defined for the most negative value. The limit test below then
	// allows changes of at most 4095 bytes either way.
	u32 mode = (u32)r3, len_diff_abs = len_diff < 0 ? 0u - (u32)len_diff : (u32)len_diff;
	u64 flags = r4;
	bool v4 = proto_is(skb->protocol, ETHERTYPE_IPV4);
	u32 base = v4 ? IPV4_BASE_LEN : IPV6_BASE_LEN, len_min = base, off;
	int ret;

	(void)r5;
	if (unlikely(flags & ~BPF_F_ADJ_ROOM_MASK))
		return ERR(-EINVAL);
	if (unlikely(len_diff_abs > 0xfff))
		return ERR(-EFAULT);
	if (!v4 && !proto_is(skb->protocol, ETHERTYPE_IPV6))
		return ERR(-ENOTSUPP);
	off = skb->mac_len;
	// For IPv4 behind 14 bytes of Ethernet, NET mode puts the gap at 34, behind the base IP
	// header, and MAC mode at 14, in front of it. IP options are not counted.
	switch (mode) {
	case BPF_ADJ_ROOM_NET:
		off += base;
		break;
	case BPF_ADJ_ROOM_MAC:
		break;
	default:
		return ERR(-ENOTSUPP);
	}
	if (flags & BPF_F_ADJ_ROOM_DECAP_L3_MASK) {
		if (len_diff >= 0)
			return ERR(-EINVAL);
		// What must remain is a base header of the family that comes out of the decapsulation, not
		// of the present one. Naming both families ends in the default case.
		switch (flags & BPF_F_ADJ_ROOM_DECAP_L3_MASK) {
		case BPF_F_ADJ_ROOM_DECAP_L3_IPV4:
			len_min = IPV4_BASE_LEN;
			break;
		case BPF_F_ADJ_ROOM_DECAP_L3_IPV6:
			len_min = IPV6_BASE_LEN;
			break;
		default:
			return ERR(-EINVAL);
		}
	}
	if (len_diff < 0) {
		// Counted from the network header on. With 60 bytes there and a minimum of 20, a cut of 40
		// is the largest allowed; 41 would leave 19 and is refused.
		int l = (int)skb->len - skb_network_offset(skb);
		u32 len_cur = l > 0 ? (u32)l : 0;

		if (len_diff_abs >= len_cur || len_cur - len_diff_abs < len_min)
			ret = -ENOTSUPP;
		else
			ret = bpf_skb_net_shrink(skb, off, len_diff_abs, flags);
	} else {
		ret = bpf_skb_net_grow(skb, off, len_diff_abs, flags);
	}
	// A "verified" mark belonged to the packet as it was, so it is dropped unless the program
	// vouches for it with the flag.
	if (!ret && !(flags & BPF_F_ADJ_ROOM_NO_CSUM_RESET))
		skb_reset_csum_unnecessary(skb);
	// Done after a failure too: growing may have given the packet a new head before a later check
	// refused it.
	bpf_compute_data_pointers(skb);
	return ERR(ret);
}

BPF_HELPER(sk_skb_adjust_room)
{
	struct sk_buff *skb = SKB(r1);
	s32 len_diff = (s32)r2;
	u32 len_diff_abs = len_diff < 0 ? 0u - (u32)len_diff : (u32)len_diff;

	(void)r5;
	// The stream-parser form takes no flags and only mode 0.
	if (unlikely(r3 || r4))
		return ERR(-EINVAL);
	if (unlikely(len_diff_abs > 0xfff))
		return ERR(-EFAULT);
	if (len_diff >= 0) {
		int ret = skb_own_head(skb, len_diff_abs);

		if (unlikely(ret < 0))
			return ERR(ret);
		// Here the room is made or cut at the very front of the data, not behind a header as in
		// bpf_skb_adjust_room. skb_push returns the new start, which is where the zeroes go.
		memset(skb_push(skb, len_diff_abs), 0, len_diff_abs);
	} else {
		if (unlikely(!skb_may_pull(skb, len_diff_abs)))
			return ERR(-ENOMEM);
		skb_pull(skb, len_diff_abs);
	}
	return 0;
}

/* ---- Protocol, type and VLAN changes ---- */

// 20 bytes more or less between the link-layer and the network header; TCP segmentation follows the family.
static int bpf_skb_proto_xlat(struct sk_buff *skb, bool to_ipv6)
{
	unsigned int from = to_ipv6 ? SKB_GSO_TCPV4 : SKB_GSO_TCPV6, to = to_ipv6 ? SKB_GSO_TCPV6 : SKB_GSO_TCPV4;
	// Growing needs 20 bytes of headroom as well as a private head; shrinking only needs the head
	// to be private. The 20 bytes are the difference between the two base headers, 40 and 20.
	int ret = to_ipv6 ? skb_own_head(skb, IPV4_BASE_LEN) : skb_unclone(skb, GFP_ATOMIC);

	if (unlikely(ret < 0))
		return ret;
	// The gap opens or closes right behind the link-layer header. The bytes of the IP header are
	// not translated: writing the new one is left to the program.
	ret = to_ipv6 ? bpf_skb_net_hdr_push(skb, skb->mac_len, IPV4_BASE_LEN)
		      : bpf_skb_net_hdr_pop(skb, skb->mac_len, IPV4_BASE_LEN);
	if (unlikely(ret < 0))
		return ret;
	if (skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & from)) {
		skb_shinfo(skb)->gso_type &= ~from;
		skb_shinfo(skb)->gso_type |= to;
	}
	return 0;
}

BPF_HELPER(bpf_skb_change_proto)
{
	struct sk_buff *skb = SKB(r1);
	__be16 proto = (__be16)r2;
	// Stays so for a pair of protocols that is neither IPv4 to IPv6 nor the reverse, including a
	// change to the same protocol.
	int ret = -ENOTSUPP;

	(void)r4, (void)r5;
	if (unlikely(r3))
		ret = -EINVAL;
	else if (proto_is(skb->protocol, ETHERTYPE_IPV4) && proto_is(proto, ETHERTYPE_IPV6))
		ret = bpf_skb_proto_xlat(skb, true);
	else if (proto_is(skb->protocol, ETHERTYPE_IPV6) && proto_is(proto, ETHERTYPE_IPV4))
		ret = bpf_skb_proto_xlat(skb, false);
	if (!ret) {
		// Only after the bytes have moved. The route and the hash were found for the old
		// addresses, so neither outlives the change of family.
		bpf_skb_change_protocol(skb, be16_to_cpu(proto));
		bpf_clear_hash(skb);
	}
	bpf_compute_data_pointers(skb);
	return ERR(ret);
}

BPF_HELPER(bpf_skb_change_type)
{
	struct sk_buff *skb = SKB(r1);

	(void)r3, (void)r4, (void)r5;
	// Both the old and the new type must be among the ordinary ones up to OTHERHOST, so types the
	// stack uses internally can be neither overwritten nor set.
	if (unlikely(skb->pkt_type > PKT_TYPE_OTHERHOST || r2 > PKT_TYPE_OTHERHOST))
		return ERR(-EINVAL);
	skb->pkt_type = (u8)r2;
	return 0;
}

BPF_HELPER(bpf_skb_vlan_push)
{
	struct sk_buff *skb = SKB(r1);
	__be16 proto = (__be16)r2;

	(void)r4, (void)r5;
	// Anything that is not a VLAN protocol, 0 included, means the usual 802.1Q tag.
	if (!ethertype_is_vlan(proto))
		proto = cpu_to_be16(ETHERTYPE_8021Q);
	// A tag goes into or comes out of the link-layer header, so a complete sum must cover that
	// header while skb_vlan_push corrects it. The pull afterwards restores the ingress rule that
	// the sum starts behind it.
	bpf_push_mac_rcsum(skb);
	int ret = skb_vlan_push(skb, proto, (u16)r3);
	bpf_pull_mac_rcsum(skb);
	bpf_compute_data_pointers(skb);
	return ERR(ret);
}

BPF_HELPER(bpf_skb_vlan_pop)
{
	struct sk_buff *skb = SKB(r1);

	(void)r2, (void)r3, (void)r4, (void)r5;
	bpf_push_mac_rcsum(skb);
	int ret = skb_vlan_pop(skb);
	bpf_pull_mac_rcsum(skb);
	bpf_compute_data_pointers(skb);
	return ERR(ret);
}

// The protocol under at most seven VLAN headers, or 0 when it cannot be told.
static __be16 bpf_skb_inner_protocol(const struct sk_buff *skb)
{
	__be16 type = skb->protocol;
	int parse_depth = 7;
	u32 depth = skb->mac_len;

	if (!ethertype_is_vlan(type))
		return type;
	// mac_len includes the outermost tag. With 18, the walk starts at 14: bytes 14-15 are the tag
	// and 16-17 the next protocol. Without a known length a plain Ethernet header is assumed.
	if (depth) {
		if (depth < VLAN_HDR_LEN)
			return 0;
		depth -= VLAN_HDR_LEN;
	} else {
		depth = ETH_HDR_LEN;
	}
	do {
		u8 hdr[VLAN_HDR_LEN];

		if (skb_copy_bits(skb, (int)depth, hdr, VLAN_HDR_LEN))
			return 0;
		memcpy(&type, hdr + 2, sizeof(type));
		depth += VLAN_HDR_LEN;
	} while (ethertype_is_vlan(type) && --parse_depth > 0);
	// Still a VLAN type after seven headers: the walk gave up, and the caller gets 0 and leaves
	// the packet alone.
	return ethertype_is_vlan(type) ? 0 : type;
}

// The IP header, when it lies whole in the linear part and may be written.
static u8 *bpf_ecn_header(struct sk_buff *skb, u32 len)
{
	u8 *hdr = skb_network_header(skb);

	if (hdr < skb->data || hdr + len > skb_tail_pointer(skb))
		return nullptr;
	if (skb_cloned(skb) && skb_ensure_writable(skb, (unsigned int)skb_network_offset(skb) + len))
		return nullptr;
	// Read again, since making a cloned packet writable may have moved the header.
	return skb_network_header(skb);
}

BPF_HELPER(bpf_skb_ecn_set_ce)
{
	struct sk_buff *skb = SKB(r1);
	__be16 proto = bpf_skb_inner_protocol(skb);
	u8 *hdr;

	(void)r2, (void)r3, (void)r4, (void)r5;
	if (proto_is(proto, ETHERTYPE_IPV4)) {
		if (!(hdr = bpf_ecn_header(skb, IPV4_BASE_LEN)))
			return 0;
		// The two low bits of the TOS byte: 0 says the sender does not take congestion marks, so
		// the packet must not be marked. 3 is the mark itself, which counts as success without a
		// write.
		u8 ecn = hdr[1] & 3;
		if (ecn == 0)
			return 0;
		if (ecn != 3) {
			__be16 old_word, new_word;
			__sum16 check;

			memcpy(&old_word, hdr, 2);
			hdr[1] |= 3;
			memcpy(&new_word, hdr, 2);
			memcpy(&check, hdr + 10, 2);
			// The header's own checksum follows the change: going from 2 to 3 raises the word by 1
			// and lowers the checksum by 1. The two cancel out in a complete sum over the packet,
			// so skb->csum stays as it is.
			csum_replace2(&check, old_word, new_word);
			memcpy(hdr + 10, &check, 2);
		}
		return 1;
	}
	if (proto_is(proto, ETHERTYPE_IPV6)) {
		if (!(hdr = bpf_ecn_header(skb, IPV6_BASE_LEN)))
			return 0;
		__be32 old_word, new_word;

		memcpy(&old_word, hdr, 4);
		if (!(be32_to_cpu(old_word) & (3u << 20)))
			return 0;
		// In the first IPv6 word the two congestion bits are bits 20 and 21.
		new_word = old_word | cpu_to_be32(3u << 20);
		memcpy(hdr, &new_word, 4);
		// IPv6 has no header checksum to balance the change, so a complete sum has to be corrected
		// here.
		if (skb->ip_summed == CSUM_COMPLETE)
			skb->csum = csum_add(csum_sub(skb->csum, old_word), new_word);
		return 1;
	}
	return 0;
}

/* ---- Hashes and routes ---- */

BPF_HELPER(bpf_set_hash)
{
	struct sk_buff *skb = SKB(r1);

	(void)r3, (void)r4, (void)r5;
	skb->hash = (u32)r2;
	// Both marks make the value stand as a flow hash, so bpf_get_hash_recalc returns it without
	// computing its own.
	skb->sw_hash = 1;
	skb->l4_hash = 1;
	return 0;
}

BPF_HELPER(bpf_set_hash_invalid)
{
	(void)r2, (void)r3, (void)r4, (void)r5;
	bpf_clear_hash(SKB(r1));
	return 0;
}

BPF_HELPER(bpf_get_hash_recalc)
{
	struct sk_buff *skb = SKB(r1);

	(void)r2, (void)r3, (void)r4, (void)r5;
	// A hash that carries neither mark, such as one just cleared, is computed anew.
	if (!skb->l4_hash && !skb->sw_hash)
		__skb_get_hash(skb);
	return skb->hash;
}

BPF_HELPER(bpf_get_route_realm)
{
	const struct dst_entry *dst = skb_dst(SKB(r1));

	(void)r2, (void)r3, (void)r4, (void)r5;
	return dst ? dst->class_id : 0;
}

/* ---- The packet's socket and control groups ---- */

// The full socket of the packet: a request socket stands for its listener.
static struct sock *bpf_skb_full_sk(const struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	// During a handshake the packet may point to a small request socket without control-group
	// data.
	if (sk && sk->skc_state == SK_ST_NEW_SYN_RECV)
		sk = inet_reqsk(sk)->rsk_listener;
	// A time-wait socket, too, is shorter than a full one; reading the fields of struct sock from
	// it would go past its end.
	return sk && sk_fullsock(sk) ? sk : nullptr;
}

static struct cgroup *bpf_sk_cgroup(const struct sock *sk) { return sk->sk_cgrp_data.cgroup.cgroup; }
static u64 bpf_cgroup_id(const struct cgroup *cgrp) { return cgrp && cgrp->kn ? cgrp->kn->id : 0; }

static u32 bpf_task_classid(void)
{
	// The state found through the current task stays valid only inside this section, so the class
	// is copied out before it ends.
	rcu_read_lock();
	struct cgroup_cls_state *cs = task_cls_state(current);
	u32 classid = cs ? READ_ONCE(cs->classid) : 0;
	rcu_read_unlock();
	return classid;
}

BPF_HELPER(bpf_skb_under_cgroup)
{
	struct sock *sk = bpf_skb_full_sk(SKB(r1));
	struct bpf_map *map = (struct bpf_map *)PTR(r2);
	u32 idx = (u32)r3;

	(void)r4, (void)r5;
	if (unlikely(!sk))
		return ERR(-ENOENT);
	// The index comes from the program and has to be checked against the map's size before the
	// array is read.
	if (unlikely(idx >= map->max_entries))
		return ERR(-E2BIG);
	struct cgroup *cgrp = (struct cgroup *)READ_ONCE(container_of(map, struct bpf_array, map)->ptrs[idx]);
	// A slot that holds no control group yet is told apart from a wrong index, so the program can
	// try again later.
	if (unlikely(!cgrp))
		return ERR(-EAGAIN);
	struct cgroup *own = bpf_sk_cgroup(sk);
	// A control group counts as its own descendant, so a socket directly in the map's group gives
	// 1.
	return own && cgroup_is_descendant(own, cgrp);
}

// In softirq service the current task has nothing to do with the packet: its socket speaks instead.
BPF_HELPER(bpf_skb_get_cgroup_classid)
{
	(void)r2, (void)r3, (void)r4, (void)r5;
	if (in_serving_softirq()) {
		struct sock *sk = bpf_skb_full_sk(SKB(r1));

		return sk ? sock_cgroup_classid(&sk->sk_cgrp_data) : 0;
	}
	return bpf_task_classid();
}

BPF_HELPER(bpf_get_cgroup_classid_curr)
{
	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	// Unlike bpf_skb_get_cgroup_classid, this form asks the current task even in softirq service.
	return bpf_task_classid();
}

BPF_HELPER(bpf_skb_cgroup_classid)
{
	struct sock *sk = bpf_skb_full_sk(SKB(r1));

	(void)r2, (void)r3, (void)r4, (void)r5;
	return sk ? sock_cgroup_classid(&sk->sk_cgrp_data) : 0;
}

BPF_HELPER(bpf_skb_cgroup_id)
{
	struct sock *sk = bpf_skb_full_sk(SKB(r1));

	(void)r2, (void)r3, (void)r4, (void)r5;
	return sk ? bpf_cgroup_id(bpf_sk_cgroup(sk)) : 0;
}

BPF_HELPER(bpf_skb_ancestor_cgroup_id)
{
	struct sock *sk = bpf_skb_full_sk(SKB(r1));
	int level = (int)r2;

	(void)r3, (void)r4, (void)r5;
	struct cgroup *cgrp = sk ? bpf_sk_cgroup(sk) : nullptr;
	// A group at level 2 has ancestors 0, 1 and, at 2, itself. Level 3 and negative levels give 0
	// instead of reading outside the array.
	if (!cgrp || level < 0 || level > cgrp->level)
		return 0;
	return bpf_cgroup_id(cgrp->ancestors[level]);
}

/* ---- Timestamps, IPsec state, flow-dissector loads, encapsulation, events ---- */

BPF_HELPER(bpf_skb_set_tstamp)
{
	struct sk_buff *skb = SKB(r1);
	u64 tstamp = r2;

	(void)r4, (void)r5;
	if (!proto_is(skb->protocol, ETHERTYPE_IPV4) && !proto_is(skb->protocol, ETHERTYPE_IPV6))
		return ERR(-EOPNOTSUPP);
	// Time and type must agree: a monotonic delivery time may not be 0, and an unspecified one
	// must be. That keeps mono_delivery_time from being set without a time.
	switch (r3) {
	case BPF_SKB_TSTAMP_DELIVERY_MONO:
		if (!tstamp)
			return ERR(-EINVAL);
		skb->tstamp = (s64)tstamp;
		skb->mono_delivery_time = 1;
		break;
	case BPF_SKB_TSTAMP_UNSPEC:
		if (tstamp)
			return ERR(-EINVAL);
		skb->tstamp = 0;
		skb->mono_delivery_time = 0;
		break;
	default:
		return ERR(-EINVAL);
	}
	return 0;
}

BPF_HELPER(bpf_skb_get_xfrm_state)
{
	const struct sk_buff *skb = SKB(r1);
	u32 index = (u32)r2, size = (u32)r4;
	struct bpf_xfrm_state *to = (struct bpf_xfrm_state *)PTR(r3);
	const struct sec_path *sp = skb_sec_path(skb);

	// index counts the transforms the packet has gone through: with sp->len 2, only 0 and 1 are
	// accepted. The buffer is cleared by the size the program gave, which is also right when that
	// is the wrong one.
	if (unlikely(!sp || r5 || size != sizeof(*to) || index >= (u32)sp->len)) {
		memset(to, 0, size);
		return ERR(-EINVAL);
	}
	const struct xfrm_state *x = sp->xvec[index];
	to->reqid = x->props.reqid;
	to->spi = x->id.spi;
	to->family = x->props.family;
	to->ext = 0;
	// The whole address field is cleared first, so that an IPv4 address leaves no stale bytes
	// behind it.
	memset(to->remote_ipv6, 0, sizeof(to->remote_ipv6));
	if (to->family == AF_INET6)
		memcpy(to->remote_ipv6, x->props.saddr.a6, sizeof(to->remote_ipv6));
	else
		to->remote_ipv4 = x->props.saddr.a4;
	return 0;
}

BPF_HELPER(bpf_flow_dissector_load_bytes)
{
	const struct bpf_flow_dissector *ctx = (const struct bpf_flow_dissector *)PTR(r1);
	u32 offset = (u32)r2, len = (u32)r4;
	void *to = PTR(r3);

	(void)r5;
	// A dissection of a bare header buffer has no packet to read beyond it.
	if (unlikely(offset > 0xffff || !ctx->skb))
		goto err_clear;
	if (!__bpf_skb_load_bytes(ctx->skb, offset, to, len))
		return 0;
err_clear:
	memset(to, 0, len);
	return ERR(-EFAULT);
}

// No encapsulation can be pushed on the transmit side.
BPF_HELPER(bpf_lwt_xmit_push_encap)
{
	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	return ERR(-EINVAL);
}

BPF_HELPER(bpf_skb_event_output)
{
	struct sk_buff *skb = SKB(r1);
	// The part above BPF_F_CTXLEN_SHIFT says how many packet bytes to append to the event; the
	// rest of the flags is left for bpf_event_output to judge.
	u64 flags = r3, skb_size = flags >> BPF_F_CTXLEN_SHIFT;

	if (unlikely(skb_size > BPF_F_CTXLEN_MAX))
		return ERR(-EINVAL);
	// Checked up front, so that bpf_skb_copy is not asked for bytes beyond the end of the packet.
	if (unlikely(skb_size > skb->len))
		return ERR(-EFAULT);
	return bpf_event_output((struct bpf_map *)PTR(r2), flags, PTR(r4), r5, skb, skb_size, (void *)bpf_skb_copy);
}

/* ---- Prototypes ---- */

static constexpr u32 F_MAYBE_NULL = PTR_MAYBE_NULL, F_RDONLY = MEM_RDONLY, F_UNINIT = MEM_UNINIT;
#define MEM_RO (ARG_PTR_TO_MEM | F_RDONLY)
// Output buffers may be uninitialised when the program passes them, which is why the load helpers
// fill them on failure too.
#define MEM_WR (ARG_PTR_TO_MEM | F_UNINIT | ARG_MEM_WRITE)
#define MEM_RO_OR_NULL (ARG_PTR_TO_MEM | F_RDONLY | F_MAYBE_NULL)

// An argument type of 0 marks an unused argument. pkt says whether a program may pass pointers
// straight into the packet.
#define SKB_PROTO(fn, pkt, a1, a2, a3, a4, a5)                                                               \
	const struct bpf_func_proto fn##_proto = {                                                           \
		.func = fn, .pkt_access = (pkt), .might_sleep = false, .ret_type = RET_INTEGER,              \
		.arg1_type = (a1), .arg2_type = (a2), .arg3_type = (a3), .arg4_type = (a4), .arg5_type = (a5), \
		.arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr, .arg4_btf_id = nullptr, \
		.arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,                           \
	}

SKB_PROTO(bpf_skb_load_bytes, false, ARG_PTR_TO_CTX, ARG_ANYTHING, MEM_WR, ARG_CONST_SIZE, 0);
SKB_PROTO(bpf_skb_load_bytes_relative, false, ARG_PTR_TO_CTX, ARG_ANYTHING, MEM_WR, ARG_CONST_SIZE, ARG_ANYTHING);
SKB_PROTO(sk_reuseport_load_bytes, false, ARG_PTR_TO_CTX, ARG_ANYTHING, MEM_WR, ARG_CONST_SIZE, 0);
SKB_PROTO(sk_reuseport_load_bytes_relative, false, ARG_PTR_TO_CTX, ARG_ANYTHING, MEM_WR, ARG_CONST_SIZE,
	  ARG_ANYTHING);
SKB_PROTO(bpf_skb_store_bytes, false, ARG_PTR_TO_CTX, ARG_ANYTHING, MEM_RO, ARG_CONST_SIZE, ARG_ANYTHING);
SKB_PROTO(sk_skb_store_bytes, false, ARG_PTR_TO_CTX, ARG_ANYTHING, MEM_RO, ARG_CONST_SIZE, ARG_ANYTHING);
SKB_PROTO(bpf_skb_pull_data, false, ARG_PTR_TO_CTX, ARG_ANYTHING, 0, 0, 0);
SKB_PROTO(sk_skb_pull_data, false, ARG_PTR_TO_CTX, ARG_ANYTHING, 0, 0, 0);
SKB_PROTO(bpf_l3_csum_replace, false, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING);
SKB_PROTO(bpf_l4_csum_replace, false, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING);
// The one helper here that accepts direct packet pointers: it only reads its buffers and moves no
// packet data. Each buffer may be null together with a size of 0, for a pure addition or removal.
SKB_PROTO(bpf_csum_diff, true, MEM_RO_OR_NULL, ARG_CONST_SIZE_OR_ZERO, MEM_RO_OR_NULL, ARG_CONST_SIZE_OR_ZERO,
	  ARG_ANYTHING);
SKB_PROTO(bpf_csum_update, false, ARG_PTR_TO_CTX, ARG_ANYTHING, 0, 0, 0);
SKB_PROTO(bpf_csum_level, false, ARG_PTR_TO_CTX, ARG_ANYTHING, 0, 0, 0);
SKB_PROTO(bpf_skb_change_head, false, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, 0, 0);
SKB_PROTO(sk_skb_change_head, false, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, 0, 0);
SKB_PROTO(bpf_skb_change_tail, false, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, 0, 0);
SKB_PROTO(sk_skb_change_tail, false, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, 0, 0);
SKB_PROTO(bpf_skb_adjust_room, false, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING, 0);
SKB_PROTO(sk_skb_adjust_room, false, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING, 0);
SKB_PROTO(bpf_skb_change_proto, false, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, 0, 0);
SKB_PROTO(bpf_skb_change_type, false, ARG_PTR_TO_CTX, ARG_ANYTHING, 0, 0, 0);
SKB_PROTO(bpf_skb_vlan_push, false, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, 0, 0);
SKB_PROTO(bpf_skb_vlan_pop, false, ARG_PTR_TO_CTX, 0, 0, 0, 0);
SKB_PROTO(bpf_skb_ecn_set_ce, false, ARG_PTR_TO_CTX, 0, 0, 0, 0);
SKB_PROTO(bpf_set_hash, false, ARG_PTR_TO_CTX, ARG_ANYTHING, 0, 0, 0);
SKB_PROTO(bpf_set_hash_invalid, false, ARG_PTR_TO_CTX, 0, 0, 0, 0);
SKB_PROTO(bpf_get_hash_recalc, false, ARG_PTR_TO_CTX, 0, 0, 0, 0);
SKB_PROTO(bpf_get_route_realm, false, ARG_PTR_TO_CTX, 0, 0, 0, 0);
SKB_PROTO(bpf_skb_under_cgroup, false, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING, 0, 0);
SKB_PROTO(bpf_skb_get_cgroup_classid, false, ARG_PTR_TO_CTX, 0, 0, 0, 0);
SKB_PROTO(bpf_get_cgroup_classid_curr, false, 0, 0, 0, 0, 0);
SKB_PROTO(bpf_skb_cgroup_classid, false, ARG_PTR_TO_CTX, 0, 0, 0, 0);
SKB_PROTO(bpf_skb_cgroup_id, false, ARG_PTR_TO_CTX, 0, 0, 0, 0);
SKB_PROTO(bpf_skb_ancestor_cgroup_id, false, ARG_PTR_TO_CTX, ARG_ANYTHING, 0, 0, 0);
SKB_PROTO(bpf_skb_set_tstamp, false, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, 0, 0);
SKB_PROTO(bpf_skb_get_xfrm_state, false, ARG_PTR_TO_CTX, ARG_ANYTHING, MEM_WR, ARG_CONST_SIZE, ARG_ANYTHING);
SKB_PROTO(bpf_flow_dissector_load_bytes, false, ARG_PTR_TO_CTX, ARG_ANYTHING, MEM_WR, ARG_CONST_SIZE, 0);
SKB_PROTO(bpf_lwt_xmit_push_encap, false, ARG_PTR_TO_CTX, ARG_ANYTHING, MEM_RO, ARG_CONST_SIZE, 0);
SKB_PROTO(bpf_skb_event_output, false, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING, MEM_RO,
	  ARG_CONST_SIZE_OR_ZERO);
