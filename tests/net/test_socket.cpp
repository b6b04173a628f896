// Socket files: creation through the family table, the sockfs inode and
// file with its names and attributes, reads, writes, splicing and fasync
// through the family, the socket ioctls, and the signals of a socket's
// asynchronous users with the wait record's bits that hold one back.
#include <algorithm>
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
#include "support/kpipe.h"
#include "support/ksigio.h"
#include "support/klog.h"
#include "support/kcred.h"
#include "support/ksockfamily.h"
#include "support/kmodule_requests.h"
#include <net/sock.h>
#include <net/net_namespace.h>
#include <zelvo/xattr.h>
#include <zelvo/proc_ns.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/splice.h>
#include <zelvo/module.h>
#include <zelvo/fault_inject.h>
#include <uapi/sockios.h>
#include <uapi/socket_numbers.h>

// Calls into the device layer are counted on their way there.
extern "C" int __real__Z9dev_ioctlP13net_namespacejP5ifreqPvPb(struct net_namespace *net, unsigned int cmd,
								struct ifreq *ifr, void __user *data, bool *need_copyout);
namespace {
std::vector<unsigned int> dev_ioctl_cmds;
} // namespace
extern "C" int __wrap__Z9dev_ioctlP13net_namespacejP5ifreqPvPb(struct net_namespace *net, unsigned int cmd,
								struct ifreq *ifr, void __user *data, bool *need_copyout)
{
	dev_ioctl_cmds.push_back(cmd);
	return __real__Z9dev_ioctlP13net_namespacejP5ifreqPvPb(net, cmd, ifr, data, need_copyout);
}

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

namespace {

// A family number no test boot registers.
constexpr int FAM = AF_MAX - 5;

struct sockfs : pipe_files_test {
	KlogCapture log;

	static void SetUpTestSuite()
	{
		pipe_files_test::SetUpTestSuite();
		ksockfs_boot();
		fcntl_init();
	}
	void SetUp() override
	{
		pipe_files_test::SetUp();
		ktest_module_requests.clear();
		log.clear();
	}
	int count(const std::string &text)
	{
		auto t = log.texts();
		return (int)std::count(t.begin(), t.end(), text);
	}
	// A socket of the family with its file installed: the descriptor.
	int socket_fd(int type, struct socket **out = nullptr, int flags = 0)
	{
		struct socket *sock;
		EXPECT_EQ(sock_create(FAM, type, 0, &sock), 0);
		struct file *f = sock_alloc_file(sock, flags, nullptr);
		EXPECT_FALSE(IS_ERR(f));
		int fd = get_unused_fd_flags(0);
		fd_install((unsigned int)fd, f);
		if (out)
			*out = sock;
		return fd;
	}
};

} // namespace

TEST_F(sockfs, creation_refuses_bad_families_and_types)
{
	ksock_family fam(FAM);
	ASSERT_EQ(fam.reg(), 0);
	struct {
		int family, type, err;
	} cases[] = {
		{AF_MAX, SOCK_DGRAM, -EAFNOSUPPORT},
		{-1, SOCK_DGRAM, -EAFNOSUPPORT},
		{FAM, SOCK_MAX, -EINVAL},
		{FAM, -1, -EINVAL},
	};
	for (auto &c : cases) {
		struct socket *sock = (struct socket *)1;
		EXPECT_EQ(sock_create(c.family, c.type, 0, &sock), c.err) << c.family << "/" << c.type;
		EXPECT_EQ(sock, nullptr);
	}
	EXPECT_EQ(fam.creates, 0);
	EXPECT_TRUE(ktest_module_requests.empty());
}

TEST_F(sockfs, an_empty_slot_asks_for_its_module_at_each_attempt)
{
	struct socket *sock;
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(sock_create(FAM, SOCK_DGRAM, 0, &sock), -EAFNOSUPPORT);
	std::string want = "net-pf-" + std::to_string(FAM);
	EXPECT_EQ(ktest_module_requests, (std::vector<std::string>{want, want}));
}

