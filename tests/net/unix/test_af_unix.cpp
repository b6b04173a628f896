// AF_UNIX sockets on a tmpfs root with the real socket file system:
// creation by type and protocol, path, abstract and automatic names,
// connect with its refusals and the listener's queue limit, accept, pairs
// and peer credentials, shutdown, the resets a release sends, the ioctls,
// /proc/net/unix, fdinfo and max_dgram_qlen.
#include <set>

#include "ktest.h"
#include "support/kcred.h"
#include "support/ktask.h"
#include "unix_env.h"
#include <zelvo/fdtable.h>
#include <zelvo/namei.h>
#include <zelvo/seq_file.h>
#include <zelvo/user_namespace.h>
#include <uapi/fcntl.h>
#include <uapi/sockios.h>

namespace {

constexpr unsigned int SIOCOUTQ = 0x40047473, SIOCINQ = 0x4004667F, SIOCUNIXFILE = 0x89E0;

// Adds helpers for ioctls, listeners, /proc/net and fdinfo to the shared unix_test fixture. They
// call the socket's ops directly or go through the simulated user range, and give back plain ints
// and strings for the tests to compare.
struct af_unix : unix_test {
	// An ioctl's answer through the simulated user range: the result, and the int stored.
	int ioctl(struct socket *s, unsigned int cmd, int *value = nullptr)
	{
		// The word is zeroed first, so an ioctl that stores nothing reads as 0 and not as the
		// answer of the call before it.
		put_user_bytes(0, std::string(4, '\0'));
		int r = s->ops->ioctl(s, cmd, (unsigned long)user(0));
		if (value) {
			std::string v = get_user_bytes(0, 4);
			memcpy(value, v.data(), 4);
		}
		return r;
	}
	struct socket *listener(const std::string &name, int backlog = 4, int type = SOCK_STREAM)
	{
		struct socket *l = make(type);
		// These are EXPECT checks because gtest's ASSERT macros return without a value and cannot
		// be used in a function that returns one.
		EXPECT_EQ(bind(l, name), 0);
		EXPECT_EQ(l->ops->listen(l, backlog), 0);
		return l;
	}
	// /proc/net is the reading task's: read it from a task that has a pid, chunk bytes a read.
	std::string read_proc_net(const char *name, size_t chunk = 512)
	{
		std::string text, path = std::string("net/") + name;
		// The lambda works on text and path by reference, so the task has to finish before this
		// function returns. A failed open is turned into text such as "ERR -2", which the caller's
		// comparison then shows.
		struct task_struct *t = ktest_task_create("reader", [&] {
			struct file *f = proc_test_open(proc, path.c_str(), O_RDONLY);
			if (IS_ERR(f)) {
				text = "ERR " + std::to_string(PTR_ERR(f));
				return;
			}
			loff_t pos = 0;
			ssize_t n;
			// Through the user range: the table is a sequence file.
			while ((n = vfs_read(f, user(0x1000), chunk, &pos)) > 0)
				text += get_user_bytes(0x1000, (size_t)n);
			proc_test_close(f);
		});
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		return text;
	}
	static std::string fdinfo(struct socket *s)
	{
		char buf[128];
		// Just the buffer and its size are filled in, which is enough for a short print. The
		// string is built from count, so it does not depend on a closing NUL.
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		s->ops->show_fdinfo(&m, s);
		return std::string(buf, m.count);
	}
};

} // namespace

