// The bpf() system call with its attribute checks, the statistics switch
// and its controls, program references, and links with their commands.
#include <zelvo/bpf.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/bpf_struct_ops.h>
#include <net/sock_map.h>
#include <zelvo/bpf_trampoline.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/mm.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/sched/user.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/filter.h>
#include <zelvo/idr.h>
#include <zelvo/slab.h>
#include <zelvo/bug.h>
#include <zelvo/bpfptr.h>
#include <zelvo/capability.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mutex.h>
#include <zelvo/jump_label.h>
#include <zelvo/sysctl.h>
#include <zelvo/init.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/rcupdate.h>
#include <zelvo/workqueue.h>
#include <zelvo/panic.h>
#include <zelvo/syscalls.h>
#include <zelvo/btf.h>
#include <zelvo/seq_file.h>
#include <zelvo/ctype.h>
#include <net/xdp.h>
#include <net/tcx.h>
#include <net/netfilter/nf_bpf_link.h>
#include <zelvo/bpf-netns.h>
#include <uapi/fcntl.h>
#include <arch/ptrace.h>

// Serves the bpf() system call: __sys_bpf copies the caller's attributes into a zeroed local
// union, insists that bytes the command does not read are zero, and switches to a handler. User
// calls enter at sys_bpf, kernel callers at kern_sys_bpf and bpf_sys_bpf, which let through a
// short list of commands. Programs and links are reference counted; the last put withdraws the
// object's id and detaches a link before memory goes. A link is built in steps: bpf_link_prime,
// the attachment, then bpf_link_settle or bpf_link_cleanup. Statistics descriptors and a sysctl
// share bpf_stats_enabled_key under one mutex.
void bpf_prog_add(struct bpf_prog *prog, int i) { atomic64_add(i, &prog->aux->refcnt); }

void bpf_prog_inc(struct bpf_prog *prog) { atomic64_inc(&prog->aux->refcnt); }

void bpf_prog_sub(struct bpf_prog *prog, int i)
{
	// Only undoes an earlier add: the count never reaches zero here.
	WARN_ON(atomic64_sub_return(i, &prog->aux->refcnt) == 0);
}

// Takes a reference only while the count is above zero. The atomic add returns the old value, so 3
// becomes 4 and succeeds, while 0 stays 0 and gives -ENOENT. A plain increment could revive a
// program whose release has already begun.
struct bpf_prog *bpf_prog_inc_not_zero(struct bpf_prog *prog)
{
	if (atomic64_fetch_add_unless(&prog->aux->refcnt, 1, 0) == 0)
		return (struct bpf_prog *)ERR_PTR(-ENOENT);
	return prog;
}

// Runs once the grace period is over. bpf_prog_free comes last because the program is reached
// through aux, which must stay readable up to that call.
static void bpf_prog_put_rcu(struct callback_head *rcu)
{
	struct bpf_prog_aux *aux = container_of(rcu, struct bpf_prog_aux, rcu);

	kvfree(aux->func_info);
	aux->func_info = nullptr;
	btf_put(aux->attach_btf);
	aux->attach_btf = nullptr;
	free_uid(aux->user);
	aux->user = nullptr;
	bpf_prog_free(aux->prog);
}

// Tears a program down without looking at its count. The id and the symbols go first so that new
// lookups fail, the line tables are freed at once, and the rest waits in bpf_prog_put_rcu for a
// grace period.
static void bpf_prog_release_noref(struct bpf_prog *prog)
{
	struct bpf_prog_aux *aux = prog->aux;

	bpf_prog_free_id(prog);
	bpf_prog_kallsyms_del_all(prog);
	kvfree(aux->jited_linfo);
	aux->jited_linfo = nullptr;
	kvfree(aux->linfo);
	aux->linfo = nullptr;
	kfree(aux->kfunc_tab);
	aux->kfunc_tab = nullptr;
	// Sleepable programs may still run in tasks-trace read sections.
	if (aux->sleepable)
		call_rcu_tasks_trace(&aux->rcu, bpf_prog_put_rcu);
	else
		call_rcu(&aux->rcu, bpf_prog_put_rcu);
}

static void bpf_prog_put_deferred(struct work_struct *work)
{
	bpf_prog_release_noref(container_of(work, struct bpf_prog_aux, work)->prog);
}

// Accepts null, so error paths may pass an empty pointer. Only the caller that brings the count to
// zero goes on, and it either releases in place or queues the release through aux->work.
void bpf_prog_put(struct bpf_prog *prog)
{
	if (!prog)
		return;
	struct bpf_prog_aux *aux = prog->aux;

	if (!atomic64_dec_and_test(&aux->refcnt))
		return;
	// The release takes sleeping locks and frees memory: not from hard interrupts.
	if (in_hardirq() || irqs_disabled()) {
		INIT_WORK(&aux->work, bpf_prog_put_deferred);
		schedule_work(&aux->work);
	} else {
		bpf_prog_release_noref(prog);
	}
}

// Releases the program whatever its count says, so the caller must be the only one left with a
// claim on it.
void bpf_prog_release_unpublished(struct bpf_prog *prog)
{
	// Subprograms are freed with sleeping locks held elsewhere: from the workqueue.
	if (prog->aux->func_cnt) {
		INIT_WORK(&prog->aux->work, bpf_prog_put_deferred);
		schedule_work(&prog->aux->work);
	} else {
		bpf_prog_release_noref(prog);
	}
}

struct bpf_prog *bpf_prog_get_type_dev(u32 ufd, int type, bool attach_drv)
{
	return __bpf_prog_get(ufd, &type, attach_drv);
}

// ---- Links ----

// Each link type's name in fdinfo; type 7 has none in this system.
static const char *const bpf_link_type_names[BPF_LINK_TYPE_COUNT] = {
	"<invalid>", "raw_tracepoint", "tracing", "cgroup", "iter", "netns", "xdp",
	nullptr,     "kprobe_multi",   "struct_ops", "netfilter", "tcx", "uprobe_multi",
};

// Starts the count at one for the creator and leaves id at 0, which bpf_link_free reads as no id
// to return. The program pointer is stored without taking a reference: the link uses up the
// caller's when it is freed. prog may be null for a link that has no program.
void bpf_link_init(struct bpf_link *link, int type, const struct bpf_link_ops *ops, struct bpf_prog *prog)
{
	// A kind frees its record one way only.
	WARN_ON(ops && ops->dealloc && ops->dealloc_deferred);
	atomic64_set(&link->refcnt, 1);
	link->id = 0;
	link->type = (u32)type;
	link->ops = ops;
	link->prog = prog;
}

void bpf_link_inc(struct bpf_link *link) { atomic64_inc(&link->refcnt); }