TEST_F(sockfs, the_old_inet_packet_type_makes_a_packet_socket)
{
	ksock_family fam(AF_PACKET);
	ASSERT_EQ(fam.reg(), 0);
	for (int i = 0; i < 2; i++) {
		struct socket *sock;
		ASSERT_EQ(sock_create(AF_INET, SOCK_PACKET, 0, &sock), 0);
		EXPECT_EQ(sock->sk->skc_family, AF_PACKET);
		EXPECT_EQ(sock->type, SOCK_PACKET);
		sock_release(sock);
	}
	EXPECT_EQ(fam.creates, 2);
	EXPECT_EQ(fam.releases, 2);
	EXPECT_EQ(count(std::string(current->command_name) + " uses obsolete (PF_INET,SOCK_PACKET)"), 1)
		<< log.joined();
}

TEST_F(sockfs, registration_is_logged_even_when_refused)
{
	ksock_family fam(FAM);
	ASSERT_EQ(fam.reg(), 0);
	EXPECT_TRUE(sock_family_is_registered(FAM));
	EXPECT_EQ(sock_register(&fam.pf), -EEXIST);
	EXPECT_EQ(count("NET: Registered PF_KCM protocol family"), 2) << log.joined();

	struct net_proto_family out_of_range = {AF_MAX, fam.pf.create, nullptr};
	EXPECT_EQ(sock_register(&out_of_range), -ENOBUFS);
	EXPECT_TRUE(log.contains("protocol 46 >= NPROTO(46)"));
	EXPECT_FALSE(sock_family_is_registered(AF_MAX));

	sock_unregister(FAM);
	fam.registered = false;
	EXPECT_FALSE(sock_family_is_registered(FAM));
	EXPECT_TRUE(log.contains("NET: Unregistered PF_KCM protocol family"));
}

TEST_F(sockfs, the_socket_holds_the_family_module_only_through_its_ops)
{
	ksock_family fam(FAM);
	ASSERT_EQ(fam.reg(), 0);
	int base = module_refcount(&fam.owner);
	struct socket *sock;

	ASSERT_EQ(sock_create(FAM, SOCK_DGRAM, 0, &sock), 0);
	EXPECT_EQ(module_refcount(&fam.owner), base + 1) << "the ops reference, the family's dropped";
	sock_release(sock);
	EXPECT_EQ(module_refcount(&fam.owner), base);

	long inodes = get_nr_dirty_inodes();
	fam.create_err = -EPROTONOSUPPORT;
	sock = (struct socket *)1;
	EXPECT_EQ(sock_create(FAM, SOCK_DGRAM, 0, &sock), -EPROTONOSUPPORT);
	EXPECT_EQ(sock, nullptr);
	EXPECT_EQ(module_refcount(&fam.owner), base);
	EXPECT_EQ(fam.releases, 1) << "a socket without ops is not released through the family";
	EXPECT_EQ(get_nr_dirty_inodes(), inodes) << "the half-made socket went";

	// A module on its way out cannot be entered.
	fam.create_err = 0;
	fam.owner.state = MODULE_STATE_GOING;
	EXPECT_EQ(sock_create(FAM, SOCK_DGRAM, 0, &sock), -EAFNOSUPPORT);
	fam.owner.state = MODULE_STATE_LIVE;
	EXPECT_EQ(fam.creates, 2);
}

