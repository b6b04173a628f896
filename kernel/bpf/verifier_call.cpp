/*
 * Exits: the value a program returns, held to its type's range. Calls of
 * helpers, subprograms and kernel functions are not simulated yet: the
 * walk refuses them where it meets them.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/bpf_insn_printer.h>

/* Program types whose return value is range-checked here. */
enum {
	PROG_CGROUP_SKB = 8,
	PROG_CGROUP_SOCK = 9,
	PROG_SOCK_OPS = 13,
	PROG_CGROUP_DEVICE = 15,
	PROG_RAW_TRACEPOINT = 17,
	PROG_CGROUP_SOCK_ADDR = 18,
	PROG_CGROUP_SYSCTL = 23,
	PROG_CGROUP_SOCKOPT = 25,
	PROG_TRACING = 26,
	PROG_STRUCT_OPS = 27,
	PROG_EXT = 28,
	PROG_LSM = 29,
	PROG_SK_LOOKUP = 30,
	PROG_NETFILTER = 32,
};

/* Attach types the table tells apart. */
enum {
	ATTACH_CGROUP_INET_EGRESS = 1,
	ATTACH_CGROUP_INET4_BIND = 8,
	ATTACH_CGROUP_INET6_BIND = 9,
	ATTACH_CGROUP_UDP4_RECVMSG = 19,
	ATTACH_CGROUP_UDP6_RECVMSG = 20,
	ATTACH_TRACE_RAW_TP = 23,
	ATTACH_TRACE_FENTRY = 24,
	ATTACH_TRACE_FEXIT = 25,
	ATTACH_MODIFY_RETURN = 26,
	ATTACH_TRACE_ITER = 28,
	ATTACH_CGROUP_INET4_GETPEERNAME = 29,
	ATTACH_CGROUP_INET6_GETSOCKNAME = 32,
	ATTACH_LSM_CGROUP = 43,
};

/*
 * Whether an attach target returns void. Telling needs the kernel's own
 * type information, which this system does not carry: no target is known
 * to be void.
 */
static bool attach_target_returns_void(const struct bpf_prog *) { return false; }

static void verbose_invalid_scalar(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, struct tnum range,
				   const char *ctx, const char *reg_name)
{
	char tn_buf[48];

	bpf_verifier_log_write(env, "At %s the register %s ", ctx, reg_name);
	if (!tnum_is_unknown(reg->var_off)) {
		tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
		bpf_verifier_log_write(env, "has value %s", tn_buf);
	} else {
		bpf_verifier_log_write(env, "has unknown scalar value");
	}
	tnum_strn(tn_buf, sizeof(tn_buf), range);
	bpf_verifier_log_write(env, " should have been in %s\n", tn_buf);
}

