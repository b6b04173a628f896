// The net_cls controller on a version-1 hierarchy: the "classid" file,
// inheritance from the parent, and the re-tagging of a task's open sockets
// when its group's id changes or it moves in, batch by batch.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/ksockproto.h"
#include "support/ksockfamily.h"
#include <net/cls_cgroup.h>
#include <net/sock.h>
#include <zelvo/net.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/sched/signal.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include "../../kernel/cgroup/cgroup_files.h"

int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
	       const void *p);
extern "C" int __real__Z10iterate_fdP12files_structjPFiPKvP4filejES2_(struct files_struct *files, unsigned int n,
							    int (*f)(const void *, struct file *, unsigned int),
							    const void *p);
extern "C" int __real__Z14__cond_reschedv();

namespace {

// The walk as the table and the scheduler see it, while recording.
bool recording;
std::vector<std::string> walk;

} // namespace

extern "C" int __wrap__Z10iterate_fdP12files_structjPFiPKvP4filejES2_(
	struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int), const void *p)
{
	int next = __real__Z10iterate_fdP12files_structjPFiPKvP4filejES2_(files, n, f, p);
	if (recording)
		walk.push_back("walk " + std::to_string(n) + ".." + std::to_string(next));
	return next;
}

extern "C" int __wrap__Z14__cond_reschedv()
{
	if (recording)
		walk.push_back("yield");
	return __real__Z14__cond_reschedv();
}

namespace {

std::string nc_read(const std::string &path) { return cgfs_read("/nc" + path); }
long nc_write(const std::string &path, const std::string &text) { return cgfs_write("/nc" + path, text); }

const struct file_operations plain_fops = {};

// A process's open files: socket files over their own socks, and plain ones.
struct open_files {
	ktest_proto proto{"KNETCLS"};
	std::vector<struct sock *> socks;
	open_files(unsigned int files, unsigned int every_nth_socket, unsigned int sockets)
	{
		EXPECT_EQ(proto.reg(), 0);
		unsigned int made = 0;
		for (unsigned int i = 0; i < files; i++) {
			struct file *f;
			if (i % every_nth_socket == 0 && made < sockets) {
				// A sockfs socket without a family: its file's close leaves the sock to us.
				struct socket *sock = sock_alloc();
				EXPECT_NE(sock, nullptr);
				socks.push_back(ksock_new(&proto, 0, sock));
				made++;
				f = sock_alloc_file(sock, 0, "netcls-sock");
			} else {
				f = anon_inode_getfile("[netcls-plain]", &plain_fops, nullptr, O_RDWR);
			}
			EXPECT_FALSE(IS_ERR(f));
			int fd = get_unused_fd_flags(0);
			EXPECT_EQ(fd, (int)i) << "the table starts empty";
			if (IS_ERR(f) || fd < 0)
				return;
			fd_install((unsigned int)fd, f);
		}
		EXPECT_EQ(made, sockets);
	}
	~open_files()
	{
		for (auto *sk : socks) {
			sk->sk_socket->sk = nullptr;
			sock_put(sk);
		}
		for (unsigned int fd = 0; fd < fdtable_size(); fd++)
			close_fd(fd);
	}
	static unsigned int fdtable_size() { return files_fdtable(current->files)->max_fds; }
	// How many socks carry the class id.
	unsigned int tagged(u32 classid) const
	{
		unsigned int n = 0;
		for (auto *sk : socks)
			n += sock_cgroup_classid(&sk->sk_cgrp_data) == classid;
		return n;
	}
};

class net_cls : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool booted;
		if (booted)
			return;
		booted = true;
		ksockfs_boot();
		static char opts[4096] = "net_cls";
		ASSERT_EQ(init_mkdir("/nc", 0755), 0);
		ASSERT_EQ(init_mount("cgroup", "/nc", "cgroup", 0, opts), 0);
	}
	void TearDown() override
	{
		recording = false;
		walk.clear();
		cgroup_test_settle();
	}
};

TEST_F(net_cls, classid_keeps_the_low_32_bits_and_children_start_with_their_parents)
{
	ASSERT_EQ(init_mkdir("/nc/a", 0755), 0);
	EXPECT_EQ(nc_read("/a/net_cls.classid"), "0\n") << "a group made at the top";
	const struct {
		const char *written, *read;
	} cases[] = {
		{"4294967312", "16\n"},
		{"0x100001", "1048577\n"},
		{"4294967295", "4294967295\n"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(nc_write("/a/net_cls.classid", c.written), (long)strlen(c.written)) << c.written;
		EXPECT_EQ(nc_read("/a/net_cls.classid"), c.read) << c.written;
	}
	EXPECT_EQ(nc_write("/a/net_cls.classid", "ten"), -EINVAL);
	EXPECT_EQ(nc_read("/a/net_cls.classid"), "4294967295\n") << "a refused write changes nothing";

	ASSERT_EQ(init_mkdir("/nc/a/b", 0755), 0);
	EXPECT_EQ(nc_read("/a/b/net_cls.classid"), "4294967295\n");
	EXPECT_EQ(nc_read("/net_cls.classid"), "0\n");
	EXPECT_EQ(init_rmdir("/nc/a/b"), 0);
	EXPECT_EQ(init_rmdir("/nc/a"), 0);
}

TEST_F(net_cls, a_new_class_id_reaches_every_open_socket_in_batches_of_1000_files)
{
	ASSERT_EQ(init_mkdir("/nc/w", 0755), 0);
	ASSERT_EQ(init_mkdir("/nc/x", 0755), 0);
	ASSERT_EQ(nc_write("/x/net_cls.classid", "9"), 1);
	ASSERT_TRUE(ktest_as_process([] {
		current->signal->limits[RLIMIT_NOFILE].rlim_cur = 4096;
		// 2500 files, every third of the first 2400 a socket.
		open_files of(2500, 3, 800);
		ASSERT_EQ(nc_write("/w/cgroup.procs", "0"), 1);
		EXPECT_EQ(of.tagged(0), 800u);

		recording = true;
		EXPECT_EQ(nc_write("/w/net_cls.classid", "7"), 1);
		recording = false;
		const std::vector<std::string> want = {"walk 0..1000", "yield", "walk 1000..2000", "yield",
						       "walk 2000..0"};
		EXPECT_EQ(walk, want);
		EXPECT_EQ(of.tagged(7), 800u);

		// Moving in re-tags with the new group's id; a socket made there gets it at creation.
		walk.clear();
		recording = true;
		EXPECT_EQ(nc_write("/x/cgroup.procs", "0"), 1);
		recording = false;
		EXPECT_EQ(walk, want);
		EXPECT_EQ(of.tagged(9), 800u);
		struct sock *late = ksock_new(&of.proto, 0);
		ASSERT_NE(late, nullptr);
		EXPECT_EQ(sock_cgroup_classid(&late->sk_cgrp_data), 9u);
		sock_put(late);

		ASSERT_EQ(nc_write("/cgroup.procs", "0"), 1);
		EXPECT_EQ(of.tagged(0), 800u) << "back in the root group";
	}));
	EXPECT_EQ(init_rmdir("/nc/w"), 0);
	EXPECT_EQ(init_rmdir("/nc/x"), 0);
}

} // namespace
