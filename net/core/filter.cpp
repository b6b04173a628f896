// Classic filter programs: a user's or the kernel's classic instructions
// checked, rewritten as extended instructions and run by the BPF runtime
// with a packet as context; the packet loads those programs call; and the
// filters socks and port-sharing groups hold.
#include <zelvo/filter.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/cgroup.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/unaligned.h>
#include <zelvo/skbuff.h>
#include <zelvo/rcupdate.h>
#include <zelvo/irqflags.h>
#include <zelvo/timekeeping.h>
#include <zelvo/bug.h>
#include <net/sock.h>
#include <uapi/in.h>
#include <net/sock_reuseport.h>
#include <net/netlink.h>
#include <net/snmp.h>
#include <net/flow_dissector.h>
#include <net/xdp.h>
#include <net/filter_xdp.h>
#include <net/xdp_maps.h>
#include <zelvo/netdevice.h>
#include <zelvo/jump_label.h>
#include <zelvo/printk.h>
#include <zelvo/compiler.h>

// ---- The classic checker ----

// Every code a socket filter may use; everything else (the seccomp-only
// context load among them) is refused.
static constexpr u16 bpf_classic_codes[] = {
	0x00, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x80,			// loads into A
	0x01, 0x61, 0x81, 0xb1,							// loads into X
	0x02, 0x03,								// stores
	0x04, 0x14, 0x24, 0x34, 0x44, 0x54, 0x64, 0x74, 0x84, 0x94, 0xa4,	// ALU with K
	0x0c, 0x1c, 0x2c, 0x3c, 0x4c, 0x5c, 0x6c, 0x7c, 0x9c, 0xac,		// ALU with X
	0x05, 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d,			// jumps
	0x06, 0x16,								// returns
	0x07, 0x87,								// register moves
};
// An edit that adds or drops a code must change this count too, so the list cannot shift
// unnoticed.
static_assert(sizeof(bpf_classic_codes) / sizeof(bpf_classic_codes[0]) == 49);

// One more than the largest listed code, 0xb1 or 177. bpf_check_classic compares against it before
// indexing, so a larger code added to the list needs a larger limit.
#define BPF_CLASSIC_CODE_LIMIT 178

struct bpf_classic_table {
	bool allowed[BPF_CLASSIC_CODE_LIMIT];
};

static constexpr bpf_classic_table bpf_classic_build_table()
{
	// Value initialisation clears the whole table, so a code missing from the list is refused by
	// default.
	bpf_classic_table t{};
	for (u16 c : bpf_classic_codes)
		t.allowed[c] = true;
	return t;
}
static constexpr bpf_classic_table bpf_classic_allowed = bpf_classic_build_table();
// Checks the last slot and a code that must stay out: 0x21 is the context load that
// bpf_convert_one accepts but an incoming filter may not contain.
static_assert(bpf_classic_allowed.allowed[0xb1] && !bpf_classic_allowed.allowed[0x21]);

// Both the bounds check and the scratch-word check use this list, so they agree on which
// instructions carry the two targets jt and jf.
static bool bpf_classic_is_cond_jump(u16 code)
{
	switch (code) {
	case BPF_JMP | BPF_JEQ | BPF_K:
	case BPF_JMP | BPF_JEQ | BPF_X:
	case BPF_JMP | BPF_JGT | BPF_K:
	case BPF_JMP | BPF_JGT | BPF_X:
	case BPF_JMP | BPF_JGE | BPF_K:
	case BPF_JMP | BPF_JGE | BPF_X:
	case BPF_JMP | BPF_JSET | BPF_K:
	case BPF_JMP | BPF_JSET | BPF_X:
		return true;
	default:
		return false;
	}
}

// Whether k names one of the metadata loads.
static bool bpf_anc_offset_ok(u32 k)
{
	// The subtraction is unsigned, so a k below SKF_AD_OFF wraps to a huge n and one comparison
	// covers both ends. Names lie four apart: n = 8 passes, n = 9 does not.
	u32 n = k - (u32)SKF_AD_OFF;
	return n < SKF_AD_MAX && !(n & 3);
}

// A scratch word may be read only once every path to the read has stored it.
static int bpf_check_memory_reads(const struct sock_filter *filter, unsigned int flen)
{
	// masks[pc] holds one bit per scratch word, set while every jump into pc seen so far has
	// stored that word. It starts as all ones because no jump has restricted it yet. One forward
	// pass is enough: jumps go forward only, so all the jumps into pc are visited before pc
	// itself.
	u16 *masks = (u16 *)kmalloc_array(flen, sizeof(*masks), GFP_KERNEL);
	u16 memvalid = 0;

	if (!masks)
		return -ENOMEM;
	memset(masks, 0xff, flen * sizeof(*masks));
	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];

		// Joins the fall-through path with the jumps that land here. If falling through has stored
		// words 0 and 1 but a jump arrives with word 0 alone, 0b11 & 0b01 leaves 0b01 and a read
		// of word 1 is refused.
		memvalid &= masks[pc];
		switch (f->code) {
		case BPF_ST:
		case BPF_STX:
			// The shift stays in range because bpf_check_classic has already refused any k of
			// BPF_MEMWORDS or more.
			memvalid |= (u16)(1u << f->k);
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
			if (!(memvalid & (1u << f->k))) {
				kfree(masks);
				return -EINVAL;
			}
			break;
		case BPF_JMP | BPF_JA:
			masks[pc + 1 + f->k] &= memvalid;
			// Nothing falls through an unconditional jump, so the running set returns to all ones
			// and the next instruction is judged by the jumps that reach it.
			memvalid = 0xffff;
			break;
		default:
			if (bpf_classic_is_cond_jump(f->code)) {
				// Both outcomes are recorded at their targets, including the next instruction when
				// jt or jf is 0. The running set can therefore be reset without losing the
				// fall-through path.
				masks[pc + 1 + f->jt] &= memvalid;
				masks[pc + 1 + f->jf] &= memvalid;
				memvalid = 0xffff;
			}
			break;
		}
	}
	kfree(masks);
	return 0;
}

// Returns 0, -EINVAL for a refused program, or -ENOMEM when the scratch-word check cannot allocate
// its masks. That check must come last: it indexes by jump target and shifts by k without testing
// either, relying on the bounds established in this loop.
int bpf_check_classic(const struct sock_filter *filter, unsigned int flen)
{
	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];

		if (f->code >= BPF_CLASSIC_CODE_LIMIT || !bpf_classic_allowed.allowed[f->code])
			return -EINVAL;
		switch (f->code) {
		case BPF_ST:
		case BPF_STX:
		case BPF_LD | BPF_W | BPF_MEM:
		case BPF_LDX | BPF_W | BPF_MEM:
			if (f->k >= BPF_MEMWORDS)
				return -EINVAL;
			break;
		case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU | BPF_MOD | BPF_K:
			// A constant divisor can be judged here. Division by X cannot, so bpf_convert_one
			// emits a run-time test for it.
			if (f->k == 0)
				return -EINVAL;
			break;
		case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_K:
			// The registers are 32 bits wide, so constant shift counts from 0 to 31 are the ones
			// with a defined result.
			if (f->k >= 32)
				return -EINVAL;
			break;
		// The bound is a subtraction because pc + 1 + k could wrap for a large k. With flen 10 and
		// pc 3, k may be 0 to 5, and 5 lands on instruction 9, the last one.
		case BPF_JMP | BPF_JA:
			// Forward only, and never past the last instruction.
			if (f->k >= flen - pc - 1)
				return -EINVAL;
			break;
		case BPF_LD | BPF_W | BPF_ABS:
		case BPF_LD | BPF_H | BPF_ABS:
		case BPF_LD | BPF_B | BPF_ABS:
			// The comparison is unsigned, so it catches just the top range where metadata names
			// live. Ordinary offsets, and the negative ones counted from the network or link
			// header, pass here and are resolved when the load runs.
			if (f->k >= (u32)SKF_AD_OFF && !bpf_anc_offset_ok(f->k))
				return -EINVAL;
			break;
		default:
			// jt and jf are single bytes, so these sums cannot wrap for the lengths the builders
			// accept.
			if (bpf_classic_is_cond_jump(f->code) && (pc + 1 + f->jt >= flen || pc + 1 + f->jf >= flen))
				return -EINVAL;
			break;
		}
	}
	// Masking out BPF_A lets both forms of return match. Since jumps go forward and stay inside
	// the program, a return in last place means every path ends in one. An empty program is
	// refused here as well.
	if (!flen || (filter[flen - 1].code & ~BPF_A) != BPF_RET)
		return -EINVAL;
	return bpf_check_memory_reads(filter, flen);
}

// ---- Building extended instructions ----

// Register roles in converted programs.
enum {
	// With A in R0, a helper's result lands in the accumulator and A is also the program's answer.
	// X, the context, D and H sit in R6 to R9, which keep their values across helper calls. TMP is
	// R2, an argument register, so nothing may be left in it over a call.
	BPF_REG_A = BPF_REG_0,
	BPF_REG_X = BPF_REG_7,
	BPF_REG_CTX = BPF_REG_6,
	BPF_REG_D = BPF_REG_8,
	BPF_REG_H = BPF_REG_9,
	BPF_REG_TMP = BPF_REG_2,
};

