// Program load: the type table, privilege and size limits, attach-type
// rules at load and at attach, the load sequence, and program descriptors.
#include <zelvo/bpf.h>
#include <zelvo/bpf_offload.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/bpf_struct_ops.h>
#include <zelvo/bpf_test_run.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/btf.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/irqflags.h>
#include <zelvo/percpu.h>
#include <zelvo/sched.h>
#include <zelvo/sched/user.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>
#include <uapi/fcntl.h>
#include <net/bpf_net_progs.h>

namespace {

// Program types by number, as the rules below name them.
enum : u32 {
	// These values are compared directly with the prog_type a caller passes and serve as indexes
	// into bpf_prog_types, so a number can't change without moving its table slot.
	PT_SOCKET_FILTER = 1,
	PT_KPROBE = 2,
	PT_SCHED_CLS = 3,
	PT_SCHED_ACT = 4,
	PT_TRACEPOINT = 5,
	PT_XDP = 6,
	PT_PERF_EVENT = 7,
	PT_CGROUP_SKB = 8,
	PT_CGROUP_SOCK = 9,
	PT_LWT_IN = 10,
	PT_LWT_OUT = 11,
	PT_LWT_XMIT = 12,
	PT_SOCK_OPS = 13,
	PT_SK_SKB = 14,
	PT_CGROUP_DEVICE = 15,
	PT_SK_MSG = 16,
	PT_RAW_TRACEPOINT = 17,
	PT_CGROUP_SOCK_ADDR = 18,
	PT_LWT_SEG6LOCAL = 19,
	PT_LIRC_MODE2 = 20,
	PT_SK_REUSEPORT = 21,
	PT_FLOW_DISSECTOR = 22,
	PT_CGROUP_SYSCTL = 23,
	PT_RAW_TRACEPOINT_WRITABLE = 24,
	PT_CGROUP_SOCKOPT = 25,
	PT_TRACING = 26,
	PT_STRUCT_OPS = 27,
	PT_EXT = 28,
	PT_LSM = 29,
	PT_SK_LOOKUP = 30,
	PT_SYSCALL = 31,
	PT_NETFILTER = 32,
};

// Both limits count instructions, not bytes. bpf_prog_load chooses between them by bpf_capable(),
// so 5000 instructions load with that capability and give -E2BIG without it.
constexpr u32 MAX_INSNS_PRIVILEGED = 1000000;
constexpr u32 MAX_INSNS_UNPRIVILEGED = 4096;
constexpr u32 MAX_ATTACH_BTF_ID = 0xfffff;

// CAP_SYS_ADMIN stands in for the narrower capability in each of these three tests.
bool bpf_capable(void) { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }
bool bpf_net_capable(void) { return capable(CAP_NET_ADMIN) || capable(CAP_SYS_ADMIN); }
bool perfmon_capable(void) { return capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN); }

// Types listed here need bpf_net_capable() at load, on top of bpf_capable(). PT_CGROUP_SKB is left
// out, and its CAP_NET_ADMIN test comes at attach, in bpf_prog_attach_check_attach_type. An
// unlisted or unknown number gives false.
bool is_net_admin_prog_type(u32 type)
{
	switch (type) {
	case PT_SCHED_CLS:
	case PT_SCHED_ACT:
	case PT_XDP:
	case PT_CGROUP_SOCK:
	case PT_LWT_IN:
	case PT_LWT_OUT:
	case PT_LWT_XMIT:
	case PT_SOCK_OPS:
	case PT_SK_SKB:
	case PT_CGROUP_DEVICE:
	case PT_SK_MSG:
	case PT_CGROUP_SOCK_ADDR:
	case PT_LWT_SEG6LOCAL:
	case PT_FLOW_DISSECTOR:
	case PT_CGROUP_SYSCTL:
	case PT_CGROUP_SOCKOPT:
	case PT_EXT:
	case PT_NETFILTER:
		return true;
	}
	return false;
}

