// XDP programs: their context, the helpers that reshape a received buffer
// and copy bytes across its fragments, the redirect requests and the core
// that turns a requested redirect into a queued frame, and the XDP core's
// kernel functions.
#include <net/filter_xdp.h>
#include <net/xdp_maps.h>
#include <net/xdp.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/filter.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <zelvo/jump_label.h>
#include <uapi/if.h>
#include <uapi/filter.h>
#include <uapi/bpf_ctx.h>

// Carries a received buffer from the program's first look at it to the device or CPU queue it
// leaves by. The access check and the load rewriting give programs a view of struct xdp_buff, the
// helpers move its data, meta and end pointers, and fragments are reached through the shared
// information behind the linear part. A redirect takes two steps that share bpf_redirect_info: a
// helper records the target while the program runs, then xdp_do_redirect reads and clears that
// record, builds a frame inside the buffer's own headroom and queues it. xdp_do_flush has to
// follow a run of redirects.
#define PTR(x) ((void *)(unsigned long)(x))

static_assert(offsetof(struct xdp_txq_info, dev) == 0);

/* ---- Context ---- */

bool xdp_is_valid_access(int off, int size, int type, const struct bpf_prog *prog, struct bpf_insn_access_aux *info)
{
	// Only whole, aligned 32-bit fields pass: offset 6 with size 4 leaves remainder 2 and is
	// refused, and so are one- and two-byte reads.
	if (off < 0 || off >= (int)sizeof(struct xdp_md) || off % size || size != (int)sizeof(u32))
		return false;
	// Only programs attached to a devmap entry run with a transmit device, so for others the load
	// chain through tx_queue must not be generated.
	if (prog->expected_attach_type != BPF_XDP_DEVMAP && off == (int)offsetof(struct xdp_md, egress_ifindex))
		return false;
	if (type == BPF_WRITE) {
		// An offloaded program may steer the frame to another queue of its device.
		return bpf_prog_is_dev_bound(prog->aux) && prog->aux->offload_requested &&
		       off == (int)offsetof(struct xdp_md, rx_queue_index);
	}
	// These register types let the verifier hold packet accesses to the data_end bound. The
	// remaining fields keep the type the caller set and read as plain numbers.
	switch (off) {
	case offsetof(struct xdp_md, data):
		info->reg_type = PTR_TO_PACKET;
		break;
	case offsetof(struct xdp_md, data_meta):
		info->reg_type = PTR_TO_PACKET_META;
		break;
	case offsetof(struct xdp_md, data_end):
		info->reg_type = PTR_TO_PACKET_END;
		break;
	}
	return true;
}

// Builds a four-byte load of dst from src + off. The register byte holds dst in the high half and
// src in the low half, so dst 2 and src 1 give 0x21.
static constexpr struct bpf_insn ldx_w(u8 dst, u8 src, s16 off)
{
	return {(u8)(BPF_LDX | BPF_MEM | BPF_W), (u8)((dst << 4) | (src & 0xf)), off, 0};
}

// Replaces one load from struct xdp_md by one to three loads from the real records and returns how
// many were written to insn_buf. An offset without a case yields 0.
u32 xdp_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *prog,
			   u32 *target_size)
{
	(void)type, (void)prog, (void)target_size;
	struct bpf_insn *insn = insn_buf;
	u8 dst = si->dst_reg(), src = si->src_reg();

	// Every field is a word of the buffer or of a record it points to; the
	// records always exist, so the chains load without null tests.
	switch ((s16)si->off) {
	case offsetof(struct xdp_md, data):
		*insn++ = ldx_w(dst, src, offsetof(struct xdp_buff, data));
		break;
	case offsetof(struct xdp_md, data_meta):
		*insn++ = ldx_w(dst, src, offsetof(struct xdp_buff, meta));
		break;
	case offsetof(struct xdp_md, data_end):
		*insn++ = ldx_w(dst, src, offsetof(struct xdp_buff, end));
		break;
	// Each step loads the next pointer into dst and the last one loads the value. Only dst is
	// written, so no spare register is needed, and the chain still works when dst and src are the
	// same register because src is read just once, first.
	case offsetof(struct xdp_md, ingress_ifindex):
		*insn++ = ldx_w(dst, src, offsetof(struct xdp_buff, rx_queue));
		*insn++ = ldx_w(dst, dst, offsetof(struct xdp_rxq_info, device));
		*insn++ = ldx_w(dst, dst, offsetof(struct net_device, ifindex));
		break;
	case offsetof(struct xdp_md, rx_queue_index):
		*insn++ = ldx_w(dst, src, offsetof(struct xdp_buff, rx_queue));
		*insn++ = ldx_w(dst, dst, offsetof(struct xdp_rxq_info, queue));
		break;
	case offsetof(struct xdp_md, egress_ifindex):
		*insn++ = ldx_w(dst, src, offsetof(struct xdp_buff, tx_queue));
		*insn++ = ldx_w(dst, dst, offsetof(struct xdp_txq_info, dev));
		*insn++ = ldx_w(dst, dst, offsetof(struct net_device, ifindex));
		break;
	}
	return (u32)(insn - insn_buf);
}

