// The registry of qdisc kinds, looked up by id, and the start-up step that
// registers the built-in ones.
#include <net/qdisc.h>
#include <zelvo/init.h>
#include <zelvo/module_ref.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

// Registration order; ids are unique.
static struct Qdisc_ops *qdisc_base;
static DEFINE_RWLOCK(qdisc_mod_lock);

// A classful kind must let its classes be found, walked and read.
static bool qdisc_ops_consistent(const struct Qdisc_ops *qops)
{
	const struct Qdisc_class_ops *cops = qops->cl_ops;

	if (!qops->peek && qops->dequeue)
		return false;
	if (cops) {
		if (!(cops->find && cops->walk && cops->leaf))
			return false;
		if (cops->tcf_block && !(cops->bind_tcf && cops->unbind_tcf))
			return false;
	}
	return true;
}

int register_qdisc(struct Qdisc_ops *qops)
{
	struct Qdisc_ops *q, **qp;
	int rc = -EEXIST;

	write_lock(&qdisc_mod_lock);
	for (qp = &qdisc_base; (q = *qp) != nullptr; qp = &q->next)
		if (!strcmp(qops->id, q->id))
			goto out;
	rc = -EINVAL;
	if (!qdisc_ops_consistent(qops))
		goto out;
	if (!qops->enqueue)
		qops->enqueue = noop_qdisc_ops.enqueue;
	if (!qops->peek)
		qops->peek = noop_qdisc_ops.peek;
	if (!qops->dequeue)
		qops->dequeue = noop_qdisc_ops.dequeue;
	qops->next = nullptr;
	*qp = qops;
	rc = 0;
out:
	write_unlock(&qdisc_mod_lock);
	return rc;
}

int unregister_qdisc(struct Qdisc_ops *qops)
{
	struct Qdisc_ops *q, **qp;
	int rc = -ENOENT;

	write_lock(&qdisc_mod_lock);
	for (qp = &qdisc_base; (q = *qp) != nullptr; qp = &q->next) {
		if (q == qops) {
			*qp = q->next;
			q->next = nullptr;
			rc = 0;
			break;
		}
	}
	write_unlock(&qdisc_mod_lock);
	if (rc)
		pr_warn("unregister qdisc(%s) failed\n", qops->id);
	return rc;
}

const struct Qdisc_ops *qdisc_lookup_ops(const char *id)
{
	const struct Qdisc_ops *found = nullptr;

	read_lock(&qdisc_mod_lock);
	for (struct Qdisc_ops *q = qdisc_base; q; q = q->next) {
		if (!strcmp(id, q->id)) {
			if (try_module_get(q->owner))
				found = q;
			break;
		}
	}
	read_unlock(&qdisc_mod_lock);
	return found;
}

int pktsched_init(void)
{
	register_qdisc(&pfifo_fast_ops);
	register_qdisc(&mq_qdisc_ops);
	register_qdisc(&noqueue_qdisc_ops);
	return 0;
}
subsys_initcall(pktsched_init);