TEST_F(af_unix, creation_by_type_and_protocol)
{
	struct {
		int type, protocol, err, becomes;
	} cases[] = {
		{SOCK_STREAM, 0, 0, SOCK_STREAM},   {SOCK_DGRAM, 1, 0, SOCK_DGRAM},
		{SOCK_RAW, 0, 0, SOCK_DGRAM},	    {SOCK_SEQPACKET, 0, 0, SOCK_SEQPACKET},
		{SOCK_STREAM, 2, -EPROTONOSUPPORT}, {4, 0, -ESOCKTNOSUPPORT},
	};
	for (auto &c : cases) {
		int err;
		struct socket *s = make(c.type, c.protocol, &err);
		EXPECT_EQ(err, c.err) << "type " << c.type << " protocol " << c.protocol;
		// The refused rows leave becomes at zero; it is not looked at, because no socket comes
		// back for them.
		if (!s)
			continue;
		EXPECT_EQ(s->type, c.becomes);
		EXPECT_EQ(s->sk->sk_type, c.becomes);
		EXPECT_EQ(s->state, SS_UNCONNECTED);
		EXPECT_EQ(s->sk->skc_state, SK_ST_CLOSE);
		EXPECT_EQ(s->sk->sk_max_ack_backlog, 10u);
	}
	// Four of the six rows succeed, and the two refused ones must not leave a sock in the count.
	EXPECT_EQ(atomic_read(&unix_nr_socks), 4);
}

TEST_F(af_unix, automatic_names_and_the_family_only_bind)
{
	struct socket *s = make(SOCK_DGRAM);
	EXPECT_EQ(name_of(s), fam("")) << "unbound: length 2 and AF_UNIX";

	struct sockaddr_un sun;
	addr("", &sun);
	// A length of 2 covers the family alone, which asks for an automatic name. The result is 8
	// bytes: 2 of family, the leading NUL of an abstract name and 5 hex digits.
	ASSERT_EQ(s->ops->bind(s, (struct sockaddr *)&sun, 2), 0);
	std::string name = name_of(s);
	ASSERT_EQ(name.size(), 8u);
	EXPECT_EQ(name[2], '\0');
	for (int i = 3; i < 8; i++)
		EXPECT_NE(std::string("0123456789abcdef").find(name[i]), std::string::npos) << "lower-case hex digits";

	EXPECT_EQ(s->ops->bind(s, (struct sockaddr *)&sun, 2), 0) << "a bound socket keeps its name";
	EXPECT_EQ(name_of(s), name);
	// The family is checked even for a socket that is already bound and would otherwise just keep
	// its name.
	addr("", &sun, AF_INET);
	EXPECT_EQ(s->ops->bind(s, (struct sockaddr *)&sun, 2), -EINVAL);

	// Another socket of the type draws another name.
	struct socket *t = make(SOCK_DGRAM);
	addr("", &sun);
	ASSERT_EQ(t->ops->bind(t, (struct sockaddr *)&sun, 2), 0);
	EXPECT_NE(name_of(t), name);
}

TEST_F(af_unix, address_lengths_and_families)
{
	struct socket *s = make(SOCK_STREAM);
	// The larger storage type keeps the overlong lengths below within real memory. The longest
	// valid address is 2 bytes of family and 108 of path, so 111 is the first length too many.
	struct sockaddr_storage ss = {};
	auto *sun = (struct sockaddr_un *)&ss;
	sun->sun_family = AF_UNIX;
	memset(sun->sun_path, 'a', sizeof(sun->sun_path));
	for (int len : {0, 1, 111, 128})
		EXPECT_EQ(s->ops->bind(s, (struct sockaddr *)sun, len), -EINVAL) << len;
	sun->sun_family = AF_INET;
	EXPECT_EQ(s->ops->bind(s, (struct sockaddr *)sun, 10), -EINVAL);
	sun->sun_family = AF_UNIX;
	EXPECT_EQ(name_of(s).size(), 2u) << "failed binds leave it unbound";

	// A full 108-byte path has no room for its NUL in the caller's record: the copy gives it one,
	// and the stored name is one byte longer than the record.
	sun->sun_path[0] = '/';
	ASSERT_EQ(s->ops->bind(s, (struct sockaddr *)sun, 110), 0);
	// The name is 2 + 108 + 1 = 111 bytes, one more than the longest length a caller may pass in.
	EXPECT_EQ(name_of(s), fam(std::string((const char *)sun->sun_path, 108) + std::string(1, '\0')));
}

