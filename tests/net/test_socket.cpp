// The signals of a socket's asynchronous users: which event sends what,
// and the wait record's bits that hold a signal back.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/net.h>
#include <zelvo/fcntl.h>
#include <zelvo/signal.h>
#include <zelvo/sched/signal.h>
#include <zelvo/syscalls.h>
#include <zelvo/pid.h>
#include "support/kfiles.h"
#include "support/ksigio.h"

namespace {

struct socket_async : files_test {
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		ktest_process_boot();
		fcntl_init();
	}
};

} // namespace

TEST_F(socket_async, each_event_signals_unless_its_bit_holds_it_back)
{
	struct socket_wq wq = {};
	init_waitqueue_head(&wq.wait);
	EXPECT_EQ(sock_wake_async(nullptr, SOCK_WAKE_IO, POLL_IN), -1);
	EXPECT_EQ(sock_wake_async(&wq, SOCK_WAKE_IO, POLL_IN), -1) << "nobody asked for signals";

	int fd = open_fd(make("s"), O_RDWR);
	struct file *f = fget(fd);
	ASSERT_EQ(fasync_helper(fd, f, 1, &wq.fasync_list), 1);
	struct {
		const char *what;
		int how, band;
		unsigned long flags;
		int sig;
		unsigned long flags_after;
	} cases[] = {
		{"data", SOCK_WAKE_WAITD, POLL_IN, 0, SIGIO, 0},
		{"data, a reader already sleeps", SOCK_WAKE_WAITD, POLL_IN, 1UL << SOCKWQ_ASYNC_WAITDATA, 0,
		 1UL << SOCKWQ_ASYNC_WAITDATA},
		{"space, not armed", SOCK_WAKE_SPACE, POLL_OUT, 0, 0, 0},
		{"space, armed", SOCK_WAKE_SPACE, POLL_OUT, 1UL << SOCKWQ_ASYNC_NOSPACE, SIGIO, 0},
		{"error", SOCK_WAKE_IO, POLL_ERR, 1UL << SOCKWQ_ASYNC_WAITDATA, SIGIO, 1UL << SOCKWQ_ASYNC_WAITDATA},
		// SIGURG through the list reaches only owners that chose a signal of their own.
		{"urgent", SOCK_WAKE_URG, POLL_PRI, 0, 0, 0},
	};
	EXPECT_TRUE(as_user_process([&] {
		ASSERT_EQ(do_fcntl(fd, F_SETOWN, (unsigned long)task_tgid_vnr(current), f), 0);
		for (auto &c : cases) {
			wq.flags = c.flags;
			EXPECT_EQ(sock_wake_async(&wq, c.how, c.band), 0) << c.what;
			EXPECT_EQ(pending(SIGIO), c.sig == SIGIO) << c.what;
			EXPECT_EQ(pending(SIGURG), c.sig == SIGURG) << c.what;
			EXPECT_EQ(wq.flags, c.flags_after) << c.what;
			flush_signals_here();
		}
		do_fcntl(fd, F_SETOWN, 0, f);
	}));
	EXPECT_EQ(fasync_helper(fd, f, 0, &wq.fasync_list), 1);
	fput(f);
}