static constexpr struct bpf_insn bpf_raw(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i{};
	i.code = code;
	// The destination goes in the high four bits and the source in the low four: dst 7 with src 0
	// gives 0x70.
	i.regs = (u8)(dst << 4 | src);
	i.off = off;
	i.imm = imm;
	return i;
}
// The 32-bit forms clear the upper half of the destination, which keeps A and X valid as 32-bit
// classic values even though the registers are 64 bits wide. The 64-bit forms serve addresses,
// whole-register copies and signed length arithmetic.
static constexpr struct bpf_insn alu32_reg(u8 op, u8 dst, u8 src) { return bpf_raw(BPF_ALU | op | BPF_X, dst, src, 0, 0); }
static constexpr struct bpf_insn alu32_imm(u8 op, u8 dst, s32 imm) { return bpf_raw(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
static constexpr struct bpf_insn alu64_imm(u8 op, u8 dst, s32 imm) { return bpf_raw(BPF_ALU64 | op | BPF_K, dst, 0, 0, imm); }
static constexpr struct bpf_insn mov64_reg(u8 dst, u8 src) { return bpf_raw(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
static constexpr struct bpf_insn mov64_imm(u8 dst, s32 imm) { return bpf_raw(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
static constexpr struct bpf_insn mov32_reg(u8 dst, u8 src) { return bpf_raw(BPF_ALU | BPF_MOV | BPF_X, dst, src, 0, 0); }
static constexpr struct bpf_insn mov32_imm(u8 dst, s32 imm) { return bpf_raw(BPF_ALU | BPF_MOV | BPF_K, dst, 0, 0, imm); }
static constexpr struct bpf_insn ldx_mem(u8 size, u8 dst, u8 src, s16 off) { return bpf_raw(BPF_LDX | size | BPF_MEM, dst, src, off, 0); }
static constexpr struct bpf_insn stx_mem(u8 size, u8 dst, u8 src, s16 off) { return bpf_raw(BPF_STX | size | BPF_MEM, dst, src, off, 0); }
static constexpr struct bpf_insn jmp_imm(u8 op, u8 dst, s32 imm, s16 off) { return bpf_raw(BPF_JMP | op | BPF_K, dst, 0, off, imm); }
static constexpr struct bpf_insn jmp_a(s16 off) { return bpf_raw(BPF_JMP | BPF_JA, 0, 0, off, 0); }
static constexpr struct bpf_insn exit_insn() { return bpf_raw(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

/*
 * Packet bytes and big-endian fields are loaded as they lie in memory and
 * then turned into numbers. The runtime's byte-order operations follow the
 * target, which is big-endian; a little-endian build (the host tests) needs
 * the swapping form for the same result.
 */
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define BPF_FROM_BE BPF_TO_BE
#else
#define BPF_FROM_BE BPF_TO_LE
#endif
static constexpr struct bpf_insn endian_from_be(u8 dst, s32 bits) { return bpf_raw(BPF_ALU | BPF_END | BPF_FROM_BE, dst, 0, 0, bits); }

typedef u64 (*bpf_helper_fn)(u64, u64, u64, u64, u64);
static struct bpf_insn emit_call(bpf_helper_fn fn)
{
	// A call carries its target as a signed 32-bit distance from __bpf_call_base, so a helper must
	// lie within that reach of the base.
	return bpf_raw(BPF_JMP | BPF_CALL, 0, 0, 0, (s32)((unsigned long)fn - (unsigned long)__bpf_call_base));
}

// The byte holding the packet type, and where in it the three bits sit.
struct bpf_pkt_type_probe {
	u8 pkt_type : 3;
	u8 rest : 5;
};
static u8 bpf_pkt_type_mask(void)
{
	// Where a bit-field lands within its byte depends on the build, so the three bits are filled
	// and the byte read back. A big-endian layout gives 0xe0, which bpf_convert_anc turns into a
	// shift of 5; a little-endian one gives 0x07 and a shift of 0.
	struct bpf_pkt_type_probe probe = {7, 0};
	u8 byte;

	memcpy(&byte, &probe, 1);
	return byte;
}
#define SKB_PKT_TYPE_OFFSET offsetof(struct sk_buff, headers_start)

#define SKB_OFF(field) ((s16)offsetof(struct sk_buff, field))
#define DEV_OFF(field) ((s16)offsetof(struct net_device, field))
// The emitted loads name fixed widths, BPF_H or BPF_W. If one of these fields changed size, the
// load would read part of it or a neighbour too, so the build stops instead.
static_assert(sizeof(((struct sk_buff *)nullptr)->protocol) == 2 && sizeof(((struct sk_buff *)nullptr)->vlan_tci) == 2);
static_assert(sizeof(((struct sk_buff *)nullptr)->queue_mapping) == 2 && sizeof(((struct net_device *)nullptr)->type) == 2);
static_assert(sizeof(((struct sk_buff *)nullptr)->mark) == 4 && sizeof(((struct sk_buff *)nullptr)->hash) == 4);
// Where pointers are four bytes, the BPF_W load of dev in bpf_convert_anc must cover the whole
// field.
static_assert(sizeof(void *) != 4 || sizeof(((struct sk_buff *)nullptr)->dev) == 4);

// ---- Packet loads ----

// Where a load at offset starts, relative to the packet data: 0 or -EFAULT.
static int bpf_skb_load_pos(const struct sk_buff *skb, int offset, int *pos)
{
	int base;

	if (offset >= 0) {
		*pos = offset;
		return 0;
	}
	// Negative offsets form two ranges, each counted from a header. With the network header 14
	// bytes past data, SKF_NET_OFF + 9 gives position 14 + 9 = 23. The result can be negative when
	// the header lies in front of data.
	if (offset >= SKF_NET_OFF) {
		base = (int)(skb_network_header(skb) - skb->data);
		offset -= SKF_NET_OFF;
	} else if (offset >= SKF_LL_OFF) {
		// Without a recorded link header there is no base to measure from, so the load fails
		// instead of using a meaningless distance.
		if (!skb_has_mac_header(skb))
			return -EFAULT;
		base = (int)(skb_mac_header(skb) - skb->data);
		offset -= SKF_LL_OFF;
	} else {
		return -EFAULT;
	}
	*pos = base + offset;
	return *pos == (int)0x80000000 ? -EFAULT : 0;
}

// The common path of all six load helpers. A result is the number in host order, zero-extended,
// while a failure is -EFAULT extended to 64 bits. Even the largest word, 0xffffffff, is positive
// as a 64-bit number, so the emitted code can recognise failure by the sign alone.
static u64 bpf_skb_load(const struct sk_buff *skb, const u8 *data, int headlen, int offset, int size)
{
	u8 buf[4];
	const u8 *p;
	int pos;

	if (bpf_skb_load_pos(skb, offset, &pos))
		return (u64)(s64)-EFAULT;
	// Written as a subtraction because pos + size could overflow for a large pos. With headlen 60
	// and size 4, pos 56 leaves 4 bytes and is read in place; pos 57 leaves 3 and goes through
	// skb_copy_bits, which can also gather bytes outside the linear part.
	if (headlen - pos > size - 1) {
		p = data + pos;
	} else {
		if (skb_copy_bits(skb, pos, buf, size))
			return (u64)(s64)-EFAULT;
		p = buf;
	}
	switch (size) {
	case 1:
		return *p;
	case 2:
		return get_unaligned_be16(p);
	default:
		return get_unaligned_be32(p);
	}
}

static inline const struct sk_buff *bpf_skb(u64 r) { return (const struct sk_buff *)(unsigned long)r; }

// The parameters follow the order in which bpf_convert_ld_abs fills R1 to R4; data and headlen are
// the values the prologue cached in D and H. Casting the offset to int drops the upper half, so X
// + k wraps at 32 bits and may come out as a negative header offset.
u64 bpf_skb_load_helper_8(u64 skb, u64 data, u64 headlen, u64 offset, u64)
{
	return bpf_skb_load(bpf_skb(skb), (const u8 *)(unsigned long)data, (int)headlen, (int)offset, 1);
}

u64 bpf_skb_load_helper_16(u64 skb, u64 data, u64 headlen, u64 offset, u64)
{
	return bpf_skb_load(bpf_skb(skb), (const u8 *)(unsigned long)data, (int)headlen, (int)offset, 2);
}

u64 bpf_skb_load_helper_32(u64 skb, u64 data, u64 headlen, u64 offset, u64)
{
	return bpf_skb_load(bpf_skb(skb), (const u8 *)(unsigned long)data, (int)headlen, (int)offset, 4);
}

// Used by the code from bpf_gen_ld_abs. It takes data and the linear length from the skb on each
// call, because an extended program, unlike a classic one, may have changed the packet since its
// last load.
u64 bpf_skb_load_helper_8_no_cache(u64 skb, u64 offset, u64, u64, u64)
{
	const struct sk_buff *s = bpf_skb(skb);
	return bpf_skb_load(s, s->data, (int)skb_headlen(s), (int)offset, 1);
}

u64 bpf_skb_load_helper_16_no_cache(u64 skb, u64 offset, u64, u64, u64)
{
	const struct sk_buff *s = bpf_skb(skb);
	return bpf_skb_load(s, s->data, (int)skb_headlen(s), (int)offset, 2);
}

u64 bpf_skb_load_helper_32_no_cache(u64 skb, u64 offset, u64, u64, u64)
{
	const struct sk_buff *s = bpf_skb(skb);
	return bpf_skb_load(s, s->data, (int)skb_headlen(s), (int)offset, 4);
}

// ---- Metadata loads that call out ----

u64 bpf_skb_get_pay_offset(u64 skb, u64, u64, u64, u64) { return skb_get_poff(bpf_skb(skb)); }

// The attribute stream at packet byte a must lie in the linear packet.
static const struct nlattr *bpf_nlattr_at(const struct sk_buff *skb, u32 a)
{
	// The length test comes before the subtraction, which would otherwise wrap for a packet
	// shorter than one attribute header and let any a through.
	if (skb_is_nonlinear(skb) || skb->len < sizeof(struct nlattr) || a > skb->len - sizeof(struct nlattr))
		return nullptr;
	return (const struct nlattr *)(const void *)&skb->data[a];
}

// a is the accumulator, the offset where the search starts, and x is the attribute type wanted.
// The answer is the attribute's offset from the packet start, and 0 also stands for not found.
u64 bpf_skb_get_nlattr(u64 skb, u64 a, u64 x, u64, u64)
{
	const struct sk_buff *s = bpf_skb(skb);
	const struct nlattr *head = bpf_nlattr_at(s, (u32)a);

	if (!head)
		return 0;
	const struct nlattr *nla = nla_find(head, (int)(s->len - (u32)a), (int)(u32)x);
	return nla ? (u64)((const u8 *)nla - s->data) : 0;
}

u64 bpf_skb_get_nlattr_nest(u64 skb, u64 a, u64 x, u64, u64)
{
	const struct sk_buff *s = bpf_skb(skb);
	const struct nlattr *outer = bpf_nlattr_at(s, (u32)a);

	// The outer attribute states its own length, so that is compared with what remains before it
	// bounds the inner search. In a 100-byte packet with a = 40, an nla_len above 60 is refused.
	if (!outer || outer->nla_len > s->len - (u32)a)
		return 0;
	const struct nlattr *nla = nla_find((const struct nlattr *)((const u8 *)outer + NLA_HDRLEN),
					    (int)outer->nla_len - NLA_HDRLEN, (int)(u32)x);
	return nla ? (u64)((const u8 *)nla - s->data) : 0;
}

// ---- The converter ----

// The metadata load at k, into insn; false when k names none (a packet load then).
static bool bpf_convert_anc(const struct sock_filter *fp, struct bpf_insn **insnp)
{
	// On success *insnp is left on the last instruction written, not one past it, so callers must
	// step forward before adding more. On false it is unchanged and nothing has been written.
	struct bpf_insn *insn = *insnp;

	switch (fp->k - (u32)SKF_AD_OFF) {
	case SKF_AD_PROTOCOL:
		*insn++ = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, SKB_OFF(protocol));
		*insn = endian_from_be(BPF_REG_A, 16);
		break;
	case SKF_AD_PKTTYPE:
		*insn++ = ldx_mem(BPF_B, BPF_REG_A, BPF_REG_CTX, (s16)SKB_PKT_TYPE_OFFSET);
		*insn++ = alu32_imm(BPF_AND, BPF_REG_A, bpf_pkt_type_mask());
		*insn = alu32_imm(BPF_RSH, BPF_REG_A, __builtin_ctz(bpf_pkt_type_mask()));
		break;
	case SKF_AD_IFINDEX:
	case SKF_AD_HATYPE:
		// Without a device the program ends, answering what A holds.
		*insn++ = ldx_mem(BPF_W, BPF_REG_TMP, BPF_REG_CTX, SKB_OFF(dev));
		*insn++ = jmp_imm(BPF_JNE, BPF_REG_TMP, 0, 1);
		*insn++ = exit_insn();
		if (fp->k == (u32)(SKF_AD_OFF + SKF_AD_IFINDEX))
			*insn = ldx_mem(BPF_W, BPF_REG_A, BPF_REG_TMP, DEV_OFF(ifindex));
		else
			*insn = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_TMP, DEV_OFF(type));
		break;
	case SKF_AD_MARK:
		*insn = ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, SKB_OFF(mark));
		break;
	case SKF_AD_RXHASH:
		*insn = ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, SKB_OFF(hash));
		break;
	case SKF_AD_QUEUE:
		*insn = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, SKB_OFF(queue_mapping));
		break;
	case SKF_AD_VLAN_TAG:
		*insn = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, SKB_OFF(vlan_tci));
		break;
	// A zero vlan_all jumps over the move and A stays 0; any other value is replaced by 1.
	case SKF_AD_VLAN_TAG_PRESENT:
		*insn++ = ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, SKB_OFF(vlan_all));
		*insn++ = jmp_imm(BPF_JEQ, BPF_REG_A, 0, 1);
		*insn = mov32_imm(BPF_REG_A, 1);
		break;
	case SKF_AD_VLAN_TPID:
		*insn++ = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, SKB_OFF(vlan_proto));
		*insn = endian_from_be(BPF_REG_A, 16);
		break;
	// These five share one argument set-up: context, A and X go in R1 to R3 whether or not the
	// helper uses them. The result comes back in R0, which is A.
	case SKF_AD_PAY_OFFSET:
	case SKF_AD_NLATTR:
	case SKF_AD_NLATTR_NEST:
	case SKF_AD_CPU:
	case SKF_AD_RANDOM:
		*insn++ = mov64_reg(BPF_REG_1, BPF_REG_CTX);
		*insn++ = mov64_reg(BPF_REG_2, BPF_REG_A);
		*insn++ = mov64_reg(BPF_REG_3, BPF_REG_X);
		switch (fp->k - (u32)SKF_AD_OFF) {
		case SKF_AD_PAY_OFFSET:
			*insn = emit_call(bpf_skb_get_pay_offset);
			break;
		case SKF_AD_NLATTR:
			*insn = emit_call(bpf_skb_get_nlattr);
			break;
		case SKF_AD_NLATTR_NEST:
			*insn = emit_call(bpf_skb_get_nlattr_nest);
			break;
		case SKF_AD_CPU:
			*insn = emit_call(bpf_get_raw_cpu_id);
			break;
		default:
			*insn = emit_call(bpf_user_rnd_u32);
			// Done during conversion because the emitted program contains just the call and has no
			// place for set-up.
			bpf_user_rnd_init_once();
			break;
		}
		break;
	case SKF_AD_ALU_XOR_X:
		*insn = alu32_reg(BPF_XOR, BPF_REG_A, BPF_REG_X);
		break;
	// Reached for ordinary packet offsets too, so this is the normal way to send the caller on to
	// bpf_convert_ld_abs.
	default:
		return false;
	}
	*insnp = insn;
	return true;
}

