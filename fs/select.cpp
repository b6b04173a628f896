// select and poll: copy the interest set in, ask every named file's poll
// operation, and if nothing is ready sleep on all the wait queues the first
// scan registered until a wake-up, a signal or the time-out, then ask again.
// The first registrations and small interest sets live on the stack.
#include <zelvo/poll.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/policy.h>
#include <zelvo/restart_block.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/rcupdate.h>
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include <arch/barrier.h>

// Personality bit: the caller's time-out buffer is never updated.
#define STICKY_TIMEOUTS 0x4000000U

// The cap is a tenth of a second, however long the time-out is.
#define POLL_MAX_SLACK_NS 100000000ULL
// Seconds at and past which an end time is the largest expiry.
#define POLL_EXPIRY_MAX_SEC 9223372036LL

/* ---- Wait tables ---- */

struct poll_entry_page {
	// Links to the page filled before this one; the newest page is at the front of the chain.
	struct poll_entry_page *next;
	// The next free slot, and so also one past the last used entry when the table is torn down.
	struct poll_wait_entry *entry;
	struct poll_wait_entry entries[];
};

#define POLL_PAGE_END(p) ((struct poll_wait_entry *)((char *)(p) + PAGE_SIZE))

// Registered entries point back to this table and poll_wait_register finds it from the embedded
// pt, so the table must stay at its address until poll_freewait has run.
void poll_initwait(struct poll_wait_table *pwq)
{
	init_poll_funcptr(&pwq->pt, poll_wait_register);
	pwq->table = nullptr;
	pwq->polling_task = current;
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->inline_index = 0;
}

static void poll_free_entry(struct poll_wait_entry *entry)
{
	// A head that announced its end has already unlinked the entry.
	struct wait_queue_head *head = __atomic_load_n(&entry->wait_address, __ATOMIC_ACQUIRE);
	if (head)
		remove_wait_queue(head, &entry->wait);
	// The file reference is dropped last, since the wait queue the entry was just taken off may
	// belong to that file.
	fput(entry->file);
}

// Must run after the last scan and before the table's memory goes away, or wait queues would keep
// pointers into it. Pages are freed newest first, each one only after its entries are off their
// queues.
void poll_freewait(struct poll_wait_table *pwq)
{
	for (int i = 0; i < pwq->inline_index; i++)
		poll_free_entry(&pwq->inline_entries[i]);
	struct poll_entry_page *p = pwq->table;
	while (p) {
		struct poll_wait_entry *entry = p->entry;
		while (entry > p->entries)
			poll_free_entry(--entry);
		struct poll_entry_page *old = p;
		p = p->next;
		free_page((unsigned long)old);
	}
	pwq->table = nullptr;
}

static struct poll_wait_entry *poll_get_entry(struct poll_wait_table *pwq)
{
	if (pwq->inline_index < POLL_INLINE_ENTRIES)
		return &pwq->inline_entries[pwq->inline_index++];
	struct poll_entry_page *p = pwq->table;
	// A slot counts as free only if a whole entry fits before the page end; the first entry of a
	// fresh page goes right behind the header.
	if (!p || p->entry + 1 > POLL_PAGE_END(p)) {
		struct poll_entry_page *np = (struct poll_entry_page *)__get_free_page(GFP_KERNEL);
		if (!np) {
			// The failure is remembered in the table because registration returns nothing. The
			// scan goes on, and its caller looks at the error only if no file turned out to be
			// ready.
			pwq->error = -ENOMEM;
			return nullptr;
		}
		np->entry = np->entries;
		np->next = p;
		pwq->table = np;
		p = np;
	}
	return p->entry++;
}

int poll_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	struct poll_wait_entry *entry = container_of(wait, struct poll_wait_entry, wait);
	struct poll_wait_table *pwq = (struct poll_wait_table *)wait->private_;
	__poll_t k = (__poll_t)(unsigned long)key;
	int ret = 0;

	// A wake-up without a key always counts; one with a key must share a bit with what the entry
	// waits for. A waiter registered for input alone thus sleeps on when only output is announced.
	if (!k || (k & entry->key)) {
		// The flag is seen before the task runs: a sleep that has not
		// begun yet returns at once.
		smp_wmb();
		WRITE_ONCE(pwq->triggered, 1);
		ret = task_try_to_wake_up(pwq->polling_task, mode, sync);
	}
	if (k & POLLFREE) {
		// The head goes away: leave it now, so release never touches it.
		list_del_init(&wait->link);
		// Cleared only after the unlinking, with release order matching the acquire load in
		// poll_free_entry: whoever reads null there may free the entry without touching the queue.
		__atomic_store_n(&entry->wait_address, nullptr, __ATOMIC_RELEASE);
	}
	return ret;
}