TEST_F(af_unix, path_binds)
{
	struct socket *a = make(SOCK_STREAM), *b = make(SOCK_STREAM);
	ASSERT_EQ(bind(a, "/a.sock"), 0);
	// Seven characters, the NUL and the two-byte family make 10, which is strlen + 3.
	EXPECT_EQ(name_of(a), fam(std::string("/a.sock\0", 8))) << "stored length is strlen + 3";
	EXPECT_EQ(lookup("/a.sock"), 0);

	EXPECT_EQ(bind(b, "/a.sock"), -EADDRINUSE) << "over an existing file";
	EXPECT_EQ(bind(a, "/second.sock"), -EINVAL) << "already bound";
	EXPECT_EQ(lookup("/second.sock"), -ENOENT) << "the node the failed bind made is gone";
	EXPECT_EQ(bind(b, "/missing/dir.sock"), -ENOENT);

	// Bytes after the first NUL are not part of a path name.
	ASSERT_EQ(bind(b, std::string("/b.sock\0junk", 12)), 0);
	EXPECT_EQ(name_of(b), fam(std::string("/b.sock\0", 8)));

	// The node stays when the socket goes; a new bind on the name is refused.
	close(a);
	EXPECT_EQ(lookup("/a.sock"), 0);
	struct socket *c = make(SOCK_STREAM);
	EXPECT_EQ(bind(c, "/a.sock"), -EADDRINUSE);
	EXPECT_EQ(connect(c, "/a.sock"), -ECONNREFUSED) << "a node without a socket";
}

TEST_F(af_unix, abstract_binds)
{
	// The explicit length is needed because a string built from the literal alone would end at its
	// leading NUL and be empty.
	const std::string n("\0zel\0vo", 7);
	struct socket *s1 = make(SOCK_STREAM), *s2 = make(SOCK_STREAM), *d = make(SOCK_DGRAM);
	ASSERT_EQ(bind(s1, n), 0);
	EXPECT_EQ(name_of(s1), fam(n)) << "embedded NULs are part of the name";
	EXPECT_EQ(bind(s2, n), -EADDRINUSE);
	EXPECT_EQ(bind(d, n), 0) << "another type has its own names";
	EXPECT_EQ(bind(s2, std::string("\0zel", 4)), 0) << "a prefix is another name";
	EXPECT_EQ(bind(s2, std::string("\0other", 6)), -EINVAL) << "already bound";
	// An abstract name goes with its socket, unlike the node of a path name, so s3 can take it at
	// once.
	close(s1);
	struct socket *s3 = make(SOCK_STREAM);
	EXPECT_EQ(bind(s3, n), 0) << "released names are free again";
}

