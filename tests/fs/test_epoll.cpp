// epoll over eventfds and the test file system's files: the checks of
// epoll_ctl, level- and edge-triggered and one-shot delivery, nesting and
// its limits, the per-user limit, the close-time clean-up, and collectors
// that sleep on the test clock.
#include <iomanip>
#include <sstream>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/eventpoll.h>
#include <zelvo/eventfd.h>
#include <zelvo/poll.h>
#include <zelvo/seq_file.h>
#include <zelvo/syscalls.h>
#include <zelvo/timekeeping.h>
#include <zelvo/hrtimer.h>
#include <zelvo/byteorder.h>
#include <zelvo/bitops.h>
#include "support/kfiles.h"
#include "support/ksyscall.h"

namespace {

// One collected event in host byte order, comparable and printable so that whole result vectors
// can be checked at once.
struct delivered {
	u32 events;
	u64 data;
	bool operator==(const delivered &o) const { return events == o.events && data == o.data; }
};
std::ostream &operator<<(std::ostream &os, const delivered &d)
{
	// The stream is set back to decimal, since hex would otherwise stick for whatever is printed
	// next.
	return os << "{" << std::hex << d.events << ", " << d.data << std::dec << "}";
}

struct epoll_test : files_test {
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		static bool done;
		if (!done) {
			done = true;
			EXPECT_EQ(eventpoll_setup(), 0);
			ktest_tick(6);
		}
	}
	int epoll() { return eventpoll_create(0); }
	int efd(unsigned int count = 0) { return eventfd_create(count, EFD_NONBLOCK); }
	// The event is handed over as a kernel structure, so the copy from user memory that
	// sys_epoll_ctl makes is not part of these calls.
	static int ctl(int ep, int op, int fd, u32 events, u64 data = 0)
	{
		struct epoll_event ev = {events, 0, data};
		return eventpoll_ctl(ep, op, fd, &ev);
	}
	// Collects without waiting into user memory at 0x1000: the records.
	static std::vector<delivered> wait(int ep, int maxevents = 8, struct timespec64 *end = nullptr, int *res = nullptr)
	{
		struct timespec64 zero = {0, 0};
		// Fills the space of maxevents 16-byte records with a known byte, so that records can see
		// whether the padding was touched.
		put_user_bytes(0x1000, std::string(16 * (size_t)maxevents, '\xa5'));
		int n = eventpoll_collect(ep, user(0x1000), maxevents, end ? end : &zero);
		if (res)
			*res = n;
		return records(n);
	}
	static std::vector<delivered> records(int n)
	{
		std::vector<delivered> out;
		for (int i = 0; i < n; i++) {
			// Record i starts at 0x1000 + 16 * i, the second one at 0x1010. The events take bytes
			// 0 to 3, the padding 4 to 7 and the data 8 to 15, with both values stored big-endian.
			std::string r = get_user_bytes(0x1000 + 16 * (unsigned long)i, 16);
			u32 ev;
			u64 data;
			memcpy(&ev, r.data(), 4);
			memcpy(&data, r.data() + 8, 8);
			EXPECT_EQ(r.substr(4, 4), std::string(4, '\xa5')) << "the padding is never written";
			out.push_back({be32_to_cpu((__be32)ev), be64_to_cpu((__be64)data)});
		}
		return out;
	}
	static void signal(int fd, u64 n = 1)
	{
		struct eventfd_ctx *ctx = eventfd_ctx_fdget(fd);
		eventfd_signal(ctx, n);
		eventfd_ctx_put(ctx);
	}
	static void drain(int fd)
	{
		struct file *f = fget((unsigned int)fd);
		u64 cnt;
		struct eventfd_ctx *ctx = (struct eventfd_ctx *)f->private_data;
		// eventfd_ctx_do_read needs the wait queue's lock held by its caller. Taking the count
		// this way empties the eventfd without going through a read, so it also works when the
		// count is already zero.
		spin_lock_irq(&ctx->wqh.lock);
		eventfd_ctx_do_read(ctx, &cnt);
		spin_unlock_irq(&ctx->wqh.lock);
		fput(f);
	}
};

} // namespace