// The packet load of an LD ABS/IND: an inline read of the linear part when
// the offset is fixed and fits, else the helper; a failed load answers 0.
static bool bpf_convert_ld_abs(const struct sock_filter *fp, struct bpf_insn **insnp)
{
	u8 sz = BPF_SIZE(fp->code);
	int size = sz == BPF_B ? 1 : sz == BPF_H ? 2 : sz == BPF_W ? 4 : 0;
	bool endian = sz == BPF_H || sz == BPF_W;
	bool indirect = BPF_MODE(fp->code) == BPF_IND;
	s32 offset = (s32)fp->k;
	struct bpf_insn *insn = *insnp;

	if (!size)
		return false;
	// An indexed offset is known only at run time and a negative one needs a header looked up, so
	// both go straight to the helper. Otherwise TMP = H - offset is compared as signed: with 60
	// linear bytes, offset 58 and size 4, 2 < 4 sends the load to the helper.
	if (!indirect && offset >= 0) {
		// A load's displacement field is a signed 16-bit number. A larger offset is added to D in
		// TMP first, which takes two more instructions that the bounds jump has to skip as well.
		bool ldx_off_ok = offset <= S16_MAX;

		*insn++ = mov64_reg(BPF_REG_TMP, BPF_REG_H);
		if (offset)
			*insn++ = alu64_imm(BPF_SUB, BPF_REG_TMP, offset);
		*insn++ = jmp_imm(BPF_JSLT, BPF_REG_TMP, size, (s16)(2 + endian + (!ldx_off_ok * 2)));
		// The bounds jump must pass exactly what follows up to the helper path. For a halfword at
		// a small offset that is the load, the byte-order step and the jump over the helper path:
		// 2 + 1 + 0 = 3.
		if (ldx_off_ok) {
			*insn++ = ldx_mem(sz, BPF_REG_A, BPF_REG_D, (s16)offset);
		} else {
			*insn++ = mov64_reg(BPF_REG_TMP, BPF_REG_D);
			*insn++ = alu64_imm(BPF_ADD, BPF_REG_TMP, offset);
			*insn++ = ldx_mem(sz, BPF_REG_A, BPF_REG_TMP, 0);
		}
		if (endian)
			*insn++ = endian_from_be(BPF_REG_A, size * 8);
		*insn++ = jmp_a(8);
	}
	*insn++ = mov64_reg(BPF_REG_1, BPF_REG_CTX);
	*insn++ = mov64_reg(BPF_REG_2, BPF_REG_D);
	*insn++ = mov64_reg(BPF_REG_3, BPF_REG_H);
	// A fixed offset must take exactly one instruction here. The inline path ends with a jump of 8
	// that counts three moves, this one, the call, the sign test, the clearing of A and the exit.
	// The indexed form may vary in length because it has no inline path.
	if (!indirect) {
		*insn++ = mov64_imm(BPF_REG_4, offset);
	} else {
		*insn++ = mov64_reg(BPF_REG_4, BPF_REG_X);
		if (fp->k)
			*insn++ = alu64_imm(BPF_ADD, BPF_REG_4, offset);
	}
	*insn++ = emit_call(size == 1 ? bpf_skb_load_helper_8 : size == 2 ? bpf_skb_load_helper_16 : bpf_skb_load_helper_32);
	*insn++ = jmp_imm(BPF_JSGE, BPF_REG_A, 0, 2);
	*insn++ = alu32_reg(BPF_XOR, BPF_REG_A, BPF_REG_A);
	*insn = exit_insn();
	*insnp = insn;
	// As in bpf_convert_anc, *insnp now rests on the last instruction. A non-negative result jumps
	// over the final two and continues after them; a failed load ends the whole program, not just
	// this step.
	return true;
}