TEST_F(sockfs, the_file_is_named_after_the_protocol_and_its_inode)
{
	ksock_family fam(FAM);
	ASSERT_EQ(fam.reg(), 0);
	struct socket *sock;
	int fd = socket_fd(SOCK_STREAM, &sock, O_NONBLOCK);
	struct file *f = sock->file;
	struct dentry *d = f->f_path.dentry;
	struct inode *inode = d->d_inode;

	EXPECT_EQ(sock_from_file(f), sock);
	EXPECT_EQ(inode_socket(inode), sock);
	EXPECT_EQ(f->private_data, sock);
	EXPECT_EQ(inode->i_mode, 0xC1FF);
	EXPECT_EQ(inode->i_owner_uid, current_fsuid());
	EXPECT_EQ(inode->i_super->s_magic, 0x534F434Bul);
	EXPECT_TRUE(f->f_flags & O_NONBLOCK);
	EXPECT_EQ(f->f_mode & (FMODE_NOWAIT | FMODE_STREAM | FMODE_LSEEK | FMODE_PREAD), FMODE_NOWAIT | FMODE_STREAM);

	EXPECT_EQ(std::string((const char *)d->d_name.name, d->d_name.len), "TCP");
	char buf[64];
	char *path = d_path(&f->f_path, buf, sizeof(buf));
	ASSERT_FALSE(IS_ERR(path));
	EXPECT_EQ(std::string(path), "socket:[" + std::to_string(inode->i_number) + "]");

	char val[8] = {};
	EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "system.sockprotoname", val, 4), 4);
	EXPECT_EQ(std::string(val, 4), std::string("TCP\0", 4));
	EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "system.sockprotoname", val, 3), -ERANGE);
	EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "system.sockprotoname", nullptr, 0), 4);
	char list[32] = {};
	EXPECT_EQ(vfs_listxattr(d, nullptr, 0), 21);
	EXPECT_EQ(vfs_listxattr(d, list, 20), -ERANGE);
	EXPECT_EQ(vfs_listxattr(d, list, 21), 21) << "exactly the room it needs";
	EXPECT_EQ(vfs_listxattr(d, list, sizeof(list)), 21);
	EXPECT_EQ(std::string(list, 21), std::string("system.sockprotoname\0", 21));
	EXPECT_EQ(__vfs_setxattr(&nop_mnt_idmap, d, inode, "security.label", "x", 1, 0), -EAGAIN)
		<< "labels are never written through the file";

	// A new owner reaches the sock.
	struct iattr attr = {};
	attr.ia_valid = ATTR_UID;
	attr.ia_vfsuid = 1234;
	EXPECT_EQ(inode->i_op->setattr(&nop_mnt_idmap, d, &attr), 0);
	EXPECT_EQ(sock->sk->sk_uid, 1234u);

	close_fd((unsigned int)fd);
	settle();
	EXPECT_EQ(fam.releases, 1);
}

TEST_F(sockfs, a_bare_socket_has_no_sock_to_give_an_owner)
{
	struct socket *sock;
	ASSERT_EQ(sock_create_lite(FAM, SOCK_DGRAM, 0, &sock), 0);
	EXPECT_EQ(sock->type, SOCK_DGRAM);
	EXPECT_EQ(sock->state, SS_UNCONNECTED);
	struct file *f = sock_alloc_file(sock, 0, "bare");
	ASSERT_FALSE(IS_ERR(f));
	struct iattr attr = {};
	attr.ia_valid = ATTR_UID;
	attr.ia_vfsuid = 1234;
	EXPECT_EQ(f->f_inode->i_op->setattr(&nop_mnt_idmap, f->f_path.dentry, &attr), -ENOENT);
	EXPECT_EQ(f->f_op->fasync(3, f, 1), -EINVAL);
	fput(f);
	settle();
}

TEST_F(sockfs, reads_and_writes_go_to_the_family)
{
	ksock_family fam(FAM);
	ASSERT_EQ(fam.reg(), 0);
	struct socket *sock;
	int dgram = socket_fd(SOCK_DGRAM, &sock, O_NONBLOCK);
	int seq = socket_fd(SOCK_SEQPACKET);

	EXPECT_EQ(ksys_read((unsigned int)dgram, user(), 0), 0);
	EXPECT_EQ(fam.recvs, 0) << "an empty read never reaches the family";
	EXPECT_EQ(ksys_read((unsigned int)dgram, user(), 16), 0);
	EXPECT_EQ(fam.recv_flags, (std::vector<unsigned int>{MSG_DONTWAIT}));
	EXPECT_EQ(ksys_pread64((unsigned int)dgram, user(), 16, 0), -ESPIPE);
	EXPECT_EQ(fam.recvs, 1);

	put_user_bytes(0, "abcd");
	EXPECT_EQ(ksys_write((unsigned int)dgram, user(), 4), 4);
	EXPECT_EQ(ksys_write((unsigned int)seq, user(), 4), 4);
	EXPECT_EQ(fam.send_flags, (std::vector<unsigned int>{MSG_DONTWAIT, MSG_EOR}))
		<< "each write of a sequenced-packet socket ends a record";
	EXPECT_EQ(sock->file->f_op->uring_cmd(nullptr, 0), -EOPNOTSUPP);
	close_fd((unsigned int)dgram);
	close_fd((unsigned int)seq);
	settle();
}

