/*
 * Programs verified against the function they will be attached to:
 * sleepability, the target's resolution in another program's type
 * information (or the kernel's, which this system does not carry), and
 * the trampoline the target is reached through.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/bpf_offload.h>
#include <zelvo/bpf_struct_ops.h>
#include <zelvo/bpf_trampoline.h>
#include <zelvo/btf.h>
#include <zelvo/errno.h>
#include <zelvo/module_ref.h>
#include <zelvo/string.h>

#define verbose bpf_verifier_log_write

namespace {

enum : u32 {
	PROG_KPROBE = 2,
	PROG_STRUCT_OPS = 27,
	PROG_SYSCALL = 31,
	ATTACH_TRACE_RAW_TP = 23,
	ATTACH_TRACE_FENTRY = 24,
	ATTACH_TRACE_FEXIT = 25,
	ATTACH_MODIFY_RETURN = 26,
	ATTACH_LSM_MAC = 27,
	ATTACH_TRACE_ITER = 28,
	ATTACH_LSM_CGROUP = 43,
};

// Functions tracing may not attach to, and functions that never return: none are listed here.
const struct btf_id_set btf_id_deny = {};
const struct btf_id_set noreturn_deny = {};

bool can_be_sleepable(const struct bpf_prog *prog)
{
	if (prog->type == BPF_PROG_TYPE_TRACING) {
		switch (prog->expected_attach_type) {
		case ATTACH_TRACE_FENTRY:
		case ATTACH_TRACE_FEXIT:
		case ATTACH_MODIFY_RETURN:
		case ATTACH_TRACE_ITER:
			return true;
		default:
			return false;
		}
	}
	return prog->type == BPF_PROG_TYPE_LSM || prog->type == PROG_KPROBE || prog->type == PROG_STRUCT_OPS;
}

/* No struct_ops type is registered without the kernel's own types. */
int check_struct_ops_btf_id(struct bpf_verifier_env *env)
{
	verbose(env, "attach_btf_id %u is not a supported struct\n", env->prog->aux->attach_btf_id);
	return -ENOTSUPP;
}

// A program target is keyed by its id; a kernel or module target by its object's id, bit 31 marking it.
u64 trampoline_key(const struct bpf_prog *tgt_prog, const struct btf *btf, u32 btf_id)
{
	if (tgt_prog)
		return ((u64)tgt_prog->aux->id << 32) | btf_id;
	return ((u64)btf_obj_id(btf) << 32) | 0x80000000U | btf_id;
}

} // namespace