// Independent of the network list: PT_EXT is in both, so loading an extension takes the BPF,
// network and perfmon capabilities together, or CAP_SYS_ADMIN alone.
bool is_perfmon_prog_type(u32 type)
{
	switch (type) {
	case PT_KPROBE:
	case PT_TRACEPOINT:
	case PT_PERF_EVENT:
	case PT_RAW_TRACEPOINT:
	case PT_RAW_TRACEPOINT_WRITABLE:
	case PT_TRACING:
	case PT_STRUCT_OPS:
	case PT_EXT:
	case PT_LSM:
		return true;
	}
	return false;
}

// A set of attach types (all below 64) as a mask.
template <typename... T> constexpr u64 attach_types(T... a) { return ((1ULL << a) | ...); }

// The range test must come first, because atype comes from the caller and shifting a u64 by 64 or
// more is undefined. With attach_types(0, 1) the mask is 3: type 1 gives (3 >> 1) & 1 = 1 and is
// accepted, type 2 gives 0.
bool attach_type_in(u32 atype, u64 allowed) { return atype < 64 && ((allowed >> atype) & 1); }

// The expected attach type and target a program type may be loaded with.
int bpf_prog_load_check_attach(u32 prog_type, u32 expected_attach_type, struct btf *attach_btf, u32 btf_id,
			       struct bpf_prog *dst_prog)
{
	// A nonzero type id needs something to look it up in, either type information or a target
	// program, and only these four program types may carry one.
	if (btf_id) {
		if (btf_id > MAX_ATTACH_BTF_ID)
			return -EINVAL;
		if (!attach_btf && !dst_prog)
			return -EINVAL;
		switch (prog_type) {
		case PT_TRACING:
		case PT_LSM:
		case PT_STRUCT_OPS:
		case PT_EXT:
			break;
		default:
			return -EINVAL;
		}
	}
	// Type information is useless without an id and excludes a target program, so at most one kind
	// of target gets past this point. A target program without an id is still accepted.
	if (attach_btf && (!btf_id || dst_prog))
		return -EINVAL;
	if (dst_prog && prog_type != PT_TRACING && prog_type != PT_EXT)
		return -EINVAL;

	// Types with a case accept only the attach types given there. Any other type reaches the final
	// return and loads with whatever expected attach type the caller gave.
	switch (prog_type) {
	case PT_CGROUP_SKB:
		return attach_type_in(expected_attach_type, attach_types(0, 1)) ? 0 : -EINVAL;
	case PT_CGROUP_SOCK:
		return attach_type_in(expected_attach_type, attach_types(2, 12, 13, 34)) ? 0 : -EINVAL;
	case PT_CGROUP_SOCK_ADDR:
		return attach_type_in(expected_attach_type, attach_types(8, 9, 10, 11, 14, 15, 19, 20, 29, 30, 31, 32))
			       ? 0
			       : -EINVAL;
	case PT_SK_REUSEPORT:
		return attach_type_in(expected_attach_type, attach_types(39, 40)) ? 0 : -EINVAL;
	case PT_CGROUP_SOCKOPT:
		return attach_type_in(expected_attach_type, attach_types(21, 22)) ? 0 : -EINVAL;
	case PT_EXT:
	case PT_SYSCALL:
		return expected_attach_type ? -EINVAL : 0;
	case PT_SK_LOOKUP:
		return expected_attach_type == 36 ? 0 : -EINVAL;
	case PT_NETFILTER:
		return expected_attach_type == 45 ? 0 : -EINVAL;
	}
	return 0;
}

// What remains of a program whose load failed before the checker ran.
void free_unchecked_prog(struct bpf_prog *prog)
{
	// Drops the references that bpf_prog_load stored in aux and clears each pointer at once, so
	// that bpf_prog_free finds no stale one.
	btf_put(prog->aux->attach_btf);
	prog->aux->attach_btf = nullptr;
	free_uid(prog->aux->user);
	prog->aux->user = nullptr;
	bpf_prog_free(prog);
}