// The program's reference is held until the grace period has passed, since its code may have been
// running until then. It is dropped before dealloc_deferred because the pointer to it lives in the
// record that this call disposes of.
static void bpf_link_defer_dealloc_rcu(struct callback_head *rcu)
{
	struct bpf_link *link = container_of(rcu, struct bpf_link, rcu);

	if (link->prog)
		bpf_prog_put(link->prog);
	link->ops->dealloc_deferred(link);
}

// Returns the id, detaches, then frees. Without an id the link can no longer be looked up while
// release takes it off its hook, and the program stays referenced until after that. A link with a
// null prog, such as one that went through bpf_link_cleanup, skips release.
static void bpf_link_free(struct bpf_link *link)
{
	bool sleepable = false;

	if (link->id)
		bpf_link_free_id(link->id);
	link->id = 0;
	if (link->prog) {
		// Read while the program is certainly still held; it picks the kind of grace period below.
		sleepable = link->prog->aux->sleepable;
		link->ops->release(link);
	}
	if (link->ops->dealloc_deferred) {
		// Programs may still be running the link's hook until a grace period passes.
		if (sleepable)
			call_rcu_tasks_trace(&link->rcu, bpf_link_defer_dealloc_rcu);
		else
			call_rcu(&link->rcu, bpf_link_defer_dealloc_rcu);
		// The callback now owns both the program reference and the record, so the direct path
		// below must not run as well.
		return;
	}
	if (link->prog)
		bpf_prog_put(link->prog);
	if (link->ops->dealloc)
		link->ops->dealloc(link);
}

static void bpf_link_put_deferred(struct work_struct *work)
{
	bpf_link_free(container_of(work, struct bpf_link, work));
}

// The last put may come from a context that cannot sleep, so the free is left to the workqueue.
// bpf_link_put_direct frees in the caller's own context and suits only callers that may sleep,
// such as file release and the link commands.
void bpf_link_put(struct bpf_link *link)
{
	if (!atomic64_dec_and_test(&link->refcnt))
		return;
	INIT_WORK(&link->work, bpf_link_put_deferred);
	schedule_work(&link->work);
}

void bpf_link_put_direct(struct bpf_link *link)
{
	if (atomic64_dec_and_test(&link->refcnt))
		bpf_link_free(link);
}

// private_data carries one counted reference for the life of the file, and it is dropped here when
// the last descriptor is closed.
static int bpf_link_file_release(struct inode *, struct file *filp)
{
	bpf_link_put_direct((struct bpf_link *)filp->private_data);
	return 0;
}

static ssize_t bpf_link_file_read(struct file *, char __user *, size_t, loff_t *) { return -EINVAL; }
static ssize_t bpf_link_file_write(struct file *, const char __user *, size_t, loff_t *) { return -EINVAL; }

static void bpf_link_show_fdinfo(struct seq_file *m, struct file *filp)
{
	const struct bpf_link *link = (const struct bpf_link *)filp->private_data;
	const struct bpf_prog *prog = link->prog;
	u32 type = link->type;

	// The range test comes first because type indexes the name table. A type out of range, or one
	// with a null name, is shown by number, for example <7>, and warned about once.
	if (type < BPF_LINK_TYPE_COUNT && bpf_link_type_names[type]) {
		seq_printf(m, "link_type:\t%s\n", bpf_link_type_names[type]);
	} else {
		WARN_ONCE(1, "missing BPF_LINK_TYPE(...) for link type %u\n", type);
		seq_printf(m, "link_type:\t<%u>\n", type);
	}
	seq_printf(m, "link_id:\t%u\n", link->id);
	if (prog) {
		// Two hex digits for each tag byte plus the terminator, which bin2hex does not write.
		char tag[2 * BPF_TAG_SIZE + 1];

		bin2hex(tag, prog->tag, BPF_TAG_SIZE);
		tag[2 * BPF_TAG_SIZE] = '\0';
		seq_printf(m, "prog_tag:\t%s\nprog_id:\t%u\n", tag, prog->aux->id);
	}
	if (link->ops->show_fdinfo)
		link->ops->show_fdinfo(link, m);
}

const struct file_operations bpf_link_fops = {
	.read = bpf_link_file_read,
	.write = bpf_link_file_write,
	.release = bpf_link_file_release,
	.show_fdinfo = bpf_link_show_fdinfo,
};

