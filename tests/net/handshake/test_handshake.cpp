// TLS handshake upcalls over real generic netlink sockets: a consumer's
// socket submitted, the agent (the test, joined to "tlshd") hearing of it,
// accepting it as a descriptor with its parameters and reporting done;
// cancels, the pending limit, namespace exit and the close alert.
#include "ktest.h"
#include "support/kgenl.h"
#include "support/kboot.h"
#include <zelvo/key.h>
#include "support/ktask.h"

#include <arch/uaccess.h>
#include <net/handshake.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/net.h>
#include <zelvo/task_work.h>
#include <zelvo/uio.h>
#include <zelvo/user_namespace.h>
#include <uapi/socket.h>
#include <uapi/socket_numbers.h>
#include "support/kcred.h"

namespace {

struct outcome {
	int calls = 0;
	int status = 0;
	key_serial_t peerid = -1;
};

void record_done(void *data, int status, key_serial_t peerid)
{
	auto *o = (outcome *)data;
	o->calls++;
	o->status = status;
	o->peerid = peerid;
}

// What was sent on a consumer socket: each message's control bytes and data.
struct sent_msg {
	std::string control, data;
};
std::vector<sent_msg> sent;
int destructs;
void (*netlink_destruct)(struct sock *);

int recording_sendmsg(struct socket *, struct msghdr *msg, size_t len)
{
	sent_msg m;
	m.control.assign((const char *)msg->msg_control, msg->msg_controllen);
	m.data.resize(len);
	EXPECT_EQ(_copy_from_iter(m.data.data(), len, &msg->msg_iter), len);
	sent.push_back(m);
	return (int)len;
}

void counting_destruct(struct sock *sk)
{
	destructs++;
	if (netlink_destruct)
		netlink_destruct(sk);
}

// A consumer's connected socket: any socket with a file will do; its
// sends are recorded and its end counted.
// One table for every consumer: a socket may end after its consumer record.
struct proto_ops recording_ops;

struct consumer {
	struct socket *sock = nullptr;
	struct file *file = nullptr;
	outcome out;