int bpf_check_attach_target(struct bpf_verifier_log *log, const struct bpf_prog *prog,
			    const struct bpf_prog *tgt_prog, u32 btf_id, struct bpf_attach_target_info *tgt_info)
{
	bool prog_extension = prog->type == BPF_PROG_TYPE_EXT;
	const char prefix[] = "btf_trace_";
	bool conservative = true;
	struct module *mod = nullptr;
	int subprog = -1;
	long addr = 0;
	int ret;

	if (!btf_id) {
		bpf_log(log, "Tracing programs must provide btf_id\n");
		return -EINVAL;
	}
	struct btf *btf = tgt_prog ? tgt_prog->aux->btf : prog->aux->attach_btf;
	if (!btf) {
		bpf_log(log, "FENTRY/FEXIT program can only be attached to another program annotated with BTF\n");
		return -EINVAL;
	}
	const struct btf_type *t = btf_type_by_id(btf, btf_id);
	if (!t) {
		bpf_log(log, "attach_btf_id %u is invalid\n", btf_id);
		return -EINVAL;
	}
	const char *tname = btf_name_by_offset(btf, t->name_off);
	if (!tname || !*tname) {
		bpf_log(log, "attach_btf_id %u doesn't have a name\n", btf_id);
		return -EINVAL;
	}
	if (tgt_prog) {
		const struct bpf_prog_aux *aux = tgt_prog->aux;
		if (bpf_prog_is_dev_bound(prog->aux) && !bpf_prog_dev_bound_match(prog, tgt_prog)) {
			bpf_log(log, "Target program bound device mismatch");
			return -EINVAL;
		}
		auto *fi = (const struct bpf_func_info *)aux->func_info;
		for (u32 i = 0; fi && i < aux->func_info_cnt; i++)
			if (fi[i].type_id == btf_id) {
				subprog = (int)i;
				break;
			}
		if (subprog == -1) {
			bpf_log(log, "Subprog %s doesn't exist\n", tname);
			return -EINVAL;
		}
		conservative = ((const struct bpf_func_info_aux *)aux->func_info_aux)[subprog].unreliable;
		if (prog_extension) {
			if (conservative) {
				bpf_log(log, "Cannot replace static functions\n");
				return -EINVAL;
			}
			if (!(prog->flags & bpf_prog::jit_requested)) {
				bpf_log(log, "Extension programs should be JITed\n");
				return -EINVAL;
			}
			// A split target records packet-data changes per function.
			bool tgt_changes_pkt_data =
				aux->func ? aux->func[subprog]->aux->changes_pkt_data : aux->changes_pkt_data;
			if (prog->aux->changes_pkt_data && !tgt_changes_pkt_data) {
				bpf_log(log, "Extension program changes packet data, while original does not\n");
				return -EINVAL;
			}
		}
		if (!(tgt_prog->flags & bpf_prog::jited)) {
			bpf_log(log, "Can attach to only JITed progs\n");
			return -EINVAL;
		}
		if (tgt_prog->type == prog->type) {
			// Attaching to a program of one's own type could chain without end.
			bpf_log(log, "Cannot recursively attach\n");
			return -EINVAL;
		}
		if (tgt_prog->type == BPF_PROG_TYPE_TRACING && prog_extension &&
		    (tgt_prog->expected_attach_type == ATTACH_TRACE_FENTRY ||
		     tgt_prog->expected_attach_type == ATTACH_TRACE_FEXIT)) {
			bpf_log(log, "Cannot extend fentry/fexit\n");
			return -EINVAL;
		}
	} else if (prog_extension) {
		bpf_log(log, "Cannot replace kernel functions\n");
		return -EINVAL;
	}

	switch (prog->expected_attach_type) {
	case ATTACH_TRACE_RAW_TP:
		if (tgt_prog) {
			bpf_log(log, "Only FENTRY/FEXIT progs are attachable to another BPF prog\n");
			return -EINVAL;
		}
		if (!btf_type_is_typedef(t)) {
			bpf_log(log, "attach_btf_id %u is not a typedef\n", btf_id);
			return -EINVAL;
		}
		if (strncmp(prefix, tname, sizeof(prefix) - 1)) {
			bpf_log(log, "attach_btf_id %u points to wrong type name %s\n", btf_id, tname);
			return -EINVAL;
		}
		tname += sizeof(prefix) - 1;
		t = btf_type_by_id(btf, t->type);
		if (!t || !btf_type_is_ptr(t))
			return -EINVAL;
		t = btf_type_by_id(btf, t->type);
		if (!t || !btf_type_is_func_proto(t))
			return -EINVAL;
		break;
	case ATTACH_TRACE_ITER:
		if (!btf_type_is_func(t)) {
			bpf_log(log, "attach_btf_id %u is not a function\n", btf_id);
			return -EINVAL;
		}
		t = btf_type_by_id(btf, t->type);
		if (!t || !btf_type_is_func_proto(t))
			return -EINVAL;
		ret = btf_distill_func_proto(log, btf, t, tname, &tgt_info->fmodel);
		if (ret)
			return ret;
		break;
	default:
		if (!prog_extension)
			return -EINVAL;
		fallthrough;
	case ATTACH_MODIFY_RETURN:
	case ATTACH_LSM_MAC:
	case ATTACH_LSM_CGROUP:
	case ATTACH_TRACE_FENTRY:
	case ATTACH_TRACE_FEXIT:
		if (!btf_type_is_func(t)) {
			bpf_log(log, "attach_btf_id %u is not a function\n", btf_id);
			return -EINVAL;
		}
		if (prog_extension && btf_check_type_match(log, prog, btf, t))
			return -EINVAL;
		t = btf_type_by_id(btf, t->type);
		if (!t || !btf_type_is_func_proto(t))
			return -EINVAL;
		// Attached once to a target, the program keeps to targets of that kind.
		if ((prog->aux->saved_dst_prog_type || prog->aux->saved_dst_attach_type) &&
		    (!tgt_prog || prog->aux->saved_dst_prog_type != tgt_prog->type ||
		     prog->aux->saved_dst_attach_type != tgt_prog->expected_attach_type))
			return -EINVAL;
		// A function whose arguments were not proven gets the model of no prototype.
		if (tgt_prog && conservative)
			t = nullptr;
		ret = btf_distill_func_proto(log, btf, t, tname, &tgt_info->fmodel);
		if (ret < 0)
			return ret;
		if (!tgt_prog) {
			// No symbol addresses exist here: a kernel or module function cannot be reached.
			module_put(mod);
			bpf_log(log, "The address of function %s cannot be found\n", tname);
			return -ENOENT;
		}
		addr = subprog == 0 ? (long)tgt_prog->entry : (long)tgt_prog->aux->func[subprog]->entry;
		if (prog->aux->sleepable) {
			ret = -EINVAL;
			if (prog->type == BPF_PROG_TYPE_TRACING) {
				const u32 *flags = btf_kfunc_is_modify_return(btf, btf_id, prog);
				if (flags && (*flags & KF_SLEEPABLE))
					ret = 0;
			}
			if (ret) {
				bpf_log(log, "%s is not sleepable\n", tname);
				return ret;
			}
		}
		if (prog->expected_attach_type == ATTACH_MODIFY_RETURN) {
			bpf_log(log, "can't modify return codes of BPF programs\n");
			return -EINVAL;
		}
		break;
	}
	tgt_info->tgt_addr = addr;
	tgt_info->tgt_name = tname;
	tgt_info->tgt_type = t;
	tgt_info->tgt_mod = mod;
	return 0;
}

