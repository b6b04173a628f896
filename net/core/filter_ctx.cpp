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
// In these builders the base register is dst for a store (stx, st) and src for a load (ldx), and
// off counts bytes from that base. They return plain values; the converters emit a sequence by
// assigning them to consecutive slots.
static constexpr struct bpf_insn ldx(u8 size, u8 dst, u8 src, s16 off) { return insn_of(BPF_LDX | BPF_MEM | size, dst, src, off, 0); }
static constexpr struct bpf_insn stx(u8 size, u8 dst, u8 src, s16 off) { return insn_of(BPF_STX | BPF_MEM | size, dst, src, off, 0); }
static constexpr struct bpf_insn st(u8 size, u8 dst, s16 off, s32 imm) { return insn_of(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }
static constexpr struct bpf_insn mov32_imm(u8 dst, s32 imm) { return insn_of(BPF_ALU | BPF_MOV | BPF_K, dst, 0, 0, imm); }
static constexpr struct bpf_insn alu32_imm(u8 op, u8 dst, s32 imm) { return insn_of(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
static constexpr struct bpf_insn alu64_reg(u8 op, u8 dst, u8 src) { return insn_of(BPF_ALU64 | op | BPF_X, dst, src, 0, 0); }
// The jump distance counts instructions from the one after the jump, so off 1 skips exactly one.
// Adding or removing an instruction inside a skipped stretch means changing the distance as well.
static constexpr struct bpf_insn jmp_imm(u8 op, u8 dst, s32 imm, s16 off) { return insn_of(BPF_JMP | op | BPF_K, dst, 0, off, imm); }
static constexpr struct bpf_insn ja(s16 off) { return insn_of(BPF_JMP | BPF_JA, 0, 0, off, 0); }

// The load or store size code of a field of n bytes.
static constexpr u8 size_code(size_t n) { return n == 1 ? BPF_B : n == 2 ? BPF_H : n == 4 ? BPF_W : BPF_DW; }
// A size other than 1, 2 or 4 comes out as BPF_DW, so a 16-byte address must not pass through
// here; the tables below give such arrays a width of 4. sizeof does not evaluate its operand, so
// the null pointer is never followed.
#define FIELD_SIZE(type, f) size_code(sizeof(((type *)nullptr)->f))
#define SKB(f) ((s16)offsetof(struct sk_buff, f))
#define PTR_SIZE size_code(sizeof(void *))

// Where the control block's parts sit, counted from the socket buffer.
#define SKB_CB(f) ((s16)(offsetof(struct sk_buff, cb) + offsetof(struct bpf_skb_cb, f)))
// Programs converted by sk_skb_convert_ctx_access keep their cb words at this place in the control
// block, not at the data member of bpf_skb_cb that the other types use.
#define SK_SKB_CB_DATA ((s16)(offsetof(struct sk_buff, cb) + BPF_SK_SKB_CB_DATA_OFF))

// Offsets are int because case labels and the range tests compare them with an offset that may be
// negative.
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
	// The order and widths here must mirror the byte that holds the cloned bit in struct sk_buff.
	// If the two drift apart, the masks silently pick out a neighbouring flag.
	u8 cloned : 1, nohdr : 1, fclone : 2, peeked : 1, head_frag : 1, pfmemalloc : 1, pp_recycle : 1;
};
// This mirrors the first two bytes at headers_start: the first declaration fills byte 0 with eight
// bits, the second fills byte 1. The probe functions rely on that split when they ask for byte 0
// or byte 1.
struct skb_headers_probe {
	u8 pkt_type : 3, ignore_df : 1, dst_pending_confirm : 1, ip_summed : 2, ooo_okay : 1;
	u8 mono_delivery_time : 1, tc_at_ingress : 1, rest : 6;
};
// With a two-byte queue_mapping this leaves exactly one byte between the two members, at
// queue_mapping + 2, and that is the byte SKB_CLONED_OFFSET names. A bit field has no offsetof, so
// the position is pinned through its neighbours.
static_assert(offsetof(struct sk_buff, active_extensions) == offsetof(struct sk_buff, queue_mapping) + 3);

// The byte of the cloned bit, of the packet type and of the timestamp flags.
#define SKB_CLONED_OFFSET ((s16)(offsetof(struct sk_buff, queue_mapping) + 2))
#define SKB_PKT_TYPE_OFF ((s16)offsetof(struct sk_buff, headers_start))
#define SKB_TSTAMP_FLAGS_OFF ((s16)(offsetof(struct sk_buff, headers_start) + 1))

// The probe is copied out as raw bytes, so the result shows where the compiler really placed the
// bits on this target.
template <typename T> static u8 probe_byte(const T &probe, size_t at)
{
	u8 bytes[sizeof(T)];

	memcpy(bytes, &probe, sizeof(T));
	return bytes[at];
}

s16 bpf_skb_cloned_offset(void) { return SKB_CLONED_OFFSET; }
u8 bpf_skb_cloned_mask(void)
{
	// Value initialisation clears the other bits, so the byte that comes back holds the cloned bit
	// alone and can serve as a mask.
	struct skb_flags_probe p{};
	p.cloned = 1;
	return probe_byte(p, 0);
}
static u8 pkt_type_mask(void)
{
	struct skb_headers_probe p{};
	// Setting all three bits gives the whole field mask: 0x07 where bit fields start at the bottom
	// of the byte, 0xE0 where they start at the top. The shift is later taken from the mask's
	// trailing zeros, 0 or 5 in these two cases.
	p.pkt_type = 7;
	return probe_byte(p, 0);
}
static u8 mono_mask(void)
{
	// Both timestamp flags live in the second header byte, hence index 1 here and in ingress_mask.
	// The converters combine the two masks on a single loaded byte.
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

// Either capability is enough. The result depends on the task that is running when the check is
// made, not on anything stored in the program.
static bool cap_bpf_or_admin(void) { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }

// The rule every packet type applies after its own.
static bool bpf_skb_is_valid_access(int off, int size, int type, const struct bpf_prog *,
				    struct bpf_insn_access_aux *info)
{
	if (off < 0 || off >= (int)sizeof(struct __sk_buff))
		return false;
	// The size is tested first so that the modulo never divides by zero. Accesses must be
	// naturally aligned: a 4-byte access at offset 8 passes, one at offset 10 does not.
	if (size <= 0 || off % size != 0)
		return false;

	// The ranges cover each byte of a field, so an access that starts in the middle of one is
	// still judged by that field's rule.
	switch (off) {
	case CTX_OFF(cb)... CTX_LAST(cb):
		// Any aligned width may be used on cb, so the end has to be checked too. With five 4-byte
		// words, an 8-byte access at cb + 16 would run 4 bytes past the end and is refused.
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
		// Addresses are taken a word at a time. The packet pointers are also declared as 4-byte
		// fields, although the rewritten load brings in a full pointer, so a partial read of one
		// would have no meaning.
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
		// PTR_MAYBE_NULL makes the verifier demand a null test before the program may use the
		// pointer, since a buffer need not belong to a socket.
		info->reg_type = (u32)PTR_TO_SOCK_COMMON | (u32)PTR_MAYBE_NULL;
		break;
	// The shared rule refuses the timestamp kind. tc_cls_act_is_valid_access answers for it before
	// coming here, which makes classifiers the one packet type here that can read it.
	case CTX_OFF(tstamp_type)... CTX_LAST(pad_tstamp_type):
		return false;
	default:
		// Stores must cover the whole field, because the rewrite picks the width of the kernel
		// field and cannot update just some of the program's bytes.
		if (type == BPF_WRITE) {
			if (size != 4)
				return false;
		} else {
			if (!narrow_read_ok(size))
				return false;
			// This tells the verifier the full width, so it can widen a narrow read to the whole
			// field and then shift and mask the result. That is why the converters can match on
			// the field's first offset alone: a 1-byte read at mark + 1 reaches them as a read at
			// mark.
			info->ctx_field_size = 4;
		}
		break;
	}
	return true;
}

// The packet pointers a type may read; each type refuses the ones it lacks first.
static void set_packet_reg_type(int off, struct bpf_insn_access_aux *info)
{
	// Only the register type is set here. Width and alignment are still open, so callers go on to
	// bpf_skb_is_valid_access, whose refusal overrides whatever was stored in info.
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

// Only the start of the access is tested; bpf_skb_is_valid_access checks that its end also stays
// inside cb.
static bool in_cb(int off) { return off >= CTX_OFF(cb) && off < CTX_END(cb); }

bool sk_filter_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
			       struct bpf_insn_access_aux *info)
{
	switch (off) {
	case CTX_OFF(tc_classid)... CTX_LAST(tc_classid):
	case CTX_OFF(data)... CTX_LAST(data):
	case CTX_OFF(data_meta)... CTX_LAST(data_meta):
	case CTX_OFF(data_end)... CTX_LAST(data_end):
	// One range takes in everything from family to local_port, so it depends on the member order
	// of struct __sk_buff. A field inserted between those two would be refused here as well.
	case CTX_OFF(family)... CTX_LAST(local_port):
	case CTX_OFF(tstamp)... CTX_LAST(tstamp):
	case CTX_OFF(wire_len)... CTX_LAST(wire_len):
	case CTX_OFF(hwtstamp)... CTX_LAST(hwtstamp):
		return false;
	}
	// Socket filters may write nothing but their scratch words.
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
		// The packet pointers open direct packet access, which this type grants only to a
		// privileged loader. Other fields carry no such condition for reading.
		if (!cap_bpf_or_admin())
			return false;
		break;
	}
	// For stores this is a list of what is allowed, so a new context field stays read-only until
	// it is added here.
	if (type == BPF_WRITE) {
		switch (off) {
		case CTX_OFF(mark)... CTX_LAST(mark):
		case CTX_OFF(priority)... CTX_LAST(priority):
		case CTX_OFF(cb)... CTX_LAST(cb):
			break;
		case CTX_OFF(tstamp)... CTX_LAST(tstamp):
			// Setting the timestamp needs the same privilege as the packet pointers, while reading
			// it does not.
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
	// Compared with cg_skb_is_valid_access, this type also loses the socket fields and both
	// timestamps, but gets data and data_end without a capability test.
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
	// Of the packet types here this one has the longest list of writable fields; tc_classid and
	// queue_mapping can be stored by no other. A store to tstamp_type stops in the default case,
	// so the case for it further down sees only reads.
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
	// This returns before the shared rule, which would refuse the field. The flag belongs to the
	// whole program, so a single read of tstamp_type changes how each tstamp load and store in it
	// is rewritten, including those that come earlier in the program text.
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
	// Of the stores, only tc_index and priority pass. The cb words can be read by this type but
	// not written.
	if (type == BPF_WRITE) {
		switch (off) {
		case CTX_OFF(tc_index)... CTX_LAST(tc_index):
		case CTX_OFF(priority)... CTX_LAST(priority):
			break;
		default:
			return false;
		}
	}
	// The mark is refused for reads here; stores to it have already failed the list above.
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
	// Only three fields exist for this type, each read whole and from its first byte. The shared
	// packet rule is not used, because it refuses flow_keys outright.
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
	// The flags go into BPF_REG_AX, a register programs cannot name, so src still holds the buffer
	// when the final load runs, even if dst and src are the same register. When both flags are set
	// the JNE falls through, dst becomes 0 and ja(1) skips the load; otherwise the jump of 2 lands
	// on the load.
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
	// For a store, dst is the buffer. With the ingress bit set, JSET skips the ja, and the flag
	// byte is written back without its mono bit. With it clear, ja(2) passes over the AND and the
	// byte store. Both paths end at the timestamp store, so the stamp is written either way.
	u8 dst = si->dst_reg();

	if (!(prog->flags & bpf_prog::tstamp_type_access)) {
		// A stamp written at ingress is no delivery time any more.
		*insn++ = ldx(BPF_B, BPF_REG_AX, dst, SKB_TSTAMP_FLAGS_OFF);
		*insn++ = jmp_imm(BPF_JSET, BPF_REG_AX, ingress_mask(), 1);
		*insn++ = ja(2);
		*insn++ = alu32_imm(BPF_AND, BPF_REG_AX, (s32)(u8)~mono_mask());
		*insn++ = stx(BPF_B, dst, BPF_REG_AX, SKB_TSTAMP_FLAGS_OFF);
	}
	// A BPF_ST instruction carries its value in imm and has no source register, so the two store
	// classes need different replacements.
	if (BPF_CLASS(si->code) == BPF_ST)
		*insn++ = st(BPF_DW, dst, SKB(tstamp), si->imm);
	else
		*insn++ = stx(BPF_DW, dst, si->src_reg(), SKB(tstamp));
	return insn;
}

// A store of the instruction's value (register or immediate) at off, sized as the field.
static struct bpf_insn store_value(const struct bpf_insn *si, u8 size, s16 off)
{
	// The size passed in replaces the one the program used. A 4-byte store of 0x12345 to a
	// two-byte field becomes a halfword store of 0x2345, which keeps the neighbouring kernel field
	// intact.
	if (BPF_CLASS(si->code) == BPF_ST)
		return st(size, si->dst_reg(), off, si->imm);
	return stx(size, si->dst_reg(), si->src_reg(), off);
}

// cb: the access as given, moved into the scratch area at area_off.
static struct bpf_insn *convert_cb(int type, const struct bpf_insn *si, struct bpf_insn *insn, struct bpf_prog *prog,
				   s16 area_off, u32 *target_size)
{
	// The distance into cb carries over unchanged: an access to the second word, 4 bytes in, lands
	// at area_off + 4. The instruction's own width is kept, since cb accepts different sizes.
	s16 off = (s16)(area_off + (si->off - CTX_OFF(cb)));
	u8 size = BPF_SIZE(si->code);

	// Reads set these marks as well as stores, because a program that only reads cb still depends
	// on what the buffer's control block contains.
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
	// Start of the field in struct __sk_buff. The lookup compares it for equality, so an offset
	// inside the field does not match.
	int ctx_off;
	s16 kern_off;
	// Width of the kernel field in bytes, not a BPF size code; size_code translates it when the
	// instruction is built. It may differ from the width the program sees, as it does for the data
	// pointer.
	u8 size;
};
// The size comes from the kernel member, so data and sk become pointer-sized loads even where the
// context declares a 4-byte field.
#define SKB_FIELD(f, kf) {CTX_OFF(f), SKB(kf), (u8)sizeof(((struct sk_buff *)nullptr)->kf)}
// These values are kept in the control block under struct bpf_skb_cb. They must have been filled
// in before the program runs, because the rewritten load takes whatever is there.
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
	// Start of the field, or of one word of an address array, in struct __sk_buff.
	int ctx_off;
	// Where struct sk_buff keeps the pointer to follow; kern_off then counts from the place it
	// points to.
	s16 ptr_off;
	s16 kern_off;
	u8 size;
};
// The extra argument picks a word of an address. With 8, remote_ip6 + 8 in the context maps to
// skc_v6_daddr + 8 in the socket. The width is capped at 4 because sizeof sees the whole 16-byte
// address.
#define SK_FIELD(f, kf, extra)                                                                                  \
	{CTX_OFF(f) + (extra), SKB(sk), (s16)(offsetof(struct sock_common, kf) + (extra)),                      \
	 (u8)(sizeof(((struct sock_common *)nullptr)->kf) > 4 ? 4 : sizeof(((struct sock_common *)nullptr)->kf))}
// The buffer's end pointer is itself the address of the shared information, so one pointer load
// followed by one field load is enough.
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

// The converters share this contract: the replacement goes into insn_buf, the return value is the
// number of instructions, and 0 means the offset has no translation. target_size receives the
// width in bytes of the kernel value, which the verifier needs to finish a narrow read.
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
	// The destination holds the pointer first and the field afterwards, so no spare register is
	// needed, even when dst and src are the same. There is no null test between the two loads.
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
		// The mask isolates the field and its trailing zeros give the shift. With 0xE0, a byte of
		// 0x60 becomes 3; with 0x07 the shift is 0 and the AND has already given the answer.
		u8 mask = pkt_type_mask();
		*insn++ = ldx(BPF_B, dst, src, SKB_PKT_TYPE_OFF);
		*insn++ = alu32_imm(BPF_AND, dst, mask);
		*insn++ = alu32_imm(BPF_RSH, dst, __builtin_ctz(mask));
		*target_size = 1;
		break;
	}
	case CTX_OFF(queue_mapping):
		// A register value is tested when the program runs, an immediate here during translation.
		// With a register, 65534 is stored, while 65535 takes the jump over the store.
		if (type == BPF_WRITE) {
			// 65535 and above mean "no mapping" and never reach the buffer.
			if (BPF_CLASS(si->code) == BPF_ST) {
				// The cast turns a negative immediate into a large number, so -1 is skipped too.
				// The instruction still needs a replacement, since a count of 0 would mean an
				// unknown field; ja(0) does nothing and fills the slot.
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
	// Any nonzero value of the combined VLAN word is folded to 1. Zero is already the right
	// answer, so the jump leaves it as it is.
	case CTX_OFF(vlan_present):
		*insn++ = ldx(FIELD_SIZE(struct sk_buff, vlan_all), dst, src, SKB(vlan_all));
		*insn++ = jmp_imm(BPF_JEQ, dst, 0, 1);
		*insn++ = mov32_imm(dst, 1);
		*target_size = 4;
		break;
	// A buffer may have no device here. The null pointer in dst then doubles as the result, and
	// the program reads index 0.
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
	// The flags are loaded before dst is touched, because dst may be the register that holds the
	// buffer. The result starts as 1, and the mov to 0 is skipped when the mono bit is set.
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

	// Only ifindex differs from the shared translation: the null test is dropped, which saves one
	// instruction per access.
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
	// Same translation as in bpf_convert_ctx_access, but with this type's own scratch area. The
	// case must stay ahead of the default, which would send the access to the other area.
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

	// The offsets are still those of struct __sk_buff, but the base register holds a struct
	// bpf_flow_dissector. Falling through to the packet converter would therefore load from the
	// wrong record.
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

// ---- Sockets ----

#include <net/tcp.h>
#include <net/xdp_sock.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <zelvo/skmsg.h>

#define FOFF(T, f) ((int)offsetof(T, f))
// The last byte is inclusive, for use in case ranges and in the ctx_last members of the tables.
#define FLAST(T, f) ((int)(offsetof(T, f) + sizeof(((T *)nullptr)->f)) - 1)
#define KOFF(T, f) ((s16)offsetof(T, f))
#define KSIZE(T, f) ((u8)sizeof(((T *)nullptr)->f))

// The record's bounds and natural alignment, which every socket context asks first.
static bool in_record(int off, int size, size_t record)
{
	// The tests run left to right, so size > 0 protects the modulo, and off >= 0 comes before the
	// comparison with the record's size.
	return off >= 0 && size > 0 && off < (int)record && off % size == 0;
}

#define BS(f) FOFF(struct bpf_sock, f)
#define BS_LAST(f) FLAST(struct bpf_sock, f)

// The direction of the access is ignored here. A caller that must refuse stores does so itself, as
// sock_filter_is_valid_access does after this check.
bool bpf_sock_is_valid_access(int off, int size, int, struct bpf_insn_access_aux *info)
{
	if (!in_record(off, size, sizeof(struct bpf_sock)))
		return false;
	switch (off) {
	// These labels match only the first byte of a field. A 1-byte read further in falls to the
	// default, which accepts nothing but 4 bytes, so narrow reads of these fields must start at
	// the beginning.
	case BS(state):
	case BS(family):
	case BS(type):
	case BS(protocol):
	case BS(src_port):
	case BS(rx_queue_mapping):
		if (!narrow_read_ok(size))
			return false;
		info->ctx_field_size = 4;
		return true;
	// Unlike the fields above, addresses may be read narrowly at any byte, for example the third
	// byte of an IPv4 address.
	case BS(src_ip4)... BS_LAST(src_ip4):
	case BS(src_ip6)... BS_LAST(src_ip6):
	case BS(dst_ip4)... BS_LAST(dst_ip4):
	case BS(dst_ip6)... BS_LAST(dst_ip6):
		if (!narrow_read_ok(size))
			return false;
		info->ctx_field_size = 4;
		return true;
	// The port is a two-byte field followed by padding. A 4-byte read is accepted only at its
	// first byte; 1-byte and 2-byte reads are measured against the port's real width of 2.
	case BS(dst_port)... BS_LAST(dst_port):
		if (size == 4 && off == BS(dst_port)) {
			info->ctx_field_size = 4;
			return true;
		}
		if (size == 2 || size == 1) {
			info->ctx_field_size = 2;
			return true;
		}
		return false;
	case BS(zero_padding)... BS_LAST(zero_padding):
		return false;
	default:
		return size == 4;
	}
}

bool bpf_sock_common_is_valid_access(int off, int size, int type, struct bpf_insn_access_aux *info)
{
	// type, protocol, mark and priority live only in a full socket.
	if (off >= BS(type) && off <= BS_LAST(priority))
		return false;
	return bpf_sock_is_valid_access(off, size, type, info);
}

// These values are compared directly with expected_attach_type, so they must stay equal to the
// attach type numbers that loaders pass in.
enum {
	AT_INET_SOCK_CREATE = 2,
	AT_INET4_POST_BIND = 12,
	AT_INET6_POST_BIND = 13,
	AT_INET_SOCK_RELEASE = 34,
};

bool sock_filter_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
				 struct bpf_insn_access_aux *info)
{
	if (!bpf_sock_is_valid_access(off, size, type, info))
		return false;
	u32 at = prog->expected_attach_type;
	switch (off) {
	// These are the only fields this type may write. The general rule has already required 4 bytes
	// for them, and that is what lets bpf_sock_convert_ctx_access emit a BPF_W store without
	// looking at the table's width.
	case BS(bound_dev_if):
	case BS(mark):
	case BS(priority):
		return at == AT_INET_SOCK_CREATE || at == AT_INET_SOCK_RELEASE;
	// Each address family can be read only at its own post-bind hook, while the port further down
	// is open to both.
	case BS(src_ip4)... BS_LAST(src_ip4):
		return type == BPF_READ && at == AT_INET4_POST_BIND;
	case BS(src_ip6)... BS_LAST(src_ip6):
		return type == BPF_READ && at == AT_INET6_POST_BIND;
	case BS(src_port):
		return type == BPF_READ && (at == AT_INET4_POST_BIND || at == AT_INET6_POST_BIND);
	default:
		return type == BPF_READ;
	}
}

// Where each socket field sits in the kernel socket, and its width.
struct sock_field {
	// First and last byte of the field in the program's record, both inclusive, so an access in
	// the middle of an address array still finds its entry.
	int ctx_off;
	int ctx_last;
	s16 kern_off;
	// Bytes to load at kern_off; for arrays this is one word, not the length of the array.
	u8 size;
};
// The context and kernel widths are measured separately. A one-byte or two-byte kernel member is
// loaded at its own size, and the load zero-extends it into the register.
#define SOCK_FIELD(T, f, K, kf) {FOFF(T, f), FLAST(T, f), KOFF(K, kf), KSIZE(K, kf)}
// An address array read a word at a time.
#define SOCK_WORDS(T, f, K, kf) {FOFF(T, f), FLAST(T, f), KOFF(K, kf), 4}

static const struct sock_field bpf_sock_fields[] = {
	SOCK_FIELD(struct bpf_sock, bound_dev_if, struct sock, skc_bound_dev_if),
	SOCK_FIELD(struct bpf_sock, family, struct sock, skc_family),
	SOCK_FIELD(struct bpf_sock, type, struct sock, sk_type),
	SOCK_FIELD(struct bpf_sock, protocol, struct sock, sk_protocol),
	SOCK_FIELD(struct bpf_sock, mark, struct sock, sk_mark),
	SOCK_FIELD(struct bpf_sock, priority, struct sock, sk_priority),
	SOCK_FIELD(struct bpf_sock, src_ip4, struct sock, skc_rcv_saddr),
	SOCK_WORDS(struct bpf_sock, src_ip6, struct sock, skc_v6_rcv_saddr),
	SOCK_FIELD(struct bpf_sock, src_port, struct sock, skc_num),
	SOCK_FIELD(struct bpf_sock, dst_port, struct sock, skc_dport),
	SOCK_FIELD(struct bpf_sock, dst_ip4, struct sock, skc_daddr),
	SOCK_WORDS(struct bpf_sock, dst_ip6, struct sock, skc_v6_daddr),
	SOCK_FIELD(struct bpf_sock, state, struct sock, skc_state),
};

// The field an offset falls in, with the offset of the matching kernel word.
static const struct sock_field *find_field(const struct sock_field *fields, size_t n, int off, s16 *kern_off)
{
	// The distance into the field is added to the kernel offset: src_ip6 + 8 gives
	// skc_v6_rcv_saddr + 8. Without a match kern_off is left unset, so callers must check the
	// result before they use it.
	for (size_t i = 0; i < n; i++) {
		if (off < fields[i].ctx_off || off > fields[i].ctx_last)
			continue;
		*kern_off = (s16)(fields[i].kern_off + (off - fields[i].ctx_off));
		return &fields[i];
	}
	return nullptr;
}
#define FIND_FIELD(table, off, kern_off) find_field(table, sizeof(table) / sizeof(table[0]), off, kern_off)

u32 bpf_sock_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *,
				u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	u8 dst = si->dst_reg(), src = si->src_reg();
	s16 koff;

	// This field is kept out of the table because it needs a conversion after the load. The 64-bit
	// move of -1 sets the upper half of the register too, so the program sees a negative number in
	// a 32-bit or a 64-bit comparison.
	if (si->off == BS(rx_queue_mapping)) {
		// No recorded queue is 65535 in the socket and -1 to programs.
		*insn++ = ldx(FIELD_SIZE(struct sock, skc_rx_queue_mapping), dst, src, KOFF(struct sock, skc_rx_queue_mapping));
		*insn++ = jmp_imm(BPF_JNE, dst, 0xffff, 1);
		*insn++ = insn_of(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, -1);
		*target_size = 2;
		return (u32)(insn - insn_buf);
	}
	const struct sock_field *f = FIND_FIELD(bpf_sock_fields, si->off, &koff);
	if (!f)
		return 0;
	// BPF_W is fixed here because the fields that can be written are all four bytes wide in the
	// socket.
	if (type == BPF_WRITE)
		*insn++ = store_value(si, BPF_W, koff);
	else
		*insn++ = ldx(size_code(f->size), dst, src, koff);
	*target_size = f->size;
	return (u32)(insn - insn_buf);
}

// ---- Address hooks ----

#define SA(f) FOFF(struct bpf_sock_addr, f)
#define SA_LAST(f) FLAST(struct bpf_sock_addr, f)

// The numbers are attach types, compared with expected_attach_type. 14 is also the only one given
// msg_src_ip4 in sock_addr_is_valid_access.
static bool is_inet4_addr_hook(u32 at)
{
	return at == 8 || at == 10 || at == 14 || at == 19 || at == 29 || at == 31;
}
// Each number is one more than its counterpart in the IPv4 list, as in 8 and 9 or 31 and 32. A
// hook added to one list normally needs its partner in the other.
static bool is_inet6_addr_hook(u32 at)
{
	return at == 9 || at == 11 || at == 15 || at == 20 || at == 30 || at == 32;
}

bool sock_addr_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
			       struct bpf_insn_access_aux *info)
{
	u32 at = prog->expected_attach_type;
	// Stays 0 unless the access falls in an IPv6 address, which makes it both the array's end and
	// the permission for 8-byte accesses. If the array starts at offset 8 and ends at 24, an
	// 8-byte access at 16 passes because 16 + 8 is 24.
	int array_end = 0;

	if (!in_record(off, size, sizeof(struct bpf_sock_addr)))
		return false;
	switch (off) {
	case SA(user_ip4)... SA_LAST(user_ip4):
		if (!is_inet4_addr_hook(at))
			return false;
		break;
	case SA(user_ip6)... SA_LAST(user_ip6):
		if (!is_inet6_addr_hook(at))
			return false;
		array_end = SA_LAST(user_ip6) + 1;
		break;
	case SA(msg_src_ip4)... SA_LAST(msg_src_ip4):
		if (at != 14)
			return false;
		break;
	case SA(msg_src_ip6)... SA_LAST(msg_src_ip6):
		if (at != 15)
			return false;
		array_end = SA_LAST(msg_src_ip6) + 1;
		break;
	// The port is open to every hook of this type, for reads and writes, subject to the size rules
	// after the switch.
	case SA(user_port)... SA_LAST(user_port):
		break;
	case SA(sk):
		if (type != BPF_READ || size != 8)
			return false;
		info->reg_type = PTR_TO_SOCKET;
		return true;
	// The remaining fields, such as the family and the protocol, can only be read, and only as
	// whole words.
	default:
		return type == BPF_READ && size == 4;
	}
	// An 8-byte access covers two words of an address array and stays inside it.
	if (size == 8)
		return array_end && off % 8 == 0 && off + 8 <= array_end;
	// A store must be a full word here; 8-byte stores into an address array were settled just
	// above.
	if (type == BPF_WRITE)
		return size == 4;
	if (!narrow_read_ok(size))
		return false;
	info->ctx_field_size = 4;
	return true;
}

// Fields of the user's address (ptr = uaddr) and of the sendmsg source (ptr = t_ctx).
struct addr_field {
	int ctx_off;
	int ctx_last;
	// Which pointer in struct bpf_sock_addr_kern to follow; kern_off is then counted inside the
	// address it leads to.
	s16 ptr_off;
	s16 kern_off;
	u8 size;
};
#define UADDR_PTR KOFF(struct bpf_sock_addr_kern, uaddr)
#define TCTX_PTR KOFF(struct bpf_sock_addr_kern, t_ctx)
// The sendmsg source entries use a kernel offset of 0 because t_ctx points straight at the
// address, not at a sockaddr that contains one.
static const struct addr_field sock_addr_fields[] = {
	{SA(user_family), SA_LAST(user_family), UADDR_PTR, KOFF(struct sockaddr_in, sin_family), 2},
	{SA(user_ip4), SA_LAST(user_ip4), UADDR_PTR, KOFF(struct sockaddr_in, sin_addr), 4},
	{SA(user_ip6), SA_LAST(user_ip6), UADDR_PTR, KOFF(struct sockaddr_in6, sin6_addr), 4},
	{SA(user_port), SA_LAST(user_port), UADDR_PTR, KOFF(struct sockaddr_in, sin_port), 2},
	{SA(msg_src_ip4), SA_LAST(msg_src_ip4), TCTX_PTR, 0, 4},
	{SA(msg_src_ip6), SA_LAST(msg_src_ip6), TCTX_PTR, 0, 4},
};
// user_port is translated through sockaddr_in for both families. This check keeps the same offset
// valid when uaddr really points to a sockaddr_in6.
static_assert(offsetof(struct sockaddr_in, sin_port) == offsetof(struct sockaddr_in6, sin6_port));

static const struct sock_field sock_addr_sk_fields[] = {
	SOCK_FIELD(struct bpf_sock_addr, family, struct sock, skc_family),
	SOCK_FIELD(struct bpf_sock_addr, type, struct sock, sk_type),
	SOCK_FIELD(struct bpf_sock_addr, protocol, struct sock, sk_protocol),
};

// R9, or the next one down that is neither the instruction's base nor its source.
static u8 scratch_reg(const struct bpf_insn *si)
{
	// A BPF_ST instruction has no source operand, so only its base register has to be avoided.
	// With base R8 and source R9 the loop steps over both and returns R7.
	bool has_src = BPF_CLASS(si->code) != BPF_ST;
	u8 r = BPF_REG_9;

	while (r == si->dst_reg() || (has_src && r == si->src_reg()))
		r--;
	return r;
}

u32 sock_addr_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *,
				 u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	u8 dst = si->dst_reg(), src = si->src_reg();
	int off = si->off;
	// Narrow reads are widened to a word, since the verifier cuts out the wanted bytes afterwards.
	// Only an 8-byte access to an address array keeps its double width.
	u8 width = BPF_SIZE(si->code) == BPF_DW ? BPF_DW : BPF_W;
	s16 koff;

	if (off == SA(sk)) {
		*insn++ = ldx(PTR_SIZE, dst, src, KOFF(struct bpf_sock_addr_kern, sk));
		*target_size = sizeof(void *);
		return (u32)(insn - insn_buf);
	}
	const struct sock_field *sf = FIND_FIELD(sock_addr_sk_fields, off, &koff);
	if (sf) {
		*insn++ = ldx(PTR_SIZE, dst, src, KOFF(struct bpf_sock_addr_kern, sk));
		*insn++ = ldx(size_code(sf->size), dst, dst, koff);
		*target_size = sf->size;
		return (u32)(insn - insn_buf);
	}
	for (const struct addr_field &f : sock_addr_fields) {
		if (off < f.ctx_off || off > f.ctx_last)
			continue;
		koff = (s16)(f.kern_off + (off - f.ctx_off));
		// The family and the port are two bytes in the sockaddr whatever the program asked for, so
		// a 4-byte access to user_port becomes a halfword access and leaves the address next to it
		// alone.
		u8 size = f.size == 2 ? BPF_H : width;
		// A store may not change either of its registers, so there is no free one to hold the
		// pointer. The borrowed register is saved first and restored last, and the base stays
		// intact throughout because both steps address the record through it.
		if (type == BPF_WRITE) {
			// The pointer needs a register: borrow one, parked in the record.
			u8 tmp = scratch_reg(si);
			*insn++ = stx(BPF_DW, dst, tmp, KOFF(struct bpf_sock_addr_kern, tmp_reg));
			*insn++ = ldx(PTR_SIZE, tmp, dst, f.ptr_off);
			if (BPF_CLASS(si->code) == BPF_ST)
				*insn++ = st(size, tmp, koff, si->imm);
			else
				*insn++ = stx(size, tmp, src, koff);
			*insn++ = ldx(BPF_DW, tmp, dst, KOFF(struct bpf_sock_addr_kern, tmp_reg));
		} else {
			*insn++ = ldx(PTR_SIZE, dst, src, f.ptr_off);
			*insn++ = ldx(size, dst, dst, koff);
		}
		*target_size = (u32)bpf_size_to_bytes(size);
		return (u32)(insn - insn_buf);
	}
	return 0;
}