TEST_F(af_unix, connect_refusals)
{
	struct socket *dgram = make(SOCK_DGRAM), *idle = make(SOCK_STREAM);
	ASSERT_EQ(bind(dgram, "/d.sock"), 0);
	ASSERT_EQ(bind(idle, "/idle.sock"), 0);
	listener("/l.sock");
	struct socket *client = make(SOCK_STREAM);
	struct sockaddr_un sun;
	addr("/l.sock", &sun);

	struct {
		const char *name;
		int err;
	} cases[] = {
		{"/d.sock", -EPROTOTYPE},
		{"/idle.sock", -ECONNREFUSED},
		{"/none.sock", -ENOENT},
		{"\0none", -ECONNREFUSED},
	};
	for (auto &c : cases)
		EXPECT_EQ(connect(client, std::string(c.name, c.name[0] ? strlen(c.name) : 5)), c.err) << c.name;
	// Naming just the family means an automatic name in a bind, but a connect has nothing to look
	// up and refuses it.
	EXPECT_EQ(client->ops->connect(client, (struct sockaddr *)&sun, 2, O_NONBLOCK), -EINVAL);
	EXPECT_EQ(client->sk->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(name_of(client).size(), 8u) << "the automatic bind of a failed connect stays";

	// Without write permission on the node, its permission error.
	{
		// The node was made by the privileged test, and user 1000 may not write to it. The
		// identity ends with the block, so the same connect succeeds right after it.
		as_user other(1000, 1000, 0);
		EXPECT_EQ(connect(client, "/l.sock"), -EACCES);
	}
	EXPECT_EQ(connect(client, "/l.sock"), 0);
	EXPECT_EQ(connect(client, "/l.sock"), -EISCONN);
	EXPECT_EQ(client->state, SS_CONNECTED);
}

TEST_F(af_unix, the_listen_queue_is_full_only_past_its_backlog)
{
	// The queue counts as full when its length is greater than the backlog. With backlog 0 the
	// first client finds 0 waiting and gets in, and the second finds 1 and is turned away.
	struct socket *l = listener("/q.sock", 0);
	struct socket *c1 = make(SOCK_STREAM), *c2 = make(SOCK_STREAM);
	EXPECT_EQ(connect(c1, "/q.sock"), 0) << "listen(0) admits one";
	EXPECT_EQ(connect(c2, "/q.sock"), -EAGAIN);
	EXPECT_EQ(c2->sk->skc_state, SK_ST_CLOSE);

	// A blocking connector waits until an accept makes room.
	int result = 1;
	// The flags of 0 make this connect a blocking one. It must still be waiting after a bounded
	// run; the accept then takes c1's embryo off the queue, and the connector can finish.
	struct task_struct *t = ktest_task_create("connector", [&] { result = connect(c2, "/q.sock", 0); });
	EXPECT_FALSE(ktest_run_until_done(t, 5));
	struct socket *a = accept(l);
	ASSERT_NE(a, nullptr);
	EXPECT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(result, 0);
	EXPECT_EQ(c2->state, SS_CONNECTED);

	struct socket *dg = make(SOCK_DGRAM);
	ASSERT_EQ(bind(dg, "/dg.sock"), 0);
	EXPECT_EQ(dg->ops->listen(dg, 1), -EOPNOTSUPP);
	// The type is right here, but a listener needs a name that clients can find, so listening
	// before a bind is refused.
	struct socket *unbound = make(SOCK_SEQPACKET);
	EXPECT_EQ(unbound->ops->listen(unbound, 1), -EINVAL);
	EXPECT_EQ(c1->ops->listen(c1, 1), -EINVAL) << "connected";
}

TEST_F(af_unix, accept_hands_over_the_embryo)
{
	struct socket *l = listener("/srv.sock");
	// The flag is set on the listener before a client connects, so that finding it on the accepted
	// socket shows it was carried over.
	set_bit(SOCK_PASSCRED, &l->flags);
	int err;
	EXPECT_EQ(accept(l, &err), nullptr);
	EXPECT_EQ(err, -EAGAIN) << "nothing pending";

	struct socket *c = make(SOCK_SEQPACKET);
	EXPECT_EQ(connect(c, "/srv.sock"), -EPROTOTYPE) << "the types must agree";
	c = make(SOCK_STREAM);
	ASSERT_EQ(connect(c, "/srv.sock"), 0);
	// The sock for the server's side is made by connect and waits without a socket, remembering
	// its listener. accept does not make another: it gives this same sock a socket and clears the
	// listener link.
	struct sock *embryo = unix_sk(c->sk)->peer;
	ASSERT_NE(embryo, nullptr);
	EXPECT_EQ(unix_sk(embryo)->listener, l->sk);
	EXPECT_EQ(embryo->sk_socket, nullptr);

	struct socket *a = accept(l);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->sk, embryo);
	EXPECT_EQ(unix_sk(embryo)->listener, nullptr);
	EXPECT_EQ(a->state, SS_CONNECTED);
	EXPECT_TRUE(test_bit(SOCK_PASSCRED, &a->flags)) << "inherits SO_PASSCRED";
	EXPECT_EQ(name_of(a), fam(std::string("/srv.sock\0", 10))) << "shares the listener's name";
	// A second argument of 1 asks for the peer's name, so these two lines check that both ends see
	// each other's.
	EXPECT_EQ(name_of(c, 1), name_of(a));
	EXPECT_EQ(name_of(a, 1), name_of(c)) << "the client's automatic name";

	// Each side holds the credentials of the other: the client's, and the listener's from listen.
	EXPECT_EQ(peercred(a).pid, (u32)task_tgid_vnr(current));
	EXPECT_EQ(peercred(c).uid, 0u);

	EXPECT_EQ(c->ops->accept(c, a, 0, true), -EINVAL) << "not listening";
	struct socket *d = make(SOCK_DGRAM);
	EXPECT_EQ(d->ops->accept(d, a, 0, true), -EOPNOTSUPP);
}

