/*
 * Calls of helper functions: each argument register is held to the
 * helper's prototype, maps and helpers are matched both ways, and R0 is
 * modelled from the prototype's return type.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/bpf_insn_printer.h>
#include <zelvo/btf.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/filter.h>
#include <zelvo/string.h>

// Checks one helper call and moves the register state to what holds after it. check_helper_call
// drives: it fetches the prototype, has check_func_arg judge R1 to R5 in order, records facts
// about the instruction in insn_aux_data, releases references, clobbers the caller-saved registers
// and then builds R0. The arguments inform each other and the later steps through one
// bpf_call_arg_meta, zeroed per call, so a map argument has to come before the key or value
// measured by it. Whatever is needed from the argument registers has to be read before the
// clobbering. A failing check returns a negative errno and ends the walk.
#define verbose bpf_verifier_log_write

/* Helper ids this check tells apart. */
enum {
	// These are compared with insn->imm, so each value has to equal the id that programs encode in
	// the call. The gaps are helpers that need no special case here.
	FN_map_lookup_elem = 1,
	FN_map_update_elem = 2,
	FN_map_delete_elem = 3,
	FN_get_smp_processor_id = 8,
	FN_tail_call = 12,
	FN_perf_event_read = 22,
	FN_perf_event_output = 25,
	FN_get_stackid = 27,
	FN_skb_under_cgroup = 33,
	FN_current_task_under_cgroup = 37,
	FN_probe_read_str = 45,
	FN_redirect_map = 51,
	FN_sk_redirect_map = 52,
	FN_sock_map_update = 53,
	FN_perf_event_read_value = 55,
	FN_msg_redirect_map = 60,
	FN_get_stack = 67,
	FN_sock_hash_update = 70,
	FN_msg_redirect_hash = 71,
	FN_sk_redirect_hash = 72,
	FN_get_local_storage = 81,
	FN_sk_select_reuseport = 82,
	FN_sk_lookup_tcp = 84,
	FN_sk_lookup_udp = 85,
	FN_sk_release = 86,
	FN_map_push_elem = 87,
	FN_map_pop_elem = 88,
	FN_map_peek_elem = 89,
	FN_spin_lock = 93,
	FN_spin_unlock = 94,
	FN_sk_fullsock = 95,
	FN_tcp_sock = 96,
	FN_skc_lookup_tcp = 99,
	FN_sk_storage_get = 107,
	FN_sk_storage_delete = 108,
	FN_skb_output = 111,
	FN_probe_read_user_str = 114,
	FN_probe_read_kernel_str = 115,
	FN_xdp_output = 121,
	FN_ringbuf_output = 130,
	FN_ringbuf_reserve = 131,
	FN_ringbuf_query = 134,
	FN_skc_to_tcp6_sock = 136,
	FN_skc_to_tcp_sock = 137,
	FN_skc_to_tcp_timewait_sock = 138,
	FN_skc_to_tcp_request_sock = 139,
	FN_skc_to_udp6_sock = 140,
	FN_get_task_stack = 141,
	FN_inode_storage_get = 145,
	FN_inode_storage_delete = 146,
	FN_task_storage_get = 156,
	FN_task_storage_delete = 157,
	FN_for_each_map_elem = 164,
	FN_snprintf = 165,
	FN_timer_set_callback = 170,
	FN_get_func_ip = 173,
	FN_find_vma = 180,
	FN_loop = 181,
	FN_set_retval = 187,
	FN_kptr_xchg = 194,
	FN_map_lookup_percpu_elem = 195,
	FN_skc_to_mptcp_sock = 196,
	FN_dynptr_from_mem = 197,
	FN_ringbuf_reserve_dynptr = 198,
	FN_ringbuf_submit_dynptr = 199,
	FN_ringbuf_discard_dynptr = 200,
	FN_dynptr_write = 202,
	FN_dynptr_data = 203,
	FN_user_ringbuf_drain = 209,
	FN_cgrp_storage_get = 210,
	FN_cgrp_storage_delete = 211,
};

// Map types as found in map->map_type, and the numbers shown by the "cannot pass map_type"
// message. A type not listed here falls to the default branch of the first switch in
// check_map_func_compatibility.
enum {
	MAP_HASH = 1,
	MAP_ARRAY = 2,
	MAP_PROG_ARRAY = 3,
	MAP_PERF_EVENT_ARRAY = 4,
	MAP_PERCPU_HASH = 5,
	MAP_PERCPU_ARRAY = 6,
	MAP_STACK_TRACE = 7,
	MAP_CGROUP_ARRAY = 8,
	MAP_LRU_PERCPU_HASH = 10,
	MAP_ARRAY_OF_MAPS = 12,
	MAP_HASH_OF_MAPS = 13,
	MAP_DEVMAP = 14,
	MAP_SOCKMAP = 15,
	MAP_CPUMAP = 16,
	MAP_XSKMAP = 17,
	MAP_SOCKHASH = 18,
	MAP_CGROUP_STORAGE = 19,
	MAP_REUSEPORT_SOCKARRAY = 20,
	MAP_PERCPU_CGROUP_STORAGE = 21,
	MAP_QUEUE = 22,
	MAP_STACK = 23,
	MAP_SK_STORAGE = 24,
	MAP_DEVMAP_HASH = 25,
	MAP_RINGBUF = 27,
	MAP_INODE_STORAGE = 28,
	MAP_TASK_STORAGE = 29,
	MAP_BLOOM_FILTER = 30,
	MAP_USER_RINGBUF = 31,
	MAP_CGRP_STORAGE = 32,
};

// Program types, compared mainly with the result of resolve_prog_type: they decide who may update
// a socket map and who may call get_func_ip. PROG_EXT is tested only to swap an extension for its
// target.
enum {
	PROG_SOCKET_FILTER = 1,
	PROG_KPROBE = 2,
	PROG_SCHED_CLS = 3,
	PROG_SCHED_ACT = 4,
	PROG_XDP = 6,
	PROG_SOCK_OPS = 13,
	PROG_SK_REUSEPORT = 21,
	PROG_FLOW_DISSECTOR = 22,
	PROG_TRACING = 26,
	PROG_EXT = 28,
	PROG_LSM = 29,
	PROG_SK_LOOKUP = 30,
};

// Attach types, compared with expected_attach_type. The iterator type lets a tracing program
// update socket maps; the fentry, fexit and modify-return types are the ones get_func_ip accepts
// from a tracing program.
#define ATTACH_TRACE_ITER 28
#define ATTACH_LSM_CGROUP 43
#define ATTACH_TRACE_FENTRY 24
#define ATTACH_TRACE_FEXIT 25
#define ATTACH_MODIFY_RETURN 26
// R0 to R5: the result and the five arguments, which a call does not preserve. R6 to R9 and the
// frame pointer keep their state across a helper call.
#define CALLER_SAVED_REGS 6
// Negated, this is the lower bound given to R0 for helpers that return a length or an errno, so a
// failure lies between -4095 and -1.
#define BPF_MAX_ERRNO 4095

/* Processor ids a program may see: this system runs on one. */
static constexpr u32 nr_cpu_ids_seen = 1;

/* The kernel's socket type ids: without its type information, none. */
static u32 btf_sock_ids_none[1];

// An extension program replaces a function of its target, so rules that go by program type have to
// use the target's type. Without a dst_prog the type stays PROG_EXT.
static u32 resolve_prog_type(const struct bpf_prog *prog)
{
	if (prog->type == PROG_EXT && prog->aux->dst_prog)
		return prog->aux->dst_prog->type;
	return prog->type;
}

// True only for a scalar whose bits are all known to be 0. A pointer that may be null does not
// count: it fails the SCALAR_VALUE test.
static bool register_is_null(const struct bpf_reg_state *reg)
{
	return reg->type == SCALAR_VALUE && tnum_equals_const(reg->var_off, 0);
}

// ARG_CONST_ALLOC_SIZE_OR_ZERO is not counted, since it sizes the memory returned in R0 and not a
// buffer passed in the argument before it.
static bool arg_type_is_mem_size(u32 type)
{
	return type == ARG_CONST_SIZE || type == ARG_CONST_SIZE_OR_ZERO;
}

// Memory that the helper fills, so the program may pass it uninitialized.
static bool arg_type_is_raw_mem(u32 type)
{
	return base_type(type) == ARG_PTR_TO_MEM && (type & MEM_UNINIT);
}

static bool arg_type_is_release(u32 type) { return type & OBJ_RELEASE; }

static bool arg_type_is_dynptr(u32 type) { return base_type(type) == ARG_PTR_TO_DYNPTR; }

/* Prototype sanity: the argument list must make sense before any register is judged. */
static bool check_raw_mode_ok(const struct bpf_func_proto *fn)
{
	// At most one, because bpf_call_arg_meta has a single regno and access_size for the buffer
	// whose bytes check_helper_call marks as written afterwards.
	int count = 0;
	for (int i = 0; i < 5; i++)
		count += arg_type_is_raw_mem(fn->arg_type[i]);
	return count <= 1;
}