// ---- TCP events ----

#define SO(f) FOFF(struct bpf_sock_ops, f)
#define SO_LAST(f) FLAST(struct bpf_sock_ops, f)
#define OPS_KERN(f) KOFF(struct bpf_sock_ops_kern, f)

bool sock_ops_is_valid_access(int off, int size, int type, const struct bpf_prog *, struct bpf_insn_access_aux *info)
{
	if (!in_record(off, size, sizeof(struct bpf_sock_ops)))
		return false;
	// This early return settles all stores: only the reply and the transmit hash can be written,
	// each as a whole word. Everything after it deals with reads.
	if (type == BPF_WRITE)
		return (off == SO(reply) || off == SO(sk_txhash)) && size == 4;
	switch (off) {
	case SO(bytes_received):
	case SO(bytes_acked):
	case SO(skb_hwtstamp):
		return size == 8;
	case SO(sk):
		// The pointer may be null because the rewritten load yields 0 when the socket is not a
		// full one.
		info->reg_type = (u32)PTR_TO_SOCKET | (u32)PTR_MAYBE_NULL;
		return size == 8;
	case SO(skb_data):
		info->reg_type = PTR_TO_PACKET;
		return size == 8;
	case SO(skb_data_end):
		info->reg_type = PTR_TO_PACKET_END;
		return size == 8;
	case SO(skb_tcp_flags):
		if (!narrow_read_ok(size))
			return false;
		info->ctx_field_size = 4;
		return true;
	default:
		return size == 4;
	}
}

