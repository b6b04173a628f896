// Cgroup interface files: registering file arrays and turning them into
// kernfs files in every cgroup, the open, read, write and poll paths,
// change notification, the core files, /proc/<pid>/cgroup and
// /sys/kernel/cgroup.
#include "cgroup-internal.h"

#include <zelvo/init.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include <zelvo/nsproxy.h>
#include <zelvo/pid.h>
#include <zelvo/cred.h>
#include <zelvo/fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/kstrtox.h>
#include <zelvo/jiffies.h>
#include <zelvo/kobject.h>
#include <zelvo/sysfs.h>
#include <zelvo/poll.h>
#include <zelvo/sprintf.h>

// Notify records are changed from any context.
static DEFINE_SPINLOCK(cgroup_file_notify_lock);

/* ---- The kernfs side ---- */

static int cgroup_file_open(struct kernfs_open_file *of)
{
	// The node's priv holds the file type, and its parent directory's priv holds the cgroup. The
	// handlers below find both this way.
	struct cgroup_file_type *cft = (struct cgroup_file_type *)of->kn->priv;
	// The zeroed memory matters: cgroup_iter_start relies on procs.started being false at first.
	struct cgroup_open_file_ctx *ctx = (struct cgroup_open_file_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	int ret;

	if (!ctx)
		return -ENOMEM;
	// The namespace is pinned at open time, and cgroup_file_write checks against this one, even if
	// the writer has since moved to another namespace.
	ctx->ns = current->nsproxy->cgroup_ns;
	get_cgroup_ns(ctx->ns);
	of->priv = ctx;
	if (!cft->open)
		return 0;
	ret = cft->open(of);
	if (ret) {
		// A failed open hook undoes the setup here and clears priv, so no stale context stays
		// behind.
		put_cgroup_ns(ctx->ns);
		kfree(ctx);
		of->priv = nullptr;
	}
	return ret;
}

static void cgroup_file_release(struct kernfs_open_file *of)
{
	struct cgroup_file_type *cft = (struct cgroup_file_type *)of->kn->priv;
	struct cgroup_open_file_ctx *ctx = of_ctx(of);

	// The type's hook runs first because it may still need the context, as cgroup_iter_release
	// does to end its task walk.
	if (cft->release)
		cft->release(of);
	put_cgroup_ns(ctx->ns);
	kfree(ctx);
}

static struct kernfs_open_file *seq_of(struct seq_file *sf) { return (struct kernfs_open_file *)sf->private_; }
static struct cgroup_file_type *seq_cft(struct seq_file *sf) { return (struct cgroup_file_type *)seq_of(sf)->kn->priv; }

static void *cgroup_seqfile_start(struct seq_file *sf, loff_t *ppos)
{
	void *v = seq_cft(sf)->seq_start(sf, ppos);
	// The current element is kept in the open file's context because seq_show hooks receive the
	// css and file type but not the element. cgroup_procs_show reads its task from there.
	of_ctx(seq_of(sf))->cur = v;
	return v;
}

static void *cgroup_seqfile_next(struct seq_file *sf, void *v, loff_t *ppos)
{
	void *next = seq_cft(sf)->seq_next(sf, v, ppos);
	of_ctx(seq_of(sf))->cur = next;
	return next;
}

static void cgroup_seqfile_stop(struct seq_file *sf, void *v)
{
	if (seq_cft(sf)->seq_stop)
		seq_cft(sf)->seq_stop(sf, v);
}

static int cgroup_seqfile_show(struct seq_file *sf, void *v)
{
	// A type's seq_show takes precedence, then read_u64, then read_s64. The two number hooks print
	// one decimal line.
	struct cgroup_file_type *cft = seq_cft(sf);
	struct cgroup_subsys_state *css = of_css(seq_of(sf));

	of_ctx(seq_of(sf))->cur = v;
	if (cft->seq_show)
		return cft->seq_show(sf, css, cft);
	if (cft->read_u64)
		seq_printf(sf, "%llu\n", (unsigned long long)cft->read_u64(css, cft));
	else if (cft->read_s64)
		seq_printf(sf, "%lld\n", (long long)cft->read_s64(css, cft));
	else
		return -EINVAL;
	return 0;
}

static ssize_t cgroup_file_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup_open_file_ctx *ctx = of_ctx(of);
	struct cgroup *cgrp = (struct cgroup *)of->kn->parent->priv;
	struct cgroup_file_type *cft = (struct cgroup_file_type *)of->kn->priv;
	struct cgroup_subsys_state *css;
	int ret;

	if (!nbytes)
		return 0;
	// A delegated namespace owner may not change its root's limits.
	if ((cgrp->root->flags & CGRP_ROOT_NS_DELEGATE) && !(cft->flags & CGF_DELEGATABLE) &&
	    ctx->ns != &cgroup_ns_initial && ctx->ns->root_cset->dfl_cgrp == cgrp)
		return -EPERM;
	// A type with its own write hook gets the raw buffer and must trim and parse it itself. The
	// code after this serves types that take a single number.
	if (cft->write)
		return cft->write(of, buf, nbytes, off);

	rcu_read_lock();
	css = of_css(of);
	rcu_read_unlock();
	if (cft->write_u64) {
		unsigned long long v;
		// Base 0 lets the prefix choose the radix, so "16", "0x10" and "020" all store 16. strim
		// drops the newline that echo adds.
		ret = kstrtoull(strim(buf), 0, &v);
		if (!ret)
			ret = cft->write_u64(css, cft, v);
	} else if (cft->write_s64) {
		long long v;
		ret = kstrtoll(strim(buf), 0, &v);
		if (!ret)
			ret = cft->write_s64(css, cft, v);
	} else {
		ret = -EINVAL;
	}
	// Success reports the whole write as consumed, so user space does not come back with a
	// remainder.
	return ret ? ret : (ssize_t)nbytes;
}

