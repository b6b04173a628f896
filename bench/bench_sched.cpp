/*
 * The scheduler's hot paths against independent references:
 * - a task switch round trip (wake the partner, sleep; the partner does the
 *   same) through the kernel's wake-up, schedule_core and the host's stack
 *   switch, beside a swapcontext ping-pong of two contexts;
 * - the EEVDF pick over 1, 16 and 256 queued entities, beside a linear scan
 *   for the earliest eligible deadline;
 * - an uncontended mutex and semaphore pair, beside a bare compare-and-swap
 *   acquire with a release store, and a completion wake round trip between
 *   two tasks, beside the same swapcontext ping-pong.
 */
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <vector>
#include <ucontext.h>

#include "bench_report.h"

#include "../kernel/sched/sched.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>
#include <zelvo/jump_label.h>
#include <zelvo/panic.h>
#include <zelvo/module.h>
#include <zelvo/dump_stack.h>
#include <zelvo/refcount.h>
#include <zelvo/jiffies.h>
#include <zelvo/wait.h>
#include <zelvo/mutex.h>
#include <zelvo/semaphore.h>
#include <zelvo/completion.h>
#include <zelvo/mm_types.h>
#include <zelvo/sysctl.h>
#include <zelvo/cpumask.h>
#include <zelvo/capability.h>
#include <zelvo/security.h>
#include <zelvo/ratelimit.h>
#include <zelvo/percpu.h>
#include <zelvo/random.h>
#include <zelvo/seq_file.h>
#include <zelvo/cgroup.h>
#include <arch/switch_to.h>
#include <arch/layout.h>
#include <arch/host_irq.h>

/* ---- What the scheduler needs around it -------------------------------------- */

alignas(THREAD_SIZE) unsigned long init_stack[THREAD_SIZE / sizeof(unsigned long)];
struct task_struct init_task;
struct host_msr_reg host_msr;
unsigned int host_irq_held;
void host_irq_deliver_pending(void) {}
struct machine_desc ppc_md;
struct mm_struct kernel_mm;
u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
// Gives both names one address, so a read of jiffies sees the storage of jiffies_64.
__asm__(".globl jiffies\n\t.set jiffies, jiffies_64");
int oops_in_progress;
bool static_key_initialized = true;
// Nothing here advances this clock, so sched_clock reads zero throughout. The pick benchmarks move
// runqueue.task_clock_ns by hand instead.
static u64 bench_clock;

