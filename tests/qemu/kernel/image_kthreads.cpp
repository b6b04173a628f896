// Test image: kernel threads in the running system. The task list after
// start-up (init, kthreadd, the workqueue's threads, RCU's and ksoftirqd);
// a softirq raised by a kernel thread running in ksoftirqd; threads that
// contend on a mutex and a semaphore after a timer opens their gate; a
// threaded handler on an MPIC global timer running in its interrupt thread;
// work running in kworkers, with flush waiting for it; RCU, SRCU and
// tasks-trace grace periods ending with their callbacks run; an
// asynchronous call the init thread waits for.
#include <zelvo/bug.h>
#include <zelvo/async.h>
#include <zelvo/completion.h>
#include <zelvo/delay.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/mutex.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/semaphore.h>
#include <zelvo/srcu.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>
#include <zelvo/err.h>
#include <arch/mpic_timer.h>

static bool all_passed = true;

static void verdict(const char *what, bool ok)
{
	pr_info("test %s: %s\n", what, ok ? "PASSED" : "FAILED");
	all_passed = all_passed && ok;
}

static void name_of_current(char *buf, size_t size) { strscpy(buf, current->command_name, size); }

/* The task list: every thread start-up made, in pid order. */

static void task_list(void)
{
	struct task_struct *p;
	char name[64];

	pr_info("test tasks: init is pid %d, kthreadd pid %d\n", task_pid_nr(current),
		task_pid_nr(kthread_creator_task));
	rcu_read_lock();
	for_each_process(p) {
		kthread_full_name_get(name, sizeof(name), p);
		pr_info("test task: %d %s\n", task_pid_nr(p), name);
	}
	rcu_read_unlock();
}

/* A softirq raised by a kernel thread runs in ksoftirqd. */

static DECLARE_COMPLETION(tasklet_ran);
static char tasklet_ran_in[16];
static bool tasklet_in_softirq;

static void test_tasklet_fn(struct tasklet_struct *t)
{
	(void)t;
	tasklet_in_softirq = in_serving_softirq();
	name_of_current(tasklet_ran_in, sizeof(tasklet_ran_in));
	complete(&tasklet_ran);
}
static DECLARE_TASKLET(test_tasklet, test_tasklet_fn);

static int raiser(void *arg)
{
	(void)arg;
	// Raise just after a tick: a tick between the raise and ksoftirqd's turn
	// would serve the tasklet on its way out of the interrupt instead.
	unsigned long start = READ_ONCE(jiffies);
	while (READ_ONCE(jiffies) == start)
		cpu_relax();
	tasklet_schedule(&test_tasklet);
	return 0;
}

static void softirq_from_a_thread(void)
{
	BUG_ON(IS_ERR(kthread_run(raiser, nullptr, "raiser")));
	bool ran = wait_for_completion_timeout(&tasklet_ran, 3 * HZ);
	pr_info("test softirq: tasklet raised by a kernel thread ran %s in %s\n",
		tasklet_in_softirq ? "as a softirq" : "outside a softirq", ran ? tasklet_ran_in : "(none)");
	verdict("softirq", ran && tasklet_in_softirq && !strcmp(tasklet_ran_in, "ksoftirqd/0"));
}

/* Sleeping locks: three threads, each holding one of the semaphore's two
 * units, then the mutex, across a sleep so that the others queue up. */

#define LOCK_THREADS 3
#define LOCK_ROUNDS 10

static DEFINE_MUTEX(test_mutex);
static DEFINE_SEMAPHORE(test_sem, 2);
static DECLARE_COMPLETION(gate);
static DECLARE_COMPLETION(contender_done);
static struct timer_list gate_timer;
static int in_mutex, mutex_most, mutex_rounds, mutex_queued;
static int in_sem, sem_most, sem_rounds, sem_queued;
static bool gate_opened_in_softirq;

static void open_gate(struct timer_list *t)
{
	(void)t;
	gate_opened_in_softirq = in_serving_softirq();
	complete_all(&gate);
}

