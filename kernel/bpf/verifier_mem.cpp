/*
 * Loads, stores and atomics: every byte an access may touch must lie in
 * the object its base pointer designates, pointers may not leak into
 * memory others can read, and the loaded register is typed. The stack is
 * modelled slot by slot so spilled registers come back whole.
 */
#include <zelvo/bpf_verifier.h>
#include <net/bpf_net_progs.h>
#include <zelvo/bitops.h>
#include <zelvo/btf.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

// Simulates one memory instruction against the tracked registers and stack. check_mem_access is
// the entry: it checks alignment, adds the register's fixed offset, dispatches on the base
// pointer's type and finally trims a short scalar load to its width. An address has up to three
// parts: the instruction's off, reg->off, and a variable part described by var_off and the minimum
// and maximum bounds. Stack accesses must pass check_stack_access_within_bounds first, since it
// grows the slot array that the stack readers and writers index. check_atomic sends one
// instruction through the same entry as a read, an optional load and a write.
#define S64_MIN_V ((s64)0x8000000000000000LL)

template <typename T> static inline T vmax(T a, T b) { return a > b ? a : b; }

// A stack pointer may lead into a caller's frame, so slots are taken from the frame it names while
// register states come from the current one.
static struct bpf_func_state *reg_frame(struct bpf_verifier_env *env, const struct bpf_reg_state *reg)
{
	return env->cur_state->frame[reg->frameno];
}

// Anything but a scalar counts, unless the program is allowed to see kernel addresses.
static bool is_pointer_value(struct bpf_verifier_env *env, u32 regno)
{
	return !env->allow_ptr_leaks && cur_regs(env)[regno].type != SCALAR_VALUE;
}

// Needs a scalar with all bits known to be 0; a range such as 0 to 1 does not qualify.
static bool register_is_const0(const struct bpf_reg_state *reg)
{
	return reg->type == SCALAR_VALUE && tnum_equals_const(reg->var_off, 0);
}

// The last entry of slot_type stands for the slot's lowest address: offset -8 gives index 7.
// save_register_state fills from that end, so this entry reveals full and narrow spills alike.
static bool is_spilled_reg(const struct bpf_stack_state *stack) { return stack->slot_type[BPF_REG_SIZE - 1] == STACK_SPILL; }

// In these slots the bytes together describe one object. A plain store into part of one therefore
// has to downgrade the rest as well.
static bool is_stack_slot_special(const struct bpf_stack_state *stack)
{
	switch (stack->slot_type[BPF_REG_SIZE - 1]) {
	case STACK_SPILL:
	case STACK_DYNPTR:
	case STACK_ITER:
		return true;
	case STACK_INVALID:
	case STACK_MISC:
	case STACK_ZERO:
		return false;
	default:
		WARN_ONCE(1, "unknown stack slot type %d\n", stack->slot_type[BPF_REG_SIZE - 1]);
		return false;
	}
}

// The mask has 64 bits and a shift by 64 or more is undefined, so higher slots are left out.
static void mark_stack_slot_scratched(struct bpf_verifier_env *env, u32 spi)
{
	if (spi < 64)
		env->scratched_stack_slots |= 1ULL << spi;
}

/* Kinds kept with all their knowledge when spilled. */
static bool is_spillable_regtype(u32 type)
{
	switch (base_type(type)) {
	case PTR_TO_CTX:
	case CONST_PTR_TO_MAP:
	case PTR_TO_MAP_VALUE:
	case PTR_TO_MAP_KEY:
	case PTR_TO_STACK:
	case PTR_TO_PACKET_META:
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_END:
	case PTR_TO_FLOW_KEYS:
	case PTR_TO_SOCKET:
	case PTR_TO_SOCK_COMMON:
	case PTR_TO_TCP_SOCK:
	case PTR_TO_XDP_SOCK:
	case PTR_TO_BTF_ID:
	case PTR_TO_MEM:
	case PTR_TO_BUF:
	case PTR_TO_FUNC:
		return true;
	default:
		return false;
	}
}

// True when bits and bounds, signed and unsigned, in 64 and 32 bits, are all at their widest. Such
// a scalar has nothing worth keeping, and check_stack_write_fixed_off stores it as plain data.
static bool reg_is_unbounded_scalar(const struct bpf_reg_state *reg)
{
	return tnum_is_unknown(reg->var_off) && reg->smin_value == S64_MIN_V && reg->smax_value == ~S64_MIN_V &&
	       reg->umin_value == 0 && reg->umax_value == ~0ULL && reg->s32_min_value == (s32)0x80000000 &&
	       reg->s32_max_value == 0x7fffffff && reg->u32_min_value == 0 && reg->u32_max_value == 0xffffffffU;
}

// Copies what is known of a value but leaves the destination's liveness alone: parent and live
// belong to the place, not to the value stored there.
static void copy_register_keep_links(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	struct bpf_reg_state *parent = dst->parent;
	u32 live = dst->live;
	*dst = *src;
	dst->parent = parent;
	dst->live = live;
}

/* Names of special fields in messages. */
static const char *btf_field_kind_name(u32 type)
{
	switch (type) {
	case BPF_SPIN_LOCK:
		return "bpf_spin_lock";
	case BPF_TIMER:
		return "bpf_timer";
	case BPF_KPTR_UNREF:
	case BPF_KPTR_REF:
		return "kptr";
	case BPF_LIST_HEAD:
		return "bpf_list_head";
	case BPF_LIST_NODE:
		return "bpf_list_node";
	case BPF_RB_ROOT:
		return "bpf_rb_root";
	case BPF_RB_NODE:
		return "bpf_rb_node";
	case BPF_REFCOUNT:
		return "bpf_refcount";
	default:
		return "unknown";
	}
}

// Bytes a special field occupies in a map value; check_map_access uses them for its overlap test.
static u32 btf_field_kind_size(u32 type)
{
	switch (type) {
	case BPF_SPIN_LOCK:
	case BPF_REFCOUNT:
		return 4;
	case BPF_KPTR_UNREF:
	case BPF_KPTR_REF:
		return 8;
	case BPF_TIMER:
	case BPF_LIST_HEAD:
	case BPF_RB_ROOT:
		return 16;
	case BPF_LIST_NODE:
		return 24;
	case BPF_RB_NODE:
		return 32;
	default:
		return 0;
	}
}

// Takes the size bits of an opcode, not a byte count. The result is negative for an unknown code
// and must be tested before it is used as a size.
int bpf_size_to_bytes(int bpf_size)
{
	switch (bpf_size) {
	case BPF_W:
		return 4;
	case BPF_H:
		return 2;
	case BPF_B:
		return 1;
	case BPF_DW:
		return 8;
	default:
		return -EINVAL;
	}
}

/* A short plain load keeps only what is known of its low bytes. */
static void coerce_reg_to_size(struct bpf_reg_state *reg, int size)
{
	// size must be below 8, because a shift by 64 is undefined; check_mem_access calls this for
	// shorter loads only.
	u64 mask = (1ULL << (size * 8)) - 1;

	reg->var_off = tnum_cast(reg->var_off, (u8)size);
	// Bounds survive only if both share the bits being cut off. For one byte, 0x110 to 0x120
	// become 0x10 to 0x20, whereas 0xF0 to 0x110 wraps around and must widen to 0 to 0xFF.
	if ((reg->umin_value & ~mask) == (reg->umax_value & ~mask)) {
		reg->umin_value &= mask;
		reg->umax_value &= mask;
	} else {
		reg->umin_value = 0;
		reg->umax_value = mask;
	}
	// After the cut the value has at most 32 bits, so it is never negative as s64 and the unsigned
	// bounds serve as signed ones.
	reg->smin_value = (s64)reg->umin_value;
	reg->smax_value = (s64)reg->umax_value;
	// One or two bytes also fit a positive s32, so the 32-bit bounds can be derived again. A
	// four-byte load leaves the low half unchanged, and its bounds stay valid.
	if (size == 1 || size == 2)
		__reg_combine_64_into_32(reg);
}

/* ---- alignment and fixed offsets ---- */

static int check_pkt_ptr_alignment(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int off, int size,
				   bool strict)
{
	/* Packet data starts two bytes past an aligned address, so the IP header is aligned. */
	const int ip_align = 2;

	if (!strict || size == 1)
		return 0;
	// Four bytes at packet offset 26 give 2 + 26 = 28 and pass; at offset 12 the sum is 14 and
	// they are refused. Unknown low bits in var_off fail too.
	struct tnum reg_off = tnum_add(reg->var_off, tnum_const((u64)(s64)(ip_align + reg->off + off)));
	if (!tnum_is_aligned(reg_off, (u64)size)) {
		char tn_buf[48];
		tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
		bpf_verifier_log_write(env, "misaligned packet access off %d+%s+%d+%d size %d\n", ip_align, tn_buf,
				       reg->off, off, size);
		return -EACCES;
	}
	return 0;
}

static int check_generic_ptr_alignment(struct bpf_verifier_env *env, const struct bpf_reg_state *reg,
				       const char *pointer_desc, int off, int size, bool strict)
{
	if (!strict || size == 1)
		return 0;
	// The variable part counts through its known bits. For eight bytes, an index whose low three
	// bits are known to be zero passes if reg->off + off is a multiple of 8.
	struct tnum reg_off = tnum_add(reg->var_off, tnum_const((u64)(s64)(reg->off + off)));
	if (!tnum_is_aligned(reg_off, (u64)size)) {
		char tn_buf[48];
		tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
		bpf_verifier_log_write(env, "misaligned %saccess off %s+%d+%d size %d\n", pointer_desc, tn_buf, reg->off,
				       off, size);
		return -EACCES;
	}
	return 0;
}