// Obtains everything that can fail, a descriptor number, an id and a file, before the caller
// attaches anything, so that bpf_link_settle needs no error path. On failure the earlier steps are
// undone and the link is still the caller's to free. On success the file owns the link's first
// reference.
int bpf_link_prime(struct bpf_link *link, struct bpf_link_primer *primer)
{
	int fd = get_unused_fd_flags(O_CLOEXEC);

	if (fd < 0)
		return fd;
	int id = bpf_link_alloc_id(link);
	if (id < 0) {
		put_unused_fd((unsigned int)fd);
		return id;
	}
	struct file *file = anon_inode_getfile("bpf_link", &bpf_link_fops, link, O_CLOEXEC);
	if (IS_ERR(file)) {
		bpf_link_free_id((u32)id);
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	primer->link = link;
	primer->file = file;
	primer->fd = fd;
	primer->id = (u32)id;
	return 0;
}

// fd_install comes last: from then on another thread can use or close the descriptor, and closing
// it may free the link. Callers must not touch the link after this call, which is why the number
// returned comes from the primer.
int bpf_link_settle(struct bpf_link_primer *primer)
{
	bpf_link_set_id(primer->link, primer->id);
	fd_install((unsigned int)primer->fd, primer->file);
	return primer->fd;
}

// Undoes bpf_link_prime after a failed attachment. The link's own id is still 0, so the id is
// returned here from the primer and bpf_link_free will not return it a second time. The caller
// must neither free nor use the link afterwards.
void bpf_link_cleanup(struct bpf_link_primer *primer)
{
	// Never attached: the program reference stays with the caller, and the
	// file's release frees the link without detaching anything.
	primer->link->prog = nullptr;
	bpf_link_free_id(primer->id);
	fput(primer->file);
	put_unused_fd((unsigned int)primer->fd);
}

// The new file's release drops a reference, so the caller must bring one for it. If no descriptor
// can be made, that reference is still the caller's to put.
int bpf_link_new_fd(struct bpf_link *link)
{
	return anon_inode_getfd("bpf-link", &bpf_link_fops, link, O_CLOEXEC);
}

struct bpf_link *bpf_link_get_from_fd(u32 ufd)
{
	struct fd f = fdget(ufd);
	struct file *file = fd_file(f);
	struct bpf_link *link;

	if (!file)
		return (struct bpf_link *)ERR_PTR(-EBADF);
	// The operations pointer is the proof of type: private_data may be read as a link only in
	// files made with bpf_link_fops.
	if (file->f_op != &bpf_link_fops) {
		fdput(f);
		return (struct bpf_link *)ERR_PTR(-EINVAL);
	}
	link = (struct bpf_link *)file->private_data;
	// The caller's reference has to be taken before fdput, because another thread may close the
	// descriptor and drop the one held by the file.
	bpf_link_inc(link);
	fdput(f);
	return link;
}

// ---- The tracing link: extension programs on their target programs ----

struct bpf_tracing_link {
	struct bpf_tramp_link link;
	u32 attach_type;
	// A counted reference, given back in tracing_link_release.
	struct bpf_trampoline *trampoline;
	// A counted reference to the target, taken from the caller's descriptor or moved over from
	// aux->dst_prog. It may be null, which the release checks for.
	struct bpf_prog *tgt_prog;
};
// Pins the record's layout where pointers are 32 bits wide; a new field there breaks the build
// until the number is changed too.
static_assert(sizeof(void *) != 4 || sizeof(struct bpf_tracing_link) == 72);

// Takes the program off the trampoline before giving up the trampoline and then the target, so
// that neither can vanish while the extension is still hooked in. The extension's own reference
// and the record are left to bpf_link_free.
static void tracing_link_release(struct bpf_link *link)
{
	auto *tr_link = container_of(link, struct bpf_tracing_link, link.link);

	WARN_ON_ONCE(bpf_trampoline_unlink_prog(&tr_link->link, tr_link->trampoline));
	bpf_trampoline_put(tr_link->trampoline);
	if (tr_link->tgt_prog)
		bpf_prog_put(tr_link->tgt_prog);
}

static void tracing_link_dealloc(struct bpf_link *link)
{
	kfree(container_of(link, struct bpf_tracing_link, link.link));
}

// The trampoline key holds the target's object id above and its type id in the low 31 bits.
static void tracing_link_target(const struct bpf_link *link, u32 *attach_type, u32 *obj_id, u32 *btf_id)
{
	const auto *tr_link = container_of(link, struct bpf_tracing_link, link.link);
	// A key of 0x0000000580000012 gives object id 5 and type id 18: the shift keeps the upper
	// half, and the mask removes bit 31 from the lower one.
	u64 key = tr_link->trampoline->key;

	*attach_type = tr_link->attach_type;
	*obj_id = (u32)(key >> 32);
	*btf_id = (u32)key & 0x7fffffffU;
}

static void tracing_link_show_fdinfo(const struct bpf_link *link, struct seq_file *seq)
{
	u32 attach_type, obj_id, btf_id;

	tracing_link_target(link, &attach_type, &obj_id, &btf_id);
	seq_printf(seq, "attach_type:\t%d\ntarget_obj_id:\t%u\ntarget_btf_id:\t%u\n", (int)attach_type, obj_id, btf_id);
}

static int tracing_link_fill_link_info(const struct bpf_link *link, struct bpf_link_info *info)
{
	u32 attach_type, obj_id, btf_id;

	tracing_link_target(link, &attach_type, &obj_id, &btf_id);
	info->tracing.attach_type = attach_type;
	info->tracing.target_obj_id = obj_id;
	info->tracing.target_btf_id = btf_id;
	return 0;
}

static const struct bpf_link_ops tracing_link_ops = {
	.release = tracing_link_release,
	.dealloc = tracing_link_dealloc,
	.dealloc_deferred = nullptr,
	.detach = nullptr,
	.update_prog = nullptr,
	.show_fdinfo = tracing_link_show_fdinfo,
	.fill_link_info = tracing_link_fill_link_info,
	.update_map = nullptr,
};

// Attaches an extension program either to the target chosen when it was loaded, with tgt_prog_fd
// and btf_id both 0, or to the one these two name. Returns a new link descriptor or a negative
// error. On success the link owns the reference to prog; on failure it stays with the caller,
// which has to put it.
int bpf_tracing_prog_attach(struct bpf_prog *prog, int tgt_prog_fd, u32 btf_id, u64 bpf_cookie)
{
	struct bpf_link_primer primer;
	struct bpf_prog *tgt_prog = nullptr;
	struct bpf_trampoline *tr, *prepared;
	u64 key = 0;
	int err;

	if (prog->type != BPF_PROG_TYPE_EXT || prog->expected_attach_type != 0)
		return -EINVAL;
	// Both or neither: one without the other names no target. Descriptor 0 counts as absent, so a
	// target program cannot be passed under that number.
	if (!!tgt_prog_fd != !!btf_id)
		return -EINVAL;
	if (tgt_prog_fd) {
		tgt_prog = bpf_prog_get((u32)tgt_prog_fd);
		if (IS_ERR(tgt_prog))
			return (int)PTR_ERR(tgt_prog);
		// The same layout that tracing_link_target takes apart: program id 5 and type id 18 give
		// 0x0000000500000012. The key stays 0 when the load-time target is meant.
		key = ((u64)tgt_prog->aux->id << 32) | btf_id;
	}

	struct bpf_tracing_link *link = (struct bpf_tracing_link *)kzalloc(sizeof(*link), GFP_USER);
	if (!link) {
		err = -ENOMEM;
		goto out_put_prog;
	}
	bpf_link_init(&link->link.link, BPF_LINK_TYPE_TRACING, &tracing_link_ops, prog);
	INIT_HLIST_NODE(&link->link.tramp_hlist);
	link->attach_type = prog->expected_attach_type;
	link->link.cookie = bpf_cookie;

	// Covers both the choice of trampoline and the clearing of dst_trampoline and dst_prog at the
	// end, so two attachments of one program cannot both take over the load-time pair.
	mutex_lock(&prog->aux->dst_mutex);
	prepared = (struct bpf_trampoline *)prog->aux->dst_trampoline;
	// Attached once already: its load-time target was given up then.
	if (!prepared && !tgt_prog) {
		err = -EINVAL;
		goto out_unlock;
	}
	// Key 0, or a key equal to that of the prepared trampoline, reuses the prepared one. A
	// different key, or no prepared trampoline at all, goes through the full target check.
	if (!prepared || (key && key != prepared->key)) {
		// Another target than the load's: checked as a load checks it.
		struct bpf_attach_target_info tgt_info = {};

		err = bpf_check_attach_target(nullptr, prog, tgt_prog, btf_id, &tgt_info);
		if (err)
			goto out_unlock;
		if (tgt_info.tgt_mod)
			prog->aux->mod = tgt_info.tgt_mod;
		tr = bpf_trampoline_get(key, &tgt_info);
		if (!tr) {
			err = -ENOMEM;
			goto out_unlock;
		}
	} else {
		tr = prepared;
	}
	// Done before the program is hooked in, because once bpf_trampoline_link_prog succeeds there
	// is no path back. If priming fails no file owns the link yet, and the kfree at the end
	// releases it.
	err = bpf_link_prime(&link->link.link, &primer);
	if (err)
		goto out_put_tramp;
	err = bpf_trampoline_link_prog(&link->link, tr);
	if (err) {
		// The primer's file frees the link.
		bpf_link_cleanup(&primer);
		// kfree accepts null, so the shared exit path does not free the record a second time.
		link = nullptr;
		goto out_put_tramp;
	}
	link->trampoline = tr;
	// A descriptor's target stands in for the load's; the load's goes with its trampoline.
	if (tgt_prog || tr != prepared) {
		link->tgt_prog = tgt_prog;
		if (prog->aux->dst_prog)
			bpf_prog_put(prog->aux->dst_prog);
	} else {
		link->tgt_prog = prog->aux->dst_prog;
	}
	// The link has a trampoline of its own now, so the reference that aux held to the load-time
	// one is dropped. When both are the same, that reference simply moves to the link and must not
	// be put.
	if (prepared && tr != prepared)
		bpf_trampoline_put(prepared);
	prog->aux->dst_prog = nullptr;
	prog->aux->dst_trampoline = nullptr;
	mutex_unlock(&prog->aux->dst_mutex);
	return bpf_link_settle(&primer);
// prepared is left alone because aux still owns it; only a trampoline obtained from
// bpf_trampoline_get above is put here.
out_put_tramp:
	if (tr != prepared)
		bpf_trampoline_put(tr);
out_unlock:
	mutex_unlock(&prog->aux->dst_mutex);
	kfree(link);
out_put_prog:
	if (tgt_prog)
		bpf_prog_put(tgt_prog);
	return err;
}

// ---- Link commands ----

// Program types that attach to control groups.
static bool is_cgroup_prog_type(u32 ptype)
{
	return ptype == 8 || ptype == 9 || ptype == 13 || ptype == 15 || ptype == 18 || ptype == 23 || ptype == 25;
}

// Picks the attach function by program type, after checking that the program fits the requested
// attach type. A result of 0 or more means that the link has taken over the program reference
// obtained here, so it is put on errors only.
static int link_create(union bpf_attr *attr, bpfptr_t uattr)
{
	u32 atype = attr->link_create.attach_type;
	int ret;

	// Struct_ops links are made from their map.
	if (atype == 44)
		return bpf_struct_ops_link_create(attr);
	struct bpf_prog *prog = bpf_prog_get(attr->link_create.prog_fd);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	ret = bpf_prog_attach_check_attach_type(prog, atype);
	if (ret)
		goto out_put;

	switch (prog->type) {
	case 6:
		ret = bpf_xdp_link_attach(attr, prog);
		break;
	case BPF_PROG_TYPE_TRACING:
		ret = atype == BPF_TRACE_ITER ? bpf_iter_link_attach(attr, uattr, prog) : -EINVAL;
		break;
	case BPF_PROG_TYPE_EXT:
		ret = bpf_tracing_prog_attach(prog, (int)(u32)attr->link_create.target_fd,
					      attr->link_create.tracing.target_btf_id, attr->link_create.tracing.cookie);
		break;
	case 3:
		ret = tcx_link_attach(attr, prog);
		break;
	case 22:
	case 30:
		ret = netns_bpf_link_create(attr, prog);
		break;
	case 32:
		ret = bpf_nf_link_attach(attr, prog);
		break;
	case 8: case 9: case 13: case 15: case 18: case 23: case 25:
		ret = cgroup_bpf_link_attach(attr, prog);
		break;
	default:
		// No other program type is attached through a link.
		ret = -EINVAL;
		break;
	}
out_put:
	if (ret < 0)
		bpf_prog_put(prog);
	return ret;
}

// Both map references last only for this call and are put whatever the callback returns. The new
// program in link_update differs: its reference stays with the link on success.
static int link_update_map(struct bpf_link *link, const union bpf_attr *attr)
{
	u32 flags = attr->link_update.flags;
	struct bpf_map *new_map, *old_map = nullptr;
	int ret;

	new_map = bpf_map_get(attr->link_update.new_map_fd);
	if (IS_ERR(new_map))
		return (int)PTR_ERR(new_map);
	// With flag 0x4 the old map has to be named; without it old_map_fd must be 0, so a forgotten
	// flag is reported instead of the field being ignored.
	if (flags & 0x4) {
		old_map = bpf_map_get(attr->link_update.old_map_fd);
		if (IS_ERR(old_map)) {
			ret = (int)PTR_ERR(old_map);
			goto out_put;
		}
	} else if (attr->link_update.old_map_fd) {
		ret = -EINVAL;
		goto out_put;
	}
	ret = link->ops->update_map(link, new_map, old_map);
	if (old_map)
		bpf_map_put(old_map);
out_put:
	bpf_map_put(new_map);
	return ret;
}

static int link_update(union bpf_attr *attr)
{
	u32 flags = attr->link_update.flags;
	struct bpf_prog *old_prog = nullptr, *new_prog;
	struct bpf_link *link;
	int ret;

	link = bpf_link_get_from_fd(attr->link_update.link_fd);
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	// The link's kind decides how the attributes are read: one with an update_map callback takes
	// maps, the others take programs from the same command.
	if (link->ops->update_map) {
		ret = link_update_map(link, attr);
		goto out_put_link;
	}
	new_prog = bpf_prog_get(attr->link_update.new_prog_fd);
	if (IS_ERR(new_prog)) {
		ret = (int)PTR_ERR(new_prog);
		goto out_put_link;
	}
	if (flags & 0x4) {
		old_prog = bpf_prog_get(attr->link_update.old_prog_fd);
		if (IS_ERR(old_prog)) {
			ret = (int)PTR_ERR(old_prog);
			// Cleared because the exit path puts any non-null old_prog, and an error pointer is
			// not a program.
			old_prog = nullptr;
			goto out_put_progs;
		}
	} else if (attr->link_update.old_prog_fd) {
		ret = -EINVAL;
		goto out_put_progs;
	}
	ret = link->ops->update_prog ? link->ops->update_prog(link, new_prog, old_prog) : -EINVAL;
out_put_progs:
	if (old_prog)
		bpf_prog_put(old_prog);
	if (ret)
		bpf_prog_put(new_prog);
out_put_link:
	bpf_link_put_direct(link);
	return ret;
}

// Detaching leaves the link object in place: only the reference taken here is dropped, and open
// descriptors keep theirs. Kinds without a detach callback answer -EOPNOTSUPP.
static int link_detach(union bpf_attr *attr)
{
	struct bpf_link *link = bpf_link_get_from_fd(attr->link_detach.link_fd);
	int ret;

	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	ret = link->ops->detach ? link->ops->detach(link) : -EOPNOTSUPP;
	bpf_link_put_direct(link);
	return ret;
}

// This system has no raw tracepoints: only extensions attach this way.
static int raw_tracepoint_open(const union bpf_attr *attr)
{
	struct bpf_prog *prog = bpf_prog_get(attr->raw_tracepoint.prog_fd);
	int ret = -EINVAL;

	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	// The zeros passed as target descriptor and type id select the target fixed at load time. A
	// request with a name keeps the initial -EINVAL.
	if (prog->type == BPF_PROG_TYPE_EXT && !attr->raw_tracepoint.name)
		ret = bpf_tracing_prog_attach(prog, 0, 0, 0);
	if (ret < 0)
		bpf_prog_put(prog);
	return ret;
}

// The untracking and the sleepable count both need the map, so its reference is put last. Clearing
// the pointer and the count leaves nothing for a repeated call to put twice.
void bpf_free_used_maps(struct bpf_prog_aux *aux)
{
	// Each used map holds a reference of the program's.
	for (u32 i = 0; i < aux->used_map_cnt; i++) {
		struct bpf_map *map = aux->used_maps[i];
		if (map->ops->map_poke_untrack)
			map->ops->map_poke_untrack(map, aux);
		if (aux->sleepable)
			atomic64_dec(&map->sleepable_refcnt);
		bpf_map_put(map);
	}
	kfree(aux->used_maps);
	aux->used_maps = nullptr;
	aux->used_map_cnt = 0;
}

// ---- Program binding of maps ----

// The map joins the program's used maps unless it is there already; the
// reference given is the program's then, else it is dropped.
int bpf_prog_bind_map_to(struct bpf_prog *prog, struct bpf_map *map)
{
	struct bpf_prog_aux *aux = prog->aux;
	int ret = 0;

	mutex_lock(&aux->used_maps_mutex);
	for (u32 i = 0; i < aux->used_map_cnt; i++) {
		if (aux->used_maps[i] == map)
			goto out_put;
	}
	{
		// The new array is filled before it is swapped in, so a failed allocation leaves the
		// program as it was. With two maps in use, three slots are allocated, slots 0 and 1 are
		// copied and the new map goes into slot 2.
		struct bpf_map **grown =
			(struct bpf_map **)kmalloc_array(aux->used_map_cnt + 1, sizeof(grown[0]), GFP_KERNEL);
		if (!grown) {
			ret = -ENOMEM;
			goto out_put;
		}
		for (u32 i = 0; i < aux->used_map_cnt; i++)
			grown[i] = aux->used_maps[i];
		// Balanced by the decrement in bpf_free_used_maps, so it must happen exactly once for each
		// map that enters the list.
		if (aux->sleepable)
			atomic64_inc(&map->sleepable_refcnt);
		grown[aux->used_map_cnt] = map;
		aux->used_map_cnt++;
		kfree(aux->used_maps);
		aux->used_maps = grown;
	}
	mutex_unlock(&aux->used_maps_mutex);
	return 0;
// A map that is already listed arrives here with ret still 0, so binding the same map twice counts
// as success.
out_put:
	mutex_unlock(&aux->used_maps_mutex);
	bpf_map_put(map);
	return ret;
}

static int bpf_prog_bind_map(union bpf_attr *attr)
{
	if (attr->prog_bind_map.flags)
		return -EINVAL;
	struct bpf_prog *prog = bpf_prog_get(attr->prog_bind_map.prog_fd);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	// bpf_prog_bind_map_to uses up the map reference on success and on failure alike, which leaves
	// only the program to put here.
	struct bpf_map *map = bpf_map_get(attr->prog_bind_map.map_fd);
	int ret;
	if (IS_ERR(map))
		ret = (int)PTR_ERR(map);
	else
		ret = bpf_prog_bind_map_to(prog, map);
	bpf_prog_put(prog);
	return ret;
}

// ---- Run statistics ----

DEFINE_MUTEX(bpf_stats_enabled_mutex);

// Each open descriptor stands for one count on the key, so closing one leaves the statistics on
// while others, or the sysctl, still hold theirs.
static int stats_file_release(struct inode *, struct file *)
{
	mutex_lock(&bpf_stats_enabled_mutex);
	static_key_slow_dec(&bpf_stats_enabled_key);
	mutex_unlock(&bpf_stats_enabled_mutex);
	return 0;
}

static const struct file_operations stats_file_fops = {
	.release = stats_file_release,
};

static int stats_open_descriptor(void)
{
	int fd;

	mutex_lock(&bpf_stats_enabled_mutex);
	// Checked under the mutex so that two openers cannot both take the last free place.
	if (static_key_count(&bpf_stats_enabled_key) >= BPF_STATS_MAX_USERS) {
		mutex_unlock(&bpf_stats_enabled_mutex);
		return -EBUSY;
	}
	// The descriptor is usable before the count goes up, so another thread could close it at once.
	// Its release has to wait for the mutex held here and therefore cannot decrement first. If no
	// descriptor is made, the key is not touched.
	fd = anon_inode_getfd("bpf-stats", &stats_file_fops, nullptr, O_CLOEXEC);
	if (fd >= 0)
		atomic_inc(&bpf_stats_enabled_key.enabled);
	mutex_unlock(&bpf_stats_enabled_mutex);
	return fd;
}

static int bpf_enable_stats(union bpf_attr *attr)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (attr->enable_stats.type != BPF_STATS_RUN_TIME)
		return -EINVAL;
	return stats_open_descriptor();
}