TEST_F(epoll_test, creation_checks_size_and_flags)
{
	EXPECT_EQ(ksyscall(sys_epoll_create, 0), -EINVAL);
	EXPECT_EQ(ksyscall(sys_epoll_create, (unsigned long)-1), -EINVAL);
	EXPECT_GE(ksyscall(sys_epoll_create, 1), 0);
	EXPECT_EQ(ksyscall(sys_epoll_create1, 1), -EINVAL);
	int fd = (int)ksyscall(sys_epoll_create1, EPOLL_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(test_bit((unsigned long)fd, files_fdtable(current->files)->close_on_exec));
	struct file *f = fget((unsigned int)fd);
	EXPECT_TRUE(is_file_epoll(f));
	fput(f);
}

TEST_F(epoll_test, ctl_refuses_what_cannot_be_watched)
{
	int ep = epoll(), e = efd(), plain = open_fd(make("f"), O_RDWR);
	// The rows run in order against the same descriptors: delete and modify must fail with -ENOENT
	// before the wake-up row adds e, and the last row needs that addition to get -EEXIST.
	// Descriptor 40 stands for one that is not open.
	struct {
		int epfd, op, fd;
		u32 events;
		int result;
		const char *why;
	} cases[] = {
		{40, EPOLL_CTL_ADD, e, EPOLLIN, -EBADF, "no epoll descriptor"},
		{ep, EPOLL_CTL_ADD, 40, EPOLLIN, -EBADF, "no target"},
		{ep, EPOLL_CTL_ADD, plain, EPOLLIN, -EPERM, "a file without poll"},
		{ep, EPOLL_CTL_ADD, ep, EPOLLIN, -EINVAL, "itself"},
		{e, EPOLL_CTL_ADD, ep, EPOLLIN, -EINVAL, "not an epoll descriptor"},
		{ep, EPOLL_CTL_ADD, e, EPOLLIN | EPOLLEXCLUSIVE | EPOLLPRI, -EINVAL, "exclusive with PRI"},
		{ep, EPOLL_CTL_MOD, e, EPOLLIN | EPOLLEXCLUSIVE, -EINVAL, "MOD with exclusive"},
		{ep, EPOLL_CTL_DEL, e, 0, -ENOENT, "nothing to delete"},
		{ep, EPOLL_CTL_MOD, e, EPOLLIN, -ENOENT, "nothing to modify"},
		{ep, 7, e, EPOLLIN, -EINVAL, "unknown op"},
		{ep, EPOLL_CTL_ADD, e, EPOLLIN | EPOLLWAKEUP, 0, "wake-up bit accepted"},
		{ep, EPOLL_CTL_ADD, e, EPOLLIN, -EEXIST, "added twice"},
	};
	for (auto &c : cases)
		EXPECT_EQ(ctl(c.epfd, c.op, c.fd, c.events), c.result) << c.why;
	int inner = epoll();
	EXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, inner, EPOLLIN | EPOLLEXCLUSIVE), -EINVAL) << "exclusive on an epoll file";
	int x = efd();
	EXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, x, EPOLLIN | EPOLLEXCLUSIVE), 0);
	EXPECT_EQ(ctl(ep, EPOLL_CTL_MOD, x, EPOLLIN), -EINVAL) << "an exclusive item cannot change";
	std::string info = fdinfo_text(ep);
	std::ostringstream want;
	// EPOLLERR and EPOLLHUP are added to the wanted events without being asked for, so the mask
	// reads 19 in hex: 1 for EPOLLIN, 8 and 10 for the other two.
	want << "tfd: " << std::setw(8) << e << " events: " << std::setw(8) << std::hex << (EPOLLIN | EPOLLERR | EPOLLHUP)
	     << " data: " << std::setw(16) << 0 << "  pos:0";
	EXPECT_NE(info.find(want.str()), std::string::npos) << info << "\nthe wake-up bit was dropped";
	// An event record that cannot be read.
	EXPECT_EQ(ksyscall(sys_epoll_ctl, (unsigned long)ep, EPOLL_CTL_ADD, (unsigned long)x, TASK_SIZE - 8), -EFAULT);
}

