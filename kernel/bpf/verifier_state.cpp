/*
 * The verifier's register and state model: marking registers, keeping the
 * five views of a scalar (known bits, signed and unsigned 64- and 32-bit
 * ranges) consistent, naming register types, copying and freeing states,
 * and the branch stack of paths still to explore.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

// Models what is known about a BPF program's registers and stack at one point of a path, and
// decides when a path matches one already walked. Functions that change part of a register's
// ranges or bits mostly end in reg_bounds_sync, which lets the other views tighten. Pending paths
// sit on a linked stack: push_stack deep-copies env->cur_state onto it and pop_stack copies the
// top back, while a failed push frees both. Comparison runs from states_equal through frames,
// registers, stack bytes and references, sharing one id map in env that must be reset before a new
// pair of states is compared.
#define S64_MIN_V ((s64)0x8000000000000000LL)
#define S64_MAX_V ((s64)0x7fffffffffffffffLL)
#define S32_MIN_V ((s32)0x80000000)
#define S32_MAX_V ((s32)0x7fffffff)

// Both arguments must have the same type, so callers cast first, and the cast decides whether the
// comparison is signed or unsigned.
template <typename T> static inline T vmax(T a, T b) { return a > b ? a : b; }
template <typename T> static inline T vmin(T a, T b) { return a < b ? a : b; }

/* Zero off, the union and the padding before var_off: the raw-compared bytes of a new value. */
static void clear_reg_head(struct bpf_reg_state *reg)
{
	// regsafe compares these bytes with memcmp, so stale union contents or padding would make
	// equal registers look different. The type, ids and bounds are not cleared here and are left
	// to the caller.
	memset(&reg->off, 0, __builtin_offsetof(struct bpf_reg_state, var_off) -
				     __builtin_offsetof(struct bpf_reg_state, off));
}

// Only the four 64-bit bounds widen. var_off keeps its known bits, so a following reg_bounds_sync
// can narrow the range again from them.
void __mark_reg64_unbounded(struct bpf_reg_state *reg)
{
	reg->smin_value = S64_MIN_V;
	reg->smax_value = S64_MAX_V;
	reg->umin_value = 0;
	reg->umax_value = ~0ULL;
}

void __mark_reg32_unbounded(struct bpf_reg_state *reg)
{
	reg->s32_min_value = S32_MIN_V;
	reg->s32_max_value = S32_MAX_V;
	reg->u32_min_value = 0;
	reg->u32_max_value = 0xffffffffU;
}

void __mark_reg_unbounded(struct bpf_reg_state *reg)
{
	__mark_reg64_unbounded(reg);
	__mark_reg32_unbounded(reg);
}

// Makes all five views agree on one value. For imm 0xffffffff the 64-bit bounds are 4294967295,
// the u32 bounds are 0xffffffff and the s32 bounds are -1. The type is not written, so a caller
// may set a pointer type first and then use this for a constant offset.
void __mark_reg_known(struct bpf_reg_state *reg, u64 imm)
{
	clear_reg_head(reg);
	reg->id = 0;
	reg->ref_obj_id = 0;
	reg->var_off = tnum_const(imm);
	reg->smin_value = (s64)imm;
	reg->smax_value = (s64)imm;
	reg->umin_value = imm;
	reg->umax_value = imm;
	reg->s32_min_value = (s32)imm;
	reg->s32_max_value = (s32)imm;
	reg->u32_min_value = (u32)imm;
	reg->u32_max_value = (u32)imm;
}

/* Only the low half becomes known; used for 32-bit equality refinement. */
void __mark_reg32_known(struct bpf_reg_state *reg, u64 imm)
{
	// Known bits of the upper half survive. The 64-bit bounds are not touched, so they stay looser
	// than var_off until the caller syncs.
	reg->var_off = tnum_const_subreg(reg->var_off, (u32)imm);
	reg->s32_min_value = (s32)imm;
	reg->s32_max_value = (s32)imm;
	reg->u32_min_value = (u32)imm;
	reg->u32_max_value = (u32)imm;
}

void __mark_reg_known_zero(struct bpf_reg_state *reg) { __mark_reg_known(reg, 0); }

// Drops what was known about the value, including its links to other registers and to a reference.
// Liveness marks and the parent pointer are not written here, so read tracking carries on across
// the change.
void __mark_reg_unknown(const struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	clear_reg_head(reg);
	reg->type = SCALAR_VALUE;
	reg->id = 0;
	reg->ref_obj_id = 0;
	reg->var_off = tnum_unknown;
	reg->frameno = 0;
	/* Unprivileged programs get no precision tracking: every scalar counts. */
	reg->precise = !env->bpf_capable;
	__mark_reg_unbounded(reg);
}

// The full reset comes first because it sets the type to SCALAR_VALUE; NOT_INIT must be written
// last to stick.
void __mark_reg_not_init(const struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	__mark_reg_unknown(env, reg);
	reg->type = NOT_INIT;
}

void mark_reg_invalid(const struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	// Where pointer leaks are forbidden, the old pointer bits must not become readable as a
	// number, so the register turns unreadable. Otherwise it is kept as an unknown scalar.
	if (!env->allow_ptr_leaks)
		__mark_reg_not_init(env, reg);
	else
		__mark_reg_unknown(env, reg);
}

void mark_reg_unknown(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno)
{
	// A bad index is a verifier bug, not a program error. The log line is written first because
	// the loop reuses regno as its counter. The loop stops before the frame pointer, which keeps
	// its state.
	if (WARN_ON(regno >= MAX_BPF_REG)) {
		bpf_verifier_log_write(env, "mark_reg_unknown(regs, %u)\n", regno);
		for (regno = 0; regno < BPF_REG_FP; regno++)
			__mark_reg_not_init(env, regs + regno);
		return;
	}
	__mark_reg_unknown(env, regs + regno);
}

void mark_reg_not_init(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno)
{
	if (WARN_ON(regno >= MAX_BPF_REG)) {
		bpf_verifier_log_write(env, "mark_reg_not_init(regs, %u)\n", regno);
		for (regno = 0; regno < BPF_REG_FP; regno++)
			__mark_reg_not_init(env, regs + regno);
		return;
	}
	__mark_reg_not_init(env, regs + regno);
}

void mark_reg_known_zero(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno)
{
	if (WARN_ON(regno >= MAX_BPF_REG)) {
		bpf_verifier_log_write(env, "mark_reg_known_zero(regs, %u)\n", regno);
		/* The frame pointer too: nothing of this state may be trusted now. */
		for (regno = 0; regno < MAX_BPF_REG; regno++)
			__mark_reg_not_init(env, regs + regno);
		return;
	}
	__mark_reg_known_zero(regs + regno);
}

