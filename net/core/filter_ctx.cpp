// The packet context of networking programs: which __sk_buff fields each
// program type may read or write, and the instructions every such access
// becomes, loads and stores of the real socket buffer, its control block,
// its socket and its shared fragment information.
#include <net/bpf_net_progs.h>
#include <uapi/bpf_ctx.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/capability.h>
#include <zelvo/filter.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <net/flow_dissector.h>
#include <net/sock.h>

// ---- Instructions ----

#define insn_of bpf_net_insn
static constexpr struct bpf_insn ldx(u8 size, u8 dst, u8 src, s16 off) { return insn_of(BPF_LDX | BPF_MEM | size, dst, src, off, 0); }
static constexpr struct bpf_insn stx(u8 size, u8 dst, u8 src, s16 off) { return insn_of(BPF_STX | BPF_MEM | size, dst, src, off, 0); }
static constexpr struct bpf_insn st(u8 size, u8 dst, s16 off, s32 imm) { return insn_of(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }
static constexpr struct bpf_insn mov32_imm(u8 dst, s32 imm) { return insn_of(BPF_ALU | BPF_MOV | BPF_K, dst, 0, 0, imm); }
static constexpr struct bpf_insn alu32_imm(u8 op, u8 dst, s32 imm) { return insn_of(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
static constexpr struct bpf_insn alu64_reg(u8 op, u8 dst, u8 src) { return insn_of(BPF_ALU64 | op | BPF_X, dst, src, 0, 0); }
static constexpr struct bpf_insn jmp_imm(u8 op, u8 dst, s32 imm, s16 off) { return insn_of(BPF_JMP | op | BPF_K, dst, 0, off, imm); }
static constexpr struct bpf_insn ja(s16 off) { return insn_of(BPF_JMP | BPF_JA, 0, 0, off, 0); }

// The load or store size code of a field of n bytes.
static constexpr u8 size_code(size_t n) { return n == 1 ? BPF_B : n == 2 ? BPF_H : n == 4 ? BPF_W : BPF_DW; }
#define FIELD_SIZE(type, f) size_code(sizeof(((type *)nullptr)->f))
#define SKB(f) ((s16)offsetof(struct sk_buff, f))
#define PTR_SIZE size_code(sizeof(void *))

// Where the control block's parts sit, counted from the socket buffer.
#define SKB_CB(f) ((s16)(offsetof(struct sk_buff, cb) + offsetof(struct bpf_skb_cb, f)))
#define SK_SKB_CB_DATA ((s16)(offsetof(struct sk_buff, cb) + BPF_SK_SKB_CB_DATA_OFF))

#define CTX_OFF(f) ((int)offsetof(struct __sk_buff, f))
#define CTX_END(f) ((int)(offsetof(struct __sk_buff, f) + sizeof(((struct __sk_buff *)nullptr)->f)))
// The last byte of a field, for case ranges.
#define CTX_LAST(f) (CTX_END(f) - 1)

// ---- Bit positions inside the socket buffer ----

/*
 * Bit fields are laid out from the top of their byte on the target and
 * from the bottom on the host: each mask is read off a copy of the
 * buffer's own declaration order.
 */
struct skb_flags_probe {
	u8 cloned : 1, nohdr : 1, fclone : 2, peeked : 1, head_frag : 1, pfmemalloc : 1, pp_recycle : 1;
};
struct skb_headers_probe {
	u8 pkt_type : 3, ignore_df : 1, dst_pending_confirm : 1, ip_summed : 2, ooo_okay : 1;
	u8 mono_delivery_time : 1, tc_at_ingress : 1, rest : 6;
};
static_assert(offsetof(struct sk_buff, active_extensions) == offsetof(struct sk_buff, queue_mapping) + 3);

// The byte of the cloned bit, of the packet type and of the timestamp flags.
#define SKB_CLONED_OFFSET ((s16)(offsetof(struct sk_buff, queue_mapping) + 2))
#define SKB_PKT_TYPE_OFF ((s16)offsetof(struct sk_buff, headers_start))
#define SKB_TSTAMP_FLAGS_OFF ((s16)(offsetof(struct sk_buff, headers_start) + 1))

template <typename T> static u8 probe_byte(const T &probe, size_t at)
{
	u8 bytes[sizeof(T)];

	memcpy(bytes, &probe, sizeof(T));
	return bytes[at];
}

s16 bpf_skb_cloned_offset(void) { return SKB_CLONED_OFFSET; }
u8 bpf_skb_cloned_mask(void)
{
	struct skb_flags_probe p{};
	p.cloned = 1;
	return probe_byte(p, 0);
}
static u8 pkt_type_mask(void)
{
	struct skb_headers_probe p{};
	p.pkt_type = 7;
	return probe_byte(p, 0);
}
static u8 mono_mask(void)
{
	struct skb_headers_probe p{};
	p.mono_delivery_time = 1;
	return probe_byte(p, 1);
}
static u8 ingress_mask(void)
{
	struct skb_headers_probe p{};
	p.tc_at_ingress = 1;
	return probe_byte(p, 1);
}

// ---- Access rules ----

// A read of 1, 2 or 4 bytes of a 4-byte field (aligned, so wholly inside it).
static bool narrow_read_ok(int size) { return size == 1 || size == 2 || size == 4; }

static bool cap_bpf_or_admin(void) { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }

// The rule every packet type applies after its own.
static bool bpf_skb_is_valid_access(int off, int size, int type, const struct bpf_prog *,
				    struct bpf_insn_access_aux *info)
{
	if (off < 0 || off >= (int)sizeof(struct __sk_buff))
		return false;
	if (size <= 0 || off % size != 0)
		return false;

	switch (off) {
	case CTX_OFF(cb)... CTX_LAST(cb):
		if (off + size > CTX_END(cb))
			return false;
		break;
	case CTX_OFF(remote_ip4)... CTX_LAST(remote_ip4):
	case CTX_OFF(local_ip4)... CTX_LAST(local_ip4):
	case CTX_OFF(remote_ip6)... CTX_LAST(remote_ip6):
	case CTX_OFF(local_ip6)... CTX_LAST(local_ip6):
	case CTX_OFF(data)... CTX_LAST(data):
	case CTX_OFF(data_meta)... CTX_LAST(data_meta):
	case CTX_OFF(data_end)... CTX_LAST(data_end):
		if (size != 4)
			return false;
		break;
	case CTX_OFF(flow_keys)... CTX_LAST(flow_keys):
		return false;
	case CTX_OFF(hwtstamp)... CTX_LAST(hwtstamp):
		if (type == BPF_WRITE || size != 8)
			return false;
		break;
	case CTX_OFF(tstamp)... CTX_LAST(tstamp):
		if (size != 8)
			return false;
		break;
	case CTX_OFF(sk):
		if (type == BPF_WRITE || size != 8)
			return false;
		info->reg_type = (u32)PTR_TO_SOCK_COMMON | (u32)PTR_MAYBE_NULL;
		break;
	case CTX_OFF(tstamp_type)... CTX_LAST(pad_tstamp_type):
		return false;
	default:
		if (type == BPF_WRITE) {
			if (size != 4)
				return false;
		} else {
			if (!narrow_read_ok(size))
				return false;
			info->ctx_field_size = 4;
		}
		break;
	}
	return true;
}

// The packet pointers a type may read; each type refuses the ones it lacks first.
static void set_packet_reg_type(int off, struct bpf_insn_access_aux *info)
{
	switch (off) {
	case CTX_OFF(data)... CTX_LAST(data):
		info->reg_type = PTR_TO_PACKET;
		break;
	case CTX_OFF(data_meta)... CTX_LAST(data_meta):
		info->reg_type = PTR_TO_PACKET_META;
		break;
	case CTX_OFF(data_end)... CTX_LAST(data_end):
		info->reg_type = PTR_TO_PACKET_END;
		break;
	}
}

static bool in_cb(int off) { return off >= CTX_OFF(cb) && off < CTX_END(cb); }

bool sk_filter_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
			       struct bpf_insn_access_aux *info)
{
	switch (off) {
	case CTX_OFF(tc_classid)... CTX_LAST(tc_classid):
	case CTX_OFF(data)... CTX_LAST(data):
	case CTX_OFF(data_meta)... CTX_LAST(data_meta):
	case CTX_OFF(data_end)... CTX_LAST(data_end):
	case CTX_OFF(family)... CTX_LAST(local_port):
	case CTX_OFF(tstamp)... CTX_LAST(tstamp):
	case CTX_OFF(wire_len)... CTX_LAST(wire_len):
	case CTX_OFF(hwtstamp)... CTX_LAST(hwtstamp):
		return false;
	}
	if (type == BPF_WRITE && !in_cb(off))
		return false;
	return bpf_skb_is_valid_access(off, size, type, prog, info);
}

bool cg_skb_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
			    struct bpf_insn_access_aux *info)
{
	switch (off) {
	case CTX_OFF(tc_classid)... CTX_LAST(tc_classid):
	case CTX_OFF(data_meta)... CTX_LAST(data_meta):
	case CTX_OFF(wire_len)... CTX_LAST(wire_len):
		return false;
	case CTX_OFF(data)... CTX_LAST(data):
	case CTX_OFF(data_end)... CTX_LAST(data_end):
		if (!cap_bpf_or_admin())
			return false;
		break;
	}
	if (type == BPF_WRITE) {
		switch (off) {
		case CTX_OFF(mark)... CTX_LAST(mark):
		case CTX_OFF(priority)... CTX_LAST(priority):
		case CTX_OFF(cb)... CTX_LAST(cb):
			break;
		case CTX_OFF(tstamp)... CTX_LAST(tstamp):
			if (!cap_bpf_or_admin())
				return false;
			break;
		default:
			return false;
		}
	}
	set_packet_reg_type(off, info);
	return bpf_skb_is_valid_access(off, size, type, prog, info);
}

bool lwt_is_valid_access(int off, int size, int type, const struct bpf_prog *prog, struct bpf_insn_access_aux *info)
{
	switch (off) {
	case CTX_OFF(tc_classid)... CTX_LAST(tc_classid):
	case CTX_OFF(family)... CTX_LAST(local_port):
	case CTX_OFF(data_meta)... CTX_LAST(data_meta):
	case CTX_OFF(tstamp)... CTX_LAST(tstamp):
	case CTX_OFF(wire_len)... CTX_LAST(wire_len):
	case CTX_OFF(hwtstamp)... CTX_LAST(hwtstamp):
		return false;
	}
	if (type == BPF_WRITE) {
		switch (off) {
		case CTX_OFF(mark)... CTX_LAST(mark):
		case CTX_OFF(priority)... CTX_LAST(priority):
		case CTX_OFF(cb)... CTX_LAST(cb):
			break;
		default:
			return false;
		}
	}
	set_packet_reg_type(off, info);
	return bpf_skb_is_valid_access(off, size, type, prog, info);
}

bool tc_cls_act_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
				struct bpf_insn_access_aux *info)
{
	if (type == BPF_WRITE) {
		switch (off) {
		case CTX_OFF(mark)... CTX_LAST(mark):
		case CTX_OFF(tc_index)... CTX_LAST(tc_index):
		case CTX_OFF(priority)... CTX_LAST(priority):
		case CTX_OFF(cb)... CTX_LAST(cb):
		case CTX_OFF(tc_classid)... CTX_LAST(tc_classid):
		case CTX_OFF(tstamp)... CTX_LAST(tstamp):
		case CTX_OFF(queue_mapping)... CTX_LAST(queue_mapping):
			break;
		default:
			return false;
		}
	}
	set_packet_reg_type(off, info);
	switch (off) {
	case CTX_OFF(family)... CTX_LAST(local_port):
		return false;
	case CTX_OFF(tstamp_type):
		// Looking at the kind is what makes timestamp accesses plain, whatever the size.
		((struct bpf_prog *)prog)->flags |= bpf_prog::tstamp_type_access;
		return size == 1;
	}
	return bpf_skb_is_valid_access(off, size, type, prog, info);
}