TEST_F(epoll_test, collection_checks_its_arguments)
{
	int ep = epoll(), e = efd();
	struct timespec64 zero = {0, 0};
	EXPECT_EQ(eventpoll_collect(ep, user(0x1000), 0, &zero), -EINVAL);
	// At 16 bytes a record this count needs 2^31 bytes, just more than an int can hold; one record
	// fewer is the largest count accepted.
	EXPECT_EQ(eventpoll_collect(ep, user(0x1000), 134217728, &zero), -EINVAL);
	// The largest count: its 0x7ffffff0 bytes fit below the user limit from a
	// low address (nothing is ready, so nothing is written there).
	EXPECT_EQ(eventpoll_collect(ep, (void __user *)0x10000, 134217727, &zero), 0);
	// Two records need 32 bytes where 16 are left, so the range check fails although no event is
	// ready to be written.
	EXPECT_EQ(eventpoll_collect(ep, user(HOST_USER_SIZE - 16), 2, &zero), -EFAULT);
	EXPECT_EQ(eventpoll_collect(40, user(0x1000), 1, &zero), -EBADF);
	EXPECT_EQ(eventpoll_collect(e, user(0x1000), 1, &zero), -EINVAL);
	// Starts at a value the call would not return, so the zero must have been set by it.
	int res = 9;
	EXPECT_TRUE(wait(ep, 4, nullptr, &res).empty());
	EXPECT_EQ(res, 0) << "nothing ready, no waiting";
}

TEST_F(epoll_test, level_triggered_repeats_edge_triggered_waits_for_a_new_wake_up)
{
	int ep = epoll(), lt = efd(), et = efd();
	ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, lt, EPOLLIN, 1), 0);
	ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, et, EPOLLIN | EPOLLET, 2), 0);
	EXPECT_TRUE(wait(ep).empty());
	signal(lt);
	signal(et);
	// Items come out in the order in which they were signalled.
	EXPECT_EQ(wait(ep), (std::vector<delivered>{{EPOLLIN, 1}, {EPOLLIN, 2}}));
	EXPECT_EQ(wait(ep), (std::vector<delivered>{{EPOLLIN, 1}})) << "still readable: reported again";
	signal(et);
	EXPECT_EQ(wait(ep).size(), 2U) << "a new wake-up reports the edge-triggered item once more";
	drain(lt);
	// The edge-triggered eventfd still has a count, but it was reported after its last wake-up and
	// has had none since, so it stays silent too.
	EXPECT_TRUE(wait(ep).empty()) << "a level-triggered item no longer ready drops out";
	// maxevents limits one call; the rest stays ready.
	signal(lt);
	signal(et);
	EXPECT_EQ(wait(ep, 1).size(), 1U);
	EXPECT_EQ(wait(ep, 1).size(), 1U);
}

TEST_F(epoll_test, a_one_shot_item_fires_once_until_modified)
{
	// The count starts at 1, so the item is found ready when it is added, without any wake-up.
	int ep = epoll(), e = efd(1);
	ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, e, EPOLLIN | EPOLLONESHOT, 7), 0);
	EXPECT_EQ(wait(ep), (std::vector<delivered>{{EPOLLIN, 7}}));
	signal(e);
	EXPECT_TRUE(wait(ep).empty()) << "disabled after its one delivery";
	// Modifying re-arms the item and polls it again at once. The count was never read, so it is
	// readable without a new signal, and it is far from its maximum, so it is writable as well.
	ASSERT_EQ(ctl(ep, EPOLL_CTL_MOD, e, EPOLLIN | EPOLLOUT | EPOLLONESHOT, 8), 0);
	EXPECT_EQ(wait(ep), (std::vector<delivered>{{EPOLLIN | EPOLLOUT, 8}}));
	EXPECT_TRUE(wait(ep).empty());
	EXPECT_EQ(ctl(ep, EPOLL_CTL_DEL, e, 0), 0);
	EXPECT_EQ(ctl(ep, EPOLL_CTL_DEL, e, 0), -ENOENT);
}