/* ---- Head and metadata ---- */

static unsigned long xdp_metalen(const struct xdp_buff *xdp)
{
	return xdp->meta > xdp->data ? 0 : (unsigned long)((u8 *)xdp->data - (u8 *)xdp->meta);
}

// Moves the start of the packet: a negative offset opens room in front, a positive one strips
// bytes. Metadata sits directly before data and travels with it, so its length is part of the
// lower limit, along with XDP_FRAME_ROOM at the start of the buffer. At least XDP_MIN_LEN linear
// bytes must remain.
int bpf_xdp_adjust_head(struct xdp_buff *xdp, int offset)
{
	unsigned long metalen = xdp_metalen(xdp);
	unsigned long lowest = (unsigned long)xdp->hard_start + XDP_FRAME_ROOM + metalen;
	unsigned long data = (unsigned long)xdp->data + (unsigned long)(long)offset;

	if (data < lowest || data > (unsigned long)xdp->end - XDP_MIN_LEN)
		return -EINVAL;
	// Old and new places can overlap, hence memmove: 8 bytes of metadata moved by -4 share 4 bytes
	// with their old position.
	if (metalen)
		memmove((u8 *)xdp->meta + offset, xdp->meta, metalen);
	// Moving meta even when there is no metadata keeps its distance to data, so a mark of missing
	// support (meta above data) survives the move.
	xdp->meta = (u8 *)xdp->meta + offset;
	xdp->data = (void *)data;
	return 0;
}

// Moves only the start of the metadata; data stays put. A negative offset enlarges the area, and
// one that brings meta up to data empties it.
int bpf_xdp_adjust_meta(struct xdp_buff *xdp, int offset)
{
	if (xdp->meta > xdp->data)
		return -ENOTSUPP;
	unsigned long meta = (unsigned long)xdp->meta + (unsigned long)(long)offset;
	if (meta < (unsigned long)xdp->hard_start + XDP_FRAME_ROOM || meta > (unsigned long)xdp->data)
		return -EINVAL;
	unsigned long metalen = (unsigned long)xdp->data - meta;
	// The length must be a multiple of four: with meta equal to data, an offset of -8 gives 8 and
	// passes, while -6 gives 6, and 6 & 3 is 2, so it fails with -EACCES.
	if ((metalen & 3) || metalen > XDP_META_MAX)
		return -EACCES;
	xdp->meta = (void *)meta;
	return 0;
}

/* ---- Length, tail and fragments ---- */

static struct skb_shared_info *xdp_frags_of(const struct xdp_buff *xdp)
{
	return (xdp->flags & XDP_FLAGS_HAS_FRAGS) ? xdp_buff_shinfo(xdp) : nullptr;
}

u32 bpf_xdp_get_buff_len(const struct xdp_buff *xdp)
{
	u32 len = (u32)((u8 *)xdp->end - (u8 *)xdp->data);
	struct skb_shared_info *sinfo = xdp_frags_of(xdp);

	return sinfo ? len + sinfo->xdp_frags_size : len;
}