void __update_reg32_bounds(struct bpf_reg_state *reg)
{
	struct tnum var32_off = tnum_subreg(reg->var_off);

	// The smallest signed value takes an unknown sign bit as 1 and other unknown bits as 0; the
	// largest does the reverse. With value 4 and mask 0x80000001, s32 runs from -2147483644 to 5
	// and u32 from 4 to 0x80000005. Taking the max or min with the old bound means a bound can
	// only tighten.
	reg->s32_min_value = vmax(reg->s32_min_value, (s32)(var32_off.value | (var32_off.mask & 0x80000000U)));
	reg->s32_max_value = vmin(reg->s32_max_value, (s32)(var32_off.value | (var32_off.mask & 0x7fffffffU)));
	reg->u32_min_value = vmax(reg->u32_min_value, (u32)var32_off.value);
	reg->u32_max_value = vmin(reg->u32_max_value, (u32)(var32_off.value | var32_off.mask));
}

void __update_reg64_bounds(struct bpf_reg_state *reg)
{
	// The same derivation at 64 bits, with bit 63 as the sign. The unsigned bounds treat that bit
	// like the others.
	reg->smin_value = vmax(reg->smin_value, (s64)(reg->var_off.value | (reg->var_off.mask & 0x8000000000000000ULL)));
	reg->smax_value = vmin(reg->smax_value, (s64)(reg->var_off.value | (reg->var_off.mask & 0x7fffffffffffffffULL)));
	reg->umin_value = vmax(reg->umin_value, reg->var_off.value);
	reg->umax_value = vmin(reg->umax_value, reg->var_off.value | reg->var_off.mask);
}

void __update_reg_bounds(struct bpf_reg_state *reg)
{
	__update_reg32_bounds(reg);
	__update_reg64_bounds(reg);
}

void __reg32_deduce_bounds(struct bpf_reg_state *reg)
{
	// A signed range that stays on one side of zero keeps its order when cast to unsigned, so both
	// views can share the tighter ends. With s32 [-5, -2] and u32 [0, 0xfffffffc], the minimum
	// becomes 0xfffffffb, which is -5, and the maximum 0xfffffffc, which is -4.
	if (reg->s32_min_value >= 0 || reg->s32_max_value < 0) {
		reg->s32_min_value = reg->u32_min_value = vmax((u32)reg->s32_min_value, reg->u32_min_value);
		reg->s32_max_value = reg->u32_max_value = vmin((u32)reg->s32_max_value, reg->u32_max_value);
		return;
	}
	// The signed range spans zero, so the unsigned one must settle the sign. Here no value has the
	// sign bit, so the negative s32 minimum says nothing and u32_min replaces it. With s32 [-1,
	// 10] and u32 [3, 20] both become [3, 10].
	if ((s32)reg->u32_max_value >= 0) {
		reg->s32_min_value = (s32)reg->u32_min_value;
		reg->s32_max_value = reg->u32_max_value = vmin((u32)reg->s32_max_value, reg->u32_max_value);
	} else if ((s32)reg->u32_min_value < 0) {
		// All values have the sign bit set, so the non-negative s32 maximum is useless and
		// u32_max, read as signed, takes its place. If the unsigned range crosses 0x80000000
		// neither branch runs and nothing is learned.
		reg->s32_min_value = reg->u32_min_value = vmax((u32)reg->s32_min_value, reg->u32_min_value);
		reg->s32_max_value = (s32)reg->u32_max_value;
	}
}

// The 64-bit twin of __reg32_deduce_bounds, with the same three cases. It neither reads nor writes
// the 32-bit bounds; the halves meet through var_off.
void __reg64_deduce_bounds(struct bpf_reg_state *reg)
{
	if (reg->smin_value >= 0 || reg->smax_value < 0) {
		reg->smin_value = reg->umin_value = vmax((u64)reg->smin_value, reg->umin_value);
		reg->smax_value = reg->umax_value = vmin((u64)reg->smax_value, reg->umax_value);
		return;
	}
	if ((s64)reg->umax_value >= 0) {
		reg->smin_value = (s64)reg->umin_value;
		reg->smax_value = reg->umax_value = vmin((u64)reg->smax_value, reg->umax_value);
	} else if ((s64)reg->umin_value < 0) {
		reg->smin_value = reg->umin_value = vmax((u64)reg->smin_value, reg->umin_value);
		reg->smax_value = (s64)reg->umax_value;
	}
}

/* Known bits from the unsigned ranges, the low half from the 32-bit one. */
void __reg_bound_offset(struct bpf_reg_state *reg)
{
	// tnum_range keeps the leading bits that both ends share. For the range 8 to 11 it gives value
	// 8 and mask 3, so the bits above the low two become known.
	struct tnum var64_off = tnum_intersect(reg->var_off, tnum_range(reg->umin_value, reg->umax_value));
	struct tnum var32_off =
		tnum_intersect(tnum_subreg(var64_off), tnum_range(reg->u32_min_value, reg->u32_max_value));

	// The low half was narrowed twice, by the 64-bit and by the 32-bit range, so it replaces the
	// low half of the 64-bit result.
	reg->var_off = tnum_or(tnum_clear_subreg(var64_off), var32_off);
}

// The order passes facts along: known bits tighten the ranges, signed and unsigned ranges tighten
// each other, and the ranges then yield new known bits. Callers that change one view use this to
// bring the rest into line.
void reg_bounds_sync(struct bpf_reg_state *reg)
{
	__update_reg_bounds(reg);
	__reg32_deduce_bounds(reg);
	__reg64_deduce_bounds(reg);
	__reg_bound_offset(reg);
	// The bits just learned can narrow the ranges again. With a range of 8 to 11 and the lowest
	// bit known to be 1, var_off becomes value 9 and mask 2, and this pass raises the minimum from
	// 8 to 9.
	__update_reg_bounds(reg);
}

static bool fits_s32(s64 v) { return v == (s64)(s32)v; }
static bool fits_u32(u64 v) { return v == (u64)(u32)v; }

