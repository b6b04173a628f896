// The in-flight collector: cycles of sockets held only by their own queued
// descriptors are freed by the next run and nothing else is; descriptors
// of other files never enter the graph; the per-user limit on files in
// flight.
#include "ktest.h"
#include "support/kcred.h"
#include "unix_env.h"
#include <zelvo/capability.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/user.h>

namespace {

// Each test installs descriptors for its sockets, queues them on receive queues through pass,
// drops the table's own references with close_now, and then runs collect. The verdict is read from
// counters: unix_nr_socks for socks still alive, unix_tot_inflight for queued AF_UNIX files, and
// the user's unix_inflight for queued files of whatever kind. A descriptor has to be queued before
// it is closed, because from then on the queued buffer is what keeps its file alive.
struct unix_gc : unix_test {
	// Sends data with the descriptors as SCM_RIGHTS.
	static int pass(struct socket *from, const std::vector<int> &fds, const std::string &to = "")
	{
		// The control bytes are passed by address, so the vector has to live until send returns.
		// All of fds goes into one SCM_RIGHTS message: {rd, wr} becomes two words. The data is the
		// single byte "f", so success is a return of 1 and failure a negative errno.
		std::vector<u8> ctl;
		std::vector<u32> words(fds.begin(), fds.end());
		cmsg(ctl, SCM_RIGHTS, words);
		return send(from, "f", MSG_DONTWAIT, to, &ctl);
	}
	static void close_now(int fd)
	{
		close_fd((unsigned int)fd);
		// Releasing a file can finish after close has returned; the counters are read only once
		// that work has run.
		settle();
	}
};

} // namespace

TEST_F(unix_gc, a_pair_holding_each_other_is_freed_by_the_next_run)
{
	struct socket *a = make(SOCK_STREAM), *b = make(SOCK_STREAM);
	ASSERT_EQ(a->ops->socketpair(a, b), 0);
	int fa = install(a), fb = install(b);
	// A send lands on the peer's queue, so b's queue now holds a's file and the next line puts b's
	// file on a's queue. That closes the cycle.
	ASSERT_EQ(pass(a, {fa}), 1);
	ASSERT_EQ(pass(b, {fb}), 1);
	EXPECT_EQ(unix_tot_inflight, 2u);
	EXPECT_EQ(current_user()->unix_inflight, 2ul);
	close_now(fa);
	close_now(fb);
	EXPECT_EQ(atomic_read(&unix_nr_socks), 2) << "each file is still held by a queued buffer";

	collect();
	EXPECT_EQ(atomic_read(&unix_nr_socks), 0) << "the run freed both buffers and with them both sockets";
	EXPECT_EQ(unix_tot_inflight, 0u);
	EXPECT_EQ(current_user()->unix_inflight, 0ul);
}

TEST_F(unix_gc, a_socket_holding_its_own_descriptor)
{
	struct socket *s = make(SOCK_DGRAM);
	ASSERT_EQ(bind(s, "/self.sock"), 0);
	int fd = install(s);
	// Addressed to its own name, the datagram lands on the sender's own queue: a cycle of one
	// socket.
	ASSERT_EQ(pass(s, {fd}, "/self.sock"), 1);
	close_now(fd);
	EXPECT_EQ(atomic_read(&unix_nr_socks), 1);
	collect();
	EXPECT_EQ(atomic_read(&unix_nr_socks), 0);
}

TEST_F(unix_gc, a_descriptor_open_elsewhere_is_never_collected)
{
	struct socket *a = make(SOCK_STREAM), *b = make(SOCK_STREAM);
	ASSERT_EQ(a->ops->socketpair(a, b), 0);
	int fa = install(a), fb = install(b);
	ASSERT_EQ(pass(a, {fa}), 1);
	ASSERT_EQ(pass(b, {fb}), 1);
	close_now(fb);
	collect();
	// The second run shows that the verdict is stable: a cycle spared once is not taken by a later
	// run while fa stays open.
	collect();
	EXPECT_EQ(atomic_read(&unix_nr_socks), 2) << "a is still open, and b is reachable through a's queue";
	EXPECT_EQ(skb_queue_len(&a->sk->sk_receive_queue), 1u);
	EXPECT_EQ(skb_queue_len(&b->sk->sk_receive_queue), 1u);
	// Once the last outside descriptor goes, the same cycle is garbage.
	close_now(fa);
	collect();
	EXPECT_EQ(atomic_read(&unix_nr_socks), 0);
}

