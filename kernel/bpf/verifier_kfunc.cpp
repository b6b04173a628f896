/*
 * Calls of kernel functions by type id: their registration at load, the
 * type object an offset names, the call's metadata and its check. A call
 * needs the kernel's own type information, JIT support for such calls
 * and a symbol-address lookup; this system has none of the three, so
 * every program with such a call stops at its registration, and the rest
 * keeps the shapes the other passes expect.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/bpf_trampoline.h>
#include <zelvo/bsearch.h>
#include <zelvo/btf.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/module_ref.h>
#include <zelvo/slab.h>
#include <zelvo/sort.h>
#include <zelvo/string.h>

// Resolves kernel function calls in two stages that share sorted tables attached to the program's
// aux. add_kfunc_call registers an id and offset pair: it picks the type object, validates the
// prototype and files a descriptor, while module type objects are cached by offset. Later
// check_kfunc_call looks the same pair up through fetch_kfunc_meta, checks the argument registers
// against the prototype and rewrites the register state for the return value. Registration has to
// come first, because a lookup with a positive offset fails while the module table is not
// allocated.
#define verbose bpf_verifier_log_write

// Arguments a kernel function takes in registers R1 to R5.
#define MAX_KFUNC_ARGS 5
// Structs of scalars nest at most this deep.
#define MAX_SCALAR_STRUCT_DEPTH 3

namespace {

bool is_kfunc_call(const struct bpf_insn *insn)
{
	// The whole opcode byte is compared, so a call in the 32-bit jump class does not match. The
	// source register field serves as a tag here and names no register that is read.
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg() == BPF_PSEUDO_KFUNC_CALL;
}

// No symbol table is kept: no kernel function has an address to call.
unsigned long kfunc_addr_by_name(const char *) { return 0; }

// Binary search by id and then offset. The table must exist and be sorted with
// kfunc_desc_cmp_by_id_off; with no descriptors in it the result is null.
const struct bpf_kfunc_desc *find_kfunc_desc(const struct bpf_prog *prog, u32 func_id, u16 offset)
{
	auto *tab = (const struct bpf_kfunc_desc_tab *)prog->aux->kfunc_tab;
	struct bpf_kfunc_desc key = {};
	key.func_id = func_id;
	key.offset = offset;
	return (const struct bpf_kfunc_desc *)bsearch(&key, tab->descs, tab->nr_descs, sizeof(tab->descs[0]),
						      kfunc_desc_cmp_by_id_off);
}

// Returns a module's type object, from the cache when this offset was seen before, otherwise
// through the program's fd array. References taken on the way are given back on failure, and the
// table is changed only after the last check has passed.
struct btf *__find_kfunc_desc_btf(struct bpf_verifier_env *env, s16 offset)
{
	auto *tab = (struct bpf_kfunc_btf_tab *)env->prog->aux->kfunc_btf_tab;
	if (!tab)
		return (struct btf *)ERR_PTR(-EFAULT);
	struct bpf_kfunc_btf key = {};
	key.offset = (u16)offset;
	auto *b = (struct bpf_kfunc_btf *)bsearch(&key, tab->descs, tab->nr_descs, sizeof(tab->descs[0]),
						  kfunc_btf_cmp_by_off);
	if (b)
		return b->btf;
	// Tested after a cache miss, so a full table still serves the offsets it holds. It must
	// precede the append below, which would otherwise write past descs.
	if (tab->nr_descs == MAX_KFUNC_BTFS) {
		verbose(env, "too many different module BTFs\n");
		return (struct btf *)ERR_PTR(-E2BIG);
	}
	if (bpfptr_is_null(env->fd_array)) {
		verbose(env, "kfunc offset > 0 without fd_array is invalid\n");
		return (struct btf *)ERR_PTR(-EPROTO);
	}
	// The offset is an index, not a byte distance: offset 3 reads the entry at 3 * sizeof(word).
	// Negative values must be refused by the caller, since the cast to size_t would make them
	// huge.
	bpf_be32 word;
	if (copy_from_bpfptr_offset(&word, env->fd_array, (size_t)offset * sizeof(word), sizeof(word)))
		return (struct btf *)ERR_PTR(-EFAULT);
	struct btf *btf = btf_get_by_fd((s32)(u32)word);
	if (IS_ERR(btf)) {
		verbose(env, "invalid module BTF fd specified\n");
		return btf;
	}
	if (!btf_is_module(btf)) {
		verbose(env, "BTF fd for kfunc is not a module BTF\n");
		btf_put(btf);
		return (struct btf *)ERR_PTR(-EINVAL);
	}
	// The module is pinned along with its type object; if that fails, the type object's reference
	// goes back first.
	struct module *mod = btf_try_get_module(btf);
	if (!mod) {
		btf_put(btf);
		return (struct btf *)ERR_PTR(-ENXIO);
	}
	// From here the table holds both references, so nothing below drops them.
	b = &tab->descs[tab->nr_descs++];
	b->btf = btf;
	b->module = mod;
	b->offset = (u16)offset;
	// The new entry sits at the end and bsearch needs order by offset. Sorting can move entries,
	// so b may then point at a different one; that is why the local btf is returned.
	sort(tab->descs, tab->nr_descs, sizeof(tab->descs[0]), kfunc_btf_cmp_by_off, nullptr);
	return btf;
}

} // namespace

// Order of the table find_kfunc_desc searches: id first, offset for ties. For ids 7 and 9 the
// unsigned difference converts to -2, so 7 sorts first.
int kfunc_desc_cmp_by_id_off(const void *a, const void *b)
{
	auto *d0 = (const struct bpf_kfunc_desc *)a, *d1 = (const struct bpf_kfunc_desc *)b;
	// Ids stay below 2^20 and offsets below 2^16: the differences order them.
	if (d0->func_id != d1->func_id)
		return (int)(d0->func_id - d1->func_id);
	return (int)d0->offset - (int)d1->offset;
}

// Orders by call immediate, then by offset. For 2147483647 against -1 the difference would be
// 2147483648, which no int holds; the comparison returns 1.
int kfunc_desc_cmp_by_imm_off(const void *a, const void *b)
{
	auto *d0 = (const struct bpf_kfunc_desc *)a, *d1 = (const struct bpf_kfunc_desc *)b;
	// Immediates span the whole s32 range: a difference could overflow.
	if (d0->imm != d1->imm)
		return d0->imm < d1->imm ? -1 : 1;
	if (d0->offset != d1->offset)
		return d0->offset < d1->offset ? -1 : 1;
	return 0;
}

int kfunc_btf_cmp_by_off(const void *a, const void *b)
{
	return (int)((const struct bpf_kfunc_btf *)a)->offset - (int)((const struct bpf_kfunc_btf *)b)->offset;
}

// The ids must be sorted in the order btf_id_cmp_func defines, or a present id can be missed. An
// empty set contains nothing.
bool btf_id_set_contains(const struct btf_id_set *set, u32 id)
{
	return bsearch(&id, set->ids, set->cnt, sizeof(u32), btf_id_cmp_func) != nullptr;
}

// Offset 0 stands for the kernel's own type object, a positive one for a module's. A missing
// kernel object becomes -ENOENT instead of null, because callers test the result with IS_ERR
// alone.
struct btf *find_kfunc_desc_btf(struct bpf_verifier_env *env, s16 offset)
{
	if (offset) {
		if (offset < 0) {
			verbose(env, "negative offset disallowed for kernel module function call\n");
			return (struct btf *)ERR_PTR(-EINVAL);
		}
		return __find_kfunc_desc_btf(env, offset);
	}
	struct btf *btf = bpf_get_kernel_btf();
	return btf ? btf : (struct btf *)ERR_PTR(-ENOENT);
}

// Registers one pair; a repeated pair returns 0 and adds nothing. Tables are created on first use
// and stay attached to aux when a later step fails, so the error paths here free nothing.
int add_kfunc_call(struct bpf_verifier_env *env, u32 func_id, s16 offset)
{
	struct bpf_prog_aux *aux = env->prog->aux;
	auto *tab = (struct bpf_kfunc_desc_tab *)aux->kfunc_tab;

	// A table is attached only after the three support checks pass, so its presence means they
	// need not run again for this program.
	if (!tab) {
		if (!bpf_get_kernel_btf()) {
			verbose(env, "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF\n");
			return -ENOTSUPP;
		}
		if (!(env->prog->flags & bpf_prog::jit_requested)) {
			verbose(env, "JIT is required for calling kernel function\n");
			return -ENOTSUPP;
		}
		if (!bpf_jit_supports_kfunc_call()) {
			verbose(env, "JIT does not support calling kernel function\n");
			return -ENOTSUPP;
		}
		tab = (struct bpf_kfunc_desc_tab *)kzalloc(sizeof(*tab), GFP_KERNEL);
		if (!tab)
			return -ENOMEM;
		aux->kfunc_tab = tab;
	}
	// Left to the fix-up pass, which refuses it unless dead-code removal dropped it.
	if (!func_id && !offset)
		return 0;
	// Must exist before the lookup below, which answers -EFAULT without it. Calls with offset 0 do
	// not use it.
	if (offset && !aux->kfunc_btf_tab) {
		aux->kfunc_btf_tab = (struct bpf_kfunc_btf_tab *)kzalloc(sizeof(struct bpf_kfunc_btf_tab), GFP_KERNEL);
		if (!aux->kfunc_btf_tab)
			return -ENOMEM;
	}
	struct btf *desc_btf = find_kfunc_desc_btf(env, offset);
	if (IS_ERR(desc_btf)) {
		verbose(env, "failed to find BTF for kernel function\n");
		return (int)PTR_ERR(desc_btf);
	}
	// Many instructions may call the same function; one descriptor per pair is enough and saves
	// the limited room in descs.
	if (find_kfunc_desc(env->prog, func_id, (u16)offset))
		return 0;
	if (tab->nr_descs == MAX_KFUNC_DESCS) {
		verbose(env, "too many different kernel function calls\n");
		return -E2BIG;
	}
	// The id comes from the program and may name any type. It must be a function, and only then is
	// func->type followed to what must be a prototype.
	const struct btf_type *func = btf_type_by_id(desc_btf, func_id);
	if (!func || !btf_type_is_func(func)) {
		verbose(env, "kernel btf_id %u is not a function\n", func_id);
		return -EINVAL;
	}
	const struct btf_type *func_proto = btf_type_by_id(desc_btf, func->type);
	if (!func_proto || !btf_type_is_func_proto(func_proto)) {
		verbose(env, "kernel function btf_id %u does not have a valid func_proto\n", func_id);
		return -EINVAL;
	}
	const char *func_name = btf_name_by_offset(desc_btf, func->name_off);
	unsigned long addr = kfunc_addr_by_name(func_name);
	if (!addr) {
		verbose(env, "cannot find address for kernel function %s\n", func_name);
		return -EINVAL;
	}
	// The limit was tested above, so the index lies inside descs.
	struct bpf_kfunc_desc *desc = &tab->descs[tab->nr_descs++];
	desc->func_id = func_id;
	// The distance from __bpf_call_base, cut to the 32 bits an instruction's immediate has. A
	// function 0x1000 bytes above the base gets 4096; addr keeps the full address.
	desc->imm = (s32)(addr - (unsigned long)__bpf_call_base);
	desc->offset = (u16)offset;
	desc->addr = addr;
	// The prototype's layout goes into func_model. On success the table is sorted again, since the
	// entry was appended and find_kfunc_desc searches by halves.
	int err = btf_distill_func_proto(&env->log, desc_btf, func_proto, func_name, &desc->func_model);
	if (!err)
		sort(tab->descs, tab->nr_descs, sizeof(tab->descs[0]), kfunc_desc_cmp_by_id_off, nullptr);
	return err;
}

// Collects what the check needs about the callee. meta is filled only on success, while the name
// is cleared first and set as soon as it is known, so that a caller can still print it after
// -EACCES.
int fetch_kfunc_meta(struct bpf_verifier_env *env, const struct bpf_insn *insn, struct bpf_kfunc_call_arg_meta *meta,
		     const char **kfunc_name)
{
	if (kfunc_name)
		*kfunc_name = nullptr;
	if (!insn->imm)
		return -EINVAL;
	struct btf *desc_btf = find_kfunc_desc_btf(env, insn->off);
	if (IS_ERR(desc_btf))
		return (int)PTR_ERR(desc_btf);
	u32 func_id = (u32)insn->imm;
	const struct btf_type *func = btf_type_by_id(desc_btf, func_id);
	if (!func)
		return -EINVAL;
	const char *func_name = btf_name_by_offset(desc_btf, func->name_off);
	if (kfunc_name)
		*kfunc_name = func_name;
	const struct btf_type *func_proto = btf_type_by_id(desc_btf, func->type);
	// A null pointer means this program may not call the function. That differs from a pointer to
	// flags of value 0, which is allowed and merely has no special rules.
	const u32 *kfunc_flags = btf_kfunc_id_set_contains(desc_btf, func_id, env->prog);
	if (!kfunc_flags)
		return -EACCES;
	memset(meta, 0, sizeof(*meta));
	meta->btf = desc_btf;
	meta->func_id = func_id;
	meta->kfunc_flags = *kfunc_flags;
	meta->func_proto = func_proto;
	meta->func_name = func_name;
	return 0;
}

// data carries the verifier environment through an untyped argument. Null says the instruction is
// no such call; a failed lookup yields a fixed error text instead.
const char *disasm_kfunc_name(void *data, const struct bpf_insn *insn)
{
	if (!is_kfunc_call(insn))
		return nullptr;
	auto *env = (struct bpf_verifier_env *)data;
	struct btf *desc_btf = find_kfunc_desc_btf(env, insn->off);
	if (IS_ERR(desc_btf))
		return "<error>";
	const struct btf_type *func = btf_type_by_id(desc_btf, (u32)insn->imm);
	return func ? btf_name_by_offset(desc_btf, func->name_off) : "<error>";
}

// ---- Parameter names and types ----

bool __kfunc_param_match_suffix(const struct btf *btf, const struct btf_param *arg, const char *suffix)
{
	const char *name = btf_name_by_offset(btf, arg->name_off);
	if (!name)
		return false;
	size_t len = strlen(name), suffix_len = strlen(suffix);
	if (!len || len < suffix_len)
		return false;
	// For the name buf__sz and the suffix __sz the lengths are 7 and 4, so the comparison starts
	// at index 3. A name ending in __szk does not match __sz, hence callers ask for both.
	return !strncmp(name + len - suffix_len, suffix, suffix_len);
}

// An exact match of the whole name; the parameter's type is not examined, and an unnamed parameter
// matches nothing.
bool is_kfunc_arg_scalar_with_name(const struct btf *btf, const struct btf_param *arg, const char *name)
{
	const char *param_name = btf_name_by_offset(btf, arg->name_off);
	if (!param_name || !*param_name)
		return false;
	return !strcmp(param_name, name);
}

static bool btf_type_is_scalar_kind(const struct btf_type *t) { return btf_type_is_int(t) || btf_type_is_enum(t); }

// Both the declared type, with modifiers peeled off, and the register's present content must be
// scalar before the name counts.
bool is_kfunc_arg_const_mem_size(const struct btf *btf, const struct btf_param *arg, const struct bpf_reg_state *reg)
{
	const struct btf_type *t = btf_type_skip_modifiers(btf, arg->type, nullptr);
	if (!t || !btf_type_is_scalar_kind(t) || reg->type != SCALAR_VALUE)
		return false;
	return __kfunc_param_match_suffix(btf, arg, "__szk");
}

// Accepts structs built of scalars, arrays of scalars and nested structs of the same; one without
// members passes. rec is the depth of t: starting from 0, structs at depths 1 to 3 are accepted
// and one at depth 4 is refused, which also bounds the recursion.
bool __btf_type_is_scalar_struct(struct bpf_verifier_env *env, const struct btf *btf, const struct btf_type *t, int rec)
{
	if (!btf_type_is_struct(t))
		return false;
	const struct btf_member *member = btf_type_member(t);
	for (u16 i = 0; i < btf_type_vlen(t); i++, member++) {
		const struct btf_type *member_type = btf_type_skip_modifiers(btf, member->type, nullptr);
		if (!member_type)
			return false;
		if (btf_type_is_struct(member_type)) {
			if (rec >= MAX_SCALAR_STRUCT_DEPTH) {
				verbose(env, "max struct nesting depth exceeded\n");
				return false;
			}
			if (!__btf_type_is_scalar_struct(env, btf, member_type, rec + 1))
				return false;
			continue;
		}
		// The length is irrelevant, but an element that is itself an array or a struct makes the
		// answer false.
		if (btf_type_is_array(member_type)) {
			const struct btf_array *array = btf_type_array(member_type);
			member_type = btf_type_skip_modifiers(btf, array->type, nullptr);
			if (!member_type || !btf_type_is_scalar_kind(member_type))
				return false;
			continue;
		}
		if (!btf_type_is_scalar_kind(member_type))
			return false;
	}
	return true;
}

// ---- The call check ----

namespace {

/*
 * The arguments by their prototype. Only kinds that need no kernel type
 * can occur without the kernel's own information: scalars, the context,
 * memory with its size, and memory of scalars; every other pointer kind
 * is refused as unsupported.
 */