static __poll_t cgroup_file_poll(struct kernfs_open_file *of, struct poll_table_struct *pt)
{
	struct cgroup_file_type *cft = (struct cgroup_file_type *)of->kn->priv;
	if (cft->poll)
		return cft->poll(of, pt);
	return kernfs_default_poll(of, pt);
}

// For types that walk a list with seq_start and seq_next. cgroup_prepare_files picks between this
// table and the next by whether seq_start is set. Writes longer than atomic_write_len are refused
// by kernfs rather than split, so handlers see a value in one piece.
static struct kernfs_ops cgroup_kf_ops = {
	.open = cgroup_file_open,
	.release = cgroup_file_release,
	.seq_show = cgroup_seqfile_show,
	.seq_start = cgroup_seqfile_start,
	.seq_next = cgroup_seqfile_next,
	.seq_stop = cgroup_seqfile_stop,
	.atomic_write_len = PAGE_SIZE,
	.write = cgroup_file_write,
	.poll = cgroup_file_poll,
};

// For types that print everything in one seq_show call. Without the iterator hooks, kernfs calls
// show once per read pass.
static struct kernfs_ops cgroup_kf_single_ops = {
	.open = cgroup_file_open,
	.release = cgroup_file_release,
	.seq_show = cgroup_seqfile_show,
	.atomic_write_len = PAGE_SIZE,
	.write = cgroup_file_write,
	.poll = cgroup_file_poll,
};

/* ---- Notification ---- */

void cgroup_file_notify(struct cgroup_notify_file *cfile)
{
	unsigned long flags;

	spin_lock_irqsave(&cgroup_file_notify_lock, flags);
	// A null kn means the file is not created yet or is being removed, and the event is dropped.
	if (cfile->kn) {
		unsigned long last = cfile->notified_at;
		// With notified_at at 100, calls at jiffies 100 and 101 only arm the timer for 101, while
		// a call at 102 notifies at once and stores 102. The timer handler comes back through this
		// function, so the last event of a burst is still reported.
		unsigned long next = last + 1;
		// At most one notification per tick; a burst ends with one more.
		if (time_in_range(jiffies, last, next)) {
			timer_reduce(&cfile->notify_timer, next);
		} else {
			kernfs_notify(cfile->kn);
			cfile->notified_at = jiffies;
		}
	}
	spin_unlock_irqrestore(&cgroup_file_notify_lock, flags);
}

static void cgroup_file_notify_timer(struct timer_list *timer)
{
	cgroup_file_notify(container_of(timer, struct cgroup_notify_file, notify_timer));
}

/* ---- Creating and removing files ---- */

static char *cgroup_file_name(struct cgroup *cgrp, const struct cgroup_file_type *cft, char *buf)
{
	struct cgroup_subsys *ss = cft->ss;

	if (ss && !(cft->flags & CGF_NO_PREFIX) && !(cgrp->root->flags & CGRP_ROOT_NOPREFIX)) {
		const char *dbg = (cft->flags & CGF_DEBUG) ? ".__DEBUG__." : "";
		snprintf(buf, CGROUP_FILE_NAME_MAX, "%s%s.%s", dbg, cgroup_on_dfl(cgrp) ? ss->name : ss->legacy_name,
			 cft->name);
	} else {
		strscpy(buf, cft->name, CGROUP_FILE_NAME_MAX);
	}
	return buf;
}

static umode_t cgroup_file_mode(const struct cgroup_file_type *cft)
{
	// A type with a read and a write hook gets 0644, or 0666 if it is world writable. A type with
	// only a write hook gets 0200.
	umode_t mode = 0;

	if (cft->read_u64 || cft->read_s64 || cft->seq_show)
		mode |= 0444;
	if (cft->write_u64 || cft->write_s64 || cft->write) {
		if (cft->flags & CGF_WORLD_WRITABLE)
			mode |= 0222;
		else
			mode |= 0200;
	}
	return mode;
}

static struct cgroup_notify_file *cft_notify_file(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	// The offset counts from the css, and 0 means the type has no notify record. For the core
	// files the css is the self member of the cgroup, so their offsets, taken from struct cgroup,
	// need self to be its first member.
	return (struct cgroup_notify_file *)((char *)css + cft->file_offset);
}

static int cgroup_add_file(struct cgroup_subsys_state *css, struct cgroup *cgrp, struct cgroup_file_type *cft)
{
	char name[CGROUP_FILE_NAME_MAX];
	struct kernfs_node *kn;
	int ret;

	kn = kernfs_create_file_ns(cgrp->kn, cgroup_file_name(cgrp, cft, name), cgroup_file_mode(cft),
				   GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0, cft->kf_ops, cft, nullptr);
	if (IS_ERR(kn))
		return (int)PTR_ERR(kn);
	ret = cgroup_kn_set_owner(kn);
	if (ret) {
		// Ownership could not be set, so the new node is taken away again and the caller sees no
		// half-made file.
		kernfs_remove(kn);
		return ret;
	}
	if (cft->file_offset) {
		struct cgroup_notify_file *cfile = cft_notify_file(css, cft);
		// The timer must be ready before kn is published, because cgroup_file_notify may arm it as
		// soon as kn is not null.
		timer_setup(&cfile->notify_timer, cgroup_file_notify_timer, 0);
		spin_lock_irq(&cgroup_file_notify_lock);
		cfile->kn = kn;
		spin_unlock_irq(&cgroup_file_notify_lock);
	}
	return 0;
}