void __reg_combine_64_into_32(struct bpf_reg_state *reg)
{
	// The old 32-bit bounds may describe the value before the 64-bit operation, so they are
	// dropped rather than intersected.
	__mark_reg32_unbounded(reg);
	// If both ends survive truncation, so does each value between them. With smin -1 and smax 5
	// the s32 range is [-1, 5]. An end that does not fit, such as 0x100000001, leaves the pair
	// unbounded, since truncated values could wrap.
	if (fits_s32(reg->smin_value) && fits_s32(reg->smax_value)) {
		reg->s32_min_value = (s32)reg->smin_value;
		reg->s32_max_value = (s32)reg->smax_value;
	}
	if (fits_u32(reg->umin_value) && fits_u32(reg->umax_value)) {
		reg->u32_min_value = (u32)reg->umin_value;
		reg->u32_max_value = (u32)reg->umax_value;
	}
	reg_bounds_sync(reg);
}

/* The 32-bit bounds into the 64-bit ones, for a register whose upper half is zero. */
static void assign_32_into_64(struct bpf_reg_state *reg)
{
	reg->umin_value = reg->u32_min_value;
	reg->umax_value = reg->u32_max_value;
	// Zero extension turns a negative low half into a large positive number, so a negative s32
	// bound cannot be carried over. An s32 range of [-1, 1] therefore becomes 0 to 4294967295
	// rather than [-1, 1].
	if (reg->s32_min_value >= 0 && reg->s32_max_value >= 0) {
		reg->smin_value = reg->s32_min_value;
		reg->smax_value = reg->s32_max_value;
	} else {
		reg->smin_value = 0;
		reg->smax_value = 0xffffffffLL;
	}
}

void __reg_combine_32_into_64(struct bpf_reg_state *reg)
{
	// The 32-bit range describes the whole value only if the upper half is known to be zero.
	// Otherwise the 64-bit bounds are thrown away and reg_bounds_sync rebuilds what it can from
	// var_off.
	if (tnum_equals_const(tnum_clear_subreg(reg->var_off), 0))
		assign_32_into_64(reg);
	else
		__mark_reg64_unbounded(reg);
	reg_bounds_sync(reg);
}

// The upper half becomes known zero, which is what assign_32_into_64 requires. No sync is done
// here, so the views are not tightened against each other until a caller does it.
void zext_32_to_64(struct bpf_reg_state *reg)
{
	reg->var_off = tnum_subreg(reg->var_off);
	assign_32_into_64(reg);
}

// The cast picks the low bytes and the return to s64 spreads their sign: 0x80 at size 1 gives
// -128. A size other than 1 or 2 is handled as 4.
static s64 sext_low(u64 v, int size)
{
	switch (size) {
	case 1:
		return (s8)v;
	case 2:
		return (s16)v;
	default:
		return (s32)v;
	}
}

void coerce_reg_to_size_sx(struct bpf_reg_state *reg, int size)
{
	if (tnum_is_const(reg->var_off)) {
		u64 v = (u64)sext_low(reg->var_off.value, size);
		reg->var_off = tnum_const(v);
		reg->smin_value = reg->smax_value = (s64)v;
		reg->umin_value = reg->umax_value = v;
		reg->s32_min_value = reg->s32_max_value = (s32)v;
		reg->u32_min_value = reg->u32_max_value = (u32)v;
		return;
	}
	// Equal bits above the kept part mean the range does not wrap around the narrow width. At size
	// 1, 0x110 to 0x120 both have 1 above the low byte, giving 16 to 32. The size must be below 8,
	// as a shift by 64 is undefined.
	u64 top_smax = (u64)reg->smax_value >> (size * 8);
	u64 top_smin = (u64)reg->smin_value >> (size * 8);
	if (top_smax == top_smin) {
		s64 a = sext_low((u64)reg->smin_value, size), b = sext_low((u64)reg->smax_value, size);
		s64 lo = vmin(a, b), hi = vmax(a, b);
		// The ends must also share a sign. At size 1, 0x17e to 0x182 become 126 and -126, yet
		// 0x17f in between becomes 127, outside those ends. With one sign the order holds for
		// unsigned values too, so lo and hi can serve as all the bounds.
		if ((lo >= 0 && hi >= 0) || (lo < 0 && hi < 0)) {
			reg->smin_value = lo;
			reg->s32_min_value = (s32)lo;
			reg->umin_value = (u64)lo;
			reg->u32_min_value = (u32)lo;
			reg->smax_value = hi;
			reg->s32_max_value = (s32)hi;
			reg->umax_value = (u64)hi;
			reg->u32_max_value = (u32)hi;
			reg->var_off = tnum_range((u64)lo, (u64)hi);
			return;
		}
	}
	// Nothing better is known, so the signed bounds are the limits of the narrow type. The
	// unsigned maximum has to be the full range, because a negative result extends to a huge
	// unsigned number.
	s64 smin = size == 1 ? -128 : size == 2 ? -32768 : S32_MIN_V;
	s64 smax = size == 1 ? 127 : size == 2 ? 32767 : S32_MAX_V;
	reg->smin_value = reg->s32_min_value = (s32)smin;
	reg->smax_value = reg->s32_max_value = (s32)smax;
	reg->umin_value = reg->u32_min_value = 0;
	reg->umax_value = ~0ULL;
	reg->u32_max_value = 0xffffffffU;
	reg->var_off = tnum_unknown;
}

// Valid only where both registers are known to hold the same value, since each takes the
// intersection of the two. With src 0 to 10 and dst 5 to 20, both end as 5 to 10. The 32-bit
// bounds are not intersected directly; the syncs tighten them through var_off.
void __reg_combine_min_max(struct bpf_reg_state *src, struct bpf_reg_state *dst)
{
	src->umin_value = dst->umin_value = vmax(src->umin_value, dst->umin_value);
	src->umax_value = dst->umax_value = vmin(src->umax_value, dst->umax_value);
	src->smin_value = dst->smin_value = vmax(src->smin_value, dst->smin_value);
	src->smax_value = dst->smax_value = vmin(src->smax_value, dst->smax_value);
	src->var_off = dst->var_off = tnum_intersect(src->var_off, dst->var_off);
	reg_bounds_sync(src);
	reg_bounds_sync(dst);
}

/* Map types whose non-null lookup result is a socket, or an AF_XDP socket. */
#define XSK_MAP_TYPE 17
#define SOCKMAP_TYPE 15
#define SOCKHASH_TYPE 18