int check_kfunc_args(struct bpf_verifier_env *env, struct bpf_kfunc_call_arg_meta *meta)
{
	const struct btf *btf = meta->btf;
	const struct btf_param *args = btf_params(meta->func_proto);
	u32 nargs = btf_type_vlen(meta->func_proto);
	struct bpf_reg_state *regs = cur_regs(env);
	bool const_seen = false;

	// Argument i sits in register i + 1; a sixth would be taken from R6, which carries no
	// argument.
	if (nargs > MAX_KFUNC_ARGS) {
		verbose(env, "Function %s has %d > %d args\n", meta->func_name, nargs, MAX_KFUNC_ARGS);
		return -EINVAL;
	}
	for (u32 i = 0; i < nargs; i++) {
		u32 regno = i + 1;
		struct bpf_reg_state *reg = &regs[regno];
		// Skipped before its type is resolved: whatever the register holds is accepted.
		if (__kfunc_param_match_suffix(btf, &args[i], "__ign"))
			continue;
		const struct btf_type *t = btf_type_skip_modifiers(btf, args[i].type, nullptr);
		if (btf_type_is_scalar_kind(t)) {
			if (reg->type != SCALAR_VALUE) {
				verbose(env, "R%d is not a scalar\n", regno);
				return -EINVAL;
			}
			// Such a value must be known while verifying, with no unknown bit in var_off, and one
			// call may have a single argument of this kind.
			if (__kfunc_param_match_suffix(btf, &args[i], "__k")) {
				if (const_seen) {
					verbose(env, "verifier internal error: only one constant argument permitted\n");
					return -EFAULT;
				}
				if (!tnum_is_const(reg->var_off)) {
					verbose(env, "R%d must be a known constant\n", regno);
					return -EINVAL;
				}
				const_seen = true;
			}
			continue;
		}
		if (!btf_type_is_ptr(t)) {
			verbose(env, "Unrecognized arg#%d type %s\n", i, btf_type_str(t));
			return -EINVAL;
		}
		// These flags demand a pointer that cannot be null. A literal null is tracked as scalar 0,
		// so scalars are refused along with pointers not yet tested for null.
		if ((meta->kfunc_flags & (KF_TRUSTED_ARGS | KF_RELEASE | KF_RCU)) &&
		    (reg->type == SCALAR_VALUE || type_may_be_null(reg->type))) {
			verbose(env, "Possibly NULL pointer passed to trusted arg%d\n", i);
			return -EACCES;
		}
		u32 ref_id;
		const struct btf_type *ref_t = btf_type_skip_modifiers(btf, t->type, &ref_id);
		const char *ref_tname = btf_name_by_offset(btf, ref_t->name_off);
		// Recognised by what the register holds, not by the declared type. The pointer must be
		// unmodified, with neither a fixed nor a variable offset.
		if (base_type(reg->type) == PTR_TO_CTX) {
			int err = check_ptr_off_reg(env, reg, (int)regno);
			if (err)
				return err;
			continue;
		}
		// Memory whose size is the next argument.
		if (i + 1 < nargs && (__kfunc_param_match_suffix(btf, &args[i + 1], "__sz") ||
				      __kfunc_param_match_suffix(btf, &args[i + 1], "__szk"))) {
			int err = check_kfunc_mem_size_reg(env, &regs[regno + 1], regno + 1);
			if (err < 0) {
				verbose(env, "arg#%d arg#%d memory, len pair leads to invalid memory access\n", i, i + 1);
				return err;
			}
			// The size was checked together with its pointer; without this step the loop would
			// visit it again as a separate argument.
			i++;
			continue;
		}
		// With no size argument, the declared target type decides how many bytes must be
		// accessible. Pointer members are excluded because a program could fill them with any
		// value.
		if (!btf_type_is_scalar_kind(ref_t) && !__btf_type_is_scalar_struct(env, btf, ref_t, 0)) {
			verbose(env, "arg#%d pointer type %s %s must point to %sscalar, or struct with scalar\n", i,
				btf_type_str(ref_t), ref_tname, "");
			return -EINVAL;
		}
		u32 type_size;
		if (IS_ERR(btf_resolve_size(btf, ref_t, &type_size))) {
			verbose(env, "kernel function %s args#%d pointer type %s %s is not supported\n", meta->func_name, i,
				btf_type_str(ref_t), ref_tname);
			return -EINVAL;
		}
		int err = check_mem_reg(env, reg, regno, type_size);
		if (err < 0)
			return err;
	}
	return 0;
}

} // namespace