static void cgroup_rm_file(struct cgroup_subsys_state *css, struct cgroup *cgrp, struct cgroup_file_type *cft)
{
	char name[CGROUP_FILE_NAME_MAX];

	if (cft->file_offset) {
		struct cgroup_notify_file *cfile = cft_notify_file(css, cft);
		spin_lock_irq(&cgroup_file_notify_lock);
		// Clearing kn first stops later notifications from arming the timer again. The wait for a
		// running handler comes after the unlock, since that handler takes the same lock and
		// waiting with it held would deadlock.
		cfile->kn = nullptr;
		spin_unlock_irq(&cgroup_file_notify_lock);
		timer_delete_sync(&cfile->notify_timer);
	}
	kernfs_remove_named_ns(cgrp->kn, cgroup_file_name(cgrp, cft, name), nullptr);
}

// Adds or removes one array, which ends at an entry with an empty name, for one css. The same flag
// filters apply in both directions, so removal visits the entries that adding would have created.
int cgroup_addrm_files(struct cgroup_subsys_state *css, struct cgroup *cgrp, struct cgroup_file_type cfts[],
		       bool is_add)
{
	struct cgroup_file_type *cft, *cft_end = nullptr;
	int ret = 0;

restart:
	for (cft = cfts; cft != cft_end && cft->name[0]; cft++) {
		if ((cft->flags & CGF_V2_ONLY) && !cgroup_on_dfl(cgrp))
			continue;
		if ((cft->flags & CGF_V1_ONLY) && cgroup_on_dfl(cgrp))
			continue;
		if ((cft->flags & CGF_NOT_ON_ROOT) && !cgroup_parent(cgrp))
			continue;
		if ((cft->flags & CGF_ONLY_ON_ROOT) && cgroup_parent(cgrp))
			continue;
		if ((cft->flags & CGF_DEBUG) && !cgroup_debug)
			continue;
		if (is_add) {
			ret = cgroup_add_file(css, cgrp, cft);
			if (ret) {
				pr_warn("cgroup: %s: failed to add %s, err=%d\n", __func__, cft->name, ret);
				// Undoes a partial add by running the loop again in removal mode up to the failed
				// entry. If the third file fails, the first two are removed. The removal pass
				// leaves ret alone, so the original error is returned.
				cft_end = cft;
				is_add = false;
				goto restart;
			}
		} else {
			cgroup_rm_file(css, cgrp, cft);
		}
	}
	return ret;
}

int css_show_files(struct cgroup_subsys_state *css)
{
	struct cgroup *cgrp = css->cgroup;
	struct cgroup_file_type *cfts, *failed_cfts;
	int ret;

	// The flag makes a second call harmless and tells cgroup_apply_files which css objects already
	// have their files.
	if (css->flags & CSS_STATE_VISIBLE)
		return 0;
	// A css without a controller is the cgroup's own, which carries the core files. The others
	// carry each array registered for their controller.
	if (!css->ss) {
		ret = cgroup_addrm_files(css, cgrp, cgroup_on_dfl(cgrp) ? cgroup_base_files : cgroup1_base_files, true);
		if (ret)
			return ret;
	} else {
		list_for_each_entry(cfts, &css->ss->cfts, node) {
			ret = cgroup_addrm_files(css, cgrp, cfts, true);
			if (ret) {
				failed_cfts = cfts;
				goto err;
			}
		}
	}
	css->flags |= CSS_STATE_VISIBLE;
	return 0;
err:
	// Removes the arrays added before the failed one. The failed array itself was already undone
	// inside cgroup_addrm_files. Only the controller branch jumps here, so css->ss is set.
	list_for_each_entry(cfts, &css->ss->cfts, node) {
		if (cfts == failed_cfts)
			break;
		cgroup_addrm_files(css, cgrp, cfts, false);
	}
	return ret;
}

void css_hide_files(struct cgroup_subsys_state *css)
{
	struct cgroup *cgrp = css->cgroup;
	struct cgroup_file_type *cfts;

	if (!(css->flags & CSS_STATE_VISIBLE))
		return;
	css->flags &= ~CSS_STATE_VISIBLE;
	if (!css->ss) {
		cgroup_addrm_files(css, cgrp, cgroup_on_dfl(cgrp) ? cgroup_base_files : cgroup1_base_files, false);
	} else {
		list_for_each_entry(cfts, &css->ss->cfts, node)
			cgroup_addrm_files(css, cgrp, cfts, false);
	}
}

/* ---- Registering arrays ---- */

static void cgroup_clear_files(struct cgroup_file_type *cfts)
{
	for (struct cgroup_file_type *cft = cfts; cft->name[0]; cft++) {
		// Only types with an unusual write length own a private table; the rest point at the
		// shared static ones, which must not be freed. An entry that was never prepared has a null
		// table, which kfree accepts.
		if (cft->max_write_len && cft->max_write_len != PAGE_SIZE)
			kfree(cft->kf_ops);
		cft->kf_ops = nullptr;
		cft->ss = nullptr;
		// The version flags go too, so the array can later be registered again for a different
		// hierarchy kind.
		cft->flags &= ~(CGF_V2_ONLY | CGF_V1_ONLY | CGF_REGISTERED);
	}
}

int cgroup_prepare_files(struct cgroup_file_type *cfts, struct cgroup_subsys *ss)
{
	int ret = 0;

	for (struct cgroup_file_type *cft = cfts; cft->name[0]; cft++) {
		struct kernfs_ops *kf_ops;

		WARN_ON(cft->ss || cft->kf_ops);
		if (cft->flags & CGF_REGISTERED) {
			ret = -EBUSY;
			break;
		}
		kf_ops = cft->seq_start ? &cgroup_kf_ops : &cgroup_kf_single_ops;
		// A file that takes longer writes gets its own table.
		if (cft->max_write_len && cft->max_write_len != PAGE_SIZE) {
			struct kernfs_ops *copy = (struct kernfs_ops *)kmalloc(sizeof(*copy), GFP_KERNEL);
			if (!copy) {
				ret = -ENOMEM;
				break;
			}
			*copy = *kf_ops;
			copy->atomic_write_len = cft->max_write_len;
			kf_ops = copy;
		}
		cft->kf_ops = kf_ops;
		cft->ss = ss;
		cft->flags |= CGF_REGISTERED;
	}
	if (ret)
		cgroup_clear_files(cfts);
	return ret;
}

