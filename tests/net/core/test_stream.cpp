// Stream waits: the error a send reports and its SIGPIPE, connect and
// memory waits that see resets, timeouts and write space, and the final
// purge with its warning.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/klog.h"
#include "support/ksockproto.h"
#include <net/sock.h>
#include <zelvo/net.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/skbuff.h>
#include <uapi/errno.h>
#include <uapi/signal.h>
#include <uapi/socket.h>

namespace {

// The sock is created on s.sock, so the flags that the wait code sets on the socket can be read
// through s.
struct stream_test : ::testing::Test {
	ktest_proto p{"KSTREAM"};
	ksock_socket s;
	struct sock *sk = nullptr;

	static void SetUpTestSuite() { ksock_boot(); }
	void SetUp() override { sk = ksock_new(&p, 0, &s.sock); }
	// Tasks run before the put, so a waiter that was already woken can finish while the sock still
	// exists.
	void TearDown() override
	{
		ktest_run_tasks();
		sock_put(sk);
	}
	// Runs body in a task that owns the sock, until it sleeps; returns the task.
	struct task_struct *waiter(std::function<void()> body)
	{
		// The task keeps its own copy of body, because waiter() returns while the task may still
		// sleep. Whatever body captures by reference, such as rc in the tests, must live until the
		// task is done.
		struct task_struct *t = ktest_task_create("stream-waiter", [this, body] {
			lock_sock(sk);
			body();
			release_sock(sk);
		});
		ktest_run_tasks();
		return t;
	}
};

// It looks at the pending set of the current task, so it has to run inside the sender. The signal
// is removed and the pending state worked out again, which leaves nothing to deliver later.
bool take_sigpipe()
{
	bool had = sigset_has(&current->pending.signal, SIGPIPE);
	sigset_del(&current->pending.signal, SIGPIPE);
	recalc_sigpending();
	return had;
}

} // namespace

TEST_F(stream_test, send_errors_and_sigpipe)
{
	// With -EPIPE a pending error replaces the result: ECONNRESET gives -ECONNRESET and no signal.
	// SIGPIPE goes with a final result of -EPIPE, even when that came from the pending error,
	// unless MSG_NOSIGNAL is set. Another error, as in the last row, passes through unchanged.
	struct {
		int err, pending, flags, want;
		bool sigpipe;
	} cases[] = {
		{-EPIPE, ECONNRESET, 0, -ECONNRESET, false},
		{-EPIPE, 0, 0, -EPIPE, true},
		{-EPIPE, 0, MSG_NOSIGNAL, -EPIPE, false},
		{-EPIPE, EPIPE, 0, -EPIPE, true},
		{-EAGAIN, ECONNRESET, 0, -EAGAIN, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.err);
		SCOPED_TRACE(c.pending);
		int rc = 0;
		bool raised = false;
		sk->sk_err = c.pending;
		// A sender with a handler for SIGPIPE, so that the signal stays queued.
		struct task_struct *t = ktest_task_create("stream-sender", [&] {
			kernel_sigaction(SIGPIPE, 0x10000);
			rc = sk_stream_error(sk, c.flags, c.err);
			raised = take_sigpipe();
		});
		ktest_run_tasks();
		ASSERT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
		EXPECT_EQ(rc, c.want);
		EXPECT_EQ(raised, c.sigpipe);
		EXPECT_EQ(sk->sk_err, c.err == -EPIPE ? 0 : c.pending) << "taken only for -EPIPE";
		// The -EAGAIN row leaves its pending error in place, so it is cleared by hand.
		sk->sk_err = 0;
	}
}

TEST_F(stream_test, a_connect_wait_ends_with_the_reset_that_came_while_it_slept)
{
	// No expected result is 99, so a wait that never returned cannot pass for a finished one.
	int rc = 99;
	sk->skc_state = SK_ST_SYN_SENT;
	struct task_struct *t = waiter([&] {
		long timeo = MAX_SCHEDULE_TIMEOUT;
		rc = sk_stream_wait_connect(sk, &timeo);
	});
	ASSERT_FALSE(ktest_task_done(t));
	EXPECT_EQ(sk->sk_write_pending, 1) << "a writer waits";
	// Error and state are set before the report, because the report wakes the sleeper and it then
	// looks at both. The error wins over the closed state, which alone would give -EPIPE.
	sk->sk_err = ECONNRESET;
	sk->skc_state = SK_ST_CLOSE;
	sk->sk_error_report(sk);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(rc, -ECONNRESET);
	EXPECT_EQ(sk->sk_write_pending, 0);

	// Connected while asleep; and a wait that cannot sleep.
	sk->skc_state = SK_ST_SYN_SENT;
	t = waiter([&] {
		long timeo = 1000;
		rc = sk_stream_wait_connect(sk, &timeo);
	});
	sk->skc_state = SK_ST_ESTABLISHED;
	sk->sk_state_change(sk);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(rc, 0);

	sk->skc_state = SK_ST_SYN_SENT;
	// With no time left a sock still connecting gives -EAGAIN, and one that is neither connecting
	// nor connected gives -EPIPE.
	long zero = 0;
	lock_sock(sk);
	EXPECT_EQ(sk_stream_wait_connect(sk, &zero), -EAGAIN);
	sk->skc_state = SK_ST_CLOSE;
	EXPECT_EQ(sk_stream_wait_connect(sk, &zero), -EPIPE);
	release_sock(sk);
}

