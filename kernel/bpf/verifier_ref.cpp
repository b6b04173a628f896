/*
 * What a program must give back: acquired references, the one spin lock a
 * path may hold, pointers stored into kernel-pointer fields, and dynptrs
 * and iterators kept in stack slots.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/btf.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Keeps the books on what the path being verified still owes. Each acquired reference is an entry
// in a frame's refs array; its id, drawn from env->id_gen, is also stored as ref_obj_id in the
// registers and stack slots that depend on it, so a release can find and invalidate registers by
// id. The held lock is one owner and id pair in the verifier state. Dynptrs and iterators go
// through stack_slot_obj_get_spi to find their slots, then check_mem_access to write them, and
// only then are the slots typed. Later uses check those slot types, and destroying the object
// resets them.
#define verbose bpf_verifier_log_write

// Appends an entry for insn_idx to the current frame and returns its new id, or -ENOMEM. Callers
// must test for a negative result before storing the id.
int acquire_reference_state(struct bpf_verifier_env *env, int insn_idx)
{
	struct bpf_func_state *state = cur_func(env);
	int n = state->acquired_refs;
	struct bpf_reference_state *refs = (struct bpf_reference_state *)realloc_array(
		state->refs, (size_t)n, (size_t)n + 1, sizeof(struct bpf_reference_state));
	if (!refs)
		return -ENOMEM;
	state->refs = refs;
	// The increment comes first, so a counter at 0 hands out 1; elsewhere an id of 0 means there
	// is no reference.
	int id = (int)++env->id_gen;
	refs[n].id = id;
	refs[n].insn_idx = insn_idx;
	/* A synchronous callback owns what it acquires; its caller does not. */
	refs[n].callback_ref = state->in_callback_fn ? (int)state->frameno : 0;
	// The count is raised last, once the new entry is completely filled.
	state->acquired_refs = n + 1;
	return id;
}

// Drops one entry by id from this frame's list only. Registers that still carry the id are left
// alone, so the caller must deal with them, as release_reference and mark_ptr_or_null_regs do. An
// unknown id gives -EINVAL.
int release_reference_state(struct bpf_func_state *state, int id)
{
	int last = state->acquired_refs - 1;

	for (int i = 0; i <= last; i++) {
		if (state->refs[i].id != id)
			continue;
		// A callback may release only what it acquired itself; an entry tagged with another frame,
		// or with 0, is refused.
		if (state->in_callback_fn && state->refs[i].callback_ref != (int)state->frameno)
			return -EINVAL;
		// The last entry fills the gap, so order is not kept: releasing 4 from ids 4, 7, 9 leaves
		// 9, 7. Nothing may rely on an entry's index after a release.
		if (i != last)
			state->refs[i] = state->refs[last];
		memset(&state->refs[last], 0, sizeof(state->refs[last]));
		state->acquired_refs = last;
		return 0;
	}
	return -EINVAL;
}

// Releases the reference, then invalidates the registers tied to it in the frames of the current
// state, so that no copy of the pointer outlives the object. If the current frame has no such
// entry, the error returns before a register is touched.
int release_reference(struct bpf_verifier_env *env, int ref_obj_id)
{
	int err = release_reference_state(cur_func(env), ref_obj_id);
	if (err)
		return err;
	bpf_for_each_reg_in_vstate(env->cur_state, [&](struct bpf_func_state *, struct bpf_reg_state *reg) {
		if (reg->ref_obj_id == (u32)ref_obj_id)
			mark_reg_invalid(env, reg);
	});
	return 0;
}

int check_reference_leak(struct bpf_verifier_env *env)
{
	struct bpf_func_state *state = cur_func(env);
	bool leaked = false;

	/* A static callee's references still belong to its caller. */
	if (state->frameno && !state->in_callback_fn)
		return 0;
	// The loop goes on after a hit so that the log names each unreleased reference along with the
	// instruction that acquired it.
	for (int i = 0; i < state->acquired_refs; i++) {
		// Inside a callback, entries not tagged with its frame are not its to release and so are
		// no leak here.
		if (state->in_callback_fn && state->refs[i].callback_ref != (int)state->frameno)
			continue;
		verbose(env, "Unreleased reference id=%d alloc_insn=%d\n", state->refs[i].id, state->refs[i].insn_idx);
		leaked = true;
	}
	return leaked ? -EINVAL : 0;
}

