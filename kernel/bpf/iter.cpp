// Iterators: a program of the tracing type runs on every object of a
// kernel collection (maps, map elements, programs, links, tasks, control
// groups; networking adds its own) and writes what it likes into a
// sequence file that user space reads. A target registers its walk; an
// iterator link binds a program to a target; each opened file of the
// link walks afresh.
#include <zelvo/bpf.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/seq_file.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/ratelimit.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/module.h>
#include <zelvo/cgroup.h>
#include <zelvo/kernfs.h>
#include <zelvo/nsproxy.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <arch/uaccess.h>

struct bpf_iter_target_info {
	struct list_head list;
	const struct bpf_iter_reg *reg_info;
	// The attach function's type id, 0 until a program first names it.
	u32 btf_id;
};

struct bpf_iter_link {
	struct bpf_link link;
	struct bpf_iter_aux_info aux;
	struct bpf_iter_target_info *tinfo;
};

// Placed before the target's own state in the sequence file's private area.
struct bpf_iter_priv_data {
	struct bpf_iter_target_info *tinfo;
	const struct bpf_iter_seq_info *seq_info;
	struct bpf_prog *prog;
	u64 session_id;
	u64 seq_num;
	bool done_stop;
	alignas(8) u8 target_private[];
};

static struct list_head targets = LIST_HEAD_INIT(targets);
static DEFINE_MUTEX(targets_mutex);

// Guards the program pointer of iterator links.
static DEFINE_MUTEX(link_mutex);

static atomic64_t session_id;

#define MAX_ITER_OBJECTS 1000000
#define BPF_ITER_BUF_SIZE (8 * 4096)

static void bpf_iter_inc_seq_num(struct seq_file *seq)
{
	auto *d = container_of(seq->private_, struct bpf_iter_priv_data, target_private);
	d->seq_num++;
}

static void bpf_iter_dec_seq_num(struct seq_file *seq)
{
	auto *d = container_of(seq->private_, struct bpf_iter_priv_data, target_private);
	d->seq_num--;
}

static void bpf_iter_done_stop(struct seq_file *seq)
{
	auto *d = container_of(seq->private_, struct bpf_iter_priv_data, target_private);
	d->done_stop = true;
}

static bool bpf_iter_target_support_resched(const struct bpf_iter_target_info *tinfo)
{
	return tinfo->reg_info->feature & BPF_ITER_RESCHED;
}

static bool bpf_iter_support_resched(struct seq_file *seq)
{
	auto *d = container_of(seq->private_, struct bpf_iter_priv_data, target_private);
	return bpf_iter_target_support_resched(d->tinfo);
}

// The sequence-file read loop, with the iterator's own rules: a record
// that overflows is dropped rather than retried in a bigger buffer, the
// end of the walk gives the program one last call (stop with null), and a
// call handles at most MAX_ITER_OBJECTS objects.
static ssize_t bpf_seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	auto *seq = (struct seq_file *)file->private_data;
	size_t n, offs, copied = 0;
	int err = 0, num_objs = 0;
	bool can_resched;
	void *p;

	mutex_lock(&seq->lock);

	if (!seq->buf) {
		seq->size = BPF_ITER_BUF_SIZE;
		seq->buf = (char *)kvmalloc(seq->size, GFP_KERNEL);
		if (!seq->buf) {
			err = -ENOMEM;
			goto done;
		}
	}

	if (seq->count) {
		n = min(seq->count, size);
		err = (int)copy_to_user(buf, seq->buf + seq->from, n);
		if (err) {
			err = -EFAULT;
			goto done;
		}
		seq->count -= n;
		seq->from += n;
		copied = n;
		goto done;
	}

	seq->from = 0;
	p = seq->op->start(seq, &seq->index);
	if (!p)
		goto stop;
	if (IS_ERR(p)) {
		err = (int)PTR_ERR(p);
		seq->op->stop(seq, p);
		seq->count = 0;
		goto done;
	}

	err = seq->op->show(seq, p);
	if (err > 0) {
		// The first object was skipped: its number is not used.
		bpf_iter_dec_seq_num(seq);
		seq->count = 0;
	} else if (err < 0 || seq_has_overflowed(seq)) {
		if (!err)
			err = -E2BIG;
		seq->op->stop(seq, p);
		seq->count = 0;
		goto done;
	}

	can_resched = bpf_iter_support_resched(seq);
	while (1) {
		loff_t pos = seq->index;

		num_objs++;
		offs = seq->count;
		p = seq->op->next(seq, p, &seq->index);
		if (pos == seq->index) {
			pr_info_ratelimited("buggy seq_file .next function %ps did not updated position index\n",
					    (void *)seq->op->next);
			seq->index++;
		}

		if (IS_ERR_OR_NULL(p))
			break;

		// The next object gets a number now.
		bpf_iter_inc_seq_num(seq);

		if (seq->count >= size)
			break;

		if (num_objs >= MAX_ITER_OBJECTS) {
			if (offs == 0) {
				err = -EAGAIN;
				seq->op->stop(seq, p);
				goto done;
			}
			break;
		}

		err = seq->op->show(seq, p);
		if (err > 0) {
			bpf_iter_dec_seq_num(seq);
			seq->count = offs;
		} else if (err < 0 || seq_has_overflowed(seq)) {
			seq->count = offs;
			if (offs == 0) {
				if (!err)
					err = -E2BIG;
				seq->op->stop(seq, p);
				goto done;
			}
			break;
		}

		if (can_resched)
			cond_resched();
	}
stop:
	offs = seq->count;
	if (IS_ERR(p)) {
		seq->op->stop(seq, nullptr);
		err = (int)PTR_ERR(p);
		goto done;
	}
	// Stop with null gives the program its last call.
	seq->op->stop(seq, p);
	if (!p) {
		if (!seq_has_overflowed(seq)) {
			bpf_iter_done_stop(seq);
		} else {
			seq->count = offs;
			if (offs == 0) {
				err = -E2BIG;
				goto done;
			}
		}
	}

	n = min(seq->count, size);
	err = (int)copy_to_user(buf, seq->buf, n);
	if (err) {
		err = -EFAULT;
		goto done;
	}
	copied = n;
	seq->count -= n;
	seq->from = n;
done:
	if (!copied)
		copied = (size_t)err;
	else
		*ppos += (loff_t)copied;
	mutex_unlock(&seq->lock);
	return (ssize_t)copied;
}

static const struct bpf_iter_seq_info *bpf_iter_get_seq_info(struct bpf_iter_link *link)
{
	if (link->aux.map) {
		const struct bpf_iter_seq_info *seq_info = link->aux.map->ops->iter_seq_info;
		if (seq_info)
			return seq_info;
	}
	return link->tinfo->reg_info->seq_info;
}