// Room for the longest replacement. That is the header-length load with an offset above S16_MAX:
// one move, 15 instructions for the byte load and five to finish, 21 in all.
#define BPF_CONVERT_SCRATCH 32

// Sets the jump offset of *insn, the placed-th instruction of the
// replacement of classic instruction i, to reach classic instruction target.
static int bpf_set_jump(struct bpf_insn *insn, const int *addrs, int i, s64 target, int len, int placed)
{
	// The target is a classic index, so it must lie inside the classic program before it can index
	// addrs.
	if (target < 0 || target >= len)
		return -EINVAL;
	// Jump offsets count from the instruction after the jump. With addrs[i] = 10, one instruction
	// placed before the jump and addrs[target] = 20, the offset is 20 - 10 - 1 - 1 = 8: the jump
	// sits at 11 and 12 + 8 is 20. In the length pass there are no addresses and the value is a
	// placeholder.
	s64 off = (addrs ? (s64)addrs[target] - addrs[i] : 0) - 1 - placed;
	// The offset field holds 16 bits, so a longer jump is refused instead of being cut to another
	// target.
	if (off < S16_MIN || off > S16_MAX)
		return -EINVAL;
	insn->off = (s16)off;
	return 0;
}

static u8 bpf_jump_inverse(u8 op)
{
	switch (op) {
	case BPF_JEQ:
		return BPF_JNE;
	case BPF_JGT:
		return BPF_JLE;
	case BPF_JGE:
		return BPF_JLT;
	// BPF_JSET has no opposite among the jumps, and 0 tells the caller to emit two instructions
	// instead.
	default:
		return 0;
	}
}

// Words grow downwards from the frame pointer, four bytes each: word 0 is at -4 and word 3 at -16.
static s16 bpf_scratch_off(u32 k) { return (s16)(-4 * (int)(k + 1)); }

// One classic instruction's replacement into tmp; the end written through *endp.
static int bpf_convert_one(const struct sock_filter *fp, int i, int len, const int *addrs, struct bpf_prog *new_prog,
			   bool *seen_ld_abs, struct bpf_insn *tmp, struct bpf_insn **endp)
{
	// The length of a replacement must depend on the classic instruction alone, never on addrs or
	// new_prog. The length pass sizes the program with both null, and the writing passes must come
	// to the same total.
	struct bpf_insn *insn = tmp;
	int err;

	switch (fp->code) {
	// Classic ALU codes name the same 32-bit operations in the extended set, so the code is kept
	// and just the registers are filled in. For division by X, moving X onto itself clears its
	// upper half, so the 64-bit zero test looks at the same value as the 32-bit division.
	case BPF_ALU | BPF_ADD | BPF_X:
	case BPF_ALU | BPF_ADD | BPF_K:
	case BPF_ALU | BPF_SUB | BPF_X:
	case BPF_ALU | BPF_SUB | BPF_K:
	case BPF_ALU | BPF_AND | BPF_X:
	case BPF_ALU | BPF_AND | BPF_K:
	case BPF_ALU | BPF_OR | BPF_X:
	case BPF_ALU | BPF_OR | BPF_K:
	case BPF_ALU | BPF_LSH | BPF_X:
	case BPF_ALU | BPF_LSH | BPF_K:
	case BPF_ALU | BPF_RSH | BPF_X:
	case BPF_ALU | BPF_RSH | BPF_K:
	case BPF_ALU | BPF_XOR | BPF_X:
	case BPF_ALU | BPF_XOR | BPF_K:
	case BPF_ALU | BPF_MUL | BPF_X:
	case BPF_ALU | BPF_MUL | BPF_K:
	case BPF_ALU | BPF_DIV | BPF_X:
	case BPF_ALU | BPF_DIV | BPF_K:
	case BPF_ALU | BPF_MOD | BPF_X:
	case BPF_ALU | BPF_MOD | BPF_K:
	case BPF_ALU | BPF_NEG:
		// A zero index divisor ends the program with 0.
		if (fp->code == (BPF_ALU | BPF_DIV | BPF_X) || fp->code == (BPF_ALU | BPF_MOD | BPF_X)) {
			*insn++ = mov32_reg(BPF_REG_X, BPF_REG_X);
			*insn++ = jmp_imm(BPF_JNE, BPF_REG_X, 0, 2);
			*insn++ = alu32_reg(BPF_XOR, BPF_REG_A, BPF_REG_A);
			*insn++ = exit_insn();
		}
		*insn = bpf_raw((u8)fp->code, BPF_REG_A, BPF_REG_X, 0, (s32)fp->k);
		break;

	case BPF_LD | BPF_ABS | BPF_W:
	case BPF_LD | BPF_ABS | BPF_H:
	case BPF_LD | BPF_ABS | BPF_B:
	case BPF_LD | BPF_IND | BPF_W:
	case BPF_LD | BPF_IND | BPF_H:
	case BPF_LD | BPF_IND | BPF_B:
		// The mode is tested first because the k of an indexed load is something to add to X, not
		// a metadata name. Metadata loads leave seen_ld_abs alone, so a program using just those
		// does not pay for caching the data pointer and length.
		if (BPF_MODE(fp->code) == BPF_ABS && bpf_convert_anc(fp, &insn))
			break;
		*seen_ld_abs = true;
		if (!bpf_convert_ld_abs(fp, &insn))
			*insn = bpf_raw((u8)fp->code, 0, 0, 0, (s32)fp->k);
		break;

	// For an IPv4 first byte of 0x45, 0x45 & 0xf is 5 and shifting left by 2 gives the header
	// length, 20 bytes. A survives the possible helper call because X is in R7. If the load fails
	// the program exits, so A need not be restored on that path.
	case BPF_LDX | BPF_MSH | BPF_B: {
		// X = 4 * (byte & 0xf), A kept: A goes through X and TMP around the load.
		struct sock_filter tmp_fp = *fp;

		*seen_ld_abs = true;
		tmp_fp.code = BPF_LD | BPF_ABS | BPF_B;
		*insn++ = mov64_reg(BPF_REG_X, BPF_REG_A);
		bpf_convert_ld_abs(&tmp_fp, &insn);
		// Steps past the last instruction of the byte load, which bpf_convert_ld_abs leaves insn
		// pointing at.
		insn++;
		*insn++ = alu32_imm(BPF_AND, BPF_REG_A, 0xf);
		*insn++ = alu32_imm(BPF_LSH, BPF_REG_A, 2);
		*insn++ = mov64_reg(BPF_REG_TMP, BPF_REG_X);
		*insn++ = mov64_reg(BPF_REG_X, BPF_REG_A);
		*insn = mov64_reg(BPF_REG_A, BPF_REG_TMP);
		break;
	}

	case BPF_JMP | BPF_JA:
		*insn = jmp_a(0);
		// The sum is made in 64 bits so that a large k cannot wrap round to a valid index.
		err = bpf_set_jump(insn, addrs, i, (s64)i + 1 + fp->k, len, 0);
		if (err)
			return err;
		break;

	case BPF_JMP | BPF_JEQ | BPF_K:
	case BPF_JMP | BPF_JEQ | BPF_X:
	case BPF_JMP | BPF_JSET | BPF_K:
	case BPF_JMP | BPF_JSET | BPF_X:
	case BPF_JMP | BPF_JGT | BPF_K:
	case BPF_JMP | BPF_JGT | BPF_X:
	case BPF_JMP | BPF_JGE | BPF_K:
	case BPF_JMP | BPF_JGE | BPF_X: {
		u8 op = BPF_OP(fp->code), src = BPF_SRC(fp->code), src_reg = src == BPF_X ? BPF_REG_X : 0;
		// As a sign-extended immediate, 0x80000000 would become 0xffffffff80000000 and could not
		// equal A, whose upper half is zero. The 32-bit move into TMP gives the zero-extended
		// value, and placed then counts that move in the jump distance.
		s32 imm = (s32)fp->k;
		int placed = 0;

		// An immediate compares sign-extended: a top-bit constant goes through TMP.
		if (src == BPF_K && imm < 0) {
			*insn++ = mov32_imm(BPF_REG_TMP, imm);
			placed = 1;
			src = BPF_X;
			src_reg = BPF_REG_TMP;
			imm = 0;
		}
		// When one outcome is the next instruction, a single jump does. JEQ with jt 0 and jf 5
		// becomes JNE to i + 6. JSET with the same targets has no inverse, so it needs a jump for
		// the true side followed by an unconditional one for the false side.
		if (fp->jf == 0) {
			*insn = bpf_raw(BPF_JMP | op | src, BPF_REG_A, src_reg, 0, imm);
			err = bpf_set_jump(insn, addrs, i, (s64)i + 1 + fp->jt, len, placed);
		} else if (fp->jt == 0 && bpf_jump_inverse(op)) {
			*insn = bpf_raw(BPF_JMP | bpf_jump_inverse(op) | src, BPF_REG_A, src_reg, 0, imm);
			err = bpf_set_jump(insn, addrs, i, (s64)i + 1 + fp->jf, len, placed);
		} else {
			*insn = bpf_raw(BPF_JMP | op | src, BPF_REG_A, src_reg, 0, imm);
			err = bpf_set_jump(insn, addrs, i, (s64)i + 1 + fp->jt, len, placed);
			if (err)
				return err;
			insn++;
			*insn = jmp_a(0);
			err = bpf_set_jump(insn, addrs, i, (s64)i + 1 + fp->jf, len, placed + 1);
		}
		if (err)
			return err;
		break;
	}

	case BPF_RET | BPF_K:
		*insn++ = mov32_imm(BPF_REG_A, (s32)fp->k);
		*insn = exit_insn();
		break;
	case BPF_RET | BPF_A:
		*insn = exit_insn();
		break;

	case BPF_ST:
	case BPF_STX:
		// The converter does not run bpf_check_classic itself, so the index is tested here before
		// it becomes a stack offset.
		if (fp->k >= BPF_MEMWORDS)
			return -EINVAL;
		*insn = stx_mem(BPF_W, BPF_REG_FP, fp->code == BPF_ST ? BPF_REG_A : BPF_REG_X, bpf_scratch_off(fp->k));
		// Keeps the deepest store: word 2 needs 12 bytes of stack. Loads need no such step,
		// because the checker lets a program read only words it has stored.
		if (new_prog && new_prog->aux->stack_depth < 4 * (fp->k + 1))
			new_prog->aux->stack_depth = 4 * (fp->k + 1);
		break;
	case BPF_LD | BPF_MEM:
	case BPF_LDX | BPF_MEM:
		if (fp->k >= BPF_MEMWORDS)
			return -EINVAL;
		*insn = ldx_mem(BPF_W, BPF_CLASS(fp->code) == BPF_LD ? BPF_REG_A : BPF_REG_X, BPF_REG_FP,
				bpf_scratch_off(fp->k));
		break;

	case BPF_LD | BPF_IMM:
	case BPF_LDX | BPF_IMM:
		*insn = mov32_imm(BPF_CLASS(fp->code) == BPF_LD ? BPF_REG_A : BPF_REG_X, (s32)fp->k);
		break;
	case BPF_MISC | BPF_TAX:
		*insn = mov64_reg(BPF_REG_X, BPF_REG_A);
		break;
	case BPF_MISC | BPF_TXA:
		*insn = mov64_reg(BPF_REG_A, BPF_REG_X);
		break;
	case BPF_LD | BPF_W | BPF_LEN:
	case BPF_LDX | BPF_W | BPF_LEN:
		*insn = ldx_mem(BPF_W, BPF_CLASS(fp->code) == BPF_LD ? BPF_REG_A : BPF_REG_X, BPF_REG_CTX, SKB_OFF(len));
		break;

	case BPF_LDX | BPF_W | BPF_ABS:
		// A creator's own context word (the seccomp call description), kept big-endian on every build.
		if (fp->k > (u32)S16_MAX)
			return -EINVAL;
		*insn++ = ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, (s16)fp->k);
		*insn = endian_from_be(BPF_REG_A, 32);
		break;

	default:
		// Ends the conversion for any code without a case above.
		return -EINVAL;
	}
	*endp = insn + 1;
	return 0;
}