// Strictness comes from the environment or from this single access; check_atomic asks for it on
// each of its accesses. Without it a misaligned access passes, except on the stack.
int check_ptr_alignment(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int off, int size,
			       bool strict_alignment_once)
{
	bool strict = env->strict_alignment || strict_alignment_once;
	const char *pointer_desc = "";

	switch (base_type(reg->type)) {
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META:
		return check_pkt_ptr_alignment(env, reg, off, size, strict);
	case PTR_TO_FLOW_KEYS:
		pointer_desc = "flow keys ";
		break;
	case PTR_TO_MAP_KEY:
		pointer_desc = "key ";
		break;
	case PTR_TO_MAP_VALUE:
		pointer_desc = "value ";
		break;
	case PTR_TO_CTX:
		pointer_desc = "context ";
		break;
	case PTR_TO_STACK:
		pointer_desc = "stack ";
		/* Spills and fills work on whole slots: the stack is always strict. */
		strict = true;
		break;
	case PTR_TO_SOCKET:
		pointer_desc = "sock ";
		break;
	case PTR_TO_SOCK_COMMON:
		pointer_desc = "sock_common ";
		break;
	case PTR_TO_TCP_SOCK:
		pointer_desc = "tcp_sock ";
		break;
	case PTR_TO_XDP_SOCK:
		pointer_desc = "xdp_sock ";
		break;
	default:
		break;
	}
	return check_generic_ptr_alignment(env, reg, pointer_desc, off, size, strict);
}

int __check_ptr_off_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno, bool fixed_off_ok)
{
	if (reg->off < 0) {
		bpf_verifier_log_write(env, "negative offset %s ptr R%d off=%d disallowed\n",
				       reg_type_str(env, reg->type), regno, reg->off);
		return -EACCES;
	}
	if (!fixed_off_ok && reg->off) {
		bpf_verifier_log_write(env, "dereference of modified %s ptr R%d off=%d disallowed\n",
				       reg_type_str(env, reg->type), regno, reg->off);
		return -EACCES;
	}
	// A constant but non-zero variable part is refused as well. Callers that go on with reg->off
	// and the instruction's offset would otherwise overlook it.
	if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
		char tn_buf[48];
		tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
		bpf_verifier_log_write(env, "variable %s access var_off=%s disallowed\n", reg_type_str(env, reg->type),
				       tn_buf);
		return -EACCES;
	}
	return 0;
}

int check_ptr_off_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno)
{
	return __check_ptr_off_reg(env, reg, regno, false);
}

/* ---- regions: map keys and values, memory, packets ---- */

static int __check_mem_access(struct bpf_verifier_env *env, int regno, int off, int size, u32 mem_size,
			      bool zero_size_allowed)
{
	bool size_ok = size > 0 || (size == 0 && zero_size_allowed);
	const struct bpf_reg_state *reg;

	// The sum is formed in u64, so large values of off and size cannot wrap below mem_size. Ending
	// exactly at the limit is allowed: in 16 bytes, size 8 fits at offset 8 but not at 9.
	if (size_ok && off >= 0 && (u64)(s64)off + (u64)(s64)size <= mem_size)
		return 0;
	reg = &cur_regs(env)[regno];
	switch (base_type(reg->type)) {
	case PTR_TO_MAP_KEY:
		bpf_verifier_log_write(env, "invalid access to map key, key_size=%d off=%d size=%d\n", mem_size, off,
				       size);
		break;
	case PTR_TO_MAP_VALUE:
		bpf_verifier_log_write(env, "invalid access to map value, value_size=%d off=%d size=%d\n", mem_size,
				       off, size);
		break;
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META:
	case PTR_TO_PACKET_END:
		bpf_verifier_log_write(env, "invalid access to packet, off=%d size=%d, R%d(id=%d,off=%d,r=%d)\n", off,
				       size, regno, reg->id, off, (int)mem_size);
		break;
	default:
		bpf_verifier_log_write(env, "invalid access to memory, mem_size=%u off=%d size=%d\n", mem_size, off,
				       size);
		break;
	}
	return -EACCES;
}

// Tests the lowest and the highest place the access can start. With mem_size 48, size 8 and an
// index of 0 to 40, both ends fit; an index that may reach 41 would end at 49 and fails.
int check_mem_region_access(struct bpf_verifier_env *env, u32 regno, int off, int size, u32 mem_size,
				   bool zero_size_allowed)
{
	const struct bpf_reg_state *reg = &cur_regs(env)[regno];
	s64 smin = reg->smin_value;
	int err;

	/* Both ends of the variable part are checked: any byte in between may be touched. */
	if (smin < 0 && (smin == S64_MIN_V || (s64)(s32)(off + smin) != off + smin || off + smin < 0)) {
		bpf_verifier_log_write(env, "R%d min value is negative, either use unsigned index or do a "
					    "if (index >=0) check.\n",
				       regno);
		return -EACCES;
	}
	// A very large positive minimum may be cut by the cast to int. That does no harm, as the
	// maximum is then at least as large and the next test refuses it.
	err = __check_mem_access(env, (int)regno, (int)(smin + off), size, mem_size, zero_size_allowed);
	if (err) {
		bpf_verifier_log_write(env, "R%d min value is outside of the allowed memory range\n", regno);
		return err;
	}
	/* Bounded below 2^29 so off + umax + size cannot overflow. */
	if (reg->umax_value >= BPF_MAX_VAR_OFF) {
		bpf_verifier_log_write(env, "R%d unbounded memory access, make sure to bounds check any such access\n",
				       regno);
		return -EACCES;
	}
	// The unsigned maximum is the upper end. A register that may be negative has a huge one, so
	// the test above has already refused it.
	err = __check_mem_access(env, (int)regno, (int)(reg->umax_value + (u64)(s64)off), size, mem_size,
				 zero_size_allowed);
	if (err) {
		bpf_verifier_log_write(env, "R%d max value is outside of the allowed memory range\n", regno);
		return err;
	}
	return 0;
}

// Plain bounds come first, then each special field of the value that the access could touch. A map
// without a record has no such fields.
int check_map_access(struct bpf_verifier_env *env, u32 regno, int off, int size, bool zero_size_allowed,
		     enum bpf_access_src src)
{
	const struct bpf_reg_state *reg = &cur_regs(env)[regno];
	const struct bpf_map *map = reg->map_ptr;
	int err = check_mem_region_access(env, regno, off, size, map->value_size, zero_size_allowed);
	if (err)
		return err;

	const struct btf_record *rec = map->record;
	if (IS_ERR_OR_NULL(rec))
		return 0;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *field = &rec->fields[i];
		s64 p = field->offset, sz = btf_field_kind_size(field->type);

		// Two half-open ranges are apart when one ends at or before the start of the other. For a
		// 4-byte field at 8, an 8-byte load at 0 ends at 8 and is fine; at 4 it would reach 12 and
		// overlaps.
		if (reg->smin_value + off >= p + sz || p >= (s64)(reg->umax_value + (u64)(s64)off + (u64)(s64)size))
			continue;
		// The one special kind open to direct loads and stores, but only whole, from its first
		// byte and at a constant offset. check_mem_access relies on this when it looks the field
		// up by offset.
		if (field->type == BPF_KPTR_UNREF || field->type == BPF_KPTR_REF) {
			if (src != ACCESS_DIRECT) {
				bpf_verifier_log_write(env, "kptr cannot be accessed indirectly by helper\n");
				return -EACCES;
			}
			if (!tnum_is_const(reg->var_off)) {
				bpf_verifier_log_write(env, "kptr access cannot have variable offset\n");
				return -EACCES;
			}
			if ((s64)(reg->var_off.value + (u64)(s64)off) != p) {
				bpf_verifier_log_write(env, "kptr access misaligned expected=%u off=%llu\n", field->offset,
						       (unsigned long long)(reg->var_off.value + (u64)(s64)off));
				return -EACCES;
			}
			if (size != BPF_REG_SIZE) {
				bpf_verifier_log_write(env, "kptr access size must be BPF_DW\n");
				return -EACCES;
			}
			continue;
		}
		bpf_verifier_log_write(env, "%s cannot be accessed directly by load/store\n",
				       btf_field_kind_name(field->type));
		return -EACCES;
	}
	return 0;
}

// The map's flags restrict the program separately from the bounds, so an access that lies inside
// the value can still be refused here.
int check_map_access_type(struct bpf_verifier_env *env, u32 regno, int off, int size,
				 enum bpf_access_type type)
{
	const struct bpf_map *map = cur_regs(env)[regno].map_ptr;

	if (type == BPF_WRITE && (map->map_flags & BPF_F_RDONLY_PROG)) {
		bpf_verifier_log_write(env, "write into map forbidden, value_size=%d off=%d size=%d\n", map->value_size,
				       off, size);
		return -EACCES;
	}
	if (type == BPF_READ && (map->map_flags & BPF_F_WRONLY_PROG)) {
		bpf_verifier_log_write(env, "read from map forbidden, value_size=%d off=%d size=%d\n", map->value_size,
				       off, size);
		return -EACCES;
	}
	return 0;
}

/* Frozen, read-only for programs and no user write still running: its bytes are constants. */
static bool bpf_map_is_rdonly(const struct bpf_map *map)
{
	return (map->map_flags & BPF_F_RDONLY_PROG) && READ_ONCE(map->frozen) && !bpf_map_write_active(map);
}