static int prepare_seq_file(struct file *file, struct bpf_iter_link *link)
{
	const struct bpf_iter_seq_info *seq_info = bpf_iter_get_seq_info(link);
	struct bpf_iter_priv_data *priv_data;
	struct bpf_prog *prog;
	int err;

	mutex_lock(&link_mutex);
	prog = link->link.prog;
	bpf_prog_inc(prog);
	mutex_unlock(&link_mutex);

	u32 total_priv_dsize = (u32)offsetof(struct bpf_iter_priv_data, target_private) + seq_info->seq_priv_size;
	priv_data = (struct bpf_iter_priv_data *)__seq_open_private(file, seq_info->seq_ops, (int)total_priv_dsize);
	if (!priv_data) {
		err = -ENOMEM;
		goto release_prog;
	}
	if (seq_info->init_seq_private) {
		err = seq_info->init_seq_private(priv_data->target_private, &link->aux);
		if (err)
			goto release_seq_file;
	}
	priv_data->tinfo = link->tinfo;
	priv_data->seq_info = seq_info;
	priv_data->prog = prog;
	priv_data->session_id = (u64)atomic64_inc_return(&session_id);
	priv_data->seq_num = 0;
	priv_data->done_stop = false;
	// The target sees its own state as the sequence file's private word.
	((struct seq_file *)file->private_data)->private_ = priv_data->target_private;
	return 0;

release_seq_file:
	((struct seq_file *)file->private_data)->private_ = priv_data;
	seq_release_private(file->f_inode, file);
	file->private_data = nullptr;
release_prog:
	bpf_prog_put(prog);
	return err;
}

static int iter_open(struct inode *inode, struct file *file)
{
	auto *link = (struct bpf_iter_link *)inode->i_fs_private;
	return prepare_seq_file(file, link);
}

static int iter_release(struct inode *inode, struct file *file)
{
	auto *seq = (struct seq_file *)file->private_data;
	if (!seq)
		return 0;
	auto *iter_priv = container_of(seq->private_, struct bpf_iter_priv_data, target_private);
	if (iter_priv->seq_info->fini_seq_private)
		iter_priv->seq_info->fini_seq_private(seq->private_);
	bpf_prog_put(iter_priv->prog);
	seq->private_ = iter_priv;
	return seq_release_private(inode, file);
}

const struct file_operations bpf_iter_fops = {
	.read = bpf_seq_read,
	.open = iter_open,
	.release = iter_release,
};

// ---- Targets ----

int bpf_iter_reg_target(const struct bpf_iter_reg *reg_info)
{
	auto *tinfo = (struct bpf_iter_target_info *)kzalloc(sizeof(struct bpf_iter_target_info), GFP_KERNEL);
	if (!tinfo)
		return -ENOMEM;
	tinfo->reg_info = reg_info;
	INIT_LIST_HEAD(&tinfo->list);
	mutex_lock(&targets_mutex);
	list_add(&tinfo->list, &targets);
	mutex_unlock(&targets_mutex);
	return 0;
}

void bpf_iter_target_remove(const struct bpf_iter_reg *reg_info)
{
	struct bpf_iter_target_info *tinfo;
	bool found = false;

	mutex_lock(&targets_mutex);
	list_for_each_entry(tinfo, &targets, list) {
		if (reg_info == tinfo->reg_info) {
			list_del(&tinfo->list);
			kfree(tinfo);
			found = true;
			break;
		}
	}
	mutex_unlock(&targets_mutex);
	WARN_ON(!found);
}

const struct bpf_iter_reg *bpf_iter_target_find(const char *target)
{
	struct bpf_iter_target_info *tinfo;
	const struct bpf_iter_reg *found = nullptr;

	mutex_lock(&targets_mutex);
	list_for_each_entry(tinfo, &targets, list) {
		if (!strcmp(tinfo->reg_info->target, target)) {
			found = tinfo->reg_info;
			break;
		}
	}
	mutex_unlock(&targets_mutex);
	return found;
}

static void cache_btf_id(struct bpf_iter_target_info *tinfo, struct bpf_prog *prog)
{
	tinfo->btf_id = prog->aux->attach_btf_id;
}

#define BPF_ITER_FUNC_PREFIX "bpf_iter_"

bool bpf_iter_prog_supported(struct bpf_prog *prog)
{
	const char *attach_fname = prog->aux->attach_func_name;
	struct bpf_iter_target_info *tinfo = nullptr, *iter;
	u32 prog_btf_id = prog->aux->attach_btf_id;
	const char *prefix = BPF_ITER_FUNC_PREFIX;
	size_t prefix_len = strlen(prefix);

	if (!attach_fname || strncmp(attach_fname, prefix, prefix_len))
		return false;

	mutex_lock(&targets_mutex);
	list_for_each_entry(iter, &targets, list) {
		if (iter->btf_id && iter->btf_id == prog_btf_id) {
			tinfo = iter;
			break;
		}
		if (!strcmp(attach_fname + prefix_len, iter->reg_info->target)) {
			cache_btf_id(iter, prog);
			tinfo = iter;
			break;
		}
	}
	mutex_unlock(&targets_mutex);

	if (tinfo) {
		prog->aux->ctx_arg_info_size = tinfo->reg_info->ctx_arg_info_size;
		prog->aux->ctx_arg_info = tinfo->reg_info->ctx_arg_info;
	}
	return tinfo != nullptr;
}

// ---- Iterator links ----

static void bpf_iter_link_release(struct bpf_link *link)
{
	auto *iter_link = container_of(link, struct bpf_iter_link, link);

	if (iter_link->tinfo->reg_info->detach_target)
		iter_link->tinfo->reg_info->detach_target(&iter_link->aux);
}

static void bpf_iter_link_dealloc(struct bpf_link *link)
{
	kfree(container_of(link, struct bpf_iter_link, link));
}

static int bpf_iter_link_replace(struct bpf_link *link, struct bpf_prog *new_prog, struct bpf_prog *old_prog)
{
	int ret = 0;

	mutex_lock(&link_mutex);
	if (old_prog && link->prog != old_prog) {
		ret = -EPERM;
		goto out_unlock;
	}
	if (link->prog->type != new_prog->type ||
	    link->prog->expected_attach_type != new_prog->expected_attach_type ||
	    link->prog->aux->attach_btf_id != new_prog->aux->attach_btf_id) {
		ret = -EINVAL;
		goto out_unlock;
	}
	old_prog = __atomic_exchange_n(&link->prog, new_prog, __ATOMIC_SEQ_CST);
	bpf_prog_put(old_prog);
out_unlock:
	mutex_unlock(&link_mutex);
	return ret;
}

static void bpf_iter_link_show_fdinfo(const struct bpf_link *link, struct seq_file *seq)
{
	auto *iter_link = container_of(link, struct bpf_iter_link, link);

	seq_printf(seq, "target_name:\t%s\n", iter_link->tinfo->reg_info->target);
	if (iter_link->tinfo->reg_info->show_fdinfo)
		iter_link->tinfo->reg_info->show_fdinfo(&iter_link->aux, seq);
}

