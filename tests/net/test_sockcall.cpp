// The socket system calls on a test family through the simulated user
// range: type flags, address copies both ways, the listen limit, message
// headers and control data, the multi-message calls, socketcall, and
// descriptors given back at every failure point.
#include <cstring>
#include <deque>
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/net.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/syscalls.h>
#include <zelvo/fault_inject.h>
#include <zelvo/uio.h>
#include "support/kfiles.h"
#include "support/kpipe.h"
#include "support/ksockfamily.h"
#include <net/sock.h>
#include <uapi/socket.h>
#include <uapi/socket_numbers.h>

namespace {

constexpr int FAM = AF_MAX - 4;

// What the family's slots saw, and what they are told to answer.
struct family_record {
	int bind_len = -1, bound_family = -1, backlog = 0, pairs = 0, accept_err = 0, getname_err = 0;
	int pair_err = 0;
	std::vector<int> name_lens, control_lens;
	std::vector<bool> control_in_kernel;
	std::vector<unsigned int> flags;
	std::deque<int> send_results, recv_results;
} rec;

int fam_bind(struct socket *, struct sockaddr *addr, int len)
{
	rec.bind_len = len;
	rec.bound_family = len ? addr->sa_family : -1;
	return 0;
}
int fam_getname(struct socket *, struct sockaddr *addr, int)
{
	if (rec.getname_err)
		return rec.getname_err;
	memset(addr, 0, 16);
	addr->sa_family = AF_INET;
	memcpy(addr->sa_data, "abcdefghijklmn", 14);
	return 16;
}
int fam_listen(struct socket *, int backlog)
{
	rec.backlog = backlog;
	return 0;
}
int fam_socketpair(struct socket *, struct socket *)
{
	rec.pairs++;
	return rec.pair_err;
}
int fam_accept(struct socket *, struct socket *, int, bool) { return rec.accept_err; }
int fam_sendmsg(struct socket *, struct msghdr *m, size_t len)
{
	rec.name_lens.push_back(m->msg_namelen);
	rec.control_lens.push_back((int)m->msg_controllen);
	rec.control_in_kernel.push_back(!m->msg_control_is_user);
	rec.flags.push_back(m->msg_flags);
	if (!rec.send_results.empty()) {
		int r = rec.send_results.front();
		rec.send_results.pop_front();
		return r;
	}
	iov_iter_advance(&m->msg_iter, len);
	return (int)len;
}
int fam_recvmsg(struct socket *, struct msghdr *m, size_t len, int flags)
{
	rec.flags.push_back((unsigned int)flags);
	if (rec.recv_results.empty())
		return -EAGAIN;
	int r = rec.recv_results.front();
	rec.recv_results.pop_front();
	return r;
}

struct sockcall : pipe_files_test {
	std::unique_ptr<ksock_family> fam;