int check_kfunc_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx_p)
{
	struct bpf_kfunc_call_arg_meta meta;
	const char *func_name;

	// Id 0 passes registration when the offset is 0 as well. There is no callee to model, so the
	// registers stay as they are.
	if (!insn->imm)
		return 0;
	int err = fetch_kfunc_meta(env, insn, &meta, &func_name);
	if (err == -EACCES && func_name)
		verbose(env, "calling kernel function %s is not allowed\n", func_name);
	if (err)
		return err;
	env->insn_aux_data[*insn_idx_p].is_iter_next = meta.kfunc_flags & KF_ITER_NEXT;
	if ((meta.kfunc_flags & KF_DESTRUCTIVE) && !capable(CAP_SYS_BOOT)) {
		verbose(env, "destructive kfunc calls require CAP_SYS_BOOT capability\n");
		return -EACCES;
	}
	if ((meta.kfunc_flags & KF_SLEEPABLE) && !env->prog->aux->sleepable) {
		verbose(env, "program must be sleepable to call sleepable kfunc %s\n", func_name);
		return -EACCES;
	}
	err = check_kfunc_args(env, &meta);
	if (err < 0)
		return err;
	struct bpf_reg_state *regs = cur_regs(env);
	// Must follow the argument check, because it wipes the tracked state of the argument
	// registers. It also covers R0, so the result is typed afterwards.
	clear_caller_saved_regs(env, regs);
	const struct btf_type *t = btf_type_skip_modifiers(meta.btf, meta.func_proto->type, nullptr);
	// A scalar result may be any value and a pointer result is refused. Anything else, such as a
	// function returning nothing, leaves R0 as the clearing left it.
	if (btf_type_is_scalar_kind(t)) {
		mark_reg_unknown(env, regs, BPF_REG_0);
	} else if (t && btf_type_is_ptr(t)) {
		const struct btf_type *ptr_type = btf_type_skip_modifiers(meta.btf, t->type, nullptr);
		verbose(env, "kernel function %s returns pointer type %s %s is not supported\n", func_name,
			btf_type_str(ptr_type), btf_name_by_offset(meta.btf, ptr_type->name_off));
		return -EINVAL;
	}
	return 0;
}