// Grows the last fragment in place and never adds a new one. The room is what its page piece has
// left: with fragment_size 2048, offset 256 and length 1500, 1756 bytes are used and at most 292
// can be added.
static int xdp_frags_grow(struct xdp_buff *xdp, struct skb_shared_info *sinfo, int offset)
{
	u32 frag_size = xdp->rx_queue->fragment_size;

	// Without the size of the driver's fragments the room behind the last is unknown.
	if (!frag_size || frag_size > xdp->buffer_size)
		return -EOPNOTSUPP;
	if (!sinfo->nr_frags)
		return -EINVAL;
	struct skb_frag *frag = &sinfo->frags[sinfo->nr_frags - 1];
	u64 used = (u64)frag->len + frag->offset;
	if (used > frag_size || (u64)offset > frag_size - used)
		return -EINVAL;
	// Clears the added bytes so that the program does not see what an earlier use left there. The
	// length must still be the old one here, as it gives the start of the new area.
	memset((u8 *)skb_frag_address(frag) + frag->len, 0, (size_t)offset);
	frag->len += (u32)offset;
	sinfo->xdp_frags_size += (u32)offset;
	return 0;
}

// Takes n bytes off the end, last fragment first. With fragments of 100 and 50 bytes and n = 120,
// the second is released whole, the remaining 70 come off the first, and 30 bytes stay in one
// fragment.
static int xdp_frags_shrink(struct xdp_buff *xdp, struct skb_shared_info *sinfo, u32 n)
{
	// Checked before anything is released, so a refused request leaves the buffer unchanged.
	if (n > bpf_xdp_get_buff_len(xdp) - XDP_MIN_LEN)
		return -EINVAL;
	u32 freed = 0, taken = 0;
	for (int i = (int)sinfo->nr_frags - 1; i >= 0 && n; i--) {
		struct skb_frag *frag = &sinfo->frags[i];
		u32 shrink = n < frag->len ? n : frag->len;

		taken += shrink;
		n -= shrink;
		if (shrink == frag->len) {
			// A fragment used up entirely goes back to the memory model of the receive queue it
			// came from.
			__xdp_return(page_address(skb_frag_page(frag)), &xdp->rx_queue->memory, false);
			freed++;
		} else {
			frag->len -= shrink;
			break;
		}
	}
	sinfo->nr_frags = (u8)(sinfo->nr_frags - freed);
	sinfo->xdp_frags_size -= taken;
	// With no fragment left the buffer becomes linear again, and whatever n still holds comes off
	// the linear part. The flag must go too, or later length and copy calls would consult the
	// fragment list.
	if (!sinfo->nr_frags) {
		xdp->flags &= ~XDP_FLAGS_HAS_FRAGS;
		xdp->end = (u8 *)xdp->end - n;
	}
	return 0;
}

// A fragmented buffer changes at its last fragment; a linear one moves its end, but never into the
// XDP_SHINFO_SIZE bytes kept at the buffer's tail for the shared information.
int bpf_xdp_adjust_tail(struct xdp_buff *xdp, int offset)
{
	struct skb_shared_info *sinfo = xdp_frags_of(xdp);

	if (sinfo) {
		if (offset >= 0)
			return xdp_frags_grow(xdp, sinfo, offset);
		// Widening before the negation keeps the smallest int valid: -2147483648 becomes
		// 2147483648, which int could not hold.
		return xdp_frags_shrink(xdp, sinfo, (u32)-(s64)offset);
	}
	unsigned long hard_end = (unsigned long)xdp->hard_start + xdp->buffer_size - XDP_SHINFO_SIZE;
	unsigned long end = (unsigned long)xdp->end + (unsigned long)(long)offset;
	if (end > hard_end || end < (unsigned long)xdp->data + XDP_MIN_LEN)
		return -EINVAL;
	if (offset > 0)
		memset(xdp->end, 0, (size_t)offset);
	xdp->end = (void *)end;
	return 0;
}