// ---- Task descriptor query ----

static int bpf_task_fd_query(union bpf_attr *attr)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (attr->task_fd_query.flags != 0)
		return -EINVAL;

	// A pid found by find_vpid is only good inside the read section; get_pid_task turns it into a
	// counted task reference that outlasts the section.
	rcu_read_lock();
	struct task_struct *task = get_pid_task(find_vpid((int)(u32)attr->task_fd_query.pid), PIDTYPE_PID);
	rcu_read_unlock();
	if (!task)
		return -ENOENT;
	struct file *file = fget_task(task, attr->task_fd_query.fd);
	put_task_struct(task);
	if (!file)
		return -EBADF;
	// Only raw-tracepoint links are answered, and none are ever made here.
	fput(file);
	return -ENOTSUPP;
}

// ---- Handlers of objects this system does not make yet ----
// Each command's checks run in full; the handler has nothing to act on.

// ---- Pins and iterator files ----

static int bpf_path_fd(const union bpf_attr *attr)
{
	// Without the flag, relative paths start from the current directory. The dispatcher has
	// already refused a nonzero path_fd in that case.
	return (attr->file_flags & BPF_F_PATH_FD) ? (int)attr->path_fd : AT_FDCWD;
}

static int obj_pin(const union bpf_attr *attr)
{
	return bpffs_pin_object(attr->bpf_fd, bpf_path_fd(attr),
				(const char __user *)(unsigned long)(u32)(u64)attr->pathname);
}