// One pass over the program: the number of instructions it produces
// (written out when new_prog is given), or a negative error. Kept apart
// from the table's allocation so that the scratch buffer is not on the
// stack while the allocator runs.
static noinline int bpf_convert_pass(const struct sock_filter *prog, int len, struct bpf_prog *new_prog,
						    int *addrs, bool *seen_ld_abs)
{
	// first stays null in the length pass, where nothing is written and pos merely counts.
	struct bpf_insn *first = new_prog ? new_prog->insns : nullptr;
	int pos = 0;

	if (new_prog) {
		// Classic programs start with A and X at zero. The context arrives in R1, which the first
		// helper call overwrites, so it is copied to R6 before anything else can run.
		first[pos++] = alu32_reg(BPF_XOR, BPF_REG_A, BPF_REG_A);
		first[pos++] = alu32_reg(BPF_XOR, BPF_REG_X, BPF_REG_X);
		first[pos++] = mov64_reg(BPF_REG_CTX, BPF_REG_1);
		// The flag comes from the length pass over the same program; without that pass, converted
		// loads would use D and H unset. H becomes the linear length: len 1500 with data_len 1000
		// leaves 500.
		if (*seen_ld_abs) {
			// Classic programs cannot change the packet: its data and linear length are read once.
			first[pos++] = ldx_mem(BPF_W, BPF_REG_D, BPF_REG_CTX, SKB_OFF(data));
			first[pos++] = ldx_mem(BPF_W, BPF_REG_H, BPF_REG_CTX, SKB_OFF(len));
			first[pos++] = ldx_mem(BPF_W, BPF_REG_TMP, BPF_REG_CTX, SKB_OFF(data_len));
			first[pos++] = alu32_reg(BPF_SUB, BPF_REG_H, BPF_REG_TMP);
		}
	} else {
		// Stands for the three fixed prologue instructions. Whether the four for packet loads are
		// needed is not known until the pass ends, so bpf_convert_filter adds them.
		pos = 3;
	}
	for (int i = 0; i < len; i++) {
		struct bpf_insn tmp[BPF_CONVERT_SCRATCH] = {};
		struct bpf_insn *end = tmp;

		// Records where the replacement of classic instruction i begins, which is what
		// bpf_set_jump measures between.
		if (addrs)
			addrs[i] = pos;
		int err = bpf_convert_one(&prog[i], i, len, addrs, new_prog, seen_ld_abs, tmp, &end);
		if (err)
			return err;
		int n = (int)(end - tmp);
		if (new_prog)
			memcpy(first + pos, tmp, sizeof(*tmp) * (size_t)n);
		pos += n;
	}
	return pos;
}

// Meant to be called twice with the same seen_ld_abs. Without new_prog it puts the required length
// in *new_len; with new_prog, which must have room for that many instructions, it writes the
// program and expects *new_len to hold the same figure. Returns 0, -EINVAL or -ENOMEM.
int bpf_convert_filter(const struct sock_filter *prog, int len, struct bpf_prog *new_prog, int *new_len,
		       bool *seen_ld_abs)
{
	int *addrs = nullptr;
	int new_flen = 0, pass = 0;

	if (len <= 0 || len > BPF_MAXINSNS)
		return -EINVAL;
	if (!new_prog) {
		int pos = bpf_convert_pass(prog, len, nullptr, nullptr, seen_ld_abs);
		if (pos < 0)
			return -EINVAL;
		*new_len = pos + (*seen_ld_abs ? 4 : 0);
		return 0;
	}
	// Zeroed because the first writing pass reads the addresses of forward targets before they are
	// filled in.
	addrs = (int *)kcalloc((size_t)len, sizeof(*addrs), GFP_KERNEL | __GFP_NOWARN);
	if (!addrs)
		return -ENOMEM;
	// The first pass fills addrs and writes provisional jumps; the next one overwrites them with
	// real distances. At least two passes run, since new_flen starts at 0 and a pass produces more
	// than three instructions. The loop ends when two in a row agree on the length.
	for (;;) {
		int pos = bpf_convert_pass(prog, len, new_prog, addrs, seen_ld_abs);
		if (pos < 0)
			goto fail;
		pass++;
		if (new_flen == pos)
			break;
		new_flen = pos;
		// A length that has not settled by the third pass never will.
		if (pass > 2)
			goto fail;
	}
	kfree(addrs);
	// The caller sized the program from the length pass.
	BUG_ON(*new_len != new_flen);
	return 0;
fail:
	kfree(addrs);
	return -EINVAL;
}