u64 sched_clock(void) { return bench_clock; }
// Only counts the key up and reports success; no branch is patched.
bool static_key_fast_inc_not_disabled(struct static_key *key)
{
	atomic_inc(&key->enabled);
	return true;
}
void *__kmalloc(size_t size, gfp_t flags) { return (flags & __GFP_ZERO) ? calloc(1, size) : malloc(size); }
// Requests of a size known at build time pick their class inline: every
// class is one stand-in here (main fills the table), served by the C
// library as well.
struct kmem_cache *kmalloc_caches[NR_KMALLOC_KINDS][KMALLOC_SHIFT_HIGH + 1];
void *kmalloc_trace(struct kmem_cache *, gfp_t flags, size_t size) { return __kmalloc(size, flags); }
void kfree(const void *p) { free(const_cast<void *>(p)); }
// No cache exists here: creation yields null and kmem_cache_alloc hands out nothing. Task records
// come from malloc in bench_task.
struct kmem_cache *kmem_cache_create(const char *, unsigned int, unsigned int, slab_flags_t, void (*)(void *))
{
	return nullptr;
}
// Order 1, which bench_task asks for, gives 4096 << 1 = 8192 bytes, aligned to THREAD_SIZE.
// free_pages can hand the address straight to free.
unsigned long __get_free_pages(gfp_t, unsigned int order) { return (unsigned long)aligned_alloc(THREAD_SIZE, 4096 << order); }
void free_pages(unsigned long addr, unsigned int) { free((void *)addr); }
// The callback runs before call_rcu returns, with no grace period, so a caller must be finished
// with the object by then.
void call_rcu(struct callback_head *head, rcu_callback_t func) { func(head); }
void rcu_quiescent_state(void) {}
void trace_task_switch_hook(struct task_struct *) {}
void rcu_tasks_trace_task_init(struct task_struct *) {}
void softirq_run_now(void) {}
unsigned int workqueue_run_pending(void) { return 0; }
void wq_sched_worker_sleeping(struct task_struct *) {}
void wq_sched_worker_running(struct task_struct *) {}
void blk_plug_flush(struct blk_plug *, bool) {}
void workqueue_worker_tick(struct task_struct *) {}
void workqueue_print_worker_info(const char *, struct task_struct *) {}
int schedule_hrtimeout(ktime_t *, enum hrtimer_mode) { return 0; }
// The result is the number of bytes not copied, so returning n reports that nothing was
// transferred. The same holds for _copy_from_user.
unsigned long _copy_to_user(void *, const void *, unsigned long n) { return n; }
unsigned long _copy_from_user(void *, const void *, unsigned long n) { return n; }
void __check_object_size(const void *, unsigned long, bool) {}
// Arms no timer: a task that sleeps here resumes only when another task wakes it, and it is told
// that the whole timeout is left.
long schedule_timeout(long timeout)
{
	schedule();
	return timeout;
}
// Bit 0 alone is set in both masks, so the scheduler sees one processor, and the two tasks of a
// round trip must switch to make progress.
struct cpumask __cpu_possible_mask = {{1}};
struct cpumask __cpu_active_mask = {{1}};
bool ns_capable(struct user_namespace *, int) { return true; }
int cap_task_setscheduler(struct task_struct *) { return 0; }
// No pid tables here: a benchmark names its tasks by pointer.
struct task_struct *task_lookup_get_vpid(pid_t) { return nullptr; }
int kstrtoint(const char *, unsigned int, int *res)
{
	*res = 0;
	return 0;
}
void hrtimer_init(struct hrtimer *timer, clockid_t, enum hrtimer_mode) { *timer = {}; }
// The class timers never fall due in a benchmark: they are armed and cancelled only.
void hrtimer_start_range_ns(struct hrtimer *, ktime_t, u64, enum hrtimer_mode) {}
// Zero means that the timer was not active, which agrees with hrtimer_active below.
int hrtimer_try_to_cancel(struct hrtimer *) { return 0; }
bool hrtimer_active(const struct hrtimer *) { return false; }
u64 hrtimer_forward(struct hrtimer *, ktime_t, ktime_t) { return 0; }
ktime_t hrtimer_cb_get_time(const struct hrtimer *) { return 0; }
int printk_sched_deferred(const char *, ...) { return 0; }
extern "C" int _printk(const char *, ...) { return 0; }
// Must not return, as callers are compiled on that promise.
__noreturn void panic(const char *, ...) { abort(); }
void dump_stack(void) {}
void show_stack(struct task_struct *, unsigned long *, const char *) {}
void module_print_loaded_list(void) {}
void warn_limit_check(const char *) {}
void add_taint(unsigned int, int) {}
void refcount_warn_saturate(refcount_t *, enum refcount_saturation_type) {}
const int sysctl_vals[12] = {};
struct ctl_table_header *register_sysctl_sz(const char *, struct ctl_table *, size_t) { return nullptr; }
int proc_dointvec(const struct ctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int proc_dointvec_minmax(const struct ctl_table *, int, void *, size_t *, loff_t *) { return 0; }
bool __list_add_valid_or_report(struct list_head *, struct list_head *, struct list_head *) { return true; }
bool __list_del_entry_valid_or_report(struct list_head *) { return true; }
// The task-record life cycle: benchmark tasks never end.
void task_stack_end_mark(struct task_struct *tsk) { *(unsigned long *)tsk->stack = STACK_END_MAGIC; }
void task_stack_put(struct task_struct *) {}
void task_put_rcu_user(struct task_struct *) {}
void __put_task_struct(struct task_struct *) {}
// No signal is ever sent to a benchmark task: nothing stays pending (a
// new task starts with the pending flag set until this recalculation).
void signal_pending_recalc(struct task_struct *tsk)
{
	__atomic_fetch_and(&tsk->thread_flags, ~(unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
}
pid_t __task_pid_nr_ns(struct task_struct *tsk, enum pid_type, struct pid_namespace *) { return tsk->pid; }
// Kernel threads only: the address space never changes.
void switch_mmu_context(struct mm_struct *, struct mm_struct *, struct task_struct *) {}
void mmgrab(struct mm_struct *) {}
void mmdrop(struct mm_struct *) {}
// Nobody asks a benchmark task to stop or park.
bool kthread_stop_or_park_pending(void) { return false; }

// Services the task-group, quota and accounting code reaches; the
// benchmark's tasks stay in the root group, so none of them does anything.
int ___ratelimit(struct ratelimit_state *, const char *) { return 0; }
void *__alloc_percpu_gfp(size_t size, size_t, gfp_t) { return calloc(1, size); }
void free_percpu(void *p) { free(p); }
u32 __get_random_u32_below(u32) { return 0; }
int hrtimer_cancel(struct hrtimer *) { return 0; }
void *kmem_cache_alloc(struct kmem_cache *, gfp_t) { return nullptr; }
void kmem_cache_free(struct kmem_cache *, void *) {}
void seq_printf(struct seq_file *, const char *, ...) {}
void seq_puts(struct seq_file *, const char *) {}
int sscanf(const char *, const char *, ...) { return 0; }
extern "C" int zk_strcmp(const char *a, const char *b) { return __builtin_strcmp(a, b); }
int cpu_cgrp_subsys_on_dfl_key;
void cgroup_account_runtime(struct task_struct *, u64) {}
void cgroup_account_task_cputime(struct task_struct *, int, u64) {}
struct cgroup_subsys_state *task_css(struct task_struct *, int) { return nullptr; }
struct cgroup_subsys_state *of_css(struct kernfs_open_file *) { return nullptr; }
struct task_struct *cgroup_migrate_set_first(struct cgroup_migrate_set *, struct cgroup_subsys_state **) { return nullptr; }
struct task_struct *cgroup_migrate_set_next(struct cgroup_migrate_set *, struct cgroup_subsys_state **) { return nullptr; }

// Makes the running thread the boot task and starts the scheduler, once per process, since the
// library calls a benchmark function several times while it settles the iteration count. The stack
// pointer is set before task_stack_end_mark, which writes through it, and the boot record is
// filled in before sched_init_boot.
static void bench_boot()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	init_task.stack = init_stack;
	init_task.nice_prio = init_task.policy_prio = init_task.effective_prio = DEFAULT_PRIO;
	refcount_set(&init_task.refs, 2);
	refcount_set(&init_task.stack_refs, 1);
	task_stack_end_mark(&init_task);
	sched_init_boot();
	sched_clock_start();
	host_msr = 0x8000;
}

// Creates a kernel thread that will run fn(arg) and queues it. The record starts as a copy of the
// current task, so whatever must not be shared is replaced before the scheduler sees it: the
// stack, the reference counts, the flags and the wake-queue link. Waking the task comes last,
// because from then on it may be picked.
static struct task_struct *bench_task(int (*fn)(void *), void *arg)
{
	auto *p = static_cast<struct task_struct *>(malloc(sizeof(struct task_struct)));
	*p = *current;
	p->stack = (void *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 1);
	refcount_set(&p->stack_refs, 1);
	task_stack_end_mark(p);
	p->flags = TASKF_KTHREAD;
	p->thread_flags = 0;
	// A copied link would make the new task look like a member of a wake queue that it never
	// joined.
	p->wake_node.next = nullptr;
	refcount_set(&p->refs, 1);
	refcount_set(&p->rcu_refs, 1);
	struct clone_request args = {};
	args.thread_fn = fn;
	args.thread_arg = arg;
	copy_thread(p, &args);
	sched_fork_init(0, p);
	sched_fork_group(p, &args);
	sched_wake_up_new_task(p);
	return p;
}

/* ---- Switch round trip --------------------------------------------------------- */

struct ping_pong {
	// State shared by the two tasks. A turn of 1 lets pong go on and 0 lets ping go on; done
	// releases whichever is waiting, regardless of the turn. The fields need no lock, as both
	// tasks share one processor and hand over explicitly.
	benchmark::State *state;
	struct task_struct *ping, *pong;
	int turn;
	bool done;
};

// Sleeps until the turn is me or the run is done. The condition is tested again after each
// wake-up, so a wake-up for another reason does no harm.
static void wait_for_turn(ping_pong *pp, int me)
{
	for (;;) {
		// The state is set before the test. If the partner changes the turn and wakes this task
		// between the test and schedule(), the wake-up makes it runnable again and is not lost;
		// testing first could sleep forever.
		set_current_state(TASK_INTERRUPTIBLE);
		if (pp->turn == me || pp->done)
			break;
		schedule();
	}
	// The loop can end without sleeping, which leaves the task marked as a sleeper; the next
	// schedule() would then take it off the queue.
	__set_current_state(TASK_RUNNING);
}

// Drives the measurement from inside a task: the library's timed loop runs here, and each
// iteration is one switch to pong and one back.
static int ping_main(void *arg)
{
	auto *pp = static_cast<ping_pong *>(arg);
	for (auto _ : *pp->state) {
		// The turn changes before the wake-up, so that pong finds its condition true when it runs.
		pp->turn = 1;
		wake_up_process(pp->pong);
		wait_for_turn(pp, 0);
	}
	// Pong is waiting for turn 1, which no longer comes; done has to be set before this last
	// wake-up or pong would go back to sleep.
	pp->done = true;
	wake_up_process(pp->pong);
	// Sleeps with no condition. Pong leaves its loop without waking ping, so the return below is
	// not reached.
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	return 0;
}

static int pong_main(void *arg)
{
	auto *pp = static_cast<ping_pong *>(arg);
	for (;;) {
		wait_for_turn(pp, 1);
		// Checked before answering, since wait_for_turn also returns when the run is over and the
		// turn is still 0.
		if (pp->done)
			break;
		pp->turn = 0;
		wake_up_process(pp->ping);
	}
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	return 0;
}

// Both task pointers must be stored in pp before either task runs, because each wakes the other
// through them; the switch is therefore asked for only after both are created.
static void BM_task_switch_round_trip(benchmark::State &state)
{
	bench_boot();
	ping_pong pp = {&state, nullptr, nullptr, 0, false};
	pp.pong = bench_task(pong_main, &pp);
	pp.ping = bench_task(ping_main, &pp);
	// The boot task is the idle task: it runs again once both sleep for good.
	set_tsk_need_resched(current);
	// Comes back when both tasks sleep for good. They hold a pointer to pp on this stack frame, so
	// neither may be woken after the function returns.
	schedule();
}
BENCHMARK(BM_task_switch_round_trip);

static ucontext_t uc_main, uc_other;
static benchmark::State *uc_state;

// Hands control straight back each time it is resumed. The loop must not end: uc_link is null, and
// returning from the context would end the thread.
static void uc_other_main()
{
	for (;;)
		swapcontext(&uc_other, &uc_main);
}

// One iteration is two swaps, there and back, like the two switches of the task benchmark. With
// glibc each swap also saves and restores the signal mask by a system call, which is part of the
// reference's time.
static void BM_swapcontext_round_trip(benchmark::State &state)
{
	// Static because the other context stays suspended on it after the loop; the next call simply
	// starts afresh on the same memory.
	static char stack[THREAD_SIZE * 4];
	uc_state = &state;
	// makecontext only modifies a context, so getcontext has to fill it in first.
	getcontext(&uc_other);
	uc_other.uc_stack.ss_sp = stack;
	uc_other.uc_stack.ss_size = sizeof(stack);
	uc_other.uc_link = nullptr;
	makecontext(&uc_other, uc_other_main, 0);
	for (auto _ : state)
		swapcontext(&uc_main, &uc_other);
}
BENCHMARK(BM_swapcontext_round_trip);

/* ---- Sleeping locks ------------------------------------------------------------- */

static DEFINE_MUTEX(bench_mutex);

// Runs in the boot task with no other contender, so neither call has to wait.
static void BM_mutex_lock_unlock(benchmark::State &state)
{
	bench_boot();
	for (auto _ : state) {
		mutex_lock(&bench_mutex);
		mutex_unlock(&bench_mutex);
	}
}
BENCHMARK(BM_mutex_lock_unlock);

static void BM_semaphore_down_up(benchmark::State &state)
{
	bench_boot();
	static struct semaphore sem;
	// A count of 1 lets down() succeed at once, and up() restores it for the next iteration.
	sema_init(&sem, 1);
	for (auto _ : state) {
		down(&sem);
		up(&sem);
	}
}
BENCHMARK(BM_semaphore_down_up);

// The floor under both: what an uncontended lock word costs by itself.
static void BM_cas_pair(benchmark::State &state)
{
	static unsigned long word;
	for (auto _ : state) {
		// Set again on each pass, because a failed exchange would overwrite it with the value
		// found. The release store leaves the word at 0, so the exchange finds what it expects.
		unsigned long expected = 0;
		benchmark::DoNotOptimize(__atomic_compare_exchange_n(&word, &expected, 1UL, false, __ATOMIC_ACQUIRE,
								     __ATOMIC_RELAXED));
		__atomic_store_n(&word, 0UL, __ATOMIC_RELEASE);
	}
}
BENCHMARK(BM_cas_pair);

// One completion for each direction: the asker signals request and waits on reply, the answerer
// does the reverse. done is read by the answerer after a request arrives.
struct completion_pair {
	benchmark::State *state;
	struct completion request, reply;
	bool done;
};

// Holds the timed loop. A completion remembers a signal given before anyone waits, so unlike the
// ping-pong above this needs no turn variable and no care over the order of signal and sleep.
static int completion_asker(void *arg)
{
	auto *cp = static_cast<completion_pair *>(arg);
	for (auto _ : *cp->state) {
		complete(&cp->request);
		wait_for_completion(&cp->reply);
	}
	// Set before the final request, which serves only to get the answerer out of its wait.
	cp->done = true;
	complete(&cp->request);
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	return 0;
}

static int completion_answerer(void *arg)
{
	auto *cp = static_cast<completion_pair *>(arg);
	for (;;) {
		wait_for_completion(&cp->request);
		// The final request gets no reply, as the asker has already left its loop.
		if (cp->done)
			break;
		complete(&cp->reply);
	}
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	return 0;
}

static void BM_completion_round_trip(benchmark::State &state)
{
	bench_boot();
	completion_pair cp = {};
	cp.state = &state;
	init_completion(&cp.request);
	init_completion(&cp.reply);
	bench_task(completion_answerer, &cp);
	bench_task(completion_asker, &cp);
	set_tsk_need_resched(current);
	// Returns to the boot task once asker and answerer both sleep for good; cp lives on this frame
	// and must not be touched by them later.
	schedule();
}
BENCHMARK(BM_completion_round_trip);

/* ---- EEVDF pick ------------------------------------------------------------------ */

struct pick_queue {
	struct fair_queue q = {};
	// Sized once in the constructor and never grown: the queue links to the entities by address,
	// and moving them would leave it pointing at freed memory.
	std::vector<struct task_struct> tasks;

	explicit pick_queue(size_t n) : tasks(n)
	{
		std::mt19937 rng(7);
		fair_queue_init(&q);
		q.owner = &runqueue;
		for (auto &t : tasks) {
			struct fair_entity *se = &t.fair_entity;
			RB_CLEAR_NODE(&se->tree_node);
			se->queue = &q;
			se->weight = sched_prio_to_weight[rng() % 40];
			// Spreads the lag over -10000000 to 9999999; a remainder of 3, for instance, gives
			// -9999997.
			se->lag = (s64)(rng() % 20000000) - 10000000;
			fair_enqueue_entity(&q, se, ENQUEUE_WAKEUP);
		}
		// Runs random entities for up to 2999999 ns each, 3 * n times (48 rounds for n = 16), so
		// that virtual run times and deadlines drift apart. The order matters: an entity is made
		// the running one, the clock moves, the time is charged, and only then does it go back.
		for (size_t k = 0; k < 3 * n; k++) {
			struct fair_entity *se = &tasks[rng() % n].fair_entity;
			fair_set_running(&q, se);
			runqueue.task_clock_ns += rng() % 3000000;
			fair_update_curr(&q);
			fair_put_back(&q, se);
		}
	}
};

// The queue is built before the loop begins, so only the pick is timed.
static void BM_eevdf_pick(benchmark::State &state)
{
	bench_boot();
	pick_queue pq((size_t)state.range(0));
	for (auto _ : state)
		benchmark::DoNotOptimize(eevdf_pick(&pq.q));
}
BENCHMARK(BM_eevdf_pick)->Arg(1)->Arg(16)->Arg(256);

// The same choice by looking at every entity.
static struct fair_entity *linear_pick(pick_queue &pq)
{
	// An entity is eligible when its virtual run time is not above the load-weighted average.
	// Rather than divide sum by load, the test multiplies the entity's offset by load. With two
	// weights of 1024 and offsets 0 and 10, sum is 10240 and load 2048: the first passes with 0,
	// the second fails with 20480. Taking offsets from min_virtual_runtime keeps the products
	// small.
	s64 sum = 0, load = 0;
	for (auto &t : pq.tasks) {
		sum += (s64)(t.fair_entity.virtual_runtime - pq.q.min_virtual_runtime) * t.fair_entity.weight;
		load += t.fair_entity.weight;
	}
	struct fair_entity *best = nullptr;
	for (auto &t : pq.tasks) {
		struct fair_entity *se = &t.fair_entity;
		if (sum < (s64)(se->virtual_runtime - pq.q.min_virtual_runtime) * load)
			continue;
		// The signed difference orders deadlines correctly even when the counter wraps. On a tie
		// the entity earlier in the vector stays.
		if (!best || (s64)(se->virtual_deadline - best->virtual_deadline) < 0)
			best = se;
	}
	return best;
}

static void BM_linear_scan_pick(benchmark::State &state)
{
	bench_boot();
	pick_queue pq((size_t)state.range(0));
	for (auto _ : state)
		benchmark::DoNotOptimize(linear_pick(pq));
}
BENCHMARK(BM_linear_scan_pick)->Arg(1)->Arg(16)->Arg(256);

int main(int argc, char **argv)
{
	// Any non-null address will do, since kmalloc_trace ignores its cache argument. The table must
	// be filled before the first benchmark allocates.
	for (auto &kind : kmalloc_caches)
		for (auto &cache : kind)
			cache = (struct kmem_cache *)&bench_clock;
	// The names must equal the registered function names, without arguments; a pair that matches
	// nothing makes an unfiltered run fail. One reference may serve several pairs, and the EEVDF
	// pair yields a row for each of 1, 16 and 256.
	bench_compare("task switch round trip", "BM_task_switch_round_trip", "swapcontext", "BM_swapcontext_round_trip");
	bench_compare("completion round trip", "BM_completion_round_trip", "swapcontext", "BM_swapcontext_round_trip");
	bench_compare("mutex lock/unlock", "BM_mutex_lock_unlock", "CAS pair", "BM_cas_pair");
	bench_compare("semaphore down/up", "BM_semaphore_down_up", "CAS pair", "BM_cas_pair");
	bench_compare("EEVDF pick", "BM_eevdf_pick", "linear scan", "BM_linear_scan_pick");
	return bench_main(argc, argv);
}