bool sk_skb_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
			    struct bpf_insn_access_aux *info)
{
	switch (off) {
	case CTX_OFF(tc_classid)... CTX_LAST(tc_classid):
	case CTX_OFF(data_meta)... CTX_LAST(data_meta):
	case CTX_OFF(tstamp)... CTX_LAST(tstamp):
	case CTX_OFF(wire_len)... CTX_LAST(wire_len):
	case CTX_OFF(hwtstamp)... CTX_LAST(hwtstamp):
		return false;
	}
	if (type == BPF_WRITE) {
		switch (off) {
		case CTX_OFF(tc_index)... CTX_LAST(tc_index):
		case CTX_OFF(priority)... CTX_LAST(priority):
			break;
		default:
			return false;
		}
	}
	if (off >= CTX_OFF(mark) && off < CTX_END(mark))
		return false;
	set_packet_reg_type(off, info);
	return bpf_skb_is_valid_access(off, size, type, prog, info);
}

bool flow_dissector_is_valid_access(int off, int size, int type, const struct bpf_prog *,
				    struct bpf_insn_access_aux *info)
{
	if (type == BPF_WRITE)
		return false;
	switch (off) {
	case CTX_OFF(data):
		if (size != 4)
			return false;
		info->reg_type = PTR_TO_PACKET;
		return true;
	case CTX_OFF(data_end):
		if (size != 4)
			return false;
		info->reg_type = PTR_TO_PACKET_END;
		return true;
	case CTX_OFF(flow_keys):
		if (size != 8)
			return false;
		info->reg_type = PTR_TO_FLOW_KEYS;
		return true;
	default:
		return false;
	}
}

