// The out-of-memory killer. Processes, their address spaces and the kill
// itself do not exist yet, so nothing can be chosen: the killer offers the
// shortage to its notifier chain and otherwise reports that it did nothing,
// and the allocator then fails the request.
#include <zelvo/oom.h>
#include <zelvo/notifier.h>
#include <zelvo/mutex.h>
#include <zelvo/sched/signal.h>

DEFINE_MUTEX(oom_lock);

static BLOCKING_NOTIFIER_HEAD(oom_notifier_chain);

int register_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&oom_notifier_chain, nb);
}

int unregister_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notifier_chain, nb);
}

bool oom_out_of_memory(struct oom_control *oc)
{
	if (!oc->memcg) {
		unsigned long freed = 0;
		blocking_notifier_call_chain(&oom_notifier_chain, 0, &freed);
		// Something came back: the caller retries (a SysRq request wants a kill).
		if (freed > 0 && oc->order != -1)
			return true;
	}
	return false;
}

// A user fault found no memory: the killer decides; if it cannot free
// anything the faulting task is the one to go.
void pagefault_out_of_memory(void)
{
	struct oom_control oc = {};

	if (!mutex_trylock(&oom_lock))
		return;
	bool freed = oom_out_of_memory(&oc);
	mutex_unlock(&oom_lock);
	if (!freed)
		force_sig(SIGKILL);
}