// Finds a range that lies in one piece. The result has three forms: a usable pointer, an error
// pointer for a range outside the packet, or null when the range is valid but crosses pieces and
// must be copied. With 100 linear bytes, offset 90 and length 20 give null.
void *bpf_xdp_pointer(struct xdp_buff *xdp, u32 offset, u32 len)
{
	// Both values are capped at 16 bits first, so the sum in the next test cannot wrap.
	if (offset > 0xffff || len > 0xffff)
		return ERR_PTR(-EFAULT);
	if (offset + len > bpf_xdp_get_buff_len(xdp))
		return ERR_PTR(-EINVAL);
	u32 linear = (u32)((u8 *)xdp->end - (u8 *)xdp->data);
	if (offset < linear)
		return offset + len <= linear ? (u8 *)xdp->data + offset : nullptr;
	// From here offset counts from the start of the current fragment: offset 120 behind 100 linear
	// bytes is byte 20 of the first fragment.
	offset -= linear;
	struct skb_shared_info *sinfo = xdp_frags_of(xdp);
	for (u32 i = 0; sinfo && i < sinfo->nr_frags; i++) {
		struct skb_frag *frag = &sinfo->frags[i];

		if (offset < frag->len)
			return offset + len <= frag->len ? (u8 *)skb_frag_address(frag) + offset : nullptr;
		offset -= frag->len;
	}
	return nullptr;
}

// The packet side is always area and the caller's memory always buf; write picks the direction.
static void xdp_copy_piece(void *area, void *buf, unsigned long len, bool write)
{
	if (write)
		memcpy(area, buf, len);
	else
		memcpy(buf, area, len);
}

// Copies across piece boundaries without reporting a range that is too long, so callers check the
// length beforehand. For 100 linear bytes, off 90 and len 30, ten bytes come from the linear part
// and twenty from the start of the first fragment.
void bpf_xdp_copy_buf(struct xdp_buff *xdp, unsigned long off, void *buf, unsigned long len, bool write)
{
	unsigned long linear = (unsigned long)((u8 *)xdp->end - (u8 *)xdp->data);
	u8 *mem = (u8 *)buf;

	if (off < linear) {
		unsigned long n = len < linear - off ? len : linear - off;

		xdp_copy_piece((u8 *)xdp->data + off, mem, n, write);
		mem += n;
		len -= n;
		// Once the first bytes are copied, every following piece is entered at its beginning.
		off = 0;
	} else {
		off -= linear;
	}
	struct skb_shared_info *sinfo = xdp_frags_of(xdp);
	for (u32 i = 0; sinfo && i < sinfo->nr_frags && len; i++) {
		struct skb_frag *frag = &sinfo->frags[i];

		if (off >= frag->len) {
			off -= frag->len;
			continue;
		}
		unsigned long n = len < frag->len - off ? len : frag->len - off;
		xdp_copy_piece((u8 *)skb_frag_address(frag) + off, mem, n, write);
		mem += n;
		len -= n;
		off = 0;
	}
}

// Takes the direct path when the range is contiguous and falls back to the piecewise copy on null.
// Range errors come back before any byte moves.
static int xdp_bytes(struct xdp_buff *xdp, u32 offset, void *buf, u32 len, bool write)
{
	void *ptr = bpf_xdp_pointer(xdp, offset, len);

	if (IS_ERR(ptr))
		return (int)PTR_ERR(ptr);
	if (!ptr)
		bpf_xdp_copy_buf(xdp, offset, buf, len, write);
	else
		xdp_copy_piece(ptr, buf, len, write);
	return 0;
}

int __bpf_xdp_load_bytes(struct xdp_buff *xdp, u32 offset, void *buf, u32 len)
{
	return xdp_bytes(xdp, offset, buf, len, false);
}

int __bpf_xdp_store_bytes(struct xdp_buff *xdp, u32 offset, void *buf, u32 len)
{
	return xdp_bytes(xdp, offset, buf, len, true);
}

// Copy callback for perf output. Returning 0 reports that nothing was left uncopied, which holds
// because the caller has already compared the size with the buffer length.
unsigned long bpf_xdp_copy(void *dst, const void *ctx, unsigned long off, unsigned long len)
{
	bpf_xdp_copy_buf((struct xdp_buff *)ctx, off, dst, len, false);
	return 0;
}

/* ---- Redirect requests ---- */