static int obj_get(const union bpf_attr *attr)
{
	// BPF_F_PATH_FD has done its work in bpf_path_fd and is removed, so only the read and write
	// flags are passed on.
	return bpffs_get_object(bpf_path_fd(attr), (const char __user *)(unsigned long)(u32)(u64)attr->pathname,
				(int)(attr->file_flags & ~BPF_F_PATH_FD));
}

static int iter_create(union bpf_attr *attr)
{
	struct bpf_link *link = bpf_link_get_from_fd(attr->iter_create.link_fd);
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	int err = bpf_iter_open_fd(link);
	bpf_link_put(link);
	return err;
}

// ---- The dispatcher ----

#define BPF_PROG_TYPE_SCHED_CLS 3
#define BPF_PROG_TYPE_SYSCALL 31
// What multi-program attachment points accept: replace, before, after, by id, anchor is a link.
#define MULTI_ATTACH_FLAGS (0x4U | 0x8U | 0x10U | 0x20U | 0x2000U)

// The program type each attach type takes; 0: none.
static constexpr u8 attach_type_prog_type[48] = {
	8, 8, 9, 13, 14, 14, 15, 16, 18, 18, 18, 18, 9, 9, 18, 18, 20, 22, 23, 18, 18, 25, 25, 26,
	26, 26, 26, 29, 26, 18, 18, 18, 18, 0, 9, 0, 30, 6, 14, 0, 0, 0, 0, 29, 0, 0, 3, 3,
};