static int bpf_iter_link_fill_link_info(const struct bpf_link *link, struct bpf_link_info *info)
{
	auto *iter_link = container_of(link, struct bpf_iter_link, link);
	char __user *ubuf = (char __user *)(unsigned long)(u32)(u64)info->iter.target_name;
	u32 ulen = info->iter.target_name_len;
	const char *target_name = iter_link->tinfo->reg_info->target;
	u32 target_len = (u32)strlen(target_name) + 1;

	if (!ulen ^ !ubuf)
		return -EINVAL;
	info->iter.target_name_len = target_len;
	if (ubuf) {
		if (ulen >= target_len) {
			if (copy_to_user(ubuf, target_name, target_len))
				return -EFAULT;
		} else {
			static const char zero = '\0';
			if (copy_to_user(ubuf, target_name, ulen - 1) || copy_to_user(ubuf + ulen - 1, &zero, 1))
				return -EFAULT;
			return -ENOSPC;
		}
	}
	if (iter_link->tinfo->reg_info->fill_link_info)
		return iter_link->tinfo->reg_info->fill_link_info(&iter_link->aux, info);
	return 0;
}

static const struct bpf_link_ops bpf_iter_link_lops = {
	.release = bpf_iter_link_release,
	.dealloc = bpf_iter_link_dealloc,
	.update_prog = bpf_iter_link_replace,
	.show_fdinfo = bpf_iter_link_show_fdinfo,
	.fill_link_info = bpf_iter_link_fill_link_info,
};

bool bpf_link_is_iter(struct bpf_link *link) { return link->ops == &bpf_iter_link_lops; }

int bpf_iter_link_attach(const union bpf_attr *attr, bpfptr_t uattr, struct bpf_prog *prog)
{
	(void)uattr;
	struct bpf_iter_target_info *tinfo = nullptr, *iter;
	struct bpf_link_primer link_primer;
	union bpf_iter_link_info linfo;
	struct bpf_iter_link *link;
	u32 prog_btf_id, linfo_len;
	bpfptr_t ulinfo;
	int err;

	if (attr->link_create.target_fd || attr->link_create.flags)
		return -EINVAL;

	memset(&linfo, 0, sizeof(union bpf_iter_link_info));

	u64 info_addr = attr->link_create.iter_info;
	ulinfo = make_bpfptr(info_addr, uattr.is_kernel);
	linfo_len = attr->link_create.iter_info_len;
	if (bpfptr_is_null(ulinfo) ^ !linfo_len)
		return -EINVAL;

	if (!bpfptr_is_null(ulinfo)) {
		err = bpf_check_uarg_tail_zero(ulinfo, sizeof(linfo), linfo_len);
		if (err)
			return err;
		linfo_len = min_t(u32, linfo_len, sizeof(linfo));
		if (copy_from_bpfptr(&linfo, ulinfo, linfo_len))
			return -EFAULT;
	}

	prog_btf_id = prog->aux->attach_btf_id;
	mutex_lock(&targets_mutex);
	list_for_each_entry(iter, &targets, list) {
		if (iter->btf_id == prog_btf_id) {
			tinfo = iter;
			break;
		}
	}
	mutex_unlock(&targets_mutex);
	if (!tinfo)
		return -ENOENT;

	// Only targets that reschedule may run programs that sleep.
	if (prog->aux->sleepable && !bpf_iter_target_support_resched(tinfo))
		return -EINVAL;

	link = (struct bpf_iter_link *)kzalloc(sizeof(*link), GFP_USER | __GFP_NOWARN);
	if (!link)
		return -ENOMEM;

	bpf_link_init(&link->link, BPF_LINK_TYPE_ITER, &bpf_iter_link_lops, prog);
	link->tinfo = tinfo;

	err = bpf_link_prime(&link->link, &link_primer);
	if (err) {
		kfree(link);
		return err;
	}

	if (tinfo->reg_info->attach_target) {
		err = tinfo->reg_info->attach_target(prog, &linfo, &link->aux);
		if (err) {
			bpf_link_cleanup(&link_primer);
			return err;
		}
	}

	return bpf_link_settle(&link_primer);
}

int bpf_iter_open_fd(struct bpf_link *link)
{
	struct bpf_iter_link *iter_link;
	struct file *file;
	unsigned int flags;
	int err, fd;

	if (link->ops != &bpf_iter_link_lops)
		return -EINVAL;

	flags = O_RDONLY | O_CLOEXEC;
	fd = get_unused_fd_flags(flags);
	if (fd < 0)
		return fd;

	file = anon_inode_getfile("bpf_iter", &bpf_iter_fops, nullptr, (int)flags);
	if (IS_ERR(file)) {
		err = (int)PTR_ERR(file);
		goto free_fd;
	}

	iter_link = container_of(link, struct bpf_iter_link, link);
	err = prepare_seq_file(file, iter_link);
	if (err)
		goto free_file;

	fd_install((unsigned int)fd, file);
	return fd;

free_file:
	fput(file);
free_fd:
	put_unused_fd((unsigned int)fd);
	return err;
}

struct bpf_prog *bpf_iter_get_info(struct bpf_iter_meta *meta, bool in_stop)
{
	struct bpf_iter_priv_data *iter_priv;
	struct seq_file *seq = meta->seq;
	void *seq_priv;

	if (!seq->file || seq->file->f_op != &bpf_iter_fops)
		return nullptr;

	seq_priv = seq->private_;
	iter_priv = container_of(seq_priv, struct bpf_iter_priv_data, target_private);

	if (in_stop && iter_priv->done_stop)
		return nullptr;

	meta->session_id = iter_priv->session_id;
	meta->seq_num = iter_priv->seq_num;
	return iter_priv->prog;
}

int bpf_iter_run_prog(struct bpf_prog *prog, void *ctx)
{
	u32 ret;

	// Sleepable programs may block: a tasks-trace section, not a plain one.
	if (prog->aux->sleepable) {
		rcu_read_lock_trace();
		preempt_disable();
		ret = bpf_prog_run(prog, ctx);
		preempt_enable();
		rcu_read_unlock_trace();
	} else {
		rcu_read_lock();
		preempt_disable();
		ret = bpf_prog_run(prog, ctx);
		preempt_enable();
		rcu_read_unlock();
	}

	// A non-zero result asks for the same object again.
	return ret == 0 ? 0 : -EAGAIN;
}

// ---- Kernel functions ----

int bpf_iter_num_new(struct bpf_iter_num *it, int start, int end)
{
	// A program may not walk more than this in one loop.
	constexpr s64 BPF_MAX_LOOPS = 8 * 1024 * 1024;

	if (start > end) {
		it->cur = it->end = 0;
		return -EINVAL;
	}
	if ((s64)end - (s64)start > BPF_MAX_LOOPS) {
		it->cur = it->end = 0;
		return -E2BIG;
	}
	// The first next gives start (wrapping, as the state word does).
	it->cur = (int)((u32)start - 1);
	it->end = end;
	return 0;
}

int *bpf_iter_num_next(struct bpf_iter_num *it)
{
	int next = (int)((u32)it->cur + 1);

	if (next >= it->end) {
		it->cur = it->end = 0;
		return nullptr;
	}
	it->cur = next;
	return &it->cur;
}

void bpf_iter_num_destroy(struct bpf_iter_num *it) { it->cur = it->end = 0; }