	explicit consumer(struct net_namespace *net = &init_net)
	{
		EXPECT_EQ(__sock_create(net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock, 1), 0);
		if (!recording_ops.release) {
			recording_ops = *sock->ops;
			recording_ops.sendmsg = recording_sendmsg;
		}
		sock->ops = &recording_ops;
		netlink_destruct = sock->sk->sk_destruct;
		sock->sk->sk_destruct = counting_destruct;
		file = sock_alloc_file(sock, 0, nullptr);
		EXPECT_FALSE(IS_ERR(file));
	}
	~consumer()
	{
		if (file)
			fput(file);
	}
	struct tls_hello_args args(unsigned int ids = 0) const
	{
		struct tls_hello_args a = {};
		a.ta_sock = sock;
		a.ta_done = record_done;
		a.ta_data = (void *)&out;
		a.ta_num_peerids = ids;
		for (unsigned int i = 0; i < ids && i < TLS_MAX_PEERIDS; i++)
			a.ta_my_peerids[i] = (key_serial_t)(100 + i);
		return a;
	}
};

class HandshakeTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		kgenl_boot();
		static bool done;
		if (!done) {
			keys_start();
			ASSERT_EQ(handshake_init(), 0);
		}
		done = true;
	}
	void SetUp() override
	{
		host_user_reset();
		fam = genl_family_by_name(HANDSHAKE_FAMILY_NAME);
		ASSERT_NE(fam, nullptr);
		saved_files = current->files;
		current->files = dup_fd(&init_files, nullptr);
		ASSERT_FALSE(IS_ERR(current->files));
		sent.clear();
		destructs = 0;
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		socks.clear();
		put_files_struct(current->files);
		current->files = saved_files;
		settle();
	}
	static void settle()
	{
		for (int round = 0; round < 3; round++) {
			// Closed files end in the closing task's work, or a
			// tick later from the delayed list.
			task_work_run_pending();
			ktest_tick(2);
			ktest_run_tasks();
			rcu_test_end_grace_period();
		}
	}

	// The agent's socket, joined to "tlshd" unless told otherwise.
	struct socket *agent(bool join = true, struct net_namespace *net = &init_net)
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s, 0), 0);
		socks.push_back(s);
		EXPECT_EQ(nl_bind(s, 0, 0), 0);
		EXPECT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		if (join)
			EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, (int)fam->first_group + HANDSHAKE_HANDLER_CLASS_TLSHD), 0);
		return s;
	}
	std::vector<std::string> ask(struct socket *s, u8 cmd, const std::string &attrs)
	{
		std::string req = nl_msg((u16)fam->id, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, genl_hdr(cmd) + attrs);
		last_request = req;
		EXPECT_GT(nl_send(s, req, true), 0);
		return drain(s);
	}
	static std::vector<std::string> drain(struct socket *s)
	{
		std::vector<std::string> all;
		for (nl_received r = nl_recv(s); r.ret > 0; r = nl_recv(s))
			for (auto &m : nl_split(r.data))
				all.push_back(m);
		return all;
	}
	static int error_of(const std::vector<std::string> &msgs)
	{
		for (auto &m : msgs)
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR)
				return nl_s32(m, 16);
		return 1;
	}
	// The accept reply: its attributes in order (nests as they are).
	static std::vector<std::pair<int, std::string>> reply_of(const std::vector<std::string> &msgs)
	{
		for (auto &m : msgs)
			if (nl_hdr(m).nlmsg_type != NLMSG_TYPE_ERROR)
				return nl_attrs(m.substr(NLMSG_HDRLEN + GENL_HEADER_LEN));
		return {};
	}
	std::vector<std::string> accept(struct socket *s, u32 cls = HANDSHAKE_HANDLER_CLASS_TLSHD)
	{
		return ask(s, HANDSHAKE_CMD_ACCEPT, nl_attr(HANDSHAKE_A_ACCEPT_HANDLER_CLASS, nl_u32(cls)));
	}
	int done(struct socket *s, int fd, const std::string &more)
	{
		return error_of(ask(s, HANDSHAKE_CMD_DONE, nl_attr(HANDSHAKE_A_DONE_SOCKFD, nl_u32((u32)fd)) + more));
	}
	static int fd_of(const std::vector<std::pair<int, std::string>> &reply)
	{
		return reply.empty() || reply[0].first != HANDSHAKE_A_ACCEPT_SOCKFD ? -1 : (int)nl_get_u32(reply[0].second);
	}

	const struct genl_family *fam = nullptr;
	struct files_struct *saved_files = nullptr;
	std::vector<struct socket *> socks;
	std::string last_request;
};

TEST_F(HandshakeTest, PendingLimitFollowsMemory)
{
	const struct {
		unsigned long pages;
		int limit;
	} cases[] = {
		{65536, 3},	 // 256 MiB
		{409599, 3},	 // just under 1,600 MiB
		{409600, 4},	 // 1,600 MiB
		{5119999, 49},	 // just under 20,000 MiB
		{5120000, 50},	 // 20,000 MiB
		{50000000, 50},
	};
	for (const auto &c : cases)
		EXPECT_EQ(handshake_pending_limit(c.pages), c.limit) << c.pages;
}

TEST_F(HandshakeTest, NoAgentListeningLeavesNothing)
{
	consumer c;
	auto a = c.args();
	struct handshake_netns *hn = handshake_pernet(&init_net);
	int pending = hn->hn_pending;

	agent(false);
	EXPECT_EQ(tls_client_hello_anon(&a, GFP_KERNEL), -ESRCH);
	EXPECT_EQ(handshake_req_hash_lookup(c.sock->sk), nullptr);
	EXPECT_EQ(hn->hn_pending, pending);
	EXPECT_EQ(c.sock->sk->sk_destruct, counting_destruct);
	EXPECT_EQ(c.out.calls, 0);
	fput(c.file);
	c.file = nullptr;
	settle();
	EXPECT_EQ(destructs, 1);
}