// Fields every socket has, read without asking whether it is a full one.
static const struct sock_field sock_ops_common_fields[] = {
	SOCK_FIELD(struct bpf_sock_ops, family, struct sock_common, skc_family),
	SOCK_FIELD(struct bpf_sock_ops, remote_ip4, struct sock_common, skc_daddr),
	SOCK_FIELD(struct bpf_sock_ops, local_ip4, struct sock_common, skc_rcv_saddr),
	SOCK_WORDS(struct bpf_sock_ops, remote_ip6, struct sock_common, skc_v6_daddr),
	SOCK_WORDS(struct bpf_sock_ops, local_ip6, struct sock_common, skc_v6_rcv_saddr),
	SOCK_FIELD(struct bpf_sock_ops, remote_port, struct sock_common, skc_dport),
	SOCK_FIELD(struct bpf_sock_ops, local_port, struct sock_common, skc_num),
	SOCK_FIELD(struct bpf_sock_ops, state, struct sock_common, skc_state),
};

// Works only where the context and struct tcp_sock use the same member name; rtt_min does not fit
// and has a handwritten entry.
#define OPS_TCP(f) SOCK_FIELD(struct bpf_sock_ops, f, struct tcp_sock, f)
// Fields of a full TCP socket: request and time-wait sockets read 0.
static const struct sock_field sock_ops_tcp_fields[] = {
	OPS_TCP(snd_cwnd),
	OPS_TCP(srtt_us),
	OPS_TCP(bpf_sock_ops_cb_flags),
	{SO(rtt_min), SO_LAST(rtt_min), KOFF(struct tcp_sock, rtt_min.s[0].v), 4},
	OPS_TCP(snd_ssthresh),
	OPS_TCP(rcv_nxt),
	OPS_TCP(snd_nxt),
	OPS_TCP(snd_una),
	OPS_TCP(mss_cache),
	OPS_TCP(ecn_flags),
	OPS_TCP(rate_delivered),
	OPS_TCP(rate_interval_us),
	OPS_TCP(packets_out),
	OPS_TCP(retrans_out),
	OPS_TCP(total_retrans),
	OPS_TCP(segs_in),
	OPS_TCP(data_segs_in),
	OPS_TCP(segs_out),
	OPS_TCP(data_segs_out),
	OPS_TCP(lost_out),
	OPS_TCP(sacked_out),
	OPS_TCP(bytes_received),
	OPS_TCP(bytes_acked),
	SOCK_FIELD(struct bpf_sock_ops, sk_txhash, struct tcp_sock, sk_txhash),
};