void poll_wait_register(struct file *file, struct wait_queue_head *head, poll_table *pt)
{
	struct poll_wait_table *pwq = container_of(pt, struct poll_wait_table, pt);
	struct poll_wait_entry *entry = poll_get_entry(pwq);

	if (!entry)
		return;
	// The reference keeps the file alive while its queue holds the entry, even if another thread
	// closes the descriptor during the sleep.
	entry->file = get_file(file);
	// The scan sets pt->key just before it calls the file's poll operation, so each entry keeps
	// the events of its own descriptor.
	entry->key = pt->key;
	entry->wait_address = head;
	init_waitqueue_func_entry(&entry->wait, poll_wake);
	entry->wait.private_ = pwq;
	// Queued last, because poll_wake can run on the entry from this moment and reads its key and
	// private_ fields.
	add_wait_queue(head, &entry->wait);
}

/* ---- Time ---- */

static struct timespec64 poll_now(void)
{
	struct timespec64 now;
	ktime_get_ts64(&now);
	return now;
}

// How late the sleep may end, so that timers can be grouped: a thousandth of the remaining time,
// or a two-hundredth for a task with positive nice, but at least the task's own slack. At nice 0,
// 2.5 seconds left give 500000 + 2 * 1000000 = 2500000 ns. A task slack of zero asks for exact
// timing and is kept.
u64 select_timer_slack(const struct timespec64 *end_time)
{
	u64 task_slack = current->timer_slack;
	if (!task_slack)
		return 0;
	struct timespec64 rem = timespec64_sub(*end_time, poll_now());
	u64 estimate = 0;
	if (rem.tv_sec >= 0) {
		u64 divisor = task_nice(current) > 0 ? 200 : 1000;
		u64 per_sec = NSEC_PER_SEC / divisor;
		// Testing the seconds first keeps the product below from overflowing on a very long
		// time-out. At nice 0 the limit is 100 seconds, otherwise 20.
		if ((u64)rem.tv_sec > POLL_MAX_SLACK_NS / per_sec)
			estimate = POLL_MAX_SLACK_NS;
		else {
			estimate = (u64)rem.tv_nsec / divisor + (u64)rem.tv_sec * per_sec;
			if (estimate > POLL_MAX_SLACK_NS)
				estimate = POLL_MAX_SLACK_NS;
		}
	}
	return estimate > task_slack ? estimate : task_slack;
}

// Turns a relative time-out into an absolute end, so that repeated sleeps do not stretch it. A
// zero time-out is stored as zero instead of the current time, and poll_end_is_zero later reads
// that as a request to scan once without sleeping.
int poll_set_end_time(struct timespec64 *end, s64 sec, s64 nsec)
{
	if (sec < 0 || nsec < 0 || nsec >= (s64)NSEC_PER_SEC)
		return -EINVAL;
	if (!sec && !nsec) {
		end->tv_sec = 0;
		end->tv_nsec = 0;
		return 0;
	}
	struct timespec64 rel = {sec, (long)nsec};
	*end = timespec64_add_saturating(poll_now(), rel);
	return 0;
}

ktime_t poll_end_time_expiry(const struct timespec64 *end)
{
	// From this second on, adding the nanoseconds could pass the largest 64-bit value,
	// 9223372036854775807.
	if (end->tv_sec >= POLL_EXPIRY_MAX_SEC)
		return KTIME_MAX;
	return (ktime_t)end->tv_sec * (ktime_t)NSEC_PER_SEC + end->tv_nsec;
}