// ---- Rewriting ----

// A load of the field f of the record the base register holds, sized as f.
#define LOAD(type, f, dst, src) ldx(FIELD_SIZE(type, f), dst, src, (s16)offsetof(type, f))

static struct bpf_insn *convert_tstamp_read(const struct bpf_insn *si, struct bpf_insn *insn,
					    const struct bpf_prog *prog)
{
	u8 dst = si->dst_reg(), src = si->src_reg();

	if (!(prog->flags & bpf_prog::tstamp_type_access)) {
		// A delivery time at ingress is no arrival time: such programs read 0.
		u8 both = (u8)(mono_mask() | ingress_mask());
		*insn++ = ldx(BPF_B, BPF_REG_AX, src, SKB_TSTAMP_FLAGS_OFF);
		*insn++ = alu32_imm(BPF_AND, BPF_REG_AX, both);
		*insn++ = jmp_imm(BPF_JNE, BPF_REG_AX, both, 2);
		*insn++ = mov32_imm(dst, 0);
		*insn++ = ja(1);
	}
	*insn++ = ldx(BPF_DW, dst, src, SKB(tstamp));
	return insn;
}

static struct bpf_insn *convert_tstamp_write(const struct bpf_insn *si, struct bpf_insn *insn,
					     const struct bpf_prog *prog)
{
	u8 dst = si->dst_reg();

	if (!(prog->flags & bpf_prog::tstamp_type_access)) {
		// A stamp written at ingress is no delivery time any more.
		*insn++ = ldx(BPF_B, BPF_REG_AX, dst, SKB_TSTAMP_FLAGS_OFF);
		*insn++ = jmp_imm(BPF_JSET, BPF_REG_AX, ingress_mask(), 1);
		*insn++ = ja(2);
		*insn++ = alu32_imm(BPF_AND, BPF_REG_AX, (s32)(u8)~mono_mask());
		*insn++ = stx(BPF_B, dst, BPF_REG_AX, SKB_TSTAMP_FLAGS_OFF);
	}
	if (BPF_CLASS(si->code) == BPF_ST)
		*insn++ = st(BPF_DW, dst, SKB(tstamp), si->imm);
	else
		*insn++ = stx(BPF_DW, dst, si->src_reg(), SKB(tstamp));
	return insn;
}