// Walks the controller's css tree from the root down and adds or removes one array on each. A css
// that is not visible yet is skipped, as css_show_files will pick the array up from the
// controller's list. On a failed add it stops, and the caller must remove the array again.
static int cgroup_apply_files(struct cgroup_file_type *cfts, bool is_add)
{
	struct cgroup_subsys *ss = cfts[0].ss;
	struct cgroup *root = &ss->root->cgrp;
	struct cgroup_subsys_state *css;
	int ret = 0;

	for (css = css_next_descendant_pre(nullptr, cgroup_boot_cset.subsys[ss->id]->cgroup->subsys[ss->id]); css;
	     css = css_next_descendant_pre(css, root->subsys[ss->id])) {
		if (!(css->flags & CSS_STATE_VISIBLE) || (css->flags & CSS_STATE_DYING))
			continue;
		ret = cgroup_addrm_files(css, css->cgroup, cfts, is_add);
		if (ret)
			break;
	}
	// Activation waits until the whole walk has succeeded, so a failed add does not get this far.
	if (is_add && !ret)
		kernfs_activate(root->kn);
	return ret;
}

// Needs cgroup_config_mutex. The order matters: off the list first, so no new css picks the array
// up, then the files, and the clearing last, because building the file names still needs cft->ss.
static void cgroup_rm_files_locked(struct cgroup_file_type *cfts)
{
	list_del(&cfts->node);
	cgroup_apply_files(cfts, false);
	cgroup_clear_files(cfts);
}

int cgroup_register_files(struct cgroup_subsys *ss, struct cgroup_file_type *cfts)
{
	int ret;

	// An array of a disabled controller is left unprepared, and success is reported. A later
	// cgroup_unregister_files on it finds no CGF_REGISTERED and returns -ENOENT.
	if (!cgroup_controller_enabled(ss->id))
		return 0;
	if (!cfts || cfts[0].name[0] == '\0')
		return 0;
	ret = cgroup_prepare_files(cfts, ss);
	if (ret)
		return ret;
	mutex_lock(&cgroup_config_mutex);
	// The array goes on the list before its files are made, so that the failure path can use
	// cgroup_rm_files_locked, which begins by unlinking it.
	list_add_tail(&cfts->node, &ss->cfts);
	ret = cgroup_apply_files(cfts, true);
	if (ret)
		cgroup_rm_files_locked(cfts);
	mutex_unlock(&cgroup_config_mutex);
	return ret;
}

static int cgroup_add_files_flagged(struct cgroup_subsys *ss, struct cgroup_file_type *cfts, unsigned int flag)
{
	// The flag has to be in place before registering, because the filter in cgroup_addrm_files
	// reads it while the files are being created.
	for (struct cgroup_file_type *cft = cfts; cft && cft->name[0]; cft++)
		cft->flags |= flag;
	return cgroup_register_files(ss, cfts);
}

int cgroup_add_v2_files(struct cgroup_subsys *ss, struct cgroup_file_type *cfts)
{
	return cgroup_add_files_flagged(ss, cfts, CGF_V2_ONLY);
}

int cgroup_add_v1_files(struct cgroup_subsys *ss, struct cgroup_file_type *cfts)
{
	return cgroup_add_files_flagged(ss, cfts, CGF_V1_ONLY);
}

int cgroup_unregister_files(struct cgroup_file_type *cfts)
{
	if (!cfts || cfts[0].name[0] == '\0')
		return 0;
	// The first entry speaks for the whole array, since a successful prepare marks each entry.
	if (!(cfts[0].flags & CGF_REGISTERED))
		return -ENOENT;
	mutex_lock(&cgroup_config_mutex);
	cgroup_rm_files_locked(cfts);
	mutex_unlock(&cgroup_config_mutex);
	return 0;
}

/* ---- Core files ---- */

static struct cgroup *seq_cgroup(struct seq_file *sf) { return (struct cgroup *)seq_of(sf)->kn->parent->priv; }

static int cgroup_type_show(struct seq_file *seq, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	struct cgroup *cgrp = css->cgroup;

	// The order of tests decides the word: a threaded cgroup is named as such before its validity
	// as a domain is looked at, and an invalid domain is not reported as a thread root.
	if (cgroup_is_threaded(cgrp))
		seq_puts(seq, "threaded\n");
	else if (!cgroup_is_valid_domain(cgrp))
		seq_puts(seq, "domain invalid\n");
	else if (cgroup_is_thread_root(cgrp))
		seq_puts(seq, "domain threaded\n");
	else
		seq_puts(seq, "domain\n");
	return 0;
}

// Makes a cgroup join its parent's resource domain. The parent is used unchecked, which holds
// because cgroup.type is not created on the root. There is no way back to a domain through this
// file.
static int cgroup_enable_threaded(struct cgroup *cgrp)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	struct cgroup *dom_cgrp = parent->dom_cgrp;
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	int ret;

	if (cgroup_is_threaded(cgrp))
		return 0;
	// The cgroup must be empty and must not pass on controllers that cannot work on threads.
	if (cgroup_is_populated(cgrp) || (cgrp->subtree_control & ~cgroup_dfl_threaded_mask))
		return -EOPNOTSUPP;
	if (!cgroup_is_valid_domain(dom_cgrp) || !cgroup_can_be_thread_root(dom_cgrp))
		return -EOPNOTSUPP;
	cgroup_control_save(cgrp);
	// Threaded descendants must follow to the new domain as well, or they would keep pointing at
	// this cgroup, which is no longer one. Descendants that are not threaded keep their own
	// dom_cgrp.
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp)
		if (dsct == cgrp || cgroup_is_threaded(dsct))
			dsct->dom_cgrp = dom_cgrp;
	ret = cgroup_control_apply(cgrp);
	// Counted only once the change has been applied, so a failure leaves the parent's count as it
	// was.
	if (!ret)
		parent->nr_threaded_children++;
	cgroup_control_finish(cgrp, ret);
	return ret;
}