// Expands a packet load kept in an extended program and returns how many instructions it wrote.
// That is at most seven, for an indexed load with a constant, so insn_buf needs that much room.
// The offset is moved to R2 before R1 is overwritten, which keeps an index held in R1 intact.
int bpf_gen_ld_abs(const struct bpf_insn *orig, struct bpf_insn *insn_buf)
{
	bool indirect = BPF_MODE(orig->code) == BPF_IND;
	struct bpf_insn *insn = insn_buf;

	if (!indirect) {
		*insn++ = mov64_imm(BPF_REG_2, orig->imm);
	} else {
		*insn++ = mov64_reg(BPF_REG_2, orig->src_reg());
		if (orig->imm)
			*insn++ = alu64_imm(BPF_ADD, BPF_REG_2, orig->imm);
	}
	// The verifier keeps the context in R6 wherever these loads are allowed.
	*insn++ = mov64_reg(BPF_REG_1, BPF_REG_CTX);
	switch (BPF_SIZE(orig->code)) {
	case BPF_B:
		*insn++ = emit_call(bpf_skb_load_helper_8_no_cache);
		break;
	case BPF_H:
		*insn++ = emit_call(bpf_skb_load_helper_16_no_cache);
		break;
	case BPF_W:
		*insn++ = emit_call(bpf_skb_load_helper_32_no_cache);
		break;
	}
	*insn++ = jmp_imm(BPF_JSGE, BPF_REG_0, 0, 2);
	*insn++ = alu32_reg(BPF_XOR, BPF_REG_0, BPF_REG_0);
	*insn++ = exit_insn();
	return (int)(insn - insn_buf);
}

// ---- Building filter programs ----

static void bpf_release_orig_filter(struct bpf_prog *fp)
{
	struct sock_fprog_kern *fprog = fp->classic;

	// Programs attached without a kept classic copy have null here and need nothing freed.
	if (fprog) {
		kfree(fprog->filter);
		kfree(fprog);
	}
}

// Descriptor programs are counted by the runtime; the rest were built here.
static void __bpf_prog_release(struct bpf_prog *prog)
{
	if (prog->type == BPF_PROG_TYPE_SOCKET_FILTER) {
		bpf_prog_put(prog);
	} else {
		bpf_release_orig_filter(prog);
		bpf_prog_free(prog);
	}
}

void bpf_prog_destroy(struct bpf_prog *fp)
{
	if (fp)
		__bpf_prog_release(fp);
}

static int bpf_prog_store_orig_filter(struct bpf_prog *fp, const struct sock_fprog_kern *fprog)
{
	unsigned int fsize = (unsigned int)fprog->len * sizeof(struct sock_filter);

	// The copy is taken from fp->insns, and fprog supplies just the length; the callers here pass
	// a null filter pointer. It must therefore run before bpf_prepare_filter, which overwrites
	// that same area with extended instructions.
	fp->classic = (struct sock_fprog_kern *)kmalloc(sizeof(*fp->classic), GFP_KERNEL | __GFP_NOWARN);
	if (!fp->classic)
		return -ENOMEM;
	fp->classic->len = fprog->len;
	fp->classic->filter = (struct sock_filter *)kmemdup(fp->insns, fsize, GFP_KERNEL | __GFP_NOWARN);
	if (!fp->classic->filter) {
		kfree(fp->classic);
		// Cleared so that a later release of fp does not find a pointer to freed memory.
		fp->classic = nullptr;
		return -ENOMEM;
	}
	return 0;
}

// Rewrites the classic program in fp's instruction area as extended
// instructions and picks its runtime; releases fp on failure.
static struct bpf_prog *bpf_migrate_filter(struct bpf_prog *fp)
{
	int old_len = (int)fp->insn_count, new_len;
	bool seen_ld_abs = false;
	int err;

	// Classic and extended instructions share one area in fp, so the conversion reads from this
	// temporary copy while it writes there.
	struct sock_filter *old_prog =
		(struct sock_filter *)kmemdup(fp->insns, sizeof(struct sock_filter) * (size_t)old_len, GFP_KERNEL | __GFP_NOWARN);
	if (!old_prog) {
		err = -ENOMEM;
		goto out_err;
	}
	err = bpf_convert_filter(old_prog, old_len, nullptr, &new_len, &seen_ld_abs);
	if (err)
		goto out_err_free;
	{
		// The extended program is usually longer than the classic one, so the allocation may have
		// to grow and may move. If that fails, fp is still the old allocation and the error path
		// releases it.
		struct bpf_prog *grown = bpf_prog_grow(fp, bpf_prog_size((unsigned int)new_len), 0);
		if (!grown) {
			err = -ENOMEM;
			goto out_err_free;
		}
		fp = grown;
	}
	fp->insn_count = (u32)new_len;
	// The second call writes the instructions. seen_ld_abs and new_len still hold what the length
	// call found, as this call requires.
	err = bpf_convert_filter(old_prog, old_len, fp, &new_len, &seen_ld_abs);
	if (err)
		goto out_err_free;
	fp = bpf_prog_select_runtime(fp, &err);
	if (err)
		goto out_err_free;
	kfree(old_prog);
	return fp;

out_err_free:
	kfree(old_prog);
out_err:
	__bpf_prog_release(fp);
	return (struct bpf_prog *)ERR_PTR(err);
}

// Takes ownership of fp: the result is either a runnable program or an error pointer, with fp
// already released. Callers must not free it again after an error.
static struct bpf_prog *bpf_prepare_filter(struct bpf_prog *fp, bpf_aux_classic_check_t trans)
{
	int err;

	fp->entry = nullptr;
	fp->flags &= (u16)~bpf_prog::jited;
	err = bpf_check_classic(bpf_prog_classic_insns(fp), fp->insn_count);
	// trans sees only a program that has passed the check, and whatever it changes is not checked
	// again here.
	if (!err && trans)
		err = trans(bpf_prog_classic_insns(fp), fp->insn_count);
	if (err) {
		__bpf_prog_release(fp);
		return (struct bpf_prog *)ERR_PTR(err);
	}
	// The classic compiler hook: nothing is compiled from classic code here.
	fp = bpf_jit_compile_classic(fp);
	if (!(fp->flags & bpf_prog::jited))
		fp = bpf_migrate_filter(fp);
	return fp;
}

static bool bpf_classic_len_ok(unsigned int len) { return len >= 1 && len <= BPF_MAXINSNS; }

// For programs in kernel memory. No classic copy is kept, so classic stays null. *pfp is written
// on success only.
int bpf_prog_create(struct bpf_prog **pfp, const struct sock_fprog_kern *fprog)
{
	unsigned int fsize = (unsigned int)fprog->len * sizeof(struct sock_filter);

	if (!fprog->filter || !bpf_classic_len_ok(fprog->len))
		return -EINVAL;
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
	if (!fp)
		return -ENOMEM;
	memcpy(fp->insns, fprog->filter, fsize);
	fp->insn_count = fprog->len;
	fp->classic = nullptr;
	fp = bpf_prepare_filter(fp, nullptr);
	if (IS_ERR(fp))
		return (int)PTR_ERR(fp);
	*pfp = fp;
	return 0;
}

int bpf_prog_create_from_user(struct bpf_prog **pfp, const struct sock_fprog *fprog, bpf_aux_classic_check_t trans,
			      bool save_orig)
{
	unsigned int fsize = (unsigned int)fprog->len * sizeof(struct sock_filter);
	int err;

	if (!fprog->filter || !bpf_classic_len_ok(fprog->len))
		return -EINVAL;
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
	if (!fp)
		return -ENOMEM;
	// Until classic is set, the plain __bpf_prog_free is used: __bpf_prog_release would look at
	// that field.
	if (copy_from_user(fp->insns, (const void __user *)(unsigned long)fprog->filter, fsize)) {
		__bpf_prog_free(fp);
		return -EFAULT;
	}
	fp->insn_count = fprog->len;
	fp->classic = nullptr;
	if (save_orig) {
		struct sock_fprog_kern k = {fprog->len, nullptr};
		err = bpf_prog_store_orig_filter(fp, &k);
		if (err) {
			// bpf_prog_store_orig_filter has already undone its own allocations, so just the
			// program is left to free.
			__bpf_prog_free(fp);
			return -ENOMEM;
		}
	}
	fp = bpf_prepare_filter(fp, trans);
	if (IS_ERR(fp))
		return (int)PTR_ERR(fp);
	*pfp = fp;
	return 0;
}

// ---- Socket filters ----

int copy_bpf_fprog_from_user(struct sock_fprog_user *dst, struct sockopt_ptr src, int len)
{
	// The size must match exactly; neither a shorter nor a longer structure is accepted.
	if (len != (int)sizeof(*dst))
		return -EINVAL;
	if (copy_from_sockopt(dst, src, sizeof(*dst)))
		return -EFAULT;
	return 0;
}

// What a filter costs its sock's option memory.
static unsigned int bpf_prog_size_of(const struct bpf_prog *prog)
{
	// Counts the converted instructions, not the classic ones the user supplied. Charge and
	// uncharge both come through here, so they agree as long as insn_count does not change in
	// between.
	return prog ? bpf_prog_size(prog->insn_count) : bpf_prog_size(0);
}