s64 bpf_map_count_elems(const struct bpf_map *map)
{
	s64 ret = 0;
	int cpu;

	if (!map->elem_count)
		return 0;
	for_each_possible_cpu(cpu)
		ret += *per_cpu_ptr(map->elem_count, cpu);
	return ret;
}

// ---- Targets over object ids: maps, programs, links ----

// Contexts hand pointers to programs in 64-bit slots.
static inline u64 ctx_ptr(const void *p) { return (u64)(unsigned long)p; }

struct bpf_iter_ctx1 {
	u64 meta;
	u64 obj;
};

struct bpf_iter_seq_id_info {
	u32 id;
};

// Runs the program of the sequence file on a context whose objects are
// filled in; nothing to run is 0.
template <typename Ctx> static int bpf_iter_run_ctx(struct seq_file *seq, Ctx *ctx, bool in_stop)
{
	struct bpf_iter_meta meta;
	struct bpf_prog *prog;

	meta.seq = seq;
	prog = bpf_iter_get_info(&meta, in_stop);
	if (!prog)
		return 0;
	ctx->meta = ctx_ptr(&meta);
	return bpf_iter_run_prog(prog, ctx);
}

static int bpf_iter_show_obj(struct seq_file *seq, void *obj, bool in_stop)
{
	struct bpf_iter_ctx1 ctx = {0, ctx_ptr(obj)};
	return bpf_iter_run_ctx(seq, &ctx, in_stop);
}

static void *bpf_map_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_id_info *)seq->private_;
	struct bpf_map *map = bpf_map_get_curr_or_next(&info->id);
	if (!map)
		return nullptr;
	if (*pos == 0)
		++*pos;
	return map;
}

static void *bpf_map_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_id_info *)seq->private_;

	++*pos;
	++info->id;
	bpf_map_put((struct bpf_map *)v);
	return bpf_map_get_curr_or_next(&info->id);
}

static int bpf_map_seq_show(struct seq_file *seq, void *v) { return bpf_iter_show_obj(seq, v, false); }

static void bpf_map_seq_stop(struct seq_file *seq, void *v)
{
	if (!v)
		(void)bpf_iter_show_obj(seq, v, true);
	else
		bpf_map_put((struct bpf_map *)v);
}

static const struct seq_operations bpf_map_seq_ops = {
	.start = bpf_map_seq_start,
	.stop = bpf_map_seq_stop,
	.next = bpf_map_seq_next,
	.show = bpf_map_seq_show,
};

static const struct bpf_iter_seq_info bpf_map_seq_info = {
	.seq_ops = &bpf_map_seq_ops,
	.seq_priv_size = sizeof(struct bpf_iter_seq_id_info),
};

// Verifier register types of context arguments.
#define PTR_TO_BTF_ID_OR_NULL_RDONLY 0x10ffU
#define PTR_TO_BUF_OR_NULL_RDONLY 0x20ffU
#define PTR_TO_BUF_OR_NULL 0x21ffU

static const struct bpf_iter_reg bpf_map_reg_info = {
	.target = "bpf_map",
	.ctx_arg_info_size = 1,
	.ctx_arg_info = {{8, PTR_TO_BTF_ID_OR_NULL_RDONLY, 0}},
	.seq_info = &bpf_map_seq_info,
};

static void *bpf_prog_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_id_info *)seq->private_;
	struct bpf_prog *prog = bpf_prog_get_curr_or_next(&info->id);
	if (!prog)
		return nullptr;
	if (*pos == 0)
		++*pos;
	return prog;
}

static void *bpf_prog_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_id_info *)seq->private_;

	++*pos;
	++info->id;
	bpf_prog_put((struct bpf_prog *)v);
	return bpf_prog_get_curr_or_next(&info->id);
}

static void bpf_prog_seq_stop(struct seq_file *seq, void *v)
{
	if (!v)
		(void)bpf_iter_show_obj(seq, v, true);
	else
		bpf_prog_put((struct bpf_prog *)v);
}

static const struct seq_operations bpf_prog_seq_ops = {
	.start = bpf_prog_seq_start,
	.stop = bpf_prog_seq_stop,
	.next = bpf_prog_seq_next,
	.show = bpf_map_seq_show,
};

static const struct bpf_iter_seq_info bpf_prog_seq_info = {
	.seq_ops = &bpf_prog_seq_ops,
	.seq_priv_size = sizeof(struct bpf_iter_seq_id_info),
};

static const struct bpf_iter_reg bpf_prog_reg_info = {
	.target = "bpf_prog",
	.ctx_arg_info_size = 1,
	.ctx_arg_info = {{8, PTR_TO_BTF_ID_OR_NULL_RDONLY, 0}},
	.seq_info = &bpf_prog_seq_info,
};

static void *bpf_link_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_id_info *)seq->private_;
	struct bpf_link *link = bpf_link_get_curr_or_next(&info->id);
	if (!link)
		return nullptr;
	if (*pos == 0)
		++*pos;
	return link;
}

static void *bpf_link_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_id_info *)seq->private_;

	++*pos;
	++info->id;
	bpf_link_put((struct bpf_link *)v);
	return bpf_link_get_curr_or_next(&info->id);
}

static void bpf_link_seq_stop(struct seq_file *seq, void *v)
{
	if (!v)
		(void)bpf_iter_show_obj(seq, v, true);
	else
		bpf_link_put((struct bpf_link *)v);
}

static const struct seq_operations bpf_link_seq_ops = {
	.start = bpf_link_seq_start,
	.stop = bpf_link_seq_stop,
	.next = bpf_link_seq_next,
	.show = bpf_map_seq_show,
};

static const struct bpf_iter_seq_info bpf_link_seq_info = {
	.seq_ops = &bpf_link_seq_ops,
	.seq_priv_size = sizeof(struct bpf_iter_seq_id_info),
};

static const struct bpf_iter_reg bpf_link_reg_info = {
	.target = "bpf_link",
	.ctx_arg_info_size = 1,
	.ctx_arg_info = {{8, PTR_TO_BTF_ID_OR_NULL_RDONLY, 0}},
	.seq_info = &bpf_link_seq_info,
};

// ---- Elements of one map ----

int bpf_iter_take_map(union bpf_iter_link_info *linfo, struct bpf_iter_aux_info *aux, const struct bpf_prog *prog,
		      int (*check)(const struct bpf_map *map, const struct bpf_prog *prog))
{
	if (!linfo->map.map_fd)
		return -EBADF;
	struct bpf_map *map = bpf_map_get_with_uref(linfo->map.map_fd);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	int err = check(map, prog);
	if (err) {
		bpf_map_put_with_uref(map);
		return err;
	}
	aux->map = map;
	return 0;
}

// The walk itself is the map type's (its iterator sequence information).
static int bpf_iter_map_check(const struct bpf_map *map, const struct bpf_prog *prog)
{
	if (!map->ops->iter_seq_info)
		return -EINVAL;
	bool is_percpu = map->map_type == BPF_MAP_TYPE_PERCPU_HASH || map->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH ||
			 map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
	u32 value_size = is_percpu ? ((map->value_size + 7) & ~7U) * nr_cpu_ids : map->value_size;
	if (prog->aux->max_rdonly_access > map->key_size || prog->aux->max_rdwr_access > value_size)
		return -EACCES;
	return 0;
}