u64 bpf_xdp_redirect(u32 ifindex, u64 flags)
{
	struct bpf_redirect_info *ri = &bpf_redirect_info;

	if (flags)
		return XDP_VERDICT_ABORTED;
	ri->tgt_index = ifindex;
	ri->map_id = BPF_RI_MAP_ID_IFINDEX;
	ri->map_type = 0;
	return XDP_VERDICT_REDIRECT;
}

u64 bpf_xdp_redirect_map(struct bpf_map *map, u64 key, u64 flags)
{
	return (u64)(s64)map->ops->map_redirect(map, key, flags);
}

// Shared body for map redirects: the lookup is passed in, and allowed names the flags accepted
// besides the action bits. Bad flags return before the redirect record is touched.
long __bpf_xdp_redirect_map(struct bpf_map *map, u64 key, u64 flags, u64 allowed,
			    void *(*lookup)(struct bpf_map *map, u32 key))
{
	struct bpf_redirect_info *ri = &bpf_redirect_info;

	if (flags & ~(BPF_XDP_ACTION_MASK | allowed))
		return XDP_VERDICT_ABORTED;
	ri->tgt_value = lookup(map, (u32)key);
	// A broadcast goes to the map's entries rather than to one key, so a failed lookup does not
	// matter for it.
	if (!ri->tgt_value && !(flags & BPF_F_BROADCAST)) {
		// A miss gives the verdict the program chose for it.
		ri->map_id = BPF_RI_MAP_ID_IFINDEX;
		ri->map_type = 0;
		return (long)(flags & BPF_XDP_ACTION_MASK);
	}
	ri->tgt_index = key;
	ri->map_id = map->id;
	ri->map_type = map->map_type;
	// Only a broadcast needs the map later, when its entries are walked. For a single target the
	// pointer is cleared, so an older broadcast leaves no map behind.
	if (flags & BPF_F_BROADCAST) {
		WRITE_ONCE(ri->map, map);
		ri->flags = (u32)flags;
	} else {
		WRITE_ONCE(ri->map, nullptr);
		ri->flags = 0;
	}
	return XDP_VERDICT_REDIRECT;
}

// Drops a pending broadcast's reference to this map. xdp_redirect_to then finds no map and returns
// -ENOENT.
void bpf_clear_redirect_map(struct bpf_map *map)
{
	struct bpf_redirect_info *ri = &bpf_redirect_info;

	// The plain read keeps the common case (another map) free of atomics.
	if (READ_ONCE(ri->map) == map) {
		struct bpf_map *expected = map;

		// Compare and exchange, because the pointer may have changed since the plain read; a
		// different map stored meanwhile must stay.
		__atomic_compare_exchange_n(&ri->map, &expected, (struct bpf_map *)nullptr, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_SEQ_CST);
	}
}

/* ---- Frames ---- */

int xdp_update_frame_from_buff(const struct xdp_buff *xdp, struct xdp_frame *xdpf)
{
	long metasize = (long)((u8 *)xdp->data - (u8 *)xdp->meta);
	long headroom = (long)((u8 *)xdp->data - (u8 *)xdp->hard_start);

	if (metasize < 0)
		metasize = 0;
	// The frame record is to sit at hard_start, so the headroom not taken by metadata must hold
	// it. With 256 bytes of headroom and 32 of metadata, 224 are available.
	if (headroom - metasize < (long)sizeof(struct xdp_frame))
		return -ENOSPC;
	// The shared information of fragments lives in the last 256 bytes.
	if ((u8 *)xdp->end > (u8 *)xdp->hard_start + xdp->buffer_size - XDP_SHINFO_SIZE) {
		xdp_warn("Driver BUG: missing reserved tailroom", "xdp_update_frame_from_buff", 277);
		return -EOVERFLOW;
	}
	xdpf->data = xdp->data;
	xdpf->length = (u16)((u8 *)xdp->end - (u8 *)xdp->data);
	// Stored without the record's own size; xdp_convert_frame_to_buff adds that size back to find
	// hard_start.
	xdpf->headroom = (u16)(headroom - (long)sizeof(struct xdp_frame));
	xdpf->meta_len = (u32)metasize;
	xdpf->buffer_size = xdp->buffer_size;
	xdpf->flags = xdp->flags;
	return 0;
}