static bool __sk_filter_charge(struct sock *sk, struct sk_filter *fp)
{
	unsigned int size = bpf_prog_size_of(fp->prog);
	// Read once so that both halves of the test below use the same limit even if the setting
	// changes meanwhile.
	int optmem_max = READ_ONCE(sysctl_optmem_max);

	// Both halves hold: the size alone fits, and what is charged stays strictly below the limit.
	if (size <= (unsigned int)optmem_max && (unsigned int)atomic_read(&sk->sk_omem_alloc) + size < (unsigned int)optmem_max) {
		atomic_add((int)size, &sk->sk_omem_alloc);
		return true;
	}
	return false;
}

static void sk_filter_release_rcu(struct callback_head *head)
{
	struct sk_filter *fp = container_of(head, struct sk_filter, rcu);

	__bpf_prog_release(fp->prog);
	kfree(fp);
}

static void sk_filter_release(struct sk_filter *fp)
{
	// Receivers may still be running it.
	if (refcount_dec_and_test(&fp->refcnt))
		call_rcu(&fp->rcu, sk_filter_release_rcu);
}

void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp)
{
	// The size is read before the reference is dropped, because dropping the last one may lead to
	// the program being freed.
	atomic_sub((int)bpf_prog_size_of(fp->prog), &sk->sk_omem_alloc);
	sk_filter_release(fp);
}

// Takes a further reference on an existing filter for sk. A filter whose count has already reached
// zero is on its way out and cannot be revived, hence the conditional increment.
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp)
{
	if (!refcount_inc_not_zero(&fp->refcnt))
		return false;
	if (!__sk_filter_charge(sk, fp)) {
		// Gives back just the reference. sk_filter_uncharge would also subtract a size that was
		// not added.
		sk_filter_release(fp);
		return false;
	}
	return true;
}

static struct bpf_prog *__get_filter(const struct sock_fprog_user *fprog, struct sock *sk)
{
	unsigned int fsize = (unsigned int)fprog->len * sizeof(struct sock_filter);

	if (sock_flag(sk, SK_FLAG_FILTER_LOCKED))
		return (struct bpf_prog *)ERR_PTR(-EPERM);
	if (!fprog->filter || !bpf_classic_len_ok(fprog->len))
		return (struct bpf_prog *)ERR_PTR(-EINVAL);
	struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
	if (!prog)
		return (struct bpf_prog *)ERR_PTR(-ENOMEM);
	if (copy_from_user(prog->insns, fprog->filter, fsize)) {
		__bpf_prog_free(prog);
		return (struct bpf_prog *)ERR_PTR(-EFAULT);
	}
	prog->insn_count = fprog->len;
	prog->classic = nullptr;
	struct sock_fprog_kern k = {fprog->len, nullptr};
	// The classic text is kept for each filter built here, which is what lets sk_get_filter return
	// it later.
	if (bpf_prog_store_orig_filter(prog, &k)) {
		__bpf_prog_free(prog);
		return (struct bpf_prog *)ERR_PTR(-ENOMEM);
	}
	return bpf_prepare_filter(prog, nullptr);
}

// On failure the program still belongs to the caller, which releases it in the way that fits its
// origin. On success the sock's filter owns it.
static int __sk_attach_prog(struct bpf_prog *prog, struct sock *sk)
{
	struct sk_filter *fp = (struct sk_filter *)kmalloc(sizeof(*fp), GFP_KERNEL);

	if (!fp)
		return -ENOMEM;
	fp->prog = prog;
	// The new filter is charged while the old one still counts, so a replacement needs option
	// memory for both for a moment. A failure here leaves the old filter in place.
	if (!__sk_filter_charge(sk, fp)) {
		kfree(fp);
		return -ENOMEM;
	}
	refcount_set(&fp->refcnt, 1);
	struct sk_filter *old_fp = rcu_dereference_protected(sk->sk_filter, true);
	// Published after the program and reference count are set, so a receiver that sees the pointer
	// finds a complete filter. The old one is given up afterwards, and RCU delays its freeing
	// until its readers are done.
	rcu_assign_pointer(sk->sk_filter, fp);
	if (old_fp)
		sk_filter_uncharge(sk, old_fp);
	return 0;
}

int sk_attach_filter(const struct sock_fprog_user *fprog, struct sock *sk)
{
	struct bpf_prog *prog = __get_filter(fprog, sk);

	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int err = __sk_attach_prog(prog, sk);
	if (err)
		__bpf_prog_release(prog);
	return err;
}

int sk_attach_bpf(u32 ufd, struct sock *sk)
{
	if (sock_flag(sk, SK_FLAG_FILTER_LOCKED))
		return -EPERM;
	struct bpf_prog *prog = bpf_prog_get_type_dev(ufd, BPF_PROG_TYPE_SOCKET_FILTER, false);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int err = __sk_attach_prog(prog, sk);
	if (err)
		bpf_prog_put(prog);
	return err;
}

int sk_detach_filter(struct sock *sk)
{
	if (sock_flag(sk, SK_FLAG_FILTER_LOCKED))
		return -EPERM;
	struct sk_filter *filter = rcu_dereference_protected(sk->sk_filter, true);
	if (!filter)
		return -ENOENT;
	// The pointer is cleared first so that new receivers cannot pick up the filter while it is
	// being released.
	RCU_INIT_POINTER(sk->sk_filter, nullptr);
	sk_filter_uncharge(sk, filter);
	return 0;
}

int sk_get_filter(struct sock *sk, void __user *ubuf, unsigned int len)
{
	int ret = 0;

	sockopt_lock_sock(sk);
	struct sk_filter *filter = rcu_dereference_protected(sk->sk_filter, true);
	if (!filter)
		goto out;
	{
		// Only the classic text can be handed back; descriptor programs have none.
		struct sock_fprog_kern *fprog = filter->prog->classic;
		if (!fprog) {
			ret = -EACCES;
			goto out;
		}
		// The result, like len, is counted in instructions, not bytes. A len of 0 merely asks how
		// much room is needed, and a sock without a filter gives 0.
		ret = fprog->len;
		if (!len)
			goto out;
		// A buffer that is too short gets an error instead of part of a program.
		if (len < fprog->len) {
			ret = -EINVAL;
			goto out;
		}
		if (copy_to_user(ubuf, fprog->filter, (unsigned long)fprog->len * sizeof(struct sock_filter)))
			ret = -EFAULT;
	}
out:
	sockopt_release_sock(sk);
	return ret;
}

// The socket's group's ingress programs, when any are attached anywhere.
static int sk_filter_cgroup_ingress(struct sock *sk, struct sk_buff *skb)
{
	if (!cgroup_bpf_enabled(CGROUP_INET_INGRESS))
		return 0;
	struct cgroup *cgrp = sk->sk_cgrp_data.cgroup.cgroup;
	if (!cgrp)
		return 0;
	// Only the pointer is compared, not followed, so no RCU read lock is needed for this early
	// exit.
	struct bpf_prog_array *array = rcu_access_pointer(cgrp->bpf.effective[CGROUP_INET_INGRESS]);
	if (!array || array == bpf_empty_prog_array_ptr())
		return 0;
	return __cgroup_bpf_run_filter_skb(sk, skb, CGROUP_INET_INGRESS);
}

unsigned int bpf_prog_run_clear_cb(const struct bpf_prog *prog, struct sk_buff *skb)
{
	// Clears what an earlier layer left in the control block before the program can read it. The
	// old bytes are not put back, so this suits callers that no longer need them;
	// sk_filter_trim_cap saves and restores them.
	if (prog->flags & bpf_prog::cb_access)
		memset(bpf_skb_cb(skb)->data, 0, BPF_SKB_CB_DATA_LEN);
	return bpf_prog_run(prog, skb);
}

unsigned int sk_run_filter_or(struct sock *sk, struct sk_buff *skb, unsigned int def)
{
	unsigned int res = def;

	rcu_read_lock();
	struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	// Without a filter the caller's def is the answer, so each caller decides what an unfiltered
	// packet means.
	if (filter)
		res = bpf_prog_run_clear_cb(filter->prog, skb);
	rcu_read_unlock();
	return res;
}

int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap)
{
	// Emergency reserves are kept for socks that serve memory reclaim.
	if (skb->pfmemalloc && !sock_flag(sk, SK_FLAG_MEMALLOC)) {
		unsigned long flags;

		local_irq_save(flags);
		ext_stats_inc(sock_net(sk), ext_mib::PFMemallocDrop);
		local_irq_restore(flags);
		return -ENOMEM;
	}
	// The group's programs come first, and a packet they refuse does not reach the sock's own
	// filter.
	int err = sk_filter_cgroup_ingress(sk, skb);
	if (err)
		return err;

	rcu_read_lock();
	struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	if (filter) {
		struct bpf_prog *prog = filter->prog;
		struct sock *save_sk = skb->sk;
		u8 saved_cb[BPF_SKB_CB_DATA_LEN];
		u8 *scratch = bpf_skb_cb(skb)->data;
		bool cb = prog->flags & bpf_prog::cb_access;

		// The skb is lent to the receiving sock for the run, so that the program sees it as the
		// packet's owner. Both this and the control block are put back before the result is acted
		// on.
		skb->sk = sk;
		if (cb) {
			memcpy(saved_cb, scratch, sizeof(saved_cb));
			memset(scratch, 0, sizeof(saved_cb));
		}
		unsigned int pkt_len = bpf_prog_run(prog, skb);
		if (cb)
			memcpy(scratch, saved_cb, sizeof(saved_cb));
		skb->sk = save_sk;
		if (!pkt_len) {
			err = -EPERM;
		} else {
			// The program answers how many bytes to keep, and cap is the least the caller needs.
			// With cap 20, an answer of 5 keeps 20 and an answer of 100 keeps 100. An answer of 0
			// drops the packet whatever cap is.
			unsigned int keep = pkt_len > cap ? pkt_len : cap;
			err = skb_trim_paged(skb, keep);
		}
	}
	rcu_read_unlock();
	return err;
}

