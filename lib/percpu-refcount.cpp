/*
 * Per-CPU reference counters. A switch to atomic mode first sends every
 * get and put to the shared count, then waits a grace period, after which
 * no get or put that saw per-CPU mode is still running, and folds the
 * per-CPU part in. At most one switch is pending per counter; callers that
 * need another wait on a shared queue.
 */
#include <zelvo/percpu-refcount.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>

static DEFINE_SPINLOCK(percpu_ref_switch_lock);
static DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);
static atomic_t underflows;

static inline bool ref_force_atomic(const struct percpu_ref_data *data)
{
	return data->flags & PERCPU_REF_FLAG_FORCE_ATOMIC;
}

static inline bool ref_allow_reinit(const struct percpu_ref_data *data)
{
	return data->flags & PERCPU_REF_FLAG_ALLOW_REINIT;
}

static inline void ref_set_flag(struct percpu_ref_data *data, u8 flag, bool on)
{
	data->flags = on ? (u8)(data->flags | flag) : (u8)(data->flags & ~flag);
}

static inline unsigned long *percpu_count_of(struct percpu_ref *ref)
{
	return (unsigned long *)(ref->percpu_count_ptr & ~PERCPU_REF_MODE_ATOMIC_DEAD);
}

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
	struct percpu_ref_data *data;
	unsigned int start_count = 0;

	ref->percpu_count_ptr = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), 4, gfp);
	if (!ref->percpu_count_ptr)
		return -ENOMEM;

	data = (struct percpu_ref_data *)kzalloc(sizeof(*data), gfp);
	if (!data) {
		free_percpu((void *)ref->percpu_count_ptr);
		ref->percpu_count_ptr = 0;
		return -ENOMEM;
	}

	ref_set_flag(data, PERCPU_REF_FLAG_FORCE_ATOMIC, flags & PERCPU_REF_START_ATOMIC);
	ref_set_flag(data, PERCPU_REF_FLAG_ALLOW_REINIT, flags & PERCPU_REF_REINIT_ALLOWED);

	if (flags & (PERCPU_REF_START_ATOMIC | PERCPU_REF_START_DEAD)) {
		/* A counter that starts atomic must be able to go per-CPU later. */
		ref->percpu_count_ptr |= PERCPU_REF_MODE_ATOMIC;
		ref_set_flag(data, PERCPU_REF_FLAG_ALLOW_REINIT, true);
	} else {
		start_count += PERCPU_REF_COUNT_BIAS;
	}

	if (flags & PERCPU_REF_START_DEAD)
		ref->percpu_count_ptr |= PERCPU_REF_MODE_DEAD;
	else
		start_count++;

	atomic_set(&data->count, (int)start_count);
	data->release = release;
	data->confirm_switch = nullptr;
	data->ref = ref;
	ref->data = data;
	return 0;
}

/*
 * Without its per-CPU counter the word keeps only its mode bits: atomic,
 * and dead only if the counter was killed, so that a live atomic counter
 * is not taken for a dead one.
 */
static void percpu_ref_free_counter(struct percpu_ref *ref)
{
	unsigned long *percpu_count = percpu_count_of(ref);

	if (percpu_count) {
		/* A pending switch would read the counter after this frees it. */
		WARN_ON_ONCE(ref->data && ref->data->confirm_switch);
		free_percpu(percpu_count);
		ref->percpu_count_ptr = PERCPU_REF_MODE_ATOMIC | (ref->percpu_count_ptr & PERCPU_REF_MODE_DEAD);
	}
}

void percpu_ref_exit(struct percpu_ref *ref)
{
	struct percpu_ref_data *data = ref->data;
	unsigned long flags;

	/* After an exit the word holds the final count, not a counter. */
	if (!data)
		return;

	percpu_ref_free_counter(ref);

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	/* The final count stays readable for percpu_ref_is_zero. */
	ref->percpu_count_ptr = ((unsigned long)atomic_read(&data->count) << 2) | PERCPU_REF_MODE_ATOMIC_DEAD;
	ref->data = nullptr;
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);

	kfree(data);
}