// Allocates nothing: the frame is written into the buffer's headroom and lives exactly as long as
// the buffer. Zero-copy pool buffers take their own conversion.
struct xdp_frame *xdp_convert_buff_to_frame(struct xdp_buff *xdp)
{
	if (xdp->rx_queue->memory.type == XDP_MEM_ZC_POOL)
		return xdp_convert_zc_to_xdp_frame(xdp);
	struct xdp_frame *xdpf = (struct xdp_frame *)xdp->hard_start;
	// Built on the stack first, so a failed conversion leaves the headroom bytes as they were.
	struct xdp_frame f = {};

	if (xdp_update_frame_from_buff(xdp, &f))
		return nullptr;
	f.memory = xdp->rx_queue->memory;
	f.rx_device = nullptr;
	*xdpf = f;
	return xdpf;
}

// Rebuilds the pointers but not rx_queue or tx_queue, which the caller must set before running a
// program. A frame with meta_len 0 gets meta equal to data, which means empty metadata, not
// missing support.
void xdp_convert_frame_to_buff(const struct xdp_frame *xdpf, struct xdp_buff *xdp)
{
	xdp->hard_start = (u8 *)xdpf->data - xdpf->headroom - sizeof(*xdpf);
	xdp->data = xdpf->data;
	xdp->end = (u8 *)xdpf->data + xdpf->length;
	xdp->meta = (u8 *)xdpf->data - xdpf->meta_len;
	xdp->buffer_size = xdpf->buffer_size;
	xdp->flags = xdpf->flags;
}

/* ---- The redirect core ---- */

u32 bpf_prog_run_xdp(const struct bpf_prog *prog, struct xdp_buff *xdp)
{
	u32 act = bpf_dispatcher_xdp_func(xdp, prog->insns, prog->entry);

	// Applies to XDP_TX on a bonding slave: the master may have to choose another device, so its
	// answer replaces the verdict. Testing the static key first keeps this nearly free when
	// unused.
	if (static_key_enabled(&xdp_master_redirect_users) && act == XDP_VERDICT_TX) {
		struct net_device *dev = xdp->rx_queue->device;

		if ((dev->flags & IFFLAG_SLAVE) && (dev->priv_flags & PRIV_BONDING))
			act = xdp_master_redirect(xdp);
	}
	return act;
}

// Consumes the recorded request and hands the frame to the matching queue. The fields are copied
// to locals first because the record is reset before they are used; tgt_index is not reset and is
// read later.
static int xdp_redirect_to(struct net_device *dev, struct xdp_frame *xdpf)
{
	struct bpf_redirect_info *ri = &bpf_redirect_info;
	u32 map_type = ri->map_type, map_id = ri->map_id, flags = ri->flags;
	void *fwd = ri->tgt_value;

	// The request is used up whether or not the frame can go.
	ri->map_id = 0;
	ri->flags = 0;
	ri->map_type = 0;
	// A null frame means the conversion failed. It is tested after the reset so that the stale
	// request cannot apply to the next packet.
	if (!xdpf)
		return -EOVERFLOW;
	switch (map_type) {
	case BPF_MAP_TYPE_DEVMAP:
	case BPF_MAP_TYPE_DEVMAP_HASH:
		if (flags & BPF_F_BROADCAST) {
			struct bpf_map *map = bpf_redirect_take_map(ri);

			if (!map)
				return -ENOENT;
			return dev_map_enqueue_multi(xdpf, dev, map, flags & BPF_F_EXCLUDE_INGRESS);
		}
		return dev_map_enqueue((struct bpf_dtab_netdev *)fwd, xdpf, dev);
	case BPF_MAP_TYPE_CPUMAP:
		return cpu_map_enqueue((struct bpf_cpu_map_entry *)fwd, xdpf, dev);
	case 0:
		// Type 0 alone is no request: without the special id, nothing was recorded and the result
		// is -EBADRQC. The device lookup relies on the caller being in an RCU read section.
		if (map_id == BPF_RI_MAP_ID_IFINDEX) {
			struct net_device *target = dev_get_by_index_rcu(dev_net(dev), (int)(u32)ri->tgt_index);

			if (!target)
				return -EINVAL;
			return dev_xdp_enqueue(target, xdpf, dev);
		}
		return -EBADRQC;
	default:
		return -EBADRQC;
	}
}