// Finds the description of special fields, such as locks, for the object a register points to. Map
// values take it from their map, allocated objects from their struct's type metadata; other
// pointer types and missing metadata yield null.
const struct btf_record *reg_btf_record(const struct bpf_reg_state *reg)
{
	if (base_type(reg->type) == PTR_TO_MAP_VALUE)
		return reg->map_ptr ? reg->map_ptr->record : nullptr;
	if (base_type(reg->type) == PTR_TO_BTF_ID && (reg->type & MEM_ALLOC)) {
		const struct btf_struct_meta *meta = reg->btf ? btf_find_struct_meta(reg->btf, reg->btf_id) : nullptr;
		return meta ? meta->record : nullptr;
	}
	return nullptr;
}

// Applies the outcome of a null check on regno to its copies too: they are recognised by the
// shared id, in whichever frame they sit.
void mark_ptr_or_null_regs(struct bpf_verifier_state *vstate, u32 regno, bool is_null)
{
	struct bpf_func_state *state = vstate->frame[vstate->curframe];
	struct bpf_reg_state *regs = state->regs;
	// Both ids are copied before the walk, because the walk clears them in regno itself as well
	// and later registers must still be compared with the original value.
	u32 ref_obj_id = regs[regno].ref_obj_id;
	u32 id = regs[regno].id;

	/* A null result never held the object: nothing is left to release. */
	if (ref_obj_id && ref_obj_id == id && is_null)
		WARN_ON_ONCE(release_reference_state(state, (int)id));

	bpf_for_each_reg_in_vstate(vstate, [=](struct bpf_func_state *, struct bpf_reg_state *reg) {
		if (!type_may_be_null(reg->type) || reg->id != id)
			return;
		// A nullable pointer should have zero bounds and a constant zero offset; then changing
		// only its type below yields a scalar known to be 0. A fixed offset is tolerated just for
		// allocated objects.
		if (WARN_ON_ONCE((!reg->id && !(reg->type & MEM_RCU)) || reg->smin_value || reg->smax_value ||
				 !tnum_equals_const(reg->var_off, 0)) ||
		    WARN_ON_ONCE(!(base_type(reg->type) == PTR_TO_BTF_ID && (reg->type & MEM_ALLOC)) && reg->off))
			return;
		if (is_null) {
			reg->type = SCALAR_VALUE;
			reg->id = 0;
			reg->ref_obj_id = 0;
			return;
		}
		mark_ptr_not_null_reg(reg);
		/* A pointer into a lockable object keeps the id its lock is tied to. */
		if (!btf_record_has_field(reg_btf_record(reg), BPF_SPIN_LOCK))
			reg->id = 0;
	});
}