TEST_F(af_unix, closing_a_listener_resets_its_pending_clients)
{
	struct socket *l = listener("/p.sock");
	struct socket *c1 = make(SOCK_STREAM), *c2 = make(SOCK_SEQPACKET);
	ASSERT_EQ(connect(c1, "/p.sock"), 0);
	struct socket *l2 = listener("/p2.sock", 4, SOCK_SEQPACKET);
	ASSERT_EQ(connect(c2, "/p2.sock"), 0);
	// Two listeners, two clients and the two embryos their connects made are six socks.
	EXPECT_EQ(atomic_read(&unix_nr_socks), 6) << "embryos are socks";
	close(l);
	close(l2);
	for (struct socket *c : {c1, c2}) {
		EXPECT_EQ(sock_error(c->sk), -ECONNRESET);
		EXPECT_EQ(c->sk->sk_shutdown, SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN) << "end of file";
	}
	// Closing the listeners removes just the listeners' own two socks. The clients still hold the
	// embryos as peers, so those go when the clients are closed.
	EXPECT_EQ(atomic_read(&unix_nr_socks), 4) << "each embryo lives on as its client's peer";
	close(c1);
	close(c2);
	EXPECT_EQ(atomic_read(&unix_nr_socks), 0);
}

TEST_F(af_unix, a_closed_end_resets_its_peer_only_over_unread_data)
{
	struct {
		const char *what;
		int type;
		std::vector<std::pair<unsigned int, unsigned int>> queued; // length, consumed
		int err;
	} cases[] = {
		{"empty queue", SOCK_STREAM, {}, 0},
		{"a read marker alone", SOCK_STREAM, {{1, 1}}, 0},
		{"data behind a read marker", SOCK_STREAM, {{1, 1}, {5, 0}}, -ECONNRESET},
		{"partly read data", SOCK_SEQPACKET, {{5, 2}}, -ECONNRESET},
		{"datagrams: never", SOCK_DGRAM, {{5, 0}}, 0},
	};
	// The data is queued on the end that is closed, and the other end is checked. What counts is
	// unread bytes, not queued buffers: {1, 1} has none left, while {5, 2} still has 3 and brings
	// a reset. Datagram peers get neither the error nor the shutdown.
	for (auto &c : cases) {
		struct socket *a = make(c.type), *b = make(c.type);
		ASSERT_EQ(a->ops->socketpair(a, b), 0);
		for (auto &q : c.queued)
			queue(a, q.first, q.second);
		close(a);
		EXPECT_EQ(sock_error(b->sk), c.err) << c.what;
		EXPECT_EQ(b->sk->sk_shutdown, c.type == SOCK_DGRAM ? 0 : SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN) << c.what;
		close(b);
	}
}

TEST_F(af_unix, pairs_carry_their_creators_credentials)
{
	struct socket *a = make(SOCK_DGRAM), *b = make(SOCK_DGRAM);
	ASSERT_EQ(a->ops->socketpair(a, b), 0);
	// Nobody connected or listened here, so both ends must have been given the credentials of the
	// task that made the pair.
	for (struct socket *s : {a, b}) {
		EXPECT_EQ(s->state, SS_CONNECTED);
		EXPECT_EQ(s->sk->skc_state, SK_ST_ESTABLISHED);
		struct ucred c = peercred(s);
		EXPECT_EQ(c.pid, (u32)task_tgid_vnr(current));
		EXPECT_EQ(c.uid, 0u);
		EXPECT_EQ(c.gid, 0u);
	}
	EXPECT_EQ(unix_sk(a->sk)->peer, b->sk);
	EXPECT_EQ(unix_sk(b->sk)->peer, a->sk);
	EXPECT_EQ(name_of(a, 1), fam("")) << "an unnamed peer";
	struct socket *lone = make(SOCK_STREAM);
	// -107 is -ENOTCONN: asking a socket without a peer for the peer's name is an error, while an
	// unnamed peer just gives the bare family.
	EXPECT_EQ(name_of(lone, 1), "ERR -107");
}

