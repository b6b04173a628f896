// The dump of every high-resolution timer and of the tick device: the text
// of /proc/timer_list, and the same printed to the log for the SysRq dump
// and at panic.
#include <zelvo/hrtimer.h>
#include <zelvo/tick.h>
#include <zelvo/clockchips.h>
#include <zelvo/timekeeping.h>
#include <zelvo/seq_file.h>
#include <zelvo/jiffies.h>
#include <zelvo/cpumask.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include "tick-internal.h"
#include <zelvo/proc_fs.h>
#include <zelvo/init.h>

// The log has no partial lines: pieces are gathered until a line ends.
static char log_line[160];
// Characters of the unfinished line held in log_line. It must survive between calls, since one
// line is built from several pieces, and returns to 0 once the line is printed.
static size_t log_line_len;

// A null m selects the log, anything else the sequence file, so the print helpers below serve
// both. For the log, a piece must carry its newline as its last character: only that position is
// checked.
__printf(2, 3) static void tl_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	if (m) {
		seq_vprintf(m, fmt, args);
	} else {
		// vscnprintf returns the characters really stored, not those wanted, so the length stays
		// below the array size and the remaining space never wraps.
		log_line_len += vscnprintf(log_line + log_line_len, sizeof(log_line) - log_line_len, fmt, args);
		if (log_line_len && log_line[log_line_len - 1] == '\n') {
			// The newline gives way to the terminator because the printk format adds its own.
			log_line[log_line_len - 1] = '\0';
			printk("%s\n", log_line);
			log_line_len = 0;
		}
	}
	va_end(args);
}

// The fields come from the copy in timer; taddr is only printed as an address, since the timer
// itself may have changed or gone by now. now must be in the clock of the timer's base.
static void print_timer(struct seq_file *m, struct hrtimer *taddr, const struct hrtimer *timer, int idx, s64 now)
{
	tl_printf(m, " #%d: <%p>, %ps", idx, (void *)taddr, (void *)timer->function);
	tl_printf(m, ", S:%02x", timer->state);
	tl_printf(m, "\n");
	// The distances are signed, so an overdue timer shows a negative one. With a soft expiry of
	// 1000, a hard expiry of 1500 and now at 400 the line ends in "[in 600 to 1100 nsecs]".
	tl_printf(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n",
		  (unsigned long long)hrtimer_get_softexpires(timer), (unsigned long long)hrtimer_get_expires(timer),
		  (long long)(hrtimer_get_softexpires(timer) - now), (long long)(hrtimer_get_expires(timer) - now));
}

// Interrupts are enabled again between entries, so no queue position can be kept: each round walks
// from the earliest timer to entry idx. The queue may change meanwhile; if entry 0 expires after
// being printed, the former entry 2 is printed next as #1.
static void print_active_timers(struct seq_file *m, struct hrtimer_queue *base, s64 now)
{
	for (int idx = 0;; idx++) {
		struct hrtimer tmp, *timer = nullptr;
		unsigned long flags;

		// Copied under the lock, printed after it: printing may be slow.
		local_irq_save(flags);
		struct timerqueue_node *curr = timerqueue_getnext(&base->active);
		for (int i = 0; curr && i < idx; i++)
			curr = timerqueue_iterate_next(curr);
		if (curr) {
			timer = container_of(curr, struct hrtimer, node);
			tmp = *timer;
		}
		local_irq_restore(flags);
		// Still null when the queue has no entry idx, which ends the otherwise endless loop; an
		// empty queue ends it at once.
		if (!timer)
			return;
		print_timer(m, timer, &tmp, idx, now);
	}
}

static void print_base(struct seq_file *m, struct hrtimer_queue *base, s64 now)
{
	tl_printf(m, "  .base:       %p\n", (void *)base);
	tl_printf(m, "  .index:      %d\n", base->index);
	tl_printf(m, "  .resolution: %u nsecs\n", hrtimer_resolution);
	tl_printf(m, "  .get_time:   %ps\n", (void *)base->get_time);
	tl_printf(m, "  .offset:     %Lu nsecs\n", (unsigned long long)base->offset);
	tl_printf(m, "active timers:\n");
	// Adding the offset turns now into this base's own clock, in which its expiries are kept. With
	// now at 1000 and an offset of 500, an expiry of 1800 is 300 away.
	print_active_timers(m, base, now + base->offset);
}