// Reads the map's memory while verifying. The caller must have checked the bounds and
// bpf_map_is_rdonly, or the constant could be wrong at run time. The value is zero-extended or,
// for is_ldsx, sign-extended: a byte 0xFF becomes 255 or all 64 bits set.
static int bpf_map_direct_read(const struct bpf_map *map, int off, int size, u64 *val, bool is_ldsx)
{
	u64 addr;
	int err = map->ops->map_direct_value_addr(map, &addr, (u32)off);
	if (err)
		return err;
	// The operation supplies a base address, and off is added here. memcpy with the exact width
	// makes alignment irrelevant.
	const void *ptr = (const void *)(unsigned long)(addr + (u64)(s64)off);
	switch (size) {
	case 1: {
		u8 v;
		memcpy(&v, ptr, 1);
		*val = is_ldsx ? (u64)(s64)(s8)v : v;
		return 0;
	}
	case 2: {
		u16 v;
		memcpy(&v, ptr, 2);
		*val = is_ldsx ? (u64)(s64)(s16)v : v;
		return 0;
	}
	case 4: {
		u32 v;
		memcpy(&v, ptr, 4);
		*val = is_ldsx ? (u64)(s64)(s32)v : v;
		return 0;
	}
	case 8:
		memcpy(val, ptr, 8);
		return 0;
	default:
		return -EINVAL;
	}
}

/*
 * A load or store that hits a kptr field exactly. Without the kernel's
 * type information the loaded pointer can only be untrusted, and a
 * stored register only the scalar 0.
 */
static int check_map_kptr_access(struct bpf_verifier_env *env, u32 regno, int value_regno, int insn_idx,
				 const struct btf_field *kptr_field)
{
	const struct bpf_insn *insn = &env->prog->insns[insn_idx];
	u8 cls = BPF_CLASS(insn->code);
	struct bpf_reg_state *regs = cur_regs(env);
	(void)regno;

	// Atomic and sign-extending modes stay out: the field is moved as one plain value.
	if (BPF_MODE(insn->code) != BPF_MEM) {
		bpf_verifier_log_write(env, "kptr in map can only be accessed using BPF_MEM instruction mode\n");
		return -EACCES;
	}
	// A plain store would overwrite a counted reference without releasing it.
	if (cls != BPF_LDX && kptr_field->type == BPF_KPTR_REF) {
		bpf_verifier_log_write(env, "store to referenced kptr disallowed\n");
		return -EACCES;
	}
	if (cls == BPF_LDX) {
		// Offsets and bounds are reset to 0 before the pointer's own fields are filled in. The
		// fresh id ties copies of the pointer together, so that a null test on one settles the
		// others.
		mark_reg_known_zero(env, regs, (u32)value_regno);
		regs[value_regno].type = (u32)PTR_TO_BTF_ID | PTR_MAYBE_NULL | PTR_UNTRUSTED;
		regs[value_regno].btf = (struct btf *)(unsigned long)kptr_field->data[0];
		regs[value_regno].btf_id = kptr_field->data[1];
		regs[value_regno].id = ++env->id_gen;
	} else if (cls == BPF_STX) {
		if (!register_is_const0(&regs[value_regno])) {
			bpf_verifier_log_write(env, "invalid kptr access, R%d type=%s\n", value_regno,
					       reg_type_str(env, regs[value_regno].type));
			return -EACCES;
		}
	} else if (cls == BPF_ST) {
		if (insn->imm) {
			bpf_verifier_log_write(env, "BPF_ST imm must be 0 when storing to kptr at off=%u\n",
					       kptr_field->offset);
			return -EACCES;
		}
	} else {
		bpf_verifier_log_write(env, "kptr in map can only be accessed using BPF_LDX/BPF_STX/BPF_ST\n");
		return -EACCES;
	}
	return 0;
}

// Packet length is unknown while verifying, so the bound is the range a comparison established. A
// pointer without such a comparison has no usable range, and the access fails.
int check_packet_access(struct bpf_verifier_env *env, u32 regno, int off, int size, bool zero_size_allowed)
{
	const struct bpf_reg_state *reg = &cur_regs(env)[regno];
	int err;

	if (reg->smin_value < 0) {
		bpf_verifier_log_write(env, "R%d min value is negative, either use unsigned index or do a "
					    "if (index >=0) check.\n",
				       regno);
		return -EACCES;
	}
	/* The range is what a comparison with the packet end proved, from the pointer on. */
	err = reg->range < 0 ? -EINVAL : __check_mem_access(env, (int)regno, off, size, (u32)reg->range, zero_size_allowed);
	if (err) {
		bpf_verifier_log_write(env, "R%d offset is outside of the packet\n", regno);
		return err;
	}
	// The last byte the access may touch; off 10, a maximum of 20 and size 4 give 33. The variable
	// part is added here although the range test left it out, because the range already counts
	// from the pointer including that part. aux keeps the largest value seen.
	u64 end = (u64)(s64)off + reg->umax_value + (u64)(s64)size - 1;
	if (env->prog->aux->max_pkt_offset < end)
		env->prog->aux->max_pkt_offset = (u32)end;
	return 0;
}

// These are compared with env->prog->type, so they must keep the numbering used by the program
// types.
#define PROG_CGROUP_SKB 8
#define PROG_LWT_IN 10
#define PROG_LWT_OUT 11
#define PROG_LWT_SEG6LOCAL 19
#define PROG_SK_REUSEPORT 21
#define PROG_FLOW_DISSECTOR 22
#define PROG_SCHED_CLS 3
#define PROG_SCHED_ACT 4
#define PROG_XDP 6
#define PROG_LWT_XMIT 12
#define PROG_SK_SKB 14
#define PROG_SK_MSG 16
#define PROG_CGROUP_SOCKOPT 25
#define PROG_EXT 28

bool may_access_direct_pkt_data(struct bpf_verifier_env *env, const struct bpf_call_arg_meta *meta,
				enum bpf_access_type t)
{
	u32 type = env->prog->type;
	// An extension runs in place of a function of its target program, so the target's rights
	// apply.
	if (type == PROG_EXT && env->prog->aux->dst_prog)
		type = env->prog->aux->dst_prog->type;

	// The first group may read packets but not write them, and for reads it falls through to the
	// second. Types not listed get no packet access at all.
	switch (type) {
	case PROG_CGROUP_SKB:
	case PROG_LWT_IN:
	case PROG_LWT_OUT:
	case PROG_LWT_SEG6LOCAL:
	case PROG_SK_REUSEPORT:
	case PROG_FLOW_DISSECTOR:
		if (t == BPF_WRITE)
			return false;
		fallthrough;
	case PROG_SCHED_CLS:
	case PROG_SCHED_ACT:
	case PROG_XDP:
	case PROG_LWT_XMIT:
	case PROG_SK_SKB:
	case PROG_SK_MSG:
		// With meta the question is about a helper's argument, and the helper's own description
		// answers it. Without meta the program touches the packet itself, which is recorded in
		// seen_direct_write.
		if (meta)
			return bpf_call_arg_meta_pkt_access(meta);
		env->seen_direct_write = true;
		return true;
	case PROG_CGROUP_SOCKOPT:
		if (t == BPF_WRITE)
			env->seen_direct_write = true;
		return true;
	default:
		return false;
	}
}

static int check_flow_keys_access(struct bpf_verifier_env *env, int off, int size)
{
	/* The dissector's key record. */
	const int flow_keys_size = 56;

	// The two sign tests come first, so the casts to u64 below see no negative value. Size 4 at
	// offset 52 ends at 56 and is the last that fits.
	if (size < 0 || off < 0 || (u64)(s64)off + (u64)(s64)size > (u64)flow_keys_size) {
		bpf_verifier_log_write(env, "invalid access to flow keys off=%d size=%d\n", off, size);
		return -EACCES;
	}
	return 0;
}

// The buffer's size is not tested here. The start must be known and not negative, and the furthest
// end seen is kept in *max_access, which check_mem_access points at a counter in the program's
// aux. A variable offset is refused because it has no single end to record.
int check_buffer_access(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno, int off,
			       int size, const char *buf_info, u32 *max_access)
{
	if (off < 0) {
		bpf_verifier_log_write(env, "R%d invalid %s buffer access: off=%d, size=%d\n", regno, buf_info, off,
				       size);
		return -EACCES;
	}
	if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
		char tn_buf[48];
		tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
		bpf_verifier_log_write(env, "R%d invalid variable buffer offset: off=%d, var_off=%s\n", regno, off,
				       tn_buf);
		return -EACCES;
	}
	if ((u32)(off + size) > *max_access)
		*max_access = (u32)(off + size);
	return 0;
}

/* ---- context ---- */

static int check_ctx_access(struct bpf_verifier_env *env, int insn_idx, int off, int size, enum bpf_access_type t,
			    struct bpf_insn_access_aux *info)
{
	// The program type decides which context fields may be touched; without a callback nothing is
	// allowed. The callback also reports through info what kind of value a load yields.
	if (env->ops && env->ops->is_valid_access && env->ops->is_valid_access(off, size, t, env->prog, info)) {
		if (base_type(info->reg_type) != PTR_TO_BTF_ID)
			env->insn_aux_data[insn_idx].ctx_field_size = info->ctx_field_size;
		// Keeps the furthest end of any accepted context access in the program.
		if (env->prog->aux->max_ctx_offset < (u32)(off + size))
			env->prog->aux->max_ctx_offset = (u32)(off + size);
		return 0;
	}
	bpf_verifier_log_write(env, "invalid bpf_context access off=%d size=%d\n", off, size);
	return -EACCES;
}

/* ---- socket views ---- */

// Each kind of socket pointer reads as its own view of the socket.
static int check_sock_access(struct bpf_verifier_env *env, int insn_idx, u32 type, int off, int size,
			     enum bpf_access_type t)
{
	struct bpf_insn_access_aux info = {};
	bpf_net_sock_access_fn *valid;