TEST_F(HandshakeTest, ARequestThatCannotBeAllocatedLeavesTheSocketAlone)
{
	consumer c;
	auto a = c.args();
	struct handshake_netns *hn = handshake_pernet(&init_net);
	int pending = hn->hn_pending;
	agent();
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(tls_client_hello_anon(&a, GFP_KERNEL), -ENOMEM);
	}
	EXPECT_EQ(handshake_req_hash_lookup(c.sock->sk), nullptr);
	EXPECT_EQ(hn->hn_pending, pending);
	EXPECT_EQ(c.sock->sk->sk_destruct, counting_destruct);
}

// Anonymous client hello from submission to the close alert.
TEST_F(HandshakeTest, AcceptThenDone)
{
	consumer c;
	struct socket *s = agent();
	auto a = c.args();

	ASSERT_EQ(tls_client_hello_anon(&a, GFP_KERNEL), 0);
	auto ready = drain(s);
	ASSERT_EQ(ready.size(), 1u);
	EXPECT_EQ((u8)ready[0][NLMSG_HDRLEN], HANDSHAKE_CMD_READY);
	EXPECT_EQ(nl_attrs(ready[0].substr(NLMSG_HDRLEN + GENL_HEADER_LEN)),
		  (std::vector<std::pair<int, std::string>>{{HANDSHAKE_A_ACCEPT_HANDLER_CLASS, nl_u32(1)}}));
	// One request per socket.
	EXPECT_EQ(tls_client_hello_anon(&a, GFP_KERNEL), -EBUSY);

	// The handler class: above the maximum the policy refuses it, none finds nothing.
	EXPECT_EQ(error_of(accept(s, 3)), -ERANGE);
	EXPECT_EQ(error_of(accept(s, 2)), -EAGAIN);
	EXPECT_EQ(error_of(accept(s, 0)), -EAGAIN);
	auto missing = ask(s, HANDSHAKE_CMD_ACCEPT, "");
	EXPECT_EQ(error_of(missing), -EINVAL);
	EXPECT_NE(missing.back().find(nl_attr(NLERR_ATTR_MISSING_TYPE, nl_u32(2))), std::string::npos);

	auto answer = accept(s);
	EXPECT_EQ(error_of(answer), 0);
	auto reply = reply_of(answer);
	int fd = fd_of(reply);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(reply, (std::vector<std::pair<int, std::string>>{{HANDSHAKE_A_ACCEPT_SOCKFD, nl_u32((u32)fd)},
								  {HANDSHAKE_A_ACCEPT_MESSAGE_TYPE, nl_u32(1)},
								  {HANDSHAKE_A_ACCEPT_AUTH_MODE, nl_u32(1)}}));
	EXPECT_EQ(fget((unsigned int)fd), c.file);
	fput(c.file);
	EXPECT_EQ(error_of(accept(s)), -EAGAIN);

	EXPECT_EQ(done(s, fd, nl_attr(HANDSHAKE_A_DONE_STATUS, nl_u32(0)) + nl_attr(HANDSHAKE_A_DONE_REMOTE_AUTH, nl_u32(41)) +
				      nl_attr(HANDSHAKE_A_DONE_REMOTE_AUTH, nl_u32(42))),
		  0);
	EXPECT_EQ(c.out.calls, 1);
	EXPECT_EQ(c.out.status, 0);
	EXPECT_EQ(c.out.peerid, 41);
	// Done once: a second done and a cancel change nothing.
	EXPECT_EQ(done(s, fd, nl_attr(HANDSHAKE_A_DONE_STATUS, nl_u32(0))), 0);
	EXPECT_EQ(c.out.calls, 1);
	EXPECT_FALSE(tls_handshake_cancel(c.sock->sk));

	// The session ends with exactly one close notify: an alert record of level 1, description 0.
	tls_handshake_close(c.sock);
	tls_handshake_close(c.sock);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].data, std::string("\x01\x00", 2));
	ASSERT_EQ(sent[0].control.size(), 16u);
	struct cmsghdr h;
	memcpy(&h, sent[0].control.data(), sizeof(h));
	EXPECT_EQ(h.cmsg_level, SOL_TLS);
	EXPECT_EQ(h.cmsg_type, TLS_SET_RECORD_TYPE);
	EXPECT_EQ(h.cmsg_len, CMSG_LEN(1));
	EXPECT_EQ((u8)sent[0].control[12], TLS_RECORD_TYPE_ALERT);

	// The socket's end takes the request with it and runs its own end once.
	close_fd((unsigned int)fd);
	fput(c.file);
	c.file = nullptr;
	settle();
	EXPECT_EQ(destructs, 1);
}