// Buffers and sizes come as neighbours: a plain memory argument is followed by its size, while a
// fixed-size one has a nonzero arg_size and no size after it. So memory then ARG_CONST_SIZE
// passes, but memory then ARG_ANYTHING fails, and so does a context then ARG_CONST_SIZE.
static bool check_arg_pair_ok(const struct bpf_func_proto *fn)
{
	// A size in R1 has no buffer before it. Refusing it here also keeps check_func_arg from
	// reading fn->arg_type at index -1.
	if (arg_type_is_mem_size(fn->arg1_type))
		return false;
	for (int i = 0; i < 5; i++) {
		u32 type = fn->arg_type[i];
		// The bound stops the look-ahead at R5. A plain memory argument in R5 therefore counts as
		// having no size and is refused.
		bool next_is_size = i + 1 < 5 && arg_type_is_mem_size(fn->arg_type[i + 1]);
		if (base_type(type) != ARG_PTR_TO_MEM) {
			if (next_is_size)
				return false;
			continue;
		}
		if (type & MEM_FIXED_SIZE) {
			if (!fn->arg_size[i] || next_is_size)
				return false;
		} else if (!next_is_size) {
			return false;
		}
	}
	return true;
}

// Checks that expected type ids are supplied where the argument type calls for them. The first
// typed pointer or spin lock argument decides the result.
static bool check_btf_id_ok(const struct bpf_func_proto *fn)
{
	for (int i = 0; i < 5; i++) {
		u32 type = fn->arg_type[i];
		if (base_type(type) == ARG_PTR_TO_BTF_ID)
			return fn->arg_btf_id[i] != nullptr;
		// A spin lock prototype carries the poison value instead of a real id. check_reg_type
		// turns the same poison away before it would read an id through it.
		if (base_type(type) == ARG_PTR_TO_SPIN_LOCK)
			return fn->arg_btf_id[i] == (u32 *)BPF_PTR_POISON;
		if (fn->arg_btf_id[i] && !(base_type(type) == ARG_PTR_TO_MEM && (type & MEM_FIXED_SIZE)))
			return false;
	}
	return true;
}

/* Register types an argument type accepts, in the order a mismatch lists them. */
struct bpf_reg_types {
	// These are complete types with their flags, because check_reg_type compares for equality: a
	// register with a flag that is neither listed nor masked off beforehand is refused.
	u32 types[10];
	// Entries in use. It must be at least 1, since the mismatch message prints entry cnt - 1
	// separately.
	u32 cnt;
	// Expected ids to fall back on when the prototype names none for a typed pointer. Null means
	// the prototype has to supply them.
	u32 *btf_id;
};

static const struct bpf_reg_types sock_types = {
	{PTR_TO_SOCK_COMMON, PTR_TO_SOCKET, PTR_TO_TCP_SOCK, PTR_TO_XDP_SOCK}, 4, nullptr};
// The four socket types plus typed pointers. When the prototype names no id, a typed pointer is
// compared with btf_sock_ids_none, whose id never matches, so then only the socket types get
// through.
static const struct bpf_reg_types btf_id_sock_common_types = {
	{PTR_TO_SOCK_COMMON, PTR_TO_SOCKET, PTR_TO_TCP_SOCK, PTR_TO_XDP_SOCK, PTR_TO_BTF_ID,
	 (u32)PTR_TO_BTF_ID | PTR_TRUSTED},
	6,
	btf_sock_ids_none};
// Ring buffer memory needs its own entry because of the exact comparison. The last entry, a
// trusted kernel object, is accepted for ARG_PTR_TO_MEM only when the argument is read-only;
// check_reg_type enforces that.
static const struct bpf_reg_types mem_types = {
	{PTR_TO_STACK, PTR_TO_PACKET, PTR_TO_PACKET_META, PTR_TO_MAP_KEY, PTR_TO_MAP_VALUE, PTR_TO_MEM,
	 (u32)PTR_TO_MEM | MEM_RINGBUF, PTR_TO_BUF, (u32)PTR_TO_BTF_ID | PTR_TRUSTED},
	9,
	nullptr};
// A lock sits either in a map value or in an object the program allocated.
static const struct bpf_reg_types spin_lock_types = {{PTR_TO_MAP_VALUE, (u32)PTR_TO_BTF_ID | MEM_ALLOC}, 2, nullptr};
static const struct bpf_reg_types fullsock_types = {{PTR_TO_SOCKET}, 1, nullptr};
static const struct bpf_reg_types scalar_types = {{SCALAR_VALUE}, 1, nullptr};
static const struct bpf_reg_types context_types = {{PTR_TO_CTX}, 1, nullptr};
static const struct bpf_reg_types ringbuf_mem_types = {{(u32)PTR_TO_MEM | MEM_RINGBUF}, 1, nullptr};
static const struct bpf_reg_types const_map_ptr_types = {{CONST_PTR_TO_MAP}, 1, nullptr};
// The flags say how the object is kept alive. Which object it is gets matched afterwards by type
// id.
static const struct bpf_reg_types btf_ptr_types = {
	{PTR_TO_BTF_ID, (u32)PTR_TO_BTF_ID | PTR_TRUSTED, (u32)PTR_TO_BTF_ID | MEM_RCU}, 3, nullptr};
static const struct bpf_reg_types percpu_btf_ptr_types = {
	{(u32)PTR_TO_BTF_ID | MEM_PERCPU, (u32)PTR_TO_BTF_ID | MEM_PERCPU | PTR_TRUSTED}, 2, nullptr};
static const struct bpf_reg_types func_ptr_types = {{PTR_TO_FUNC}, 1, nullptr};
static const struct bpf_reg_types stack_ptr_types = {{PTR_TO_STACK}, 1, nullptr};
static const struct bpf_reg_types map_value_types = {{PTR_TO_MAP_VALUE}, 1, nullptr};
static const struct bpf_reg_types dynptr_types = {{PTR_TO_STACK, CONST_PTR_TO_DYNPTR}, 2, nullptr};

// Takes the argument type with its flags removed. Null means unsupported, which check_reg_type
// reports as an internal error. ARG_DONTCARE and ARG_ANYTHING do not get this far, since
// check_func_arg returns before asking.
static const struct bpf_reg_types *compatible_reg_types(u32 base)
{
	switch (base) {
	case ARG_CONST_MAP_PTR:
		return &const_map_ptr_types;
	// Keys and values are judged as memory here. Their length comes later, from the map's key_size
	// or value_size.
	case ARG_PTR_TO_MAP_KEY:
	case ARG_PTR_TO_MAP_VALUE:
	case ARG_PTR_TO_MEM:
		return &mem_types;
	case ARG_CONST_SIZE:
	case ARG_CONST_SIZE_OR_ZERO:
	case ARG_CONST_ALLOC_SIZE_OR_ZERO:
		return &scalar_types;
	case ARG_PTR_TO_CTX:
		return &context_types;
	case ARG_PTR_TO_SPIN_LOCK:
		return &spin_lock_types;
	case ARG_PTR_TO_SOCK_COMMON:
		return &sock_types;
	case ARG_PTR_TO_SOCKET:
		return &fullsock_types;
	case ARG_PTR_TO_BTF_ID:
		return &btf_ptr_types;
	case ARG_PTR_TO_RINGBUF_MEM:
		return &ringbuf_mem_types;
	case ARG_PTR_TO_BTF_ID_SOCK_COMMON:
		return &btf_id_sock_common_types;
	case ARG_PTR_TO_PERCPU_BTF_ID:
		return &percpu_btf_ptr_types;
	case ARG_PTR_TO_FUNC:
		return &func_ptr_types;
	case ARG_PTR_TO_STACK:
		return &stack_ptr_types;
	// These have to lie inside a map value, because check_func_arg goes on to use reg->map_ptr for
	// each of them.
	case ARG_PTR_TO_CONST_STR:
	case ARG_PTR_TO_TIMER:
	case ARG_PTR_TO_KPTR:
		return &map_value_types;
	case ARG_PTR_TO_DYNPTR:
		return &dynptr_types;
	default:
		return nullptr;
	}
}

// Gives an empty string instead of null for an unknown type, so the result can go straight to a
// %s.
static const char *btf_type_name_or_empty(const struct btf *btf, u32 id)
{
	const struct btf_type *t = btf ? btf_type_by_id(btf, id) : nullptr;
	return t ? btf_name_by_offset(btf, t->name_off) : "";
}

/*
 * Whether a typed pointer at off is the object the helper expects. Kernel
 * types are needed for every expected id, and this system has none: only
 * an identical type at offset 0 could match.
 */
static bool reg_btf_type_matches(const struct bpf_reg_state *reg, u32 want_id)
{
	// An expected id of 0 stands for no known type and never matches, not even a register whose
	// own btf_id is 0.
	return reg->btf && btf_is_kernel(reg->btf) && reg->btf_id == want_id && want_id && reg->off == 0;
}