// Checks that regno points exactly at the lock field of a map value or allocated object, then
// takes or drops the path's lock. The lock lives in the verifier state, not in a frame, so it
// stays held across calls.
int process_spin_lock(struct bpf_verifier_env *env, int regno, bool is_lock)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	struct bpf_verifier_state *cur = env->cur_state;
	bool is_const = tnum_is_const(reg->var_off);
	struct bpf_map *map = reg->map_ptr;
	void *owner;

	if (!is_const) {
		verbose(env, "R%d doesn't have constant offset. bpf_spin_lock has to be at the constant offset\n", regno);
		return -EINVAL;
	}
	if (base_type(reg->type) == PTR_TO_MAP_VALUE) {
		if (!map->btf) {
			verbose(env, "map '%s' has to have BTF in order to use bpf_spin_lock\n", map->name);
			return -EINVAL;
		}
		owner = map;
	} else {
		owner = reg->btf;
	}
	const struct btf_record *rec = reg_btf_record(reg);
	if (!btf_record_has_field(rec, BPF_SPIN_LOCK)) {
		verbose(env, "%s '%s' has no valid bpf_spin_lock\n", map ? "map" : "local", map ? map->name : "kptr");
		return -EINVAL;
	}
	// The constant part of var_off and the fixed offset add up: with spin_lock_off 16, a register
	// with off 16 and var_off 0 passes, while one with off 0 is refused.
	s64 val = (s64)reg->var_off.value + reg->off;
	if (val != rec->spin_lock_off) {
		verbose(env, "off %lld doesn't point to 'struct bpf_spin_lock' that is at %d\n", (long long)val,
			rec->spin_lock_off);
		return -EINVAL;
	}
	if (is_lock) {
		// A second lock is refused whichever object it is in, even the one already held, since the
		// state has room for a single owner.
		if (cur->active_lock.ptr) {
			verbose(env, "Locking two bpf_spin_locks are not allowed\n");
			return -EINVAL;
		}
		cur->active_lock.ptr = owner;
		// The owner alone is ambiguous: two lookups in one map share the map but can have ids 5
		// and 6. Unlock compares both parts, so a lock taken through 5 cannot be dropped through
		// 6.
		cur->active_lock.id = reg->id;
		return 0;
	}
	if (!cur->active_lock.ptr) {
		verbose(env, "bpf_spin_unlock without taking a lock\n");
		return -EINVAL;
	}
	if (cur->active_lock.ptr != owner || cur->active_lock.id != reg->id) {
		verbose(env, "bpf_spin_unlock of different lock\n");
		return -EINVAL;
	}
	/* What the lock kept alive is gone with it. */
	bpf_for_each_reg_in_vstate(cur, [&](struct bpf_func_state *, struct bpf_reg_state *r) {
		if (base_type(r->type) == PTR_TO_BTF_ID && (r->type & MEM_ALLOC) && (r->type & NON_OWN_REF))
			mark_reg_invalid(env, r);
	});
	cur->active_lock.ptr = nullptr;
	cur->active_lock.id = 0;
	return 0;
}

// Turns reg into a borrowed pointer that is valid only while the lock is held; process_spin_lock
// invalidates such registers on unlock. Without a lock, or when the flag is already set, it logs
// an internal error and leaves reg as it was.
void ref_set_non_owning(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	if (!env->cur_state->active_lock.ptr) {
		verbose(env, "verifier internal error: ref_set_non_owning w/o active lock\n");
		return;
	}
	if (reg->type & NON_OWN_REF) {
		verbose(env, "verifier internal error: NON_OWN_REF already set\n");
		return;
	}
	reg->type |= NON_OWN_REF;
	const struct btf_record *rec = reg_btf_record(reg);
	// An offset of 0 or more means the object has a refcount field, and such pointers get the RCU
	// flag as well.
	if (rec && rec->refcount_off >= 0)
		reg->type |= MEM_RCU;
}

/*
 * The tree-add kernel function's id comes from the kernel's own type
 * information, which this system does not carry: 0, no function.
 */
static const s32 rbtree_add_kfunc_id = 0;

// Tells whether the current frame is a callback started by the tree-add kernel function. It looks
// at the call instruction at the frame's callsite; frame 0 has no caller and never qualifies.
bool in_rbtree_lock_required_cb(struct bpf_verifier_env *env)
{
	struct bpf_verifier_state *state = env->cur_state;
	struct bpf_func_state *callee = state->frame[state->curframe];

	if (!state->curframe || !callee->in_callback_fn)
		return false;
	const struct bpf_insn *insn = &env->prog->insns[callee->callsite];
	// The test for a nonzero id keeps a call whose imm is 0 from matching the placeholder 0. As
	// long as the constant is 0, the result is false.
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg() == BPF_PSEUDO_KFUNC_CALL && rbtree_add_kfunc_id &&
	       insn->imm == rbtree_add_kfunc_id;
}

/* Whether two typed pointers name the same object; without a kernel type walk only identity matches. */
static bool btf_ids_match_exact(const struct btf *btf, u32 id, int off, const struct btf *need_btf, u32 need_id)
{
	// A null btf never matches, not even another null. The offset must be 0 because a pointer
	// further in does not name the object itself.
	return btf && btf == need_btf && id == need_id && off == 0;
}