TEST_F(af_unix, shutdown_mirrors_onto_the_peer)
{
	struct {
		int type, how;
		u8 own, peer;
	} cases[] = {
		{SOCK_STREAM, SHUT_RD, 1, 2},	{SOCK_STREAM, SHUT_WR, 2, 1},	 {SOCK_SEQPACKET, SHUT_RDWR, 3, 3},
		{SOCK_DGRAM, SHUT_WR, 2, 0},
	};
	// The mask is how + 1, with bit 1 for receiving and bit 2 for sending. The peer gets the two
	// bits swapped: SHUT_RD sets 1 here and 2 there, since what one end will not read the other
	// cannot send. A datagram peer is left as it was.
	for (auto &c : cases) {
		struct socket *a = make(c.type), *b = make(c.type);
		ASSERT_EQ(a->ops->socketpair(a, b), 0);
		// The values just outside 0 to 2 are tried first; a bit left behind by either would spoil
		// the exact masks compared below.
		EXPECT_EQ(a->ops->shutdown(a, 3), -EINVAL);
		EXPECT_EQ(a->ops->shutdown(a, -1), -EINVAL);
		EXPECT_EQ(a->ops->shutdown(a, c.how), 0);
		EXPECT_EQ(a->sk->sk_shutdown, c.own) << c.type << " " << c.how;
		EXPECT_EQ(b->sk->sk_shutdown, c.peer) << c.type << " " << c.how;
	}
}

TEST_F(af_unix, queue_length_ioctls)
{
	struct socket *l = listener("/i.sock");
	int v = -1;
	// A listener's queue holds connections and not data, so the question is refused.
	EXPECT_EQ(ioctl(l, SIOCINQ, &v), -EINVAL);

	struct socket *d = make(SOCK_DGRAM), *s = make(SOCK_STREAM);
	EXPECT_EQ(ioctl(d, SIOCINQ, &v), 0);
	EXPECT_EQ(v, 0);
	queue(d, 10);
	queue(d, 20);
	EXPECT_EQ(ioctl(d, SIOCINQ, &v), 0);
	EXPECT_EQ(v, 10) << "a datagram socket answers its first datagram";
	queue(s, 10, 4);
	queue(s, 20);
	EXPECT_EQ(ioctl(s, SIOCINQ, &v), 0);
	// The first buffer has 10 - 4 = 6 bytes left and the second 20, so the stream answers 26. The
	// datagram socket above answered 10 and not the sum of 30.
	EXPECT_EQ(v, 26) << "a stream socket answers every unread byte";
	EXPECT_EQ(ioctl(s, SIOCOUTQ, &v), 0);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(ioctl(s, SIOCATMARK, &v), 0);
	EXPECT_EQ(v, 0);
	// The helper is bypassed to pass an address outside the user range: the answer cannot be
	// stored, and the call must say so.
	EXPECT_EQ(s->ops->ioctl(s, SIOCINQ, 0xc0001000UL), -EFAULT);
	EXPECT_EQ(ioctl(s, 0x1234), -ENOIOCTLCMD);
}

TEST_F(af_unix, the_socket_file_ioctl)
{
	struct socket *p = make(SOCK_STREAM), *a = make(SOCK_STREAM), *u = make(SOCK_STREAM);
	ASSERT_EQ(bind(p, "/f.sock"), 0);
	ASSERT_EQ(bind(a, std::string("\0f", 2)), 0);
	EXPECT_EQ(ioctl(a, SIOCUNIXFILE), -ENOENT) << "abstract";
	EXPECT_EQ(ioctl(u, SIOCUNIXFILE), -ENOENT) << "unbound";
	{
		as_user plain(1000, 1000, 0);
		EXPECT_EQ(ioctl(p, SIOCUNIXFILE), -EPERM);
	}
	int fd = ioctl(p, SIOCUNIXFILE);
	ASSERT_GE(fd, 0);
	// fget_raw is used because a plain fget does not hand out path-only files, and this descriptor
	// is one.
	struct file *f = fget_raw((unsigned int)fd);
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(f->f_mode & FMODE_PATH);
	EXPECT_EQ(file_inode(f), d_inode(unix_sk(p->sk)->path.dentry));
	EXPECT_EQ(unix_get_socket(f), nullptr) << "a path-only file grants nothing over the socket";
	EXPECT_TRUE(test_bit(fd, files_fdtable(current->files)->close_on_exec));
	// Two references are given back: the one fget_raw took, and the one the descriptor table holds
	// for fd.
	fput(f);
	close_fd((unsigned int)fd);
}