TEST_F(sockfs, a_pipe_spliced_into_the_socket_lends_its_pages)
{
	ksock_family fam(FAM);
	ASSERT_EQ(fam.reg(), 0);
	struct socket *sock;
	int fd = socket_fd(SOCK_STREAM, &sock);
	struct file *pipe[2];
	ASSERT_EQ(create_pipe_files(pipe, 0), 0);
	loff_t pos = 0;
	ASSERT_EQ(kernel_write(pipe[1], "hello", 5, &pos), 5);

	EXPECT_EQ(do_splice(pipe[0], nullptr, sock->file, nullptr, 5, 0), 5);
	ASSERT_EQ(fam.send_flags.size(), 1u);
	EXPECT_TRUE(fam.send_flags[0] & MSG_SPLICE_PAGES);

	// The other way, a family without its own splice read is read by copy.
	EXPECT_EQ(do_splice(sock->file, nullptr, pipe[1], nullptr, 16, SPLICE_F_NONBLOCK), 0);
	EXPECT_EQ(fam.recvs, 1);
	fput(pipe[0]);
	fput(pipe[1]);
	close_fd((unsigned int)fd);
	settle();
}

TEST_F(sockfs, fasync_marks_the_sock_and_a_stale_entry_is_reported)
{
	ksock_family fam(FAM);
	ASSERT_EQ(fam.reg(), 0);
	struct socket *sock;
	int fd = socket_fd(SOCK_DGRAM, &sock);
	struct file *f = sock->file;

	EXPECT_EQ(f->f_op->fasync(fd, f, 1), 0);
	EXPECT_TRUE(sock_flag(sock->sk, SK_FLAG_FASYNC));
	EXPECT_NE(sock->wq.fasync_list, nullptr);
	EXPECT_EQ(f->f_op->fasync(fd, f, 0), 0);
	EXPECT_FALSE(sock_flag(sock->sk, SK_FLAG_FASYNC));
	EXPECT_EQ(sock->wq.fasync_list, nullptr);
	close_fd((unsigned int)fd);
	settle();
	EXPECT_FALSE(log.contains("fasync list not empty"));

	// An entry of another file that nobody took off is reported when the socket goes.
	fd = socket_fd(SOCK_DGRAM, &sock);
	int other = open_fd(make("other"), O_RDWR);
	struct file *of = fget((unsigned int)other);
	ASSERT_EQ(fasync_helper(other, of, 1, &sock->wq.fasync_list), 1);
	close_fd((unsigned int)fd);
	settle();
	EXPECT_TRUE(log.contains("__sock_release: fasync list not empty!")) << log.joined();
	of->f_flags &= ~FASYNC;
	fput(of);
	close_fd((unsigned int)other);
	settle();
}

