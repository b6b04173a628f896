// The packet-scheduler registry and the choice of the subflow that sends
// next. Writers take the registry lock; readers walk it under RCU.
#include "protocol.h"

#include <zelvo/list.h>
#include <zelvo/module_ref.h>
#include <zelvo/string.h>

namespace {

// Schedulers register by name, are attached to a connection and are then asked to pick. A pick
// returns no subflow: it sets the scheduled flag on subflows, and the push code clears a flag as
// it takes that subflow to send on. Both pick functions settle the fallen-back case first, then
// keep marks that are still set, and only after that run the connection's scheduler. Attach takes
// a module reference that detach drops.
DEFINE_SPINLOCK(mptcp_sched_list_lock);
LIST_HEAD(mptcp_sched_list);

int mptcp_sched_default_pick(struct mptcp_sock *msk, struct mptcp_sched_data *data)
{
	struct sock *ssk = data->reinject ? mptcp_subflow_get_retrans(msk) : mptcp_subflow_get_send(msk);

	if (!ssk)
		return -EINVAL;
	mptcp_subflow_mark_scheduled(mptcp_subflow_ctx(ssk), true);
	return 0;
}

struct mptcp_scheduler mptcp_sched_default = {
	.get_subflow = mptcp_sched_default_pick,
	.name = "default",
};

bool mptcp_subflow_has_space(const struct sock *ssk)
{
	return READ_ONCE(ssk->sk_wmem_queued) < READ_ONCE(ssk->sk_sndbuf) && tcp_stream_memory_free(ssk, 0);
}

bool mptcp_any_scheduled(const struct mptcp_sock *msk)
{
	const struct mptcp_subflow_context *subflow;

	list_for_each_entry(subflow, &msk->conn_list, node)
		if (READ_ONCE(subflow->scheduled))
			return true;
	return false;
}

int mptcp_sched_run(struct mptcp_sock *msk, bool reinject)
{
	struct mptcp_sched_data data = {reinject};

	if (!msk->sched || msk->sched == &mptcp_sched_default)
		return mptcp_sched_default_pick(msk, &data);
	return msk->sched->get_subflow(msk, &data);
}

} // namespace

struct mptcp_scheduler *mptcp_sched_lookup(const char *name)
{
	struct mptcp_scheduler *sched, *ret = nullptr;

	rcu_read_lock();
	list_for_each_entry_rcu(sched, &mptcp_sched_list, list) {
		if (!strcmp(sched->name, name)) {
			ret = sched;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

int mptcp_sched_register(struct mptcp_scheduler *sched)
{
	if (!sched->get_subflow)
		return -EINVAL;
	spin_lock(&mptcp_sched_list_lock);
	// The lookup runs with the lock held, so two writers cannot both find the name free and add it
	// twice.
	if (mptcp_sched_lookup(sched->name)) {
		spin_unlock(&mptcp_sched_list_lock);
		return -EEXIST;
	}
	list_add_tail_rcu(&sched->list, &mptcp_sched_list);
	spin_unlock(&mptcp_sched_list_lock);
	return 0;
}

void mptcp_sched_init(void)
{
	(void)mptcp_sched_register(&mptcp_sched_default);
}

int mptcp_sched_attach(struct mptcp_sock *msk, struct mptcp_scheduler *sched)
{
	if (!sched)
		sched = &mptcp_sched_default;
	// The reference comes before the pointer is stored, so the scheduler's code stays loaded for
	// as long as the connection uses it.
	if (!try_module_get(sched->owner))
		return -EBUSY;
	msk->sched = sched;
	if (sched->init)
		sched->init(msk);
	return 0;
}

void mptcp_sched_detach(struct mptcp_sock *msk)
{
	struct mptcp_scheduler *sched = msk->sched;

	if (!sched)
		return;
	// Clearing the pointer first makes a second detach return early. The module is put last
	// because release still runs its code.
	msk->sched = nullptr;
	if (sched->release)
		sched->release(msk);
	module_put(sched->owner);
}

void mptcp_subflow_mark_scheduled(struct mptcp_subflow_context *subflow, bool scheduled)
{
	WRITE_ONCE(subflow->scheduled, scheduled);
}

int mptcp_sched_pick_send(struct mptcp_sock *msk)
{
	if (mptcp_is_fallen_back(msk)) {
		struct sock *first = msk->first;

		// A fallen-back connection sends on its first subflow only.
		if (first && ((1 << first->skc_state) & ((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_CLOSE_WAIT))) &&
		    mptcp_subflow_has_space(first)) {
			mptcp_subflow_mark_scheduled(mptcp_subflow_ctx(first), true);
			return 0;
		}
		return -EINVAL;
	}
	// Marks not yet consumed stand as the choice, so the scheduler is not asked again until they
	// are cleared.
	if (mptcp_any_scheduled(msk))
		return 0;
	return mptcp_sched_run(msk, false);
}

int mptcp_sched_pick_retrans(struct mptcp_sock *msk)
{
	if (mptcp_is_fallen_back(msk))
		return -EINVAL;
	if (mptcp_any_scheduled(msk))
		return 0;
	return mptcp_sched_run(msk, true);
}