static const char *btf_type_name_of(const struct btf *btf, u32 id)
{
	const struct btf_type *t = btf ? btf_type_by_id(btf, id) : nullptr;
	// An empty string stands in for an unknown type, so the result can go straight into a %s.
	return t ? btf_name_by_offset(btf, t->name_off) : "";
}

// Decides whether the pointer in reg may be stored in a kernel-pointer map field. Both the flags
// and the exact pointed-to type must fit; a bad flag or type ends in a message giving the actual
// and the expected type.
int map_kptr_match_type(struct bpf_verifier_env *env, const struct btf_field *kptr_field, struct bpf_reg_state *reg,
			u32 regno)
{
	struct btf *field_btf = (struct btf *)(unsigned long)kptr_field->data[0];
	u32 field_id = kptr_field->data[1];
	const char *targ_name = btf_type_name_of(field_btf, field_id);
	u32 perm_flags;

	// The flags allowed depend on where the type comes from. Kernel objects may be trusted or RCU
	// protected, and untrusted only for an unreferenced field; other objects may carry MEM_ALLOC.
	// Both may still be null.
	if (reg->btf && btf_is_kernel(reg->btf)) {
		perm_flags = PTR_MAYBE_NULL | PTR_TRUSTED | MEM_RCU;
		if (kptr_field->type == BPF_KPTR_UNREF)
			perm_flags |= PTR_UNTRUSTED;
	} else {
		perm_flags = PTR_MAYBE_NULL | MEM_ALLOC;
	}
	// A flag outside the allowed set is enough to refuse: an untrusted pointer fails for a
	// referenced field although its type is right.
	if (base_type(reg->type) != PTR_TO_BTF_ID || (type_flag(reg->type) & ~perm_flags))
		goto bad_type;
	if (__check_ptr_off_reg(env, reg, (int)regno, true))
		return -EACCES;
	if (btf_ids_match_exact(reg->btf, reg->btf_id, reg->off, field_btf, field_id))
		return 0;
bad_type:
	verbose(env, "invalid kptr access, R%d type=%s%s ", regno, reg_type_str(env, reg->type),
		btf_type_name_of(reg->btf, reg->btf_id));
	verbose(env, "expected=%s%s", reg_type_str(env, PTR_TO_BTF_ID), targ_name);
	if (kptr_field->type == BPF_KPTR_UNREF)
		verbose(env, " or %s%s\n", reg_type_str(env, (u32)PTR_TO_BTF_ID | PTR_UNTRUSTED), targ_name);
	else
		verbose(env, "\n");
	return -EINVAL;
}

/* Slices of a dynptr carry its id: they die with it. */
static void invalidate_dynptr_slices(struct bpf_verifier_env *env, u32 dynptr_id)
{
	bpf_for_each_reg_in_vstate(env->cur_state, [&](struct bpf_func_state *, struct bpf_reg_state *reg) {
		// A slice that has not been null-checked yet carries the id too, so the nullable form is
		// matched as well.
		if ((reg->type == PTR_TO_MEM || reg->type == ((u32)PTR_TO_MEM | PTR_MAYBE_NULL)) &&
		    reg->dynptr_id == dynptr_id)
			mark_reg_invalid(env, reg);
	});
}

// Resets both halves of a dynptr. spi must be its first slot, the one with the higher index,
// because the loop goes down to spi - 1. Slices and references are left to the caller.
static void clear_dynptr_slots(struct bpf_verifier_env *env, struct bpf_func_state *state, int spi)
{
	for (int s = spi; s >= spi - 1; s--) {
		for (int i = 0; i < BPF_REG_SIZE; i++)
			state->stack[s].slot_type[i] = STACK_INVALID;
		__mark_reg_not_init(env, &state->stack[s].spilled_ptr);
		state->stack[s].spilled_ptr.live |= REG_LIVE_WRITTEN;
	}
}

void invalidate_dynptr(struct bpf_verifier_env *env, struct bpf_func_state *state, int spi)
{
	clear_dynptr_slots(env, state, spi);
}