TEST_F(HandshakeTest, ReplyAttributesOfEachMode)
{
	consumer psk, x509;
	struct socket *s = agent();
	auto a = psk.args(2);
	a.ta_peername = "peer.example";
	a.ta_timeout_ms = 5000;
	ASSERT_EQ(tls_client_hello_psk(&a, GFP_KERNEL), 0);
	auto b = x509.args();
	b.ta_my_cert = 11;
	b.ta_my_privkey = 12;
	ASSERT_EQ(tls_server_hello_x509(&b, GFP_KERNEL), 0);
	drain(s);

	// Oldest first.
	auto reply = reply_of(accept(s));
	int fd = fd_of(reply);
	EXPECT_EQ(reply, (std::vector<std::pair<int, std::string>>{{HANDSHAKE_A_ACCEPT_SOCKFD, nl_u32((u32)fd)},
								  {HANDSHAKE_A_ACCEPT_MESSAGE_TYPE, nl_u32(1)},
								  {HANDSHAKE_A_ACCEPT_PEERNAME, nl_str("peer.example")},
								  {HANDSHAKE_A_ACCEPT_TIMEOUT, nl_u32(5000)},
								  {HANDSHAKE_A_ACCEPT_AUTH_MODE, nl_u32(2)},
								  {HANDSHAKE_A_ACCEPT_PEER_IDENTITY, nl_u32(100)},
								  {HANDSHAKE_A_ACCEPT_PEER_IDENTITY, nl_u32(101)}}));
	auto raw = accept(s);
	reply = reply_of(raw);
	int fd2 = fd_of(reply);
	std::string nest = nl_attr(HANDSHAKE_A_X509_CERT, nl_u32(11)) + nl_attr(HANDSHAKE_A_X509_PRIVKEY, nl_u32(12));
	EXPECT_EQ(reply, (std::vector<std::pair<int, std::string>>{{HANDSHAKE_A_ACCEPT_SOCKFD, nl_u32((u32)fd2)},
								  {HANDSHAKE_A_ACCEPT_MESSAGE_TYPE, nl_u32(2)},
								  {HANDSHAKE_A_ACCEPT_AUTH_MODE, nl_u32(3)},
								  {HANDSHAKE_A_ACCEPT_CERTIFICATE, nest}}));
	// The certificate is flagged nested on the wire.
	EXPECT_NE(raw[0].find(nl_u16((u16)(4 + nest.size())) + nl_u16(HANDSHAKE_A_ACCEPT_CERTIFICATE | NLA_F_NESTED)),
		  std::string::npos);

	// A failed handshake reaches the consumer as the negated status and sends no alert.
	EXPECT_EQ(done(s, fd, nl_attr(HANDSHAKE_A_DONE_STATUS, nl_u32(5))), 0);
	EXPECT_EQ(psk.out.status, -5);
	tls_handshake_close(psk.sock);
	EXPECT_TRUE(sent.empty());
	// Without a status the kernel reports its own -5, which arrives as 5.
	EXPECT_EQ(done(s, fd2, ""), 0);
	EXPECT_EQ(x509.out.status, 5);
	close_fd((unsigned int)fd);
	close_fd((unsigned int)fd2);
}