	switch (base_type(type)) {
	case PTR_TO_SOCK_COMMON:
		valid = bpf_sock_common_is_valid_access;
		break;
	case PTR_TO_SOCKET:
		valid = bpf_sock_is_valid_access;
		break;
	case PTR_TO_TCP_SOCK:
		valid = bpf_tcp_sock_is_valid_access;
		break;
	// Covers PTR_TO_XDP_SOCK: check_mem_access comes here with the four socket kinds only. A
	// refusal is not logged here; the caller prints the message.
	default:
		valid = bpf_xdp_sock_is_valid_access;
		break;
	}
	if (!valid(off, size, t, &info))
		return -EACCES;
	env->insn_aux_data[insn_idx].ctx_field_size = info.ctx_field_size;
	return 0;
}

/* ---- BTF objects and maps ---- */

// A trusted object pointer: a held reference, or only trust flags.
static bool btf_reg_is_trusted(const struct bpf_reg_state *reg)
{
	// Without a held reference, at least one trust flag must be set and no flag outside that set.
	// MEM_ALLOC alone passes, MEM_ALLOC with PTR_MAYBE_NULL does not, and neither does a pointer
	// without flags.
	u32 flags = type_flag(reg->type), trust = MEM_ALLOC | PTR_TRUSTED | NON_OWN_REF;
	return reg->ref_obj_id || ((flags & trust) && !(flags & ~trust));
}

// The flags of a pointer read out of an object, by how far its base is trusted.
static u32 btf_loaded_ptr_flags(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, const char *field_name,
				u32 btf_id, u32 flag)
{
	const u32 trust = MEM_ALLOC | PTR_TRUSTED | MEM_RCU | NON_OWN_REF;

	// The tests run in order and the first match decides. An untrusted base comes first, because
	// nothing read through it can be better than the base itself.
	if (reg->type & PTR_UNTRUSTED)
		return PTR_UNTRUSTED;
	// A base with neither trust nor RCU protection passes on no trust; the other flags survive.
	if (!btf_reg_is_trusted(reg) && !(reg->type & MEM_RCU))
		return flag & ~trust;
	if (btf_nested_type_is_trusted(&env->log, reg, field_name, btf_id, "__safe_trusted"))
		return flag | PTR_TRUSTED;
	if (btf_nested_type_is_trusted(&env->log, reg, field_name, btf_id, "__safe_trusted_or_null"))
		return flag | PTR_TRUSTED | PTR_MAYBE_NULL;
	// A program that cannot sleep counts as running inside an RCU read section throughout. A
	// sleepable one needs the RCU lock or a held lock at this point.
	bool in_rcu = env->cur_state->active_rcu_lock || env->cur_state->active_lock.ptr || !env->prog->aux->sleepable;
	// Outside such a section the object could be freed at any moment, so the loaded pointer is
	// untrusted.
	if (!in_rcu || type_may_be_null(reg->type))
		return PTR_UNTRUSTED;
	if (btf_nested_type_is_trusted(&env->log, reg, field_name, btf_id, "__safe_rcu"))
		return flag | MEM_RCU;
	// Protected by RCU, but the field may be empty, so the program has to test the pointer for
	// null before using it.
	if ((flag & MEM_RCU) || btf_nested_type_is_trusted(&env->log, reg, field_name, btf_id, "__safe_rcu_or_null"))
		return (flag & ~PTR_UNTRUSTED) | MEM_RCU | PTR_MAYBE_NULL;
	if (flag & (MEM_PERCPU | MEM_USER))
		return flag;
	return flag & ~trust;
}

// Checks an access to a typed object and types the loaded register, which may be a further object
// pointer. The base must have offset 0 in its variable part and must not be user or per-cpu
// memory.
int check_ptr_to_btf_access(struct bpf_verifier_env *env, struct bpf_reg_state *regs, int regno, int off,
			    int size, enum bpf_access_type atype, int value_regno)
{
	struct bpf_reg_state *reg = &regs[regno];

	/* The type's name is looked up in the pointer's type object: one must be there. */
	if (!reg->btf) {
		bpf_verifier_log_write(env, "R%d points to an object without type information\n", regno);
		return -EACCES;
	}
	const struct btf_type *t = btf_type_by_id(reg->btf, reg->btf_id);
	const char *tname = t ? btf_name_by_offset(reg->btf, t->name_off) : nullptr;
	tname = tname ? tname : "";
	// Object contents can include kernel addresses, so reading them needs the same right as seeing
	// pointers.
	if (!env->allow_ptr_leaks) {
		bpf_verifier_log_write(env, "'struct %s' access is allowed only to CAP_PERFMON and CAP_SYS_ADMIN\n",
				       tname);
		return -EPERM;
	}
	if (off < 0) {
		bpf_verifier_log_write(env, "R%d is ptr_%s invalid negative access: off=%d\n", regno, tname, off);
		return -EACCES;
	}
	if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
		char tn_buf[48];
		tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
		bpf_verifier_log_write(env, "R%d is ptr_%s invalid variable offset: off=%d, var_off=%s\n", regno, tname,
				       off, tn_buf);
		return -EACCES;
	}
	if (reg->type & MEM_USER) {
		bpf_verifier_log_write(env, "R%d is ptr_%s access user memory: off=%d\n", regno, tname, off);
		return -EACCES;
	}
	if (reg->type & MEM_PERCPU) {
		bpf_verifier_log_write(env, "R%d is ptr_%s access percpu memory: off=%d\n", regno, tname, off);
		return -EACCES;
	}

	u32 btf_id = 0, flag = 0;
	const char *field_name = "";
	int ret;
	// Writes to objects the program did not allocate go to the program type's callback when there
	// is one. The other accesses go to btf_struct_access, whose result tells whether the field is
	// a scalar or a pointer and which type it points to.
	if (env->ops && env->ops->btf_struct_access && !(reg->type & MEM_ALLOC) && atype == BPF_WRITE) {
		/* The program type decides writes into kernel objects. */
		if (!btf_is_kernel(reg->btf)) {
			bpf_verifier_log_write(env, "verifier internal error: reg->btf must be kernel btf\n");
			return -EFAULT;
		}
		ret = env->ops->btf_struct_access(&env->log, reg, off, size);
	} else {
		/* Only what the program allocated may be written. */
		if (atype != BPF_READ && !((reg->type & MEM_ALLOC) && !(reg->type & PTR_UNTRUSTED))) {
			bpf_verifier_log_write(env, "only read is supported\n");
			return -EACCES;
		}
		// An allocated object is reached through a held reference, a non-owning one or RCU. Any
		// other state means that the tracking itself has gone wrong, hence the internal error.
		if ((reg->type & MEM_ALLOC) && !(reg->type & (NON_OWN_REF | MEM_RCU)) && !reg->ref_obj_id) {
			bpf_verifier_log_write(env,
					       "verifier internal error: ref_obj_id for allocated object must be non-zero\n");
			return -EFAULT;
		}
		ret = btf_struct_access(&env->log, reg, off, size, atype, &btf_id, &flag, &field_name);
	}
	if (ret < 0)
		return ret;
	// flag starts as what the field's declaration says; how far the base is trusted then adds or
	// removes parts of it.
	if (ret == PTR_TO_BTF_ID)
		flag = btf_loaded_ptr_flags(env, reg, field_name, btf_id, flag);

	if (atype == BPF_READ && value_regno >= 0) {
		if (ret == SCALAR_VALUE) {
			mark_reg_unknown(env, regs, (u32)value_regno);
		} else {
			/* The destination may be the base: keep its type object first. */
			struct btf *btf = reg->btf;
			mark_reg_known_zero(env, regs, (u32)value_regno);
			regs[value_regno].type = (u32)PTR_TO_BTF_ID | flag;
			regs[value_regno].btf = btf;
			regs[value_regno].btf_id = btf_id;
			// Only a pointer that may be null needs an id, by which a later null test finds its
			// copies.
			if (type_may_be_null(flag))
				regs[value_regno].id = ++env->id_gen;
		}
	}
	return 0;
}

static int check_ptr_to_map_access(struct bpf_verifier_env *env)
{
	/* Map records are described by the kernel's own type information, which is absent. */
	bpf_verifier_log_write(env, "map_ptr access not supported without CONFIG_DEBUG_INFO_BTF\n");
	return -ENOTSUPP;
}

/* ---- the stack ---- */

static int grow_stack_state(struct bpf_verifier_env *env, struct bpf_func_state *state, int size)
{
	// Rounds up to whole slots: size 12 gives (12 + 7) / 8 = 2 slots, or 16 bytes. The array only
	// grows here, and a smaller request returns at once.
	size_t old_n = (size_t)state->allocated_stack / BPF_REG_SIZE, n = (size_t)(size + BPF_REG_SIZE - 1) / BPF_REG_SIZE;

	if (old_n >= n)
		return 0;
	// If this fails, allocated_stack must drop to 0 together with the pointer, or later code would
	// index an array that is not there.
	state->stack = (struct bpf_stack_state *)realloc_array(state->stack, old_n, n, sizeof(struct bpf_stack_state));
	if (!state->stack) {
		state->stack = nullptr;
		state->allocated_stack = 0;
		return -ENOMEM;
	}
	state->allocated_stack = (int)(n * BPF_REG_SIZE);
	// The subprogram's depth is a maximum over the states explored, so it is only raised.
	if (env->subprog_info[state->subprogno].stack_depth < state->allocated_stack)
		env->subprog_info[state->subprogno].stack_depth = (u16)state->allocated_stack;
	return 0;
}