static int contender(void *arg)
{
	(void)arg;
	wait_for_completion(&gate);
	// The semaphore first: all three arrive at once, and one of them waits.
	for (int i = 0; i < LOCK_ROUNDS; i++) {
		if (!READ_ONCE(test_sem.count))
			sem_queued++;
		down(&test_sem);
		sem_most = max(sem_most, ++in_sem);
		msleep(2);
		in_sem--;
		sem_rounds++;
		up(&test_sem);
	}
	for (int i = 0; i < LOCK_ROUNDS; i++) {
		if (mutex_is_locked(&test_mutex))
			mutex_queued++;
		mutex_lock(&test_mutex);
		mutex_most = max(mutex_most, ++in_mutex);
		msleep(2);
		in_mutex--;
		mutex_rounds++;
		mutex_unlock(&test_mutex);
	}
	complete(&contender_done);
	return 0;
}

static void sleeping_locks(void)
{
	timer_setup(&gate_timer, open_gate, 0);
	for (int i = 0; i < LOCK_THREADS; i++)
		BUG_ON(IS_ERR(kthread_run(contender, nullptr, "contender/%d", i)));
	mod_timer(&gate_timer, jiffies + HZ / 10);

	int finished = 0;
	while (finished < LOCK_THREADS && wait_for_completion_timeout(&contender_done, 10 * HZ))
		finished++;
	pr_info("test locks: %d of %d threads finished, gate opened by the timer %s\n", finished, LOCK_THREADS,
		gate_opened_in_softirq ? "in its softirq" : "elsewhere");
	pr_info("test locks: mutex %d rounds, at most %d holder, %d waits\n", mutex_rounds, mutex_most, mutex_queued);
	pr_info("test locks: semaphore %d rounds, at most %d holders, %d waits\n", sem_rounds, sem_most, sem_queued);
	verdict("locks", finished == LOCK_THREADS && gate_opened_in_softirq &&
				 mutex_rounds == LOCK_THREADS * LOCK_ROUNDS && mutex_most == 1 && mutex_queued > 0 &&
				 sem_rounds == LOCK_THREADS * LOCK_ROUNDS && sem_most == 2 && sem_queued > 0);
}

/* A threaded handler on a global timer. */

static DECLARE_COMPLETION(irq_thread_ran);
static bool primary_in_hardirq;
static char irq_thread_name[16];

static irqreturn_t timer_primary(int irq, void *dev)
{
	(void)irq;
	(void)dev;
	primary_in_hardirq = in_hardirq();
	return IRQ_WAKE_THREAD;
}

static irqreturn_t timer_thread(int irq, void *dev)
{
	(void)irq;
	(void)dev;
	if (!irq_thread_name[0])
		name_of_current(irq_thread_name, sizeof(irq_thread_name));
	complete(&irq_thread_ran);
	return IRQ_RET_HANDLED;
}

static void threaded_timer_irq(void)
{
	static int dev;

	// The timer driver installs a plain handler; the test puts a threaded one in its place.
	struct mpic_timer *t = mpic_request_timer(timer_primary, &dev, 1);
	if (!t) {
		verdict("irq thread", false);
		return;
	}
	free_irq(t->irq, &dev);
	int ret = request_threaded_irq(t->irq, timer_primary, timer_thread, IRQREQ_ONESHOT, "gtimer", &dev);
	if (ret) {
		pr_info("test irq thread: request failed (%d)\n", ret);
		verdict("irq thread", false);
		return;
	}
	mpic_start_timer(t);
	unsigned long left = wait_for_completion_timeout(&irq_thread_ran, 3 * HZ);
	mpic_stop_timer(t);
	mpic_free_timer(t);
	pr_info("test irq thread: primary %s, thread function ran in %s\n",
		primary_in_hardirq ? "in hard interrupt" : "elsewhere", left ? irq_thread_name : "(none)");
	verdict("irq thread", left && primary_in_hardirq && !strncmp(irq_thread_name, "irq/", 4));
}

/* Work items: a slow one on the per-CPU and one on the unbound workqueue. */

struct test_work {
	struct work_struct work;
	char ran_in[16];
	bool finished;
};

static void slow_work_fn(struct work_struct *work)
{
	struct test_work *tw = container_of(work, struct test_work, work);
	name_of_current(tw->ran_in, sizeof(tw->ran_in));
	msleep(50);
	WRITE_ONCE(tw->finished, true);
}

