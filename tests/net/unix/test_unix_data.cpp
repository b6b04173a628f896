// AF_UNIX data: the stream's out-of-band byte, peeking, names, writers'
// credentials, descriptors and the pipe error; the buffers a stream send
// makes; datagrams and sequenced packets with their size and queue limits,
// truncation, end of file and the peers a datagram socket accepts.
#include "ktest.h"
#include "support/ktask.h"
#include "unix_env.h"
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/poll.h>
#include <zelvo/skbuff.h>
#include <zelvo/splice.h>
#include <uapi/poll.h>
#include <uapi/sockios.h>

namespace {

// Each test joins sockets by pair, by name or through a listener, writes on one end and checks the
// other's data, flags, control words and queue counters. Without explicit flags send and recv do
// not block, so an empty or full queue shows as -EAGAIN; calls meant to sleep pass flags 0 and run
// in a task of their own. The members a and b are replaced by each call of pair, and as a rule a
// writes and b reads. as_ids changes the writer's credentials for one scope.
struct unix_data : unix_test {
	struct socket *a = nullptr, *b = nullptr;

	void pair(int type)
	{
		a = make(type);
		b = make(type);
		ASSERT_EQ(a->ops->socketpair(a, b), 0);
	}
	// With no poll table the call only reports what is ready now and registers no wait.
	static __poll_t poll(struct socket *s) { return s->ops->poll(nullptr, s, nullptr); }
	// What a read of the descriptor gives, through the user range.
	static std::string sys_read_fd(int fd, size_t n)
	{
		struct file *f = fget((unsigned int)fd);
		loff_t pos = 0;
		ssize_t r = vfs_read(f, user(0x100), n, &pos);
		fput(f);
		// End of file comes back as "ERR 0", so it cannot be mistaken for data.
		return r > 0 ? get_user_bytes(0x100, (size_t)r) : "ERR " + std::to_string(r);
	}
};

// The current task with other real and effective ids for the life of the guard.
struct as_ids {
	const struct cred *old;
	struct cred *c;
	explicit as_ids(u32 id)
	{
		// The ids are set on a private copy before override_creds, because credentials in use must
		// not be changed.
		c = prepare_creds();
		c->uid = c->euid = c->fsuid = id;
		c->gid = c->egid = c->fsgid = id;
		old = override_creds(c);
	}
	~as_ids()
	{
		// The old credentials go back first; only then may the reference to the copy be dropped.
		revert_creds(old);
		put_cred(c);
	}
};

} // namespace

TEST_F(unix_data, the_out_of_band_byte)
{
	pair(SOCK_STREAM);
	// An empty send has no last byte to mark.
	EXPECT_EQ(send(a, "", MSG_OOB), -EOPNOTSUPP);

	// Only the last byte of an out-of-band send is urgent: "a" is ordinary data and "b" carries
	// the mark.
	ASSERT_EQ(send(a, "ab", MSG_OOB), 2);
	EXPECT_TRUE(poll(b) & EPOLLPRI);
	EXPECT_EQ(recv(b, 10).data, "a") << "a read stops at the mark";
	auto r = recv(b, 10, MSG_OOB);
	EXPECT_EQ(r.ret, 1);
	EXPECT_EQ(r.data, "b");
	EXPECT_TRUE(r.flags & MSG_OOB);
	EXPECT_FALSE(poll(b) & EPOLLPRI);
	EXPECT_EQ(recv(b, 10, MSG_OOB).ret, -EINVAL) << "nothing pending";
	EXPECT_EQ(recv(b, 10).ret, -EAGAIN) << "the read byte's marker goes first";

	// Only the last of two is out of band; the first reads as data.
	ASSERT_EQ(send(a, "x", MSG_OOB), 1);
	ASSERT_EQ(send(a, "y", MSG_OOB), 1);
	EXPECT_EQ(recv(b, 10, MSG_OOB).data, "y");
	EXPECT_EQ(recv(b, 10).data, "x");

	// A read that meets the byte before any data drops it.
	ASSERT_EQ(send(a, "z", MSG_OOB), 1);
	// The dropped byte was all there was, so the read finds no data and the out-of-band read after
	// it finds nothing pending.
	EXPECT_EQ(recv(b, 10).ret, -EAGAIN);
	EXPECT_EQ(recv(b, 10, MSG_OOB).ret, -EINVAL);

	// A byte read out of band leaves a marker: a non-blocking read removes it and finds nothing yet.
	ASSERT_EQ(send(a, "o", MSG_OOB), 1);
	ASSERT_EQ(send(a, "cd"), 2);
	EXPECT_EQ(recv(b, 10, MSG_OOB).data, "o");
	EXPECT_EQ(recv(b, 10).ret, -EAGAIN);
	EXPECT_EQ(recv(b, 10).data, "cd");
}