/*
 * dst = the socket (load 0: the socket pointer itself) or one of its
 * fields, or 0 when the socket is not a full one. When dst is also the
 * base, a borrowed register asks the question, and goes back to its old
 * value on both paths before the base is overwritten.
 */
static struct bpf_insn *fullsock_load(const struct bpf_insn *si, struct bpf_insn *insn, bool field, u8 size, s16 koff)
{
	u8 dst = si->dst_reg(), src = si->src_reg();

	// The flag is loaded into dst, so when it is 0 the result is already in place and the jump
	// passes over the one or two remaining loads. src is a different register and still holds the
	// record.
	if (dst != src) {
		*insn++ = ldx(BPF_B, dst, src, OPS_KERN(is_fullsock));
		*insn++ = jmp_imm(BPF_JEQ, dst, 0, field ? 2 : 1);
		*insn++ = ldx(PTR_SIZE, dst, src, OPS_KERN(sk));
		if (field)
			*insn++ = ldx(size, dst, dst, koff);
		return insn;
	}
	// With a field, the failing jump of 4 passes the restore, the two loads and the ja, and lands
	// on the second restore. Without one there is a load less, so it is 3. The ja(2) keeps the
	// good path from running that second restore and the mov to 0. Each path restores tmp while
	// src still holds the record.
	u8 tmp = scratch_reg(si);
	*insn++ = stx(BPF_DW, src, tmp, OPS_KERN(temp));
	*insn++ = ldx(BPF_B, tmp, src, OPS_KERN(is_fullsock));
	*insn++ = jmp_imm(BPF_JEQ, tmp, 0, field ? 4 : 3);
	*insn++ = ldx(BPF_DW, tmp, src, OPS_KERN(temp));
	*insn++ = ldx(PTR_SIZE, dst, src, OPS_KERN(sk));
	if (field)
		*insn++ = ldx(size, dst, dst, koff);
	*insn++ = ja(2);
	*insn++ = ldx(BPF_DW, tmp, src, OPS_KERN(temp));
	*insn++ = mov32_imm(dst, 0);
	return insn;
}