void mark_ptr_not_null_reg(struct bpf_reg_state *reg)
{
	// The type after a null check depends on the map that was looked up. The inner map test comes
	// first, so a map with inner_map_meta yields a map pointer whatever its map_type.
	if (base_type(reg->type) == PTR_TO_MAP_VALUE) {
		const struct bpf_map *map = reg->map_ptr;
		if (map && map->inner_map_meta) {
			reg->type = CONST_PTR_TO_MAP;
			reg->map_ptr = map->inner_map_meta;
			/* An inner map with a timer is told apart by the lookup that found it. */
			if (btf_record_has_field(map->inner_map_meta->record, BPF_TIMER))
				reg->map_uid = reg->id;
		} else if (map && map->map_type == XSK_MAP_TYPE) {
			reg->type = PTR_TO_XDP_SOCK;
		} else if (map && (map->map_type == SOCKMAP_TYPE || map->map_type == SOCKHASH_TYPE)) {
			reg->type = PTR_TO_SOCKET;
		} else {
			// Assigning the plain type drops the or-null flag together with any other flag bits.
			// Other pointer kinds, handled at the end, lose only PTR_MAYBE_NULL.
			reg->type = PTR_TO_MAP_VALUE;
		}
		return;
	}
	reg->type &= ~PTR_MAYBE_NULL;
}

// Indexed by base type, so the order must follow the enum. A new register type needs its name at
// the matching position.
static const char *const reg_type_names[__BPF_REG_TYPE_MAX] = {
	"?",	    "scalar",	"ctx",	     "map_ptr",	    "map_value", "map_key",   "fp",
	"pkt_meta", "pkt",	"pkt_end",   "flow_keys",   "sock",	 "sock_common", "tcp_sock",
	"tp_buffer", "xdp_sock", "ptr_",     "mem",	    "buf",	 "func",      "dynptr_ptr",
};

// The text lives in env->tmp_str_buf and the next call overwrites it, so two results cannot be
// used in one log statement. Flags become prefixes and nullness a suffix, as in rdonly_mem or
// map_value_or_null.
const char *reg_type_str(struct bpf_verifier_env *env, u32 type)
{
	char postfix[16] = {}, prefix[64] = {};
	u32 base = base_type(type);

	if (type & PTR_MAYBE_NULL)
		strscpy(postfix, base == PTR_TO_BTF_ID ? "or_null_" : "_or_null", sizeof(postfix));
	snprintf(prefix, sizeof(prefix), "%s%s%s%s%s%s%s", type & MEM_RDONLY ? "rdonly_" : "",
		 type & MEM_RINGBUF ? "ringbuf_" : "", type & MEM_USER ? "user_" : "",
		 type & MEM_PERCPU ? "percpu_" : "", type & MEM_RCU ? "rcu_" : "",
		 type & PTR_UNTRUSTED ? "untrusted_" : "", type & PTR_TRUSTED ? "trusted_" : "");
	snprintf(env->tmp_str_buf, TMP_STR_BUF_LEN, "%s%s%s", prefix,
		 base < __BPF_REG_TYPE_MAX ? reg_type_names[base] : "", postfix);
	return env->tmp_str_buf;
}

void mark_verifier_state_scratched(struct bpf_verifier_env *env)
{
	env->scratched_regs = ~0U;
	env->scratched_stack_slots = ~0ULL;
}

// Prepares a frame for entry to a subprogram. The refs and stack fields are not touched, so the
// caller must pass memory where they are already valid, such as a zeroed allocation.
void init_func_state(struct bpf_verifier_env *env, struct bpf_func_state *state, int callsite, int frameno,
		     int subprogno)
{
	state->callsite = callsite;
	state->frameno = (u32)frameno;
	state->subprogno = (u32)subprogno;
	state->callback_ret_range = tnum_range(0, 0);
	for (int i = 0; i < MAX_BPF_REG; i++) {
		mark_reg_not_init(env, state->regs, (u32)i);
		state->regs[i].live = REG_LIVE_NONE;
		state->regs[i].parent = nullptr;
		state->regs[i].subreg_def = 0;
	}
	// The frame pointer starts out as a stack pointer at offset 0. Its frame number lets regsafe
	// tell equal offsets in different frames apart. This must follow the loop, which would reset
	// it to NOT_INIT.
	state->regs[BPF_REG_FP].type = PTR_TO_STACK;
	mark_reg_known_zero(env, state->regs, BPF_REG_FP);
	state->regs[BPF_REG_FP].frameno = (u32)frameno;
	mark_verifier_state_scratched(env);
}

static size_t size_or_huge(size_t n, size_t size)
{
	size_t bytes;
	/* An overflowing product asks for what no allocator gives. */
	if (__builtin_mul_overflow(n, size, &bytes))
		return (size_t)-1;
	return bytes;
}

// Takes over arr: on failure the old array is freed and null returned, so callers must store the
// result at once. Null means failure only, which is why an empty array is ZERO_SIZE_PTR. A new_n
// of 0 keeps the existing buffer.
void *realloc_array(void *arr, size_t old_n, size_t new_n, size_t size)
{
	if (!new_n || old_n == new_n)
		goto out;
	{
		void *new_arr = krealloc(arr, size_or_huge(new_n, size), GFP_KERNEL);
		if (!new_arr) {
			kfree(arr);
			return nullptr;
		}
		arr = new_arr;
		// krealloc leaves the grown part undefined, so the new elements are zeroed. Growing from 2
		// to 5 elements clears the last 3.
		if (new_n > old_n)
			memset((char *)arr + old_n * size, 0, (new_n - old_n) * size);
	}
out:
	return arr ? arr : ZERO_SIZE_PTR;
}

// Follows the same ownership rule as realloc_array: dst is reused, replaced, or freed on failure
// with null returned. With nothing to copy, the old dst buffer is kept for later use, so the
// caller's count, not the pointer, says how many elements are valid.
void *copy_array(void *dst, const void *src, size_t n, size_t size, gfp_t flags)
{
	if (!src || !n)
		return dst ? dst : ZERO_SIZE_PTR;
	size_t bytes = size_or_huge(n, size);
	// ksize reports the usable size of the existing block, so a state copied over repeatedly
	// reallocates only when the data outgrows it.
	size_t have = ZERO_OR_NULL_PTR(dst) ? 0 : ksize(dst);
	if (have < bytes) {
		void *new_dst = krealloc(dst, bytes, flags);
		if (!new_dst) {
			kfree(dst);
			return nullptr;
		}
		dst = new_dst;
	}
	memcpy(dst, src, bytes);
	return dst;
}

static int copy_reference_state(struct bpf_func_state *dst, const struct bpf_func_state *src)
{
	dst->refs = (struct bpf_reference_state *)copy_array(dst->refs, src->refs, (size_t)src->acquired_refs,
							      sizeof(struct bpf_reference_state), GFP_KERNEL);
	if (!dst->refs)
		return -ENOMEM;
	// The count is set only after the array exists, so it does not claim elements that were never
	// copied.
	dst->acquired_refs = src->acquired_refs;
	return 0;
}

