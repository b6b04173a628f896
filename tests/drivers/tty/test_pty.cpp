// Pseudo-terminal pairs through a devpts mount: creating a pair from its
// ptmx node, the slave lock, data and echo both ways, closing either side,
// packet mode, the master ioctls, flip-buffer limits, the system-wide pair
// limit and the slave's fixed character size.
#include <cstring>
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kfiles.h"
#include <zelvo/tty.h>
#include <zelvo/tty_driver.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/devpts_fs.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/namei.h>
#include <zelvo/seq_file.h>
#include <zelvo/fdtable.h>
#include <zelvo/kdev_t.h>
#include <zelvo/poll.h>
#include <zelvo/pid.h>
#include <zelvo/signal.h>
#include <zelvo/syscalls.h>
#include <zelvo/sched/signal.h>
#include <uapi/poll.h>

namespace {

// Each test mounts its own devpts, opens masters through the mount's ptmx dentry and slaves by
// number under its root, and drives both ends by calling file operations directly. Integer ioctl
// arguments pass through user memory: set_int writes at offset 0 and get_int reads at offset 64. A
// slave opens only after TIOCSPTLCK has cleared its lock, which open_pair does. Closing a file has
// effects that show only after settle(), so it runs between an fput and the checks on its result,
// and before the mount is dropped.
struct pty_test : files_test {
	struct vfsmount *pts = nullptr;

	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		// The registrations last for the whole process, so the static flag keeps a repeated suite
		// set-up from making them twice.
		static bool done;
		if (!done) {
			done = true;
			ASSERT_EQ(tty_class_init(), 0);
			ASSERT_EQ(devpts_type_init(), 0);
			ASSERT_EQ(n_tty_init(), 0);
			ASSERT_EQ(unix98_pty_init(), 0);
		}
	}
	void SetUp() override
	{
		files_test::SetUp();
		// A fresh instance hands out indexes from 0, which lets tests look for the first pair as
		// node 0.
		pts = vfs_kern_mount(&devpts_fs_type, 0, "devpts", nullptr);
		ASSERT_FALSE(IS_ERR(pts)) << PTR_ERR(pts);
	}
	void TearDown() override
	{
		// Closes left over from the test body finish first, while the mount they belong to still
		// exists.
		settle();
		mntput(pts);
		files_test::TearDown();
	}
	static struct pts_fs_info *fsi(struct vfsmount *m) { return (struct pts_fs_info *)m->mnt_sb->s_fs_info; }
	struct file *open_ptmx(struct vfsmount *m = nullptr)
	{
		m = m ? m : pts;
		// The path borrows the mount and dentry without taking references, so there is no path_put
		// here, unlike in open_slave.
		struct path p = {m, fsi(m)->ptmx_dentry};
		return dentry_open(&p, O_RDWR | O_NOCTTY, current_cred());
	}
	// A master with its slave unlocked and open.
	void open_pair(struct file **master, struct file **slave)
	{
		*master = open_ptmx();
		ASSERT_FALSE(IS_ERR(*master)) << PTR_ERR(*master);
		// The unlock has to come before open_slave, which gets -EIO from a locked slave. The
		// slave's node is named after the master's index.
		ASSERT_EQ(set_int(*master, TIOCSPTLCK, 0), 0);
		*slave = open_slave(file_tty(*master)->index);
		ASSERT_FALSE(IS_ERR(*slave)) << PTR_ERR(*slave);
	}
	struct file *open_slave(int index, int flags = O_RDWR | O_NOCTTY)
	{
		struct path p;
		// A failed lookup and a failed open both come back as an error pointer, so callers need a
		// single IS_ERR test.
		int err = vfs_path_lookup(pts->mnt_root, pts, std::to_string(index).c_str(), 0, &p);
		if (err)
			return (struct file *)ERR_PTR(err);
		struct file *f = dentry_open(&p, flags, current_cred());
		path_put(&p);
		return f;
	}
	bool slave_node_exists(int index)
	{
		struct path p;
		int err = vfs_path_lookup(pts->mnt_root, pts, std::to_string(index).c_str(), 0, &p);
		if (!err)
			path_put(&p);
		return !err;
	}
	static long ioctl(struct file *f, unsigned int cmd, unsigned long arg) { return f->f_op->unlocked_ioctl(f, cmd, arg); }
	static long set_int(struct file *f, unsigned int cmd, int v)
	{
		// The length is given explicitly because the bytes of a small int include zeros, which
		// would end a plain C string early.
		put_user_bytes(0, std::string((const char *)&v, sizeof(v)));
		return ioctl(f, cmd, (unsigned long)user());
	}
	static int get_int(struct file *f, unsigned int cmd)
	{
		EXPECT_EQ(ioctl(f, cmd, (unsigned long)user(64)), 0) << std::hex << cmd;
		int v;
		memcpy(&v, get_user_bytes(64, sizeof(v)).data(), sizeof(v));
		return v;
	}
	static ssize_t write(struct file *f, const std::string &s)
	{
		loff_t pos = 0;
		return kernel_write(f, s.data(), s.size(), &pos);
	}
	static std::string read(struct file *f, size_t n = 256)
	{
		std::string buf(n, '\0');
		loff_t pos = 0;
		ssize_t got = kernel_read(f, buf.data(), n, &pos);
		// End of file and errors both become an empty string; a test that must tell them apart
		// uses read_result.
		buf.resize(got > 0 ? (size_t)got : 0);
		return buf;
	}
	static ssize_t read_result(struct file *f)
	{
		char c[16];
		loff_t pos = 0;
		return kernel_read(f, c, sizeof(c), &pos);
	}
	static void modes(struct file *slave, void (*edit)(ktermios &))
	{
		struct tty_struct *tty = file_tty(slave);
		// The edit works on a copy that goes through tty_set_termios, so the driver can still
		// correct the request.
		struct ktermios t = tty->termios;
		edit(t);
		ASSERT_EQ(tty_set_termios(tty, &t), 0);
	}
};