// The descriptor is opened O_RDWR, yet it carries no data: both directions refuse, and the file
// serves only as a handle that holds a reference.
ssize_t prog_file_read(struct file *, char __user *, size_t, loff_t *) { return -EINVAL; }
ssize_t prog_file_write(struct file *, const char __user *, size_t, loff_t *) { return -EINVAL; }

// Drops the reference the file has owned since bpf_prog_new_fd succeeded. It runs when the last
// descriptor for the file is gone.
int prog_file_release(struct inode *, struct file *filp)
{
	bpf_prog_put((struct bpf_prog *)filp->private_data);
	return 0;
}

} // namespace

// The syscall type runs from the test-run command only.
static const struct bpf_prog_ops bpf_syscall_prog_ops = {
	.test_run = bpf_prog_test_run_syscall,
};

// Struct_ops programs run through their member's trampoline; extensions have no run.
static const struct bpf_prog_ops bpf_struct_ops_prog_ops = {
	.test_run = bpf_struct_ops_test_run,
};
// The entry exists although it has no test run, because a null slot in bpf_prog_types would make
// bpf_prog_load reject the type.
static const struct bpf_prog_ops bpf_extension_prog_ops = {
	.test_run = nullptr,
};

// Each type joins as its operations are built.
const struct bpf_prog_ops *bpf_prog_types[BPF_PROG_TYPE_COUNT] = {
	/* 0 */ nullptr, &sk_filter_prog_ops, nullptr, &tc_cls_act_prog_ops, &tc_cls_act_prog_ops, nullptr,
	&xdp_prog_ops, nullptr,
	/* 8 */ &cg_skb_prog_ops, &cg_sock_prog_ops, &lwt_in_prog_ops, &lwt_out_prog_ops, &lwt_xmit_prog_ops,
	&sock_ops_prog_ops, &sk_skb_prog_ops, &cg_dev_prog_ops,
	/* 16 */ &sk_msg_prog_ops, nullptr, &cg_sock_addr_prog_ops, &lwt_seg6local_prog_ops, nullptr,
	&sk_reuseport_prog_ops, &flow_dissector_prog_ops, &cg_sysctl_prog_ops,
	/* 24 */ nullptr, &cg_sockopt_prog_ops, nullptr, &bpf_struct_ops_prog_ops, &bpf_extension_prog_ops, nullptr,
	&sk_lookup_prog_ops, &bpf_syscall_prog_ops,
	/* 32 */ &netfilter_prog_ops,
};
// Ties the local numbering to the table: the row marked 24 has bpf_syscall_prog_ops as its eighth
// entry, and 24 + 7 = 31.
static_assert(PT_SYSCALL == 31);

// The address of this table is also the identity check: __bpf_prog_get treats a file as a program
// only if its f_op points here.
const struct file_operations bpf_prog_fops = {
	.read = prog_file_read,
	.write = prog_file_write,
	.release = prog_file_release,
	.show_fdinfo = bpf_prog_show_fdinfo,
};

// On success the caller's reference passes to the new file and is dropped by prog_file_release. On
// a negative result the caller still holds it and must put it, as bpf_prog_load does.
int bpf_prog_new_fd(struct bpf_prog *prog)
{
	return anon_inode_getfd("bpf-prog", &bpf_prog_fops, prog, O_RDWR | O_CLOEXEC);
}

// Despite its name, attach_type points to a program type: it is compared with prog->type, so 6
// admits only XDP programs. A device-bound program also needs attach_drv, unless no type is named.
bool bpf_prog_get_ok(const struct bpf_prog *prog, const int *attach_type, bool attach_drv)
{
	// A caller that names no type takes any program, bound or not.
	if (!attach_type)
		return true;
	if (prog->type != (u32)*attach_type)
		return false;
	if (bpf_prog_is_dev_bound(prog->aux) && !attach_drv)
		return false;
	return true;
}