TEST_F(unix_data, the_out_of_band_byte_in_line)
{
	pair(SOCK_STREAM);
	// In line, the urgent byte stays in the stream: MSG_OOB reads are refused even while it is
	// queued, and ordinary reads deliver it.
	sock_set_flag(b->sk, SK_FLAG_URGINLINE);
	ASSERT_EQ(send(a, "ab", MSG_OOB), 2);
	int v = -1;
	put_user_bytes(0, std::string(4, '\0'));
	EXPECT_EQ(b->ops->ioctl(b, SIOCATMARK, (unsigned long)user(0)), 0);
	memcpy(&v, get_user_bytes(0, 4).data(), 4);
	EXPECT_EQ(v, 0) << "data before the mark";
	EXPECT_EQ(recv(b, 10, MSG_OOB).ret, -EINVAL);
	// The mark still ends a read, so "b" needs a read of its own. With "a" gone the mark is next,
	// and SIOCATMARK turns from 0 to 1.
	EXPECT_EQ(recv(b, 10).data, "a");
	EXPECT_EQ(b->ops->ioctl(b, SIOCATMARK, (unsigned long)user(0)), 0);
	memcpy(&v, get_user_bytes(0, 4).data(), 4);
	EXPECT_EQ(v, 1);
	EXPECT_EQ(recv(b, 10).data, "b");
}

TEST_F(unix_data, peeking_moves_the_offset_both_ways)
{
	pair(SOCK_STREAM);
	// Setting an offset of 0 switches the moving offset on; peeks then advance it and reads pull
	// it back.
	ASSERT_EQ(b->ops->set_peek_off(b->sk, 0), 0);
	ASSERT_EQ(send(a, "hel"), 3);
	ASSERT_EQ(send(a, "lo"), 2);
	EXPECT_EQ(recv(b, 2, MSG_PEEK | MSG_DONTWAIT).data, "he");
	// The offset is 2 after the first peek, so this one takes the last "l" of "hel" and the "l" of
	// "lo", leaving it at 4.
	EXPECT_EQ(recv(b, 2, MSG_PEEK | MSG_DONTWAIT).data, "ll") << "across buffers, from the offset";
	EXPECT_EQ(b->sk->sk_peek_off, 4);
	EXPECT_EQ(recv(b, 3).data, "hel");
	// Reading 3 bytes takes 4 down to 1; reading the last 2 would give -1 and stops at 0.
	EXPECT_EQ(b->sk->sk_peek_off, 1);
	EXPECT_EQ(recv(b, 10).data, "lo");
	EXPECT_EQ(b->sk->sk_peek_off, 0) << "never below 0";

	// Datagrams peek whole messages from the offset too.
	struct socket *d = make(SOCK_DGRAM), *e = make(SOCK_DGRAM);
	ASSERT_EQ(d->ops->socketpair(d, e), 0);
	ASSERT_EQ(e->ops->set_peek_off(e->sk, 0), 0);
	ASSERT_EQ(send(d, "one"), 3);
	ASSERT_EQ(send(d, "two"), 3);
	EXPECT_EQ(recv(e, 10, MSG_PEEK | MSG_DONTWAIT).data, "one");
	// The first peek moved the offset to 3, past the whole of "one". This one moves it to 6, and
	// reading "one" brings it back to 3.
	EXPECT_EQ(recv(e, 10, MSG_PEEK | MSG_DONTWAIT).data, "two");
	EXPECT_EQ(recv(e, 10).data, "one");
	EXPECT_EQ(e->sk->sk_peek_off, 3);
}