static ssize_t cgroup_type_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup *cgrp;
	int ret;

	if (strcmp(strim(buf), "threaded"))
		return -EINVAL;
	cgrp = cgroup_node_lock(of->kn, true);
	if (!cgrp)
		return -ENOENT;
	ret = cgroup_enable_threaded(cgrp);
	cgroup_node_unlock(of->kn);
	return ret ? ret : (ssize_t)nbytes;
}

// Starts or resumes the task walk, which lives in the open file and survives between reads. The
// first start must be at position 0. A later start at 0 is a rewind and begins a new walk, and any
// other position returns the task the walk stopped at, so one that did not fit the last buffer is
// not lost.
static void *cgroup_iter_start(struct seq_file *s, loff_t *pos, unsigned int iter_flags)
{
	struct cgroup_open_file_ctx *ctx = of_ctx(seq_of(s));
	struct cgroup *cgrp = seq_cgroup(s);
	struct css_task_iterator *it = &ctx->procs.iter;

	if (!ctx->procs.started) {
		if (WARN_ON_ONCE((*pos)))
			return ERR_PTR(-EINVAL);
		css_task_iter_begin(&cgrp->self, iter_flags, it);
		ctx->procs.started = true;
	} else if (!(*pos)) {
		css_task_iter_finish(it);
		css_task_iter_begin(&cgrp->self, iter_flags, it);
	} else {
		return it->cur_task;
	}
	return css_task_iter_next_task(it);
}

static void *cgroup_iter_next(struct seq_file *s, void *v, loff_t *pos)
{
	(void)v;
	if (pos)
		(*pos)++;
	return css_task_iter_next_task(&of_ctx(seq_of(s))->procs.iter);
}

static void cgroup_iter_release(struct kernfs_open_file *of)
{
	struct cgroup_open_file_ctx *ctx = of_ctx(of);
	// A file opened but never read has no walk to end.
	if (ctx->procs.started)
		css_task_iter_finish(&ctx->procs.iter);
}

static void *cgroup_procs_start(struct seq_file *s, loff_t *pos)
{
	// A threaded cgroup has threads, not processes.
	if (cgroup_is_threaded(seq_cgroup(s)))
		return ERR_PTR(-EOPNOTSUPP);
	return cgroup_iter_start(s, pos, CSS_ITER_PROCS | CSS_ITER_THREADED);
}

// Unlike cgroup.procs, this works in threaded cgroups too, and passing no flags makes the walk
// visit single threads.
static void *cgroup_threads_start(struct seq_file *s, loff_t *pos) { return cgroup_iter_start(s, pos, 0); }

static int cgroup_procs_show(struct seq_file *s, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	struct task_struct *task = (struct task_struct *)of_ctx(seq_of(s))->cur;
	// The number is the one seen from the reader's pid namespace, so two readers may see different
	// numbers for the same task.
	seq_printf(s, "%d\n", task_pid_vnr(task));
	return 0;
}

static ssize_t cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	ssize_t ret = cgroup_procs_store(of, buf, true);
	return ret ? ret : (ssize_t)nbytes;
}

static ssize_t cgroup_threads_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	ssize_t ret = cgroup_procs_store(of, buf, false);
	return ret ? ret : (ssize_t)nbytes;
}

static void cgroup_print_ss_mask(struct seq_file *seq, u16 ss_mask)
{
	struct cgroup_subsys *ss;
	bool printed = false;
	int ssid;

	for_each_subsys_which(ss_mask, ss, ssid) {
		if (printed)
			seq_putc(seq, ' ');
		seq_puts(seq, ss->name);
		printed = true;
	}
	// An empty mask prints nothing, not even a newline.
	if (printed)
		seq_putc(seq, '\n');
}

static int cgroup_controllers_show(struct seq_file *seq, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	// Lists what this cgroup may hand to its children, while cgroup.subtree_control lists what it
	// does hand down.
	cgroup_print_ss_mask(seq, cgroup_control_mask(css->cgroup));
	return 0;
}

static int cgroup_subtree_control_show(struct seq_file *seq, struct cgroup_subsys_state *css,
				       struct cgroup_file_type *cft)
{
	cgroup_print_ss_mask(seq, css->cgroup->subtree_control);
	return 0;
}

// Decides whether the controllers in enable may be turned on for the children. The root is exempt
// from the task rule below. If just threaded controllers are asked for, a cgroup that is or can be
// a thread root, or is threaded, may keep its tasks.
static int cgroup_vet_subtree_control_enable(struct cgroup *cgrp, u16 enable)
{
	u16 domain_enable = enable & ~cgroup_dfl_threaded_mask;

	if (!enable)
		return 0;
	if (!cgroup_is_valid_domain(cgrp->dom_cgrp))
		return -EOPNOTSUPP;
	if (!cgroup_parent(cgrp))
		return 0;
	if (domain_enable && (cgroup_is_thread_root(cgrp) || cgroup_is_threaded(cgrp)))
		return -EOPNOTSUPP;
	if (!domain_enable && (cgroup_can_be_thread_root(cgrp) || cgroup_is_threaded(cgrp)))
		return 0;
	// No tasks beside domain controllers.
	if (cgrp->nr_populated_csets)
		return -EBUSY;
	return 0;
}