// Turns a descriptor into a program with a reference of its own, which the caller must put.
// Failures come back as error pointers, never null: -EBADF when no file is open there, -EINVAL for
// a file of another kind or a program that bpf_prog_get_ok refuses.
struct bpf_prog *__bpf_prog_get(u32 ufd, const int *attach_type, bool attach_drv)
{
	struct fd f = fdget(ufd);
	struct file *file = fd_file(f);
	struct bpf_prog *prog;

	if (!file)
		return (struct bpf_prog *)ERR_PTR(-EBADF);
	if (file->f_op != &bpf_prog_fops) {
		prog = (struct bpf_prog *)ERR_PTR(-EINVAL);
		goto out;
	}
	prog = (struct bpf_prog *)file->private_data;
	if (!bpf_prog_get_ok(prog, attach_type, attach_drv)) {
		prog = (struct bpf_prog *)ERR_PTR(-EINVAL);
		goto out;
	}
	// The new reference must be taken before fdput. Until then only the file keeps the program
	// alive, and another thread may close the descriptor meanwhile.
	bpf_prog_inc(prog);
out:
	fdput(f);
	return prog;
}

struct bpf_prog *bpf_prog_get(u32 ufd) { return __bpf_prog_get(ufd, nullptr, false); }

void bpf_prog_inc_misses_counter(struct bpf_prog *prog)
{
	unsigned long flags;

	// The increment is a read, an add and a write on this CPU's counter. With interrupts off the
	// task can't move to another CPU and no interrupt handler can update the counter in between,
	// so no count is lost.
	local_irq_save(flags);
	this_cpu_ptr(prog->stats)->recursion_misses++;
	local_irq_restore(flags);
}

// Second half of the attach-type rules, applied when a loaded program is attached. Types whose
// expected attach type was settled at load must match it exactly; the others are judged by which
// program type the attach type belongs to.
int bpf_prog_attach_check_attach_type(const struct bpf_prog *prog, u32 attach_type)
{
	switch (prog->type) {
	case PT_CGROUP_SOCK:
	case PT_CGROUP_SOCK_ADDR:
	case PT_CGROUP_SOCKOPT:
	case PT_SK_LOOKUP:
		return attach_type == prog->expected_attach_type ? 0 : -EINVAL;
	case PT_CGROUP_SKB:
		// This type can be loaded without any capability, so the network privilege is demanded
		// here instead.
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		if (bpf_attach_type_prog_type(attach_type) != PT_CGROUP_SKB)
			return -EINVAL;
		// Without this flag a program may be attached at either of its type's attach points,
		// whatever it named at load.
		if ((prog->flags & bpf_prog::enforce_expected_attach_type) &&
		    attach_type != prog->expected_attach_type)
			return -EINVAL;
		return 0;
	case PT_SCHED_CLS:
		return attach_type == 46 || attach_type == 47 ? 0 : -EINVAL;
	case PT_EXT:
		return 0;
	case PT_NETFILTER:
		return attach_type == 45 ? 0 : -EINVAL;
	}
	// The upper bound is tested before the lookup, so bpf_attach_type_prog_type never sees a
	// number above 47 from this line.
	if (attach_type > 47 || bpf_attach_type_prog_type(attach_type) != prog->type)
		return -EINVAL;
	return 0;
}