TEST_F(unix_data, names_and_credentials_of_writers)
{
	struct socket *l = make(SOCK_STREAM), *c = make(SOCK_STREAM);
	ASSERT_EQ(bind(l, "/s.sock"), 0);
	ASSERT_EQ(l->ops->listen(l, 1), 0);
	ASSERT_EQ(connect(c, "/s.sock"), 0);
	struct socket *srv = accept(l);
	ASSERT_EQ(send(c, "hi"), 2);
	EXPECT_EQ(recv(srv, 10, MSG_DONTWAIT, 0, true).name, name_of(c)) << "the sender's automatic name";
	ASSERT_EQ(send(srv, "yo"), 2);
	EXPECT_EQ(recv(c, 10, MSG_DONTWAIT, 0, true).name, name_of(srv));
	pair(SOCK_STREAM);
	ASSERT_EQ(send(a, "x"), 1);
	EXPECT_EQ(recv(b, 10, MSG_DONTWAIT, 0, true).name, "") << "an unbound sender: length 0";

	// With SO_PASSCRED one read never joins two writers' bytes.
	set_bit(SOCK_PASSCRED, &b->flags);
	ASSERT_EQ(send(a, "root"), 4);
	{
		// The guard ends with the block, so "!" is written with the first ids again. Its neighbour
		// "user" differs on one side only, which is enough to keep them apart.
		as_ids other(1000);
		ASSERT_EQ(send(a, "user"), 4);
	}
	ASSERT_EQ(send(a, "!"), 1);
	// There is room for 20 bytes and 9 are queued, yet the read stops at 4, where the credentials
	// change. The control words are pid, uid and gid; the pid is the same for both writers, only
	// the ids differ.
	auto r1 = recv(b, 20, MSG_DONTWAIT, 64);
	EXPECT_EQ(r1.data, "root");
	EXPECT_EQ(cmsg_words(r1.ctl, SCM_CREDENTIALS), (std::vector<u32>{(u32)task_tgid_vnr(current), 0, 0}));
	auto r2 = recv(b, 20, MSG_DONTWAIT, 64);
	EXPECT_EQ(r2.data, "user");
	EXPECT_EQ(cmsg_words(r2.ctl, SCM_CREDENTIALS), (std::vector<u32>{(u32)task_tgid_vnr(current), 1000, 1000}));
	EXPECT_EQ(recv(b, 20, MSG_DONTWAIT, 64).data, "!");
}

TEST_F(unix_data, descriptors_arrive_with_their_own_read)
{
	pair(SOCK_STREAM);
	struct socket *passed = make(SOCK_DGRAM);
	int fd = install(passed);
	std::vector<u8> ctl;
	cmsg(ctl, SCM_RIGHTS, {(u32)fd});
	ASSERT_EQ(send(a, "1"), 1);
	ASSERT_EQ(send(a, "2", MSG_DONTWAIT, "", &ctl), 1);
	ASSERT_EQ(send(a, "3"), 1);
	// nr_fds counts descriptors waiting on the receiver's queue; unix_tot_inflight is 1 as well
	// because the passed file is itself an AF_UNIX socket.
	EXPECT_EQ(atomic_read(&unix_sk(b->sk)->scm_stat.nr_fds), 1);
	EXPECT_EQ(unix_tot_inflight, 1u);

	// "1" has no descriptors and joins "2", but the read ends there, so the control data cannot be
	// taken to belong to "3".
	auto r = recv(b, 10, MSG_DONTWAIT, 64);
	EXPECT_EQ(r.data, "12") << "the buffer with descriptors ends the read";
	std::vector<u32> got = cmsg_words(r.ctl, SCM_RIGHTS);
	ASSERT_EQ(got.size(), 1u);
	// The receiver gets a new descriptor number, so the test compares the socket behind it and not
	// the number.
	struct file *f = fget(got[0]);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(sock_from_file(f), passed);
	fput(f);
	EXPECT_EQ(unix_tot_inflight, 0u);
	EXPECT_EQ(atomic_read(&unix_sk(b->sk)->scm_stat.nr_fds), 0);
	auto r3 = recv(b, 10, MSG_DONTWAIT, 64);
	EXPECT_EQ(r3.data, "3");
	EXPECT_TRUE(cmsg_words(r3.ctl, SCM_RIGHTS).empty());
}