static int bpf_iter_attach_map(struct bpf_prog *prog, union bpf_iter_link_info *linfo, struct bpf_iter_aux_info *aux)
{
	return bpf_iter_take_map(linfo, aux, prog, bpf_iter_map_check);
}

static void bpf_iter_detach_map(struct bpf_iter_aux_info *aux) { bpf_map_put_with_uref(aux->map); }

static void bpf_iter_map_show_fdinfo(const struct bpf_iter_aux_info *aux, struct seq_file *seq)
{
	seq_printf(seq, "map_id:\t%u\n", aux->map->id);
}

static int bpf_iter_map_fill_link_info(const struct bpf_iter_aux_info *aux, struct bpf_link_info *info)
{
	info->iter.map.map_id = aux->map->id;
	return 0;
}

static const struct bpf_iter_reg bpf_map_elem_reg_info = {
	.target = "bpf_map_elem",
	.attach_target = bpf_iter_attach_map,
	.detach_target = bpf_iter_detach_map,
	.show_fdinfo = bpf_iter_map_show_fdinfo,
	.fill_link_info = bpf_iter_map_fill_link_info,
	.ctx_arg_info_size = 2,
	.ctx_arg_info = {{8, PTR_TO_BUF_OR_NULL_RDONLY, 0}, {16, PTR_TO_BUF_OR_NULL, 0}},
};

// ---- Tasks ----

struct bpf_iter_seq_task_info {
	struct pid_namespace *ns;
	enum bpf_iter_task_type type;
	// The selected thread or process.
	u32 pid;
	// The walk's cursor: the id of the task last handed out.
	u32 cur_id;
	bool done;
};

static struct task_struct *task_by_nr(u32 nr, struct pid_namespace *ns)
{
	struct pid *pid = find_pid_ns((int)nr, ns);
	return pid ? pid_task(pid, PIDTYPE_PID) : nullptr;
}

// The task the cursor names, or the next one of the selection; with a
// reference, the cursor moved to it.
static struct task_struct *task_seq_get_next(struct bpf_iter_seq_task_info *info, bool advance)
{
	struct task_struct *task = nullptr;

	rcu_read_lock();
	switch (info->type) {
	case BPF_TASK_ITER_TID:
		if (!advance && !info->done)
			task = task_by_nr(info->pid, info->ns);
		if (advance)
			info->done = true;
		break;
	case BPF_TASK_ITER_TGID: {
		if (info->done)
			break;
		struct task_struct *leader = task_by_nr(info->pid, info->ns);
		if (!leader || !thread_group_leader(leader))
			break;
		if (!info->cur_id) {
			task = leader;
		} else {
			struct task_struct *cur = task_by_nr(info->cur_id, info->ns);
			if (!cur || !same_thread_group(cur, leader))
				break;
			task = cur;
			if (advance) {
				task = list_next_entry(cur, signal_threads_link);
				if (&task->signal_threads_link == &leader->signal->threads) {
					// Back at the list head: every thread was seen.
					task = nullptr;
					info->done = true;
				}
			}
		}
		break;
	}
	default: {
		u32 nr = info->cur_id + (advance ? 1 : 0);
		struct pid *pid;
		while ((pid = find_ge_pid((int)nr, info->ns))) {
			nr = (u32)pid_nr_ns(pid, info->ns);
			task = pid_task(pid, PIDTYPE_PID);
			if (task)
				break;
			nr++;
		}
		if (task)
			info->cur_id = nr;
		else
			info->done = true;
		break;
	}
	}
	if (task) {
		if (info->type == BPF_TASK_ITER_TGID)
			info->cur_id = (u32)__task_pid_nr_ns(task, PIDTYPE_PID, info->ns);
		get_task_struct(task);
	}
	rcu_read_unlock();
	return task;
}

static void *task_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_task_info *)seq->private_;
	if (info->done)
		return nullptr;
	struct task_struct *task = task_seq_get_next(info, false);
	if (!task)
		return nullptr;
	if (*pos == 0)
		++*pos;
	return task;
}

static void *task_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_task_info *)seq->private_;

	++*pos;
	put_task_struct((struct task_struct *)v);
	return task_seq_get_next(info, true);
}

static void task_seq_stop(struct seq_file *seq, void *v)
{
	if (!v)
		(void)bpf_iter_show_obj(seq, v, true);
	else
		put_task_struct((struct task_struct *)v);
}

static const struct seq_operations task_seq_ops = {
	.start = task_seq_start,
	.stop = task_seq_stop,
	.next = task_seq_next,
	.show = bpf_map_seq_show,
};

static int init_seq_pidns(void *priv_data, struct bpf_iter_aux_info *aux)
{
	auto *info = (struct bpf_iter_seq_task_info *)priv_data;

	info->ns = get_pid_ns(task_active_pid_ns(current));
	info->type = aux->task.type;
	info->pid = aux->task.pid;
	info->cur_id = 0;
	info->done = false;
	return 0;
}

static void fini_seq_pidns(void *priv_data)
{
	auto *info = (struct bpf_iter_seq_task_info *)priv_data;
	put_pid_ns(info->ns);
}

static const struct bpf_iter_seq_info task_seq_info = {
	.seq_ops = &task_seq_ops,
	.init_seq_private = init_seq_pidns,
	.fini_seq_private = fini_seq_pidns,
	.seq_priv_size = sizeof(struct bpf_iter_seq_task_info),
};

static int bpf_iter_attach_task(struct bpf_prog *prog, union bpf_iter_link_info *linfo, struct bpf_iter_aux_info *aux)
{
	u32 tid = linfo->task.tid, pid = linfo->task.pid, pid_fd = linfo->task.pid_fd;

	(void)prog;
	if ((!!tid + !!pid + !!pid_fd) > 1)
		return -EINVAL;
	aux->task.type = BPF_TASK_ITER_ALL;
	if (tid) {
		aux->task.type = BPF_TASK_ITER_TID;
		aux->task.pid = tid;
	}
	if (pid) {
		aux->task.type = BPF_TASK_ITER_TGID;
		aux->task.pid = pid;
	}
	if (pid_fd) {
		unsigned int flags;
		struct pid *p = pidfd_get_pid_ref((int)pid_fd, &flags);
		if (IS_ERR(p))
			return (int)PTR_ERR(p);
		aux->task.type = BPF_TASK_ITER_TGID;
		aux->task.pid = (u32)pid_nr_ns(p, task_active_pid_ns(current));
		put_pid(p);
	}
	return 0;
}

static const char *const iter_task_type_names[] = {"ALL", "TID", "PID"};

static void bpf_iter_task_show_fdinfo(const struct bpf_iter_aux_info *aux, struct seq_file *seq)
{
	seq_printf(seq, "task_type:\t%s\n", iter_task_type_names[aux->task.type]);
	if (aux->task.type == BPF_TASK_ITER_TID)
		seq_printf(seq, "tid:\t%u\n", aux->task.pid);
	else if (aux->task.type == BPF_TASK_ITER_TGID)
		seq_printf(seq, "pid:\t%u\n", aux->task.pid);
}