int check_attach_btf_id(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog;
	struct bpf_prog *tgt_prog = prog->aux->dst_prog;
	u32 btf_id = prog->aux->attach_btf_id;

	if (prog->type == PROG_SYSCALL) {
		if (prog->aux->sleepable)
			return 0;
		verbose(env, "Syscall programs can only be sleepable\n");
		return -EINVAL;
	}
	if (prog->aux->sleepable && !can_be_sleepable(prog)) {
		verbose(env, "Only fentry/fexit/fmod_ret, lsm, iter, uprobe, and struct_ops programs can be sleepable\n");
		return -EINVAL;
	}
	if (prog->type == PROG_STRUCT_OPS)
		return check_struct_ops_btf_id(env);
	if (prog->type != BPF_PROG_TYPE_TRACING && prog->type != BPF_PROG_TYPE_LSM && prog->type != BPF_PROG_TYPE_EXT)
		return 0;

	struct bpf_attach_target_info tgt_info = {};
	int ret = bpf_check_attach_target(&env->log, prog, tgt_prog, btf_id, &tgt_info);
	if (ret)
		return ret;
	if (tgt_prog && prog->type == BPF_PROG_TYPE_EXT) {
		// The replacement runs where the target's function ran, under the target's rules.
		env->ops = bpf_verifier_ops_of(tgt_prog->type);
		prog->expected_attach_type = tgt_prog->expected_attach_type;
	}
	prog->aux->attach_func_proto = tgt_info.tgt_type;
	prog->aux->attach_func_name = tgt_info.tgt_name;
	prog->aux->mod = tgt_info.tgt_mod;
	if (tgt_prog) {
		prog->aux->saved_dst_prog_type = tgt_prog->type;
		prog->aux->saved_dst_attach_type = tgt_prog->expected_attach_type;
	}

	if (prog->expected_attach_type == ATTACH_TRACE_RAW_TP) {
		prog->aux->attach_btf_trace = true;
		return 0;
	}
	if (prog->expected_attach_type == ATTACH_TRACE_ITER)
		return bpf_iter_prog_supported(prog) ? 0 : -EINVAL;

	if (prog->type == BPF_PROG_TYPE_LSM) {
		// No security hooks take programs here.
		return -EOPNOTSUPP;
	}
	if (prog->type == BPF_PROG_TYPE_TRACING && btf_id_set_contains(&btf_id_deny, btf_id))
		return -EINVAL;
	if ((prog->expected_attach_type == ATTACH_TRACE_FEXIT || prog->expected_attach_type == ATTACH_MODIFY_RETURN) &&
	    btf_id_set_contains(&noreturn_deny, btf_id)) {
		verbose(env, "Attaching fexit/fmod_ret to __noreturn functions is rejected.\n");
		return -EINVAL;
	}

	struct bpf_trampoline *tr =
		bpf_trampoline_get(trampoline_key(tgt_prog, prog->aux->attach_btf, btf_id), &tgt_info);
	if (!tr)
		return -ENOMEM;
	if (tgt_prog && tgt_prog->aux->tail_call_reachable)
		tr->flags = BPF_TRAMP_F_TAIL_CALL_CTX;
	prog->aux->dst_trampoline = tr;
	return 0;
}