// dst = a field of the event's packet, or 0 without one.
static struct bpf_insn *packet_load(const struct bpf_insn *si, struct bpf_insn *insn, u8 size, s16 koff)
{
	// dst holds the buffer pointer first. If that is null, the jump skips the field load and the 0
	// already in dst is the result.
	u8 dst = si->dst_reg();

	*insn++ = ldx(PTR_SIZE, dst, si->src_reg(), OPS_KERN(skb));
	*insn++ = jmp_imm(BPF_JEQ, dst, 0, 1);
	*insn++ = ldx(size, dst, dst, koff);
	return insn;
}

u32 sock_ops_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *,
				u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	u8 dst = si->dst_reg(), src = si->src_reg();
	int off = si->off;
	s16 koff;

	if (type == BPF_WRITE) {
		// The reply sits in the event record itself, so a direct store is enough. The transmit
		// hash lies behind the socket pointer and needs a borrowed register; its failing jump of 2
		// skips the pointer load and the store but still lands on the restore.
		if (off == SO(reply)) {
			*insn++ = store_value(si, BPF_W, OPS_KERN(reply));
		} else if (off == SO(sk_txhash)) {
			// Only a full socket has a transmit hash to set.
			u8 tmp = scratch_reg(si);
			*insn++ = stx(BPF_DW, dst, tmp, OPS_KERN(temp));
			*insn++ = ldx(BPF_B, tmp, dst, OPS_KERN(is_fullsock));
			*insn++ = jmp_imm(BPF_JEQ, tmp, 0, 2);
			*insn++ = ldx(PTR_SIZE, tmp, dst, OPS_KERN(sk));
			if (BPF_CLASS(si->code) == BPF_ST)
				*insn++ = st(BPF_W, tmp, KOFF(struct sock, sk_txhash), si->imm);
			else
				*insn++ = stx(BPF_W, tmp, src, KOFF(struct sock, sk_txhash));
			*insn++ = ldx(BPF_DW, tmp, dst, OPS_KERN(temp));
		}
		*target_size = 4;
		return (u32)(insn - insn_buf);
	}

	const struct sock_field *f;
	// The common table is searched before the TCP one, so these fields never pay for the
	// full-socket test and also work for sockets that are not full.
	if ((f = FIND_FIELD(sock_ops_common_fields, off, &koff))) {
		*insn++ = ldx(PTR_SIZE, dst, src, OPS_KERN(sk));
		*insn++ = ldx(size_code(f->size), dst, dst, koff);
		*target_size = f->size;
		return (u32)(insn - insn_buf);
	}
	if ((f = FIND_FIELD(sock_ops_tcp_fields, off, &koff))) {
		insn = fullsock_load(si, insn, true, size_code(f->size), koff);
		*target_size = f->size;
		return (u32)(insn - insn_buf);
	}
	switch (off) {
	case SO(op):
		*insn++ = ldx(BPF_B, dst, src, OPS_KERN(op));
		*target_size = 1;
		break;
	// The word index carries over as a byte distance: args + 8 reads the third word of the kernel
	// array.
	case SO(args)... SO_LAST(args):
		*insn++ = ldx(BPF_W, dst, src, (s16)(OPS_KERN(args) + (off - SO(args))));
		*target_size = 4;
		break;
	case SO(is_fullsock):
		*insn++ = ldx(BPF_B, dst, src, OPS_KERN(is_fullsock));
		*target_size = 1;
		break;
	case SO(sk):
		insn = fullsock_load(si, insn, false, 0, 0);
		*target_size = sizeof(void *);
		break;
	case SO(skb_data):
		insn = packet_load(si, insn, PTR_SIZE, SKB(data));
		*target_size = sizeof(void *);
		break;
	// The end is read from the event record, not computed from the buffer, so no null test on the
	// buffer is needed here.
	case SO(skb_data_end):
		*insn++ = ldx(PTR_SIZE, dst, src, OPS_KERN(skb_data_end));
		*target_size = sizeof(void *);
		break;
	case SO(skb_len):
		insn = packet_load(si, insn, BPF_W, SKB(len));
		*target_size = 4;
		break;
	// The flags come from TCP's own view of the buffer's control block, which is why the offset
	// adds tcp_segment_cb to cb.
	case SO(skb_tcp_flags):
		insn = packet_load(si, insn, BPF_B, (s16)(SKB(cb) + offsetof(struct tcp_segment_cb, tcp_flags)));
		*target_size = 1;
		break;
	// Two pointers are followed, the buffer and then its end, so a missing buffer has to skip two
	// loads and leaves 0 in dst. packet_load covers only one load after its test.
	case SO(skb_hwtstamp):
		*insn++ = ldx(PTR_SIZE, dst, src, OPS_KERN(skb));
		*insn++ = jmp_imm(BPF_JEQ, dst, 0, 2);
		*insn++ = ldx(PTR_SIZE, dst, dst, SKB(end));
		*insn++ = ldx(BPF_DW, dst, dst, KOFF(struct skb_shared_info, hwtstamps));
		*target_size = 8;
		break;
	}
	return (u32)(insn - insn_buf);
}