// Bytes each command reads; all after must be zero.
static constexpr u8 bpf_cmd_used_size[__MAX_BPF_CMD] = {
	72, 32, 32, 32, 32, 144, 20, 20, 32, 32, 76, 8, 8, 4, 12, 16, 64, 12,
	32, 4, 48, 32, 4, 8, 56, 56, 56, 56, 60, 16, 4, 8, 4, 8, 4, 12,
};

// The table holds single bytes, so its sizeof is also its number of entries: 47 is the last valid
// index, and 48 gives 0, the same answer as an attach type without a program type.
u32 bpf_attach_type_prog_type(u32 atype) { return atype < sizeof(attach_type_prog_type) ? attach_type_prog_type[atype] : 0; }

// cmd indexes the size table, so its range must have been checked before. Command 0 reads 72
// bytes, and any nonzero byte from offset 72 to the end of the union makes this true. A caller
// that sets a field the command would ignore thus gets an error.
static bool bpf_attr_tail_nonzero(const union bpf_attr *attr, int cmd)
{
	unsigned int used = bpf_cmd_used_size[cmd];
	return memchr_inv(attr->bytes + used, 0, BPF_ATTR_SIZE - used) != nullptr;
}

static bool bpf_capable_now(void) { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }

// Lets a caller pass a longer structure than this kernel knows as long as the surplus is zero.
// With expected_size 100 and actual_size 120, bytes 100 to 119 are examined. Sizes above one page
// are refused first, which bounds the scan.
int bpf_check_uarg_tail_zero(bpfptr_t uaddr, size_t expected_size, size_t actual_size)
{
	if (actual_size > PAGE_SIZE)
		return -E2BIG;
	if (actual_size <= expected_size)
		return 0;
	if (uaddr.is_kernel) {
		const u8 *p = (const u8 *)uaddr.ptr;
		return memchr_inv(p + expected_size, 0, actual_size - expected_size) ? -E2BIG : 0;
	}
	// check_zeroed_user gives 1 when all bytes are zero, 0 when one is not and a negative error
	// when the memory cannot be read, so its answer is turned round below.
	int res = check_zeroed_user((const char __user *)uaddr.ptr + expected_size, actual_size - expected_size);
	if (res < 0)
		return res;
	return res ? 0 : -E2BIG;
}

// Only attachments of the traffic classifier type may carry an anchor or an expected revision.
// Elsewhere these must be 0, and a different set of flags is accepted. The bound on atype is
// tested before it indexes the table.
static int attach_attr_check(const union bpf_attr *attr)
{
	u32 atype = attr->attach_type;
	if (atype > 47 || !attach_type_prog_type[atype])
		return -EINVAL;
	if (attach_type_prog_type[atype] == BPF_PROG_TYPE_SCHED_CLS) {
		if (attr->attach_flags & ~MULTI_ATTACH_FLAGS)
			return -EINVAL;
	} else if ((attr->attach_flags & ~(u32)(0x1 | 0x2 | 0x4 | 0x40)) || attr->relative_fd ||
		   attr->expected_revision) {
		return -EINVAL;
	}
	return 0;
}