// A store of the instruction's value (register or immediate) at off, sized as the field.
static struct bpf_insn store_value(const struct bpf_insn *si, u8 size, s16 off)
{
	if (BPF_CLASS(si->code) == BPF_ST)
		return st(size, si->dst_reg(), off, si->imm);
	return stx(size, si->dst_reg(), si->src_reg(), off);
}

// cb: the access as given, moved into the scratch area at area_off.
static struct bpf_insn *convert_cb(int type, const struct bpf_insn *si, struct bpf_insn *insn, struct bpf_prog *prog,
				   s16 area_off, u32 *target_size)
{
	s16 off = (s16)(area_off + (si->off - CTX_OFF(cb)));
	u8 size = BPF_SIZE(si->code);

	prog->flags |= bpf_prog::cb_access;
	prog->aux->cb_access = true;
	if (type == BPF_WRITE)
		*insn++ = store_value(si, size, off);
	else
		*insn++ = ldx(size, si->dst_reg(), si->src_reg(), off);
	*target_size = bpf_size_to_bytes(size);
	return insn;
}

// Fields that are one load (or, where writable, one store) of a kernel field.
struct plain_field {
	int ctx_off;
	s16 kern_off;
	u8 size;
};
#define SKB_FIELD(f, kf) {CTX_OFF(f), SKB(kf), (u8)sizeof(((struct sk_buff *)nullptr)->kf)}
#define CB_FIELD(f) {CTX_OFF(f), SKB_CB(f), (u8)sizeof(((struct bpf_skb_cb *)nullptr)->f)}
static const struct plain_field plain_fields[] = {
	SKB_FIELD(len, len),
	SKB_FIELD(mark, mark),
	SKB_FIELD(priority, priority),
	SKB_FIELD(hash, hash),
	SKB_FIELD(ingress_ifindex, skb_iif),
	SKB_FIELD(protocol, protocol),
	SKB_FIELD(vlan_tci, vlan_tci),
	SKB_FIELD(vlan_proto, vlan_proto),
	SKB_FIELD(tc_index, tc_index),
	SKB_FIELD(data, data),
	SKB_FIELD(sk, sk),
	CB_FIELD(tc_classid),
	CB_FIELD(wire_len),
	CB_FIELD(data_meta),
	CB_FIELD(data_end),
};