TEST_F(pty_test, the_slave_opens_once_unlocked_and_lines_travel_both_ways)
{
	struct file *m = open_ptmx();
	ASSERT_FALSE(IS_ERR(m)) << PTR_ERR(m);
	struct tty_struct *master = file_tty(m);
	EXPECT_STREQ(master->driver->name, "ptm");
	EXPECT_EQ(get_int(m, TIOCGPTN), 0);
	EXPECT_EQ(get_int(m, TIOCGPTLCK), 1);
	EXPECT_EQ(master->link->termios.c_cflag, 0xb0fu);
	EXPECT_EQ(master->termios.c_lflag, 0u);
	ASSERT_TRUE(slave_node_exists(0));

	EXPECT_EQ(PTR_ERR(open_slave(0)), -EIO) << "locked";
	ASSERT_EQ(set_int(m, TIOCSPTLCK, 0), 0);
	EXPECT_EQ(get_int(m, TIOCGPTLCK), 0);
	struct file *s = open_slave(0);
	ASSERT_FALSE(IS_ERR(s)) << PTR_ERR(s);
	struct file *s2 = open_slave(0);
	ASSERT_FALSE(IS_ERR(s2)) << "more opens of the slave while the master is open once";
	EXPECT_EQ(file_tty(s), master->link);
	EXPECT_EQ(file_tty(s)->driver->name, std::string("pts"));

	// The slave edits the line and echoes it to the master with ONLCR.
	EXPECT_EQ(write(m, "abc\x7f\x7f" "d\n"), 7);
	// Two erases remove c and b, leaving "ad". In the echo each erase shows as backspace, space,
	// backspace, and the newline becomes "\r\n". The input literal is split before d because a hex
	// escape would otherwise swallow that letter.
	EXPECT_EQ(read(s), "ad\n");
	EXPECT_EQ(read(m), "abc\b \b\b \bd\r\n");
	EXPECT_EQ(write(s, "ok\n"), 3);
	EXPECT_EQ(read(m), "ok\r\n");

	// Both windows follow a resize of the master.
	struct winsize ws = {24, 80, 0, 0};
	EXPECT_EQ(master->ops->resize(master, &ws), 0);
	EXPECT_EQ(master->link->winsize.ws_col, 80);
	EXPECT_EQ(master->winsize.ws_row, 24);

	// fdinfo names the pair.
	char buf[64];
	struct seq_file sq = {.buf = buf, .size = sizeof(buf)};
	m->f_op->show_fdinfo(&sq, m);
	EXPECT_EQ(std::string(buf, sq.count), "tty-index:\t0\n");

	fput(s2);
	fput(s);
	fput(m);
	settle();
	EXPECT_FALSE(slave_node_exists(0));
	struct file *again = open_ptmx();
	ASSERT_FALSE(IS_ERR(again));
	EXPECT_EQ(get_int(again, TIOCGPTN), 0) << "the index was freed";
	fput(again);
}

TEST_F(pty_test, nodes_outside_devpts_reach_no_pair)
{
	// Masters come from ptmx only; a slave number outside devpts has no terminal.
	struct file *m, *s;
	open_pair(&m, &s);
	// The open pair has index 0, so 136:0 carries the number of a live slave and still gets -EIO,
	// just like 136:9, which has no pair.
	for (dev_t dev : {MKDEV(128, 0), MKDEV(136, 0), MKDEV(136, 9)}) {
		struct dentry *d = make(("node" + std::to_string(next_ino)).c_str(), S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, dev);
		EXPECT_EQ(PTR_ERR(open(d, O_RDWR | O_NOCTTY)), -EIO) << MAJOR(dev) << ":" << MINOR(dev);
	}
	fput(s);
	fput(m);
}