TEST_F(sockfs, ioctls_of_the_socket_layer)
{
	ksock_family fam(FAM);
	ASSERT_EQ(fam.reg(), 0);
	int fd = socket_fd(SOCK_DGRAM);
	auto ioctl = [&](unsigned int cmd, unsigned long arg = 0) {
		return ksys_ioctl((unsigned int)fd, cmd, arg ? arg : (unsigned long)user(256));
	};

	// Time stamps: which form the family is asked for.
	for (unsigned int cmd : {0x8906u, 0x8907u, 0x40108906u, 0x40108907u})
		EXPECT_EQ(ioctl(cmd), 0) << std::hex << cmd;
	EXPECT_EQ(fam.stamps, (std::vector<std::string>{"tv32", "ns32", "tv64", "ns64"}));

	// Bridge and VLAN commands without their subsystems.
	EXPECT_EQ(ioctl(SIOCGIFVLAN), -ENOPKG);
	EXPECT_EQ(ioctl(SIOCGIFBR), -ENOPKG);
	EXPECT_EQ(ktest_module_requests, (std::vector<std::string>{"8021q", "bridge"}));
	static int vlan_calls;
	vlan_ioctl_set([](struct net_namespace *, void __user *) { return ++vlan_calls; });
	EXPECT_EQ(ioctl(SIOCSIFVLAN), 1);
	vlan_ioctl_set(nullptr);

	// Unknown commands: the family first; only socket-type ones reach the devices.
	dev_ioctl_cmds.clear();
	EXPECT_EQ(ioctl(0x5401), -ENOTTY);
	EXPECT_EQ(ioctl(0x8999), -ENOTTY);
	EXPECT_EQ(ioctl(SIOCDEVPRIVATE + 3), -ENODEV);
	EXPECT_EQ(fam.ioctls, (std::vector<unsigned int>{0x5401, 0x8999})) << "device-private ones skip the family";
	EXPECT_EQ(dev_ioctl_cmds, (std::vector<unsigned int>{0x8999, SIOCDEVPRIVATE + 3}))
		<< "a terminal-type command never reaches them";

	// The owner for signals, as a process id.
	int pid = task_tgid_vnr(current), got = 0;
	put_user_bytes(0, std::string((const char *)&pid, sizeof(pid)));
	EXPECT_EQ(ioctl(FIOSETOWN, (unsigned long)user(0)), 0);
	EXPECT_EQ(ioctl(SIOCGPGRP, (unsigned long)user(8)), 0);
	memcpy(&got, get_user_bytes(8, sizeof(got)).data(), sizeof(got));
	EXPECT_EQ(got, pid);
	pid = 0;
	put_user_bytes(0, std::string((const char *)&pid, sizeof(pid)));
	EXPECT_EQ(ioctl(SIOCSPGRP, (unsigned long)user(0)), 0);

	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(ioctl(SIOCGSKNS), -EPERM);
	}
	// An administrator gets a descriptor of the socket's namespace, closed on exec.
	int ns_fd = ioctl(SIOCGSKNS);
	ASSERT_GE(ns_fd, 0);
	struct file *ns_file = fget((unsigned int)ns_fd);
	ASSERT_TRUE(ns_file);
	EXPECT_EQ(file_inode(ns_file)->i_super->s_magic, (unsigned long)NSFS_MAGIC);
	EXPECT_EQ(file_inode(ns_file)->i_number, (unsigned long)init_net.ns.inum);
	EXPECT_TRUE(get_close_on_exec((unsigned int)ns_fd));
	fput(ns_file);
	close_fd((unsigned int)ns_fd);
	EXPECT_EQ(kernel_sock_ip_overhead(nullptr), 0u);
	close_fd((unsigned int)fd);
	settle();
}

TEST_F(sockfs, a_family_without_time_stamps_gives_no_such_ioctl)
{
	ksock_family fam(FAM, "UDP", false);
	ASSERT_EQ(fam.reg(), 0);
	int fd = socket_fd(SOCK_DGRAM);
	EXPECT_EQ(ksys_ioctl((unsigned int)fd, SIOCGSTAMP_OLD, (unsigned long)user(0)), -ENOTTY);
	EXPECT_EQ(ksys_ioctl((unsigned int)fd, SIOCGSTAMPNS_NEW, (unsigned long)user(0)), -ENOTTY);
	EXPECT_TRUE(fam.ioctls.empty());
	close_fd((unsigned int)fd);
	settle();
}