// Fields read through a pointer the buffer holds: its socket, or its end
// (where the shared fragment information lives). Every type that reads
// the socket's fields always runs with a socket.
struct indirect_field {
	int ctx_off;
	s16 ptr_off;
	s16 kern_off;
	u8 size;
};
#define SK_FIELD(f, kf, extra)                                                                                  \
	{CTX_OFF(f) + (extra), SKB(sk), (s16)(offsetof(struct sock_common, kf) + (extra)),                      \
	 (u8)(sizeof(((struct sock_common *)nullptr)->kf) > 4 ? 4 : sizeof(((struct sock_common *)nullptr)->kf))}
#define SHINFO_FIELD(f, kf) {CTX_OFF(f), SKB(end), (s16)offsetof(struct skb_shared_info, kf), (u8)sizeof(((struct skb_shared_info *)nullptr)->kf)}
static const struct indirect_field indirect_fields[] = {
	SK_FIELD(family, skc_family, 0),
	SK_FIELD(remote_ip4, skc_daddr, 0),
	SK_FIELD(local_ip4, skc_rcv_saddr, 0),
	SK_FIELD(remote_ip6, skc_v6_daddr, 0),
	SK_FIELD(remote_ip6, skc_v6_daddr, 4),
	SK_FIELD(remote_ip6, skc_v6_daddr, 8),
	SK_FIELD(remote_ip6, skc_v6_daddr, 12),
	SK_FIELD(local_ip6, skc_v6_rcv_saddr, 0),
	SK_FIELD(local_ip6, skc_v6_rcv_saddr, 4),
	SK_FIELD(local_ip6, skc_v6_rcv_saddr, 8),
	SK_FIELD(local_ip6, skc_v6_rcv_saddr, 12),
	SK_FIELD(remote_port, skc_dport, 0),
	SK_FIELD(local_port, skc_num, 0),
	SHINFO_FIELD(gso_segs, gso_segs),
	SHINFO_FIELD(gso_size, gso_size),
	SHINFO_FIELD(hwtstamp, hwtstamps),
};