static int copy_stack_state(struct bpf_func_state *dst, const struct bpf_func_state *src)
{
	// allocated_stack counts bytes while the array holds one entry per 8-byte slot, so 24 bytes
	// mean 3 entries.
	size_t n = (size_t)src->allocated_stack / BPF_REG_SIZE;
	dst->stack = (struct bpf_stack_state *)copy_array(dst->stack, src->stack, n, sizeof(struct bpf_stack_state),
							   GFP_KERNEL);
	if (!dst->stack)
		return -ENOMEM;
	dst->allocated_stack = src->allocated_stack;
	return 0;
}

static int copy_func_state(struct bpf_func_state *dst, const struct bpf_func_state *src)
{
	// The copy stops before acquired_refs so that dst keeps its own refs and stack pointers, to be
	// reused or freed below. Copying them would leave two states owning one array. A new owned
	// pointer must therefore not be placed before acquired_refs.
	memcpy((void *)dst, (const void *)src, __builtin_offsetof(struct bpf_func_state, acquired_refs));
	int err = copy_reference_state(dst, src);
	if (err)
		return err;
	return copy_stack_state(dst, src);
}

static void free_func_state(struct bpf_func_state *state)
{
	if (!state)
		return;
	kfree(state->refs);
	kfree(state->stack);
	kfree(state);
}

static void clear_jmp_history(struct bpf_verifier_state *state)
{
	kfree(state->jmp_history);
	state->jmp_history = nullptr;
	state->jmp_history_cnt = 0;
}

// Pass free_self false when the state is embedded in a larger object, as in a branch stack
// element. The frame pointers are nulled so the state can be filled again. Frames above curframe
// are not visited.
void free_verifier_state(struct bpf_verifier_state *state, bool free_self)
{
	for (u32 i = 0; i <= state->curframe; i++) {
		free_func_state(state->frame[i]);
		state->frame[i] = nullptr;
	}
	clear_jmp_history(state);
	if (free_self)
		kfree(state);
}

// Makes a deep copy that reuses what dst already owns, so dst must be a zeroed or valid state. On
// -ENOMEM it is left partly filled and the caller still has to free it.
int copy_verifier_state(struct bpf_verifier_state *dst, const struct bpf_verifier_state *src)
{
	dst->jmp_history = (struct bpf_idx_pair *)copy_array(dst->jmp_history, src->jmp_history,
							       src->jmp_history_cnt, sizeof(struct bpf_idx_pair),
							       GFP_USER);
	if (!dst->jmp_history)
		return -ENOMEM;
	dst->jmp_history_cnt = src->jmp_history_cnt;

	/* Frames the source does not have go. */
	for (u32 i = src->curframe + 1; i <= dst->curframe && i < MAX_CALL_FRAMES; i++) {
		// This must run before curframe is overwritten. free_verifier_state walks only up to
		// curframe, so a deeper frame left here would leak.
		free_func_state(dst->frame[i]);
		dst->frame[i] = nullptr;
	}
	dst->speculative = src->speculative;
	dst->active_rcu_lock = src->active_rcu_lock;
	// Set before the frames are allocated, so that freeing dst after a failed copy reaches the
	// frames made so far. Those not yet made are null, which free_func_state accepts.
	dst->curframe = src->curframe;
	dst->active_lock.ptr = src->active_lock.ptr;
	dst->active_lock.id = src->active_lock.id;
	dst->branches = src->branches;
	dst->parent = src->parent;
	dst->first_insn_idx = src->first_insn_idx;
	dst->last_insn_idx = src->last_insn_idx;
	dst->dfs_depth = src->dfs_depth;
	dst->callback_unroll_depth = src->callback_unroll_depth;
	dst->used_as_loop_entry = src->used_as_loop_entry;
	for (u32 i = 0; i <= src->curframe; i++) {
		struct bpf_func_state *dst_state = dst->frame[i];
		if (!dst_state) {
			dst_state = (struct bpf_func_state *)kzalloc(sizeof(*dst_state), GFP_KERNEL);
			if (!dst_state)
				return -ENOMEM;
			dst->frame[i] = dst_state;
		}
		int err = copy_func_state(dst_state, src->frame[i]);
		if (err)
			return err;
	}
	return 0;
}

// Appends the step from prev_insn_idx to insn_idx, but only at instructions flagged as jump
// points. If krealloc fails, the old array still belongs to cur and its count is unchanged.
int push_jmp_history(struct bpf_verifier_env *env, struct bpf_verifier_state *cur)
{
	if (!env->insn_aux_data[env->insn_idx].jmp_point)
		return 0;
	u32 cnt = cur->jmp_history_cnt + 1;
	struct bpf_idx_pair *p =
		(struct bpf_idx_pair *)krealloc(cur->jmp_history, size_or_huge(cnt, sizeof(*p)), GFP_USER);
	if (!p)
		return -ENOMEM;
	p[cnt - 1].idx = env->insn_idx;
	p[cnt - 1].prev_idx = env->prev_insn_idx;
	cur->jmp_history = p;
	cur->jmp_history_cnt = cnt;
	return 0;
}

// Covers R0 to R5, which a call may clobber. Callers that need a return value must set R0 after
// this.
void clear_caller_saved_regs(struct bpf_verifier_env *env, struct bpf_reg_state *regs)
{
	const struct bpf_insn *insn = &env->prog->insns[env->insn_idx];
	for (u32 i = 0; i <= BPF_REG_5; i++) {
		mark_reg_not_init(env, regs, i);
		mark_reg_scratched(env, i);
		// The write mark stops mark_reg_read from passing a later read of this register up to
		// parent states, whose value was lost in the call.
		regs[i].live |= REG_LIVE_WRITTEN;
		// A 32-bit definition is stored as the instruction index plus one, so that instruction 0
		// gives 1 and stays distinct from 0, which means no 32-bit definition.
		regs[i].subreg_def = is_reg64(env, insn, i, &regs[i], DST_OP) ? 0 : (s32)env->insn_idx + 1;
	}
}