static void print_count(struct seq_file *m, const char *name, unsigned long long v)
{
	tl_printf(m, "  .%-15s: %Lu\n", name, v);
}

static void print_ns(struct seq_file *m, const char *name, ktime_t v)
{
	tl_printf(m, "  .%-15s: %Lu nsecs\n", name, (unsigned long long)v);
}

static void print_cpu(struct seq_file *m, int cpu, s64 now)
{
	// Both records are single, so cpu serves only as the printed label.
	struct hrtimer_cpu *c = &hrtimer_cpu_record;
	const struct hres_tick *ts = &hres_tick_record;

	tl_printf(m, "cpu: %d\n", cpu);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		tl_printf(m, " clock %d:\n", i);
		print_base(m, &c->clock_base[i], now);
	}
	print_ns(m, "expires_next", c->expires_next);
	// Reduces the masked flag to 0 or 1, whichever bit it occupies.
	print_count(m, "hres_active", !!(c->flags & HRTIMER_CPU_HRES_ACTIVE));
	print_count(m, "nr_events", c->nr_events);
	print_count(m, "nr_retries", c->nr_retries);
	print_count(m, "nr_hangs", c->nr_hangs);
	print_count(m, "max_hang_time", c->max_hang_time);
	// Tick-less idle is not built: these stay as they started.
	print_count(m, "nohz_mode", (unsigned long long)ts->nohz_mode);
	print_ns(m, "last_tick", ts->last_tick);
	print_count(m, "tick_stopped", ts->flags & 1);
	print_count(m, "idle_jiffies", ts->idle_jiffies);
	print_count(m, "idle_calls", ts->idle_calls);
	print_count(m, "idle_sleeps", ts->idle_sleeps);
	print_ns(m, "idle_entrytime", ts->idle_entrytime);
	print_ns(m, "idle_waketime", ts->idle_waketime);
	print_ns(m, "idle_exittime", ts->idle_exittime);
	print_ns(m, "idle_sleeptime", ts->idle_sleeptime);
	print_ns(m, "iowait_sleeptime", ts->iowait_sleeptime);
	print_count(m, "last_jiffies", ts->last_jiffies);
	print_count(m, "next_timer", ts->timer_expires);
	print_ns(m, "idle_expires", ts->idle_expires);
	tl_printf(m, "jiffies: %Lu\n", (unsigned long long)jiffies);
	tl_printf(m, "\n");
}