u32 bpf_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *prog,
			   u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	u8 dst = si->dst_reg(), src = si->src_reg();
	int off = si->off;

	for (const struct plain_field &f : plain_fields) {
		if (f.ctx_off != off)
			continue;
		// Only the writable ones (mark, priority, tc_index, tc_classid) pass the rules for a store.
		if (type == BPF_WRITE)
			*insn++ = store_value(si, size_code(f.size), f.kern_off);
		else
			*insn++ = ldx(size_code(f.size), dst, src, f.kern_off);
		*target_size = f.size;
		return (u32)(insn - insn_buf);
	}
	for (const struct indirect_field &f : indirect_fields) {
		if (f.ctx_off != off)
			continue;
		*insn++ = ldx(PTR_SIZE, dst, src, f.ptr_off);
		*insn++ = ldx(size_code(f.size), dst, dst, f.kern_off);
		*target_size = f.size;
		return (u32)(insn - insn_buf);
	}

	switch (off) {
	case CTX_OFF(pkt_type): {
		u8 mask = pkt_type_mask();
		*insn++ = ldx(BPF_B, dst, src, SKB_PKT_TYPE_OFF);
		*insn++ = alu32_imm(BPF_AND, dst, mask);
		*insn++ = alu32_imm(BPF_RSH, dst, __builtin_ctz(mask));
		*target_size = 1;
		break;
	}
	case CTX_OFF(queue_mapping):
		if (type == BPF_WRITE) {
			// 65535 and above mean "no mapping" and never reach the buffer.
			if (BPF_CLASS(si->code) == BPF_ST) {
				if ((u32)si->imm >= 0xffff)
					*insn++ = ja(0);
				else
					*insn++ = store_value(si, BPF_H, SKB(queue_mapping));
			} else {
				*insn++ = jmp_imm(BPF_JGE, src, 0xffff, 1);
				*insn++ = store_value(si, BPF_H, SKB(queue_mapping));
			}
		} else {
			*insn++ = ldx(FIELD_SIZE(struct sk_buff, queue_mapping), dst, src, SKB(queue_mapping));
		}
		*target_size = 2;
		break;
	case CTX_OFF(vlan_present):
		*insn++ = ldx(FIELD_SIZE(struct sk_buff, vlan_all), dst, src, SKB(vlan_all));
		*insn++ = jmp_imm(BPF_JEQ, dst, 0, 1);
		*insn++ = mov32_imm(dst, 1);
		*target_size = 4;
		break;
	case CTX_OFF(ifindex):
		*insn++ = ldx(PTR_SIZE, dst, src, SKB(dev));
		*insn++ = jmp_imm(BPF_JEQ, dst, 0, 1);
		*insn++ = ldx(FIELD_SIZE(struct net_device, ifindex), dst, dst, (s16)offsetof(struct net_device, ifindex));
		*target_size = 4;
		break;
	case CTX_OFF(cb)... CTX_LAST(cb):
		insn = convert_cb(type, si, insn, prog, SKB_CB(data), target_size);
		break;
	case CTX_OFF(napi_id):
		// Ids below 2 are no receive context.
		*insn++ = ldx(FIELD_SIZE(struct sk_buff, napi_id), dst, src, SKB(napi_id));
		*insn++ = jmp_imm(BPF_JGE, dst, 2, 1);
		*insn++ = mov32_imm(dst, 0);
		*target_size = 4;
		break;
	case CTX_OFF(tstamp):
		if (type == BPF_WRITE)
			insn = convert_tstamp_write(si, insn, prog);
		else
			insn = convert_tstamp_read(si, insn, prog);
		*target_size = 8;
		break;
	case CTX_OFF(tstamp_type):
		*insn++ = ldx(BPF_B, BPF_REG_AX, src, SKB_TSTAMP_FLAGS_OFF);
		*insn++ = mov32_imm(dst, 1);
		*insn++ = jmp_imm(BPF_JSET, BPF_REG_AX, mono_mask(), 1);
		*insn++ = mov32_imm(dst, 0);
		*target_size = 1;
		break;
	default:
		// Nothing else is a field (the key pointer among them): the verifier refuses the load.
		break;
	}
	return (u32)(insn - insn_buf);
}