static bool work_runs_in_worker(struct workqueue_struct *wq, const char *prefix)
{
	static struct test_work tw;

	memset(&tw, 0, sizeof(tw));
	INIT_WORK(&tw.work, slow_work_fn);
	queue_work(wq, &tw.work);
	bool flushed = flush_work(&tw.work);
	pr_info("test work: ran in %s, flush %s\n", tw.ran_in,
		flushed && READ_ONCE(tw.finished) ? "waited for it" : "did not wait");
	return flushed && tw.finished && !strncmp(tw.ran_in, prefix, strlen(prefix));
}

static void work_in_kworkers(void)
{
	bool ok = work_runs_in_worker(system_wq, "kworker/0:");
	ok = work_runs_in_worker(system_unbound_wq, "kworker/u") && ok;
	verdict("work", ok);
}

/* RCU flavours. */

static DECLARE_COMPLETION(srcu_cb_done);
static char srcu_cb_ran_in[16];
static bool rcu_cb_ran, trace_cb_ran, reader_left;
static DECLARE_COMPLETION(reader_inside);
DEFINE_STATIC_SRCU(test_srcu);

static void rcu_cb(struct callback_head *h)
{
	(void)h;
	WRITE_ONCE(rcu_cb_ran, true);
}

static void trace_cb(struct callback_head *h)
{
	(void)h;
	WRITE_ONCE(trace_cb_ran, true);
}

static void srcu_cb(struct callback_head *h)
{
	(void)h;
	name_of_current(srcu_cb_ran_in, sizeof(srcu_cb_ran_in));
	complete(&srcu_cb_done);
}

// A tasks-trace reader that sleeps inside its section.
static int trace_reader(void *arg)
{
	(void)arg;
	rcu_read_lock_trace();
	complete(&reader_inside);
	msleep(100);
	WRITE_ONCE(reader_left, true);
	rcu_read_unlock_trace();
	return 0;
}

static void rcu_flavours(void)
{
	static struct callback_head rcu_head, trace_head, srcu_head;

	call_rcu(&rcu_head, rcu_cb);
	msleep(20);
	bool rcu_after_sleep = READ_ONCE(rcu_cb_ran);
	synchronize_rcu();
	pr_info("test rcu: callback %s after a sleep, synchronize_rcu returned\n", rcu_after_sleep ? "ran" : "pending");

	struct task_struct *gp = get_rcu_tasks_trace_gp_kthread();
	char gp_name[32] = "(none)";
	if (gp)
		kthread_full_name_get(gp_name, sizeof(gp_name), gp);
	BUG_ON(IS_ERR(kthread_run(trace_reader, nullptr, "trace_reader")));
	wait_for_completion(&reader_inside);
	synchronize_rcu_tasks_trace();
	bool waited = READ_ONCE(reader_left);
	call_rcu_tasks_trace(&trace_head, trace_cb);
	rcu_barrier_tasks_trace();
	pr_info("test rcu: tasks-trace grace period in %s %s the sleeping reader, callback %s\n", gp_name,
		waited ? "waited for" : "did not wait for", READ_ONCE(trace_cb_ran) ? "ran" : "pending");

	call_srcu(&test_srcu, &srcu_head, srcu_cb);
	bool srcu_ran = wait_for_completion_timeout(&srcu_cb_done, 5 * HZ);
	pr_info("test rcu: srcu callback ran in %s\n", srcu_ran ? srcu_cb_ran_in : "(none)");

	verdict("rcu", rcu_after_sleep && gp && waited && trace_cb_ran && srcu_ran &&
			       !strncmp(srcu_cb_ran_in, "kworker/", 8));
}

/* An asynchronous call still running when the initcalls end: the init
 * thread waits for it before freeing start-up memory. */

static void slow_async(void *data, async_cookie_t cookie)
{
	(void)data;
	(void)cookie;
	msleep(100);
	pr_info("test async: call done in %s\n", current->command_name);
}

static int kthreads_tests(void)
{
	task_list();
	softirq_from_a_thread();
	sleeping_locks();
	threaded_timer_irq();
	work_in_kworkers();
	rcu_flavours();
	pr_info("test kthreads: %s\n", all_passed ? "PASSED" : "FAILED");
	async_schedule(slow_async, nullptr);
	return 0;
}
late_initcall(kthreads_tests);