	static void SetUpTestSuite()
	{
		pipe_files_test::SetUpTestSuite();
		ksockfs_boot();
		fcntl_init();
	}
	void SetUp() override
	{
		pipe_files_test::SetUp();
		rec = {};
		fam = std::make_unique<ksock_family>(FAM);
		fam->ops.bind = fam_bind;
		fam->ops.getname = fam_getname;
		fam->ops.listen = fam_listen;
		fam->ops.socketpair = fam_socketpair;
		fam->ops.accept = fam_accept;
		fam->ops.sendmsg = fam_sendmsg;
		fam->ops.recvmsg = fam_recvmsg;
		ASSERT_EQ(fam->reg(), 0);
	}
	void TearDown() override
	{
		for (unsigned int fd = 0; fd < 16; fd++)
			close_fd(fd);
		settle();
		fam.reset();
		pipe_files_test::TearDown();
	}
	static void put(unsigned long off, const void *v, size_t n)
	{
		put_user_bytes(off, std::string((const char *)v, n));
	}
	template <typename T> static T get(unsigned long off)
	{
		T v;
		memcpy(&v, get_user_bytes(off, sizeof(T)).data(), sizeof(T));
		return v;
	}
	static bool cloexec(int fd) { return test_bit(fd, files_fdtable(current->files)->close_on_exec); }
	static unsigned long uaddr(unsigned long off) { return (unsigned long)user(off); }
	// The lowest free descriptor: unchanged by a failed call.
	static int next_fd()
	{
		int fd = get_unused_fd_flags(0);
		put_unused_fd((unsigned int)fd);
		return fd;
	}
	// A message header at off naming a vector of n entries of len bytes at data.
	static void header(unsigned long off, unsigned long name, int namelen, unsigned long iov, unsigned int n,
			   unsigned long ctl, unsigned int ctllen, unsigned int flags = 0)
	{
		struct user_msg_header h = {(void *)name, namelen, (struct iovec *)iov, n, (void *)ctl, ctllen, flags};
		put(off, &h, sizeof(h));
	}
	static void iov_at(unsigned long off, unsigned long base, size_t len)
	{
		struct iovec v = {(void *)base, len};
		put(off, &v, sizeof(v));
	}
};

} // namespace