static ssize_t cgroup_subtree_control_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	u16 enable = 0, disable = 0;
	struct cgroup *cgrp, *child;
	struct cgroup_subsys *ss;
	char *tok;
	int ssid, ret;

	buf = strim(buf);
	// Each word is a sign and a controller name, as in "+cpu -memory". Parsing finishes before the
	// lock is taken, so one bad word rejects the whole write with nothing changed.
	while (buf) {
		tok = buf;
		buf = strchr(buf, ' ');
		if (buf)
			*buf++ = '\0';
		// Two blanks in a row make an empty word, which says nothing.
		if (tok[0] == '\0')
			continue;
		for_each_subsys_which(~cgroup_dfl_inhibit_mask, ss, ssid) {
			if (!cgroup_controller_enabled(ssid) || strcmp(tok + 1, ss->name))
				continue;
			u16 bit = (u16)(1U << ssid);
			if (*tok == '+') {
				// The last word for a controller wins: "+cpu -cpu" ends as a disable. This also
				// keeps the two masks disjoint.
				enable |= bit;
				disable &= (u16)~bit;
			} else if (*tok == '-') {
				disable |= bit;
				enable &= (u16)~bit;
			} else {
				return -EINVAL;
			}
			break;
		}
		// The loop runs to the end only when no controller matched, whereas a match leaves ssid at
		// its number through the break.
		if (ssid == CGROUP_SUBSYS_COUNT)
			return -EINVAL;
	}

	cgrp = cgroup_node_lock(of->kn, true);
	if (!cgrp)
		return -ENODEV;

	for_each_subsys(ss, ssid) {
		u16 bit = (u16)(1U << ssid);
		if (enable & bit) {
			if (cgrp->subtree_control & bit) {
				// Requests that are already met are dropped, so a write that changes nothing ends
				// below without touching any css.
				enable &= (u16)~bit;
				continue;
			}
			// A controller can be handed down only if this cgroup has it itself.
			if (!(cgroup_control_mask(cgrp) & bit)) {
				ret = -ENOENT;
				goto out_unlock;
			}
		} else if (disable & bit) {
			if (!(cgrp->subtree_control & bit)) {
				disable &= (u16)~bit;
				continue;
			}
			struct cgroup_subsys_state *child_css;
			list_for_each_entry(child_css, &cgrp->self.children, sibling) {
				child = child_css->cgroup;
				// A live child that still hands the controller on would lose it from under its own
				// children, so the disable has to start at the bottom of the tree.
				if (!cgroup_is_dead(child) && (child->subtree_control & bit)) {
					ret = -EBUSY;
					goto out_unlock;
				}
			}
		}
	}
	if (!enable && !disable) {
		ret = 0;
		goto out_unlock;
	}
	ret = cgroup_vet_subtree_control_enable(cgrp, enable);
	if (ret)
		goto out_unlock;
	// The old masks are saved before they are changed, and cgroup_control_finish is told the
	// result of the apply.
	cgroup_control_save(cgrp);
	cgrp->subtree_control |= enable;
	cgrp->subtree_control &= (u16)~disable;
	ret = cgroup_control_apply(cgrp);
	cgroup_control_finish(cgrp, ret);
	if (!ret)
		kernfs_activate(cgrp->kn);
out_unlock:
	cgroup_node_unlock(of->kn);
	return ret ? ret : (ssize_t)nbytes;
}

static int cgroup_events_show(struct seq_file *seq, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	struct cgroup *cgrp = css->cgroup;
	seq_printf(seq, "populated %d\n", cgroup_is_populated(cgrp));
	seq_printf(seq, "frozen %d\n", (cgrp->flags & CGRP_FLAG_FROZEN) ? 1 : 0);
	return 0;
}

static void cgroup_print_limit(struct seq_file *seq, int v)
{
	if (v == INT_MAX)
		seq_puts(seq, "max\n");
	else
		seq_printf(seq, "%d\n", v);
}

static int cgroup_max_descendants_show(struct seq_file *seq, struct cgroup_subsys_state *css,
				       struct cgroup_file_type *cft)
{
	// Read without the lock, so READ_ONCE makes sure one whole value is fetched beside a
	// concurrent write.
	cgroup_print_limit(seq, READ_ONCE(css->cgroup->max_descendants));
	return 0;
}

static int cgroup_max_depth_show(struct seq_file *seq, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	cgroup_print_limit(seq, READ_ONCE(css->cgroup->max_depth));
	return 0;
}

static ssize_t cgroup_limit_write(struct kernfs_open_file *of, char *buf, size_t nbytes, bool depth)
{
	struct cgroup *cgrp;
	int v, ret;

	buf = strim(buf);
	// "max" is stored as INT_MAX, which cgroup_print_limit turns back into the word. Writing
	// "2147483647" therefore also reads back as "max", and -1 gives -ERANGE.
	if (!strcmp(buf, "max")) {
		v = INT_MAX;
	} else {
		ret = kstrtoint(buf, 0, &v);
		if (ret)
			return ret;
	}
	if (v < 0)
		return -ERANGE;
	cgrp = cgroup_node_lock(of->kn, false);
	if (!cgrp)
		return -ENOENT;
	// Applies to the next child made; nothing that exists goes away.
	if (depth)
		cgrp->max_depth = v;
	else
		cgrp->max_descendants = v;
	cgroup_node_unlock(of->kn);
	return (ssize_t)nbytes;
}

static ssize_t cgroup_max_descendants_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return cgroup_limit_write(of, buf, nbytes, false);
}

static ssize_t cgroup_max_depth_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return cgroup_limit_write(of, buf, nbytes, true);
}