static int check_stack_slot_within_bounds(struct bpf_verifier_env *env, s64 off, const struct bpf_func_state *state,
					  enum bpf_access_type t)
{
	// Offsets count down from the top of the frame, with -1 the highest byte. A write may go as
	// far as the stack limit, since the array is grown for it; a read stops at what is allocated,
	// unless uninitialised stack may be read.
	s64 min_valid_off = (t == BPF_WRITE || env->allow_uninit_stack) ? -MAX_BPF_STACK : -state->allocated_stack;

	if (off < min_valid_off || off > -1)
		return -EACCES;
	return 0;
}

int check_stack_access_within_bounds(struct bpf_verifier_env *env, int regno, int off, int access_size,
				     enum bpf_access_src src, enum bpf_access_type type)
{
	const struct bpf_reg_state *reg = &cur_regs(env)[regno];
	struct bpf_func_state *state = reg_frame(env, reg);
	const char *err_extra = src == ACCESS_HELPER ? " indirect access to" : type == BPF_READ ? " read from" : " write to";
	s64 min_off, max_off;
	int err;

	// The access covers min_off up to, but not including, max_off. Offset -16 with size 8 gives
	// -16 and -8; an end of 0 is the top of the frame and still allowed.
	if (tnum_is_const(reg->var_off)) {
		min_off = (s64)reg->var_off.value + off;
		max_off = min_off + access_size;
	} else {
		// Keeping both bounds inside BPF_MAX_VAR_OFF prevents overflow in the sums below.
		if (reg->smax_value >= BPF_MAX_VAR_OFF || reg->smin_value <= -BPF_MAX_VAR_OFF) {
			bpf_verifier_log_write(env, "invalid unbounded variable-offset%s stack R%d\n", err_extra, regno);
			return -EACCES;
		}
		min_off = reg->smin_value + off;
		max_off = reg->smax_value + off + access_size;
	}
	err = check_stack_slot_within_bounds(env, min_off, state, type);
	if (!err && max_off > 0)
		err = -EINVAL;
	if (!err && access_size < 0)
		err = -EFAULT;
	if (err) {
		if (tnum_is_const(reg->var_off)) {
			bpf_verifier_log_write(env, "invalid%s stack R%d off=%d size=%d\n", err_extra, regno, (int)min_off,
					       access_size);
		} else {
			char tn_buf[48];
			tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
			bpf_verifier_log_write(env, "invalid variable-offset%s stack R%d var_off=%s size=%d\n", err_extra,
					       regno, tn_buf, access_size);
		}
		return err;
	}
	// Comes last, once the access is accepted. A lowest offset of -16 needs 16 bytes, and after
	// this the slots in range exist for the functions that index them.
	return grow_stack_state(env, state, (int)-min_off);
}

// Puts a register's knowledge into a slot. Four bytes mark entries 7 down to 4 as spilled, the
// four lowest addresses. Only a full spill counts as overwriting the slot for liveness, because
// after a narrow one some old bytes can still be read.
static void save_register_state(struct bpf_func_state *state, int spi, const struct bpf_reg_state *reg, int size)
{
	copy_register_keep_links(&state->stack[spi].spilled_ptr, reg);
	if (size == BPF_REG_SIZE)
		state->stack[spi].spilled_ptr.live |= REG_LIVE_WRITTEN;
	for (int i = BPF_REG_SIZE; i > BPF_REG_SIZE - size; i--)
		state->stack[spi].slot_type[i - 1] = STACK_SPILL;
	/* A partial spill leaves the rest of the slot as data. */
	for (int i = 0; i < BPF_REG_SIZE - size; i++)
		if (state->stack[spi].slot_type[i] != STACK_INVALID)
			state->stack[spi].slot_type[i] = STACK_MISC;
}

// A store at a known offset ends in one of four ways: a scalar kept with its bounds, an immediate
// kept as a constant, a spilled pointer, or plain data. Strict stack alignment keeps the access
// inside one slot. state is the frame written to, cur the one whose registers are read.
static int check_stack_write_fixed_off(struct bpf_verifier_env *env, struct bpf_func_state *state, int off, int size,
				       int ptr_regno, int value_regno, int insn_idx)
{
	struct bpf_func_state *cur = cur_func(env);
	const struct bpf_insn *insn = &env->prog->insns[insn_idx];
	// Offset -8 gives slot 7 and spi 0; offsets -16 to -9 belong to spi 1.
	int slot = -off - 1, spi = slot / BPF_REG_SIZE;
	struct bpf_reg_state *reg = value_regno >= 0 ? &cur->regs[value_regno] : nullptr;
	int err;

	// Overwriting part of a spilled pointer would leave a mix of address and data. Spilled scalars
	// are covered too, since the slot type does not tell the two apart.
	if (!env->allow_ptr_leaks && is_spilled_reg(&state->stack[spi]) && size != BPF_REG_SIZE) {
		bpf_verifier_log_write(env, "attempt to corrupt spilled pointer on stack\n");
		return -EACCES;
	}
	// A processor may speculatively load the old content of a slot before this store lands.
	// Storing a pointer, or writing over bytes that are not plain data or zero, therefore marks
	// the instruction for sanitizing.
	if (!env->bypass_spec_v4) {
		bool sanitize = reg && is_spillable_regtype(reg->type);
		for (int i = 0; i < size; i++) {
			u8 type = state->stack[spi].slot_type[i];
			if (type != STACK_MISC && type != STACK_ZERO) {
				sanitize = true;
				break;
			}
		}
		if (sanitize)
			env->insn_aux_data[insn_idx].sanitize_stack_spill = true;
	}
	// A dynptr spans more than this store, so it is torn down as a unit before any slot type
	// changes.
	err = destroy_if_dynptr_stack_slot(env, state, spi);
	if (err)
		return err;
	mark_stack_slot_scratched(env, (u32)spi);

	// Applies to a scalar about which something is known, at the start of a slot. A constant 0
	// goes to the last branch instead, where zero bytes also serve reads of other widths.
	if (reg && !(off % BPF_REG_SIZE) && reg->type == SCALAR_VALUE && !reg_is_unbounded_scalar(reg) &&
	    !register_is_const0(reg) && env->bpf_capable) {
		// Tracing precision back through the stack relies on the frame pointer as base. Through
		// any other register the link would be lost, so the value is made precise now.
		if (ptr_regno != BPF_REG_FP) {
			err = mark_chain_precision(env, value_regno);
			if (err)
				return err;
		}
		save_register_state(state, spi, reg, size);
		/* A narrowing spill is not equal to the register it came from. */
		if (size * 8 < fls64(reg->umax_value))
			state->stack[spi].spilled_ptr.id = 0;
	} else if (!reg && !(off % BPF_REG_SIZE) && BPF_CLASS(insn->code) == BPF_ST && insn->imm != 0 &&
		   env->bpf_capable) {
		// An immediate has no register, so a temporary one carries it. It is sign-extended: -1
		// becomes all 64 bits set.
		struct bpf_reg_state fake_reg = {};
		fake_reg.type = SCALAR_VALUE;
		__mark_reg_known(&fake_reg, (u64)(s64)insn->imm);
		save_register_state(state, spi, &fake_reg, size);
	} else if (reg && is_spillable_regtype(reg->type)) {
		// Part of a pointer could never be filled back as a pointer, so only the full eight bytes
		// are accepted.
		if (size != BPF_REG_SIZE) {
			verbose_linfo(env, (u32)insn_idx, "; ");
			bpf_verifier_log_write(env, "invalid size of register spill\n");
			return -EACCES;
		}
		// The caller's frame outlives this one, and a pointer into this frame kept there would
		// dangle after the return.
		if (state != cur && base_type(reg->type) == PTR_TO_STACK) {
			bpf_verifier_log_write(env, "cannot spill pointers to stack into stack frame of the caller\n");
			return -EINVAL;
		}
		save_register_state(state, spi, reg, size);
	} else {
		u8 type = STACK_MISC;

		// Plain data: the tracked value goes, and in a special slot the remaining bytes are
		// downgraded too, as they no longer form the object.
		__mark_reg_not_init(env, &state->stack[spi].spilled_ptr);
		if (is_stack_slot_special(&state->stack[spi]))
			for (int i = 0; i < BPF_REG_SIZE; i++)
				if (state->stack[spi].slot_type[i] != STACK_INVALID)
					state->stack[spi].slot_type[i] = STACK_MISC;
		if (size == BPF_REG_SIZE)
			state->stack[spi].spilled_ptr.live |= REG_LIVE_WRITTEN;
		// Later reads may turn these bytes into a constant 0, so the outcome depends on the exact
		// value of the source register and that register must be precise.
		if ((reg && register_is_const0(reg)) || (BPF_CLASS(insn->code) == BPF_ST && insn->imm == 0)) {
			if (reg) {
				err = mark_chain_precision(env, value_regno);
				if (err)
					return err;
			}
			type = STACK_ZERO;
		}
		// Four bytes at offset -8 set entries 7, 6, 5 and 4; the others keep their type.
		for (int i = 0; i < size; i++)
			state->stack[spi].slot_type[(slot - i) % BPF_REG_SIZE] = type;
	}
	return 0;
}