TEST_F(epoll_test, nested_instances_report_readiness_and_refuse_loops_and_depth)
{
	int a = epoll(), b = epoll(), e = efd();
	ASSERT_EQ(ctl(b, EPOLL_CTL_ADD, a, EPOLLIN, 0xa), 0);
	EXPECT_EQ(ctl(a, EPOLL_CTL_ADD, b, EPOLLIN), -ELOOP) << "B watches A already";
	ASSERT_EQ(ctl(a, EPOLL_CTL_ADD, e, EPOLLIN, 0xe), 0);
	EXPECT_TRUE(wait(b).empty());
	signal(e);
	EXPECT_EQ(wait(b), (std::vector<delivered>{{EPOLLIN, 0xa}})) << "the wake-up climbs to the outer instance";
	// Collecting from the outer instance consumed nothing of the inner one: the event of e is
	// still there to be taken from a.
	EXPECT_EQ(wait(a), (std::vector<delivered>{{EPOLLIN, 0xe}}));

	// A chain of five instances is accepted; a sixth level is not, from
	// either end.
	int c[7];
	for (int &fd : c)
		fd = epoll();
	// Four links join c[0] to c[4], five instances in all. Adding c[5] below or c[6] above would
	// make six, so the depth has to be counted in both directions from the new link.
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(ctl(c[i], EPOLL_CTL_ADD, c[i + 1], EPOLLIN), 0) << i;
	EXPECT_EQ(ctl(c[4], EPOLL_CTL_ADD, c[5], EPOLLIN), -ELOOP);
	EXPECT_EQ(ctl(c[6], EPOLL_CTL_ADD, c[0], EPOLLIN), -ELOOP);
	EXPECT_EQ(ctl(c[4], EPOLL_CTL_ADD, e, EPOLLIN), 0) << "a plain file at the bottom";
}

TEST_F(epoll_test, a_watched_file_keeps_its_item_until_its_last_reference_goes)
{
	int ep = epoll(), e = efd();
	ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, e, EPOLLIN, 5), 0);
	// An item is tied to the open file and not to the descriptor number, so closing e leaves it in
	// place as long as the copy holds the file.
	int copy = (int)ksyscall(sys_dup, (unsigned long)e);
	ASSERT_GE(copy, 0);
	EXPECT_EQ(ksys_close((unsigned int)e), 0);
	settle();
	signal(copy);
	EXPECT_EQ(wait(ep), (std::vector<delivered>{{EPOLLIN, 5}})) << "the item lives on";
	EXPECT_NE(fdinfo_text(ep).find("tfd: "), std::string::npos);
	EXPECT_EQ(ksys_close((unsigned int)copy), 0);
	settle();
	EXPECT_EQ(fdinfo_text(ep), "") << "the last close took the item";
	EXPECT_TRUE(wait(ep).empty());

	// Closing the epoll file first unhooks it from the watched file.
	int e2 = efd();
	ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, e2, EPOLLIN), 0);
	// This reference keeps the watched file alive, so its f_ep link and wait queue can still be
	// inspected after the epoll side is gone.
	struct file *f = fget((unsigned int)e2);
	EXPECT_NE(f->f_ep, nullptr);
	EXPECT_EQ(ksys_close((unsigned int)ep), 0);
	settle();
	EXPECT_EQ(f->f_ep, nullptr);
	EXPECT_FALSE(waitqueue_active(&((struct eventfd_ctx *)f->private_data)->wqh));
	fput(f);
}