// Called before a slot is reused, with spi naming either half. Slots that are not allocated or
// hold no dynptr are fine as they are; otherwise the whole dynptr goes, since half of one is
// useless.
int destroy_if_dynptr_stack_slot(struct bpf_verifier_env *env, struct bpf_func_state *state, int spi)
{
	if (spi >= state->allocated_stack / BPF_REG_SIZE || state->stack[spi].slot_type[0] != STACK_DYNPTR)
		return 0;
	// The first half has the higher index: for a dynptr in slots 3 and 2, a call with spi 2 moves
	// on to 3.
	if (!state->stack[spi].spilled_ptr.dynptr.first_slot)
		spi = spi + 1;
	// Overwriting this type would lose the only record through which its reference can be
	// released.
	if (state->stack[spi].spilled_ptr.dynptr.type == BPF_DYNPTR_TYPE_RINGBUF) {
		verbose(env, "cannot overwrite referenced dynptr\n");
		return -EINVAL;
	}
	env->scratched_stack_slots |= 1ULL << spi;
	env->scratched_stack_slots |= 1ULL << (spi - 1);
	// The id must be read before the slots are cleared, or the slices could no longer be found.
	invalidate_dynptr_slices(env, state->stack[spi].spilled_ptr.id);
	clear_dynptr_slots(env, state, spi);
	return 0;
}

// Maps a stack pointer to the index of its object's first slot; the rest of the object lies at
// lower indexes. -EINVAL is logged and final, while -ERANGE is silent and means the stack is not
// grown that far yet, which code setting up a new object accepts.
int stack_slot_obj_get_spi(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, const char *obj_kind,
			   int nr_slots)
{
	if (!tnum_is_const(reg->var_off)) {
		verbose(env, "%s has to be at a constant offset\n", obj_kind);
		return -EINVAL;
	}
	int off = reg->off + (int)reg->var_off.value;
	if (off % BPF_REG_SIZE) {
		verbose(env, "cannot pass in %s at an offset=%d\n", obj_kind, off);
		return -EINVAL;
	}
	// Slot 0 covers offsets -8 to -1, so -16 gives 15 / 8 = 1 and -24 gives 23 / 8 = 2.
	int spi = (-off - 1) / BPF_REG_SIZE;
	// The object must fit between its start and the frame's top: two slots at offset -8 give spi
	// 0, and 1 < 2 refuses it. Callers may therefore use spi - 1 for a dynptr unchecked.
	if (spi + 1 < nr_slots) {
		verbose(env, "cannot pass in %s at an offset=%d\n", obj_kind, off);
		return -EINVAL;
	}
	// The pointer may lead into a caller's stack, so the frame comes from the register and not
	// from the current function.
	struct bpf_func_state *state = env->cur_state->frame[reg->frameno];
	if (spi >= state->allocated_stack / BPF_REG_SIZE)
		return -ERANGE;
	return spi;
}

// With no type flag, or with several at once, the result is the invalid type. Creating a dynptr
// treats that as an error, whereas process_dynptr_func reads it as any type will do.
u32 arg_to_dynptr_type(u32 arg_type)
{
	switch (arg_type & DYNPTR_TYPE_FLAG_MASK) {
	case DYNPTR_TYPE_LOCAL:
		return BPF_DYNPTR_TYPE_LOCAL;
	case DYNPTR_TYPE_RINGBUF:
		return BPF_DYNPTR_TYPE_RINGBUF;
	case DYNPTR_TYPE_SKB:
		return BPF_DYNPTR_TYPE_SKB;
	case DYNPTR_TYPE_XDP:
		return BPF_DYNPTR_TYPE_XDP;
	default:
		return BPF_DYNPTR_TYPE_INVALID;
	}
}

static bool is_dynptr_reg_valid_init(struct bpf_verifier_env *env, const struct bpf_reg_state *reg)
{
	if (reg->type == CONST_PTR_TO_DYNPTR)
		return true;
	int spi = stack_slot_obj_get_spi(env, reg, "dynptr", 2);
	if (spi < 0)
		return false;
	const struct bpf_func_state *state = env->cur_state->frame[reg->frameno];
	// A pointer to the second half is refused, even though that slot is typed as a dynptr too.
	if (!state->stack[spi].spilled_ptr.dynptr.first_slot)
		return false;
	// All 16 bytes must still be dynptr bytes; the record alone does not prove that neither half
	// was partly overwritten.
	for (int i = 0; i < BPF_REG_SIZE; i++)
		if (state->stack[spi].slot_type[i] != STACK_DYNPTR || state->stack[spi - 1].slot_type[i] != STACK_DYNPTR)
			return false;
	return true;
}