TEST_F(unix_gc, a_listener_whose_pending_connection_carries_it)
{
	struct socket *l = make(SOCK_STREAM), *c = make(SOCK_STREAM);
	ASSERT_EQ(bind(l, "/l.sock"), 0);
	ASSERT_EQ(l->ops->listen(l, 4), 0);
	ASSERT_EQ(connect(c, "/l.sock"), 0);
	int fl = install(l);
	ASSERT_EQ(pass(c, {fl}), 1) << "queued to the embryo, reachable only through the listener";
	close_now(fl);
	// The three are the listener, the client and the embryo that connect made for the connection
	// nobody has accepted.
	EXPECT_EQ(atomic_read(&unix_nr_socks), 3);
	collect();
	// The client was never installed or closed, so the test still holds it and can read the error
	// left by the listener's end. Only the listener leaves the count: 3 - 1 = 2.
	EXPECT_EQ(sock_error(c->sk), -ECONNRESET) << "the listener went with its pending connection";
	EXPECT_EQ(atomic_read(&unix_nr_socks), 2) << "the client and the embryo it still holds";
}

TEST_F(unix_gc, other_files_stay_out_of_the_graph)
{
	struct socket *a = make(SOCK_STREAM), *b = make(SOCK_STREAM);
	ASSERT_EQ(a->ops->socketpair(a, b), 0);
	auto [rd, wr] = make_pipe();
	ASSERT_EQ(pass(a, {rd, wr}), 1);
	EXPECT_EQ(unix_tot_inflight, 0u);
	EXPECT_EQ(current_user()->unix_inflight, 2ul) << "every passed file counts for its user";
	// Pipe ends cannot hold sockets in a queue, so passing them gives neither end a vertex.
	EXPECT_EQ(unix_sk(a->sk)->vertex, nullptr);
	EXPECT_EQ(unix_sk(b->sk)->vertex, nullptr);
	collect();
	EXPECT_EQ(skb_queue_len(&b->sk->sk_receive_queue), 1u) << "the run had nothing to do";
	EXPECT_EQ(atomic_read(&unix_sk(b->sk)->scm_stat.nr_fds), 2);
	close(b);
	EXPECT_EQ(current_user()->unix_inflight, 0ul) << "released with the queue";
}

TEST_F(unix_gc, files_in_flight_are_limited_per_user)
{
	struct socket *a = make(SOCK_DGRAM), *b = make(SOCK_DGRAM);
	ASSERT_EQ(a->ops->socketpair(a, b), 0);
	auto [rd, wr] = make_pipe();
	struct rlimit saved = current->signal->limits[RLIMIT_NOFILE];
	// With nothing in flight yet, two files pass a limit of 1 and leave the count at 2.
	current->signal->limits[RLIMIT_NOFILE].rlim_cur = 1;
	ASSERT_EQ(pass(a, {rd, wr}), 1) << "the limit is checked against what is already in flight";
	current->signal->limits[RLIMIT_NOFILE].rlim_cur = 2;
	{
		as_user plain(0, 0, 0);
		// 2 in flight is not over the limit of 2, so this goes and makes it 3; the next send finds
		// 3 > 2 and is refused without being counted.
		EXPECT_EQ(pass(a, {rd}), 1) << "as many in flight as the limit is not over it";
		EXPECT_EQ(pass(a, {rd}), -ETOOMANYREFS);
	}
	{
		as_user admin(0, 0, cap(CAP_SYS_ADMIN));
		EXPECT_EQ(pass(a, {rd}), 1);
	}
	{
		as_user resource(0, 0, cap(CAP_SYS_RESOURCE));
		EXPECT_EQ(pass(a, {rd}), 1);
	}
	current->signal->limits[RLIMIT_NOFILE] = saved;
	// 2 from the first send, then 1 each from the plain, admin and resource senders: 5. Either
	// capability alone lifts the limit.
	EXPECT_EQ(current_user()->unix_inflight, 5ul);
}