// Any byte between the lowest start and the highest end may be written, but none is certain to be.
// So no stored value is recorded, byte types can only get weaker, and no slot is marked as
// overwritten for liveness.
static int check_stack_write_var_off(struct bpf_verifier_env *env, struct bpf_func_state *state, int ptr_regno,
				     int off, int size, int value_regno, int insn_idx)
{
	struct bpf_func_state *cur = cur_func(env);
	const struct bpf_reg_state *ptr_reg = &cur->regs[ptr_regno];
	const struct bpf_insn *insn = &env->prog->insns[insn_idx];
	const struct bpf_reg_state *value_reg = value_regno >= 0 ? &cur->regs[value_regno] : nullptr;
	s64 min_off = ptr_reg->smin_value + off, max_off = ptr_reg->smax_value + off + size;
	bool writing_zero = value_reg ? register_is_const0(value_reg)
				      : BPF_CLASS(insn->code) == BPF_ST && insn->imm == 0;
	bool zero_used = false;
	int err;

	/* A dynptr anywhere in reach is gone before any byte is written. */
	for (s64 i = min_off; i < max_off; i++) {
		err = destroy_if_dynptr_stack_slot(env, state, (int)((-i - 1) / BPF_REG_SIZE));
		if (err)
			return err;
	}
	for (s64 i = min_off; i < max_off; i++) {
		int slot = (int)(-i - 1), spi = slot / BPF_REG_SIZE;
		u8 *stype = &state->stack[spi].slot_type[slot % BPF_REG_SIZE];

		mark_stack_slot_scratched(env, (u32)spi);
		/* Any byte may be written: none of them may hold part of a pointer. */
		if (!env->allow_ptr_leaks && *stype != STACK_MISC && *stype != STACK_ZERO) {
			bpf_verifier_log_write(env, "spilled ptr in range of var-offset stack write; insn %d, ptr off: %d",
					       insn_idx, (int)i);
			return -EINVAL;
		}
		__mark_reg_not_init(env, &state->stack[spi].spilled_ptr);
		u8 new_type;
		// Writing zero over zero leaves 0 whether or not this byte is hit. Over anything else the
		// old content may remain, so the byte becomes plain data.
		if (writing_zero && *stype == STACK_ZERO) {
			new_type = STACK_ZERO;
			zero_used = true;
		} else if (*stype == STACK_INVALID && !env->allow_uninit_stack) {
			bpf_verifier_log_write(env,
					       "uninit stack in range of var-offset write prohibited for !root; insn %d, off: %d",
					       insn_idx, (int)i);
			return -EINVAL;
		} else {
			new_type = STACK_MISC;
		}
		*stype = new_type;
	}
	// Keeping zero bytes relied on the source being exactly 0, so that register must be precise.
	if (zero_used && value_regno >= 0)
		return mark_chain_precision(env, value_regno);
	return 0;
}

/* The bytes [min_off, max_off) go into dst: zero when all are known zero. */
static void mark_reg_stack_read(struct bpf_verifier_env *env, const struct bpf_func_state *ptr_state, s64 min_off,
				s64 max_off, int dst_regno)
{
	// The result goes to the current frame's register, although the bytes may come from a caller's
	// frame in ptr_state.
	struct bpf_func_state *state = cur_func(env);
	int zeros = 0;

	for (s64 i = min_off; i < max_off; i++) {
		int slot = (int)(-i - 1), spi = slot / BPF_REG_SIZE;
		mark_stack_slot_scratched(env, (u32)spi);
		if (ptr_state->stack[spi].slot_type[slot % BPF_REG_SIZE] != STACK_ZERO)
			break;
		zeros++;
	}
	// Equal only if the loop met no other type. With a variable offset the range is wider than the
	// load, and a single other byte anywhere in it makes the result unknown.
	if (zeros == max_off - min_off) {
		__mark_reg_known_zero(&state->regs[dst_regno]);
		state->regs[dst_regno].type = SCALAR_VALUE;
		// Marked precise so that tracing back can stop here: registers that supplied the zero
		// bytes were made precise when they were stored.
		state->regs[dst_regno].precise = true;
	} else {
		mark_reg_unknown(env, state->regs, (u32)dst_regno);
	}
	state->regs[dst_regno].live |= REG_LIVE_WRITTEN;
}

// Plain data is readable in both modes. spill_ok adds spilled bytes, for slots holding a spill;
// without it zero bytes are added instead.
static bool stack_byte_readable(struct bpf_verifier_env *env, u8 type, bool spill_ok)
{
	return type == STACK_MISC || (spill_ok ? type == STACK_SPILL : type == STACK_ZERO) ||
	       (type == STACK_INVALID && env->allow_uninit_stack);
}

// A load at a known offset has three cases: a full spill read in full returns the register with
// all its knowledge, a spilled slot read otherwise yields at best a scalar, and other slots are
// judged byte by byte. dst_regno below 0 means that nothing is loaded.
static int check_stack_read_fixed_off(struct bpf_verifier_env *env, struct bpf_func_state *reg_state, int off,
				      int size, int dst_regno)
{
	struct bpf_func_state *state = cur_func(env);
	int slot = -off - 1, spi = slot / BPF_REG_SIZE;
	struct bpf_stack_state *stack = &reg_state->stack[spi];
	const struct bpf_reg_state *reg = &stack->spilled_ptr;
	const u8 *stype = stack->slot_type;

	mark_stack_slot_scratched(env, (u32)spi);
	if (is_spilled_reg(stack)) {
		// Counts from the lowest address, the end at which save_register_state starts; a four-byte
		// spill gives 4.
		int spill_size = 0;
		for (int i = BPF_REG_SIZE - 1; i >= 0 && stype[i] == STACK_SPILL; i--)
			spill_size++;

		if (size != BPF_REG_SIZE || spill_size != BPF_REG_SIZE) {
			// Part of a pointer is neither a valid pointer nor a harmless number, so only scalars
			// may be read in part.
			if (reg->type != SCALAR_VALUE) {
				verbose_linfo(env, (u32)env->insn_idx, "; ");
				bpf_verifier_log_write(env, "invalid size of register fill\n");
				return -EACCES;
			}
			mark_reg_read(env, reg, reg->parent, REG_LIVE_READ64);
			// Reading a narrow spill at its start and in its own width gives the tracked scalar
			// back. check_mem_access cuts it to that width afterwards.
			bool whole_spill = !(off % BPF_REG_SIZE) && size == spill_size;
			/*
			 * Bytes beside a narrow spill may never have been written: they are
			 * checked even when nothing is loaded (an atomic reads them too).
			 */
			if (!whole_spill) {
				for (int i = 0; i < size; i++) {
					u8 type = stype[(slot - i) % BPF_REG_SIZE];
					if (stack_byte_readable(env, type, true))
						continue;
					bpf_verifier_log_write(env, "invalid read from stack off %d+%d size %d\n", off, i,
							       size);
					return -EACCES;
				}
			}
			if (dst_regno < 0)
				return 0;
			if (whole_spill) {
				struct bpf_reg_state *dst = &state->regs[dst_regno];
				// This field describes the destination register rather than the spilled value, so
				// it is saved and put back around the copy.
				s32 subreg_def = dst->subreg_def;
				copy_register_keep_links(dst, reg);
				dst->subreg_def = subreg_def;
			} else {
				mark_reg_unknown(env, state->regs, (u32)dst_regno);
			}
			state->regs[dst_regno].live |= REG_LIVE_WRITTEN;
			return 0;
		}
		// Filling a register keeps the pointer tracked. Without a destination, as in the first
		// read of an atomic, the bytes would be used as a number, so a spilled pointer is refused
		// unless leaks are allowed.
		if (dst_regno >= 0) {
			copy_register_keep_links(&state->regs[dst_regno], reg);
			state->regs[dst_regno].live |= REG_LIVE_WRITTEN;
		} else if (reg->type != SCALAR_VALUE && !env->allow_ptr_leaks) {
			bpf_verifier_log_write(env, "leaking pointer from stack off %d\n", off);
			return -EACCES;
		}
		mark_reg_read(env, reg, reg->parent, REG_LIVE_READ64);
		return 0;
	}
	for (int i = 0; i < size; i++) {
		u8 type = stype[(slot - i) % BPF_REG_SIZE];
		if (stack_byte_readable(env, type, false))
			continue;
		bpf_verifier_log_write(env, "invalid read from stack off %d+%d size %d\n", off, i, size);
		return -EACCES;
	}
	mark_reg_read(env, reg, reg->parent, REG_LIVE_READ64);
	if (dst_regno >= 0)
		mark_reg_stack_read(env, reg_state, off, off + size, dst_regno);
	return 0;
}