TEST_F(unix_data, a_peek_copies_the_descriptors_a_read_then_takes)
{
	pair(SOCK_DGRAM);
	auto [rd, wr] = make_pipe();
	std::vector<u8> ctl;
	cmsg(ctl, SCM_RIGHTS, {(u32)rd});
	ASSERT_EQ(send(a, "p", MSG_DONTWAIT, "", &ctl), 1);
	struct file *pipe_file = fget((unsigned int)rd);
	// The base count already includes the queued buffer's reference and the one fget just took.
	long base = atomic_long_read(&pipe_file->f_count);

	auto peeked = recv(b, 4, MSG_PEEK | MSG_DONTWAIT, 64);
	std::vector<u32> p = cmsg_words(peeked.ctl, SCM_RIGHTS);
	ASSERT_EQ(p.size(), 1u);
	EXPECT_EQ(atomic_long_read(&pipe_file->f_count), base + 1) << "the peek installed a copy";
	EXPECT_EQ(atomic_read(&unix_sk(b->sk)->scm_stat.nr_fds), 1) << "still queued";
	// The copy made by the peek is closed, so that only the queued reference is left to account
	// for.
	close_fd(p[0]);
	auto taken = recv(b, 4, MSG_DONTWAIT, 64);
	EXPECT_EQ(taken.data, "p");
	std::vector<u32> t = cmsg_words(taken.ctl, SCM_RIGHTS);
	ASSERT_EQ(t.size(), 1u);
	EXPECT_EQ(atomic_read(&unix_sk(b->sk)->scm_stat.nr_fds), 0);
	close_fd(t[0]);
	settle();
	// The read moved the buffer's reference to a new descriptor, and closing that one leaves one
	// less than base.
	EXPECT_EQ(atomic_long_read(&pipe_file->f_count), base - 1) << "the queued buffer's reference went with it";
	fput(pipe_file);

	// No room for the descriptors: they are closed and the cut is marked.
	ASSERT_EQ(send(a, "q", MSG_DONTWAIT, "", &ctl), 1);
	auto cut = recv(b, 4, MSG_DONTWAIT, 0);
	EXPECT_EQ(cut.data, "q");
	EXPECT_TRUE(cut.flags & MSG_CTRUNC);
}

