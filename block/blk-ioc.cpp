// I/O contexts of tasks: the I/O priority that the tasks sharing one
// context share, and the links (io_cq) from a context to the queues whose
// scheduler keeps state per task. A child shares its parent's context
// under DUP_IO, else gets its own only when the parent set a class. Links
// die with their context, from work, or with their queue's scheduler, and
// are freed after a grace period so that lookups under RCU stay safe.
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/iocontext.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/security.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

static struct kmem_cache *iocontext_cachep;

// Guards the tasks' context pointers (attaching one, detaching at exit).
static DEFINE_SPINLOCK(task_ioc_lock);

static void ioc_release_fn(struct work_struct *work);

static struct io_context *alloc_io_context(gfp_t gfp_flags, int node)
{
	auto *ioc = (struct io_context *)kmem_cache_alloc_node(iocontext_cachep, gfp_flags | __GFP_ZERO, node);

	if (!ioc)
		return nullptr;
	atomic_long_set(&ioc->refcount, 1);
	atomic_set(&ioc->active_ref, 1);
	spin_lock_init(&ioc->lock);
	xa_init_flags(&ioc->icq_tree, XA_FLAGS_LOCK_IRQ);
	INIT_HLIST_HEAD(&ioc->icq_list);
	INIT_WORK(&ioc->release_work, ioc_release_fn);
	return ioc;
}

static void icq_free_rcu(struct rcu_head *head)
{
	struct io_cq *icq = container_of(head, struct io_cq, icq_rcu_head);

	kmem_cache_free(icq->icq_cache, icq);
}

static void ioc_exit_icq(struct io_cq *icq)
{
	struct elevator_queue *e = icq->q->elevator;

	if (icq->flags & ICQ_EXITED)
		return;
	if (e && e->type->ops.exit_icq)
		e->type->ops.exit_icq(icq);
	icq->flags |= ICQ_EXITED;
}

// The context's lock is held, interrupts are off.
static void ioc_destroy_icq(struct io_cq *icq)
{
	struct io_context *ioc = icq->ioc;
	struct request_queue *q = icq->q;
	struct elevator_queue *e = q->elevator;

	if (icq->flags & ICQ_DESTROYED)
		return;
	xa_erase(&ioc->icq_tree, (unsigned long)q->id);
	hlist_del_init(&icq->ioc_node);
	list_del_init(&icq->q_node);
	if (rcu_access_pointer(ioc->icq_hint) == icq)
		rcu_assign_pointer(ioc->icq_hint, nullptr);
	ioc_exit_icq(icq);
	icq->icq_cache = e ? e->type->icq_cache : nullptr;
	icq->flags |= ICQ_DESTROYED;
	if (icq->icq_cache)
		call_rcu(&icq->icq_rcu_head, icq_free_rcu);
}

static void ioc_release_fn(struct work_struct *work)
{
	struct io_context *ioc = container_of(work, struct io_context, release_work);
	unsigned long flags;

	spin_lock_irqsave(&ioc->lock, flags);
	while (!hlist_empty(&ioc->icq_list))
		ioc_destroy_icq(hlist_entry(ioc->icq_list.first, struct io_cq, ioc_node));
	spin_unlock_irqrestore(&ioc->lock, flags);
	kmem_cache_free(iocontext_cachep, ioc);
}

void put_io_context(struct io_context *ioc)
{
	BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
	if (!atomic_long_dec_and_test(&ioc->refcount))
		return;
	// Links need their queues' locks: they go from work.
	if (!hlist_empty(&ioc->icq_list))
		queue_work(system_power_efficient_wq, &ioc->release_work);
	else
		kmem_cache_free(iocontext_cachep, ioc);
}

void task_exit_io_context(struct task_struct *task)
{
	struct io_context *ioc;
	unsigned long flags;

	spin_lock(&task_ioc_lock);
	ioc = task->io_context;
	task->io_context = nullptr;
	spin_unlock(&task_ioc_lock);
	if (!ioc)
		return;
	if (atomic_dec_and_test(&ioc->active_ref)) {
		struct io_cq *icq;

		spin_lock_irqsave(&ioc->lock, flags);
		hlist_for_each_entry(icq, &ioc->icq_list, ioc_node)
			ioc_exit_icq(icq);
		spin_unlock_irqrestore(&ioc->lock, flags);
	}
	put_io_context(ioc);
}

void queue_clear_io_cqs(struct request_queue *q)
{
	unsigned long flags;

	local_irq_save(flags);
	while (!list_empty(&q->icq_list)) {
		struct io_cq *icq = list_first_entry(&q->icq_list, struct io_cq, q_node);
		struct io_context *ioc = icq->ioc;

		spin_lock(&ioc->lock);
		ioc_destroy_icq(icq);
		spin_unlock(&ioc->lock);
	}
	local_irq_restore(flags);
}

// The task's context, attached now when it has none: null without memory
// or when the task is already exiting.
static struct io_context *task_attach_io_context(struct task_struct *task, int node, bool *exiting)
{
	struct io_context *ioc = alloc_io_context(GFP_ATOMIC, node), *cur;