static int bpf_iter_fill_link_info(const struct bpf_iter_aux_info *aux, struct bpf_link_info *info)
{
	switch (aux->task.type) {
	case BPF_TASK_ITER_TID:
		info->iter.task.tid = aux->task.pid;
		break;
	case BPF_TASK_ITER_TGID:
		info->iter.task.pid = aux->task.pid;
		break;
	default:
		break;
	}
	return 0;
}

static const struct bpf_iter_reg task_reg_info = {
	.target = "task",
	.attach_target = bpf_iter_attach_task,
	.show_fdinfo = bpf_iter_task_show_fdinfo,
	.fill_link_info = bpf_iter_fill_link_info,
	.ctx_arg_info_size = 1,
	.ctx_arg_info = {{8, PTR_TO_BTF_ID_OR_NULL_RDONLY, 0}},
	.seq_info = &task_seq_info,
};

// The task walk for the file and memory-area targets: a thread that shares
// its group leader's file table is the leader's business, not its own.
static struct task_struct *task_seq_get_owner(struct bpf_iter_seq_task_info *info, bool advance)
{
	for (;;) {
		struct task_struct *task = task_seq_get_next(info, advance);
		if (!task || thread_group_leader(task) || task->files != task->group_leader->files)
			return task;
		put_task_struct(task);
		advance = true;
	}
}

// ---- Open files of tasks ----

struct bpf_iter_seq_task_file_info {
	// First: the task target's initialiser fills it.
	struct bpf_iter_seq_task_info common;
	// Held between start and stop; the descriptor survives stops.
	struct task_struct *task;
	u32 fd;
};

struct bpf_iter_ctx_task_file {
	u64 meta;
	u64 task;
	u32 fd;
	u32 pad;
	u64 file;
};
static_assert(offsetof(struct bpf_iter_ctx_task_file, file) == 24, "task_file context layout");

// The file at or after the saved descriptor of the current task, else the
// first of a later task; with a reference, the task held in info.
static struct file *task_file_seq_get_next(struct bpf_iter_seq_task_file_info *info)
{
	struct task_struct *task = info->task;

	if (!task)
		task = task_seq_get_owner(&info->common, false);
	while (task) {
		for (;;) {
			unsigned int fd = info->fd;
			rcu_read_lock();
			struct file *f = task_lookup_next_fd_rcu(task, &fd);
			rcu_read_unlock();
			if (!f)
				break;
			info->fd = fd;
			// Closed meanwhile: try the descriptors above it.
			f = fget_task(task, fd);
			if (f) {
				info->task = task;
				return f;
			}
			info->fd = fd + 1;
		}
		put_task_struct(task);
		info->fd = 0;
		task = task_seq_get_owner(&info->common, true);
	}
	info->task = nullptr;
	return nullptr;
}

static void *task_file_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_task_file_info *)seq->private_;
	if (info->common.done)
		return nullptr;
	struct file *file = task_file_seq_get_next(info);
	if (file && *pos == 0)
		++*pos;
	return file;
}

static void *task_file_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_task_file_info *)seq->private_;

	++*pos;
	++info->fd;
	fput((struct file *)v);
	return task_file_seq_get_next(info);
}

static int task_file_seq_show_ctx(struct seq_file *seq, struct file *file, bool in_stop)
{
	auto *info = (struct bpf_iter_seq_task_file_info *)seq->private_;
	struct bpf_iter_ctx_task_file ctx = {};
	if (file) {
		ctx.task = ctx_ptr(info->task);
		ctx.fd = info->fd;
		ctx.file = ctx_ptr(file);
	}
	return bpf_iter_run_ctx(seq, &ctx, in_stop);
}

static int task_file_seq_show(struct seq_file *seq, void *v) { return task_file_seq_show_ctx(seq, (struct file *)v, false); }

static void task_file_seq_stop(struct seq_file *seq, void *v)
{
	auto *info = (struct bpf_iter_seq_task_file_info *)seq->private_;

	if (!v) {
		(void)task_file_seq_show_ctx(seq, nullptr, true);
		return;
	}
	// The descriptor stays: the next read starts with this file again.
	fput((struct file *)v);
	put_task_struct(info->task);
	info->task = nullptr;
}

static const struct seq_operations task_file_seq_ops = {
	.start = task_file_seq_start,
	.stop = task_file_seq_stop,
	.next = task_file_seq_next,
	.show = task_file_seq_show,
};

static int init_seq_task_file(void *priv_data, struct bpf_iter_aux_info *aux)
{
	auto *info = (struct bpf_iter_seq_task_file_info *)priv_data;
	info->task = nullptr;
	info->fd = 0;
	return init_seq_pidns(&info->common, aux);
}

static const struct bpf_iter_seq_info task_file_seq_info = {
	.seq_ops = &task_file_seq_ops,
	.init_seq_private = init_seq_task_file,
	.fini_seq_private = fini_seq_pidns,
	.seq_priv_size = sizeof(struct bpf_iter_seq_task_file_info),
};

static const struct bpf_iter_reg task_file_reg_info = {
	.target = "task_file",
	.attach_target = bpf_iter_attach_task,
	.show_fdinfo = bpf_iter_task_show_fdinfo,
	.fill_link_info = bpf_iter_fill_link_info,
	.ctx_arg_info_size = 2,
	.feature = BPF_ITER_RESCHED,
	.ctx_arg_info = {{8, PTR_TO_BTF_ID_OR_NULL_RDONLY, 0}, {24, PTR_TO_BTF_ID_OR_NULL_RDONLY, 0}},
	.seq_info = &task_file_seq_info,
};

// ---- Memory areas of tasks ----

struct bpf_iter_seq_task_vma_info {
	// First: the task target's initialiser fills it.
	struct bpf_iter_seq_task_info common;
	// Held between start and stop, with the memory lock taken for reading.
	struct task_struct *task;
	struct mm_struct *mm;
	struct vm_area_struct *vma;
	// Where to find the place again once the lock was let go: the last
	// area's bounds, and which task they belong to (0: none).
	unsigned long prev_start, prev_end;
	u32 prev_tid;
};

struct bpf_iter_ctx_task_vma {
	u64 meta;
	u64 task;
	u64 vma;
};
static_assert(offsetof(struct bpf_iter_ctx_task_vma, vma) == 16, "task_vma context layout");

// After the lock was retaken: the area holding the last one's final byte;
// the same area again was shown already, a changed one was not.
static struct vm_area_struct *task_vma_find_again(struct bpf_iter_seq_task_vma_info *info)
{
	struct vm_area_struct *vma = find_vma(info->mm, info->prev_end - 1);
	if (vma && vma->start == info->prev_start && vma->end == info->prev_end)
		vma = find_vma(info->mm, info->prev_end);
	return vma;
}

static void task_vma_release(struct bpf_iter_seq_task_vma_info *info, bool locked = true)
{
	if (locked)
		up_read(&info->mm->mmap_lock);
	mmput(info->mm);
	put_task_struct(info->task);
	info->mm = nullptr;
	info->task = nullptr;
	info->vma = nullptr;
}