TEST_F(sockfs, poll_asks_the_family_and_offers_busy_polling)
{
	ksock_family fam(FAM);
	ASSERT_EQ(fam.reg(), 0);
	struct socket *sock;
	int fd = socket_fd(SOCK_DGRAM, &sock);

	sock->sk->sk_sndbuf = 0;
	sock->sk->sk_shutdown = SK_RCV_SHUTDOWN;
	EXPECT_EQ(poll_now(fd), EPOLLRDHUP | EPOLLIN | EPOLLRDNORM);
	sock->sk->sk_ll_usec = 50;
	EXPECT_EQ(poll_now(fd), EPOLLRDHUP | EPOLLIN | EPOLLRDNORM | POLL_BUSY_LOOP);
	close_fd((unsigned int)fd);
	settle();

	struct socket *bare;
	ASSERT_EQ(sock_create_lite(FAM, SOCK_DGRAM, 0, &bare), 0);
	struct file *f = sock_alloc_file(bare, 0, "bare");
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(vfs_poll(f, nullptr), 0u) << "no family, no events";
	fput(f);
	settle();
}

TEST_F(sockfs, in_kernel_calls_work_on_copies_and_new_sockets)
{
	ksock_family fam(FAM);
	ASSERT_EQ(fam.reg(), 0);
	fam.ops.bind = [](struct socket *, struct sockaddr *addr, int len) {
		addr->sa_data[0] = 'X';
		return len;
	};
	static int accept_err;
	fam.ops.accept = [](struct socket *, struct socket *newsock, int, bool kern) {
		return kern ? accept_err : -EINVAL;
	};
	struct socket *sock;
	ASSERT_EQ(sock_create_kern(&init_net, FAM, SOCK_STREAM, 0, &sock), 0);
	EXPECT_TRUE(sock->sk->sk_kern_sock);

	struct sockaddr addr = {};
	addr.sa_family = (sa_family_t)FAM;
	EXPECT_EQ(kernel_bind(sock, &addr, sizeof(addr)), (int)sizeof(addr));
	EXPECT_EQ(addr.sa_data[0], 0) << "the family changed its own copy";
	char big[SOCKADDR_STORAGE_BYTES + 1] = {};
	EXPECT_EQ(kernel_bind(sock, (struct sockaddr *)big, sizeof(big)), -EINVAL);

	int base = module_refcount(&fam.owner);
	struct socket *newsock;
	ASSERT_EQ(kernel_accept(sock, &newsock, 0), 0);
	EXPECT_EQ(newsock->ops, sock->ops);
	EXPECT_EQ(newsock->type, SOCK_STREAM);
	EXPECT_EQ(module_refcount(&fam.owner), base + 1);
	sock_release(newsock);
	EXPECT_EQ(module_refcount(&fam.owner), base);

	accept_err = -EAGAIN;
	EXPECT_EQ(kernel_accept(sock, &newsock, 0), -EAGAIN);
	EXPECT_EQ(newsock, nullptr);
	EXPECT_EQ(module_refcount(&fam.owner), base);
	EXPECT_EQ(sock_bind_add(sock->sk, &addr, sizeof(addr)), -EOPNOTSUPP);
	sock_release(sock);
}

TEST_F(sockfs, a_file_that_cannot_be_made_releases_its_socket_once)
{
	ksock_family fam(FAM);
	ASSERT_EQ(fam.reg(), 0);
	int base = module_refcount(&fam.owner);
	long inodes = get_nr_dirty_inodes();
	struct socket *sock;
	ASSERT_EQ(sock_create(FAM, SOCK_DGRAM, 0, &sock), 0);

	alloc_fault_inject_nth(1);
	struct file *f = sock_alloc_file(sock, 0, nullptr);
	alloc_fault_inject_reset();
	EXPECT_EQ(PTR_ERR(f), -ENOMEM);
	EXPECT_EQ(fam.releases, 1);
	EXPECT_EQ(module_refcount(&fam.owner), base);
	EXPECT_EQ(get_nr_dirty_inodes(), inodes);
}