TEST_F(HandshakeTest, TheCertificateNestNeedsACertificateOrAKey)
{
	struct socket *s = agent();
	const struct {
		key_serial_t cert, key;
		bool nest;
	} cases[] = {{TLS_NO_CERT, TLS_NO_PRIVKEY, false}, {11, TLS_NO_PRIVKEY, true}, {TLS_NO_CERT, 12, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.cert << "/" << c.key);
		consumer x509;
		auto b = x509.args();
		b.ta_my_cert = c.cert;
		b.ta_my_privkey = c.key;
		ASSERT_EQ(tls_server_hello_x509(&b, GFP_KERNEL), 0);
		drain(s);
		auto reply = reply_of(accept(s));
		int fd = fd_of(reply);
		ASSERT_GE(fd, 0);
		bool nest = false;
		for (auto &[type, payload] : reply)
			if (type == HANDSHAKE_A_ACCEPT_CERTIFICATE) {
				nest = true;
				EXPECT_EQ(payload, nl_attr(HANDSHAKE_A_X509_CERT, nl_u32((u32)c.cert)) +
							   nl_attr(HANDSHAKE_A_X509_PRIVKEY, nl_u32((u32)c.key)));
			}
		EXPECT_EQ(nest, c.nest);
		EXPECT_EQ(done(s, fd, ""), 0);
		close_fd((unsigned int)fd);
	}
}

TEST_F(HandshakeTest, ARecordTypeIsReadOnlyFromTheTlsRecordTypeMessage)
{
	const struct {
		int level, type;
		u8 want;
	} cases[] = {{SOL_TLS, TLS_GET_RECORD_TYPE, 21}, {SOL_TLS + 1, TLS_GET_RECORD_TYPE, 0}, {SOL_TLS, 1, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.level << "/" << c.type);
		alignas(struct cmsghdr) u8 buf[CMSG_SPACE(1)] = {};
		auto *cm = (struct cmsghdr *)buf;
		cm->cmsg_len = CMSG_LEN(1);
		cm->cmsg_level = c.level;
		cm->cmsg_type = c.type;
		buf[CMSG_LEN(0)] = 21;
		EXPECT_EQ(tls_get_record_type(nullptr, cm), c.want);
	}
}

TEST_F(HandshakeTest, DoneRefusals)
{
	consumer c;
	struct socket *s = agent();

	EXPECT_EQ(error_of(ask(s, HANDSHAKE_CMD_DONE, nl_attr(HANDSHAKE_A_DONE_STATUS, nl_u32(0)))), -EINVAL);
	EXPECT_EQ(done(s, 250, ""), -EBADF);
	// A socket without a request.
	int fd = get_unused_fd_flags(0);
	ASSERT_GE(fd, 0);
	fd_install((unsigned int)fd, get_file(c.file));
	EXPECT_EQ(done(s, fd, ""), -EBUSY);
	close_fd((unsigned int)fd);
}

TEST_F(HandshakeTest, CancelPendingIsNeverSeen)
{
	consumer c;
	struct socket *s = agent();
	auto a = c.args(1);

	ASSERT_EQ(tls_server_hello_psk(&a, GFP_KERNEL), 0);
	EXPECT_TRUE(tls_handshake_cancel(c.sock->sk));
	EXPECT_EQ(error_of(accept(s)), -EAGAIN);
	// Ended: a second cancel has nothing to end (and drops no second reference).
	EXPECT_FALSE(tls_handshake_cancel(c.sock->sk));
	EXPECT_EQ(c.out.calls, 0);
	fput(c.file);
	c.file = nullptr;
	settle();
	EXPECT_EQ(destructs, 1);
}

TEST_F(HandshakeTest, PskIdentityCountIsCheckedBeforeAnyAllocation)
{
	consumer c;
	agent();
	for (unsigned int n : {0u, 6u}) {
		auto a = c.args(n);
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(tls_client_hello_psk(&a, GFP_KERNEL), -EINVAL) << n;
	}
	auto a = c.args(5);
	EXPECT_EQ(tls_client_hello_psk(&a, GFP_KERNEL), 0);
	EXPECT_TRUE(tls_handshake_cancel(c.sock->sk));
}