// Checks the cheap limits and privileges first, then takes the target, allocates and fills the
// program, has it verified, prepares it to run, and publishes it under an id and a descriptor.
// Returns the descriptor or a negative error. How a failure is undone depends on how far the load
// got, so a new step must use the exit that fits its place.
int bpf_prog_load(union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size)
{
	u32 type = attr->prog_type;
	u32 insn_cnt = attr->insn_cnt;
	u32 flags = attr->prog_flags;
	struct bpf_prog *prog, *dst_prog = nullptr;
	struct btf *attach_btf = nullptr;
	int err;

	if (flags & ~BPF_PROG_LOAD_FLAGS)
		return -EINVAL;
	if (sysctl_unprivileged_bpf_disabled && !bpf_capable())
		return -EPERM;
	// An empty program gets the same -E2BIG as one that is too long.
	if (insn_cnt == 0 || insn_cnt > (bpf_capable() ? MAX_INSNS_PRIVILEGED : MAX_INSNS_UNPRIVILEGED))
		return -E2BIG;
	// Socket filters and cgroup skb programs are the only types open to callers without
	// bpf_capable(), and only while the sysctl above permits it.
	if (type != PT_SOCKET_FILTER && type != PT_CGROUP_SKB && !bpf_capable())
		return -EPERM;
	if (is_net_admin_prog_type(type) && !bpf_net_capable())
		return -EPERM;
	if (is_perfmon_prog_type(type) && !perfmon_capable())
		return -EPERM;

	// The target: a program to extend or trace, else type information.
	if (attr->attach_prog_fd) {
		// The descriptor is tried as a program first. If that fails for any reason,
		// attach_btf_obj_fd is tried as type information, which must be the kernel's own. After
		// this block at most one of dst_prog and attach_btf is set, and each holds a reference.
		dst_prog = bpf_prog_get(attr->attach_prog_fd);
		if (IS_ERR(dst_prog)) {
			dst_prog = nullptr;
			attach_btf = btf_get_by_fd((int)(u32)attr->attach_btf_obj_fd);
			if (IS_ERR(attach_btf))
				return -EINVAL;
			if (!btf_is_kernel(attach_btf)) {
				btf_put(attach_btf);
				return -ENOTSUPP;
			}
		}
	} else if (attr->attach_btf_id) {
		// A target in the kernel's own types: this system carries none.
		return -EINVAL;
	}

	u32 expected = attr->expected_attach_type;
	// Zero means the caller named no attach type. For these two types zero is not in the accepted
	// set, so without the default the check below would refuse the load: a cgroup socket program
	// with 0 goes on as 2.
	if (type == PT_CGROUP_SOCK && expected == 0)
		expected = 2;
	else if (type == PT_SK_REUSEPORT && expected == 0)
		expected = 39;
	// Written back because bpf_check receives attr as well and must see the same value as the
	// program.
	attr->expected_attach_type = expected;

	// No program exists yet to own the target, so this exit and the allocation failure below
	// release it by hand.
	if (bpf_prog_load_check_attach(type, expected, attach_btf, attr->attach_btf_id, dst_prog)) {
		if (dst_prog)
			bpf_prog_put(dst_prog);
		btf_put(attach_btf);
		return -EINVAL;
	}

	prog = bpf_prog_alloc(bpf_prog_size(insn_cnt), GFP_USER);
	if (!prog) {
		if (dst_prog)
			bpf_prog_put(dst_prog);
		btf_put(attach_btf);
		return -ENOMEM;
	}
	prog->expected_attach_type = expected;
	// From here on the program's aux holds the target references, and later failures leave through
	// the labels at the end rather than releasing them one by one.
	prog->aux->attach_btf = attach_btf;
	prog->aux->attach_btf_id = attr->attach_btf_id;
	prog->aux->dst_prog = dst_prog;
	prog->aux->dev_bound = attr->prog_ifindex != 0;
	prog->aux->sleepable = !!(flags & BPF_F_SLEEPABLE);
	prog->aux->xdp_has_frags = !!(flags & BPF_F_XDP_HAS_FRAGS);
	prog->aux->user = get_uid(current_user());
	prog->insn_count = insn_cnt;

	err = -EFAULT;
	// The instructions are read from the same address space as the attributes: kernel memory when
	// the load comes from a kernel caller, user memory otherwise.
	if (copy_from_bpfptr(prog->insns, make_bpfptr(attr->insns, uattr.is_kernel),
			     (size_t)insn_cnt * sizeof(struct bpf_insn)))
		goto free_prog;
	prog->classic = nullptr;
	prog->flags &= ~bpf_prog::jited;
	// This single reference belongs to the loader and ends up owned by the descriptor.
	atomic64_set(&prog->aux->refcnt, 1);

	if (prog->aux->dev_bound) {
		err = bpf_prog_dev_bound_init(prog, attr);
		if (err)
			goto free_prog;
	}
	// An extension runs in place of part of its target, so it takes over the device binding of a
	// bound target.
	if (type == PT_EXT && dst_prog && bpf_prog_is_dev_bound(dst_prog->aux)) {
		err = bpf_prog_dev_bound_inherit(prog, dst_prog);
		if (err)
			goto free_prog;
	}

	// The range test guards the index. Numbers inside the table can also be refused: slots such as
	// 2 and 5 are null, so those types pass the earlier checks and stop here.
	if (type >= BPF_PROG_TYPE_COUNT || !bpf_prog_types[type]) {
		err = -EINVAL;
		goto free_prog;
	}
	prog->aux->ops = bpf_prog_types[type];
	prog->type = type;

	prog->aux->load_time = ktime_get_boottime_ns();
	err = bpf_obj_name_cpy(prog->aux->name, attr->prog_name, sizeof(attr->prog_name));
	if (err < 0)
		goto free_prog;

	// The checker gets the address of prog, and the next step returns a pointer, so a copy of prog
	// saved earlier may be stale after either call.
	err = bpf_check(&prog, attr, uattr, uattr_size);
	if (err < 0)
		goto free_used_maps;
	prog = bpf_prog_select_runtime(prog, &err);
	if (err < 0)
		goto free_used_maps;
	err = bpf_prog_alloc_id(prog);
	if (err)
		goto free_used_maps;

	// Published: reachable by id from here on, so failures go through the put.
	bpf_prog_kallsyms_add(prog);
	err = bpf_prog_new_fd(prog);
	if (err < 0)
		bpf_prog_put(prog);
	return err;

// Used once bpf_check has been called, when the program may hold maps and other resources the
// checker collected. Earlier failures go to free_prog, which releases only what this function set
// up.
free_used_maps:
	bpf_prog_release_unpublished(prog);
	return err;
free_prog:
	free_unchecked_prog(prog);
	return err;
}