// Returns 0 only when the time ran out, and -EINTR after a wake-up, a signal or a trigger that
// came before the sleep. A null expires sleeps without a limit.
int poll_schedule_timeout(struct poll_wait_table *pwq, unsigned int state, ktime_t *expires, u64 slack)
{
	int rc = -EINTR;

	// The state is set before the flag is read, so a wake-up landing
	// after the scan makes the sleep return at once.
	set_current_state(state);
	smp_mb();
	if (!READ_ONCE(pwq->triggered))
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);
	// Cleared before the caller scans again, with a barrier between: an event arriving during that
	// scan sets the flag anew and cuts the next sleep short.
	WRITE_ONCE(pwq->triggered, 0);
	smp_mb();
	return rc;
}

// A null end means waiting without limit, which is not the same as zero.
static bool poll_end_is_zero(const struct timespec64 *end) { return end && !end->tv_sec && !end->tv_nsec; }

void poll_restore_saved_sigmask_unless(bool interrupted)
{
	if (interrupted) {
		// Signal delivery puts the mask back once the handler is set up.
		WARN_ON(!signal_pending(current));
		return;
	}
	// Does nothing unless a temporary mask was installed, so plain select can come through here
	// too.
	if (current->restore_blocked) {
		current->restore_blocked = false;
		signal_set_blocked_current(signal_saved_blocked_word(current));
	}
}

// Puts the signal mask back and writes the time left to the caller's buffer, so that a restarted
// call would wait only for the remainder. With the end at 12 s and the clock at 9.25 s, a timeval
// gets 2 and 750000. Callers pass a non-null end whenever user_ptr is set.
int poll_select_finish_time(struct timespec64 *end, void __user *user_ptr, enum poll_time_type kind, int result)
{
	poll_restore_saved_sigmask_unless(result == -ERESTARTNOHAND);
	if (!user_ptr)
		return result;
	if (!(current->personality & STICKY_TIMEOUTS)) {
		if (poll_end_is_zero(end))
			return result;
		struct timespec64 rem = timespec64_sub(*end, poll_now());
		// The end can lie in the past by now, and the caller should then read zero, not a negative
		// time.
		if (rem.tv_sec < 0)
			rem = {0, 0};
		int fault;
		if (kind == PT_TIMEVAL) {
			__be32 w[2] = {cpu_to_be32((u32)(s32)rem.tv_sec), cpu_to_be32((u32)(rem.tv_nsec / 1000))};
			fault = copy_to_user(user_ptr, w, sizeof(w)) != 0;
		} else if (kind == PT_TIMESPEC) {
			__be64 w[2] = {cpu_to_be64((u64)rem.tv_sec), cpu_to_be64((u64)rem.tv_nsec)};
			fault = copy_to_user(user_ptr, w, sizeof(w)) != 0;
		} else {
			__be32 w[2] = {cpu_to_be32((u32)(s32)rem.tv_sec), cpu_to_be32((u32)rem.tv_nsec)};
			fault = copy_to_user(user_ptr, w, sizeof(w)) != 0;
		}
		if (!fault)
			return result;
	}
	// The remaining time was not written back: the call cannot restart.
	if (result == -ERESTARTNOHAND)
		result = -EINTR;
	return result;
}

/* ---- select ---- */

struct select_sets {
	u32 *in, *out, *ex;
	u32 *res_in, *res_out, *res_ex;
};

// Rounds up to whole words: 32 descriptors need one word, 33 need two.
#define FDS_WORDS(n) (((unsigned int)(n) + 31) / 32)

// The highest named descriptor plus one, or -EBADF when one is not open.
static int select_max_fd(unsigned int n, const struct select_sets *s)
{
	unsigned int words = FDS_WORDS(n);
	int max = 0;

	// The descriptor table can be replaced while another thread opens files; the read lock keeps
	// the one fetched here valid.
	rcu_read_lock();
	const struct fdtable *fdt = files_fdtable(current->files);
	for (unsigned int i = words; i-- > 0;) {
		u32 set = s->in[i] | s->out[i] | s->ex[i];
		// Bits at n and above in the last word are ignored: with n = 35, word 1 keeps only bits 0
		// to 2.
		if (i == words - 1 && (n % 32))
			set &= (1U << (n % 32)) - 1;
		if (!set)
			continue;
		if (set & ~(u32)fdt->open_fds[i]) {
			rcu_read_unlock();
			return -EBADF;
		}
		// Words are walked from the top, so the first non-empty one decides. Bit 2 in word 1 has
		// 29 leading zeros and gives 32 + 32 - 29 = 35. The walk still goes on, to check that the
		// lower descriptors are open.
		if (!max)
			max = (int)(i * 32 + 32 - (unsigned int)__builtin_clz(set));
	}
	rcu_read_unlock();
	return max;
}