	*exiting = false;
	spin_lock(&task_ioc_lock);
	cur = task->io_context;
	if (!cur && (task->flags & TASKF_EXITING)) {
		*exiting = true;
	} else if (!cur) {
		if (ioc)
			task->io_context = ioc;
		cur = ioc;
		ioc = nullptr;
	}
	spin_unlock(&task_ioc_lock);
	if (ioc)
		kmem_cache_free(iocontext_cachep, ioc);
	return cur;
}

int set_task_ioprio(struct task_struct *task, int ioprio)
{
	const struct cred *cred = current_cred(), *tcred;
	struct io_context *ioc;
	bool exiting;
	int err;

	rcu_read_lock();
	tcred = __task_cred(task);
	if (!uid_eq(tcred->uid, cred->euid) && !uid_eq(tcred->uid, cred->uid) && !capable(CAP_SYS_NICE)) {
		rcu_read_unlock();
		return -EPERM;
	}
	rcu_read_unlock();
	err = cap_task_set_io_priority(task);
	if (err)
		return err;
	spin_lock(&task_ioc_lock);
	ioc = task->io_context;
	spin_unlock(&task_ioc_lock);
	if (!ioc) {
		ioc = task_attach_io_context(task, NUMA_NO_NODE, &exiting);
		if (exiting)
			return 0;
		if (!ioc)
			return -ENOMEM;
	}
	ioc->ioprio = (unsigned short)ioprio;
	return 0;
}

int copy_io_context(u64 clone_flags, struct task_struct *tsk)
{
	struct io_context *ioc = current->io_context;

	if (!ioc)
		return 0;
	if (clone_flags & DUP_IO) {
		atomic_inc(&ioc->active_ref);
		atomic_long_inc(&ioc->refcount);
		tsk->io_context = ioc;
	} else if (IOPRIO_PRIO_CLASS(ioc->ioprio) != IOPRIO_CLASS_NONE) {
		struct io_context *child = alloc_io_context(GFP_KERNEL, NUMA_NO_NODE);

		if (!child)
			return -ENOMEM;
		child->ioprio = ioc->ioprio;
		tsk->io_context = child;
	}
	return 0;
}

struct io_cq *ioc_lookup_icq(struct request_queue *q)
{
	struct io_context *ioc = current->io_context;
	struct io_cq *icq;

	if (!ioc)
		return nullptr;
	rcu_read_lock();
	icq = rcu_dereference(ioc->icq_hint);
	if (icq && icq->q == q)
		goto out;
	icq = (struct io_cq *)xa_load(&ioc->icq_tree, (unsigned long)q->id);
	if (icq && icq->q == q)
		rcu_assign_pointer(ioc->icq_hint, icq);
	else
		icq = nullptr;
out:
	rcu_read_unlock();
	return icq;
}

static struct io_cq *ioc_create_icq(struct request_queue *q)
{
	struct io_context *ioc = current->io_context;
	struct elevator_type *et = q->elevator->type;
	struct io_cq *icq;
	unsigned long flags;

	icq = (struct io_cq *)kmem_cache_alloc_node(et->icq_cache, GFP_ATOMIC | __GFP_ZERO, q->node);
	if (!icq)
		return nullptr;
	icq->q = q;
	icq->ioc = ioc;
	INIT_LIST_HEAD(&icq->q_node);
	INIT_HLIST_NODE(&icq->ioc_node);
	spin_lock_irqsave(&ioc->lock, flags);
	if (!xa_insert(&ioc->icq_tree, (unsigned long)q->id, icq, GFP_ATOMIC)) {
		hlist_add_head(&icq->ioc_node, &ioc->icq_list);
		list_add(&icq->q_node, &q->icq_list);
		if (et->ops.init_icq)
			et->ops.init_icq(icq);
	} else {
		// Another link for the queue got in first: use it.
		kmem_cache_free(et->icq_cache, icq);
		icq = (struct io_cq *)xa_load(&ioc->icq_tree, (unsigned long)q->id);
		if (!icq)
			pr_err("cfq: icq link failed!\n");
	}
	spin_unlock_irqrestore(&ioc->lock, flags);
	return icq;
}

struct io_cq *ioc_find_get_icq(struct request_queue *q)
{
	struct io_context *ioc = current->io_context;
	struct io_cq *icq = nullptr;
	unsigned long flags;

	if (!ioc) {
		bool exiting;

		ioc = task_attach_io_context(current, q->node, &exiting);
		if (!ioc)
			return nullptr;
	}
	BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
	atomic_long_inc(&ioc->refcount);
	local_irq_save(flags);
	icq = ioc_lookup_icq(q);
	local_irq_restore(flags);
	if (!icq) {
		icq = ioc_create_icq(q);
		if (!icq) {
			put_io_context(ioc);
			return nullptr;
		}
	}
	return icq;
}

// After the bio slabs, before the disks: every task may need one.
int blk_ioc_init(void)
{
	iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_context), 0, SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall_at(blk_ioc_init, 001);