// ---- Helpers of syscall programs ----

u64 bpf_sys_close(u64 fd, u64, u64, u64, u64)
{
	// A negative descriptor is never open: the close says so.
	return (u64)(s64)close_fd((u32)fd);
}

// Stores zero in the result before any check, so that every path leaves it initialised, as the
// prototype promises to the checker.
u64 bpf_kallsyms_lookup_name(u64 name, u64 name_sz, u64 flags, u64 res, u64)
{
	const char *str = (const char *)(unsigned long)(u32)name;
	u32 size = (u32)name_sz;

	*(u64 *)(unsigned long)(u32)res = 0;
	// The size test must precede the index: the prototype allows a size of 0, and 0 - 1 in u32 is
	// 4294967295. A size of 1 could hold only the terminator, so it is refused too.
	if (flags || size < 2 || str[size - 1] != '\0')
		return (u64)(s64)-EINVAL;
	if (!cred_may_see_kernel_addresses(current_cred()))
		return (u64)(s64)-EPERM;
	// This system keeps no symbol table to look the name up in.
	return (u64)(s64)-ENOENT;
}

// Type flags as plain numbers, to be or-ed into argument kinds.
constexpr u32 F_RDONLY = MEM_RDONLY, F_UNINIT = MEM_UNINIT, F_FIXED_SIZE = MEM_FIXED_SIZE;

// The bpf() call from a program: attributes in program memory, the kernel-caller command set.
static u64 bpf_sys_bpf_helper(u64 cmd, u64 attr, u64 attr_size, u64, u64)
{
	return (u64)(s64)bpf_sys_bpf((int)cmd, (union bpf_attr *)(unsigned long)(u32)attr, (u32)attr_size);
}