static void print_tickdevice(struct seq_file *m, struct tick_device *td, int cpu)
{
	struct clock_event_device *dev = td->evtdev;

	tl_printf(m, "Tick Device: mode:     %d\n", td->mode);
	tl_printf(m, "Per CPU device: %d\n", cpu);
	tl_printf(m, "Clock Event Device: ");
	// Without a device there is nothing more to read, and every line below dereferences dev.
	if (!dev) {
		tl_printf(m, "<NULL>\n");
		return;
	}
	tl_printf(m, "%s\n", dev->name);
	tl_printf(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
	tl_printf(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
	tl_printf(m, " mult:           %u\n", dev->mult);
	tl_printf(m, " shift:          %u\n", dev->shift);
	tl_printf(m, " mode:           %d\n", clockevent_get_state(dev));
	tl_printf(m, " next_event:     %Ld nsecs\n", (long long)dev->next_event);
	tl_printf(m, " set_next_event: %ps\n", (void *)dev->set_next_event);
	// Optional callbacks get a line only when set, so a missing line means a null pointer.
	if (dev->set_state_shutdown)
		tl_printf(m, " shutdown:       %ps\n", (void *)dev->set_state_shutdown);
	if (dev->set_state_periodic)
		tl_printf(m, " periodic:       %ps\n", (void *)dev->set_state_periodic);
	if (dev->set_state_oneshot)
		tl_printf(m, " oneshot:        %ps\n", (void *)dev->set_state_oneshot);
	if (dev->set_state_oneshot_stopped)
		tl_printf(m, " oneshot stopped: %ps\n", (void *)dev->set_state_oneshot_stopped);
	if (dev->tick_resume)
		tl_printf(m, " resume:         %ps\n", (void *)dev->tick_resume);
	tl_printf(m, " event_handler:  %ps\n", (void *)dev->event_handler);
	tl_printf(m, "\n");
	tl_printf(m, " retries:        %lu\n", dev->retries);
	tl_printf(m, "\n");
}

static void timer_list_header(struct seq_file *m, s64 now)
{
	tl_printf(m, "Timer List Version: v0.9\n");
	tl_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	tl_printf(m, "now at %Ld nsecs\n", (long long)now);
	tl_printf(m, "\n");
}

void timer_list_show_all(void)
{
	// A panic may have interrupted an update of the timekeeper, or come
	// before timekeeping started: the reader that never waits is safe.
	s64 now = (s64)ktime_get_mono_fast_ns();

	// A null m sends all three parts to the log, and one reading of now serves them, so their
	// distances agree.
	timer_list_header(nullptr, now);
	print_cpu(nullptr, 0, now);
	print_tickdevice(nullptr, &tick_cpu_device, 0);
}

// The sequence file: the header, each processor's section, then a second
// pass over the processors for their tick devices.

static void *move_iter(struct timer_list_iter *iter, loff_t offset)
{
	// Offset 0 leaves cpu at -1, the header. With processor 0 alone possible, 1 gives its section,
	// 2 the empty start of the second pass, 3 its tick device, and 4 returns null, the end.
	for (; offset; offset--) {
		do
			iter->cpu++;
		while (iter->cpu < 32 && !cpumask_test_cpu((unsigned int)iter->cpu, cpu_possible_mask));
		if (iter->cpu >= 32) {
			if (iter->second_pass)
				return nullptr;
			iter->cpu = -1;
			iter->second_pass = true;
		}
	}
	return iter;
}

static void *timer_list_start(struct seq_file *m, loff_t *offset)
{
	struct timer_list_iter *iter = (struct timer_list_iter *)m->private_;

	// A long dump takes several reads, each restarting here at its offset. The time is taken only
	// at offset 0, so later parts use the header's now.
	if (!*offset)
		iter->now = ktime_get();
	// The position is rebuilt from scratch, so it depends on the offset alone and not on where the
	// last read stopped.
	iter->cpu = -1;
	iter->second_pass = false;
	return move_iter(iter, *offset);
}

static void *timer_list_next(struct seq_file *m, void *v, loff_t *offset)
{
	(void)v;
	// The offset must advance in step with the iterator, even at the end, because start replays
	// exactly that many steps.
	++*offset;
	return move_iter((struct timer_list_iter *)m->private_, 1);
}

static void timer_list_stop(struct seq_file *m, void *v)
{
	(void)m;
	(void)v;
}

static int timer_list_show(struct seq_file *m, void *v)
{
	// v is the iterator that start or next returned, never null here.
	struct timer_list_iter *iter = (struct timer_list_iter *)v;

	if (!iter->second_pass) {
		if (iter->cpu == -1)
			timer_list_header(m, iter->now);
		else
			print_cpu(m, iter->cpu, iter->now);
	} else if (iter->cpu != -1) {
		// The second pass at cpu -1 prints nothing; it is only the step between the passes.
		print_tickdevice(m, &tick_cpu_device, iter->cpu);
	}
	return 0;
}

const struct seq_operations timer_list_sops = {
	.start = timer_list_start,
	.stop = timer_list_stop,
	.next = timer_list_next,
	.show = timer_list_show,
};

static int init_timer_list_procfs(void)
{
	// The size asks for an iterator per open file, so that readers don't disturb each other's
	// position. Mode 0400 limits reading to the owner, as the text holds kernel addresses.
	if (!proc_create_seq_private("timer_list", 0400, nullptr, &timer_list_sops, sizeof(struct timer_list_iter),
				     nullptr))
		return -ENOMEM;
	return 0;
}
device_initcall(init_timer_list_procfs);