// Requires readable bytes over the whole range the access might cover, from the lowest start to
// the highest start plus access_size. For a helper, the bytes are also downgraded as if it had
// written them.
int check_stack_range_initialized(struct bpf_verifier_env *env, int regno, int off, int access_size,
				  bool zero_size_allowed, enum bpf_access_src type, struct bpf_call_arg_meta *meta)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	struct bpf_func_state *state = reg_frame(env, reg);
	bool clobber = type == ACCESS_HELPER;
	const char *err_extra = type == ACCESS_HELPER ? " indirect" : "";
	s64 min_off, max_off;
	int err;

	if (access_size == 0 && !zero_size_allowed) {
		bpf_verifier_log_write(env, "invalid zero-sized read\n");
		return -EACCES;
	}
	/* A helper may write what it is given: its memory is checked as a write. */
	err = check_stack_access_within_bounds(env, regno, off, access_size, type,
					       type == ACCESS_HELPER ? BPF_WRITE : BPF_READ);
	if (err)
		return err;

	if (tnum_is_const(reg->var_off)) {
		min_off = max_off = (s64)reg->var_off.value + off;
	} else {
		// A variable stack offset could be steered out of range under speculation, so it needs the
		// matching privilege.
		if (!env->bypass_spec_v1) {
			char tn_buf[48];
			tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
			bpf_verifier_log_write(env, "R%d%s variable offset stack access prohibited for !root, var_off=%s\n",
					       regno, err_extra, tn_buf);
			return -EACCES;
		}
		// Raw mode lets a helper fill memory that is not yet initialised. With a variable offset
		// it is not known which bytes get filled, so that exemption is dropped.
		if (meta && bpf_call_arg_meta_raw_mode(meta))
			meta = nullptr;
		min_off = reg->smin_value + off;
		max_off = reg->smax_value + off;
	}
	// The bytes need not be initialised, but a dynptr among them must not be overwritten. The size
	// and register are then handed over through meta.
	if (meta && bpf_call_arg_meta_raw_mode(meta)) {
		for (s64 i = min_off; i < max_off + access_size; i++) {
			int slot = (int)(-i - 1), spi = slot / BPF_REG_SIZE;
			if (state->allocated_stack <= slot)
				break;
			if (state->stack[spi].slot_type[slot % BPF_REG_SIZE] == STACK_DYNPTR) {
				bpf_verifier_log_write(env, "potential write to dynptr at off=%d disallowed\n", (int)i);
				return -EACCES;
			}
		}
		bpf_call_arg_meta_set_raw(meta, access_size, regno);
		return 0;
	}
	for (s64 i = min_off; i < max_off + access_size; i++) {
		int slot = (int)(-i - 1), spi = slot / BPF_REG_SIZE;
		if (state->allocated_stack <= slot) {
			bpf_verifier_log_write(env, "verifier bug: allocated_stack too small");
			return -EFAULT;
		}
		u8 *stype = &state->stack[spi].slot_type[slot % BPF_REG_SIZE];
		if (*stype == STACK_MISC)
			goto mark;
		if (*stype == STACK_ZERO || (*stype == STACK_INVALID && env->allow_uninit_stack)) {
			// The helper may have written here, so the byte can no longer be relied on to be 0.
			if (clobber)
				*stype = STACK_MISC;
			goto mark;
		}
		// A spilled scalar may be read as bytes, a spilled pointer only if leaks are allowed. Once
		// a helper may have changed any byte, the tracked value is void and the whole slot turns
		// into data.
		if (is_spilled_reg(&state->stack[spi]) &&
		    (state->stack[spi].spilled_ptr.type == SCALAR_VALUE || env->allow_ptr_leaks)) {
			if (clobber) {
				__mark_reg_unknown(env, &state->stack[spi].spilled_ptr);
				for (int j = 0; j < BPF_REG_SIZE; j++)
					if (state->stack[spi].slot_type[j] != STACK_INVALID)
						state->stack[spi].slot_type[j] = STACK_MISC;
			}
			goto mark;
		}
		if (tnum_is_const(reg->var_off)) {
			bpf_verifier_log_write(env, "invalid%s read from stack R%d off %d+%d size %d\n", err_extra, regno,
					       (int)min_off, (int)(i - min_off), access_size);
		} else {
			char tn_buf[48];
			tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
			bpf_verifier_log_write(env, "invalid%s read from stack R%d var_off %s+%d size %d\n", err_extra,
					       regno, tn_buf, (int)(i - min_off), access_size);
		}
		return -EACCES;
mark:
		// Recorded as read, so that state comparison does not treat the slot's content as
		// irrelevant.
		mark_reg_read(env, &state->stack[spi].spilled_ptr, state->stack[spi].spilled_ptr.parent,
			      REG_LIVE_READ64);
	}
	return 0;
}

static int check_stack_read_var_off(struct bpf_verifier_env *env, int ptr_regno, int off, int size, int dst_regno)
{
	const struct bpf_reg_state *reg = &cur_regs(env)[ptr_regno];
	struct bpf_func_state *ptr_state = reg_frame(env, reg);
	int err = check_stack_range_initialized(env, ptr_regno, off, size, false, ACCESS_DIRECT, nullptr);
	if (err)
		return err;
	// The range includes the uncertainty: an 8-byte load starting between -24 and -16 covers bytes
	// -24 to -9, and all of them must be zero for the result to be 0.
	mark_reg_stack_read(env, ptr_state, reg->smin_value + off, reg->smax_value + off + size, dst_regno);
	return 0;
}

static int check_stack_read(struct bpf_verifier_env *env, int ptr_regno, int off, int size, int dst_regno)
{
	const struct bpf_reg_state *reg = &cur_regs(env)[ptr_regno];
	struct bpf_func_state *state = reg_frame(env, reg);

	// A constant variable part is folded into off, and the slot is then known exactly.
	if (tnum_is_const(reg->var_off))
		return check_stack_read_fixed_off(env, state, off + (int)reg->var_off.value, size, dst_regno);
	// With no destination there is no register to hold an unknown result, and this path is closed
	// to such reads.
	if (dst_regno < 0) {
		char tn_buf[48];
		tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
		bpf_verifier_log_write(env,
				       "variable offset stack pointer cannot be passed into helper function; "
				       "var_off=%s off=%d size=%d\n",
				       tn_buf, off, size);
		return -EACCES;
	}
	return check_stack_read_var_off(env, ptr_regno, off, size, dst_regno);
}

// Unlike a read, a store at a variable offset may come without a register; the instruction itself
// then says whether zero is written.
static int check_stack_write(struct bpf_verifier_env *env, int ptr_regno, int off, int size, int value_regno,
			     int insn_idx)
{
	const struct bpf_reg_state *reg = &cur_regs(env)[ptr_regno];
	struct bpf_func_state *state = reg_frame(env, reg);

	if (tnum_is_const(reg->var_off))
		return check_stack_write_fixed_off(env, state, off + (int)reg->var_off.value, size, ptr_regno,
						   value_regno, insn_idx);
	return check_stack_write_var_off(env, state, ptr_regno, off, size, value_regno, insn_idx);
}

/* ---- the access ---- */

int check_mem_access(struct bpf_verifier_env *env, int insn_idx, u32 regno, int off, int bpf_size,
		     enum bpf_access_type t, int value_regno, bool strict_alignment_once, bool is_ldsx)
{
	struct bpf_reg_state *regs = cur_regs(env);
	struct bpf_reg_state *reg = &regs[regno];
	int size, err;

	size = bpf_size_to_bytes(bpf_size);
	if (size < 0)
		return size;
	// Must run before reg->off is added below, because check_ptr_alignment adds it itself and
	// would count it twice.
	err = check_ptr_alignment(env, reg, off, size, strict_alignment_once);
	if (err)
		return err;
	// From here off holds both fixed parts; the variable part is still in the register's bounds.
	off += reg->off;