/* The record describing the dynptr reg points to: the register itself or its first slot. */
const struct bpf_reg_state *dynptr_reg_state(struct bpf_verifier_env *env, const struct bpf_reg_state *reg)
{
	if (reg->type == CONST_PTR_TO_DYNPTR)
		return reg;
	int spi = stack_slot_obj_get_spi(env, reg, "dynptr", 2);
	if (spi < 0)
		return nullptr;
	return &env->cur_state->frame[reg->frameno]->stack[spi].spilled_ptr;
}

static int mark_stack_slots_dynptr(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 arg_type,
				   int insn_idx, int clone_ref_obj_id)
{
	struct bpf_func_state *state = env->cur_state->frame[reg->frameno];
	int spi = stack_slot_obj_get_spi(env, reg, "dynptr", 2);
	if (spi < 0)
		return spi;
	// Each target slot may belong to a different old dynptr. With old ones in slots 3, 2 and 1, 0,
	// a new one in 2, 1 removes both.
	int err = destroy_if_dynptr_stack_slot(env, state, spi);
	if (err)
		return err;
	err = destroy_if_dynptr_stack_slot(env, state, spi - 1);
	if (err)
		return err;
	u32 type = arg_to_dynptr_type(arg_type);
	if (type == BPF_DYNPTR_TYPE_INVALID)
		return -EINVAL;
	for (int i = 0; i < BPF_REG_SIZE; i++) {
		state->stack[spi].slot_type[i] = STACK_DYNPTR;
		state->stack[spi - 1].slot_type[i] = STACK_DYNPTR;
	}
	struct bpf_reg_state *first = &state->stack[spi].spilled_ptr, *second = &state->stack[spi - 1].spilled_ptr;
	struct bpf_reg_state *halves[2] = {first, second};
	for (struct bpf_reg_state *r : halves) {
		__mark_reg_known_zero(r);
		r->type = CONST_PTR_TO_DYNPTR;
		r->dynptr.type = type;
		r->dynptr.first_slot = r == first;
	}
	// Both halves share one fresh id, which slices made from this dynptr carry as dynptr_id.
	first->id = second->id = ++env->id_gen;
	if (type == BPF_DYNPTR_TYPE_RINGBUF) {
		// A clone reuses the reference of its original; acquiring another would demand a second
		// release for the same memory.
		int id = clone_ref_obj_id;
		if (!id) {
			id = acquire_reference_state(env, insn_idx);
			if (id < 0)
				return id;
		}
		first->ref_obj_id = second->ref_obj_id = (u32)id;
	}
	first->live |= REG_LIVE_WRITTEN;
	second->live |= REG_LIVE_WRITTEN;
	return 0;
}