// ---- Messages ----

#define MD(f) FOFF(struct sk_msg_md, f)
#define MD_LAST(f) FLAST(struct sk_msg_md, f)

bool sk_msg_is_valid_access(int off, int size, int type, const struct bpf_prog *, struct bpf_insn_access_aux *info)
{
	// Messages are read-only for this type, so its converter can ignore the access direction.
	if (type == BPF_WRITE || !in_record(off, size, sizeof(struct sk_msg_md)))
		return false;
	switch (off) {
	case MD(data)... MD_LAST(data):
		info->reg_type = PTR_TO_PACKET;
		return size == 8;
	case MD(data_end)... MD_LAST(data_end):
		info->reg_type = PTR_TO_PACKET_END;
		return size == 8;
	case MD(sk)... MD_LAST(sk):
		// Here the socket pointer lacks PTR_MAYBE_NULL, so programs use it without a test; the
		// kernel record must always carry a socket.
		info->reg_type = PTR_TO_SOCKET;
		return size == 8;
	default:
		return size == 4;
	}
}

static const struct sock_field sk_msg_sk_fields[] = {
	SOCK_FIELD(struct sk_msg_md, family, struct sock_common, skc_family),
	SOCK_FIELD(struct sk_msg_md, remote_ip4, struct sock_common, skc_daddr),
	SOCK_FIELD(struct sk_msg_md, local_ip4, struct sock_common, skc_rcv_saddr),
	SOCK_WORDS(struct sk_msg_md, remote_ip6, struct sock_common, skc_v6_daddr),
	SOCK_WORDS(struct sk_msg_md, local_ip6, struct sock_common, skc_v6_rcv_saddr),
	SOCK_FIELD(struct sk_msg_md, remote_port, struct sock_common, skc_dport),
	SOCK_FIELD(struct sk_msg_md, local_port, struct sock_common, skc_num),
};
// These members lie in struct sk_msg itself and need a single load. The table above is reached
// through the message's socket pointer instead.
static const struct sock_field sk_msg_own_fields[] = {
	SOCK_FIELD(struct sk_msg_md, data, struct sk_msg, data),
	SOCK_FIELD(struct sk_msg_md, data_end, struct sk_msg, data_end),
	SOCK_FIELD(struct sk_msg_md, size, struct sk_msg, sg.size),
	SOCK_FIELD(struct sk_msg_md, sk, struct sk_msg, sk),
};