void clear_all_pkt_pointers(struct bpf_verifier_env *env)
{
	bpf_for_each_reg_in_vstate(env->cur_state, [env](struct bpf_func_state *, struct bpf_reg_state *reg) {
		// Packet pointers, the packet end and memory obtained from skb or xdp dynptrs all refer to
		// packet bytes, so they lose their meaning together.
		u32 base = base_type(reg->type);
		if (base == PTR_TO_PACKET_META || base == PTR_TO_PACKET || reg->type == PTR_TO_PACKET_END ||
		    (base == PTR_TO_MEM && (reg->type & (DYNPTR_TYPE_SKB | DYNPTR_TYPE_XDP))))
			mark_reg_invalid(env, reg);
	});
}

// Discards pending paths without restoring any of them. env->cur_state is not touched; push_stack
// frees it separately.
static void pop_all(struct bpf_verifier_env *env)
{
	while (env->head) {
		struct bpf_verifier_stack_elem *elem = env->head;
		env->head = elem->next;
		free_verifier_state(&elem->st, false);
		kfree(elem);
		env->stack_size--;
	}
}

// Returns the new state, which the branch stack keeps owning, so callers may adjust it but not
// free it. On failure env->cur_state and the whole stack are gone, and the caller must give up on
// the program.
struct bpf_verifier_state *push_stack(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx, bool speculative)
{
	struct bpf_verifier_state *cur = env->cur_state;
	struct bpf_verifier_stack_elem *elem =
		(struct bpf_verifier_stack_elem *)kzalloc(sizeof(*elem), GFP_KERNEL);
	if (!elem)
		goto err;
	elem->insn_idx = insn_idx;
	elem->prev_insn_idx = prev_insn_idx;
	elem->next = env->head;
	elem->log_pos = (u32)env->log.end_pos;
	// Linked in before the copy, so if that fails pop_all frees the half-filled element with the
	// rest. This relies on kzalloc having zeroed its frame pointers.
	env->head = elem;
	env->stack_size++;
	if (copy_verifier_state(&elem->st, cur))
		goto err;
	// Speculation is inherited: a path pushed from a speculative state stays speculative even if
	// the caller passes false.
	elem->st.speculative |= speculative;
	if (env->stack_size > BPF_COMPLEXITY_LIMIT_JMP_SEQ) {
		bpf_verifier_log_write(env, "The sequence of %d jumps is too complex.\n", env->stack_size);
		goto err;
	}
	// The parent checkpoint gains one more path to finish. While its count is non-zero,
	// find_prev_entry still treats it as part of the current path.
	if (elem->st.parent)
		elem->st.parent->branches++;
	return &elem->st;
err:
	free_verifier_state(env->cur_state, true);
	env->cur_state = nullptr;
	pop_all(env);
	return nullptr;
}

// Makes the newest pending path current, so exploration is depth first. -ENOENT means nothing is
// left to explore. If the copy fails, the element stays on the stack and is still owned there.
int pop_stack(struct bpf_verifier_env *env, int *prev_insn_idx, int *insn_idx, bool pop_log)
{
	struct bpf_verifier_stack_elem *elem = env->head;
	if (!elem)
		return -ENOENT;
	if (env->cur_state) {
		int err = copy_verifier_state(env->cur_state, &elem->st);
		if (err)
			return err;
	}
	// Rewinds the log to its length at push time, dropping the messages of the path walked since.
	if (pop_log)
		bpf_vlog_reset(&env->log, elem->log_pos);
	if (insn_idx)
		*insn_idx = elem->insn_idx;
	if (prev_insn_idx)
		*prev_insn_idx = elem->prev_insn_idx;
	env->head = elem->next;
	free_verifier_state(&elem->st, false);
	kfree(elem);
	env->stack_size--;
	return 0;
}

/* Ids are names only: a pair holds when one state's ids rename one-to-one onto the other's. */
bool check_ids(u32 old_id, u32 cur_id, struct bpf_idmap *idmap)
{
	// An id of 0 means none and matches only 0. From an empty map, the pair 5 and 9 is recorded
	// and matches again later. Then 5 with 7 fails because 5 is taken, and 6 with 9 fails because
	// 9 is taken. Entries fill from the front, so the first empty one ends the search.
	struct bpf_id_pair *map = idmap->map;

	if (!old_id != !cur_id)
		return false;
	if (!old_id)
		return true;
	for (u32 i = 0; i < BPF_ID_MAP_SIZE; i++) {
		if (!map[i].old) {
			map[i].old = old_id;
			map[i].cur = cur_id;
			return true;
		}
		if (map[i].old == old_id)
			return map[i].cur == cur_id;
		if (map[i].cur == cur_id)
			return false;
	}
	/* Out of room: no match, so the path is walked rather than wrongly cut. */
	WARN_ON_ONCE(1);
	return false;
}

/* A scalar without an id gets one of its own, so it can pair with nothing else. */
bool check_scalar_ids(u32 old_id, u32 cur_id, struct bpf_idmap *idmap)
{
	// With tmp_id_gen at 40, two scalars without ids pair as 41 and 42. If old links two registers
	// by id 3 and cur does not, the first pair is 3 with 41 and the second, 3 with 42, fails: the
	// old path relied on a link that cur lacks.
	old_id = old_id ? old_id : ++idmap->tmp_id_gen;
	cur_id = cur_id ? cur_id : ++idmap->tmp_id_gen;
	return check_ids(old_id, cur_id, idmap);
}

void reset_idmap_scratch(struct bpf_verifier_env *env)
{
	// Temporary ids start above the ids already handed out, so one made for a missing id cannot
	// equal a real one.
	env->idmap_scratch.tmp_id_gen = env->id_gen;
	memset(env->idmap_scratch.map, 0, sizeof(env->idmap_scratch.map));
}

// True when each range of old encloses that of cur. An old range of 0 to 100 accepts 5 to 50, but
// not the other way round.
bool range_within(const struct bpf_reg_state *old, const struct bpf_reg_state *cur)
{
	return old->umin_value <= cur->umin_value && old->umax_value >= cur->umax_value &&
	       old->smin_value <= cur->smin_value && old->smax_value >= cur->smax_value &&
	       old->u32_min_value <= cur->u32_min_value && old->u32_max_value >= cur->u32_max_value &&
	       old->s32_min_value <= cur->s32_min_value && old->s32_max_value >= cur->s32_max_value;
}

// These offsets make the field order of bpf_reg_state part of the comparison: moving a field
// across id or var_off changes what memcmp sees.
#define REG_HEAD_BYTES __builtin_offsetof(struct bpf_reg_state, id)
#define REG_PTR_BYTES __builtin_offsetof(struct bpf_reg_state, var_off)