static void percpu_ref_switch_to_atomic_rcu(struct callback_head *rcu)
{
	struct percpu_ref_data *data = container_of(rcu, struct percpu_ref_data, rcu);
	struct percpu_ref *ref = data->ref;
	unsigned long *percpu_count = percpu_count_of(ref);
	unsigned long count = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(percpu_count, cpu);

	atomic_add((int)(u32)(count - PERCPU_REF_COUNT_BIAS), &data->count);

	if (atomic_read(&data->count) <= 0) {
		WARN_ONCE(1, "percpu ref (%ps) <= 0 (%ld) after switching to atomic", data->release,
			  (long)atomic_read(&data->count));
		if (atomic_inc_return(&underflows) <= 3) {
			pr_err("%s: %s(): percpu_ref underflow", __func__, __func__);
			mem_dump_obj(data);
		}
	}

	data->confirm_switch(ref);
	data->confirm_switch = nullptr;
	wake_up_all(&percpu_ref_switch_waitq);

	if (!ref_allow_reinit(data))
		percpu_ref_free_counter(ref);

	/* The reference taken when the switch started; this may release. */
	percpu_ref_put(ref);
}

static void percpu_ref_noop_confirm_switch(struct percpu_ref *ref) {}

static void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	if (ref->percpu_count_ptr & PERCPU_REF_MODE_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}

	/* From here every get and put goes to the shared count. */
	ref->percpu_count_ptr |= PERCPU_REF_MODE_ATOMIC;

	ref->data->confirm_switch = confirm_switch ?: percpu_ref_noop_confirm_switch;

	/* Keeps the counter alive until the switch completes. */
	percpu_ref_get(ref);
	call_rcu(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

static void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long *percpu_count = percpu_count_of(ref);
	int cpu;

	BUG_ON(!percpu_count);

	if (!(ref->percpu_count_ptr & PERCPU_REF_MODE_ATOMIC))
		return;

	if (WARN_ON_ONCE(!ref_allow_reinit(ref->data)))
		return;

	atomic_add((int)PERCPU_REF_COUNT_BIAS, &ref->data->count);

	/* Every reference is in the shared count now; the per-CPU part starts at 0. */
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(percpu_count, cpu) = 0;

	smp_wmb();
	WRITE_ONCE(ref->percpu_count_ptr, ref->percpu_count_ptr & ~PERCPU_REF_MODE_ATOMIC);
}

/* Called with the switch lock held, which the wait drops while it sleeps. */
static void percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	struct percpu_ref_data *data = ref->data;

	while (READ_ONCE(data->confirm_switch)) {
		struct wait_queue_entry wait;

		init_wait_entry(&wait, 0);
		prepare_to_wait_event(&percpu_ref_switch_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(data->confirm_switch)) {
			spin_unlock_irq(&percpu_ref_switch_lock);
			schedule();
			spin_lock_irq(&percpu_ref_switch_lock);
		}
		finish_wait(&percpu_ref_switch_waitq, &wait);
	}

	if (ref_force_atomic(data) || percpu_ref_is_dying(ref))
		__percpu_ref_switch_to_atomic(ref, confirm_switch);
	else
		__percpu_ref_switch_to_percpu(ref);
}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref_set_flag(ref->data, PERCPU_REF_FLAG_FORCE_ATOMIC, true);
	percpu_ref_switch_mode(ref, confirm_switch);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref)
{
	percpu_ref_switch_to_atomic(ref, nullptr);
	wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->data->confirm_switch));
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref_set_flag(ref->data, PERCPU_REF_FLAG_FORCE_ATOMIC, false);
	percpu_ref_switch_mode(ref, nullptr);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);

	WARN_ONCE(percpu_ref_is_dying(ref), "%s called more than once on %ps!", "percpu_ref_kill_and_confirm",
		  ref->data->release);

	ref->percpu_count_ptr |= PERCPU_REF_MODE_DEAD;
	percpu_ref_switch_mode(ref, confirm_kill);
	/* The initial reference; release may run here, with interrupts disabled. */
	percpu_ref_put(ref);

	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	unsigned long flags;
	unsigned long count;

	if (__percpu_ref_counter(ref))
		return false;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	if (ref->data)
		count = (unsigned long)atomic_read(&ref->data->count);
	else
		count = ref->percpu_count_ptr >> 2;
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);

	return count == 0;
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));
	percpu_ref_resurrect(ref);
}

void percpu_ref_resurrect(struct percpu_ref *ref)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);

	WARN_ON_ONCE(!percpu_ref_is_dying(ref));
	WARN_ON_ONCE(__percpu_ref_counter(ref));

	ref->percpu_count_ptr &= ~PERCPU_REF_MODE_DEAD;
	percpu_ref_get(ref);
	percpu_ref_switch_mode(ref, nullptr);

	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}