TEST_F(af_unix, proc_net_unix_lists_the_table)
{
	struct socket *l = listener("/l.sock");
	struct socket *ab = make(SOCK_DGRAM), *c = make(SOCK_STREAM);
	ASSERT_EQ(bind(ab, std::string("\0a\0b", 4)), 0);
	ASSERT_EQ(connect(c, "/l.sock"), 0);
	std::string text = read_proc_net("unix");
	ASSERT_EQ(text.substr(0, 56), "Num       RefCount Protocol Flags    Type St Inode Path\n");

	// The table pads inode numbers to at least five columns, so the expected text is padded the
	// same way.
	auto ino = [](struct socket *s) {
		std::string n = std::to_string(sock_i_ino(s->sk));
		return std::string(n.size() < 5 ? 5 - n.size() : 0, ' ') + n;
	};
	auto line_of = [&](struct socket *s) {
		std::string tail = ino(s);
		for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos && at + 1 < text.size(); at++) {
			std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
			size_t colon = line.find(": ");
			// The fields before the inode have 8, 8, 8, 4 and 2 digits with a space after each, 35
			// characters in all. The address before the colon differs from run to run, so it is
			// skipped and the line is found by its inode.
			if (colon != std::string::npos && line.compare(colon + 2 + 35, tail.size(), tail) == 0)
				return line.substr(colon + 2);
		}
		return std::string("missing");
	};
	auto expect = [&](struct socket *s, const std::string &fields, const std::string &name) {
		EXPECT_EQ(line_of(s), fields + " " + ino(s) + name);
	};
	expect(l, "00000002 00000000 00010000 0001 01", " /l.sock");
	// In the listing an abstract name shows each NUL as @, so the bytes "\0a\0b" appear as @a@b.
	expect(ab, "00000002 00000000 00000000 0002 01", " @a@b");
	// Cutting 3 characters removes the two family bytes and the leading NUL, which the expected
	// text writes as @.
	expect(c, "00000003 00000000 00000000 0001 03", " @" + name_of(c).substr(3));
	// The embryo: established without a socket, with the listener's name.
	size_t embryo_lines = 0;
	// Without a socket the embryo has inode 0, so it cannot be found by inode like the others and
	// is searched for by the end of its line.
	for (size_t at = 0; (at = text.find("0001 02     0 /l.sock\n", at)) != std::string::npos; at++)
		embryo_lines++;
	EXPECT_EQ(embryo_lines, 1u);
}

TEST_F(af_unix, proc_net_unix_read_in_small_pieces_lists_each_sock_once)
{
	std::vector<struct socket *> many;
	for (int i = 0; i < 40; i++) {
		many.push_back(make(i % 2 ? SOCK_DGRAM : SOCK_STREAM));
		if (i % 3 == 0)
			ASSERT_EQ(bind(many.back(), std::string("\0n") + std::to_string(i)), 0);
	}
	// Each read stops the walk and the next starts it again from the position.
	std::string whole = read_proc_net("unix", 4096), pieces = read_proc_net("unix", 37);
	EXPECT_EQ(pieces, whole);
	std::set<std::string> lines;
	size_t count = 0;
	// The walk starts after the heading. The count has the lines and the set the distinct ones, so
	// a repeated sock would make the two numbers differ.
	for (size_t at = whole.find('\n') + 1; at < whole.size(); at = whole.find('\n', at) + 1, count++)
		lines.insert(whole.substr(at, whole.find('\n', at) - at));
	EXPECT_EQ(count, 40u);
	EXPECT_EQ(lines.size(), 40u) << "no sock twice";
}