static int __sys_bpf(int cmd, bpfptr_t uattr, unsigned int size)
{
	// A private copy, so values checked here do not change under the handlers when another thread
	// writes to the caller's memory.
	union bpf_attr attr;
	int err;

	err = bpf_check_uarg_tail_zero(uattr, sizeof(attr), size);
	if (err)
		return err;
	// A caller with a shorter structure gets zeros for the fields it does not know, thanks to the
	// memset. A longer one is cut to the union's size, its surplus having just been found zero.
	size = size < sizeof(attr) ? size : (unsigned int)sizeof(attr);
	memset(&attr, 0, sizeof(attr));
	if (copy_from_bpfptr(&attr, uattr, size))
		return -EFAULT;
	if (cmd < 0 || cmd >= __MAX_BPF_CMD)
		return -EINVAL;
	// The query checks its capability before its size.
	if (cmd == BPF_PROG_QUERY && !capable(CAP_NET_ADMIN))
		return -EPERM;
	if (bpf_attr_tail_nonzero(&attr, cmd))
		return -EINVAL;
	// This drops the mark that tells kernel from user memory. It holds because no command that
	// uses ua is in kernel_caller_cmd_allowed; adding one to that list would hand a kernel address
	// to code that expects a user one.
	union bpf_attr __user *ua = (union bpf_attr __user *)uattr.ptr;

	switch (cmd) {
	case BPF_MAP_CREATE:
		return map_create(&attr);
	case BPF_MAP_LOOKUP_ELEM:
		return map_lookup_elem(&attr);
	case BPF_MAP_UPDATE_ELEM:
		return map_update_elem(&attr, uattr);
	case BPF_MAP_DELETE_ELEM:
		return map_delete_elem(&attr, uattr);
	case BPF_MAP_GET_NEXT_KEY:
		return map_get_next_key(&attr);
	case BPF_PROG_LOAD:
		return bpf_prog_load(&attr, uattr, size);
	case BPF_OBJ_PIN:
	case BPF_OBJ_GET:
		if (cmd == BPF_OBJ_GET &&
		    (attr.bpf_fd || (attr.file_flags & ~(BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_PATH_FD))))
			return -EINVAL;
		if (cmd == BPF_OBJ_PIN && (attr.file_flags & ~BPF_F_PATH_FD))
			return -EINVAL;
		if (!(attr.file_flags & BPF_F_PATH_FD) && attr.path_fd)
			return -EINVAL;
		return cmd == BPF_OBJ_PIN ? obj_pin(&attr) : obj_get(&attr);
	case BPF_PROG_ATTACH: {
		err = attach_attr_check(&attr);
		if (err)
			return err;
		u32 ptype = attach_type_prog_type[attr.attach_type];
		struct bpf_prog *prog = bpf_prog_get_type_dev(attr.attach_bpf_fd, (int)ptype, false);
		if (IS_ERR(prog))
			return (int)PTR_ERR(prog);
		err = bpf_prog_attach_check_attach_type(prog, attr.attach_type);
		if (!err && is_cgroup_prog_type(ptype))
			err = cgroup_bpf_prog_attach(&attr, ptype, prog);
		else if (!err)
			err = prog->type == BPF_PROG_TYPE_SCHED_CLS		 ? tcx_prog_attach(&attr, prog)
			      : prog->type == 22 || prog->type == 30 ? netns_bpf_prog_attach(&attr, prog)
			      : prog->type == 14 || prog->type == 16 ? sock_map_get_from_fd(&attr, prog)
								     : -EINVAL;
		// A successful attachment keeps the reference.
		if (err)
			bpf_prog_put(prog);
		return err;
	}
	case BPF_PROG_DETACH: {
		u32 atype = attr.attach_type;
		// An attach type beyond the table becomes 0, matches none of the program types below and
		// ends in -EINVAL.
		int ptype = atype > 47 ? 0 : attach_type_prog_type[atype];
		if (ptype != BPF_PROG_TYPE_SCHED_CLS &&
		    (attr.attach_flags || attr.relative_fd || attr.expected_revision))
			return -EINVAL;
		if (is_cgroup_prog_type((u32)ptype) || ptype == BPF_PROG_TYPE_LSM)
			return cgroup_bpf_prog_detach(&attr, (u32)ptype);
		if (ptype == 22 || ptype == 30)
			return netns_bpf_prog_detach(&attr, (u32)ptype);
		if (ptype == 14 || ptype == 16)
			return sock_map_prog_detach(&attr, ptype);
		if (ptype != BPF_PROG_TYPE_SCHED_CLS)
			return -EINVAL;
		// Without a program the position names what goes.
		struct bpf_prog *prog = nullptr;
		if (attr.attach_bpf_fd) {
			prog = bpf_prog_get_type_dev(attr.attach_bpf_fd, ptype, false);
			if (IS_ERR(prog))
				return (int)PTR_ERR(prog);
		}
		err = tcx_prog_detach(&attr, prog);
		if (prog)
			bpf_prog_put(prog);
		return err;
	}
	case BPF_PROG_TEST_RUN: {
		// Each context buffer and its size must be both set or both zero, for the input and the
		// output separately.
		if ((attr.test.ctx_size_in != 0) != (attr.test.ctx_in != 0) ||
		    (attr.test.ctx_size_out != 0) != (attr.test.ctx_out != 0))
			return -EINVAL;
		struct bpf_prog *prog = bpf_prog_get(attr.test.prog_fd);
		if (IS_ERR(prog))
			return (int)PTR_ERR(prog);
		err = prog->aux->ops && prog->aux->ops->test_run ? prog->aux->ops->test_run(prog, &attr, ua)
								   : -ENOTSUPP;
		bpf_prog_put(prog);
		return err;
	}
	case BPF_PROG_GET_NEXT_ID:
	case BPF_MAP_GET_NEXT_ID:
	case BPF_BTF_GET_NEXT_ID:
	case BPF_LINK_GET_NEXT_ID:
		return bpf_obj_get_next_id(&attr, ua, cmd);
	case BPF_PROG_GET_FD_BY_ID:
		return bpf_prog_get_fd_by_id(&attr);
	case BPF_MAP_GET_FD_BY_ID:
		return bpf_map_get_fd_by_id(&attr);
	case BPF_OBJ_GET_INFO_BY_FD:
		return bpf_obj_get_info_by_fd(&attr, ua);
	case BPF_PROG_QUERY:
		if (attr.query.query_flags > 1)
			return -EINVAL;
		switch ((u32)attr.query.attach_type) {
		case BPF_TCX_INGRESS:
		case BPF_TCX_EGRESS:
			return tcx_prog_query(&attr, ua);
		case BPF_FLOW_DISSECTOR:
		case BPF_SK_LOOKUP:
			return netns_bpf_prog_query(&attr, ua);
		case 4:
		case 5:
		case 7:
		case 38:
			return sock_map_bpf_prog_query(&attr, ua);
		}
		if (attr.query.attach_type == 43 || to_cgroup_bpf_attach_type(attr.query.attach_type) >= 0)
			return cgroup_bpf_prog_query(&attr, ua);
		return -EINVAL;
	case BPF_RAW_TRACEPOINT_OPEN:
		return raw_tracepoint_open(&attr);
	case BPF_BTF_LOAD:
		if (!bpf_capable_now())
			return -EPERM;
		return btf_new_fd(&attr, uattr, size);
	case BPF_BTF_GET_FD_BY_ID:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return btf_get_fd_by_id(attr.btf_id);
	case BPF_TASK_FD_QUERY:
		return bpf_task_fd_query(&attr);
	case BPF_MAP_LOOKUP_AND_DELETE_ELEM:
		return map_lookup_and_delete_elem(&attr);
	case BPF_MAP_FREEZE:
		return map_freeze(&attr);
	case BPF_MAP_LOOKUP_BATCH:
	case BPF_MAP_LOOKUP_AND_DELETE_BATCH:
	case BPF_MAP_UPDATE_BATCH:
	case BPF_MAP_DELETE_BATCH:
		return bpf_map_do_batch(&attr, ua, cmd);
	case BPF_LINK_CREATE:
		return link_create(&attr, uattr);
	case BPF_LINK_UPDATE:
		if (attr.link_update.flags & ~0x4U)
			return -EINVAL;
		return link_update(&attr);
	case BPF_LINK_GET_FD_BY_ID:
		return bpf_link_get_fd_by_id(&attr);
	case BPF_ENABLE_STATS:
		return bpf_enable_stats(&attr);
	case BPF_ITER_CREATE:
		if (attr.iter_create.flags)
			return -EINVAL;
		return iter_create(&attr);
	case BPF_LINK_DETACH:
		return link_detach(&attr);
	case BPF_PROG_BIND_MAP:
		return bpf_prog_bind_map(&attr);
	}
	return -EINVAL;
}