// Matches the register against the table for the argument and, for typed pointers, the object's
// type as well. Flags the argument tolerates are masked off a copy, while reg->type stays whole
// for the messages and the null test.
static int check_reg_type(struct bpf_verifier_env *env, u32 regno, u32 arg_type, const u32 *arg_btf_id,
			  struct bpf_call_arg_meta *meta)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	const struct bpf_reg_types *compatible = compatible_reg_types(base_type(arg_type));
	u32 type = reg->type;
	u32 i;

	if (!compatible) {
		verbose(env, "verifier internal error: unsupported arg type %d\n", (int)arg_type);
		return -EFAULT;
	}
	// The tolerance runs one way. A read-only argument takes read-only and writable memory alike;
	// without MEM_RDONLY on the argument the flag stays in type, and read-only memory finds no
	// match.
	if (arg_type & MEM_RDONLY)
		type &= ~MEM_RDONLY;
	// If the argument does not allow null, the flag stays and the match fails, because no table
	// lists a nullable type.
	if (type_may_be_null(arg_type))
		type &= ~PTR_MAYBE_NULL;
	if (base_type(arg_type) == ARG_PTR_TO_MEM)
		type &= ~DYNPTR_TYPE_FLAG_MASK;
	// The exchange takes program-allocated objects as well as kernel ones. Whether the object
	// suits the slot is left to map_kptr_match_type below.
	if (meta->func_id == FN_kptr_xchg)
		type &= ~MEM_ALLOC;

	for (i = 0; i < compatible->cnt; i++)
		if (type == compatible->types[i])
			break;
	if (i == compatible->cnt) {
		// Prints the unmasked type, so the text can show flags that were tolerated and are not the
		// reason for the refusal.
		verbose(env, "R%d type=%s expected=", regno, reg_type_str(env, reg->type));
		for (u32 j = 0; j + 1 < compatible->cnt; j++)
			verbose(env, "%s, ", reg_type_str(env, compatible->types[j]));
		verbose(env, "%s\n", reg_type_str(env, compatible->types[compatible->cnt - 1]));
		return -EACCES;
	}

	// Other pointers carry no object type that would need matching.
	if (base_type(reg->type) != PTR_TO_BTF_ID)
		return 0;

	if (base_type(arg_type) == ARG_PTR_TO_MEM) {
		/* A kernel object handed over as memory is only read. */
		if (!(arg_type & MEM_RDONLY)) {
			verbose(env, "%s() may write into memory pointed by R%d type=%s\n", func_id_name(meta->func_id),
				regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		return 0;
	}

	// Switches on the masked type without the null flag, so a nullable pointer lands in the same
	// case as its non-null form and is sorted out there.
	switch (type & ~(u32)PTR_MAYBE_NULL) {
	case PTR_TO_BTF_ID:
	case (u32)PTR_TO_BTF_ID | PTR_TRUSTED:
	case (u32)PTR_TO_BTF_ID | MEM_RCU:
		// A nullable register got past the table only because the argument allows null. What is
		// left to refuse is a release: the program has to test the pointer before it gives the
		// reference away.
		if (type_may_be_null(reg->type) && (!type_may_be_null(arg_type) || arg_type_is_release(arg_type))) {
			verbose(env, "Possibly NULL pointer passed to helper arg%d\n", regno);
			return -EACCES;
		}
		if (!arg_btf_id) {
			if (!compatible->btf_id) {
				verbose(env, "verifier internal error: missing arg compatible BTF ID\n");
				return -EFAULT;
			}
			arg_btf_id = compatible->btf_id;
		}
		// The expected type comes from the kptr field of the map, which check_func_arg stores in
		// meta when it handles the slot argument. The slot must therefore precede the object in
		// the prototype.
		if (meta->func_id == FN_kptr_xchg) {
			if (map_kptr_match_type(env, meta->kptr_field, reg, regno))
				return -EACCES;
		} else {
			if (arg_btf_id == (const u32 *)BPF_PTR_POISON) {
				verbose(env, "verifier internal error:");
				verbose(env, "R%d has non-overwritten BPF_PTR_POISON type\n", regno);
				return -EACCES;
			}
			if (!reg_btf_type_matches(reg, *arg_btf_id)) {
				verbose(env, "R%d is of type %s but %s is expected\n", regno,
					btf_type_name_or_empty(reg->btf, reg->btf_id), "");
				return -EACCES;
			}
		}
		break;
	// Of the tables above, only spin_lock_types lists program-allocated objects.
	case (u32)PTR_TO_BTF_ID | MEM_ALLOC:
		if (meta->func_id != FN_spin_lock && meta->func_id != FN_spin_unlock && meta->func_id != FN_kptr_xchg) {
			verbose(env, "verifier internal error: unimplemented handling of MEM_ALLOC\n");
			return -EFAULT;
		}
		if (meta->func_id == FN_kptr_xchg && map_kptr_match_type(env, meta->kptr_field, reg, regno))
			return -EACCES;
		break;
	// The id is not compared here. check_func_arg carries it into meta, where it decides the type
	// of the returned pointer.
	case (u32)PTR_TO_BTF_ID | MEM_PERCPU:
	case (u32)PTR_TO_BTF_ID | MEM_PERCPU | PTR_TRUSTED:
		break;
	default:
		verbose(env, "verifier internal error: invalid PTR_TO_BTF_ID register for type match\n");
		return -EFAULT;
	}
	return 0;
}

/* The dynptr an argument of this call names: its record, or none. */
static const struct bpf_reg_state *get_dynptr_arg_reg(struct bpf_verifier_env *env, const struct bpf_func_proto *fn,
						      struct bpf_reg_state *regs)
{
	const struct bpf_reg_state *found = nullptr;
	for (int i = 0; i < 5; i++) {
		if (!arg_type_is_dynptr(fn->arg_type[i]))
			continue;
		if (found) {
			verbose(env, "verifier internal error: multiple dynptr args\n");
			return nullptr;
		}
		found = &regs[BPF_REG_1 + i];
	}
	if (!found)
		verbose(env, "verifier internal error: no dynptr arg found\n");
	// Callers turn a null result into -EFAULT, since it points to an inconsistent prototype or
	// record and not to an ordinary program error.
	return found ? dynptr_reg_state(env, found) : nullptr;
}

// Judges one argument and adds what it learned to meta. Later arguments lean on earlier ones: a
// key needs the map, and a size is checked together with the buffer before it. arg counts from 0,
// so arg 2 is R3.
static int check_func_arg(struct bpf_verifier_env *env, u32 arg, struct bpf_call_arg_meta *meta,
			  const struct bpf_func_proto *fn, int insn_idx)
{
	u32 regno = BPF_REG_1 + arg;
	struct bpf_reg_state *regs = cur_regs(env), *reg = &regs[regno];
	u32 arg_type = fn->arg_type[arg];
	u32 type = reg->type;
	int err;

	// The helper does not take this argument, so the register may even be uninitialized; that is
	// why the test comes before check_reg_arg.
	if (arg_type == ARG_DONTCARE)
		return 0;
	err = check_reg_arg(env, regno, SRC_OP);
	if (err)
		return err;

	if (arg_type == ARG_ANYTHING) {
		// A pointer passed as a plain number could reveal a kernel address, so only programs that
		// are allowed to leak pointers may do it.
		if (!env->allow_ptr_leaks && reg->type != SCALAR_VALUE) {
			verbose(env, "R%d leaks addr into helper function\n", regno);
			return -EACCES;
		}
		return 0;
	}

	// meta carries the prototype's pkt_access, so packet pointers can be refused for helpers that
	// are not prepared for them.
	if ((base_type(type) == PTR_TO_PACKET || base_type(type) == PTR_TO_PACKET_META) &&
	    !may_access_direct_pkt_data(env, meta, BPF_READ)) {
		verbose(env, "helper access to the packet is not allowed\n");
		return -EACCES;
	}

	if (base_type(arg_type) == ARG_PTR_TO_MAP_VALUE) {
		if (!meta->map_ptr) {
			verbose(env, "invalid map_ptr to access map->type\n");
			return -EACCES;
		}
		// The prototype only says "map value", but the value of a socket map is a socket. The
		// program passes a socket pointer, so the argument is judged as one from here on and
		// value_size plays no part.
		u32 map_type = meta->map_ptr->map_type;
		if (map_type == MAP_SOCKMAP || map_type == MAP_SOCKHASH) {
			// Only the plain form can be swapped, because the replacement type would lose any
			// flags.
			if (arg_type != ARG_PTR_TO_MAP_VALUE) {
				verbose(env, "invalid arg_type for sockmap/sockhash\n");
				return -EINVAL;
			}
			arg_type = ARG_PTR_TO_BTF_ID_SOCK_COMMON;
		} else if (map_type == MAP_BLOOM_FILTER && meta->func_id == FN_map_peek_elem) {
			// A peek into a bloom filter reads the value to test for membership instead of filling
			// it. Dropping the flags, MEM_UNINIT among them, makes the check below demand
			// initialized memory.
			arg_type = ARG_PTR_TO_MAP_VALUE;
		}
	}

	// A constant 0 is a scalar and would match no pointer table, so where null is allowed it skips
	// the type and offset checks.
	if (!(register_is_null(reg) && type_may_be_null(arg_type))) {
		err = check_reg_type(env, regno, arg_type, fn->arg_btf_id[arg], meta);
		if (err)
			return err;
		err = check_func_arg_reg_off(env, reg, (int)regno, arg_type);
		if (err)
			return err;
	}

	if (arg_type_is_release(arg_type)) {
		if (arg_type_is_dynptr(arg_type)) {
			if (reg->type == CONST_PTR_TO_DYNPTR) {
				verbose(env, "cannot release unowned const bpf_dynptr\n");
				return -EINVAL;
			}
			// The reference of a stack dynptr is kept in its record, not in the register that
			// points to the stack.
			const struct bpf_reg_state *d = dynptr_reg_state(env, reg);
			if (!d || !d->ref_obj_id) {
				verbose(env, "arg %d is an unacquired reference\n", regno);
				return -EINVAL;
			}
		} else if (!reg->ref_obj_id && !register_is_null(reg)) {
			// A known null passes, as there is nothing to release; check_helper_call accepts it
			// later without looking for a reference.
			verbose(env, "R%d must be referenced when passed to release function\n", regno);
			return -EINVAL;
		}
		// meta holds one release register, and 0 means none yet, which works because R0 is never
		// an argument.
		if (meta->release_regno) {
			verbose(env, "verifier internal error: more than one release argument\n");
			return -EFAULT;
		}
		meta->release_regno = (u8)regno;
	}

	// One referenced object per call at most: the release step and R0 both work from this single
	// id.
	if (reg->ref_obj_id) {
		if (meta->ref_obj_id) {
			verbose(env, "verifier internal error: more than one arg with ref_obj_id R%d %u %u\n", regno,
				reg->ref_obj_id, (u32)meta->ref_obj_id);
			return -EFAULT;
		}
		meta->ref_obj_id = (int)reg->ref_obj_id;
	}

	switch (base_type(arg_type)) {
	case ARG_CONST_MAP_PTR:
		if (meta->map_ptr) {
			/* Timer helpers name the map twice: both must be the same lookup's. */
			if (meta->map_ptr != reg->map_ptr || meta->map_uid != (int)reg->map_uid) {
				verbose(env, "timer pointer in R1 map_uid=%d doesn't match map pointer in R2 map_uid=%d\n",
					meta->map_uid, (int)reg->map_uid);
				return -EINVAL;
			}
		}
		meta->map_ptr = reg->map_ptr;
		meta->map_uid = (int)reg->map_uid;
		break;
	case ARG_PTR_TO_MAP_KEY:
		if (!meta->map_ptr) {
			verbose(env, "invalid map_ptr to access map->key\n");
			return -EACCES;
		}
		// The map fixes the length, not the program: with 4-byte keys, 4 readable bytes are needed
		// here.
		err = check_helper_mem_access(env, (int)regno, (int)meta->map_ptr->key_size, BPF_READ, false, nullptr);
		break;
	case ARG_PTR_TO_MAP_VALUE:
		// Null is allowed for this argument, so there is no memory behind it to measure.
		if (type_may_be_null(arg_type) && register_is_null(reg))
			return 0;
		if (!meta->map_ptr) {
			verbose(env, "invalid map_ptr to access map->value\n");
			return -EACCES;
		}
		// Has to be set before the memory check, which gets meta and accepts uninitialized stack
		// only in raw mode.
		meta->raw_mode = arg_type & MEM_UNINIT;
		err = check_helper_mem_access(env, (int)regno, (int)meta->map_ptr->value_size,
					      (arg_type & ARG_MEM_WRITE) ? BPF_WRITE : BPF_READ, false, meta);
		break;
	case ARG_PTR_TO_MEM:
		// Without MEM_FIXED_SIZE nothing is measured yet. The mode stays in meta, and the size
		// argument that follows does the range check.
		meta->raw_mode = arg_type & MEM_UNINIT;
		if (arg_type & MEM_FIXED_SIZE) {
			err = check_helper_mem_access(env, (int)regno, (int)fn->arg_size[arg],
						      (arg_type & ARG_MEM_WRITE) ? BPF_WRITE : BPF_READ, false, meta);
			if (err)
				return err;
			if (arg_type & ARG_MEM_ALIGNED)
				err = check_ptr_alignment(env, reg, 0, (int)fn->arg_size[arg], true);
		}
		break;
	case ARG_CONST_SIZE:
	case ARG_CONST_SIZE_OR_ZERO:
		// The direction belongs to the buffer, so it is taken from the argument before. arg is at
		// least 1 here, because check_arg_pair_ok refuses a size in R1.
		err = check_mem_size_reg(env, reg, regno, (fn->arg_type[arg - 1] & ARG_MEM_WRITE) ? BPF_WRITE : BPF_READ,
					 base_type(arg_type) == ARG_CONST_SIZE_OR_ZERO, meta);
		break;
	case ARG_PTR_TO_CTX:
	case ARG_PTR_TO_SOCK_COMMON:
	case ARG_PTR_TO_SOCKET:
	case ARG_PTR_TO_BTF_ID:
	case ARG_PTR_TO_RINGBUF_MEM:
	case ARG_PTR_TO_BTF_ID_SOCK_COMMON:
	case ARG_PTR_TO_STACK:
		break;
	case ARG_PTR_TO_SPIN_LOCK:
		// The lock that protects the tree has to stay held while the callback runs, so the
		// callback may not touch locks.
		if (in_rbtree_lock_required_cb(env)) {
			verbose(env, "can't spin_{lock,unlock} in rbtree cb\n");
			return -EACCES;
		}
		if (meta->func_id == FN_spin_lock)
			err = process_spin_lock(env, (int)regno, true);
		else if (meta->func_id == FN_spin_unlock)
			err = process_spin_lock(env, (int)regno, false);
		else {
			verbose(env, "verifier internal error\n");
			return -EFAULT;
		}
		break;
	case ARG_CONST_ALLOC_SIZE_OR_ZERO:
		// The size becomes mem_size of the returned pointer, so it must be a single known number;
		// a range would give no fixed limit for later accesses.
		if (!tnum_is_const(reg->var_off)) {
			verbose(env, "R%d is not a known constant'\n", regno);
			return -EACCES;
		}
		meta->mem_size = (int)reg->var_off.value;
		// R0 depends on the exact value, so state pruning must not treat a different size as
		// equivalent.
		err = mark_chain_precision(env, (int)regno);
		break;
	case ARG_PTR_TO_PERCPU_BTF_ID:
		if (!reg->btf_id) {
			verbose(env, "Helper has invalid btf_id in R%d\n", regno);
			return -EACCES;
		}
		// Kept for RET_PTR_TO_MEM_OR_BTF_ID, which derives the type or size of R0 from it.
		meta->ret_btf = reg->btf;
		meta->ret_btf_id = reg->btf_id;
		break;
	case ARG_PTR_TO_FUNC:
		// The callback's subprogram number. It is used once all five arguments have passed, to
		// enter the callback and to judge whether bpf_loop can be inlined.
		meta->subprogno = reg->subprogno;
		break;
	case ARG_PTR_TO_CONST_STR: {
		struct bpf_map *map = reg->map_ptr;
		u64 map_addr;
		// The string is inspected now and relied on later, so it must not change: the map is
		// read-only for programs, frozen for user space, and has no write still in progress.
		if (!(map->map_flags & BPF_F_RDONLY_PROG) || !map->frozen || bpf_map_write_active(map)) {
			verbose(env, "R%d does not point to a readonly map'\n", regno);
			return -EACCES;
		}
		if (!tnum_is_const(reg->var_off)) {
			verbose(env, "R%d is not a constant address'\n", regno);
			return -EACCES;
		}
		if (!map->ops->map_direct_value_addr) {
			verbose(env, "no direct value access support for this map type\n");
			return -EACCES;
		}
		// Asks for everything from reg->off to the end of the value: with value_size 64 and off
		// 16, that is 48 bytes.
		err = check_map_access(env, regno, reg->off, (int)map->value_size - reg->off, false, ACCESS_HELPER);
		if (err)
			return err;
		int map_off = reg->off + (int)reg->var_off.value;
		err = map->ops->map_direct_value_addr(map, &map_addr, (u32)map_off);
		if (err) {
			verbose(env, "direct value access on string failed\n");
			return err;
		}
		// map_addr is treated as the start of the value, so the offset still has to be added. With
		// value_size 64 and map_off 16, the search below covers 48 bytes, and the terminating zero
		// must be among them.
		const char *str_ptr = (const char *)(unsigned long)map_addr + map_off;
		if (!memchr(str_ptr, 0, map->value_size - (u32)map_off)) {
			verbose(env, "string is not zero-terminated\n");
			return -EINVAL;
		}
		break;
	}
	case ARG_PTR_TO_TIMER: {
		struct bpf_map *map = reg->map_ptr;
		// The fixed offset plus the known variable part. The sum means something only once the
		// constant test below has passed.
		s64 val = (s64)reg->var_off.value + reg->off;
		if (!tnum_is_const(reg->var_off)) {
			verbose(env, "R%d doesn't have constant offset. bpf_timer has to be at the constant offset\n",
				regno);
			return -EINVAL;
		}
		if (!map->btf) {
			verbose(env, "map '%s' has to have BTF in order to use bpf_timer\n", map->name);
			return -EINVAL;
		}
		if (!btf_record_has_field(map->record, BPF_TIMER)) {
			verbose(env, "map '%s' has no valid bpf_timer\n", map->name);
			return -EINVAL;
		}
		// Lying somewhere in the value is not enough. With the timer at offset 8, a pointer passes
		// only if val is 8.
		if (map->record->timer_off != val) {
			verbose(env, "off %lld doesn't point to 'struct bpf_timer' that is at %d\n", (long long)val,
				map->record->timer_off);
			return -EINVAL;
		}
		if (meta->map_ptr) {
			verbose(env, "verifier bug. Two map pointers in a timer helper\n");
			return -EFAULT;
		}
		// Left for an ARG_CONST_MAP_PTR argument later in the same call, which compares both with
		// its own map.
		meta->map_uid = (int)reg->map_uid;
		meta->map_ptr = map;
		break;
	}
	case ARG_PTR_TO_KPTR: {
		struct bpf_map *map = reg->map_ptr;
		if (!tnum_is_const(reg->var_off)) {
			verbose(env, "R%d doesn't have constant offset. kptr has to be at the constant offset\n", regno);
			return -EACCES;
		}
		if (!map->btf) {
			verbose(env, "map '%s' has to have BTF in order to use bpf_kptr_xchg\n", map->name);
			return -EACCES;
		}
		if (!btf_record_has_field(map->record, BPF_KPTR_UNREF | BPF_KPTR_REF)) {
			verbose(env, "map '%s' has no valid kptr\n", map->name);
			return -EACCES;
		}
		u32 kptr_off = (u32)(reg->off + (int)reg->var_off.value);
		// Looks for a slot at exactly this offset. Unreferenced kptrs are included in the search
		// so that they get the more precise message below.
		struct btf_field *kptr_field = btf_record_find(map->record, kptr_off, BPF_KPTR_UNREF | BPF_KPTR_REF);
		if (!kptr_field) {
			verbose(env, "off=%d doesn't point to kptr\n", (int)kptr_off);
			return -EACCES;
		}
		if (kptr_field->type != BPF_KPTR_REF) {
			verbose(env, "off=%d kptr isn't referenced kptr\n", (int)kptr_off);
			return -EACCES;
		}
		// Needed twice later: to match the object being stored, and to type the old one that comes
		// back in R0.
		meta->kptr_field = kptr_field;
		break;
	}
	case ARG_PTR_TO_DYNPTR:
		err = process_dynptr_func(env, (int)regno, insn_idx, arg_type, 0);
		break;
	default:
		break;
	}
	return err;
}

/* Socket-map updates and deletes, by program type (an extension counts as its target). */
static bool may_update_sockmap(struct bpf_verifier_env *env, int func_id)
{
	u32 type = resolve_prog_type(env->prog);

	// Other helpers get a silent no, so only the caller's message appears. For a refused update,
	// the line below is logged in addition to it.
	if (func_id != FN_map_update_elem && func_id != FN_map_delete_elem)
		return false;
	switch (type) {
	case PROG_SOCKET_FILTER:
	case PROG_SCHED_CLS:
	case PROG_SCHED_ACT:
	case PROG_XDP:
	case PROG_SK_REUSEPORT:
	case PROG_FLOW_DISSECTOR:
	case PROG_SK_LOOKUP:
		return true;
	case PROG_SOCK_OPS:
		if (func_id == FN_map_delete_elem)
			return true;
		break;
	case PROG_TRACING:
		if (env->prog->expected_attach_type == ATTACH_TRACE_ITER)
			return true;
		break;
	default:
		break;
	}
	verbose(env, "cannot update sockmap in this context\n");
	return false;
}

// Both are needed: a JIT requested for this program, and one that can do tail calls from
// subprograms.
static bool allow_tail_call_in_subprogs(struct bpf_verifier_env *env)
{
	return (env->prog->flags & bpf_prog::jit_requested) && bpf_jit_supports_subprog_tailcalls();
}

// True when the first value equals one of the others. It serves for map types as well as helper
// ids; with an empty list it would be false.
template <typename... Ids> static bool func_in(int func_id, Ids... ids)
{
	return ((func_id == (int)ids) || ...);
}

static int check_map_func_compatibility(struct bpf_verifier_env *env, struct bpf_map *map, int func_id)
{
	// Helpers without a map argument leave the pointer null, and there is nothing to match.
	if (!map)
		return 0;

	// Two passes are needed because each switch lets through what it does not name. A hash map
	// given to redirect_map passes the first, which has no case for hash maps, and is refused by
	// the second, which wants a device, CPU or XSK map.
	bool ok = true;
	/* What each restricted map type may be passed to. */
	switch (map->map_type) {
	case MAP_PROG_ARRAY:
		ok = func_id == FN_tail_call;
		break;
	case MAP_PERF_EVENT_ARRAY:
		ok = func_in(func_id, FN_perf_event_read, FN_perf_event_output, FN_perf_event_read_value, FN_skb_output,
				       FN_xdp_output);
		break;
	case MAP_RINGBUF:
		ok = func_in(func_id, FN_ringbuf_output, FN_ringbuf_reserve, FN_ringbuf_query, FN_ringbuf_reserve_dynptr,
				       FN_ringbuf_submit_dynptr, FN_ringbuf_discard_dynptr);
		break;
	case MAP_USER_RINGBUF:
		ok = func_id == FN_user_ringbuf_drain;
		break;
	case MAP_STACK_TRACE:
		ok = func_id == FN_get_stackid;
		break;
	case MAP_CGROUP_ARRAY:
		ok = func_in(func_id, FN_skb_under_cgroup, FN_current_task_under_cgroup);
		break;
	case MAP_CGROUP_STORAGE:
	case MAP_PERCPU_CGROUP_STORAGE:
		ok = func_id == FN_get_local_storage;
		break;
	case MAP_DEVMAP:
	case MAP_DEVMAP_HASH:
	case MAP_XSKMAP:
		ok = func_in(func_id, FN_redirect_map, FN_map_lookup_elem);
		break;
	case MAP_CPUMAP:
		ok = func_id == FN_redirect_map;
		break;
	case MAP_ARRAY_OF_MAPS:
	case MAP_HASH_OF_MAPS:
		ok = func_id == FN_map_lookup_elem;
		break;
	case MAP_SOCKMAP:
		// may_update_sockmap stands last because it can write to the log: a helper already in the
		// list does not reach it.
		ok = func_in(func_id, FN_sk_redirect_map, FN_sock_map_update, FN_map_delete_elem, FN_msg_redirect_map,
				       FN_sk_select_reuseport, FN_map_lookup_elem) ||
		     may_update_sockmap(env, func_id);
		break;
	case MAP_SOCKHASH:
		ok = func_in(func_id, FN_sk_redirect_hash, FN_sock_hash_update, FN_map_delete_elem, FN_msg_redirect_hash,
				       FN_sk_select_reuseport, FN_map_lookup_elem) ||
		     may_update_sockmap(env, func_id);
		break;
	case MAP_REUSEPORT_SOCKARRAY:
		ok = func_id == FN_sk_select_reuseport;
		break;
	case MAP_QUEUE:
	case MAP_STACK:
		ok = func_in(func_id, FN_map_peek_elem, FN_map_pop_elem, FN_map_push_elem);
		break;
	case MAP_SK_STORAGE:
		ok = func_in(func_id, FN_sk_storage_get, FN_sk_storage_delete, FN_kptr_xchg);
		break;
	case MAP_INODE_STORAGE:
		ok = func_in(func_id, FN_inode_storage_get, FN_inode_storage_delete, FN_kptr_xchg);
		break;
	case MAP_TASK_STORAGE:
		ok = func_in(func_id, FN_task_storage_get, FN_task_storage_delete, FN_kptr_xchg);
		break;
	case MAP_CGRP_STORAGE:
		ok = func_in(func_id, FN_cgrp_storage_get, FN_cgrp_storage_delete, FN_kptr_xchg);
		break;
	case MAP_BLOOM_FILTER:
		ok = func_in(func_id, FN_map_peek_elem, FN_map_push_elem);
		break;
	default:
		break;
	}
	// The second switch assigns ok anew, so a refusal by the first has to leave now or it would be
	// lost.
	if (!ok)
		goto error;

	/* What each restricted helper accepts. */
	switch (func_id) {
	case FN_tail_call:
		if (map->map_type != MAP_PROG_ARRAY)
			goto error;
		// The main program counts as one, so more than 1 means there are real subprograms.
		if (env->subprog_cnt > 1 && !allow_tail_call_in_subprogs(env)) {
			verbose(env, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n");
			return -EINVAL;
		}
		break;
	case FN_perf_event_read:
	case FN_perf_event_output:
	case FN_perf_event_read_value:
	case FN_skb_output:
	case FN_xdp_output:
		ok = map->map_type == MAP_PERF_EVENT_ARRAY;
		break;
	case FN_ringbuf_output:
	case FN_ringbuf_reserve:
	case FN_ringbuf_query:
	case FN_ringbuf_reserve_dynptr:
	case FN_ringbuf_submit_dynptr:
	case FN_ringbuf_discard_dynptr:
		ok = map->map_type == MAP_RINGBUF;
		break;
	case FN_user_ringbuf_drain:
		ok = map->map_type == MAP_USER_RINGBUF;
		break;
	case FN_get_stackid:
		ok = map->map_type == MAP_STACK_TRACE;
		break;
	case FN_current_task_under_cgroup:
	case FN_skb_under_cgroup:
		ok = map->map_type == MAP_CGROUP_ARRAY;
		break;
	case FN_redirect_map:
		ok = func_in((int)map->map_type, MAP_DEVMAP, MAP_DEVMAP_HASH, MAP_CPUMAP, MAP_XSKMAP);
		break;
	case FN_sk_redirect_map:
	case FN_msg_redirect_map:
	case FN_sock_map_update:
		ok = map->map_type == MAP_SOCKMAP;
		break;
	case FN_sk_redirect_hash:
	case FN_msg_redirect_hash:
	case FN_sock_hash_update:
		ok = map->map_type == MAP_SOCKHASH;
		break;
	case FN_get_local_storage:
		ok = map->map_type == MAP_CGROUP_STORAGE || map->map_type == MAP_PERCPU_CGROUP_STORAGE;
		break;
	case FN_sk_select_reuseport:
		ok = func_in((int)map->map_type, MAP_REUSEPORT_SOCKARRAY, MAP_SOCKMAP, MAP_SOCKHASH);
		break;
	case FN_map_pop_elem:
		ok = map->map_type == MAP_QUEUE || map->map_type == MAP_STACK;
		break;
	case FN_map_peek_elem:
	case FN_map_push_elem:
		ok = func_in((int)map->map_type, MAP_QUEUE, MAP_STACK, MAP_BLOOM_FILTER);
		break;
	case FN_map_lookup_percpu_elem:
		ok = func_in((int)map->map_type, MAP_PERCPU_ARRAY, MAP_PERCPU_HASH, MAP_LRU_PERCPU_HASH);
		break;
	case FN_sk_storage_get:
	case FN_sk_storage_delete:
		ok = map->map_type == MAP_SK_STORAGE;
		break;
	case FN_inode_storage_get:
	case FN_inode_storage_delete:
		ok = map->map_type == MAP_INODE_STORAGE;
		break;
	case FN_task_storage_get:
	case FN_task_storage_delete:
		ok = map->map_type == MAP_TASK_STORAGE;
		break;
	case FN_cgrp_storage_get:
	case FN_cgrp_storage_delete:
		ok = map->map_type == MAP_CGRP_STORAGE;
		break;
	default:
		break;
	}
	if (ok)
		return 0;
error:
	verbose(env, "cannot pass map_type %d into func %s#%d\n", (int)map->map_type, func_id_name(func_id), func_id);
	return -EINVAL;
}

// Notes on the instruction which map it is called with, over all paths that reach it. One map
// throughout leaves its address. If one path brings map A and another map B, the address gives way
// to poison, so nothing may be specialized for a single map.
static int record_func_map(struct bpf_verifier_env *env, struct bpf_call_arg_meta *meta, int func_id, int insn_idx)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[insn_idx];
	struct bpf_map *map = meta->map_ptr;

	if (!func_in(func_id, FN_tail_call, FN_map_lookup_elem, FN_map_update_elem, FN_map_delete_elem,
			       FN_map_push_elem, FN_map_pop_elem, FN_map_peek_elem, FN_for_each_map_elem, FN_redirect_map,
			       FN_map_lookup_percpu_elem))
		return 0;
	// The helpers listed above work on a map, so null means the prototype did not deliver one.
	if (!map) {
		verbose(env, "kernel subsystem misconfigured verifier\n");
		return -EINVAL;
	}
	// Read-only is meant for programs here: lookups stay possible. A pop counts as a write because
	// it removes the element.
	if ((map->map_flags & BPF_F_RDONLY_PROG) &&
	    func_in(func_id, FN_map_update_elem, FN_map_delete_elem, FN_map_push_elem, FN_map_pop_elem)) {
		verbose(env, "write into map forbidden\n");
		return -EACCES;
	}
	// The flag shares a word with the map's address, so it is masked off for the comparison below.
	// It accumulates: once a path has set it, it stays set.
	unsigned long unpriv = map->spec_bypass ? 0 : BPF_MAP_PTR_UNPRIV;
	if (!aux->map_ptr_state)
		aux->map_ptr_state = (unsigned long)map | unpriv;
	else if ((aux->map_ptr_state & ~BPF_MAP_PTR_UNPRIV) != (unsigned long)map)
		aux->map_ptr_state = BPF_MAP_PTR_POISON | ((aux->map_ptr_state | unpriv) & BPF_MAP_PTR_UNPRIV);
	else
		aux->map_ptr_state |= unpriv;
	return 0;
}

static int record_func_key(struct bpf_verifier_env *env, struct bpf_call_arg_meta *meta, int func_id, int insn_idx)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[insn_idx];
	struct bpf_reg_state *reg = &cur_regs(env)[BPF_REG_3];
	struct bpf_map *map = meta->map_ptr;

	// Only a tail call has its index recorded; other helpers leave map_key_state alone.
	if (func_id != FN_tail_call)
		return 0;
	if (!map || map->map_type != MAP_PROG_ARRAY) {
		verbose(env, "kernel subsystem misconfigured verifier\n");
		return -EINVAL;
	}
	u64 max = map->max_entries;
	// To be recorded, the index must be one known number below max_entries: with 4 entries, 3
	// qualifies and 4 does not.
	if (!(reg->type == SCALAR_VALUE && tnum_is_const(reg->var_off) && reg->var_off.value < max)) {
		aux->map_key_state = BPF_MAP_KEY_POISON;
		return 0;
	}
	// The stored index depends on the exact value of R3, so pruning must not treat another value
	// as equivalent.
	int err = mark_chain_precision(env, BPF_REG_3);
	if (err)
		return err;
	u64 val = reg->var_off.value;
	if (!(aux->map_key_state & BPF_MAP_KEY_SEEN))
		aux->map_key_state = BPF_MAP_KEY_SEEN | val;
	else if (!(aux->map_key_state & BPF_MAP_KEY_POISON) && (aux->map_key_state & ~BPF_MAP_KEY_SEEN) != val)
		aux->map_key_state = BPF_MAP_KEY_POISON | BPF_MAP_KEY_SEEN;
	return 0;
}