TEST_F(sockcall, socket_takes_only_the_two_creation_flags)
{
	EXPECT_EQ(sockcall_socket(FAM, SOCK_DGRAM | 0x100, 0), -EINVAL);
	EXPECT_EQ(fam->creates, 0) << "refused before the family is asked";
	int fd = sockcall_socket(FAM, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	ASSERT_GE(fd, 0);
	struct file *f = fget((unsigned int)fd);
	EXPECT_TRUE(f->f_flags & O_NONBLOCK);
	EXPECT_TRUE(cloexec(fd));
	fput(f);
	EXPECT_EQ(sockcall_socket(FAM - 1, SOCK_DGRAM, 0), -EAFNOSUPPORT);
}

TEST_F(sockcall, addresses_are_bounded_in_and_report_their_whole_length_out)
{
	int fd = sockcall_socket(FAM, SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	u16 family = AF_INET;
	put(0, &family, 2);
	EXPECT_EQ(sockcall_bind(fd, (struct sockaddr *)user(0), 129), -EINVAL);
	EXPECT_EQ(sockcall_bind(fd, (struct sockaddr *)user(0), -1), -EINVAL);
	EXPECT_EQ(rec.bind_len, -1) << "the family never saw them";
	EXPECT_EQ(sockcall_bind(fd, (struct sockaddr *)user(0), 0), 0);
	EXPECT_EQ(rec.bind_len, 0);
	EXPECT_EQ(rec.bound_family, -1) << "empty";
	EXPECT_EQ(sockcall_bind(fd, (struct sockaddr *)user(0), 16), 0);
	EXPECT_EQ(rec.bound_family, AF_INET);
	EXPECT_EQ(sockcall_bind(fd, (struct sockaddr *)user(HOST_USER_SIZE), 16), -EFAULT);

	put(100, std::string(16, 'z').data(), 16);
	int len = 4;
	put(200, &len, 4);
	EXPECT_EQ(sockcall_getsockname(fd, (struct sockaddr *)user(100), (int *)user(200)), 0);
	EXPECT_EQ(get<int>(200), 16) << "the untruncated length";
	EXPECT_EQ(get_user_bytes(102, 4), "abzz") << "only 4 bytes copied";
	len = -1;
	put(200, &len, 4);
	EXPECT_EQ(sockcall_getpeername(fd, (struct sockaddr *)user(100), (int *)user(200)), -EINVAL);
	EXPECT_EQ(sockcall_getsockname(99, (struct sockaddr *)user(100), (int *)user(200)), -EBADF);
	int plain = open_fd(make("plain"), O_RDWR);
	EXPECT_EQ(sockcall_bind(plain, nullptr, 0), -ENOTSOCK);
	EXPECT_EQ(sockcall_connect(plain, nullptr, 0), -ENOTSOCK);
}

TEST_F(sockcall, listen_caps_the_backlog_unsigned_at_the_namespace_limit)
{
	int fd = sockcall_socket(FAM, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	init_net.core_settings.somaxconn = 4096;
	for (auto [asked, passed] : {std::pair{-1, 4096}, {5, 5}, {4097, 4096}, {0, 0}}) {
		EXPECT_EQ(sockcall_listen(fd, asked), 0);
		EXPECT_EQ(rec.backlog, passed) << asked;
	}
}

TEST_F(sockcall, sendmsg_bounds_the_name_vector_and_control_data)
{
	int fd = sockcall_socket(FAM, SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	iov_at(0x100, uaddr(0x1000), 10);
	header(0, uaddr(0x2000), 1000, uaddr(0x100), 1, 0, 0, MSG_EOR);
	EXPECT_EQ(sockcall_sendmsg(fd, (struct user_msg_header *)user(0), 0x08000000 | MSG_DONTWAIT), 10);
	EXPECT_EQ(rec.name_lens.back(), 128) << "cut to the storage";
	EXPECT_EQ(rec.flags.back(), (unsigned int)MSG_DONTWAIT) << "kernel-only and header flags dropped";

	header(0, 0, 0, uaddr(0x100), 1025, 0, 0);
	EXPECT_EQ(sockcall_sendmsg(fd, (struct user_msg_header *)user(0), 0), -EMSGSIZE);
	// 1024 vectors are the most a message takes: the first holds the data, the rest are empty.
	for (unsigned int i = 1; i < 1024; i++)
		iov_at(0x100 + i * sizeof(struct iovec), uaddr(0x1000), 0);
	header(0, 0, 0, uaddr(0x100), 1024, 0, 0);
	EXPECT_EQ(sockcall_sendmsg(fd, (struct user_msg_header *)user(0), 0), 10);
	header(0, uaddr(0x2000), -1, uaddr(0x100), 1, 0, 0);
	EXPECT_EQ(sockcall_sendmsg(fd, (struct user_msg_header *)user(0), 0), -EINVAL);

	struct {
		unsigned int ctllen;
		int result;
	} cases[] = {{32, 10}, {33, 10}, {10000, 10}, {10241, -ENOBUFS}, {0x80000000u, -ENOBUFS}};
	for (auto &c : cases) {
		size_t before = rec.control_lens.size();
		header(0, 0, 0, uaddr(0x100), 1, uaddr(0x4000), c.ctllen);
		EXPECT_EQ(sockcall_sendmsg(fd, (struct user_msg_header *)user(0), 0), c.result) << c.ctllen;
		if (c.result > 0) {
			EXPECT_EQ(rec.control_lens.back(), (int)c.ctllen);
			EXPECT_TRUE(rec.control_in_kernel.back()) << "copied in before the family sees it";
		} else {
			EXPECT_EQ(rec.control_lens.size(), before);
		}
	}
	int err;
	struct socket *sock = sockfd_lookup(fd, &err);
	ASSERT_NE(sock, nullptr);
	EXPECT_EQ(atomic_read(&sock->sk->sk_omem_alloc), 0) << "option memory given back";
	sockfd_put(sock);
}

TEST_F(sockcall, sendmmsg_batches_all_but_the_last_and_stops_at_1024)
{
	int fd = sockcall_socket(FAM, SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	iov_at(0x100, uaddr(0x1000), 3);
	const unsigned int n = 2000;
	for (unsigned int i = 0; i < n; i++)
		header(0x8000 + i * 32, 0, 0, uaddr(0x100), 1, 0, 0, MSG_EOR);
	EXPECT_EQ(sockcall_sendmmsg(fd, (struct user_mmsg_entry *)user(0x8000), n, 0), 1024);
	ASSERT_EQ(rec.flags.size(), 1024u);
	EXPECT_EQ(rec.flags[0], (unsigned int)(MSG_BATCH | MSG_EOR)) << "the entry's own MSG_EOR is allowed";
	EXPECT_EQ(rec.flags[1023], (unsigned int)MSG_EOR);
	EXPECT_EQ(get<unsigned int>(0x8000 + 1023 * 32 + 28), 3u);

	rec = {};
	rec.send_results = {3, -EPIPE};
	EXPECT_EQ(sockcall_sendmmsg(fd, (struct user_mmsg_entry *)user(0x8000), 3, 0), 1) << "the count sent";
	rec.send_results = {-EPIPE};
	EXPECT_EQ(sockcall_sendmmsg(fd, (struct user_mmsg_entry *)user(0x8000), 3, 0), -EPIPE);
	rec.send_results = {2};
	EXPECT_EQ(sockcall_sendmmsg(fd, (struct user_mmsg_entry *)user(0x8000), 3, 0), 1) << "a short send ends it";
	EXPECT_EQ(sockcall_sendmmsg(fd, (struct user_mmsg_entry *)user(0x8000), 0, 0), 0);
}

TEST_F(sockcall, recvmmsg_keeps_a_later_error_for_the_next_call_unless_it_is_eagain)
{
	int fd = sockcall_socket(FAM, SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	iov_at(0x100, uaddr(0x1000), 8);
	for (unsigned int i = 0; i < 3; i++)
		header(0x8000 + i * 32, 0, 0, uaddr(0x100), 1, 0, 0);
	auto vec = (struct user_mmsg_entry *)user(0x8000);

	rec.recv_results = {5, -EAGAIN};
	EXPECT_EQ(do_recvmmsg(fd, vec, 3, 0, nullptr), 1);
	EXPECT_EQ(get<unsigned int>(0x8000 + 28), 5u);
	rec.recv_results = {4};
	EXPECT_EQ(do_recvmmsg(fd, vec, 1, 0, nullptr), 1) << "no error was kept";

	rec.recv_results = {5, -ECONNREFUSED};
	EXPECT_EQ(do_recvmmsg(fd, vec, 3, 0, nullptr), 1);
	rec.recv_results = {};
	EXPECT_EQ(do_recvmmsg(fd, vec, 3, 0, nullptr), -ECONNREFUSED);
	EXPECT_EQ(do_recvmmsg(fd, vec, 3, 0, nullptr), -EAGAIN) << "reported once";

	rec.recv_results = {1, 1, 1};
	rec.flags.clear();
	EXPECT_EQ(do_recvmmsg(fd, vec, 3, MSG_WAITFORONE, nullptr), 3);
	EXPECT_EQ(rec.flags, (std::vector<unsigned int>{0, MSG_DONTWAIT, MSG_DONTWAIT}));

	struct timespec64 bad = {0, 1000000000};
	EXPECT_EQ(do_recvmmsg(fd, vec, 3, 0, &bad), -EINVAL);
	bad = {-1, 0};
	EXPECT_EQ(do_recvmmsg(fd, vec, 3, 0, &bad), -EINVAL);
}

TEST_F(sockcall, socketcall_dispatches_calls_1_to_20_only)
{
	EXPECT_EQ(sockcall_multiplex(0, (unsigned long *)user(0)), -EINVAL);
	EXPECT_EQ(sockcall_multiplex(21, (unsigned long *)user(0)), -EINVAL);
	EXPECT_EQ(sockcall_multiplex(1, (unsigned long *)user(HOST_USER_SIZE)), -EFAULT);
	unsigned long args[3] = {FAM, SOCK_DGRAM, 0};
	put(0, args, sizeof(args));
	int fd = sockcall_multiplex(1, (unsigned long *)user(0));
	ASSERT_GE(fd, 0);
	unsigned long largs[2] = {(unsigned long)fd, (unsigned long)-1};
	put(0, largs, sizeof(largs));
	init_net.core_settings.somaxconn = 4096;
	EXPECT_EQ(sockcall_multiplex(4, (unsigned long *)user(0)), 0);
	EXPECT_EQ(rec.backlog, 4096);
	// Only the table's bytes are read: listen's two words at the very end of the range.
	put(HOST_USER_SIZE - 8, largs, sizeof(largs));
	EXPECT_EQ(sockcall_multiplex(4, (unsigned long *)user(HOST_USER_SIZE - 8)), 0);
}

TEST_F(sockcall, no_descriptor_is_left_behind_by_a_failure)
{
	int lst = sockcall_socket(FAM, SOCK_STREAM, 0);
	ASSERT_GE(lst, 0);
	int free_fd = next_fd();
	struct {
		const char *what;
		std::function<int()> call;
		int err;
		int refused_creates = 0;
	} cases[] = {
		{"socket, family refuses", [&] { fam->create_err = -ENOBUFS; return sockcall_socket(FAM, SOCK_DGRAM, 0); },
		 -ENOBUFS, 1},
		{"socketpair, unwritable vector",
		 [&] { return sockcall_socketpair(FAM, SOCK_DGRAM, 0, (int *)user(HOST_USER_SIZE)); }, -EFAULT},
		{"socketpair, family refuses", [&] { fam->create_err = -ENOBUFS; return sockcall_socketpair(FAM, SOCK_DGRAM, 0, (int *)user(0)); },
		 -ENOBUFS, 1},
		{"socketpair, pairing refused",
		 [&] { rec.pair_err = -EOPNOTSUPP; return sockcall_socketpair(FAM, SOCK_DGRAM, 0, (int *)user(0)); },
		 -EOPNOTSUPP},
		{"accept4, bad flags", [&] { return sockcall_accept4(lst, nullptr, nullptr, 0x100); }, -EINVAL},
		{"accept4, family refuses", [&] { rec.accept_err = -EAGAIN; return sockcall_accept4(lst, nullptr, nullptr, 0); },
		 -EAGAIN},
		{"accept4, no name", [&] { rec.getname_err = -ENOTCONN; return sockcall_accept4(lst, (struct sockaddr *)user(0), (int *)user(200), 0); },
		 -ECONNABORTED},
		{"accept4, unreadable length", [&] { return sockcall_accept4(lst, (struct sockaddr *)user(0), (int *)user(HOST_USER_SIZE), 0); },
		 -EFAULT},
	};
	for (auto &c : cases) {
		int creates = fam->creates, releases = fam->releases;
		rec.pair_err = rec.accept_err = rec.getname_err = 0;
		fam->create_err = 0;
		EXPECT_EQ(c.call(), c.err) << c.what;
		fam->create_err = 0;
		EXPECT_EQ(next_fd(), free_fd) << c.what;
		EXPECT_EQ(fam->creates - creates - c.refused_creates, fam->releases - releases) << c.what << ": every sock made is gone";
	}
	EXPECT_EQ(sockcall_accept4(99, nullptr, nullptr, 0x100), -EBADF) << "the lookup comes first";

	int pair_fds[2] = {-1, -1};
	ASSERT_EQ(sockcall_socketpair(FAM, SOCK_DGRAM | SOCK_CLOEXEC, 0, (int *)user(0)), 0);
	memcpy(pair_fds, get_user_bytes(0, 8).data(), 8);
	EXPECT_EQ(pair_fds[0], free_fd);
	EXPECT_TRUE(cloexec(pair_fds[1]));
	int len = 16;
	put(200, &len, 4);
	int nfd = sockcall_accept4(lst, (struct sockaddr *)user(0), (int *)user(200), SOCK_NONBLOCK);
	ASSERT_GE(nfd, 0);
	struct file *f = fget((unsigned int)nfd);
	EXPECT_TRUE(f->f_flags & O_NONBLOCK);
	fput(f);
	EXPECT_EQ(get<int>(200), 16);
}