// The next area of the walk, the lock of its memory held; null at the end
// (or when a fatal signal broke the wait for a lock).
static struct vm_area_struct *task_vma_seq_get_next(struct bpf_iter_seq_task_vma_info *info)
{
	struct vm_area_struct *vma = nullptr;
	bool advance = false;

	if (info->task) {
		struct vm_area_struct *cur = info->vma;
		if (rwsem_is_contended(&info->mm->mmap_lock)) {
			info->prev_start = cur->start;
			info->prev_end = cur->end;
			up_read(&info->mm->mmap_lock);
			if (down_read_killable(&info->mm->mmap_lock)) {
				task_vma_release(info, false);
				info->common.done = true;
				return nullptr;
			}
			vma = task_vma_find_again(info);
		} else {
			vma = find_vma(info->mm, cur->end);
		}
		if (vma) {
			info->vma = vma;
			return vma;
		}
		task_vma_release(info);
		info->prev_tid = 0;
		advance = true;
	}

	// A finished task gives way to the next one; a start picks up the cursor's.
	for (struct task_struct *task = task_seq_get_owner(&info->common, advance); task;
	     task = task_seq_get_owner(&info->common, true)) {
		struct mm_struct *mm = get_task_mm(task);
		if (!mm) {
			put_task_struct(task);
			continue;
		}
		if (down_read_killable(&mm->mmap_lock)) {
			mmput(mm);
			put_task_struct(task);
			info->common.done = true;
			return nullptr;
		}
		u32 tid = (u32)__task_pid_nr_ns(task, PIDTYPE_PID, info->common.ns);
		info->task = task;
		info->mm = mm;
		vma = nullptr;
		if (info->prev_tid && info->prev_tid == tid)
			vma = task_vma_find_again(info);
		else
			vma = find_vma(mm, 0);
		info->prev_tid = 0;
		if (vma) {
			info->vma = vma;
			return vma;
		}
		task_vma_release(info);
	}
	return nullptr;
}

static void *task_vma_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_task_vma_info *)seq->private_;
	if (info->common.done)
		return nullptr;
	struct vm_area_struct *vma = task_vma_seq_get_next(info);
	if (vma && *pos == 0)
		++*pos;
	return vma;
}

static void *task_vma_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_task_vma_info *)seq->private_;
	(void)v;
	++*pos;
	return task_vma_seq_get_next(info);
}

static int task_vma_seq_show_ctx(struct seq_file *seq, struct vm_area_struct *vma, bool in_stop)
{
	auto *info = (struct bpf_iter_seq_task_vma_info *)seq->private_;
	struct bpf_iter_ctx_task_vma ctx = {};
	if (vma) {
		ctx.task = ctx_ptr(info->task);
		ctx.vma = ctx_ptr(vma);
	}
	return bpf_iter_run_ctx(seq, &ctx, in_stop);
}

static int task_vma_seq_show(struct seq_file *seq, void *v) { return task_vma_seq_show_ctx(seq, (struct vm_area_struct *)v, false); }

static void task_vma_seq_stop(struct seq_file *seq, void *v)
{
	auto *info = (struct bpf_iter_seq_task_vma_info *)seq->private_;

	if (!v) {
		(void)task_vma_seq_show_ctx(seq, nullptr, true);
		return;
	}
	// This area was not shown: the next read looks for the area holding
	// its last byte and starts with that one (no start matches ~0).
	auto *vma = (struct vm_area_struct *)v;
	info->prev_start = ~0UL;
	info->prev_end = vma->end;
	info->prev_tid = (u32)__task_pid_nr_ns(info->task, PIDTYPE_PID, info->common.ns);
	task_vma_release(info);
}

static const struct seq_operations task_vma_seq_ops = {
	.start = task_vma_seq_start,
	.stop = task_vma_seq_stop,
	.next = task_vma_seq_next,
	.show = task_vma_seq_show,
};

static int init_seq_task_vma(void *priv_data, struct bpf_iter_aux_info *aux)
{
	auto *info = (struct bpf_iter_seq_task_vma_info *)priv_data;
	info->task = nullptr;
	info->mm = nullptr;
	info->vma = nullptr;
	info->prev_start = info->prev_end = 0;
	info->prev_tid = 0;
	return init_seq_pidns(&info->common, aux);
}

static const struct bpf_iter_seq_info task_vma_seq_info = {
	.seq_ops = &task_vma_seq_ops,
	.init_seq_private = init_seq_task_vma,
	.fini_seq_private = fini_seq_pidns,
	.seq_priv_size = sizeof(struct bpf_iter_seq_task_vma_info),
};

static const struct bpf_iter_reg task_vma_reg_info = {
	.target = "task_vma",
	.attach_target = bpf_iter_attach_task,
	.show_fdinfo = bpf_iter_task_show_fdinfo,
	.fill_link_info = bpf_iter_fill_link_info,
	.ctx_arg_info_size = 2,
	.feature = BPF_ITER_RESCHED,
	.ctx_arg_info = {{8, PTR_TO_BTF_ID_OR_NULL_RDONLY, 0}, {16, PTR_TO_BTF_ID_OR_NULL_RDONLY, 0}},
	.seq_info = &task_vma_seq_info,
};

// ---- Registration ----

// The element counter, for programs of every type.
static const struct btf_kfunc_id_set common_kfunc_set = {THIS_MODULE, nullptr};

static int __init bpf_iter_kfuncs_init(void) { return register_btf_kfunc_id_set(0, &common_kfunc_set); }
late_initcall(bpf_iter_kfuncs_init);

int __init bpf_iter_targets_init(void)
{
	static const struct bpf_iter_reg *const regs[] = {
		&bpf_map_reg_info, &bpf_map_elem_reg_info, &task_reg_info, &task_file_reg_info, &task_vma_reg_info, &bpf_prog_reg_info,
		&bpf_link_reg_info,
	};
	for (const struct bpf_iter_reg *reg : regs) {
		int err = bpf_iter_reg_target(reg);
		if (err)
			return err;
	}
	return 0;
}
late_initcall(bpf_iter_targets_init);

// ---- Control groups ----

struct cgroup_iter_priv {
	struct cgroup_subsys_state *start_css;
	enum bpf_cgroup_iter_order order;
	bool visited_all;
	bool terminate;
};

static void *cgroup_iter_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *p = (struct cgroup_iter_priv *)seq->private_;

	// Held until stop: the walk must see a stable tree.
	mutex_lock(&cgroup_config_mutex);

	// A walk cannot resume where an earlier read left it.
	if (*pos > 0) {
		if (p->visited_all)
			return nullptr;
		return ERR_PTR(-EOPNOTSUPP);
	}

	++*pos;
	p->terminate = false;
	p->visited_all = false;
	if (p->order == BPF_CGROUP_ITER_DESCENDANTS_PRE)
		return css_next_descendant_pre(nullptr, p->start_css);
	if (p->order == BPF_CGROUP_ITER_DESCENDANTS_POST)
		return css_next_descendant_post(nullptr, p->start_css);
	return p->start_css;
}