/* bpf_loop is inlined only while every path passes flags 0 and the same callback. */
static void update_loop_inline_state(struct bpf_verifier_env *env, u32 subprogno)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[env->insn_idx];
	struct bpf_reg_state *flags = &cur_regs(env)[BPF_REG_4];
	bool fit = flags->type == SCALAR_VALUE && tnum_equals_const(flags->var_off, 0);

	if (!aux->loop_inline_state.initialized) {
		aux->loop_inline_state.initialized = 1;
		aux->loop_inline_state.fit_for_inline = fit;
		aux->loop_inline_state.callback_subprogno = subprogno;
		if (fit)
			WARN_ON_ONCE(mark_chain_precision(env, BPF_REG_4));
		return;
	}
	// Once unfit, the call stays unfit; a later path with suitable arguments cannot restore it.
	if (!aux->loop_inline_state.fit_for_inline)
		return;
	aux->loop_inline_state.fit_for_inline = fit && aux->loop_inline_state.callback_subprogno == subprogno;
}

// Relies on check_func_arg having passed R3 as ARG_PTR_TO_CONST_STR: that guarantees a map behind
// it, a constant offset and a map_direct_value_addr callback, none of which is tested again here.
static int check_bpf_snprintf_call(struct bpf_verifier_env *env, struct bpf_reg_state *regs)
{
	struct bpf_reg_state *fmt_reg = &regs[BPF_REG_3], *data_len_reg = &regs[BPF_REG_5];
	struct bpf_map *fmt_map = fmt_reg->map_ptr;
	u64 fmt_addr;

	/* The data is an array of u64 arguments. */
	if (data_len_reg->var_off.value % 8)
		return -EINVAL;
	int fmt_map_off = fmt_reg->off + (int)fmt_reg->var_off.value;
	int err = fmt_map->ops->map_direct_value_addr(fmt_map, &fmt_addr, (u32)fmt_map_off);
	if (err) {
		verbose(env, "verifier bug\n");
		return -EFAULT;
	}
	/*
	 * The format itself is checked again by the helper on every run; its
	 * load-time check joins here with the runtime's format preparation.
	 */
	return 0;
}