u32 tc_cls_act_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				  struct bpf_prog *prog, u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;

	if (si->off != CTX_OFF(ifindex))
		return bpf_convert_ctx_access(type, si, insn_buf, prog, target_size);
	// A classifier always runs with a device.
	*insn++ = ldx(PTR_SIZE, si->dst_reg(), si->src_reg(), SKB(dev));
	*insn++ = ldx(FIELD_SIZE(struct net_device, ifindex), si->dst_reg(), si->dst_reg(),
		      (s16)offsetof(struct net_device, ifindex));
	*target_size = 4;
	return (u32)(insn - insn_buf);
}

u32 sk_skb_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *prog,
			      u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	int off = si->off;
	u8 dst = si->dst_reg(), src = si->src_reg();

	switch (off) {
	case CTX_OFF(data_end):
		// Stream parsers run where nobody stored the end: data plus the linear length.
		*insn++ = ldx(PTR_SIZE, dst, src, SKB(data));
		*insn++ = ldx(FIELD_SIZE(struct sk_buff, len), BPF_REG_AX, src, SKB(len));
		*insn++ = alu64_reg(BPF_ADD, dst, BPF_REG_AX);
		*insn++ = ldx(FIELD_SIZE(struct sk_buff, data_len), BPF_REG_AX, src, SKB(data_len));
		*insn++ = alu64_reg(BPF_SUB, dst, BPF_REG_AX);
		break;
	case CTX_OFF(cb)... CTX_LAST(cb):
		insn = convert_cb(type, si, insn, prog, SK_SKB_CB_DATA, target_size);
		break;
	default:
		return bpf_convert_ctx_access(type, si, insn_buf, prog, target_size);
	}
	return (u32)(insn - insn_buf);
}

u32 flow_dissector_convert_ctx_access(int, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				      struct bpf_prog *, u32 *)
{
	struct bpf_insn *insn = insn_buf;
	u8 dst = si->dst_reg(), src = si->src_reg();

	switch (si->off) {
	case CTX_OFF(data):
		*insn++ = LOAD(struct bpf_flow_dissector, data, dst, src);
		break;
	case CTX_OFF(data_end):
		*insn++ = LOAD(struct bpf_flow_dissector, data_end, dst, src);
		break;
	case CTX_OFF(flow_keys):
		*insn++ = LOAD(struct bpf_flow_dissector, flow_keys, dst, src);
		break;
	}
	return (u32)(insn - insn_buf);
}