static int __cgroup_iter_seq_show(struct seq_file *seq, struct cgroup_subsys_state *css, bool in_stop);

static void cgroup_iter_seq_stop(struct seq_file *seq, void *v)
{
	auto *p = (struct cgroup_iter_priv *)seq->private_;

	mutex_unlock(&cgroup_config_mutex);
	// The end of the walk: one more call with no cgroup.
	if (!v) {
		__cgroup_iter_seq_show(seq, nullptr, true);
		p->visited_all = true;
	}
}

static void *cgroup_iter_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *curr = (struct cgroup_subsys_state *)v;
	auto *p = (struct cgroup_iter_priv *)seq->private_;

	++*pos;
	if (p->terminate)
		return nullptr;
	if (p->order == BPF_CGROUP_ITER_DESCENDANTS_PRE)
		return css_next_descendant_pre(curr, p->start_css);
	if (p->order == BPF_CGROUP_ITER_DESCENDANTS_POST)
		return css_next_descendant_post(curr, p->start_css);
	if (p->order == BPF_CGROUP_ITER_ANCESTORS_UP) {
		struct cgroup *parent = cgroup_parent(curr->cgroup);
		return parent ? &parent->self : nullptr;
	}
	return nullptr;
}

static int __cgroup_iter_seq_show(struct seq_file *seq, struct cgroup_subsys_state *css, bool in_stop)
{
	auto *p = (struct cgroup_iter_priv *)seq->private_;
	struct bpf_iter_meta meta;
	struct bpf_iter_ctx1 ctx;
	struct bpf_prog *prog;

	// Cgroups on their way out are passed over.
	if (css && cgroup_is_dead(css->cgroup))
		return 0;

	meta.seq = seq;
	prog = bpf_iter_get_info(&meta, in_stop);
	if (!prog)
		return 0;
	ctx.meta = ctx_ptr(&meta);
	ctx.obj = ctx_ptr(css ? css->cgroup : nullptr);
	// A non-zero result ends the walk after this cgroup.
	if (bpf_iter_run_prog(prog, &ctx))
		p->terminate = true;
	return 0;
}

static int cgroup_iter_seq_show(struct seq_file *seq, void *v)
{
	return __cgroup_iter_seq_show(seq, (struct cgroup_subsys_state *)v, false);
}

static const struct seq_operations cgroup_iter_seq_ops = {
	.start = cgroup_iter_seq_start,
	.stop = cgroup_iter_seq_stop,
	.next = cgroup_iter_seq_next,
	.show = cgroup_iter_seq_show,
};

static int cgroup_iter_seq_init(void *priv, struct bpf_iter_aux_info *aux)
{
	auto *p = (struct cgroup_iter_priv *)priv;
	struct cgroup *cgrp = aux->cgroup.start;

	// The file holds its own reference on the start.
	cgroup_get(cgrp);
	p->start_css = &cgrp->self;
	p->visited_all = false;
	p->terminate = false;
	p->order = aux->cgroup.order;
	return 0;
}

static void cgroup_iter_seq_fini(void *priv)
{
	auto *p = (struct cgroup_iter_priv *)priv;
	cgroup_put(p->start_css->cgroup);
}

static const struct bpf_iter_seq_info cgroup_iter_seq_info = {
	.seq_ops = &cgroup_iter_seq_ops,
	.init_seq_private = cgroup_iter_seq_init,
	.fini_seq_private = cgroup_iter_seq_fini,
	.seq_priv_size = sizeof(struct cgroup_iter_priv),
};

static int bpf_iter_attach_cgroup(struct bpf_prog *prog, union bpf_iter_link_info *linfo,
				  struct bpf_iter_aux_info *aux)
{
	int fd = (int)(u32)linfo->cgroup.cgroup_fd;
	u64 id = linfo->cgroup.cgroup_id;
	u32 order = linfo->cgroup.order;
	struct cgroup *cgrp;

	(void)prog;
	if (order != BPF_CGROUP_ITER_DESCENDANTS_PRE && order != BPF_CGROUP_ITER_DESCENDANTS_POST &&
	    order != BPF_CGROUP_ITER_ANCESTORS_UP && order != BPF_CGROUP_ITER_SELF_ONLY)
		return -EINVAL;
	if (fd && id)
		return -EINVAL;

	if (fd)
		cgrp = cgroup_get_from_fd(fd);
	else if (id)
		cgrp = cgroup_get_from_id(id);
	else
		cgrp = cgroup_get_from_path("/");
	if (IS_ERR(cgrp))
		return (int)PTR_ERR(cgrp);

	aux->cgroup.start = cgrp;
	aux->cgroup.order = (enum bpf_cgroup_iter_order)order;
	return 0;
}

static void bpf_iter_detach_cgroup(struct bpf_iter_aux_info *aux) { cgroup_put(aux->cgroup.start); }

static void bpf_iter_cgroup_show_fdinfo(const struct bpf_iter_aux_info *aux, struct seq_file *seq)
{
	char *buf = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
	if (!buf) {
		seq_puts(seq, "cgroup_path:\t<unknown>\n");
		goto show_order;
	}
	// An unreadable path shows as empty: the order still follows.
	if (cgroup_path_ns(aux->cgroup.start, buf, PATH_MAX, current->nsproxy->cgroup_ns) < 0)
		buf[0] = '\0';
	seq_printf(seq, "cgroup_path:\t%s\n", buf);
	kfree(buf);

show_order:
	if (aux->cgroup.order == BPF_CGROUP_ITER_DESCENDANTS_PRE)
		seq_puts(seq, "order: descendants_pre\n");
	else if (aux->cgroup.order == BPF_CGROUP_ITER_DESCENDANTS_POST)
		seq_puts(seq, "order: descendants_post\n");
	else if (aux->cgroup.order == BPF_CGROUP_ITER_ANCESTORS_UP)
		seq_puts(seq, "order: ancestors_up\n");
	else
		seq_puts(seq, "order: self_only\n");
}

static int bpf_iter_cgroup_fill_link_info(const struct bpf_iter_aux_info *aux, struct bpf_link_info *info)
{
	info->iter.cgroup.order = aux->cgroup.order;
	info->iter.cgroup.cgroup_id = aux->cgroup.start->kn->id;
	return 0;
}

static const struct bpf_iter_reg bpf_cgroup_reg_info = {
	.target = "cgroup",
	.attach_target = bpf_iter_attach_cgroup,
	.detach_target = bpf_iter_detach_cgroup,
	.show_fdinfo = bpf_iter_cgroup_show_fdinfo,
	.fill_link_info = bpf_iter_cgroup_fill_link_info,
	.ctx_arg_info_size = 1,
	.feature = BPF_ITER_RESCHED,
	.ctx_arg_info = {{8, PTR_TO_BTF_ID_OR_NULL_RDONLY, 0}},
	.seq_info = &cgroup_iter_seq_info,
};

// The cgroup target registers after the trampolines, by its own call.
int __init bpf_cgroup_iter_init(void) { return bpf_iter_reg_target(&bpf_cgroup_reg_info); }
late_initcall(bpf_cgroup_iter_init);