int check_return_code(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog;
	struct bpf_func_state *frame = env->cur_state->frame[0];
	const bool is_subprog = frame->subprogno != 0;
	u32 prog_type = prog->type;
	struct tnum enforce_attach_type_range = tnum_unknown;
	struct tnum range = tnum_range(0, 1);
	int err;

	/* An extension is held to what its target would return. */
	if (prog_type == PROG_EXT && prog->aux->dst_prog)
		prog_type = prog->aux->dst_prog->type;

	if (!is_subprog && (prog_type == PROG_STRUCT_OPS ||
			    (prog_type == PROG_LSM && prog->expected_attach_type != ATTACH_LSM_CGROUP)) &&
	    attach_target_returns_void(prog))
		return 0;

	err = check_reg_arg(env, BPF_REG_0, SRC_OP);
	if (err)
		return err;
	struct bpf_reg_state *reg = &cur_regs(env)[BPF_REG_0];

	if (!env->allow_ptr_leaks && reg->type != SCALAR_VALUE) {
		bpf_verifier_log_write(env, "R0 leaks addr as return value\n");
		return -EACCES;
	}
	if (frame->in_async_callback_fn) {
		if (reg->type != SCALAR_VALUE) {
			bpf_verifier_log_write(env, "In async callback the register R0 is not a known value (%s)\n",
					       reg_type_str(env, reg->type));
			return -EINVAL;
		}
		if (!tnum_in(tnum_const(0), reg->var_off)) {
			verbose_invalid_scalar(env, reg, tnum_const(0), "async callback", "R0");
			return -EINVAL;
		}
		return 0;
	}
	if (is_subprog) {
		if (reg->type != SCALAR_VALUE) {
			bpf_verifier_log_write(env, "At subprogram exit the register R0 is not a scalar value (%s)\n",
					       reg_type_str(env, reg->type));
			return -EINVAL;
		}
		return 0;
	}

	u32 at = prog->expected_attach_type;
	switch (prog_type) {
	case PROG_CGROUP_SKB:
		if (at == ATTACH_CGROUP_INET_EGRESS) {
			range = tnum_range(0, 3);
			enforce_attach_type_range = tnum_range(2, 3);
		}
		break;
	case PROG_CGROUP_SOCK:
	case PROG_SOCK_OPS:
	case PROG_CGROUP_DEVICE:
	case PROG_CGROUP_SYSCTL:
	case PROG_CGROUP_SOCKOPT:
	case PROG_SK_LOOKUP:
	case PROG_NETFILTER:
		break;
	case PROG_RAW_TRACEPOINT:
		if (!prog->aux->attach_btf_id)
			return 0;
		range = tnum_const(0);
		break;
	case PROG_CGROUP_SOCK_ADDR:
		if (at == ATTACH_CGROUP_UDP4_RECVMSG || at == ATTACH_CGROUP_UDP6_RECVMSG ||
		    (at >= ATTACH_CGROUP_INET4_GETPEERNAME && at <= ATTACH_CGROUP_INET6_GETSOCKNAME))
			range = tnum_range(1, 1);
		else if (at == ATTACH_CGROUP_INET4_BIND || at == ATTACH_CGROUP_INET6_BIND)
			range = tnum_range(0, 3);
		break;
	case PROG_TRACING:
		switch (at) {
		case ATTACH_TRACE_FENTRY:
		case ATTACH_TRACE_FEXIT:
			range = tnum_const(0);
			break;
		case ATTACH_TRACE_RAW_TP:
		case ATTACH_MODIFY_RETURN:
			return 0;
		case ATTACH_TRACE_ITER:
			break;
		default:
			return -ENOTSUPP;
		}
		break;
	case PROG_LSM:
		if (at != ATTACH_LSM_CGROUP)
			return 0;
		if (attach_target_returns_void(prog))
			range = tnum_range(1, 1);
		break;
	default:
		return 0;
	}

	if (reg->type != SCALAR_VALUE) {
		bpf_verifier_log_write(env, "At program exit the register R0 is not a known value (%s)\n",
				       reg_type_str(env, reg->type));
		return -EINVAL;
	}
	if (!tnum_in(range, reg->var_off)) {
		verbose_invalid_scalar(env, reg, range, "program exit", "R0");
		if (prog_type == PROG_LSM && at == ATTACH_LSM_CGROUP && attach_target_returns_void(prog))
			bpf_verifier_log_write(env, "Note, BPF_LSM_CGROUP that attach to void LSM hooks can't modify "
						    "return value!\n");
		return -EINVAL;
	}
	if (!tnum_is_unknown(enforce_attach_type_range) && tnum_in(enforce_attach_type_range, reg->var_off))
		prog->flags |= bpf_prog::enforce_expected_attach_type;
	return 0;
}

/*
 * Memory handed to helpers: every byte the callee may touch must be
 * reachable through the pointer, and a size register must be bounded.
 */
int check_helper_mem_access(struct bpf_verifier_env *env, int regno, int access_size,
			    enum bpf_access_type access_type, bool zero_size_allowed, struct bpf_call_arg_meta *meta)
{
	struct bpf_reg_state *regs = cur_regs(env), *reg = &regs[regno];
	u32 *max_access;