bool regs_exact(const struct bpf_reg_state *rold, const struct bpf_reg_state *rcur, struct bpf_idmap *idmap)
{
	return !memcmp(rold, rcur, REG_HEAD_BYTES) && check_ids(rold->id, rcur->id, idmap) &&
	       check_ids(rold->ref_obj_id, rcur->ref_obj_id, idmap);
}

// True when the verdict reached with rold also covers rcur. The relation has a direction: cur may
// be narrower than old, not wider. Matching may add id pairs to idmap, so results depend on the
// registers compared before.
bool regsafe(struct bpf_verifier_env *env, const struct bpf_reg_state *rold, const struct bpf_reg_state *rcur,
	     struct bpf_idmap *idmap, bool exact)
{
	if (exact)
		return regs_exact(rold, rcur, idmap);
	/* The safe path never read it: whatever cur holds there cannot matter. */
	if (!(rold->live & REG_LIVE_READ))
		return true;
	// The old path was accepted without a usable value here, so any content in cur will do.
	if (rold->type == NOT_INIT)
		return true;
	if (rcur->type == NOT_INIT)
		return false;
	if (rold->type != rcur->type)
		return false;

	switch (base_type(rold->type)) {
	case SCALAR_VALUE:
		// When ALU limits are explored, the bounds themselves affect the outcome, so they must be
		// identical. Otherwise an imprecise old scalar accepts any scalar, and a precise one needs
		// cur's ranges and bits inside its own.
		if (env->explore_alu_limits) {
			if (memcmp(rold, rcur, REG_HEAD_BYTES))
				return false;
		} else {
			if (!rold->precise)
				return true;
			if (!range_within(rold, rcur) || !tnum_in(rold->var_off, rcur->var_off))
				return false;
		}
		return check_scalar_ids(rold->id, rcur->id, idmap);
	case PTR_TO_MAP_KEY:
	case PTR_TO_MAP_VALUE:
	case PTR_TO_MEM:
	case PTR_TO_BUF:
	case PTR_TO_TP_BUFFER:
		// Type, offset and map must be identical, which the raw comparison up to var_off checks.
		// The variable part may be narrower in cur.
		return !memcmp(rold, rcur, REG_PTR_BYTES) && range_within(rold, rcur) &&
		       tnum_in(rold->var_off, rcur->var_off) && check_ids(rold->id, rcur->id, idmap) &&
		       check_ids(rold->ref_obj_id, rcur->ref_obj_id, idmap);
	case PTR_TO_PACKET_META:
	case PTR_TO_PACKET:
		/* More bytes known accessible is safe; fewer is not. */
		return rcur->range >= rold->range && rold->off == rcur->off && check_ids(rold->id, rcur->id, idmap) &&
		       range_within(rold, rcur) && tnum_in(rold->var_off, rcur->var_off);
	case PTR_TO_STACK:
		/* The same offset in another frame's stack is another place. */
		return regs_exact(rold, rcur, idmap) && rold->frameno == rcur->frameno;
	default:
		return regs_exact(rold, rcur, idmap);
	}
}

static u32 iter_state_of(const struct bpf_reg_state *reg) { return reg->iter.state_depth >> 30; }

bool stacksafe(struct bpf_verifier_env *env, const struct bpf_func_state *old, const struct bpf_func_state *cur,
	       struct bpf_idmap *idmap, bool exact)
{
	/* Bytes cur has beyond old's were never used by the safe path. */
	for (int i = 0; i < old->allocated_stack; i++) {
		int spi = i / BPF_REG_SIZE, bi = i % BPF_REG_SIZE;
		u8 otype = old->stack[spi].slot_type[bi];
		bool in_cur = i < cur->allocated_stack;
		u8 ctype = in_cur ? cur->stack[spi].slot_type[bi] : (u8)STACK_INVALID;

		if (exact && (!in_cur || otype != ctype))
			return false;
		// Read marks are kept per slot, so an unread slot is skipped whole. At byte 8, i moves to
		// 15 and the loop step brings it to 16.
		if (!exact && !(old->stack[spi].spilled_ptr.live & REG_LIVE_READ)) {
			i += BPF_REG_SIZE - 1 - bi;
			continue;
		}
		if (otype == STACK_INVALID)
			continue;
		if (env->allow_uninit_stack && otype == STACK_MISC)
			continue;
		// This follows the two skips above on purpose: old bytes that need nothing from cur are
		// accepted even when cur's stack is shorter.
		if (!in_cur)
			return false;
		/* Zero is a special case of some data; the reverse does not hold. */
		if (otype == STACK_MISC && ctype == STACK_ZERO)
			continue;
		if (otype != ctype)
			return false;
		// Byte types are compared one at a time, but the object in a slot only once, at its last
		// byte.
		if (bi != BPF_REG_SIZE - 1)
			continue;

		const struct bpf_reg_state *oreg = &old->stack[spi].spilled_ptr, *creg = &cur->stack[spi].spilled_ptr;
		switch (otype) {
		case STACK_SPILL:
			if (!regsafe(env, oreg, creg, idmap, exact))
				return false;
			break;
		case STACK_DYNPTR:
			if (oreg->dynptr.type != creg->dynptr.type || oreg->dynptr.first_slot != creg->dynptr.first_slot ||
			    !check_ids(oreg->ref_obj_id, creg->ref_obj_id, idmap))
				return false;
			break;
		case STACK_ITER:
			/* The depth is not compared, so successive iterations can match. */
			if (oreg->iter.btf != creg->iter.btf || oreg->iter.btf_id != creg->iter.btf_id ||
			    iter_state_of(oreg) != iter_state_of(creg) ||
			    !check_ids(oreg->ref_obj_id, creg->ref_obj_id, idmap))
				return false;
			break;
		case STACK_MISC:
		case STACK_ZERO:
		case STACK_INVALID:
			break;
		default:
			return false;
		}
	}
	return true;
}

// References are paired by position, so the same set acquired in another order does not match.
// Sharing idmap with the registers ties each reference to the ref_obj_id values that named it.
bool refsafe(const struct bpf_func_state *old, const struct bpf_func_state *cur, struct bpf_idmap *idmap)
{
	if (old->acquired_refs != cur->acquired_refs)
		return false;
	for (int i = 0; i < old->acquired_refs; i++)
		if (!check_ids((u32)old->refs[i].id, (u32)cur->refs[i].id, idmap))
			return false;
	return true;
}