TEST_F(epoll_test, the_per_user_limit_refuses_additions)
{
	unsigned long saved = max_user_watches;
	int ep = epoll(), e = efd();
	// With a limit of zero the first addition is already over it. The variable is global, so the
	// saved value is restored before the addition that must succeed.
	max_user_watches = 0;
	EXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, e, EPOLLIN), -ENOSPC);
	max_user_watches = saved;
	EXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, e, EPOLLIN), 0);
	EXPECT_GT(saved, 0UL);
}

TEST_F(epoll_test, a_collector_sleeps_until_a_wake_up_or_its_time_out)
{
	int ep = epoll(), e = efd();
	ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, e, EPOLLIN, 0x1234), 0);
	struct files_struct *files = current->files;
	// Static because the timer callback must be a plain function pointer, and a lambda converts to
	// one only if it captures nothing.
	static struct eventfd_ctx *ctx;
	ctx = eventfd_ctx_fdget(e);
	struct hrtimer writer;
	hrtimer_init(&writer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	writer.function = [](struct hrtimer *) {
		eventfd_signal(ctx, 1);
		return HRTIMER_NORESTART;
	};
	// With a writer, the signal comes after 50 ms, well before the time-out of 1 s. Without one,
	// the time-out of 100 ms ends the sleep with no events. Both allow 20 ms of delay on top.
	struct {
		bool write;
		int result;
		s64 min_ns, max_ns;
	} cases[] = {
		{true, 1, 50000000, 70000000},
		{false, 0, 100000000, 120000000},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.write);
		// Clears the count the writer left in the first round; otherwise the second round would
		// find the item ready and never sleep.
		drain(e);
		put_user_bytes(0x1000, std::string(64, '\xa5'));
		int res = -1;
		s64 took = -1;
		struct task_struct *t = ktest_task_create("collector", [&] {
			struct files_struct *own = current->files;
			// The collector has its own file table, in which ep means nothing, so it borrows the
			// test's table. Its own is put back before it ends, so that its exit does not act on
			// the borrowed one.
			current->files = files;
			struct timespec64 end;
			// Turns the relative time-out into the absolute end time that eventpoll_collect takes.
			ASSERT_EQ(poll_set_end_time(&end, c.write ? 1 : 0, c.write ? 0 : 100000000), 0);
			ktime_t t0 = ktime_get();
			// Started by the collector itself just after t0 is read, so the 50 ms are measured
			// from the same point as the sleep.
			if (c.write)
				hrtimer_start(&writer, 50 * NSEC_PER_MSEC, HRTIMER_MODE_REL_HARD);
			res = eventpoll_collect(ep, user(0x1000), 4, &end);
			took = ktime_get() - t0;
			current->files = own;
		});
		ASSERT_TRUE(ktest_run_until_done(t, 10000));
		ktest_task_put(t);
		EXPECT_EQ(res, c.result);
		EXPECT_GE(took, c.min_ns);
		EXPECT_LT(took, c.max_ns);
		if (res == 1)
			EXPECT_EQ(records(1), (std::vector<delivered>{{EPOLLIN, 0x1234}}));
	}
	eventfd_ctx_put(ctx);
}

TEST_F(epoll_test, a_queue_that_goes_away_detaches_the_hook_and_reports_the_item)
{
	int ep = epoll(), e = efd();
	ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, e, EPOLLIN, 3), 0);
	// The extra reference keeps the eventfd and its context valid while the queue is handled
	// directly.
	struct file *f = fget((unsigned int)e);
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)f->private_data;
	EXPECT_TRUE(waitqueue_active(&ctx->wqh));
	// Plays a wait queue about to be freed while still being watched. The hook has to take itself
	// off during this wake-up, as the queue head may not be touched afterwards.
	wait_queue_wake_freeing(&ctx->wqh);
	EXPECT_FALSE(waitqueue_active(&ctx->wqh)) << "the hook left the dying queue";
	// The item was queued by the hang-up; polling it finds nothing now.
	EXPECT_TRUE(wait(ep).empty());
	// Removal skips the head the hook no longer sits on.
	EXPECT_EQ(ctl(ep, EPOLL_CTL_DEL, e, 0), 0);
	fput(f);
}