// A failing accept operation (the request names a keyring serial that no
// key has) ends the request with the kernel's -5.
TEST_F(HandshakeTest, FailedAcceptCompletesWithIoError)
{
	consumer c;
	struct socket *s = agent();
	auto a = c.args();
	a.ta_keyring = 77;

	int next = get_unused_fd_flags(0);
	ASSERT_GE(next, 0);
	put_unused_fd((unsigned int)next);
	ASSERT_EQ(tls_client_hello_anon(&a, GFP_KERNEL), 0);
	EXPECT_EQ(error_of(accept(s)), -ENOKEY);
	EXPECT_EQ(c.out.calls, 1);
	EXPECT_EQ(c.out.status, 5);
	EXPECT_FALSE(tls_handshake_cancel(c.sock->sk));
	// The descriptor kept for the agent went back.
	int again = get_unused_fd_flags(0);
	EXPECT_EQ(again, next);
	if (again >= 0)
		put_unused_fd((unsigned int)again);

	// No buffer for the reply: the same end, and nothing reaches the agent. The
	// command is called directly so that its reply is the first allocation.
	consumer d;
	auto b = d.args();
	ASSERT_EQ(tls_client_hello_anon(&b, GFP_KERNEL), 0);
	drain(s);
	const struct genl_split_ops &op = fam->split_op_array[0];
	ASSERT_EQ(op.cmd, HANDSHAKE_CMD_ACCEPT);
	u32 cls[2] = {0, HANDSHAKE_HANDLER_CLASS_TLSHD};
	struct nlattr *attr = (struct nlattr *)cls;
	attr->nla_len = 8;
	attr->nla_type = HANDSHAKE_A_ACCEPT_HANDLER_CLASS;
	struct nlattr *attrs[HANDSHAKE_A_ACCEPT_HANDLER_CLASS + 1] = {};
	attrs[HANDSHAKE_A_ACCEPT_HANDLER_CLASS] = attr;
	struct genlmsghdr ghdr = {HANDSHAKE_CMD_ACCEPT, 1, 0};
	struct genl_info info = {};
	info.seq = 9;
	info.family = fam;
	info.ghdr = &ghdr;
	info.attrs = attrs;
	info.net = &init_net;
	{
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(op.doit(nullptr, &info), -ENOMEM);
		EXPECT_EQ(fail.failures(), 1u);
	}
	EXPECT_EQ(d.out.calls, 1);
	EXPECT_EQ(d.out.status, 5);
	EXPECT_TRUE(drain(s).empty());
	again = get_unused_fd_flags(0);
	EXPECT_EQ(again, next);
	if (again >= 0)
		put_unused_fd((unsigned int)again);
}

// A reply too long for its message fails the accept whole: the agent gets
// -EMSGSIZE and no descriptor, never a reply with attributes missing. Peer
// names one byte apart move the end of the message over each attribute.
TEST_F(HandshakeTest, AnAcceptReplyThatDoesNotFitFailsWhole)
{
	struct socket *s = agent();
	auto accept_with_name = [&](size_t n) {
		SCOPED_TRACE(n);
		consumer c;
		std::string name(n, 'p');
		auto b = c.args();
		b.ta_peername = name.c_str();
		b.ta_timeout_ms = 5000;
		b.ta_my_cert = 11;
		b.ta_my_privkey = 12;
		EXPECT_EQ(tls_client_hello_x509(&b, GFP_KERNEL), 0);
		drain(s);
		auto answer = accept(s);
		int err = error_of(answer);
		auto reply = reply_of(answer);
		int fd = fd_of(reply);
		if (err == 0) {
			std::string nest = nl_attr(HANDSHAKE_A_X509_CERT, nl_u32(11)) + nl_attr(HANDSHAKE_A_X509_PRIVKEY, nl_u32(12));
			EXPECT_EQ(reply, (std::vector<std::pair<int, std::string>>{{HANDSHAKE_A_ACCEPT_SOCKFD, nl_u32((u32)fd)},
										  {HANDSHAKE_A_ACCEPT_MESSAGE_TYPE, nl_u32(1)},
										  {HANDSHAKE_A_ACCEPT_PEERNAME, nl_str(name.c_str())},
										  {HANDSHAKE_A_ACCEPT_TIMEOUT, nl_u32(5000)},
										  {HANDSHAKE_A_ACCEPT_AUTH_MODE, nl_u32(3)},
										  {HANDSHAKE_A_ACCEPT_CERTIFICATE, nest}}));
		} else {
			EXPECT_EQ(err, -EMSGSIZE);
			EXPECT_TRUE(reply.empty());
			EXPECT_EQ(c.out.calls, 1);
			EXPECT_EQ(c.out.status, 5);
		}
		if (fd >= 0) {
			EXPECT_EQ(done(s, fd, ""), 0);
			close_fd((unsigned int)fd);
		}
		return err;
	};
	// The first name too long by 32-byte steps, then every length around it.
	size_t first = 3000;
	while (first < 8192 && accept_with_name(first) == 0)
		first += 32;
	ASSERT_GT(first, 3000u);
	ASSERT_LT(first, 8192u);
	int refused = 0;
	for (size_t n = first - 32; n < first + 64; n++)
		refused += accept_with_name(n) != 0;
	EXPECT_GT(refused, 0);
	EXPECT_LT(refused, 96);
}