// Returns true when the request aimed at a socket map, after using it up so that it does not
// linger.
static bool xdp_redirect_to_socket(void)
{
	struct bpf_redirect_info *ri = &bpf_redirect_info;

	if (ri->map_type != BPF_MAP_TYPE_XSKMAP)
		return false;
	// No XDP sockets on this system.
	ri->map_id = 0;
	ri->map_type = 0;
	return true;
}

int xdp_do_redirect(struct net_device *dev, struct xdp_buff *xdp, struct bpf_prog *prog)
{
	(void)prog;
	// Tested before the conversion, so a refused buffer does not get a frame written into its
	// headroom.
	if (xdp_redirect_to_socket())
		return -EOPNOTSUPP;
	return xdp_redirect_to(dev, xdp_convert_buff_to_frame(xdp));
}

int xdp_do_redirect_frame(struct net_device *dev, struct xdp_buff *xdp, struct xdp_frame *xdpf,
			  struct bpf_prog *prog)
{
	(void)xdp, (void)prog;
	if (xdp_redirect_to_socket())
		return -EOPNOTSUPP;
	return xdp_redirect_to(dev, xdpf);
}

// Pushes out frames that the device and CPU map queues still hold; meant for the end of a batch,
// not for each frame.
void xdp_do_flush(void)
{
	dev_map_flush();
	cpu_map_flush();
}

/* ---- Helper records ---- */

static u64 xdp_adjust_head_call(u64 r1, u64 r2, u64, u64, u64)
{
	return (u64)(s64)bpf_xdp_adjust_head((struct xdp_buff *)PTR(r1), (int)r2);
}
static u64 xdp_adjust_meta_call(u64 r1, u64 r2, u64, u64, u64)
{
	return (u64)(s64)bpf_xdp_adjust_meta((struct xdp_buff *)PTR(r1), (int)r2);
}
static u64 xdp_adjust_tail_call(u64 r1, u64 r2, u64, u64, u64)
{
	return (u64)(s64)bpf_xdp_adjust_tail((struct xdp_buff *)PTR(r1), (int)r2);
}
static u64 xdp_get_buff_len_call(u64 r1, u64, u64, u64, u64)
{
	return bpf_xdp_get_buff_len((const struct xdp_buff *)PTR(r1));
}
static u64 xdp_load_bytes_call(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	return (u64)(s64)__bpf_xdp_load_bytes((struct xdp_buff *)PTR(r1), (u32)r2, PTR(r3), (u32)r4);
}
static u64 xdp_store_bytes_call(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	return (u64)(s64)__bpf_xdp_store_bytes((struct xdp_buff *)PTR(r1), (u32)r2, PTR(r3), (u32)r4);
}
static u64 xdp_redirect_call(u64 r1, u64 r2, u64, u64, u64) { return bpf_xdp_redirect((u32)r1, r2); }
static u64 xdp_redirect_map_call(u64 r1, u64 r2, u64 r3, u64, u64)
{
	return bpf_xdp_redirect_map((struct bpf_map *)PTR(r1), r2, r3);
}

/* Perf output: the upper word of the flags asks for that many buffer bytes behind the sample. */
#define BPF_F_INDEX_MASK 0xffffffffULL
// Twenty bits starting at bit 32: flags of 0x64ffffffff ask for 0x64, or 100, packet bytes. Bits
// 52 to 63 must be zero.
#define BPF_F_CTXLEN_MASK (0xfffffULL << 32)

static u64 xdp_event_output_call(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	struct xdp_buff *xdp = (struct xdp_buff *)PTR(r1);
	u64 flags = r3;
	u64 xdp_size = (flags & BPF_F_CTXLEN_MASK) >> 32;

	if (flags & ~(BPF_F_CTXLEN_MASK | BPF_F_INDEX_MASK))
		return (u64)(s64)-EINVAL;
	// This check is what bpf_xdp_copy relies on, since the copy itself cannot report a short
	// buffer.
	if (xdp_size > bpf_xdp_get_buff_len(xdp))
		return (u64)(s64)-EFAULT;
	return bpf_event_output((struct bpf_map *)PTR(r2), flags, PTR(r4), r5, xdp, xdp_size, (void *)bpf_xdp_copy);
}