static int select_scan_and_wait(int n, struct select_sets *s, struct timespec64 *end_time)
{
	struct poll_wait_table table;
	ktime_t expire, *to = nullptr;
	int timed_out = 0, retval = 0;
	u64 slack = 0;

	retval = select_max_fd((unsigned int)n, s);
	if (retval < 0)
		return retval;
	n = retval;
	retval = 0;

	poll_initwait(&table);
	poll_table *wait = &table.pt;
	if (poll_end_is_zero(end_time)) {
		// Without a queueing function the poll operations only report their state and register
		// nothing, which suits a call that will not sleep.
		wait->qproc = nullptr;
		timed_out = 1;
	} else if (end_time) {
		slack = select_timer_slack(end_time);
	}

	for (;;) {
		for (unsigned int i = 0; i < FDS_WORDS(n); i++) {
			u32 in = s->in[i], out = s->out[i], ex = s->ex[i];
			u32 all = in | out | ex, res_in = 0, res_out = 0, res_ex = 0;
			if (!all)
				continue;
			for (unsigned int j = 0; j < 32; j++) {
				int fd = (int)(i * 32 + j);
				u32 bit = 1U << j;
				if (fd >= n)
					break;
				if (!(all & bit))
					continue;
				// Stays in place if the descriptor was closed after select_max_fd had checked it.
				__poll_t mask = EPOLLNVAL;
				struct fd f = fdget((unsigned int)fd);
				if (!fd_empty(f)) {
					wait->key = POLLEX_SET | ((in & bit) ? POLLIN_SET : 0) | ((out & bit) ? POLLOUT_SET : 0);
					mask = vfs_poll(fd_file(f), wait);
					fdput(f);
				}
				if ((in & bit) && (mask & POLLIN_SET)) {
					res_in |= bit;
					// Counts set bits, not descriptors: one that is ready for both reading and
					// writing adds two. The first hit also stops further registration, since this
					// call will no longer sleep.
					retval++;
					wait->qproc = nullptr;
				}
				if ((out & bit) && (mask & POLLOUT_SET)) {
					res_out |= bit;
					retval++;
					wait->qproc = nullptr;
				}
				if ((ex & bit) && (mask & POLLEX_SET)) {
					res_ex |= bit;
					retval++;
					wait->qproc = nullptr;
				}
			}
			if (res_in)
				s->res_in[i] = res_in;
			if (res_out)
				s->res_out[i] = res_out;
			if (res_ex)
				s->res_ex[i] = res_ex;
			cond_resched();
		}
		// One full pass has registered on the queues, and the entries stay there between sleeps;
		// registering again on later passes would add duplicates.
		wait->qproc = nullptr;
		if (retval || timed_out || signal_pending(current))
			break;
		// Looked at only when nothing is ready. With a registration missing, a sleep could miss
		// its wake-up, so the call fails instead.
		if (table.error) {
			retval = table.error;
			break;
		}
		if (end_time && !to) {
			expire = poll_end_time_expiry(end_time);
			to = &expire;
		}
		// Running out of time does not end the loop at once: one more scan catches events that
		// came in together with the expiry.
		if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
			timed_out = 1;
	}
	poll_freewait(&table);
	return retval;
}

static int select_get_set(u32 *set, void __user *uset, size_t size)
{
	// A set the caller left out is treated as empty, so the scan needs no null checks.
	if (!uset) {
		memset(set, 0, size);
		return 0;
	}
	if (copy_from_user(set, uset, size))
		return -EFAULT;
	for (size_t i = 0; i < size / 4; i++)
		set[i] = be32_to_cpu((__be32)set[i]);
	return 0;
}

static int select_put_set(void __user *uset, u32 *set, size_t size)
{
	if (!uset)
		return 0;
	for (size_t i = 0; i < size / 4; i++)
		set[i] = (u32)cpu_to_be32(set[i]);
	return copy_to_user(uset, set, size) ? -EFAULT : 0;
}