static int cgroup_stat_show(struct seq_file *seq, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	seq_printf(seq, "nr_descendants %d\n", css->cgroup->nr_descendants);
	seq_printf(seq, "nr_dying_descendants %d\n", css->cgroup->nr_dying_descendants);
	return 0;
}

static int cgroup_freeze_show(struct seq_file *seq, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	seq_printf(seq, "%d\n", css->cgroup->freezer.freeze ? 1 : 0);
	return 0;
}

static ssize_t cgroup_freeze_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup *cgrp;
	int freeze, ret;

	ret = kstrtoint(strim(buf), 0, &freeze);
	if (ret)
		return ret;
	// A number other than 0 or 1 is -ERANGE, while text that is not a number has already failed in
	// kstrtoint.
	if (freeze < 0 || freeze > 1)
		return -ERANGE;
	cgrp = cgroup_node_lock(of->kn, false);
	if (!cgrp)
		return -ENOENT;
	cgroup_freezer_set(cgrp, freeze);
	cgroup_node_unlock(of->kn);
	return (ssize_t)nbytes;
}

static void cgroup_kill_one(struct cgroup *cgrp)
{
	struct css_task_iterator it;
	struct task_struct *task;

	spin_lock_irq(&cgroup_cset_lock);
	// The sequence must rise before the walk starts. If it rose afterwards, a fork completing
	// behind the iterator could escape both.
	cgrp->kill_seq++;
	spin_unlock_irq(&cgroup_cset_lock);
	css_task_iter_begin(&cgrp->self, CSS_ITER_PROCS | CSS_ITER_THREADED, &it);
	while ((task = css_task_iter_next_task(&it))) {
		// Kernel threads are passed over, and so are processes that already have a SIGKILL
		// pending.
		if (task->flags & TASKF_KTHREAD)
			continue;
		if (sigkill_pending(task))
			continue;
		task_send_signal(SIGKILL, SEND_SIG_PRIV, task, PIDTYPE_TGID);
	}
	css_task_iter_finish(&it);
}

static ssize_t cgroup_kill_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup_subsys_state *d_css;
	struct cgroup *cgrp, *dsct;
	int kill, ret;

	ret = kstrtoint(strim(buf), 0, &kill);
	if (ret)
		return ret;
	// The file is a trigger without state, so 0 is refused too.
	if (kill != 1)
		return -ERANGE;
	cgrp = cgroup_node_lock(of->kn, false);
	if (!cgrp)
		return -ENOENT;
	// Killing works on whole processes, and a threaded cgroup may hold only some threads of one.
	if (cgroup_is_threaded(cgrp)) {
		ret = -EOPNOTSUPP;
	} else {
		// Forks that the walk misses see the raised sequence and kill themselves.
		cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp)
			cgroup_kill_one(dsct);
	}
	cgroup_node_unlock(of->kn);
	return ret ? ret : (ssize_t)nbytes;
}

static int cgroup_cpu_stat_show(struct seq_file *seq, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	struct cgroup *cgrp = css->cgroup;
	struct cgroup_subsys *ss = &cpu_cgrp_subsys;

	cgroup_cputime_stat_show(seq, cgrp);
	if (!ss->css_extra_stat_show)
		return 0;
	struct cgroup_subsys_state *cpu_css = cgrp->subsys[cpu_cgrp_id];
	// The general times are already printed, so an absent or offline cpu css just ends the output
	// and is no error. The reference keeps the css alive during the controller's hook.
	if (!cpu_css || !css_tryget_online(cpu_css))
		return 0;
	int ret = ss->css_extra_stat_show(seq, cpu_css);
	css_put(cpu_css);
	return ret;
}

static int cgroup_cpu_local_stat_show(struct seq_file *seq, struct cgroup_subsys_state *css,
				      struct cgroup_file_type *cft)
{
	struct cgroup_subsys *ss = &cpu_cgrp_subsys;
	struct cgroup_subsys_state *cpu_css = css->cgroup->subsys[cpu_cgrp_id];

	if (!ss->css_local_stat_show || !cpu_css || !css_tryget_online(cpu_css))
		return 0;
	int ret = ss->css_local_stat_show(seq, cpu_css);
	css_put(cpu_css);
	return ret;
}

// The core files created for each cgroup on the default hierarchy. Names are complete as written,
// because these entries have no controller to supply a prefix. The empty entry at the end stops
// the loops over the array.
struct cgroup_file_type cgroup_base_files[] = {
	{
		.name = "cgroup.type",
		.flags = CGF_NOT_ON_ROOT,
		.seq_show = cgroup_type_show,
		.write = cgroup_type_write,
	},
	{
		.name = "cgroup.procs",
		.flags = CGF_DELEGATABLE,
		.file_offset = offsetof(struct cgroup, procs_file),
		.release = cgroup_iter_release,
		.seq_show = cgroup_procs_show,
		.seq_start = cgroup_procs_start,
		.seq_next = cgroup_iter_next,
		.write = cgroup_procs_write,
	},
	{
		.name = "cgroup.threads",
		.flags = CGF_DELEGATABLE,
		.release = cgroup_iter_release,
		.seq_show = cgroup_procs_show,
		.seq_start = cgroup_threads_start,
		.seq_next = cgroup_iter_next,
		.write = cgroup_threads_write,
	},
	{
		.name = "cgroup.controllers",
		.seq_show = cgroup_controllers_show,
	},
	{
		.name = "cgroup.subtree_control",
		.flags = CGF_DELEGATABLE,
		.seq_show = cgroup_subtree_control_show,
		.write = cgroup_subtree_control_write,
	},
	{
		.name = "cgroup.events",
		.flags = CGF_NOT_ON_ROOT,
		.file_offset = offsetof(struct cgroup, events_file),
		.seq_show = cgroup_events_show,
	},
	{
		.name = "cgroup.max.descendants",
		.seq_show = cgroup_max_descendants_show,
		.write = cgroup_max_descendants_write,
	},
	{
		.name = "cgroup.max.depth",
		.seq_show = cgroup_max_depth_show,
		.write = cgroup_max_depth_write,
	},
	{
		.name = "cgroup.stat",
		.seq_show = cgroup_stat_show,
	},
	{
		.name = "cgroup.freeze",
		.flags = CGF_NOT_ON_ROOT,
		.seq_show = cgroup_freeze_show,
		.write = cgroup_freeze_write,
	},
	{
		.name = "cgroup.kill",
		.flags = CGF_NOT_ON_ROOT,
		.write = cgroup_kill_write,
	},
	{
		.name = "cpu.stat",
		.seq_show = cgroup_cpu_stat_show,
	},
	{
		.name = "cpu.stat.local",
		.seq_show = cgroup_cpu_local_stat_show,
	},
	{},
};