// One load of the record's own field, or the socket pointer then its field.
static u32 own_or_sk_field(const struct sock_field *own, size_t n_own, const struct sock_field *skf, size_t n_sk,
			   s16 sk_ptr_off, const struct bpf_insn *si, struct bpf_insn *insn_buf, u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	u8 dst = si->dst_reg(), src = si->src_reg();
	s16 koff;
	// The record's own fields are tried first. An empty table may be passed as a null pointer with
	// count 0, because find_field then never touches it. If neither table matches, nothing has
	// been written to insn_buf or target_size.
	const struct sock_field *f = find_field(own, n_own, si->off, &koff);

	if (f) {
		*insn++ = ldx(size_code(f->size), dst, src, koff);
	} else if ((f = find_field(skf, n_sk, si->off, &koff))) {
		*insn++ = ldx(PTR_SIZE, dst, src, sk_ptr_off);
		*insn++ = ldx(size_code(f->size), dst, dst, koff);
	} else {
		return 0;
	}
	*target_size = f->size;
	return (u32)(insn - insn_buf);
}
#define N_OF(table) (sizeof(table) / sizeof(table[0]))

u32 sk_msg_convert_ctx_access(int, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *,
			      u32 *target_size)
{
	return own_or_sk_field(sk_msg_own_fields, N_OF(sk_msg_own_fields), sk_msg_sk_fields, N_OF(sk_msg_sk_fields),
			       KOFF(struct sk_msg, sk), si, insn_buf, target_size);
}

// ---- Port-sharing groups ----

#define RU(f) FOFF(struct sk_reuseport_md, f)
#define RU_LAST(f) FLAST(struct sk_reuseport_md, f)

bool sk_reuseport_is_valid_access(int off, int size, int type, const struct bpf_prog *,
				  struct bpf_insn_access_aux *info)
{
	if (type == BPF_WRITE || !in_record(off, size, sizeof(struct sk_reuseport_md)))
		return false;
	switch (off) {
	case RU(data)... RU_LAST(data):
		info->reg_type = PTR_TO_PACKET;
		return size == 8;
	case RU(data_end)... RU_LAST(data_end):
		info->reg_type = PTR_TO_PACKET_END;
		return size == 8;
	case RU(sk)... RU_LAST(sk):
		info->reg_type = PTR_TO_SOCKET;
		return size == 8;
	case RU(migrating_sk)... RU_LAST(migrating_sk):
		// Unlike sk, this socket may be absent, and it is offered only as a common socket, so a
		// program must test it and sees fewer fields through it.
		info->reg_type = (u32)PTR_TO_SOCK_COMMON | (u32)PTR_MAYBE_NULL;
		return size == 8;
	case RU(len)... RU_LAST(len):
	case RU(ip_protocol)... RU_LAST(ip_protocol):
	case RU(bind_inany)... RU_LAST(bind_inany):
		if (!narrow_read_ok(size))
			return false;
		info->ctx_field_size = 4;
		return true;
	// The protocol can be read as a halfword or a full word, but not by the byte, unlike the
	// neighbouring fields.
	case RU(eth_protocol)... RU_LAST(eth_protocol):
		if (size != 2 && size != 4)
			return false;
		info->ctx_field_size = 4;
		return true;
	case RU(hash)... RU_LAST(hash):
		return size == 4;
	// Offsets that match no field are refused here, where the other socket contexts fall back to
	// accepting any 4-byte read.
	default:
		return false;
	}
}

static const struct sock_field reuseport_own_fields[] = {
	SOCK_FIELD(struct sk_reuseport_md, data_end, struct sk_reuseport_kern, data_end),
	SOCK_FIELD(struct sk_reuseport_md, bind_inany, struct sk_reuseport_kern, bind_inany),
	SOCK_FIELD(struct sk_reuseport_md, hash, struct sk_reuseport_kern, hash),
	SOCK_FIELD(struct sk_reuseport_md, sk, struct sk_reuseport_kern, sk),
	SOCK_FIELD(struct sk_reuseport_md, migrating_sk, struct sk_reuseport_kern, migrating_sk),
};
// These fields need the buffer pointer from the kernel record first; own_or_sk_field follows it
// exactly as it would a socket pointer.
static const struct sock_field reuseport_skb_fields[] = {
	SOCK_FIELD(struct sk_reuseport_md, data, struct sk_buff, data),
	SOCK_FIELD(struct sk_reuseport_md, len, struct sk_buff, len),
	SOCK_FIELD(struct sk_reuseport_md, eth_protocol, struct sk_buff, protocol),
};
static const struct sock_field reuseport_sk_fields[] = {
	SOCK_FIELD(struct sk_reuseport_md, ip_protocol, struct sock, sk_protocol),
};