// Six sets of up to 42 bytes (320 descriptors) fit here.
#define SELECT_STACK_ALLOC 256

int select_core(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec64 *end_time)
{
	u32 stack_fds[SELECT_STACK_ALLOC / sizeof(u32)];
	u32 *bits = stack_fds;
	struct select_sets s;
	int ret;

	if (n < 0)
		return -EINVAL;
	rcu_read_lock();
	unsigned int max_fds = files_fdtable(current->files)->max_fds;
	rcu_read_unlock();
	// Descriptors past the table's size cannot be open, so n is cut down, which also bounds the
	// memory asked for below.
	if ((unsigned int)n > max_fds)
		n = (int)max_fds;

	size_t size = 4 * FDS_WORDS(n);
	// All six sets share one buffer. At 320 descriptors a set takes 40 bytes and fits on the
	// stack; at 321 it takes 44, and 264 bytes come from the heap.
	if (size > SELECT_STACK_ALLOC / 6) {
		bits = (u32 *)kvmalloc(6 * size, GFP_KERNEL);
		if (!bits)
			return -ENOMEM;
	}
	size_t words = size / 4;
	s.in = bits;
	s.out = bits + words;
	s.ex = bits + 2 * words;
	s.res_in = bits + 3 * words;
	s.res_out = bits + 4 * words;
	s.res_ex = bits + 5 * words;

	if ((ret = select_get_set(s.in, inp, size)) || (ret = select_get_set(s.out, outp, size)) ||
	    (ret = select_get_set(s.ex, exp, size)))
		goto out;
	// The three result sets lie next to each other, so one call clears them; the scan stores only
	// words that are not zero.
	memset(s.res_in, 0, 3 * size);

	ret = select_scan_and_wait(n, &s, end_time);
	if (ret < 0)
		goto out;
	if (!ret && signal_pending(current))
		ret = -ERESTARTNOHAND;
	if (select_put_set(inp, s.res_in, size) || select_put_set(outp, s.res_out, size) ||
	    select_put_set(exp, s.res_ex, size))
		ret = -EFAULT;
out:
	if (bits != stack_fds)
		kvfree(bits);
	return ret;
}

/* ---- poll ---- */

struct poll_fd {
	int fd;
	short events;
	short revents;
};

// A chain of entry arrays: the first block sits on the stack and takes up to 31 entries, each
// later one is allocated and takes up to 511. With an 8-byte header that is (256 - 8) / 8 and
// (4096 - 8) / 8.
struct pollfd_block {
	struct pollfd_block *next;
	int len;
	struct poll_fd entries[];
};
static_assert(sizeof(struct poll_fd) == 8);

#define POLL_STACK_ALLOC 256
#define POLL_STACK_ENTRIES ((POLL_STACK_ALLOC - sizeof(struct pollfd_block)) / sizeof(struct poll_fd))
#define POLL_PAGE_ENTRIES ((PAGE_SIZE - sizeof(struct pollfd_block)) / sizeof(struct poll_fd))
static_assert(POLL_STACK_ENTRIES == 31 && POLL_PAGE_ENTRIES == 511);

// The events a poll entry can ask for, besides the two always reported.
#define POLL_EVENTS_MASK 0x27ffU

static __poll_t poll_one_fd(struct poll_fd *pfd, poll_table *pt)
{
	// A negative descriptor switches the entry off: it reports no events and does not count as
	// ready.
	if (pfd->fd < 0)
		return 0;
	struct fd f = fdget((unsigned int)pfd->fd);
	if (fd_empty(f))
		return EPOLLNVAL;
	// Errors and hang-ups are added whether asked for or not. The same filter serves as wake-up
	// key and as result mask, so a wake-up and the following scan agree on what matters.
	__poll_t filter = ((u16)pfd->events & POLL_EVENTS_MASK) | EPOLLERR | EPOLLHUP;
	pt->key = filter;
	__poll_t mask = vfs_poll(fd_file(f), pt) & filter;
	fdput(f);
	return mask;
}