bool func_states_equal(struct bpf_verifier_env *env, const struct bpf_func_state *old,
		       const struct bpf_func_state *cur, bool exact)
{
	// cur must have gone at least as deep as old: an old depth of 3 does not match a cur depth of
	// 2.
	if (old->callback_depth > cur->callback_depth)
		return false;
	for (int i = 0; i < MAX_BPF_REG; i++)
		if (!regsafe(env, &old->regs[i], &cur->regs[i], &env->idmap_scratch, exact))
			return false;
	if (!stacksafe(env, old, cur, &env->idmap_scratch, exact))
		return false;
	return refsafe(old, cur, &env->idmap_scratch);
}

// Old is the checkpoint and cur the path that may stop there; swapping them changes the answer.
// One id map serves all frames, so an id shared between frames must be renamed the same way in
// each.
bool states_equal(struct bpf_verifier_env *env, struct bpf_verifier_state *old, struct bpf_verifier_state *cur,
		  bool exact)
{
	// Equal frame counts are also what allows the loop below to index both frame arrays with one
	// counter.
	if (old->curframe != cur->curframe)
		return false;
	reset_idmap_scratch(env);
	/* Proven only under speculation: never enough for a real path. */
	if (old->speculative && !cur->speculative)
		return false;
	if (old->active_lock.ptr != cur->active_lock.ptr)
		return false;
	if (!old->active_lock.id != !cur->active_lock.id)
		return false;
	if (old->active_lock.id && !check_ids(old->active_lock.id, cur->active_lock.id, &env->idmap_scratch))
		return false;
	if (old->active_rcu_lock != cur->active_rcu_lock)
		return false;
	for (u32 i = 0; i <= old->curframe; i++) {
		// Different call sites would return to different instructions, so equal registers would
		// not be enough.
		if (old->frame[i]->callsite != cur->frame[i]->callsite)
			return false;
		if (!func_states_equal(env, old->frame[i], cur->frame[i], exact))
			return false;
	}
	return true;
}

static bool is_spilled_reg(const struct bpf_stack_state *slot) { return slot->slot_type[BPF_REG_SIZE - 1] == STACK_SPILL; }

static void widen_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *rold, struct bpf_reg_state *rcur)
{
	// Precise scalars stay because a check depended on their value, and unchanged ones need no
	// widening. A counter that is 0 in old and 1 in cur, imprecise in both, becomes unknown.
	if (rold->type != SCALAR_VALUE || rcur->type != SCALAR_VALUE || rold->precise || rcur->precise ||
	    regs_exact(rold, rcur, &env->idmap_scratch))
		return;
	__mark_reg_unknown(env, rcur);
}

/* Imprecise scalars that changed between iterations are forgotten, so the next iteration can match. */
int widen_imprecise_scalars(struct bpf_verifier_env *env, struct bpf_verifier_state *old,
			    struct bpf_verifier_state *cur)
{
	reset_idmap_scratch(env);
	for (int fr = (int)old->curframe; fr >= 0; fr--) {
		const struct bpf_func_state *fold = old->frame[fr];
		struct bpf_func_state *fcur = cur->frame[fr];
		for (int i = 0; i < MAX_BPF_REG; i++)
			widen_reg(env, &fold->regs[i], &fcur->regs[i]);
		for (int i = 0; i < fold->allocated_stack / BPF_REG_SIZE; i++) {
			// Slots that cur does not have cannot be widened. The remaining ones are touched only
			// where both sides hold a spilled register.
			if (i >= fcur->allocated_stack / BPF_REG_SIZE)
				break;
			if (!is_spilled_reg(&fold->stack[i]) || !is_spilled_reg(&fcur->stack[i]))
				continue;
			widen_reg(env, &fold->stack[i].spilled_ptr, &fcur->stack[i].spilled_ptr);
		}
	}
	return 0;
}

// Carries a read up the chain of parent states, so checkpoints record which values later code
// needed. regsafe skips registers without such a mark, so a missing one would let differing states
// match.
int mark_reg_read(struct bpf_verifier_env *env, const struct bpf_reg_state *state, struct bpf_reg_state *parent,
		  u8 flag)
{
	// The write mark on the starting register counts only if parent is its own parent. Otherwise
	// the first step ignores it, and later steps always respect it.
	bool writes = parent == state->parent;
	int cnt = 0;

	while (parent) {
		/* Produced on this path after the parent state: the parent's value was not read. */
		if (writes && (state->live & REG_LIVE_WRITTEN))
			break;
		if (parent->live & REG_LIVE_DONE) {
			bpf_verifier_log_write(env, "verifier BUG type %s var_off %lld off %d\n",
					       reg_type_str(env, parent->type), (long long)parent->var_off.value,
					       parent->off);
			return -EFAULT;
		}
		/* Marked before: the states above carry it already. */
		if ((parent->live & REG_LIVE_READ) == flag || (parent->live & REG_LIVE_READ64))
			break;
		parent->live |= flag;
		// A 64-bit read covers the low half, so the weaker mark is dropped and only one of the two
		// remains.
		if (flag == REG_LIVE_READ64)
			parent->live &= ~REG_LIVE_READ32;
		state = parent;
		parent = state->parent;
		writes = true;
		cnt++;
	}
	if (env->longest_mark_read_walk < (u32)cnt)
		env->longest_mark_read_walk = (u32)cnt;
	return 0;
}

/* The newest checkpoint of insn_idx still on cur's path, with cur's call sites. */
struct bpf_verifier_state *find_prev_entry(struct bpf_verifier_env *env, struct bpf_verifier_state *cur,
					   int insn_idx)
{
	// The call site is mixed in so that one instruction reached from different callers tends to
	// land in different buckets. With index 12, call site 5 and 100 instructions, the bucket is 9.
	// States must be filed with the same formula to be found.
	u32 bucket = ((u32)insn_idx ^ (u32)cur->frame[cur->curframe]->callsite) % env->prog->insn_count;

	for (struct bpf_verifier_state_list *sl = env->explored_states[bucket]; sl; sl = sl->next) {
		struct bpf_verifier_state *st = &sl->state;
		// A non-zero branches count means paths from that checkpoint are still unfinished. The
		// smaller dfs_depth requires it to lie above cur. The equal frame count allows the call
		// site loop below to index both states.
		if (st->insn_idx != (u32)insn_idx || !st->branches || st->curframe != cur->curframe ||
		    st->dfs_depth >= cur->dfs_depth)
			continue;
		bool same = true;
		for (int fr = (int)cur->curframe; fr >= 0 && same; fr--)
			same = st->frame[fr]->callsite == cur->frame[fr]->callsite;
		if (same)
			return st;
	}
	return nullptr;
}