// ---- Port-sharing group programs ----

int sk_reuseport_attach_filter(const struct sock_fprog_user *fprog, struct sock *sk)
{
	struct bpf_prog *prog = __get_filter(fprog, sk);

	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	// The size is compared with the limit but not added to the sock's option memory, so there is
	// nothing to uncharge when the group lets the program go.
	int err = bpf_prog_size_of(prog) > (unsigned int)READ_ONCE(sysctl_optmem_max) ? -ENOMEM : reuseport_attach_prog(sk, prog);
	if (err)
		__bpf_prog_release(prog);
	return err;
}

int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk)
{
	if (sock_flag(sk, SK_FLAG_FILTER_LOCKED))
		return -EPERM;
	struct bpf_prog *prog = bpf_prog_get_type_dev(ufd, BPF_PROG_TYPE_SOCKET_FILTER, false);
	// The second type is tried only after -EINVAL; any other error from the first lookup is
	// returned as it is.
	if (PTR_ERR(prog) == -EINVAL)
		prog = bpf_prog_get_type_dev(ufd, BPF_PROG_TYPE_SK_REUSEPORT, false);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int err;
	if (prog->type == BPF_PROG_TYPE_SK_REUSEPORT) {
		// Selection programs read the transport of inet stream and datagram socks only; they cost no option memory.
		if ((sk->sk_type != SOCK_STREAM && sk->sk_type != SOCK_DGRAM) ||
		    (sk->sk_protocol != IPPROTO_TCP && sk->sk_protocol != IPPROTO_UDP) ||
		    (sk->skc_family != AF_INET && sk->skc_family != AF_INET6)) {
			err = -ENOTSUPP;
			goto err_prog_put;
		}
	} else if (bpf_prog_size_of(prog) > (unsigned int)READ_ONCE(sysctl_optmem_max)) {
		err = -ENOMEM;
		goto err_prog_put;
	}
	err = reuseport_attach_prog(sk, prog);
	// On success the group keeps the reference taken from the descriptor; each failure after the
	// lookup drops it below.
	if (!err)
		return 0;
err_prog_put:
	bpf_prog_put(prog);
	return err;
}

void sk_reuseport_prog_free(struct bpf_prog *prog)
{
	if (!prog)
		return;
	// Programs that came from a descriptor are counted and give back a reference; those built from
	// classic code are destroyed outright.
	if (prog->type == BPF_PROG_TYPE_SK_REUSEPORT || prog->type == BPF_PROG_TYPE_SOCKET_FILTER)
		bpf_prog_put(prog);
	else
		bpf_prog_destroy(prog);
}

struct sock *bpf_run_sk_reuseport(struct sock_reuseport *reuse, struct sock *sk, struct bpf_prog *prog,
				  struct sk_buff *skb, struct sock *migrating_sk, u32 hash)
{
	// selected_sk starts as null and changes only if the program picks a sock. data_end marks the
	// end of the linear part, not of the whole packet.
	struct sk_reuseport_kern reuse_kern = {
		.skb = skb,
		.sk = sk,
		.selected_sk = nullptr,
		.migrating_sk = migrating_sk,
		.data_end = skb->data + skb_headlen(skb),
		.hash = hash,
		.reuseport_id = reuse->reuseport_id,
		.bind_inany = (u8)reuse->bind_inany,
	};
	u32 action = bpf_prog_run(prog, &reuse_kern);

	// There are three outcomes to tell apart: a chosen sock, null when the program passed without
	// choosing, and an error pointer for any other verdict.
	if (action == SK_PASS)
		return reuse_kern.selected_sk;
	return (struct sock *)ERR_PTR(-ECONNREFUSED);
}


struct bpf_redirect_info bpf_redirect_info;
struct static_key xdp_master_redirect_users = STATIC_KEY_INIT_FALSE;

int xdp_do_generic_redirect(struct net_device *dev, struct sk_buff *skb, struct xdp_buff *xdp, struct bpf_prog *prog)
{
	(void)xdp;
	struct bpf_redirect_info *ri = &bpf_redirect_info;
	// The request is copied out before the record is cleared, so that a target left from one
	// packet cannot be applied to the next.
	u32 map_type = ri->map_type, map_id = ri->map_id, flags = ri->flags;
	void *fwd = ri->tgt_value;

	// The target a program named is used up whether or not it could be reached.
	ri->map_id = 0;
	ri->map_type = 0;
	ri->flags = 0;
	switch (map_type) {
	case 0: {
		// With map type 0, this marker separates a device named by index from an empty record,
		// whose map_id is 0.
		if (map_id != BPF_RI_MAP_ID_IFINDEX)
			return -EBADRQC;
		struct net_device *target = dev_get_by_index_rcu(dev_net(dev), (int)(u32)ri->tgt_index);
		if (!target)
			return -EINVAL;
		if (!(target->flags & IFFLAG_UP))
			return -ENETDOWN;
		// With an mtu of 1500 and a link header of 14 bytes, the longest packet let through is
		// 1500 + 14 + 4 = 1518.
		if (skb->len > target->mtu + target->link_header_len + 4u)
			return -EMSGSIZE;
		skb->dev = target;
		generic_xdp_tx(skb, prog);
		return 0;
	}
	case BPF_MAP_TYPE_DEVMAP:
	case BPF_MAP_TYPE_DEVMAP_HASH:
		if (flags & BPF_F_BROADCAST) {
			// A broadcast has no single target, so the map itself is taken from the record and
			// tgt_value is not used.
			struct bpf_map *map = bpf_redirect_take_map(ri);

			if (!map)
				return -ENOENT;
			return dev_map_redirect_multi(dev, skb, prog, map, flags & BPF_F_EXCLUDE_INGRESS);
		}
		return dev_map_generic_redirect((struct bpf_dtab_netdev *)fwd, skb, prog);
	case BPF_MAP_TYPE_CPUMAP:
		return cpu_map_generic_redirect((struct bpf_cpu_map_entry *)fwd, skb);
	case BPF_MAP_TYPE_XSKMAP:
		// No XDP sockets on this system.
		return -ENOTSUPP;
	default:
		return -EBADRQC;
	}
}

bool bpf_xdp_action_warned;

void bpf_warn_invalid_xdp_action(struct net_device *dev, struct bpf_prog *prog, u32 act)
{
	// One warning is printed for the whole system, not one per device or program, so a faulty
	// program cannot flood the log.
	if (bpf_xdp_action_warned)
		return;
	bpf_xdp_action_warned = true;
	pr_warn("%s XDP return value %u on prog %s (id %d) dev %s, expect packet loss!\n",
		act <= XDP_VERDICT_REDIRECT ? "Driver unsupported" : "Illegal", act, prog->aux->name,
		(int)prog->aux->id, dev ? dev->name : "N/A");
}

// The receiving device must have a master that offers the choice of transmit slave, since both are
// used directly. If the choice is the receiving device itself, or none, the packet goes back out
// with XDP_VERDICT_TX.
u32 xdp_master_redirect(struct xdp_buff *xdp)
{
	struct net_device *dev = xdp->rx_queue->device;
	struct net_device *master = netdev_master_upper_dev_get_rcu(dev);
	struct net_device *slave = master->device_ops->ndo_xdp_get_xmit_slave(master, xdp);

	if (!slave || slave == dev)
		return XDP_VERDICT_TX;
	// Fills the shared record in the form xdp_do_generic_redirect expects for a device named by
	// index: type 0 together with the marker in map_id.
	bpf_redirect_info.tgt_index = (u64)(s64)slave->ifindex;
	bpf_redirect_info.map_id = BPF_RI_MAP_ID_IFINDEX;
	bpf_redirect_info.map_type = 0;
	return XDP_VERDICT_REDIRECT;
}

/* Helpers after which every packet pointer the program holds is stale. */
bool bpf_helper_changes_pkt_data(int func_id)
{
	// A helper missing from this list counts as leaving packet pointers valid. A new helper that
	// can move or resize packet data must be added here, or programs could go on using old
	// pointers after calling it.
	switch (func_id) {
	case 9: case 10: case 11: case 12: case 13: case 18: case 19: case 31: case 38: case 39:
	case 43: case 44: case 50: case 54: case 63: case 65: case 73: case 74: case 75: case 76:
	case 90: case 91: case 143:
		return true;
	default:
		return false;
	}
}