long sys_bpf(struct pt_regs *regs)
{
	// Registers 3 to 5 carry the command, the address of the attributes and their size.
	// USER_BPFPTR marks the address as user memory for the copies that follow.
	return __sys_bpf((int)regs->gpr[3], USER_BPFPTR((void __user *)regs->gpr[4]), (unsigned int)regs->gpr[5]);
}

// Test runs are not listed: kern_sys_bpf diverts them before asking, while bpf_sys_bpf refuses
// them.
static bool kernel_caller_cmd_allowed(int cmd)
{
	switch (cmd) {
	case BPF_MAP_CREATE:
	case BPF_MAP_DELETE_ELEM:
	case BPF_MAP_UPDATE_ELEM:
	case BPF_MAP_FREEZE:
	case BPF_MAP_GET_FD_BY_ID:
	case BPF_PROG_LOAD:
	case BPF_BTF_LOAD:
	case BPF_LINK_CREATE:
	case BPF_RAW_TRACEPOINT_OPEN:
		return true;
	}
	return false;
}

// A syscall program's test run from inside the kernel: the context is the
// caller's memory, and only what such a program needs may be given.
static int kernel_caller_test_run(union bpf_attr *attr)
{
	if (attr->test.data_in || attr->test.data_out || attr->test.ctx_out || attr->test.duration ||
	    attr->test.repeat || attr->test.flags)
		return -EINVAL;
	struct bpf_prog *prog = bpf_prog_get_type_dev(attr->test.prog_fd, BPF_PROG_TYPE_SYSCALL, false);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	// The context must reach as far as the program may access it: with max_ctx_offset 24, 16 bytes
	// are refused and 24 accepted. The run itself is given only the address, so nothing later
	// would notice a short buffer.
	if (attr->test.ctx_size_in < prog->aux->max_ctx_offset || attr->test.ctx_size_in > 65535) {
		bpf_prog_put(prog);
		return -EINVAL;
	}
	// The recursion guard: a program already running on this processor is refused.
	int *active = prog->recursion ? this_cpu_ptr(prog->recursion) : nullptr;
	if (active && (*active)++) {
		(*active)--;
		bpf_prog_put(prog);
		return -EBUSY;
	}
	// The run counts in the statistics while they are on.
	attr->test.retval = bpf_prog_run(prog, (const void *)(unsigned long)(u32)attr->test.ctx_in);
	if (active)
		(*active)--;
	bpf_prog_put(prog);
	return 0;
}

int kern_sys_bpf(int cmd, union bpf_attr *attr, unsigned int size)
{
	// A test run bypasses __sys_bpf and its copy: it works on the caller's attr directly, so
	// retval is stored straight into it, and size is not looked at.
	if (cmd == BPF_PROG_TEST_RUN)
		return kernel_caller_test_run(attr);
	if (!kernel_caller_cmd_allowed(cmd))
		return -EINVAL;
	return __sys_bpf(cmd, KERNEL_BPFPTR(attr), size);
}

int bpf_sys_bpf(int cmd, union bpf_attr *attr, u32 attr_size)
{
	if (!kernel_caller_cmd_allowed(cmd))
		return -EINVAL;
	return __sys_bpf(cmd, KERNEL_BPFPTR(attr), attr_size);
}

// ---- System controls ----

int sysctl_unprivileged_bpf_disabled = 2;
// The last value written to "bpf_stats_enabled", not the key's count.
static int bpf_stats_sysctl_value;

static void unpriv_switch_notify(int) {}

// Parses into a local value through a copy of the table entry, so the lock rule can be applied
// before anything is stored. Value 1 is final: from 1 a write of 0 or 2 gives -EPERM, while 0 and
// 2 may change to any value in range.
static int unpriv_bpf_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret, unpriv_enable = *(int *)table->data;
	bool locked_state = unpriv_enable == 1;
	struct ctl_table tmp = *table;

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	tmp.data = &unpriv_enable;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		if (locked_state && unpriv_enable != 1)
			return -EPERM;
		*(int *)table->data = unpriv_enable;
	}
	if (write)
		unpriv_switch_notify(unpriv_enable);
	return ret;
}

// Parses into a local value as well, since the key has to follow the setting. The mutex is the one
// used for statistics descriptors, so comparing, counting and saving form one step.
static int stats_enabled_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int *saved = (int *)table->data;
	int val;
	struct ctl_table tmp = *table;
	tmp.data = &val;

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	mutex_lock(&bpf_stats_enabled_mutex);
	val = *saved;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	// Only a change of value moves the key: writing 1 twice adds one count, and a later 0 takes
	// that one away. Open descriptors keep their own counts, so writing 0 need not turn the
	// statistics off.
	if (write && !ret && val != *saved) {
		if (val)
			atomic_inc(&bpf_stats_enabled_key.enabled);
		else
			static_key_slow_dec(&bpf_stats_enabled_key);
		*saved = val;
	}
	mutex_unlock(&bpf_stats_enabled_mutex);
	return ret;
}

// extra1 and extra2 are the bounds that proc_dointvec_minmax enforces, 0 to 2 and 0 to 1. They
// still apply inside the handlers because these copy the whole entry and replace only data. Mode
// 0644 lets everyone read; writing also needs CAP_SYS_ADMIN in the handler.
struct ctl_table bpf_syscall_table[2] = {
	{
		.procname = "unprivileged_bpf_disabled",
		.data = &sysctl_unprivileged_bpf_disabled,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = unpriv_bpf_sysctl,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_TWO,
	},
	{
		.procname = "bpf_stats_enabled",
		.data = &bpf_stats_sysctl_value,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = stats_enabled_sysctl,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
};

static int bpf_controls_init(void)
{
	register_sysctl_init("kernel", bpf_syscall_table, "bpf_syscall_table", ARRAY_SIZE(bpf_syscall_table));
	return 0;
}
late_initcall(bpf_controls_init);