TEST_F(pty_test, master_ioctls)
{
	struct file *m, *s;
	open_pair(&m, &s);
	EXPECT_EQ(ioctl(m, TIOCSIG, 9), -EINVAL);
	EXPECT_EQ(ioctl(m, TIOCSIG, SIGINT), 0);
	// A four-byte int at this address ends at 0xc0000000. TIOCGPTN fails while copying out to it
	// and TIOCSPTLCK while copying in.
	EXPECT_EQ(ioctl(m, TIOCGPTN, 0xbffffffdUL), -EFAULT);
	EXPECT_EQ(ioctl(m, TIOCSPTLCK, 0xbffffffdUL), -EFAULT);
	EXPECT_EQ(ioctl(s, TIOCGPTN, (unsigned long)user()), -ENOTTY) << "a master command";

	// TIOCSIG reaches the slave's foreground group.
	ASSERT_TRUE(ktest_as_process([&] {
		ASSERT_GT(session_set(), 0);
		struct tty_struct *slave = file_tty(s);
		// The slave's pgrp field owns a reference: the old one is dropped, the new one taken, and
		// at the end it is put and cleared so that nothing drops it twice.
		put_pid(slave->pgrp);
		slave->pgrp = get_pid(task_pgrp(current));
		EXPECT_EQ(ioctl(m, TIOCSIG, SIGQUIT), 0);
		EXPECT_TRUE(sigset_has(&current->signal->shared_pending.signal, SIGQUIT));
		// The pending SIGQUIT is discarded so that it cannot act on the test process later.
		flush_signals(current);
		put_pid(slave->pgrp);
		slave->pgrp = nullptr;
	}));

	// TIOCGPTPEER opens the slave as a new descriptor.
	long fd = ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY);
	ASSERT_GE(fd, 0);
	// fget takes a reference of its own, which fput returns; close_fd then drops the one held by
	// the descriptor table.
	struct file *peer = fget((unsigned int)fd);
	ASSERT_NE(peer, nullptr);
	EXPECT_EQ(file_tty(peer), file_tty(s));
	fput(peer);
	EXPECT_EQ(close_fd((unsigned int)fd), 0);
	EXPECT_EQ(ioctl(s, TIOCGPTPEER, O_RDWR), -EIO) << "only a master has a peer to open";

	// The slave is always 8 bits without parity.
	modes(s, [](ktermios &t) { t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB; });
	EXPECT_EQ(file_tty(s)->termios.c_cflag & (CSIZE | PARENB | CREAD), (u32)(CS8 | CREAD));
	fput(s);
	fput(m);
}

TEST_F(pty_test, closing_one_side_ends_the_other)
{
	struct file *m, *s;
	open_pair(&m, &s);
	// The last slave close: master reads fail until a slave opens again.
	fput(s);
	settle();
	EXPECT_EQ(read_result(m), -EIO);
	EXPECT_TRUE(vfs_poll(m, nullptr) & EPOLLHUP);
	s = open_slave(0);
	ASSERT_FALSE(IS_ERR(s)) << PTR_ERR(s);
	// With a slave open again an empty read would sleep, so the master is made non-blocking.
	// -EAGAIN instead of -EIO shows that the closed state has ended.
	m->f_flags |= O_NONBLOCK;
	EXPECT_EQ(read_result(m), -EAGAIN);
	m->f_flags &= ~O_NONBLOCK;

	// The master close hangs the slave up and removes its node.
	fput(m);
	settle();
	// A hung-up file reads as ended but refuses writes, and it still has to be put by its owner.
	EXPECT_EQ(read_result(s), 0) << "end of file";
	EXPECT_EQ(write(s, "x"), -EIO);
	EXPECT_FALSE(slave_node_exists(0));
	fput(s);
}