// Checks a dynptr argument in one of two ways: MEM_UNINIT means the callee creates it, so the
// slots are written and typed; otherwise it must already be initialized and of the wanted type.
// clone_ref_obj_id matters only for creation.
int process_dynptr_func(struct bpf_verifier_env *env, int regno, int insn_idx, u32 arg_type, int clone_ref_obj_id)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	int err;

	if ((arg_type & (MEM_UNINIT | MEM_RDONLY)) == (MEM_UNINIT | MEM_RDONLY)) {
		verbose(env, "verifier internal error: misconfigured dynptr helper type flags\n");
		return -EFAULT;
	}
	if (arg_type & MEM_UNINIT) {
		// -ERANGE is let through because the writes below can still grow the stack; a dynptr held
		// in a register has no slots to initialize.
		int spi = reg->type == CONST_PTR_TO_DYNPTR ? -EINVAL : stack_slot_obj_get_spi(env, reg, "dynptr", 2);
		if (spi < 0 && spi != -ERANGE) {
			verbose(env, "Dynptr has to be an uninitialized dynptr\n");
			return -EINVAL;
		}
		/* The two writes grow the stack and prove it is there. */
		for (int i = 0; i < 2 * BPF_REG_SIZE; i += BPF_REG_SIZE) {
			err = check_mem_access(env, insn_idx, (u32)regno, i, BPF_DW, BPF_WRITE, -1, false, false);
			if (err)
				return err;
		}
		return mark_stack_slots_dynptr(env, reg, arg_type, insn_idx, clone_ref_obj_id);
	}
	if (reg->type == CONST_PTR_TO_DYNPTR && !(arg_type & MEM_RDONLY)) {
		verbose(env, "cannot pass pointer to const bpf_dynptr, the helper mutates it\n");
		return -EINVAL;
	}
	if (!is_dynptr_reg_valid_init(env, reg)) {
		verbose(env, "Expected an initialized dynptr as arg #%d\n", regno);
		return -EINVAL;
	}
	u32 want = arg_to_dynptr_type(arg_type & ~MEM_RDONLY);
	// This cannot be null here: the check above already resolved the same register to a valid
	// slot.
	const struct bpf_reg_state *d = dynptr_reg_state(env, reg);
	if (want != BPF_DYNPTR_TYPE_INVALID && d->dynptr.type != want) {
		verbose(env, "Expected a dynptr of type %s as arg #%d\n", dynptr_type_str(want), regno);
		return -EINVAL;
	}
	// Only a dynptr on the stack has slots whose use must be recorded, and both halves count as
	// read.
	if (reg->type != CONST_PTR_TO_DYNPTR) {
		struct bpf_func_state *state = env->cur_state->frame[reg->frameno];
		int spi = stack_slot_obj_get_spi(env, reg, "dynptr", 2);
		for (int s = spi; s >= spi - 1; s--) {
			err = mark_reg_read(env, &state->stack[s].spilled_ptr, state->stack[s].spilled_ptr.parent,
					    REG_LIVE_READ64);
			if (err)
				return err;
		}
	}
	return 0;
}

// Ends a dynptr's life. reg must point to the first slot of an initialized one, as
// process_dynptr_func establishes. Types without a reference only have their slots reset.
int unmark_stack_slots_dynptr(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	struct bpf_func_state *state = env->cur_state->frame[reg->frameno];
	int spi = stack_slot_obj_get_spi(env, reg, "dynptr", 2);
	if (spi < 0)
		return spi;
	const struct bpf_reg_state *first = &state->stack[spi].spilled_ptr;
	if (first->dynptr.type != BPF_DYNPTR_TYPE_RINGBUF) {
		invalidate_dynptr(env, state, spi);
		return 0;
	}
	/* Releasing the reference invalidates the slots and every slice with it. */
	u32 ref_obj_id = first->ref_obj_id, id = first->id;
	// On failure neither the slots nor the slices have been changed yet.
	int err = release_reference(env, (int)ref_obj_id);
	if (err)
		return err;
	invalidate_dynptr_slices(env, id);
	clear_dynptr_slots(env, state, spi);
	return 0;
}

static const char *iter_type_name(const struct btf *btf, u32 btf_id)
{
	if (!btf)
		return "<invalid>";
	const char *name = btf_type_name_of(btf, btf_id);
	/* Iterator structs are named with a fixed nine-character prefix. */
	return strlen(name) > 9 ? name + 9 : name;
}