	switch (base_type(reg->type)) {
	case PTR_TO_MAP_KEY:
		if (t == BPF_WRITE) {
			bpf_verifier_log_write(env, "write to change key R%d not allowed\n", regno);
			return -EACCES;
		}
		err = check_mem_region_access(env, regno, off, size, reg->map_ptr->key_size, false);
		if (err)
			return err;
		if (value_regno >= 0)
			mark_reg_unknown(env, regs, (u32)value_regno);
		break;
	case PTR_TO_MAP_VALUE: {
		/* A lookup's result is usable only once its null test says it is there. */
		if (type_may_be_null(reg->type))
			goto invalid;
		// Map contents can be read from outside the program, so a stored pointer would reveal a
		// kernel address.
		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, (u32)value_regno)) {
			bpf_verifier_log_write(env, "R%d leaks addr into map\n", value_regno);
			return -EACCES;
		}
		err = check_map_access_type(env, regno, off, size, t);
		if (err)
			return err;
		err = check_map_access(env, regno, off, size, false, ACCESS_DIRECT);
		if (err)
			return err;
		struct bpf_map *map = reg->map_ptr;
		const struct btf_field *kptr_field = nullptr;
		// The search needs an exact offset. Variable accesses that could touch such a field have
		// already been refused by check_map_access.
		if (tnum_is_const(reg->var_off) && !IS_ERR_OR_NULL(map->record))
			kptr_field = btf_record_find(map->record, (u32)(off + (s64)reg->var_off.value),
						     BPF_KPTR_UNREF | BPF_KPTR_REF);
		if (kptr_field) {
			err = check_map_kptr_access(env, regno, value_regno, insn_idx, kptr_field);
			if (err)
				return err;
		} else if (t == BPF_READ && value_regno >= 0) {
			// The content can no longer change, so the load yields a known constant, and branches
			// on it can be decided while verifying.
			if (tnum_is_const(reg->var_off) && bpf_map_is_rdonly(map) && map->ops &&
			    map->ops->map_direct_value_addr) {
				u64 val = 0;
				err = bpf_map_direct_read(map, off + (int)reg->var_off.value, size, &val, is_ldsx);
				if (err)
					return err;
				regs[value_regno].type = SCALAR_VALUE;
				__mark_reg_known(&regs[value_regno], val);
			} else {
				mark_reg_unknown(env, regs, (u32)value_regno);
			}
		}
		break;
	}
	case PTR_TO_MEM:
		if (type_may_be_null(reg->type)) {
			bpf_verifier_log_write(env, "R%d invalid mem access '%s'\n", regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		if (t == BPF_WRITE && (reg->type & MEM_RDONLY)) {
			bpf_verifier_log_write(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, (u32)value_regno)) {
			bpf_verifier_log_write(env, "R%d leaks addr into mem\n", value_regno);
			return -EACCES;
		}
		err = check_mem_region_access(env, regno, off, size, reg->mem_size, false);
		if (err)
			return err;
		if (t == BPF_READ && value_regno >= 0)
			mark_reg_unknown(env, regs, (u32)value_regno);
		break;
	case PTR_TO_CTX: {
		// Starts out as a scalar; the callback replaces the type when the field holds a pointer.
		struct bpf_insn_access_aux info = {};
		info.reg_type = SCALAR_VALUE;
		info.log = &env->log;

		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, (u32)value_regno)) {
			bpf_verifier_log_write(env, "R%d leaks addr into ctx\n", value_regno);
			return -EACCES;
		}
		// The callback sees only off, so a variable part must be ruled out first.
		err = check_ptr_off_reg(env, reg, (int)regno);
		if (err)
			return err;
		err = check_ctx_access(env, insn_idx, off, size, t, &info);
		if (err)
			return err;
		if (t == BPF_READ && value_regno >= 0) {
			if (info.reg_type == SCALAR_VALUE) {
				mark_reg_unknown(env, regs, (u32)value_regno);
			} else {
				mark_reg_known_zero(env, regs, (u32)value_regno);
				// Gives a pointer that may be null an identity, so that one test covers its
				// copies.
				if (type_may_be_null(info.reg_type))
					regs[value_regno].id = ++env->id_gen;
				regs[value_regno].subreg_def = 0;
				if (base_type(info.reg_type) == PTR_TO_BTF_ID) {
					regs[value_regno].btf = info.btf;
					regs[value_regno].btf_id = info.btf_id;
				}
			}
			regs[value_regno].type = info.reg_type;
		}
		break;
	}
	case PTR_TO_STACK:
		// Besides checking the range this grows the slot array, so it has to come before the read
		// or write below.
		err = check_stack_access_within_bounds(env, (int)regno, off, size, ACCESS_DIRECT, t);
		if (err)
			return err;
		if (t == BPF_READ)
			err = check_stack_read(env, (int)regno, off, size, value_regno);
		else
			err = check_stack_write(env, (int)regno, off, size, value_regno, insn_idx);
		if (err)
			return err;
		break;
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META:
		// Only writes are asked about here; reads depend on the proven range alone.
		if (t == BPF_WRITE && !may_access_direct_pkt_data(env, nullptr, t)) {
			bpf_verifier_log_write(env, "cannot write into packet\n");
			return -EACCES;
		}
		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, (u32)value_regno)) {
			bpf_verifier_log_write(env, "R%d leaks addr into packet\n", value_regno);
			return -EACCES;
		}
		err = check_packet_access(env, regno, off, size, false);
		if (err)
			return err;
		if (t == BPF_READ && value_regno >= 0)
			mark_reg_unknown(env, regs, (u32)value_regno);
		break;
	case PTR_TO_FLOW_KEYS:
		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, (u32)value_regno)) {
			bpf_verifier_log_write(env, "R%d leaks addr into flow keys\n", value_regno);
			return -EACCES;
		}
		err = check_flow_keys_access(env, off, size);
		if (err)
			return err;
		if (t == BPF_READ && value_regno >= 0)
			mark_reg_unknown(env, regs, (u32)value_regno);
		break;
	case PTR_TO_SOCKET:
	case PTR_TO_SOCK_COMMON:
	case PTR_TO_TCP_SOCK:
	case PTR_TO_XDP_SOCK:
		if (type_may_be_null(reg->type))
			goto invalid;
		if (t == BPF_WRITE) {
			bpf_verifier_log_write(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		if (reg->smin_value < 0) {
			bpf_verifier_log_write(env, "R%d min value is negative, either use unsigned index or do a "
						    "if (index >=0) check.\n",
					       regno);
			return -EACCES;
		}
		err = check_sock_access(env, insn_idx, reg->type, off, size, t);
		if (err) {
			bpf_verifier_log_write(env, "R%d invalid %s access off=%d size=%d\n", regno,
					       reg_type_str(env, reg->type), off, size);
			return err;
		}
		if (value_regno >= 0)
			mark_reg_unknown(env, regs, (u32)value_regno);
		break;
	case PTR_TO_TP_BUFFER:
		err = check_buffer_access(env, reg, (int)regno, off, size, "tracepoint", &env->prog->aux->max_tp_access);
		if (err)
			return err;
		if (t == BPF_READ && value_regno >= 0)
			mark_reg_unknown(env, regs, (u32)value_regno);
		break;
	case PTR_TO_BTF_ID:
		if (type_may_be_null(reg->type))
			goto invalid;
		err = check_ptr_to_btf_access(env, regs, (int)regno, off, size, t, value_regno);
		if (err)
			return err;
		break;
	case CONST_PTR_TO_MAP:
		return check_ptr_to_map_access(env);
	case PTR_TO_BUF: {
		bool rdonly = reg->type & MEM_RDONLY;
		if (rdonly && t == BPF_WRITE) {
			bpf_verifier_log_write(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		err = check_buffer_access(env, reg, (int)regno, off, size, rdonly ? "rdonly" : "rdwr",
					  rdonly ? &env->prog->aux->max_rdonly_access : &env->prog->aux->max_rdwr_access);
		if (err)
			return err;
		// A read-only buffer gets here only for reads, since writes to it were refused above.
		if ((t == BPF_READ || rdonly) && value_regno >= 0)
			mark_reg_unknown(env, regs, (u32)value_regno);
		break;
	}
	default:
// Also the target of the jumps above: a pointer that may still be null is reported like a type
// that cannot be dereferenced.
invalid:
		bpf_verifier_log_write(env, "R%d invalid mem access '%s'\n", regno, reg_type_str(env, reg->type));
		return -EACCES;
	}

	// The cases above typed the register without regard to width. A short scalar load is now
	// narrowed, or sign-extended for is_ldsx; pointers are left alone.
	if (size < BPF_REG_SIZE && value_regno >= 0 && t == BPF_READ && regs[value_regno].type == SCALAR_VALUE) {
		if (!is_ldsx)
			coerce_reg_to_size(&regs[value_regno], size);
		else
			coerce_reg_to_size_sx(&regs[value_regno], size);
	}
	return 0;
}

/* ---- atomics ---- */

static bool is_atomic_unsupported_type(u32 type)
{
	switch (type) {
	case PTR_TO_CTX:
	case PTR_TO_FLOW_KEYS:
	case PTR_TO_SOCKET:
	case PTR_TO_SOCK_COMMON:
	case PTR_TO_TCP_SOCK:
	case PTR_TO_XDP_SOCK:
		return true;
	default:
		/* Packet memory may be rewritten under the program: no atomics there either. */
		return base_type(type) == PTR_TO_PACKET || base_type(type) == PTR_TO_PACKET_META;
	}
}

// Checks the opcode, the width, the registers read and the kind of destination before touching any
// tracked state of memory. The memory then goes through check_mem_access two or three times.
int check_atomic(struct bpf_verifier_env *env, int insn_idx, const struct bpf_insn *insn)
{
	int load_reg, err;

	switch (insn->imm) {
	case BPF_ADD:
	case BPF_ADD | BPF_FETCH:
	case BPF_AND:
	case BPF_AND | BPF_FETCH:
	case BPF_OR:
	case BPF_OR | BPF_FETCH:
	case BPF_XOR:
	case BPF_XOR | BPF_FETCH:
	case BPF_XCHG:
	case BPF_CMPXCHG:
		break;
	default:
		bpf_verifier_log_write(env, "BPF_ATOMIC uses invalid atomic opcode %02x\n", (u32)insn->imm);
		return -EINVAL;
	}
	if (BPF_SIZE(insn->code) != BPF_W && BPF_SIZE(insn->code) != BPF_DW) {
		bpf_verifier_log_write(env, "invalid atomic operand size\n");
		return -EINVAL;
	}
	err = check_reg_arg(env, insn->src_reg(), SRC_OP);
	if (err)
		return err;
	err = check_reg_arg(env, insn->dst_reg(), SRC_OP);
	if (err)
		return err;
	// The old value is compared with R0, so R0 must be initialised. A pointer in it could be
	// guessed from the outcome of the comparison.
	if (insn->imm == BPF_CMPXCHG) {
		err = check_reg_arg(env, BPF_REG_0, SRC_OP);
		if (err)
			return err;
		if (is_pointer_value(env, BPF_REG_0)) {
			bpf_verifier_log_write(env, "R%d leaks addr into mem\n", BPF_REG_0);
			return -EACCES;
		}
	}
	if (is_pointer_value(env, insn->src_reg())) {
		bpf_verifier_log_write(env, "R%d leaks addr into mem\n", insn->src_reg());
		return -EACCES;
	}
	u32 dst_type = cur_regs(env)[insn->dst_reg()].type;
	if (is_atomic_unsupported_type(dst_type)) {
		bpf_verifier_log_write(env, "BPF_ATOMIC stores into R%d %s is not allowed\n", insn->dst_reg(),
				       reg_type_str(env, dst_type));
		return -EACCES;
	}
	// The old value lands in R0 for a compare-and-exchange and in the source register otherwise.
	// Marking it as a destination comes after the source checks, since it would make an
	// uninitialised register look valid.
	if (insn->imm & BPF_FETCH) {
		load_reg = insn->imm == BPF_CMPXCHG ? (int)BPF_REG_0 : (int)insn->src_reg();
		err = check_reg_arg(env, (u32)load_reg, DST_OP);
		if (err)
			return err;
	} else {
		load_reg = -1;
	}
	/* The old value is read, and maybe loaded, before the new one is written. */
	err = check_mem_access(env, insn_idx, insn->dst_reg(), insn->off, BPF_SIZE(insn->code), BPF_READ, -1, true,
			       false);
	// The first read, without a destination, catches what a load alone would accept: filling a
	// spilled pointer into a register is legal, using its bytes as a number is not. Only then is
	// the loaded register typed.
	if (!err && load_reg >= 0)
		err = check_mem_access(env, insn_idx, insn->dst_reg(), insn->off, BPF_SIZE(insn->code), BPF_READ,
				       load_reg, true, false);
	if (err)
		return err;
	// No value register is passed because the result of the operation is not tracked; on the stack
	// the bytes become plain data. check_mem_access therefore cannot look for a leaked pointer,
	// which is why the source was tested above.
	return check_mem_access(env, insn_idx, insn->dst_reg(), insn->off, BPF_SIZE(insn->code), BPF_WRITE, -1, true,
				false);
}