u32 sk_reuseport_convert_ctx_access(int, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *,
				    u32 *target_size)
{
	// Three sources are tried in two calls: the record and its buffer first, then the socket. A
	// count of 0 means the first call emitted nothing, so the second can start again at the
	// beginning of insn_buf.
	u32 n = own_or_sk_field(reuseport_own_fields, N_OF(reuseport_own_fields), reuseport_skb_fields,
				N_OF(reuseport_skb_fields), KOFF(struct sk_reuseport_kern, skb), si, insn_buf, target_size);
	if (n)
		return n;
	return own_or_sk_field(nullptr, 0, reuseport_sk_fields, N_OF(reuseport_sk_fields),
			       KOFF(struct sk_reuseport_kern, sk), si, insn_buf, target_size);
}

// ---- Socket lookup ----

#define LK(f) FOFF(struct bpf_sk_lookup, f)
#define LK_LAST(f) FLAST(struct bpf_sk_lookup, f)

bool sk_lookup_is_valid_access(int off, int size, int type, const struct bpf_prog *, struct bpf_insn_access_aux *info)
{
	// The limit is the end of ingress_ifindex, not the size of the struct, so any tail padding
	// stays out of reach.
	if (type == BPF_WRITE || !in_record(off, size, LK_LAST(ingress_ifindex) + 1))
		return false;
	switch (off) {
	case LK(sk)... LK_LAST(sk):
		info->reg_type = (u32)PTR_TO_SOCKET | (u32)PTR_MAYBE_NULL;
		return size == 8;
	case LK(remote_port)... LK_LAST(remote_port):
		// A full word at the port reads the port alone.
		if (size == 4 && off == LK(remote_port)) {
			// Announcing a width of 2 matches the target_size that the converter reports for the
			// port.
			info->ctx_field_size = 2;
			return true;
		}
		fallthrough;
	// Narrow reads of the port and of the padding after it share this rule: one or two bytes only,
	// because a 4-byte read is accepted just at the start of the port.
	case LK(zero_padding)... LK_LAST(zero_padding):
		if (size != 1 && size != 2)
			return false;
		info->ctx_field_size = 2;
		return true;
	default:
		if (!narrow_read_ok(size))
			return false;
		info->ctx_field_size = 4;
		return true;
	}
}

#define LOOKUP_FIELD(f, kf) SOCK_FIELD(struct bpf_sk_lookup, f, struct bpf_sk_lookup_kern, kf)
// The remote side maps to the source address and port and the local side to the destination, as
// seen from an incoming packet. The IPv6 addresses are left out because the record holds only
// pointers to them.
static const struct sock_field sk_lookup_fields[] = {
	LOOKUP_FIELD(sk, selected_sk),
	LOOKUP_FIELD(family, family),
	LOOKUP_FIELD(protocol, protocol),
	LOOKUP_FIELD(remote_ip4, v4.saddr),
	LOOKUP_FIELD(local_ip4, v4.daddr),
	LOOKUP_FIELD(remote_port, sport),
	LOOKUP_FIELD(local_port, dport),
	LOOKUP_FIELD(ingress_ifindex, ingress_ifindex),
};

u32 sk_lookup_convert_ctx_access(int, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *,
				 u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	u8 dst = si->dst_reg(), src = si->src_reg();
	int off = si->off;
	s16 koff;
	const struct sock_field *f = FIND_FIELD(sk_lookup_fields, off, &koff);

	if (f) {
		*insn++ = ldx(size_code(f->size), dst, src, koff);
		*target_size = f->size;
		return (u32)(insn - insn_buf);
	}
	s16 ptr;
	// Despite its name this is a byte distance into the address, so the third word gives 8. It is
	// used directly as the offset of the last load.
	int word;
	if (off >= LK(remote_ip6) && off <= LK_LAST(remote_ip6)) {
		ptr = KOFF(struct bpf_sk_lookup_kern, v6.saddr);
		word = off - LK(remote_ip6);
	} else if (off >= LK(local_ip6) && off <= LK_LAST(local_ip6)) {
		ptr = KOFF(struct bpf_sk_lookup_kern, v6.daddr);
		word = off - LK(local_ip6);
	} else if (off >= LK(zero_padding) && off <= LK_LAST(zero_padding)) {
		*insn++ = mov32_imm(dst, 0);
		*target_size = 2;
		return (u32)(insn - insn_buf);
	} else {
		return 0;
	}
	// An IPv4 lookup has no IPv6 addresses: their words read 0.
	*insn++ = ldx(PTR_SIZE, dst, src, ptr);
	*insn++ = jmp_imm(BPF_JEQ, dst, 0, 1);
	*insn++ = ldx(BPF_W, dst, dst, (s16)word);
	*target_size = 4;
	return (u32)(insn - insn_buf);
}

// ---- TCP and XDP socket views ----

#define TV(f) FOFF(struct bpf_tcp_sock, f)

bool bpf_tcp_sock_is_valid_access(int off, int size, int type, struct bpf_insn_access_aux *)
{
	if (type == BPF_WRITE || !in_record(off, size, sizeof(struct bpf_tcp_sock)))
		return false;
	// The two byte counters are 64 bits wide and must be read whole; the other members are read as
	// 4-byte words.
	if (off == TV(bytes_received) || off == TV(bytes_acked))
		return size == 8;
	return size == 4;
}

#define TCP_VIEW(f) SOCK_FIELD(struct bpf_tcp_sock, f, struct tcp_sock, f)
// Entries whose kernel member is narrower than the 4 bytes a program reads are loaded at the
// kernel width and reported through target_size.
static const struct sock_field tcp_view_fields[] = {
	TCP_VIEW(snd_cwnd),
	TCP_VIEW(srtt_us),
	{TV(rtt_min), TV(rtt_min) + 3, KOFF(struct tcp_sock, rtt_min.s[0].v), 4},
	TCP_VIEW(snd_ssthresh),
	TCP_VIEW(rcv_nxt),
	TCP_VIEW(snd_nxt),
	TCP_VIEW(snd_una),
	TCP_VIEW(mss_cache),
	TCP_VIEW(ecn_flags),
	TCP_VIEW(rate_delivered),
	TCP_VIEW(rate_interval_us),
	TCP_VIEW(packets_out),
	TCP_VIEW(retrans_out),
	TCP_VIEW(total_retrans),
	TCP_VIEW(segs_in),
	TCP_VIEW(data_segs_in),
	TCP_VIEW(segs_out),
	TCP_VIEW(data_segs_out),
	TCP_VIEW(lost_out),
	TCP_VIEW(sacked_out),
	TCP_VIEW(bytes_received),
	TCP_VIEW(bytes_acked),
	TCP_VIEW(dsack_dups),
	TCP_VIEW(delivered),
	TCP_VIEW(delivered_ce),
	TCP_VIEW(icsk_retransmits),
};

u32 bpf_tcp_sock_convert_ctx_access(int, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *,
				    u32 *target_size)
{
	// Every field of this view lies in the socket that the base register already points to, so the
	// second table is empty and its pointer offset of 0 is never used.
	return own_or_sk_field(tcp_view_fields, N_OF(tcp_view_fields), nullptr, 0, 0, si, insn_buf, target_size);
}

bool bpf_xdp_sock_is_valid_access(int off, int size, int type, struct bpf_insn_access_aux *)
{
	// The view has a single readable word at offset 0, which has to be where queue_id sits for the
	// converter to accept it.
	return type == BPF_READ && off == 0 && size == 4;
}

u32 bpf_xdp_sock_convert_ctx_access(int, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *,
				    u32 *target_size)
{
	if (si->off != FOFF(struct bpf_xdp_sock, queue_id))
		return 0;
	insn_buf[0] = ldx(FIELD_SIZE(struct xdp_sock, queue_id), si->dst_reg(), si->src_reg(), KOFF(struct xdp_sock, queue_id));
	*target_size = KSIZE(struct xdp_sock, queue_id);
	return 1;
}