/* ---- /proc/<pid>/cgroup ---- */

int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk)
{
	struct cgroup_hierarchy *root;
	char *buf;
	int retval = 0;

	(void)ns;
	(void)pid;
	buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	// The mutex keeps the task's set and every path still.
	mutex_lock(&cgroup_config_mutex);
	list_for_each_entry(root, &cgroup_hierarchy_list, root_list) {
		struct cgroup_subsys *ss;
		struct cgroup *cgrp;
		int ssid, count = 0;

		if (root == &cgrp_dfl_root && !READ_ONCE(cgroup_dfl_visible))
			continue;
		seq_printf(m, "%d:", root->hierarchy_id);
		if (root != &cgrp_dfl_root) {
			for_each_subsys(ss, ssid)
				if (root->subsys_mask & (1U << ssid))
					seq_printf(m, "%s%s", count++ ? "," : "", ss->legacy_name);
			if (root->name[0])
				seq_printf(m, "%sname=%s", count ? "," : "", root->name);
		}
		seq_putc(m, ':');
		spin_lock_irq(&cgroup_cset_lock);
		cgrp = cset_cgroup_from_root(tsk->cgroups, root);
		// Paths are shown relative to the reader's cgroup namespace root, not to the root of the
		// hierarchy.
		struct cgroup *ns_root = cset_cgroup_from_root(current->nsproxy->cgroup_ns->root_cset, root);
		spin_unlock_irq(&cgroup_cset_lock);
		// On the older hierarchies an exiting task is shown at "/", while the default hierarchy
		// still gives its real path.
		if (cgroup_on_dfl(cgrp) || !(tsk->flags & TASKF_EXITING)) {
			retval = kernfs_path_from_node(cgrp->kn, ns_root->kn, buf, PATH_MAX);
			if (retval == -E2BIG || retval >= PATH_MAX)
				retval = -ENAMETOOLONG;
			if (retval < 0)
				goto out_unlock;
			seq_puts(m, buf);
		} else {
			seq_puts(m, "/");
		}
		if (cgroup_on_dfl(cgrp) && cgroup_is_dead(cgrp))
			seq_puts(m, " (deleted)\n");
		else
			seq_putc(m, '\n');
	}
	// On success retval holds the length of the last path, which must not reach the caller as a
	// result.
	retval = 0;
out_unlock:
	mutex_unlock(&cgroup_config_mutex);
	kfree(buf);
	return retval;
}

/* ---- /sys/kernel/cgroup ---- */

static ssize_t show_delegatable_files(struct cgroup_file_type *files, char *buf, ssize_t size, const char *prefix)
{
	ssize_t ret = 0;

	for (struct cgroup_file_type *cft = files; cft && cft->name[0]; cft++) {
		if (!(cft->flags & CGF_DELEGATABLE))
			continue;
		// Controller file names are stored without their prefix, so it is added here. The core
		// names already contain theirs.
		if (prefix)
			ret += snprintf(buf + ret, (size_t)(size - ret), "%s.", prefix);
		ret += snprintf(buf + ret, (size_t)(size - ret), "%s\n", cft->name);
		// snprintf returns the length it wanted to write, so ret reaching size means the text was
		// cut and the loop must stop.
		if (WARN_ON(ret >= size))
			break;
	}
	return ret;
}

static ssize_t delegate_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct cgroup_subsys *ss;
	int ssid;
	ssize_t ret = show_delegatable_files(cgroup_base_files, buf, (ssize_t)PAGE_SIZE, nullptr);

	for_each_subsys(ss, ssid) {
		if (ret >= (ssize_t)PAGE_SIZE)
			break;
		ret += show_delegatable_files(ss->dfl_files, buf + ret, (ssize_t)PAGE_SIZE - ret, ss->name);
	}
	// If the list was cut, the total may exceed what was stored, so it is held to the bytes before
	// the terminating zero: 4095 with 4096-byte pages.
	return ret < (ssize_t)PAGE_SIZE ? ret : (ssize_t)PAGE_SIZE - 1;
}

static ssize_t features_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "nsdelegate\nfavordynmods\nmemory_localevents\nmemory_recursiveprot\n");
}

static struct kobj_attribute cgroup_delegate_attr = {{"delegate", 0444}, delegate_show, nullptr};
static struct kobj_attribute cgroup_features_attr = {{"features", 0444}, features_show, nullptr};
static struct attribute *cgroup_sysfs_attrs[] = {
	&cgroup_delegate_attr.attr,
	&cgroup_features_attr.attr,
	nullptr,
};
static const struct attribute_group cgroup_sysfs_attr_group = {
	.name = "cgroup",
	.attrs = cgroup_sysfs_attrs,
};

int cgroup_sysfs_init(void)
{
	return sysfs_create_group(kernel_kobj, &cgroup_sysfs_attr_group);
}
subsys_initcall_at(cgroup_sysfs_init, 011);
