// Frequency limits as quality-of-service requests. Each constraint set
// keeps its requests in a priority list ordered by value, so the aggregate
// is the list's first or last value. Lists and targets change under one
// lock; the chains are called after it is dropped, since they may sleep.
#include <zelvo/pm_qos.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/spinlock.h>

static DEFINE_SPINLOCK(pm_qos_lock);

s32 pm_qos_get_value(struct qos_constraint_set *c)
{
	if (plist_head_empty(&c->list))
		return c->no_constraint_value;

	switch (c->type) {
	case PM_QOS_MIN:
		return plist_first(&c->list)->prio;
	case PM_QOS_MAX:
		return plist_last(&c->list)->prio;
	default:
		WARN(1, "Unknown PM QoS type in %s\n", "pm_qos_get_value");
		return PM_QOS_DEFAULT_VALUE;
	}
}

int qos_apply_change(struct qos_constraint_set *c, struct plist_node *node, enum pm_qos_req_action action,
		     int value)
{
	int prev_value, curr_value, new_value;
	unsigned long flags;

	spin_lock_irqsave(&pm_qos_lock, flags);
	prev_value = pm_qos_get_value(c);
	new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;

	switch (action) {
	case PM_QOS_REMOVE_REQ:
		plist_del(node, &c->list);
		break;
	case PM_QOS_UPDATE_REQ:
		// A changed value changes the node's place in the list.
		plist_del(node, &c->list);
		fallthrough;
	case PM_QOS_ADD_REQ:
		plist_node_init(node, new_value);
		plist_add(node, &c->list);
		break;
	}

	curr_value = pm_qos_get_value(c);
	WRITE_ONCE(c->target_value, curr_value);
	spin_unlock_irqrestore(&pm_qos_lock, flags);

	if (prev_value == curr_value)
		return 0;
	if (c->notifiers)
		blocking_notifier_call_chain(c->notifiers, (unsigned long)curr_value, nullptr);
	return 1;
}

static int freq_qos_request_apply(struct freq_qos_req *req, enum pm_qos_req_action action, s32 value)
{
	switch (req->type) {
	case FREQ_QOS_MIN:
		return qos_apply_change(&req->qos->min_freq, &req->pnode, action, value);
	case FREQ_QOS_MAX:
		return qos_apply_change(&req->qos->max_freq, &req->pnode, action, value);
	default:
		return -EINVAL;
	}
}

int freq_qos_add_request(struct freq_constraint_pair *qos, struct freq_qos_req *req, enum freq_qos_req_type type,
			 s32 value)
{
	int ret;

	if (IS_ERR_OR_NULL(qos) || !req || value < PM_QOS_DEFAULT_VALUE)
		return -EINVAL;
	if (WARN(freq_qos_request_active(req), "%s() called for active request\n", "freq_qos_add_request"))
		return -EINVAL;

	req->qos = qos;
	req->type = type;
	ret = freq_qos_request_apply(req, PM_QOS_ADD_REQ, value);
	if (ret < 0) {
		req->qos = nullptr;
		req->type = (enum freq_qos_req_type)0;
	}
	return ret;
}

int freq_qos_update_request(struct freq_qos_req *req, s32 new_value)
{
	if (!req || new_value < PM_QOS_DEFAULT_VALUE)
		return -EINVAL;
	if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", "freq_qos_update_request"))
		return -EINVAL;
	if (req->pnode.prio == new_value)
		return 0;
	return freq_qos_request_apply(req, PM_QOS_UPDATE_REQ, new_value);
}

int freq_qos_remove_request(struct freq_qos_req *req)
{
	int ret;

	if (!req)
		return -EINVAL;
	if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", "freq_qos_remove_request"))
		return -EINVAL;

	ret = freq_qos_request_apply(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
	req->qos = nullptr;
	req->type = (enum freq_qos_req_type)0;
	return ret;
}

// The chain of the pair's set of that type, or null (with a warning) for another type.
static struct blocking_notifier_head *freq_qos_chain(struct freq_constraint_pair *qos, enum freq_qos_req_type type)
{
	switch (type) {
	case FREQ_QOS_MIN:
		return qos->min_freq.notifiers;
	case FREQ_QOS_MAX:
		return qos->max_freq.notifiers;
	default:
		WARN_ON(1);
		return nullptr;
	}
}

int freq_qos_add_notifier(struct freq_constraint_pair *qos, enum freq_qos_req_type type,
			  struct notifier_block *notifier)
{
	struct blocking_notifier_head *chain;

	if (IS_ERR_OR_NULL(qos) || !notifier)
		return -EINVAL;
	chain = freq_qos_chain(qos, type);
	return chain ? blocking_notifier_chain_register(chain, notifier) : -EINVAL;
}

int freq_qos_remove_notifier(struct freq_constraint_pair *qos, enum freq_qos_req_type type,
			     struct notifier_block *notifier)
{
	struct blocking_notifier_head *chain;

	if (IS_ERR_OR_NULL(qos) || !notifier)
		return -EINVAL;
	chain = freq_qos_chain(qos, type);
	return chain ? blocking_notifier_chain_unregister(chain, notifier) : -EINVAL;
}

s32 freq_qos_value_read(struct freq_constraint_pair *qos, enum freq_qos_req_type type)
{
	switch (type) {
	case FREQ_QOS_MIN:
		return IS_ERR_OR_NULL(qos) ? FREQ_QOS_MIN_DEFAULT_VALUE : READ_ONCE(qos->min_freq.target_value);
	case FREQ_QOS_MAX:
		return IS_ERR_OR_NULL(qos) ? FREQ_QOS_MAX_DEFAULT_VALUE : READ_ONCE(qos->max_freq.target_value);
	default:
		WARN_ON(1);
		return 0;
	}
}