TEST_F(pty_test, packet_mode_reports_flow_and_flushes)
{
	struct file *m, *s;
	open_pair(&m, &s);
	ASSERT_EQ(set_int(m, TIOCPKT, 1), 0);
	EXPECT_EQ(get_int(m, TIOCGPKT), 1);

	EXPECT_EQ(write(s, "hi"), 2);
	EXPECT_EQ(read(m), std::string("\0hi", 3)) << "data comes after a zero status byte";

	// The rows run in order on one terminal, each starting from the modes the previous one left. A
	// status byte appears only when the pair stops or starts being ^S/^Q (0x13/0x11): 0x01 leaves
	// it and gives 0x10, 0x02 changes nothing, 0x13 returns and gives 0x20.
	struct {
		const char *name;
		u8 vstop, vstart;
		std::string status;
	} cases[] = {
		{"VSTOP moved", 0x01, 0x11, "\x10"},
		{"still moved", 0x02, 0x11, ""},
		{"back to ^S/^Q", 0x13, 0x11, "\x20"},
		{"VSTART moved", 0x13, 0x05, "\x10"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct tty_struct *slave = file_tty(s);
		struct ktermios t = slave->termios;
		t.c_cc[VSTOP] = c.vstop;
		t.c_cc[VSTART] = c.vstart;
		ASSERT_EQ(tty_set_termios(slave, &t), 0);
		// The row that expects no status would otherwise block; read() turns its -EAGAIN into an
		// empty string.
		m->f_flags |= O_NONBLOCK;
		std::string got = read(m);
		m->f_flags &= ~O_NONBLOCK;
		EXPECT_EQ(got, c.status);
	}

	// Flushing the slave's input tells the master.
	EXPECT_EQ(ioctl(s, TCFLSH, TCIFLUSH), 0);
	// The poll comes before the read because the read consumes the status byte that raises
	// EPOLLPRI.
	EXPECT_TRUE(vfs_poll(m, nullptr) & EPOLLPRI);
	EXPECT_EQ(read(m), "\x01");

	ASSERT_EQ(set_int(m, TIOCPKT, 0), 0);
	EXPECT_EQ(write(s, "x"), 1);
	EXPECT_EQ(read(m), "x");
	fput(s);
	fput(m);
}

TEST_F(pty_test, a_full_slave_buffer_gives_the_master_short_writes)
{
	struct file *m, *s;
	open_pair(&m, &s);
	// Without local and input modes nothing is echoed, edited or translated, so bytes written and
	// bytes read can be compared one to one.
	modes(s, [](ktermios &t) {
		t.c_lflag = 0;
		t.c_iflag = 0;
	});
	std::string big(65536, 'z');
	m->f_flags |= O_NONBLOCK;
	ssize_t n = write(m, big);
	EXPECT_GT(n, 0);
	EXPECT_LT(n, 16384) << "bounded by the slave's ring and its 8 KiB of flip-buffer memory";

	EXPECT_EQ(write(m, "z"), -EAGAIN) << "full";

	// Draining the slave loses nothing and makes room again.
	s->f_flags |= O_NONBLOCK;
	size_t total = 0;
	// Each read takes at most 4096 bytes, and the loop ends on the empty string that stands for
	// -EAGAIN. That is why the slave was made non-blocking first.
	for (std::string got; !(got = read(s, 4096)).empty();)
		total += got.size();
	EXPECT_EQ(total, (size_t)n);
	EXPECT_GT(write(m, big), 0);
	fput(s);
	fput(m);
}

TEST_F(pty_test, pairs_stop_at_the_system_wide_limit)
{
	// Without the reserve the limit is 4096 - 1024: the pair that would
	// be the 3072nd is refused. Most of the 3071 are indexes of a second
	// instance, which count system-wide just the same.
	static struct mnt_namespace other;
	// Only the mount namespace differs in this copy, and with it the guest mount comes out without
	// the reserve option.
	struct nsproxy *saved = current->nsproxy, proxy = *saved;
	proxy.mnt_ns = &other;
	current->nsproxy = &proxy;
	struct vfsmount *guest = vfs_kern_mount(&devpts_fs_type, 0, "devpts", nullptr);
	// Restored before the first ASSERT, which could leave the test while the task still pointed at
	// a local variable.
	current->nsproxy = saved;
	ASSERT_FALSE(IS_ERR(guest));
	ASSERT_FALSE(fsi(guest)->mount_opts.reserve);
	struct vfsmount *filler = vfs_kern_mount(&devpts_fs_type, 0, "devpts", nullptr);
	ASSERT_FALSE(IS_ERR(filler));

	// These indexes are taken without opening terminals. With a and b they make 3069 + 2 = 3071,
	// so the next open would be the 3072nd.
	for (int i = 0; i < 3069; i++)
		ASSERT_GE(devpts_new_index(fsi(filler)), 0) << i;
	struct file *a = open_ptmx(guest);
	ASSERT_FALSE(IS_ERR(a)) << PTR_ERR(a);
	struct file *b = open_ptmx(guest);
	ASSERT_FALSE(IS_ERR(b)) << "the 3071st";
	EXPECT_EQ(PTR_ERR(open_ptmx(guest)), -ENOSPC);
	fput(b);
	// The count of b must be given back before c is tried.
	settle();
	struct file *c = open_ptmx(guest);
	EXPECT_FALSE(IS_ERR(c)) << "a refused open gives its count back";
	if (!IS_ERR(c))
		fput(c);
	fput(a);
	// No file owns these indexes, so they are returned by hand; left in place they would count
	// against later tests too.
	for (int i = 0; i < 3069; i++)
		devpts_kill_index(fsi(filler), i);
	settle();
	mntput(filler);
	mntput(guest);
}

} // namespace
