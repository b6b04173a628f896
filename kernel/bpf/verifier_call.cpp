/*
 * Exits: the value a program returns, held to its type's range. Calls of
 * helpers, subprograms and kernel functions are not simulated yet: the
 * walk refuses them where it meets them.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>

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