TEST_F(af_unix, fdinfo_counts_passed_descriptors)
{
	struct socket *l = listener("/fd.sock");
	struct socket *c1 = make(SOCK_STREAM), *c2 = make(SOCK_STREAM), *d = make(SOCK_DGRAM), *e = make(SOCK_DGRAM);
	ASSERT_EQ(d->ops->socketpair(d, e), 0);
	EXPECT_EQ(fdinfo(l), "scm_fds: 0\n");
	ASSERT_EQ(connect(c1, "/fd.sock"), 0);
	ASSERT_EQ(connect(c2, "/fd.sock"), 0);
	auto [rd, wr] = make_pipe();
	// Descriptors sent to the pending connections are counted by their embryos, and so by the listener.
	auto pass = [&](struct socket *from, const std::vector<u32> &fds) {
		// The descriptors travel as control data beside a single byte, so a successful send
		// returns 1 however many are passed.
		std::vector<u8> ctl;
		cmsg(ctl, SCM_RIGHTS, fds);
		return send(from, "x", MSG_DONTWAIT, "", &ctl);
	};
	ASSERT_EQ(pass(c1, {(u32)rd, (u32)wr}), 1);
	ASSERT_EQ(pass(c2, {(u32)rd, (u32)wr, (u32)rd}), 1);
	// The first client sent 2 and the second 3. Repeats count too, as rd is passed twice in the
	// second message.
	EXPECT_EQ(fdinfo(l), "scm_fds: 5\n");
	ASSERT_EQ(pass(d, {(u32)wr, (u32)wr, (u32)wr, (u32)wr}), 1);
	// The count belongs to the end that has the message waiting, so e shows 4 and the sender d
	// shows 0.
	EXPECT_EQ(fdinfo(e), "scm_fds: 4\n");
	EXPECT_EQ(fdinfo(d), "scm_fds: 0\n");
	// The client that connected first is accepted first; its 2 descriptors leave the listener's
	// total, and 5 becomes 3.
	struct socket *a = accept(l);
	EXPECT_EQ(fdinfo(a), "scm_fds: 2\n") << "an established socket counts its own";
	EXPECT_EQ(fdinfo(l), "scm_fds: 3\n");
}

TEST_F(af_unix, max_dgram_qlen_reaches_new_sockets)
{
	EXPECT_EQ(proc_test_read(proc, "sys/net/unix/max_dgram_qlen"), "10\n");
	struct socket *before = make(SOCK_DGRAM);
	EXPECT_EQ(proc_test_write(proc, "sys/net/unix/max_dgram_qlen", "3\n"), 2);
	struct socket *after = make(SOCK_DGRAM);
	// A write returns its byte count, 3 for "10\n". It also puts the setting back for the tests
	// that follow.
	EXPECT_EQ(proc_test_write(proc, "sys/net/unix/max_dgram_qlen", "10\n"), 3);
	// The limit is copied when a socket is made, so lowering the setting to 3 leaves the older
	// socket at 10, and restoring it leaves the newer one at 3.
	EXPECT_EQ(before->sk->sk_max_ack_backlog, 10u);
	EXPECT_EQ(after->sk->sk_max_ack_backlog, 3u);
}

TEST_F(af_unix, namespaces_have_their_own_table_and_setting)
{
	init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
	struct net_namespace *net = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(net));
	EXPECT_EQ(net->unx.sysctl_max_dgram_qlen, 10);
	struct socket *here = make(SOCK_STREAM), *there = nullptr;
	ASSERT_EQ(__sock_create(net, AF_UNIX, SOCK_STREAM, 0, &there, 1), 0);
	// This socket is made in another namespace and without the make helper, so it is added to the
	// fixture's list by hand.
	socks.push_back(there);
	ASSERT_EQ(bind(here, std::string("\0same", 5)), 0);
	EXPECT_EQ(bind(there, std::string("\0same", 5)), 0) << "abstract names are per namespace";
	// The socket is closed before the test gives up its reference on the namespace that the socket
	// lives in.
	close(there);
	net_release(net);
}