TEST_F(unix_data, a_blocking_read_waits_for_data_or_the_end)
{
	pair(SOCK_STREAM);
	received got[2];
	for (int i = 0; i < 2; i++) {
		// i is captured by value, so the task keeps its own slot of got whatever the loop does.
		// Flags 0 make the read sleep.
		struct task_struct *t = ktest_task_create("reader", [&, i] { got[i] = recv(b, 8, 0); });
		// Still not done after its few turns, the reader must be asleep; only then does the send
		// or the close prove that it wakes it.
		EXPECT_FALSE(ktest_run_until_done(t, 5)) << "nothing to read yet";
		if (i == 0)
			ASSERT_EQ(send(a, "late"), 4);
		else
			close(a);
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
	EXPECT_EQ(got[0].data, "late");
	EXPECT_EQ(got[1].ret, 0) << "the peer's close ends the wait with end of file";
}

TEST_F(unix_data, writing_to_a_closed_peer)
{
	pair(SOCK_STREAM);
	close(b);
	// Signals left pending would make sigpipe() true regardless of the send under test. The second
	// flush does the same for the MSG_NOSIGNAL case.
	flush_signals(current);
	EXPECT_EQ(send(a, "x"), -EPIPE);
	EXPECT_TRUE(sigpipe());
	flush_signals(current);
	EXPECT_EQ(send(a, "x", MSG_DONTWAIT | MSG_NOSIGNAL), -EPIPE);
	EXPECT_FALSE(sigpipe());
	EXPECT_EQ(recv(a, 10).ret, 0) << "nothing was left unread: end of file, no reset";
}

TEST_F(unix_data, stream_buffers_and_splice)
{
	pair(SOCK_STREAM);
	std::string big(80000, '\0');
	// The i / 251 term shifts the pattern as it goes, so it does not simply repeat every 256 bytes
	// and chunks put back in the wrong order show.
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (char)(i * 7 + i / 251);
	ASSERT_EQ(send(a, big), 80000);
	std::vector<unsigned int> lens;
	// The queue is a ring whose head stands in for a buffer, so the walk ends when it comes back
	// to the head.
	for (struct sk_buff *skb = b->sk->sk_receive_queue.next; skb != (struct sk_buff *)&b->sk->sk_receive_queue;
	     skb = skb->next) {
		lens.push_back(skb->len);
		EXPECT_LE(skb_headlen(skb), 3840u) << "the rest goes in page fragments";
	}
	// 36608 + 36608 + 6784 = 80000: two full buffers and the rest.
	EXPECT_EQ(lens, (std::vector<unsigned int>{36608, 36608, 6784}));
	int inq = -1;
	put_user_bytes(0, std::string(4, '\0'));
	EXPECT_EQ(a->ops->ioctl(a, 0x40047473, (unsigned long)user(0)), 0);
	memcpy(&inq, get_user_bytes(0, 4).data(), 4);
	// Only a lower bound is checked, as send memory is accounted with the buffers' overhead.
	EXPECT_GE(inq, 80000) << "SIOCOUTQ counts what the peer has not read";
	std::string back;
	// Reads of 50000 and 30000 bytes cross the buffer borders; the next one finds the queue empty,
	// returns -EAGAIN and ends the loop.
	for (received r; (r = recv(b, 50000)).ret > 0;)
		back += r.data;
	// Compared as a bool so that a failure does not print 80000 bytes twice.
	EXPECT_TRUE(back == big) << "the bytes come back in order";

	// Splicing hands the unread bytes to a pipe, from where a read has reached.
	auto [rd, wr] = make_pipe();
	ASSERT_EQ(send(a, "hello world"), 11);
	// Leaves a partly read buffer, so the splice has to start at its seventh byte: 11 - 6 = 5
	// bytes.
	EXPECT_EQ(recv(b, 6).data, "hello ");
	loff_t pos = 0;
	EXPECT_EQ(b->ops->splice_read(b, &pos, pipe_of(wr), 64, SPLICE_F_NONBLOCK), 5);
	EXPECT_EQ(b->ops->splice_read(b, &pos, pipe_of(wr), 64, SPLICE_F_NONBLOCK), -EAGAIN);
	put_user_bytes(0, std::string(8, '\0'));
	EXPECT_EQ(sys_read_fd(rd, 8), "world");
	pos = 1;
	// A socket has no file position, so any offset but 0 is refused.
	EXPECT_EQ(b->ops->splice_read(b, &pos, pipe_of(wr), 10, 0), -ESPIPE);
}

TEST_F(unix_data, datagram_size_limit)
{
	pair(SOCK_DGRAM);
	a->sk->sk_sndbuf = 20000;
	std::string msg(19968, 'd');
	// One odd byte among equal ones shows whether the parts were put back in place.
	msg[16200] = 'x';
	EXPECT_EQ(send(a, msg), 19968) << "send buffer - 32";
	// 20000 - 32 = 19968 is the longest that goes; 19969 bytes are refused whole, not cut.
	EXPECT_EQ(send(a, msg + "!"), -EMSGSIZE);
	auto r = recv(b, 20000);
	EXPECT_EQ(r.ret, 19968);
	EXPECT_TRUE(r.data == msg) << "linear part and fragments read back";
	EXPECT_EQ(send(a, "1", MSG_OOB), -EOPNOTSUPP);
}

TEST_F(unix_data, the_receive_queue_limit)
{
	struct socket *r = make(SOCK_DGRAM), *s = make(SOCK_DGRAM);
	ASSERT_EQ(bind(r, "/r.sock"), 0);
	ASSERT_EQ(connect(s, "/r.sock"), 0);
	// With 10 queued, 10 > 10 is false and the eleventh is accepted; with 11 queued the twelfth is
	// refused.
	for (int i = 0; i < 11; i++)
		ASSERT_EQ(send(s, "m"), 1) << "the eleventh still goes: the queue must exceed 10";
	EXPECT_EQ(send(s, "m"), -EAGAIN);
	EXPECT_FALSE(poll(s) & EPOLLOUT);
	// One read brings the queue from 11 to 10, no longer over the limit, so the sender becomes
	// writable.
	EXPECT_EQ(recv(r, 1).ret, 1);
	EXPECT_TRUE(poll(s) & EPOLLOUT) << "room again";
	// Fills the queue to 11 again, so that the blocking sender below really has to sleep.
	ASSERT_EQ(send(s, "m"), 1);

	// A blocking sender sleeps until the receiver reads.
	int result = 0;
	struct task_struct *t = ktest_task_create("sender", [&] { result = send(s, "late", 0); });
	EXPECT_FALSE(ktest_run_until_done(t, 5));
	EXPECT_EQ(recv(r, 1).ret, 1);
	EXPECT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(result, 4);

	// To itself, or to a peer connected back, the limit does not apply.
	struct socket *self = make(SOCK_DGRAM);
	ASSERT_EQ(bind(self, "/self.sock"), 0);
	// Twelve sends are one more than the limit let through above.
	for (int i = 0; i < 12; i++)
		ASSERT_EQ(send(self, "m", MSG_DONTWAIT, "/self.sock"), 1);
	pair(SOCK_DGRAM);
	for (int i = 0; i < 12; i++)
		ASSERT_EQ(send(a, "m"), 1);
	int inq = -1;
	put_user_bytes(0, std::string(4, '\0'));
	// 12 datagrams of one byte and one of 20 are queued, 32 bytes in all, so an answer of 1 can
	// only be the first datagram's length.
	ASSERT_EQ(send(a, std::string(20, 'q')), 20);
	EXPECT_EQ(b->ops->ioctl(b, 0x4004667F, (unsigned long)user(0)), 0);
	memcpy(&inq, get_user_bytes(0, 4).data(), 4);
	EXPECT_EQ(inq, 1) << "the first datagram's length";
}

TEST_F(unix_data, truncation_and_end_of_file)
{
	pair(SOCK_DGRAM);
	ASSERT_EQ(send(a, "0123456789"), 10);
	ASSERT_EQ(send(a, "0123456789"), 10);
	// The six bytes that did not fit are discarded with the datagram, and MSG_TRUNC in the
	// returned flags reports it.
	auto r = recv(b, 4);
	EXPECT_EQ(r.ret, 4);
	EXPECT_EQ(r.data, "0123");
	EXPECT_TRUE(r.flags & MSG_TRUNC);
	// Passed in as a flag, MSG_TRUNC makes the return value the datagram's real length, 10, though
	// the buffer holds only 4.
	EXPECT_EQ(recv(b, 4, MSG_DONTWAIT | MSG_TRUNC).ret, 10) << "the whole length asked for";
	EXPECT_EQ(recv(b, 4).ret, -EAGAIN);
	ASSERT_EQ(send(a, "0123456789"), 10);
	r = recv(b, 10);
	EXPECT_EQ(r.ret, 10);
	EXPECT_FALSE(r.flags & MSG_TRUNC) << "a buffer of exactly the datagram's length";

	struct socket *p = make(SOCK_SEQPACKET), *q = make(SOCK_SEQPACKET);
	ASSERT_EQ(p->ops->socketpair(p, q), 0);
	ASSERT_EQ(send(p, "ab"), 2);
	ASSERT_EQ(send(p, "cd"), 2);
	EXPECT_EQ(recv(q, 10).data, "ab") << "message boundaries stay";
	EXPECT_EQ(recv(q, 10).ret, 2);
	EXPECT_EQ(recv(q, 10).ret, -EAGAIN);
	ASSERT_EQ(p->ops->shutdown(p, SHUT_WR), 0);
	// The queue is as empty as for the -EAGAIN just before; the writer's shutdown is what turns
	// the answer into 0.
	EXPECT_EQ(recv(q, 10).ret, 0) << "end of file";
	struct socket *lone = make(SOCK_SEQPACKET);
	EXPECT_EQ(send(lone, "x"), -ENOTCONN);
	EXPECT_EQ(recv(lone, 1).ret, -ENOTCONN);
}

TEST_F(unix_data, datagram_peers)
{
	struct socket *sa = make(SOCK_DGRAM), *sb = make(SOCK_DGRAM), *sc = make(SOCK_DGRAM);
	ASSERT_EQ(bind(sa, "/a.sock"), 0);
	ASSERT_EQ(bind(sb, "/b.sock"), 0);
	struct sockaddr_un none = {};
	// The zeroed address is AF_UNSPEC, and its length of 2 covers the family field alone: the form
	// of connect that dissolves a connection.
	EXPECT_EQ(sc->ops->connect(sc, (struct sockaddr *)&none, 2, 0), 0) << "disconnecting an unconnected socket";
	EXPECT_EQ(sc->sk->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(send(sc, "x"), -ENOTCONN);

	// Connecting sa also limits who may send to it: sc is refused below, while sb passes without
	// being connected itself.
	ASSERT_EQ(connect(sa, "/b.sock"), 0);
	EXPECT_EQ(send(sc, "x", MSG_DONTWAIT, "/a.sock"), -EPERM) << "A takes only from B";
	EXPECT_EQ(send(sb, "x", MSG_DONTWAIT, "/a.sock"), 1);
	auto r = recv(sa, 10, MSG_DONTWAIT, 0, true);
	EXPECT_EQ(r.data, "x");
	// The name includes the terminating zero: 7 characters and the zero make 8, which is why the
	// length is given explicitly.
	EXPECT_EQ(r.name, fam(std::string("/b.sock\0", 8)));

	// A dead peer: refused once, then not connected.
	close(sb);
	// The failed send also drops the dead peer and puts the state back to closed, so the next one
	// fails for want of a peer.
	EXPECT_EQ(send(sa, "y"), -ECONNREFUSED);
	EXPECT_EQ(sa->sk->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(send(sa, "y"), -ENOTCONN);
}
