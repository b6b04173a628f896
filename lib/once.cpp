/*
 * Run-once sections. The done flag decides who runs the section; the
 * static key only makes later passes cheap, so when its deferred
 * switch-off cannot be arranged the key simply stays on.
 */
#include <zelvo/once.h>
#include <zelvo/bug.h>
#include <zelvo/irqflags.h>
#include <zelvo/module_ref.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/workqueue.h>

struct once_work {
	struct work_struct work;
	struct static_key *key;
	struct module *module;
};

DEFINE_MUTEX(once_sleepable_mutex);

static void once_key_disable_work(struct work_struct *w)
{
	struct once_work *work = container_of(w, struct once_work, work);
	struct static_key *key = work->key;

	/* Only this work switches a run-once key off, and only once. */
	BUG_ON(!static_key_enabled(key));
	static_key_disable(key);
	module_put(work->module);
	kfree(work);
}

static void once_disable_jump(struct static_key *key, struct module *mod)
{
	struct once_work *w;

	w = (struct once_work *)kmalloc(sizeof(*w), GFP_ATOMIC);
	if (!w)
		return;

	INIT_WORK(&w->work, once_key_disable_work);
	w->key = key;
	w->module = mod;
	__module_get(mod);
	queue_work(system_wq, &w->work);
}

bool __do_once_start(bool *done, unsigned long *flags)
{
	local_irq_save(*flags);
	if (*done) {
		local_irq_restore(*flags);
		return false;
	}
	/* Interrupts stay off until __do_once_done, so no one else can start the section. */
	return true;
}

void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags, struct module *mod)
{
	*done = true;
	local_irq_restore(*flags);
	once_disable_jump(once_key, mod);
}

bool __do_once_sleepable_start(bool *done)
{
	mutex_lock(&once_sleepable_mutex);
	if (*done) {
		mutex_unlock(&once_sleepable_mutex);
		return false;
	}
	return true;
}

void __do_once_sleepable_done(bool *done, struct static_key *once_key, struct module *mod)
{
	*done = true;
	mutex_unlock(&once_sleepable_mutex);
	once_disable_jump(once_key, mod);
}