TEST_F(stream_test, a_disconnect_during_a_connect_wait_fails_it)
{
	int rc = 99;
	sk->skc_state = SK_ST_SYN_SENT;
	struct task_struct *t = waiter([&] {
		long timeo = MAX_SCHEDULE_TIMEOUT;
		rc = sk_stream_wait_connect(sk, &timeo);
	});
	// The changed count is what makes the wait fail: the same wake-up with ESTABLISHED returns 0
	// in the test above.
	sk->sk_disconnects++;
	sk->skc_state = SK_ST_ESTABLISHED;
	sk->sk_state_change(sk);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(rc, -EPIPE) << "the connection was torn down and reused";
}

TEST_F(stream_test, memory_waits_time_out_with_no_space_set_and_wake_on_write_space)
{
	sk->sk_sndbuf = 4096;
	sk->sk_wmem_queued = 4096;
	long zero = 0;
	lock_sock(sk);
	EXPECT_EQ(sk_stream_wait_memory(sk, &zero), -EAGAIN);
	release_sock(sk);
	EXPECT_TRUE(test_bit(SOCK_NOSPACE, &s.sock.flags)) << "the next write-space event wakes pollers";

	int rc = 99;
	struct task_struct *t = waiter([&] {
		long timeo = MAX_SCHEDULE_TIMEOUT;
		rc = sk_stream_wait_memory(sk, &timeo);
	});
	ASSERT_FALSE(ktest_task_done(t));
	// Past the short sleep taken when there is room at entry: a full buffer is no room.
	ktest_busy_ns(500'000'000);
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(t)) << "queued memory equal to the send buffer leaves no room";
	// Waking needs free space of at least half the queued memory, halves rounded down. 3000 leaves
	// 1096 against 1500, and 2732 leaves 1364 against 1366, so both fall short.
	for (int queued : {3000, 2732}) {
		sk->sk_wmem_queued = queued;
		sk_stream_write_space(sk);
		EXPECT_TRUE(test_bit(SOCK_NOSPACE, &s.sock.flags))
			<< "free space below half the queued memory wakes nobody: " << queued;
		ktest_run_tasks();
		EXPECT_FALSE(ktest_task_done(t));
	}
	// 4096 - 2731 = 1365, exactly half of it.
	sk->sk_wmem_queued = 2731;
	sk_stream_write_space(sk);
	EXPECT_FALSE(test_bit(SOCK_NOSPACE, &s.sock.flags));
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(rc, 0);

	// There is room by now, 2731 queued against 4096, yet a sock shut down for sending still fails
	// the wait.
	sk->sk_shutdown = SK_SEND_SHUTDOWN;
	long timeo = 100;
	lock_sock(sk);
	EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EPIPE);
	release_sock(sk);
}

TEST_F(stream_test, killing_the_queues_purges_and_warns_about_a_write_queue_left)
{
	skb_queue_tail(&sk->sk_receive_queue, ksock_skb(10, 1));
	skb_queue_tail(&sk->sk_error_queue, ksock_skb(10, 2));
	struct sk_buff *left = ksock_skb(10, 3);
	skb_queue_tail(&sk->sk_write_queue, left);
	sk->sk_reserved_mem = 8192;
	KlogCapture log;
	sk_stream_kill_queues(sk);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
	EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
	EXPECT_EQ(sk->sk_reserved_mem, 0u);
	EXPECT_TRUE(log.contains("net/core/stream")) << "the write queue should have been empty";
	// The purge leaves the write queue alone, so this buffer is still linked and must be taken off
	// before it is freed.
	skb_unlink(left, &sk->sk_write_queue);
	kfree_skb(left);
}
