// Per-CPU hotplug threads. A thread is created parked, unparked by its
// registration and runs its descriptor's work until unregistration stops
// it; its status records which of setup, park and unpark were called, so
// that cleanup mirrors setup.
#include <zelvo/smpboot.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/err.h>
#include <zelvo/kthread.h>
#include <zelvo/mutex.h>
#include <zelvo/percpu.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>

// Registration creates a thread on each online CPU under the mutex, keeps the task in the
// descriptor's store array and links the descriptor into this list; unregistration unlinks it and
// stops the threads. The threads share one loop, which looks at stop, then park, then its own
// status, and starts over after a callback so that a request made meanwhile is seen before more
// work. The per-thread data belongs to the thread once creation succeeds, and the thread frees it
// on exit.
static LIST_HEAD(hotplug_threads);
static DEFINE_MUTEX(smpboot_threads_lock);

static int smpboot_thread_fn(void *data)
{
	struct smpboot_thread_data *td = (struct smpboot_thread_data *)data;
	struct hotplug_thread_desc *ht = td->ht;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		preempt_disable();
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			// A thread stopped while still at HP_THREAD_NONE has not run setup, so there is
			// nothing to clean up.
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			// Without a park callback the status stays HP_THREAD_ACTIVE, so no unpark call follows
			// either.
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}
		BUG_ON(td->cpu != smp_processor_id());

		if (td->status == HP_THREAD_NONE) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}
		if (td->status == HP_THREAD_PARKED) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}

		// The state was set before asking: a wake-up in between is not lost.
		if (!ht->should_run(td->cpu)) {
			// schedule() comes next anyway, so a reschedule check here would only switch twice.
			preempt_enable_no_resched();
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			ht->run(td->cpu);
		}
	}
}

static int smpboot_thread_create(struct hotplug_thread_desc *ht, unsigned int cpu)
{
	struct task_struct *tsk = ht->store[cpu];
	struct smpboot_thread_data *td;

	if (tsk)
		return 0;
	td = (struct smpboot_thread_data *)kzalloc(sizeof(*td), GFP_KERNEL);
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;

	tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->name_fmt);
	if (IS_ERR(tsk)) {
		// No thread exists that could free td, so the creator does it.
		kfree(td);
		return (int)PTR_ERR(tsk);
	}
	kthread_mark_per_cpu(tsk, (int)cpu);
	// Parked until registration lets it go (or it lets itself go).
	kthread_park(tsk);
	// Keeps the task valid in store until smpboot_threads_destroy gives the reference back.
	get_task_struct(tsk);
	ht->store[cpu] = tsk;
	if (ht->create) {
		// The create callback must find the thread off the CPU in TASK_PARKED; otherwise it is
		// skipped with a warning and the call still succeeds.
		if (!task_wait_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

static void smpboot_threads_destroy(struct hotplug_thread_desc *ht)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct task_struct *tsk = ht->store[cpu];

		if (!tsk)
			continue;
		kthread_stop_put(tsk);
		ht->store[cpu] = nullptr;
	}
}

int smpboot_register_percpu_thread(struct hotplug_thread_desc *plug_thread)
{
	int ret = 0;

	mutex_lock(&smpboot_threads_lock);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		ret = smpboot_thread_create(plug_thread, cpu);
		if (ret) {
			// One failure undoes the whole registration: threads already unparked on lower CPUs
			// are stopped too, and the descriptor does not join the list.
			smpboot_threads_destroy(plug_thread);
			goto out;
		}
		if (!plug_thread->self_unpark)
			kthread_unpark(plug_thread->store[cpu]);
	}
	list_add(&plug_thread->list, &hotplug_threads);
out:
	mutex_unlock(&smpboot_threads_lock);
	return ret;
}

void smpboot_unregister_percpu_thread(struct hotplug_thread_desc *plug_thread)
{
	mutex_lock(&smpboot_threads_lock);
	list_del(&plug_thread->list);
	smpboot_threads_destroy(plug_thread);
	mutex_unlock(&smpboot_threads_lock);
}