static int poll_scan_and_wait(struct pollfd_block *list, struct poll_wait_table *table, struct timespec64 *end_time)
{
	poll_table *pt = &table->pt;
	ktime_t expire, *to = nullptr;
	int timed_out = 0, count = 0;
	u64 slack = 0;

	if (poll_end_is_zero(end_time)) {
		pt->qproc = nullptr;
		timed_out = 1;
	} else if (end_time) {
		slack = select_timer_slack(end_time);
	}
	for (;;) {
		for (struct pollfd_block *b = list; b; b = b->next) {
			for (int i = 0; i < b->len; i++) {
				__poll_t mask = poll_one_fd(&b->entries[i], pt);
				b->entries[i].revents = (short)mask;
				if (mask) {
					// Counts entries, however many events each one reports.
					count++;
					pt->qproc = nullptr;
				}
			}
		}
		pt->qproc = nullptr;
		if (!count) {
			// Only with nothing ready does a failed registration become the result, and a pending
			// signal takes precedence over it.
			count = table->error;
			if (signal_pending(current))
				count = -ERESTARTNOHAND;
		}
		if (count || timed_out)
			break;
		if (end_time && !to) {
			expire = poll_end_time_expiry(end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(table, TASK_INTERRUPTIBLE, to, slack))
			timed_out = 1;
	}
	return count;
}

int poll_core(void __user *ufds, unsigned int nfds, struct timespec64 *end_time)
{
	struct poll_wait_table table;
	// An array of long gives the block header placed in it a suitable alignment.
	long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
	struct pollfd_block *const head = (struct pollfd_block *)stack_pps;
	struct pollfd_block *walk = head;
	unsigned int todo = nfds;
	int len, err = -EFAULT;

	if (nfds > rlimit(RLIMIT_NOFILE))
		return -EINVAL;

	len = (int)(nfds < POLL_STACK_ENTRIES ? nfds : POLL_STACK_ENTRIES);
	const char __user *src = (const char __user *)ufds;
	for (;;) {
		// Set before the copy, which can fail, so the cleanup at out_fds finds a proper end of the
		// chain. With nfds at zero the block stays empty and the call is a plain sleep.
		walk->next = nullptr;
		walk->len = len;
		if (!len)
			break;
		if (copy_from_user(walk->entries, src, sizeof(struct poll_fd) * (size_t)len))
			goto out_fds;
		for (int i = 0; i < len; i++) {
			walk->entries[i].fd = (int)be32_to_cpu((__be32)walk->entries[i].fd);
			walk->entries[i].events = (short)be16_to_cpu((__be16)walk->entries[i].events);
		}
		src += sizeof(struct poll_fd) * (size_t)len;
		todo -= (unsigned int)len;
		if (!todo)
			break;
		len = (int)(todo < POLL_PAGE_ENTRIES ? todo : POLL_PAGE_ENTRIES);
		walk->next = (struct pollfd_block *)kmalloc(sizeof(struct pollfd_block) + sizeof(struct poll_fd) * (size_t)len,
							    GFP_KERNEL);
		walk = walk->next;
		if (!walk) {
			err = -ENOMEM;
			goto out_fds;
		}
	}

	poll_initwait(&table);
	err = poll_scan_and_wait(head, &table, end_time);
	poll_freewait(&table);

	if (!access_ok(ufds, sizeof(struct poll_fd) * (size_t)nfds)) {
		err = -EFAULT;
		goto out_fds;
	}
	{
		char __user *dst = (char __user *)ufds;
		for (walk = head; walk; walk = walk->next) {
			for (int i = 0; i < walk->len; i++, dst += sizeof(struct poll_fd)) {
				__be16 r = cpu_to_be16((u16)walk->entries[i].revents);
				// Only the two bytes of revents are written; the caller's fd and events stay
				// intact, so the same array can be read again on a restart.
				if (copy_to_user(dst + offsetof(struct poll_fd, revents), &r, sizeof(r))) {
					err = -EFAULT;
					goto out_fds;
				}
			}
		}
	}
out_fds:
	// Starts behind the head, which lives on the stack and must not be freed.
	walk = head->next;
	while (walk) {
		struct pollfd_block *pos = walk;
		walk = walk->next;
		kfree(pos);
	}
	return err;
}

static long poll_restart(struct restart_block *restart)
{
	struct timespec64 end, *to = nullptr;
	if (restart->poll.has_timeout) {
		// The saved end is absolute, so the time already waited is not granted a second time.
		end.tv_sec = (time64_t)restart->poll.tv_sec;
		end.tv_nsec = restart->poll.tv_nsec;
		to = &end;
	}
	int ret = poll_core(restart->poll.ufds, restart->poll.nfds, to);
	if (ret == -ERESTARTNOHAND) {
		// Armed again, as a further signal can interrupt the restarted wait as well.
		restart->fn = poll_restart;
		return -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

long ksys_poll(void __user *ufds, unsigned int nfds, int timeout_ms)
{
	struct timespec64 end, *to = nullptr;

	// A negative time-out leaves the pointer null and waits without limit; 1500 ms become 1 second
	// and 500000000 ns. These values are in range by construction, so the result is not checked.
	if (timeout_ms >= 0) {
		to = &end;
		(void)poll_set_end_time(to, timeout_ms / 1000, (s64)(timeout_ms % 1000) * (s64)NSEC_PER_MSEC);
	}
	int ret = poll_core(ufds, nfds, to);
	// poll has no buffer for handing back the remaining time, so the end time is kept in the
	// task's restart block.
	if (ret == -ERESTARTNOHAND) {
		struct restart_block *restart = &current->restart_block;
		restart->poll.ufds = ufds;
		restart->poll.nfds = nfds;
		restart->poll.has_timeout = to != nullptr;
		if (to) {
			restart->poll.tv_sec = (u32)end.tv_sec;
			restart->poll.tv_nsec = end.tv_nsec;
		}
		restart->fn = poll_restart;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

/* ---- System calls ---- */

static unsigned long arg(struct pt_regs *regs, int n) { return regs->gpr[3 + n]; }

// The 8-byte seconds/microseconds time-out.
static int select_get_timeval(struct timespec64 *end, const void __user *utv)
{
	__be32 w[2];
	if (copy_from_user(w, utv, sizeof(w)))
		return -EFAULT;
	s32 sec = (s32)be32_to_cpu(w[0]), usec = (s32)be32_to_cpu(w[1]);
	// Microseconds may exceed one second and are carried over: 1 second and 2500000 microseconds
	// become 3 seconds and 500000000 ns. The remainder keeps its sign, so 5 seconds and -1
	// microsecond are refused below.
	s64 s = (s64)sec + usec / (s32)USEC_PER_SEC;
	s64 ns = (s64)(usec % (s32)USEC_PER_SEC) * (s64)NSEC_PER_USEC;
	if (s < 0 || ns < 0)
		return -EINVAL;
	return poll_set_end_time(end, s, ns);
}

static int poll_get_timespec(struct timespec64 *end, const void __user *uts, enum poll_time_type kind)
{
	s64 sec, nsec;
	if (kind == PT_TIMESPEC) {
		__be64 w[2];
		if (copy_from_user(w, uts, sizeof(w)))
			return -EFAULT;
		sec = (s64)be64_to_cpu(w[0]);
		// Only the low 32 bits count, so whatever the caller left in the upper half is ignored.
		nsec = (s32)(u32)be64_to_cpu(w[1]);
	} else {
		__be32 w[2];
		if (copy_from_user(w, uts, sizeof(w)))
			return -EFAULT;
		sec = (s32)be32_to_cpu(w[0]);
		nsec = (s32)be32_to_cpu(w[1]);
	}
	return poll_set_end_time(end, sec, nsec);
}

// The time-out (if given) as an end time, then the temporary signal mask.
static int poll_prepare_masked_wait(struct timespec64 *end, struct timespec64 **to, const void __user *tsp,
				    enum poll_time_type kind, const void __user *sigmask, size_t sigsetsize)
{
	// Read before the signal mask is changed, so a bad time-out returns with the mask as it was.
	if (tsp) {
		int ret = poll_get_timespec(end, tsp, kind);
		if (ret)
			return ret;
		*to = end;
	}
	return signal_set_user_sigmask(sigmask, sigsetsize);
}

long ksys_select(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tvp)
{
	struct timespec64 end, *to = nullptr;
	if (tvp) {
		int err = select_get_timeval(&end, tvp);
		if (err)
			return err;
		to = &end;
	}
	int ret = select_core(n, inp, outp, exp, to);
	return poll_select_finish_time(to, tvp, PT_TIMEVAL, ret);
}

long sys_newselect(struct pt_regs *regs)
{
	return ksys_select((int)arg(regs, 0), (void __user *)arg(regs, 1), (void __user *)arg(regs, 2),
			   (void __user *)arg(regs, 3), (void __user *)arg(regs, 4));
}

long sys_select(struct pt_regs *regs)
{
	// This entry gets one pointer to a block of five 32-bit words: the count, the three sets and
	// the time-out.
	__be32 a[5];
	if (copy_from_user(a, (const void __user *)arg(regs, 0), sizeof(a)))
		return -EFAULT;
	return ksys_select((int)be32_to_cpu(a[0]), (void __user *)(unsigned long)be32_to_cpu(a[1]),
			   (void __user *)(unsigned long)be32_to_cpu(a[2]), (void __user *)(unsigned long)be32_to_cpu(a[3]),
			   (void __user *)(unsigned long)be32_to_cpu(a[4]));
}

static long do_pselect(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tsp,
		       const void __user *sig, enum poll_time_type kind)
{
	struct timespec64 end, *to = nullptr;
	const void __user *sigmask = nullptr;
	size_t sigsetsize = 0;
	int ret;

	// The sixth argument points to a pair, the address of the mask and its size. Without it both
	// stay zero.
	if (sig) {
		__be32 pair[2];
		if (!access_ok(sig, sizeof(pair)) || copy_from_user(pair, sig, sizeof(pair)))
			return -EFAULT;
		sigmask = (const void __user *)(unsigned long)be32_to_cpu(pair[0]);
		sigsetsize = be32_to_cpu(pair[1]);
	}
	ret = poll_prepare_masked_wait(&end, &to, tsp, kind, sigmask, sigsetsize);
	if (ret)
		return ret;
	ret = select_core(n, inp, outp, exp, to);
	return poll_select_finish_time(to, tsp, kind, ret);
}

long sys_pselect6(struct pt_regs *regs)
{
	return do_pselect((int)arg(regs, 0), (void __user *)arg(regs, 1), (void __user *)arg(regs, 2),
			  (void __user *)arg(regs, 3), (void __user *)arg(regs, 4), (const void __user *)arg(regs, 5),
			  PT_OLD_TIMESPEC);
}

long sys_pselect6_time64(struct pt_regs *regs)
{
	return do_pselect((int)arg(regs, 0), (void __user *)arg(regs, 1), (void __user *)arg(regs, 2),
			  (void __user *)arg(regs, 3), (void __user *)arg(regs, 4), (const void __user *)arg(regs, 5),
			  PT_TIMESPEC);
}

long sys_poll(struct pt_regs *regs)
{
	return ksys_poll((void __user *)arg(regs, 0), (unsigned int)arg(regs, 1), (int)arg(regs, 2));
}

static long do_ppoll(void __user *ufds, unsigned int nfds, void __user *tsp, const void __user *sigmask,
		     size_t sigsetsize, enum poll_time_type kind)
{
	struct timespec64 end, *to = nullptr;
	int ret;

	ret = poll_prepare_masked_wait(&end, &to, tsp, kind, sigmask, sigsetsize);
	if (ret)
		return ret;
	ret = poll_core(ufds, nfds, to);
	// Unlike plain poll, an interrupted call uses no restart block; the time left goes back into
	// the caller's buffer.
	return poll_select_finish_time(to, tsp, kind, ret);
}

long sys_ppoll(struct pt_regs *regs)
{
	return do_ppoll((void __user *)arg(regs, 0), (unsigned int)arg(regs, 1), (void __user *)arg(regs, 2),
			(const void __user *)arg(regs, 3), arg(regs, 4), PT_OLD_TIMESPEC);
}

long sys_ppoll_time64(struct pt_regs *regs)
{
	return do_ppoll((void __user *)arg(regs, 0), (unsigned int)arg(regs, 1), (void __user *)arg(regs, 2),
			(const void __user *)arg(regs, 3), arg(regs, 4), PT_TIMESPEC);
}