// The one helper of these four marked might_sleep. Argument 3 gives the size of the memory in
// argument 2, which lets the checker verify the whole range.
static const struct bpf_func_proto bpf_sys_bpf_proto = {
	.func = bpf_sys_bpf_helper, .pkt_access = false, .might_sleep = true, .ret_type = RET_INTEGER,
	.arg1_type = ARG_ANYTHING, .arg2_type = ARG_PTR_TO_MEM | F_RDONLY, .arg3_type = ARG_CONST_SIZE,
	.arg4_type = 0, .arg5_type = 0, .arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr,
	.arg4_btf_id = nullptr, .arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,
};
static const struct bpf_func_proto bpf_btf_find_by_name_kind_proto = {
	.func = bpf_btf_find_by_name_kind, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_MEM | F_RDONLY, .arg2_type = ARG_CONST_SIZE, .arg3_type = ARG_ANYTHING,
	.arg4_type = ARG_ANYTHING, .arg5_type = 0, .arg1_btf_id = nullptr, .arg2_btf_id = nullptr,
	.arg3_btf_id = nullptr, .arg4_btf_id = nullptr, .arg5_btf_id = nullptr, .ret_btf_id = nullptr,
	.allowed = nullptr,
};
static const struct bpf_func_proto bpf_sys_close_proto = {
	.func = bpf_sys_close, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,
	.arg1_type = ARG_ANYTHING, .arg2_type = 0, .arg3_type = 0, .arg4_type = 0, .arg5_type = 0,
	.arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr, .arg4_btf_id = nullptr,
	.arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,
};
// The result is an aligned u64 the helper always writes.
static const struct bpf_func_proto bpf_kallsyms_lookup_name_proto = {
	.func = bpf_kallsyms_lookup_name, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_MEM | F_RDONLY, .arg2_type = ARG_CONST_SIZE_OR_ZERO, .arg3_type = ARG_ANYTHING,
	.arg4_type = ARG_PTR_TO_MEM | F_UNINIT | ARG_MEM_WRITE | F_FIXED_SIZE | ARG_MEM_ALIGNED, .arg5_type = 0,
	.arg_size = {0, 0, 0, sizeof(u64), 0}, .ret_btf_id = nullptr, .allowed = nullptr,
};

// Chooses the helpers a syscall program may call; a null result refuses the helper. The bpf()
// helper additionally needs the perfmon privilege, and ids not listed fall back to the base set.
static const struct bpf_func_proto *syscall_prog_func_proto(int func_id, const struct bpf_prog *)
{
	switch (func_id) {
	case BPF_FUNC_sys_bpf:
		return capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN) ? &bpf_sys_bpf_proto : nullptr;
	case BPF_FUNC_btf_find_by_name_kind:
		return &bpf_btf_find_by_name_kind_proto;
	case BPF_FUNC_sys_close:
		return &bpf_sys_close_proto;
	case BPF_FUNC_kallsyms_lookup_name:
		return &bpf_kallsyms_lookup_name_proto;
	default:
		return bpf_base_func_proto(func_id);
	}
}

// The context is the caller's buffer of up to 65535 bytes; the test run bounds it by max_ctx_offset.
static bool syscall_prog_is_valid_access(int off, int size, int, const struct bpf_prog *,
					 struct bpf_insn_access_aux *)
{
	if (off < 0 || off >= 65535)
		return false;
	// Requires natural alignment, and tests size first because a zero size would divide by zero.
	// At offset 12 a 4-byte access passes, while an 8-byte one leaves 12 % 8 = 4 and is refused.
	return size > 0 && off % size == 0;
}

// The context is plain memory from the caller, so there is no hook to rewrite context accesses.
const struct bpf_verifier_ops bpf_syscall_verifier_ops = {
	.get_func_proto = syscall_prog_func_proto,
	.is_valid_access = syscall_prog_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = nullptr,
	.btf_struct_access = nullptr,
};