// Returns 0 with the state advanced past the call, or a negative errno. Until R0 to R5 are
// clobbered, regs describes the arguments; afterwards R0 describes the result. Steps that look at
// argument registers, such as releases and callbacks, therefore stand before that loop.
int check_helper_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx_p)
{
	struct bpf_prog *prog = env->prog;
	u32 prog_type = resolve_prog_type(prog);
	const struct bpf_func_proto *fn = nullptr;
	struct bpf_reg_state *regs;
	struct bpf_call_arg_meta meta;
	int insn_idx = *insn_idx_p;
	int func_id = insn->imm;
	bool changes_data;
	int err;

	// The cast turns a negative immediate into a huge number, -1 into 4294967295, so one
	// comparison covers both ends.
	if ((u32)func_id > BPF_FUNC_ID_MAX) {
		verbose(env, "invalid func %s#%d\n", func_id_name(func_id), func_id);
		return -EINVAL;
	}
	// Each program type brings its own lookup, so null also covers a helper that exists but is not
	// offered to this type.
	if (env->ops && env->ops->get_func_proto)
		fn = env->ops->get_func_proto(func_id, prog);
	if (!fn) {
		verbose(env, "unknown func %s#%d\n", func_id_name(func_id), func_id);
		return -EINVAL;
	}
	if (fn->allowed && !fn->allowed(prog)) {
		verbose(env, "helper call is not allowed in probe\n");
		return -EINVAL;
	}
	if (fn->might_sleep && !prog->aux->sleepable) {
		verbose(env, "helper call might sleep in a non-sleepable prog\n");
		return -EINVAL;
	}
	// Kept until the end, where it invalidates packet pointers. dynptr_write can still set it
	// further down.
	changes_data = bpf_helper_changes_pkt_data(func_id);
	if (changes_data && fn->arg1_type != ARG_PTR_TO_CTX) {
		verbose(env, "kernel subsystem misconfigured func %s#%d: r1 != ctx\n", func_id_name(func_id), func_id);
		return -EINVAL;
	}

	// Zero is what check_func_arg takes as "not seen yet" in map_ptr, ref_obj_id and
	// release_regno, so nothing may remain from an earlier call.
	memset(&meta, 0, sizeof(meta));
	meta.pkt_access = fn->pkt_access;

	// Comes before the arguments, because check_func_arg relies on these rules, for instance when
	// it looks at the argument before a size.
	if (!check_raw_mode_ok(fn) || !check_arg_pair_ok(fn) || !check_btf_id_ok(fn)) {
		verbose(env, "kernel subsystem misconfigured func %s#%d\n", func_id_name(func_id), func_id);
		return -EINVAL;
	}

	// Code in an RCU read section must not sleep, even when the program as a whole may.
	if (env->cur_state->active_rcu_lock) {
		if (fn->might_sleep) {
			verbose(env, "sleepable helper %s#%d in rcu_read_lock region\n", func_id_name(func_id), func_id);
			return -EINVAL;
		}
		// A storage lookup may have to create the storage. The mark tells that this call needs an
		// allocation that does not sleep, although the program is sleepable.
		if (prog->aux->sleepable && func_in(func_id, FN_sk_storage_get, FN_inode_storage_get,
							     FN_task_storage_get, FN_cgrp_storage_get))
			env->insn_aux_data[insn_idx].storage_get_func_atomic = true;
	}

	meta.func_id = func_id;
	for (u32 i = 0; i < 5; i++) {
		err = check_func_arg(env, i, &meta, fn, insn_idx);
		if (err)
			return err;
	}

	// Both records are made while R3 still holds the tail call index; the clobbering below erases
	// it.
	err = record_func_map(env, &meta, func_id, insn_idx);
	if (err)
		return err;
	err = record_func_key(env, &meta, func_id, insn_idx);
	if (err)
		return err;

	/* The helper fills raw memory: the bytes count as written from here on. */
	for (int i = 0; i < meta.access_size; i++) {
		// One byte at a time at offset i, so a 16-byte buffer becomes 16 writes and needs no
		// alignment. The -1 means that no source register supplies the value, so the contents
		// count as unknown.
		err = check_mem_access(env, insn_idx, (u32)meta.regno, i, BPF_B, BPF_WRITE, -1, false, false);
		if (err)
			return err;
	}

	regs = cur_regs(env);

	if (meta.release_regno) {
		// The verdict if no branch below applies: a release argument with neither a reference nor
		// a known null.
		err = -EINVAL;
		if (arg_type_is_dynptr(fn->arg_type[meta.release_regno - BPF_REG_1])) {
			if (regs[meta.release_regno].type == CONST_PTR_TO_DYNPTR) {
				verbose(env, "verifier internal error: CONST_PTR_TO_DYNPTR cannot be released\n");
				return -EFAULT;
			}
			err = unmark_stack_slots_dynptr(env, &regs[meta.release_regno]);
		} else if (meta.ref_obj_id) {
			// Also makes other registers holding this reference unusable, so the object cannot be
			// touched after its release.
			err = release_reference(env, meta.ref_obj_id);
		} else if (register_is_null(&regs[meta.release_regno])) {
			err = 0;
		}
		if (err) {
			verbose(env, "func %s#%d reference has not been acquired before\n", func_id_name(func_id), func_id);
			return err;
		}
	}

	switch (func_id) {
	case FN_tail_call:
		// A successful tail call does not return, so a reference still held here could no longer
		// be given back.
		err = check_reference_leak(env);
		if (err) {
			verbose(env, "tail_call would lead to reference leak\n");
			return err;
		}
		break;
	case FN_get_local_storage:
		if (!register_is_null(&regs[BPF_REG_2])) {
			verbose(env, "get_local_storage() doesn't support non-zero flags\n");
			return -EINVAL;
		}
		break;
	case FN_for_each_map_elem:
		// The last parameter prepares the registers the callback body is entered with; each helper
		// hands its callback different arguments. The result in err is tested after the switch.
		err = push_callback_call(env, insn, insn_idx, (int)meta.subprogno, set_map_elem_callback_state);
		break;
	case FN_snprintf:
		err = check_bpf_snprintf_call(env, regs);
		break;
	case FN_timer_set_callback:
		err = push_callback_call(env, insn, insn_idx, (int)meta.subprogno, set_timer_callback_state);
		break;
	case FN_find_vma:
		err = push_callback_call(env, insn, insn_idx, (int)meta.subprogno, set_find_vma_callback_state);
		break;
	case FN_loop:
		update_loop_inline_state(env, meta.subprogno);
		// The iteration count decides whether the body is explored once more, so pruning must
		// compare R1 exactly.
		err = mark_chain_precision(env, BPF_REG_1);
		if (err)
			return err;
		// Compares the rounds explored so far with the largest count R1 may hold. If R1 is at most
		// 3, depth 3 ends the exploration; if R1 is known to be 0, the callback is not entered at
		// all. Resetting the depth lets a later loop start from 0.
		if (cur_func(env)->callback_depth < regs[BPF_REG_1].umax_value) {
			err = push_callback_call(env, insn, insn_idx, (int)meta.subprogno, set_loop_callback_state);
		} else {
			cur_func(env)->callback_depth = 0;
			if (env->log.level & BPF_LOG_LEVEL2)
				verbose(env, "frame%d bpf_loop iteration limit reached\n", env->cur_state->curframe);
		}
		break;
	/*
	 * bpf_set_retval is refused only in an LSM-cgroup program whose hook
	 * returns void; telling needs the kernel's own types, and no hook is
	 * known to return void (as at program exit).
	 */
	case FN_dynptr_from_mem:
		// The memory table alone would also admit stack or packet memory, so this narrower rule is
		// applied here.
		if (base_type(regs[BPF_REG_1].type) != PTR_TO_MAP_VALUE) {
			verbose(env, "Unsupported reg type %s for bpf_dynptr_from_mem data\n",
				reg_type_str(env, regs[BPF_REG_1].type));
			return -EACCES;
		}
		break;
	case FN_dynptr_write: {
		const struct bpf_reg_state *d = get_dynptr_arg_reg(env, fn, regs);
		if (!d)
			return -EFAULT;
		if (d->dynptr.type == BPF_DYNPTR_TYPE_INVALID) {
			verbose(env, "verifier internal error: invalid dynptr type\n");
			return -EFAULT;
		}
		// Writing through an skb dynptr can alter the packet, so direct packet pointers have to
		// go, as after other packet-changing helpers.
		if (d->dynptr.type == BPF_DYNPTR_TYPE_SKB)
			changes_data = true;
		break;
	}
	case FN_dynptr_data: {
		const struct bpf_reg_state *d = get_dynptr_arg_reg(env, fn, regs);
		if (!d)
			return -EFAULT;
		if (meta.dynptr_id) {
			verbose(env, "verifier internal error: meta.dynptr_id already set\n");
			return -EFAULT;
		}
		if (meta.ref_obj_id) {
			verbose(env, "verifier internal error: meta.ref_obj_id already set\n");
			return -EFAULT;
		}
		if (!d->id) {
			verbose(env, "verifier internal error: failed to obtain dynptr id\n");
			return -EFAULT;
		}
		if (d->dynptr.type == BPF_DYNPTR_TYPE_RINGBUF && !d->ref_obj_id) {
			verbose(env, "verifier internal error: failed to obtain dynptr ref_obj_id\n");
			return -EFAULT;
		}
		// Both go into R0 below and tie the returned slice to the dynptr, so the slice can be
		// invalidated together with it.
		meta.dynptr_id = (int)d->id;
		meta.ref_obj_id = (int)d->ref_obj_id;
		break;
	}
	case FN_user_ringbuf_drain:
		err = push_callback_call(env, insn, insn_idx, (int)meta.subprogno, set_user_ringbuf_callback_state);
		break;
	default:
		break;
	}
	if (err)
		return err;

	/* The callee may clobber every caller-saved register; R0 is a full 64-bit result. */
	for (u32 i = 0; i < CALLER_SAVED_REGS; i++) {
		mark_reg_not_init(env, regs, i);
		// Marks the old value as overwritten, so reads after the call are not attributed to what
		// the register held before it.
		regs[i].live |= REG_LIVE_WRITTEN;
	}
	regs[BPF_REG_0].subreg_def = 0;

	u32 ret_type = fn->ret_type;
	// Flags such as PTR_MAYBE_NULL pass from the return type to the register type.
	u32 ret_flag = type_flag(ret_type);
	switch (base_type(ret_type)) {
	case RET_INTEGER:
		mark_reg_unknown(env, regs, BPF_REG_0);
		break;
	case RET_VOID:
		// There is no result, so the program must not read R0 after this call.
		regs[BPF_REG_0].type = NOT_INIT;
		break;
	case RET_PTR_TO_MAP_VALUE:
		mark_reg_known_zero(env, regs, BPF_REG_0);
		if (!meta.map_ptr) {
			verbose(env, "kernel subsystem misconfigured verifier\n");
			return -EINVAL;
		}
		regs[BPF_REG_0].map_ptr = meta.map_ptr;
		regs[BPF_REG_0].map_uid = (u32)meta.map_uid;
		regs[BPF_REG_0].type = (u32)PTR_TO_MAP_VALUE | ret_flag;
		// A lock is tied to its map value by id. A nullable result gets its id further down; this
		// covers the one that cannot be null.
		if (!type_may_be_null(ret_type) && btf_record_has_field(meta.map_ptr->record, BPF_SPIN_LOCK))
			regs[BPF_REG_0].id = ++env->id_gen;
		break;
	case RET_PTR_TO_SOCKET:
		mark_reg_known_zero(env, regs, BPF_REG_0);
		regs[BPF_REG_0].type = (u32)PTR_TO_SOCKET | ret_flag;
		break;
	case RET_PTR_TO_SOCK_COMMON:
		mark_reg_known_zero(env, regs, BPF_REG_0);
		regs[BPF_REG_0].type = (u32)PTR_TO_SOCK_COMMON | ret_flag;
		break;
	case RET_PTR_TO_TCP_SOCK:
		mark_reg_known_zero(env, regs, BPF_REG_0);
		regs[BPF_REG_0].type = (u32)PTR_TO_TCP_SOCK | ret_flag;
		break;
	case RET_PTR_TO_MEM:
		mark_reg_known_zero(env, regs, BPF_REG_0);
		regs[BPF_REG_0].type = (u32)PTR_TO_MEM | ret_flag;
		// Taken from the ARG_CONST_ALLOC_SIZE_OR_ZERO argument; it limits later accesses through
		// R0.
		regs[BPF_REG_0].mem_size = (u32)meta.mem_size;
		break;
	case RET_PTR_TO_MEM_OR_BTF_ID: {
		u32 tsize;
		const struct btf_type *t = meta.ret_btf ? btf_type_skip_modifiers(meta.ret_btf, meta.ret_btf_id, nullptr)
							: nullptr;
		mark_reg_known_zero(env, regs, BPF_REG_0);
		// A type that is not a struct, such as a 4-byte int, is handed out as plain memory of that
		// size. A struct, or a type that could not be looked up, stays a typed pointer.
		if (t && !btf_type_is_struct(t)) {
			const struct btf_type *ret = btf_resolve_size(meta.ret_btf, t, &tsize);
			if (IS_ERR(ret)) {
				verbose(env, "unable to resolve the size of type '%s': %ld\n",
					btf_name_by_offset(meta.ret_btf, t->name_off), PTR_ERR(ret));
				return -EINVAL;
			}
			regs[BPF_REG_0].type = (u32)PTR_TO_MEM | ret_flag;
			regs[BPF_REG_0].mem_size = tsize;
		} else {
			// MEM_RDONLY describes plain memory. Left on a typed pointer, it would make exact type
			// comparisons fail.
			regs[BPF_REG_0].type = (u32)PTR_TO_BTF_ID | (ret_flag & ~(u32)MEM_RDONLY);
			regs[BPF_REG_0].btf = meta.ret_btf;
			regs[BPF_REG_0].btf_id = meta.ret_btf_id;
		}
		break;
	}
	case RET_PTR_TO_BTF_ID:
		mark_reg_known_zero(env, regs, BPF_REG_0);
		regs[BPF_REG_0].type = (u32)PTR_TO_BTF_ID | ret_flag;
		if (func_id == FN_kptr_xchg) {
			// The old object has the type declared for the map field, which the prototype cannot
			// know.
			struct btf *field_btf = (struct btf *)(unsigned long)meta.kptr_field->data[0];
			regs[BPF_REG_0].btf = field_btf;
			regs[BPF_REG_0].btf_id = meta.kptr_field->data[1];
			// Without a kernel type behind the field, the object is one the program allocated.
			if (!field_btf || !btf_is_kernel(field_btf))
				regs[BPF_REG_0].type |= MEM_ALLOC;
		} else {
			if (fn->ret_btf_id == (u32 *)BPF_PTR_POISON) {
				verbose(env, "verifier internal error:");
				verbose(env, "func %s has non-overwritten BPF_PTR_POISON return type\n",
					func_id_name(func_id));
				return -EINVAL;
			}
			u32 ret_btf_id = fn->ret_btf_id ? *fn->ret_btf_id : 0;
			if (!ret_btf_id) {
				verbose(env, "invalid return type %u of func %s#%d\n", base_type(ret_type),
					func_id_name(func_id), func_id);
				return -EINVAL;
			}
			// No type information goes with the id. reg_btf_type_matches needs a btf, so this
			// pointer will not satisfy an argument that is compared through it.
			regs[BPF_REG_0].btf = nullptr;
			regs[BPF_REG_0].btf_id = ret_btf_id;
		}
		break;
	default:
		verbose(env, "unknown return type %u of func %s#%d\n", base_type(ret_type), func_id_name(func_id),
			func_id);
		return -EINVAL;
	}

	// Copies of R0 share the id, so a null test on one of them settles the others too.
	if (type_may_be_null(regs[BPF_REG_0].type))
		regs[BPF_REG_0].id = ++env->id_gen;

	if (func_id == FN_dynptr_data)
		regs[BPF_REG_0].dynptr_id = (u32)meta.dynptr_id;
	if (func_in(func_id, FN_sk_fullsock, FN_tcp_sock, FN_skc_to_tcp6_sock, FN_skc_to_tcp_sock,
			      FN_skc_to_tcp_timewait_sock, FN_skc_to_tcp_request_sock, FN_skc_to_udp6_sock,
			      FN_skc_to_mptcp_sock, FN_dynptr_data)) {
		// The result refers to the object or dynptr of the argument, so it shares that reference
		// and becomes invalid with it. The id is 0 when the argument held none.
		regs[BPF_REG_0].ref_obj_id = (u32)meta.ref_obj_id;
	} else if (func_in(func_id, FN_sk_lookup_tcp, FN_sk_lookup_udp, FN_skc_lookup_tcp, FN_ringbuf_reserve,
				     FN_kptr_xchg) ||
		   (func_id == FN_map_lookup_elem && meta.map_ptr &&
		    (meta.map_ptr->map_type == MAP_SOCKMAP || meta.map_ptr->map_type == MAP_SOCKHASH))) {
		// Creates a new reference that the program has to give back. map_lookup_elem counts only
		// for socket maps, whose lookup takes a reference on the socket. The new id also replaces
		// the one assigned for the null test.
		int id = acquire_reference_state(env, insn_idx);
		if (id < 0)
			return id;
		regs[BPF_REG_0].id = (u32)id;
		regs[BPF_REG_0].ref_obj_id = (u32)id;
	}

	if (func_in(func_id, FN_probe_read_str, FN_get_stack, FN_probe_read_user_str, FN_probe_read_kernel_str,
			      FN_get_task_stack) &&
	    regs[BPF_REG_0].type == SCALAR_VALUE) {
		// These helpers return a length within the buffer or a negative errno. If the size
		// argument is at most 64, R0 ends up between -4095 and 64.
		regs[BPF_REG_0].smax_value = (s64)meta.msize_max_value;
		regs[BPF_REG_0].s32_max_value = (s32)meta.msize_max_value;
		regs[BPF_REG_0].smin_value = -BPF_MAX_ERRNO;
		regs[BPF_REG_0].s32_min_value = -BPF_MAX_ERRNO;
		// Only the signed bounds were set by hand; this brings the other bounds and the known bits
		// into line with them.
		reg_bounds_sync(&regs[BPF_REG_0]);
	} else if (func_id == FN_get_smp_processor_id && regs[BPF_REG_0].type == SCALAR_VALUE) {
		// With nr_cpu_ids_seen at 1, minimum and maximum are both 0, so R0 is in effect a known 0
		// and can index an array with a single entry.
		struct bpf_reg_state *r0 = &regs[BPF_REG_0];
		r0->umin_value = r0->smin_value = 0;
		r0->umax_value = r0->smax_value = nr_cpu_ids_seen - 1;
		r0->u32_min_value = 0;
		r0->s32_min_value = 0;
		r0->u32_max_value = nr_cpu_ids_seen - 1;
		r0->s32_max_value = (s32)(nr_cpu_ids_seen - 1);
		reg_bounds_sync(r0);
	}

	// Works from meta and not from the registers, so it can stand after the clobbering. A null map
	// passes.
	err = check_map_func_compatibility(env, meta.map_ptr, func_id);
	if (err)
		return err;

	if (func_id == FN_get_stack || func_id == FN_get_task_stack) {
		/* Stack dumps need call-chain buffers, which this system does not have. */
		verbose(env, "func %s#%d not supported without CONFIG_PERF_EVENTS\n", func_id_name(func_id), func_id);
		return -ENOTSUPP;
	}
	if (func_id == FN_get_stackid || func_id == FN_get_stack)
		prog->aux->call_get_stack = true;
	if (func_id == FN_get_func_ip) {
		// prog_type is the resolved type, so an extension is judged by what it extends. Tracing
		// programs are narrowed further by attach type; apart from them only kprobes are accepted.
		if (prog_type == PROG_TRACING) {
			u32 at = prog->expected_attach_type;
			if (at != ATTACH_TRACE_FENTRY && at != ATTACH_TRACE_FEXIT && at != ATTACH_MODIFY_RETURN) {
				verbose(env, "func %s#%d supported only for fentry/fexit/fmod_ret programs\n",
					func_id_name(func_id), func_id);
				return -ENOTSUPP;
			}
		} else if (prog_type != PROG_KPROBE) {
			verbose(env, "func %s#%d not supported for program type %d\n", func_id_name(func_id), func_id,
				(int)prog_type);
			return -ENOTSUPP;
		}
		prog->aux->call_get_func_ip = true;
	}

	// Packet pointers obtained before the call may be stale, so the program has to load them and
	// check their bounds again.
	if (changes_data)
		clear_all_pkt_pointers(env);
	return 0;
}
