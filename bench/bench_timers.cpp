/*
 * Arming, re-arming and deleting 10,000 timer-wheel timers, starting,
 * restarting and cancelling 10,000 hrtimers, and the same inserts and
 * removals on the kernel's bare timer queue (a red-black tree with the
 * earliest node cached), each beside libuv's timers doing the same passes
 * (bench_timers_ref.cpp): the wheel's constant-time buckets and the
 * kernel's ordered queues against an independent heap.
 */
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <vector>

#include "bench_report.h"
#include "bench_timers.h"

#include <zelvo/timer.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timerqueue.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <zelvo/interrupt.h>
#include <zelvo/workqueue.h>
#include <zelvo/timerfd.h>
#include <zelvo/tick.h>
#include <zelvo/sched.h>
#include <arch/irqflags.h>

/* ---- What the timer code reaches outside itself, as stand-ins ---- */

struct host_msr_reg host_msr = {0, MSR_EE};
unsigned int host_irq_held;
void host_irq_deliver_pending(void) {}
static struct task_struct bench_task;
struct task_struct *host_current_task = &bench_task;

u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
// A second name for the storage of jiffies_64, so the two counters cannot drift apart. Nothing in
// this program steps it, so the wheel's passes run at a standing clock.
__asm__(".globl jiffies\n\t.type jiffies, @object\n\t.size jiffies, 4\n\t.set jiffies, jiffies_64");

// Time stands at one second, in nanoseconds. The shortest distance is one tick, so every expiry
// below lies ahead of it and no timer falls due while being measured.
static ktime_t bench_now = 1000000000;
ktime_t ktime_get(void) { return bench_now; }
ktime_t ktime_get_with_offset(enum tk_offsets offs) { return bench_now; }
ktime_t timekeeping_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
	return bench_now;
}
// The handler is dropped and raising does nothing, so expiry work handed to a softirq does not
// run. The passes time queue handling alone.
void softirq_set_handler(unsigned int nr, void (*action)(struct softirq_action *)) {}
void softirq_raise(unsigned int nr) {}
void softirq_raise_irqoff(unsigned int nr) {}
int tick_device_program(ktime_t expires, bool force) { return 0; }
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *dev)) { return -1; }
void tick_setup_sched_timer(void) {}
bool tick_check_oneshot_change(void) { return false; }
void timerfd_clock_changed(void) {}
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work) { return true; }
struct workqueue_struct *system_wq;
int wake_up_process(struct task_struct *p) { return 1; }
int kstrtobool(const char *s, bool *res) { return -22; }
extern "C" int _printk(const char *fmt, ...) { return 0; }
int printk(const char *fmt, ...) { return 0; }
void __warn_once_report(const char *fmt, ...) {}
bool __start___data_once[1], __stop___data_once[1];

/* ---- The workloads ---- */

namespace {

constexpr unsigned int N = BENCH_TIMERS;

// The generator has a fixed seed, so each call yields the same list and all the workloads, libuv's
// included, get equal distances.
std::vector<unsigned long> distances() { return bench_timer_distances(); }

void timer_noop(struct timer_list *t) {}
enum hrtimer_restart hrtimer_noop(struct hrtimer *t) { return HRTIMER_NORESTART; }

void BM_wheel_arm_rearm_delete(benchmark::State &state)
{
	// Static because the benchmark library may enter this function several times. The set-up below
	// may then run again on the same timers, as every iteration ends with all of them deleted.
	static std::vector<struct timer_list> timers(N);
	auto d = distances();
	timer_wheel_init();
	for (auto &t : timers)
		timer_setup(&t, timer_noop, 0);
	for (auto _ : state) {
		for (unsigned int i = 0; i < N; i++)
			mod_timer(&timers[i], jiffies + d[i]);
		// Re-armed a little later, as a retransmission timer is.
		for (unsigned int i = 0; i < N; i++)
			mod_timer(&timers[i], jiffies + d[i] + 3);
		// Leaves every timer idle, so the next iteration's first pass arms idle timers again
		// instead of moving pending ones.
		for (unsigned int i = 0; i < N; i++)
			timer_delete(&timers[i]);
	}
	state.SetItemsProcessed(state.iterations() * N * 3);
}
BENCHMARK(BM_wheel_arm_rearm_delete);

void BM_hrtimer_start_cancel(benchmark::State &state)
{
	static std::vector<struct hrtimer> timers(N);
	auto d = distances();
	hrtimer_queues_init();
	for (auto &t : timers) {
		hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		t.function = hrtimer_noop;
	}
	for (auto _ : state) {
		// A tick is 10 ms, or 10000000 ns: a distance of 300 expires at 1000000000 + 3000000000 =
		// 4000000000. The cast comes before the multiplication to keep it in 64 bits, since 30000
		// ticks make 300000000000 ns.
		for (unsigned int i = 0; i < N; i++)
			hrtimer_start(&timers[i], bench_now + (ktime_t)d[i] * 10000000, HRTIMER_MODE_ABS);
		// Each timer is still queued here, so a start has to take it out and insert it again, 30
		// ms later.
		for (unsigned int i = 0; i < N; i++)
			hrtimer_start(&timers[i], bench_now + (ktime_t)(d[i] + 3) * 10000000, HRTIMER_MODE_ABS);
		for (unsigned int i = 0; i < N; i++)
			hrtimer_cancel(&timers[i]);
	}
	state.SetItemsProcessed(state.iterations() * N * 3);
}
BENCHMARK(BM_hrtimer_start_cancel);

// The same three passes on the kernel's bare timer queue, under both kinds of timer.
void BM_timerqueue_add_readd_del(benchmark::State &state)
{
	static std::vector<struct timerqueue_node> nodes(N);
	// The head is new on each entry while the nodes persist, so they are initialised again before
	// use.
	struct timerqueue_head head;
	auto d = distances();
	timerqueue_init_head(&head);
	for (auto &n : nodes)
		timerqueue_init(&n);
	for (auto _ : state) {
		for (unsigned int i = 0; i < N; i++) {
			nodes[i].expires = bench_now + (ktime_t)d[i] * 10000000;
			// Distances repeat often among 10,000 draws, so the queue holds many nodes with equal
			// expiry.
			timerqueue_add(&head, &nodes[i]);
		}
		for (unsigned int i = 0; i < N; i++) {
			// The tree is ordered by expiry, so a node must leave it before its key changes;
			// altering a linked node would break the order that later searches rely on.
			timerqueue_del(&head, &nodes[i]);
			nodes[i].expires = bench_now + (ktime_t)(d[i] + 3) * 10000000;
			timerqueue_add(&head, &nodes[i]);
		}
		for (unsigned int i = 0; i < N; i++)
			timerqueue_del(&head, &nodes[i]);
	}
	state.SetItemsProcessed(state.iterations() * N * 3);
}
BENCHMARK(BM_timerqueue_add_readd_del);

} // namespace

int main(int argc, char **argv)
{
	// Must match the function name registered in bench_timers_ref.cpp. All three kernel workloads
	// are set against this one, which also does 30,000 operations per iteration.
	const char *ref = "BM_libuv_start_restart_stop";
	bench_compare("timer wheel arm/re-arm/delete", "BM_wheel_arm_rearm_delete", "libuv", ref);
	bench_compare("hrtimer start/restart/cancel", "BM_hrtimer_start_cancel", "libuv", ref);
	bench_compare("timer queue add/re-add/delete", "BM_timerqueue_add_readd_del", "libuv", ref);
	return bench_main(argc, argv);
}