/* Memory arguments the helper writes, and ones it only reads. */
constexpr u32 XDP_MEM_OUT = (u32)ARG_PTR_TO_MEM | (u32)MEM_UNINIT | ARG_MEM_WRITE;
constexpr u32 XDP_MEM_IN = (u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY;

// Describes a helper to the verifier. An argument type of 0 marks an unused register, and a memory
// argument is bounded by the size argument right after it.
#define XDP_PROTO(name, fn, pkt, a1, a2, a3, a4, a5)                                                         \
	const struct bpf_func_proto name = {                                                                   \
		.func = fn, .pkt_access = pkt, .might_sleep = false, .ret_type = RET_INTEGER,                   \
		.arg1_type = (a1), .arg2_type = (a2), .arg3_type = (a3), .arg4_type = (a4), .arg5_type = (a5), \
		.arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr, .arg4_btf_id = nullptr, \
		.arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,                             \
	}

XDP_PROTO(bpf_xdp_adjust_head_proto, xdp_adjust_head_call, false, ARG_PTR_TO_CTX, ARG_ANYTHING, 0, 0, 0);
XDP_PROTO(bpf_xdp_adjust_meta_proto, xdp_adjust_meta_call, false, ARG_PTR_TO_CTX, ARG_ANYTHING, 0, 0, 0);
XDP_PROTO(bpf_xdp_adjust_tail_proto, xdp_adjust_tail_call, false, ARG_PTR_TO_CTX, ARG_ANYTHING, 0, 0, 0);
XDP_PROTO(bpf_xdp_get_buff_len_proto, xdp_get_buff_len_call, false, ARG_PTR_TO_CTX, 0, 0, 0, 0);
XDP_PROTO(bpf_xdp_load_bytes_proto, xdp_load_bytes_call, false, ARG_PTR_TO_CTX, ARG_ANYTHING,
	  XDP_MEM_OUT, ARG_CONST_SIZE, 0);
XDP_PROTO(bpf_xdp_store_bytes_proto, xdp_store_bytes_call, false, ARG_PTR_TO_CTX, ARG_ANYTHING,
	  XDP_MEM_IN, ARG_CONST_SIZE, 0);
XDP_PROTO(bpf_xdp_redirect_proto, xdp_redirect_call, false, ARG_ANYTHING, ARG_ANYTHING, 0, 0, 0);
XDP_PROTO(bpf_xdp_redirect_map_proto, xdp_redirect_map_call, false, ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_ANYTHING,
	  0, 0);
// The one record with packet access set, so the sample itself may lie in the packet; its size may
// also be zero, unlike in the load and store helpers.
XDP_PROTO(bpf_xdp_event_output_proto, xdp_event_output_call, true, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING,
	  XDP_MEM_IN, ARG_CONST_SIZE_OR_ZERO);

/* ---- Kernel functions ---- */

int bpf_dynptr_from_xdp(struct xdp_buff *xdp, u64 flags, struct bpf_dynptr_kern *ptr)
{
	if (flags) {
		bpf_dynptr_set_null(ptr);
		return -EINVAL;
	}
	bpf_dynptr_init(ptr, xdp, BPF_DYNPTR_TYPE_XDP, 0, bpf_xdp_get_buff_len(xdp));
	return 0;
}

// Placeholders of the XDP core's set: callable by nothing without kernel type information.
int bpf_xdp_unsupported_kfunc_1(struct xdp_buff *xdp, u32 *out)
{
	(void)xdp, (void)out;
	return -EOPNOTSUPP;
}

int bpf_xdp_unsupported_kfunc_2(struct xdp_buff *xdp, u64 *out)
{
	(void)xdp, (void)out;
	return -EOPNOTSUPP;
}

static const struct btf_kfunc_id_set xdp_core_kfunc_set = {.owner = nullptr, .set = nullptr};

static int xdp_core_kfunc_init(void) { return register_btf_kfunc_id_set(BPF_PROG_TYPE_XDP, &xdp_core_kfunc_set); }
late_initcall(xdp_core_kfunc_init);