	switch (base_type(reg->type)) {
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META:
		return check_packet_access(env, (u32)regno, reg->off, access_size, zero_size_allowed);
	case PTR_TO_MAP_KEY:
		if (access_type == BPF_WRITE) {
			bpf_verifier_log_write(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		return check_mem_region_access(env, (u32)regno, reg->off, access_size, reg->map_ptr->key_size, false);
	case PTR_TO_MAP_VALUE:
		if (check_map_access_type(env, (u32)regno, reg->off, access_size, access_type))
			return -EACCES;
		return check_map_access(env, (u32)regno, reg->off, access_size, zero_size_allowed, ACCESS_HELPER);
	case PTR_TO_MEM:
		if (type_flag(reg->type) & MEM_RDONLY && access_type == BPF_WRITE) {
			bpf_verifier_log_write(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		return check_mem_region_access(env, (u32)regno, reg->off, access_size, reg->mem_size, zero_size_allowed);
	case PTR_TO_BUF: {
		const char *buf_info;
		if (type_flag(reg->type) & MEM_RDONLY) {
			if (access_type == BPF_WRITE) {
				bpf_verifier_log_write(env, "R%d cannot write into %s\n", regno,
						       reg_type_str(env, reg->type));
				return -EACCES;
			}
			buf_info = "rdonly";
			max_access = &env->prog->aux->max_rdonly_access;
		} else {
			buf_info = "rdwr";
			max_access = &env->prog->aux->max_rdwr_access;
		}
		return check_buffer_access(env, reg, regno, reg->off, access_size, buf_info, max_access);
	}
	case PTR_TO_STACK:
		return check_stack_range_initialized(env, regno, reg->off, access_size, zero_size_allowed, ACCESS_HELPER,
						     meta);
	case PTR_TO_BTF_ID:
		return check_ptr_to_btf_access(env, regs, regno, reg->off, access_size, BPF_READ, -1);
	case PTR_TO_CTX:
		/* Without rewriting, the context must reach the access's last byte. */
		if (!env->ops || !env->ops->convert_ctx_access) {
			int offset = access_size - 1;
			if (access_size == 0)
				return zero_size_allowed ? 0 : -EACCES;
			return check_mem_access(env, (int)env->insn_idx, (u32)regno, offset, BPF_B, access_type, -1, false,
						false);
		}
		fallthrough;
	default:
		/* A null pointer with nothing to access. */
		if (zero_size_allowed && access_size == 0 && reg->type == SCALAR_VALUE &&
		    tnum_equals_const(reg->var_off, 0))
			return 0;
		bpf_verifier_log_write(env, "R%d type=%s ", regno, reg_type_str(env, reg->type));
		bpf_verifier_log_write(env, "expected=%s\n", reg_type_str(env, PTR_TO_STACK));
		return -EACCES;
	}
}

int check_mem_size_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno,
		       enum bpf_access_type access_type, bool zero_size_allowed, struct bpf_call_arg_meta *meta)
{
	int err;

	if (meta)
		meta->msize_max_value = reg->umax_value;
	/* A variable size: the helper may fill only part, so all of it must be initialised. */
	if (!tnum_is_const(reg->var_off))
		meta = nullptr;
	if (reg->smin_value < 0) {
		bpf_verifier_log_write(env, "R%d min value is negative, either use unsigned or 'var &= const'\n", regno);
		return -EACCES;
	}
	if (reg->umin_value == 0 && !zero_size_allowed) {
		bpf_verifier_log_write(env, "R%d invalid zero-sized read: u64=[%lld,%lld]\n", regno,
				       (long long)reg->umin_value, (long long)reg->umax_value);
		return -EACCES;
	}
	if (reg->umax_value >= BPF_MAX_VAR_SIZ) {
		bpf_verifier_log_write(env, "R%d unbounded memory access, use 'var &= const' or 'if (var < const)'\n",
				       regno);
		return -EACCES;
	}
	err = check_helper_mem_access(env, (int)regno - 1, (int)reg->umax_value, access_type, zero_size_allowed, meta);
	if (!err)
		err = mark_chain_precision(env, (int)regno);
	return err;
}

int check_func_arg_reg_off(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno, u32 arg_type)
{
	u32 type = reg->type;

	if (arg_type & OBJ_RELEASE) {
		if (base_type(arg_type) == ARG_PTR_TO_DYNPTR && base_type(type) == PTR_TO_STACK)
			return 0;
		if (reg->off) {
			bpf_verifier_log_write(env,
					       "R%d must have zero offset when passed to release func or trusted arg to kfunc\n",
					       regno);
			return -EINVAL;
		}
		return __check_ptr_off_reg(env, reg, regno, false);
	}
	switch (type) {
	case PTR_TO_STACK:
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META:
	case PTR_TO_MAP_KEY:
	case PTR_TO_MAP_VALUE:
	case PTR_TO_MEM:
	case (u32)PTR_TO_MEM | MEM_RDONLY:
	case (u32)PTR_TO_MEM | MEM_RINGBUF:
	case PTR_TO_BUF:
	case (u32)PTR_TO_BUF | MEM_RDONLY:
	case SCALAR_VALUE:
		return 0;
	case PTR_TO_BTF_ID:
	case (u32)PTR_TO_BTF_ID | MEM_ALLOC:
	case (u32)PTR_TO_BTF_ID | PTR_TRUSTED:
	case (u32)PTR_TO_BTF_ID | MEM_RCU:
	case (u32)PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF:
	case (u32)PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF | MEM_RCU:
		return __check_ptr_off_reg(env, reg, regno, true);
	default:
		return __check_ptr_off_reg(env, reg, regno, false);
	}
}

/*
 * Callbacks of helpers are simulated as frames of their own; until frames
 * exist the helpers that take one are refused where they are called.
 */
int push_callback_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int, int, set_callee_state_fn)
{
	bpf_verifier_log_write(env, "callback of %s#%d cannot be checked\n", func_id_name(insn->imm), (int)insn->imm);
	return -ENOTSUPP;
}

static int callback_frames_missing(struct bpf_verifier_env *env)
{
	bpf_verifier_log_write(env, "verifier internal error: callback frames are not simulated\n");
	return -EFAULT;
}

int set_loop_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *, struct bpf_func_state *, int)
{
	return callback_frames_missing(env);
}
int set_map_elem_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *, struct bpf_func_state *, int)
{
	return callback_frames_missing(env);
}
int set_timer_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *, struct bpf_func_state *, int)
{
	return callback_frames_missing(env);
}
int set_find_vma_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *, struct bpf_func_state *, int)
{
	return callback_frames_missing(env);
}
int set_user_ringbuf_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *, struct bpf_func_state *,
				    int)
{
	return callback_frames_missing(env);
}