// Handles the iterator argument of a kernel function in three roles: creating, advancing or
// destroying. For the last two it records slot, frame and reference id in meta for the caller;
// creation leaves those fields alone.
int process_iter_arg(struct bpf_verifier_env *env, int regno, int insn_idx, struct bpf_kfunc_call_arg_meta *meta)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	struct bpf_func_state *state = env->cur_state->frame[reg->frameno];
	u32 btf_id = meta->iter.btf_id;
	int nr_slots = (int)meta->iter.nr_slots;
	const char *name = iter_type_name(meta->btf, btf_id);
	int spi, err;

	if (meta->kfunc_flags & KF_ITER_NEW) {
		spi = stack_slot_obj_get_spi(env, reg, "iter", nr_slots);
		// Stack not allocated yet cannot hold an iterator, so it counts as fresh; a bad offset
		// (-EINVAL) does not.
		bool fresh = spi == -ERANGE;
		if (spi >= 0) {
			fresh = true;
			for (int i = 0; i < nr_slots && fresh; i++)
				for (int j = 0; j < BPF_REG_SIZE; j++)
					if (state->stack[spi - i].slot_type[j] == STACK_ITER)
						fresh = false;
		}
		if (!fresh) {
			verbose(env, "expected uninitialized iter_%s as arg #%d\n", name, regno);
			return -EINVAL;
		}
		for (int i = 0; i < nr_slots * BPF_REG_SIZE; i += BPF_REG_SIZE) {
			err = check_mem_access(env, insn_idx, (u32)regno, i, BPF_DW, BPF_WRITE, -1, false, false);
			if (err)
				return err;
		}
		// The index is computed again because the first attempt may have returned -ERANGE before
		// the writes grew the stack.
		spi = stack_slot_obj_get_spi(env, reg, "iter", nr_slots);
		if (spi < 0)
			return spi;
		int id = acquire_reference_state(env, insn_idx);
		if (id < 0)
			return id;
		for (int i = 0; i < nr_slots; i++) {
			struct bpf_stack_state *slot = &state->stack[spi - i];
			__mark_reg_known_zero(&slot->spilled_ptr);
			slot->spilled_ptr.type = PTR_TO_STACK;
			slot->spilled_ptr.live |= REG_LIVE_WRITTEN;
			slot->spilled_ptr.iter.btf = meta->btf;
			slot->spilled_ptr.iter.btf_id = btf_id;
			slot->spilled_ptr.iter.state_depth = BPF_ITER_STATE_ACTIVE << 30;
			// Only the first slot gets the reference id. This gives one reference per iterator and
			// marks where it starts.
			slot->spilled_ptr.ref_obj_id = i == 0 ? (u32)id : 0;
			for (int j = 0; j < BPF_REG_SIZE; j++)
				slot->slot_type[j] = STACK_ITER;
			env->scratched_stack_slots |= 1ULL << (spi - i);
		}
		return 0;
	}

	spi = stack_slot_obj_get_spi(env, reg, "iter", nr_slots);
	bool live = spi >= 0;
	for (int i = 0; live && i < nr_slots; i++) {
		const struct bpf_stack_state *slot = &state->stack[spi - i];
		const struct bpf_reg_state *st = &slot->spilled_ptr;
		// The reference id must be in the first slot and nowhere else. A pointer to the second
		// slot of an iterator in slots 3 and 2 finds 0 at i = 0 and is refused.
		if (st->iter.btf != meta->btf || st->iter.btf_id != btf_id || (i == 0) != (st->ref_obj_id != 0))
			live = false;
		for (int j = 0; j < BPF_REG_SIZE; j++)
			if (slot->slot_type[j] != STACK_ITER)
				live = false;
	}
	if (!live) {
		verbose(env, "expected an initialized iter_%s as arg #%d\n", name, regno);
		return -EINVAL;
	}
	for (int i = 0; i < nr_slots; i++) {
		struct bpf_reg_state *st = &state->stack[spi - i].spilled_ptr;
		// Reads are recorded before the destroy branch below puts its written mark on the same
		// slots.
		err = mark_reg_read(env, st, st->parent, REG_LIVE_READ64);
		if (err)
			return err;
	}
	meta->iter.spi = (u8)spi;
	meta->iter.frameno = (u8)reg->frameno;
	meta->ref_obj_id = state->stack[spi].spilled_ptr.ref_obj_id;
	if (meta->kfunc_flags & KF_ITER_DESTROY) {
		// The id is taken from the slot before the loop below wipes it.
		WARN_ON_ONCE(release_reference(env, (int)state->stack[spi].spilled_ptr.ref_obj_id));
		for (int i = 0; i < nr_slots; i++) {
			struct bpf_stack_state *slot = &state->stack[spi - i];
			__mark_reg_not_init(env, &slot->spilled_ptr);
			slot->spilled_ptr.live |= REG_LIVE_WRITTEN;
			for (int j = 0; j < BPF_REG_SIZE; j++)
				slot->slot_type[j] = STACK_INVALID;
			env->scratched_stack_slots |= 1ULL << (spi - i);
		}
	}
	return 0;
}