TEST_F(HandshakeTest, OneSubmissionPastThePendingLimitIsRefused)
{
	struct handshake_netns *hn = handshake_pernet(&init_net);
	int saved = hn->hn_pending_max;
	agent();
	consumer first, second;
	auto a1 = first.args(), a2 = second.args();
	hn->hn_pending_max = hn->hn_pending + 1;
	EXPECT_EQ(tls_client_hello_anon(&a1, GFP_KERNEL), 0);
	EXPECT_EQ(tls_client_hello_anon(&a2, GFP_KERNEL), -EAGAIN);
	EXPECT_EQ(handshake_req_hash_lookup(second.sock->sk), nullptr);
	hn->hn_pending_max = saved;
	EXPECT_TRUE(tls_handshake_cancel(first.sock->sk));
}

TEST_F(HandshakeTest, AcceptNeedsAdministratorPermission)
{
	consumer c;
	struct socket *s = agent();
	auto a = c.args();
	ASSERT_EQ(tls_client_hello_anon(&a, GFP_KERNEL), 0);
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(error_of(accept(s)), -EPERM);
	}
	// The request is still there for a privileged agent.
	EXPECT_NE(handshake_req_hash_lookup(c.sock->sk), nullptr);
	EXPECT_TRUE(tls_handshake_cancel(c.sock->sk));
}

// A kernel consumer closes its socket in its own namespace exit, which
// runs before the upcall's: the request still pending holds the socket
// until the upcall's exit ends it as timed out.
struct consumer *exiting_consumer;

void consumer_net_exit(struct net_namespace *net)
{
	if (exiting_consumer && exiting_consumer->sock->sk && sock_net(exiting_consumer->sock->sk) == net) {
		// Closed here and now: the exit runs in a worker, whose
		// closes would otherwise wait for the delayed list.
		__fput_sync(exiting_consumer->file);
		exiting_consumer->file = nullptr;
	}
}

struct pernet_operations consumer_net_ops = {};

TEST_F(HandshakeTest, PendingRequestsEndWithTheirNamespace)
{
	consumer_net_ops.exit = consumer_net_exit;
	ASSERT_EQ(register_pernet_subsys(&consumer_net_ops), 0);
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	{
		consumer c(other);
		exiting_consumer = &c;
		agent(true, other);
		auto a = c.args();
		ASSERT_EQ(tls_client_hello_anon(&a, GFP_KERNEL), 0);
		sock_release(socks.back());
		socks.pop_back();
		settle();
		net_release(other);
		settle();
		EXPECT_EQ(c.out.calls, 1);
		EXPECT_EQ(c.out.status, ETIMEDOUT);
		EXPECT_EQ(c.file, nullptr);
		exiting_consumer = nullptr;
	}
	settle();
	EXPECT_EQ(destructs, 1);
	unregister_pernet_subsys(&consumer_net_ops);
}

} // namespace
