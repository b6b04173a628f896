// Pseudo-terminals: pairs of terminals joined back to back, what one side
// writes is received by the other side's line discipline. Opening
// /dev/ptmx creates a master and its slave, whose node /dev/pts/<index>
// lives in the devpts instance beside the ptmx node that was opened.
#include <zelvo/tty.h>
#include <zelvo/tty_driver.h>
#include <zelvo/tty_port.h>
#include <zelvo/tty_flip.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/devpts_fs.h>
#include <zelvo/device.h>
#include <zelvo/cdev.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/cred.h>
#include <zelvo/module_ref.h>
#include <zelvo/kdev_t.h>
#include <zelvo/slab.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/panic.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <uapi/poll.h>

// Both ends share one set of handlers, and each finds its peer through tty->link. ptmx_open takes
// an index, has the tty core build the pair through the install handler, then publishes the
// slave's node. Writes go straight into the peer's port, while flow and flush events are kept as
// packet status bits on the slave for a master in packet mode. The master's driver_data holds the
// devpts instance and the slave's holds its dentry, so the two must not be mixed up. Closing the
// master removes the node and hangs up the slave.
#define PTY_LINES (1u << 20)
// Flip-buffer memory per side: a writer that outruns the reader gets short writes.
#define PTY_BUF_LIMIT 8192

static struct tty_driver *ptm_driver;
static struct tty_driver *pts_driver;
// Guards index allocation, the slave lookup and the slave entry's removal.
static DEFINE_MUTEX(devpts_mutex);

static inline bool pty_is_master(const struct tty_struct *tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

// Bits in clear go before those in set, so a bit named in both ends up set. The status lives on
// the tty where the event happened, while packet_mode is tested on its peer, so callers wake the
// peer's readers themselves.
static void pty_set_packet_bits(struct tty_struct *tty, u8 clear, u8 set)
{
	unsigned long flags;

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	tty->packet_status = (u8)((tty->packet_status & ~clear) | set);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
}

// The master shuts the pair down at once, the slave only with its last file. Shutting down marks
// this side as failed and the other as having lost its peer, and wakes sleepers on both so that
// they notice.
static void pty_close(struct tty_struct *tty, struct file *filp)
{
	unsigned long flags;
	(void)filp;

	if (pty_is_master(tty)) {
		WARN_ON(tty->count > 1);
	} else {
		// pty_open sets this bit when it refuses a slave, so closing such a failed open does not
		// tell the master that its peer has gone.
		if (tty_io_error(tty))
			return;
		// The pair's own count and this file's: other files still use the slave.
		if (tty->count > 2)
			return;
	}
	set_bit(TTY_IO_ERROR, &tty->flags);
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	tty->packet_mode = false;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);

	if (!tty->link)
		return;
	set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	wake_up_interruptible(&tty->link->read_wait);
	wake_up_interruptible(&tty->link->write_wait);
	if (pty_is_master(tty)) {
		set_bit(TTY_OTHER_CLOSED, &tty->flags);
		if (tty->driver == ptm_driver) {
			// Under the mutex a slave lookup either finds the tty before the entry goes or finds
			// nothing. The dentry is missing if ptmx_open failed before it stored one.
			mutex_lock(&devpts_mutex);
			if (tty->link->driver_data)
				devpts_pty_kill((struct dentry *)tty->link->driver_data);
			mutex_unlock(&devpts_mutex);
		}
		// Comes after the node's removal, so no new open by path can slip in behind the hangup.
		tty_vhangup(tty->link);
	}
}

// This side has drained some input, so the peer, whose writes fill this side's buffer, may go on.
// The throttled flag is then set again, as pty_open did at first.
static void pty_unthrottle(struct tty_struct *tty)
{
	tty_wakeup(tty->link);
	set_bit(TTY_THROTTLED, &tty->flags);
}

// Bytes land in the receiver's port, not in the writer's own. A stopped tty accepts 0 bytes, which
// is not an error, and a short count means the peer's buffer is full.
static ssize_t pty_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	struct tty_struct *to = tty->link;

	if (tty->stopped || !count)
		return 0;
	return (ssize_t)tty_insert_and_push(to->port, buf, count);
}

// Must agree with pty_write: a stopped tty reports no room even when the peer's buffer is empty.
static unsigned int pty_write_room(struct tty_struct *tty)
{
	if (tty->stopped)
		return 0;
	return tty_buffer_space_avail(tty->link->port);
}

// What this side wrote waits in the peer's port, so that is the buffer to empty. A peer in packet
// mode is also told that the data was dropped.
static void pty_flush_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;

	if (!to)
		return;
	tty_flip_flush(to, nullptr);
	if (to->packet_mode) {
		pty_set_packet_bits(tty, 0, TIOCPKT_FLUSHWRITE);
		wake_up_interruptible(&to->read_wait);
	}
}

static int pty_open(struct tty_struct *tty, struct file *filp)
{
	(void)filp;
	if (!tty || !tty->link)
		return -ENODEV;
	// The lock is tested on the peer, so it bars the slave and not the master that carries it:
	// ptmx_open can lock the master and still open it. A slave also needs its master's count to be
	// exactly 1, the value set at install.
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || test_bit(TTY_PTY_LOCK, &tty->link->flags) ||
	    (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)) {
		set_bit(TTY_IO_ERROR, &tty->flags);
		return -EIO;
	}
	// Undoes what the last slave close left behind, so a slave can be opened again while its
	// master lives.
	clear_bit(TTY_IO_ERROR, &tty->flags);
	clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTY_THROTTLED, &tty->flags);
	return 0;
}

static void pty_set_termios(struct tty_struct *tty, const struct ktermios *old)
{
	struct tty_struct *master = tty->link;

	if (master && master->packet_mode) {
		const struct ktermios *t = &tty->termios;
		// With EXTPROC on before or after the change, every termios change is reported, even if
		// flow control stayed the same.
		bool extproc = (old && (old->c_lflag & EXTPROC)) || (t->c_lflag & EXTPROC);
		// Flow control counts as standard only with IXON on and Ctrl-S (0x13) and Ctrl-Q (0x11) as
		// stop and start. If IXON is then switched off, old_flow is true and new_flow false, so
		// both flow bits are cleared and TIOCPKT_NOSTOP is set.
		bool old_flow = old && (old->c_iflag & IXON) && old->c_cc[VSTOP] == 0x13 && old->c_cc[VSTART] == 0x11;
		bool new_flow = (t->c_iflag & IXON) && t->c_cc[VSTOP] == 0x13 && t->c_cc[VSTART] == 0x11;
		if (old_flow != new_flow || extproc) {
			u8 clear = 0, set = 0;
			if (old_flow != new_flow) {
				clear = TIOCPKT_DOSTOP | TIOCPKT_NOSTOP;
				set = new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
			}
			if (extproc)
				set |= TIOCPKT_IOCTL;
			pty_set_packet_bits(tty, clear, set);
			wake_up_interruptible(&master->read_wait);
		}
	}
	// The pair carries bytes, not characters on a wire: always 8 bits, no parity.
	tty->termios.c_cflag &= ~(CSIZE | PARENB);
	tty->termios.c_cflag |= CS8 | CREAD;
}

// Only the master's table has this handler, so tty is the master and pty the slave. An unchanged
// size sends no signal.
static int pty_resize(struct tty_struct *tty, void *p)
{
	struct winsize *ws = (struct winsize *)p;
	struct tty_struct *pty = tty->link;

	mutex_lock(&tty->winsize_mutex);
	if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
		struct pid *pgrp = tty_get_pgrp(tty);
		struct pid *rpgrp = tty_get_pgrp(pty);
		if (pgrp)
			kill_pgrp(pgrp, SIGWINCH, 1);
		// Both sides may have the same foreground group, which must get SIGWINCH only once.
		if (rpgrp && rpgrp != pgrp)
			kill_pgrp(rpgrp, SIGWINCH, 1);
		put_pid(pgrp);
		put_pid(rpgrp);
		tty->winsize = *ws;
		pty->winsize = *ws;
	}
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

// Start and stop each clear the other's bit, so a stop followed by a start before the master reads
// leaves only TIOCPKT_START.
static void pty_start(struct tty_struct *tty)
{
	if (tty->link && tty->link->packet_mode) {
		pty_set_packet_bits(tty, TIOCPKT_STOP, TIOCPKT_START);
		wake_up_interruptible_poll(&tty->link->read_wait, EPOLLIN);
	}
}

static void pty_stop(struct tty_struct *tty)
{
	if (tty->link && tty->link->packet_mode) {
		pty_set_packet_bits(tty, TIOCPKT_START, TIOCPKT_STOP);
		wake_up_interruptible_poll(&tty->link->read_wait, EPOLLIN);
	}
}

static void pty_cleanup(struct tty_struct *tty) { tty_port_put(tty->port); }

/* Pair creation. */

static int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct tty_port *ports[2] = {};
	struct tty_struct *o_tty;

	// A slave without its master: only /dev/ptmx creates pairs.
	if (driver->subtype != PTY_TYPE_MASTER)
		return -EIO;

	ports[0] = (struct tty_port *)kmalloc(sizeof(**ports), GFP_KERNEL);
	ports[1] = (struct tty_port *)kmalloc(sizeof(**ports), GFP_KERNEL);
	if (!ports[0] || !ports[1])
		goto err;
	// The slave's driver gets its own module reference here, and err_put_module gives it back if
	// the slave's tty cannot be allocated.
	if (!try_module_get(driver->other->owner))
		goto err;
	o_tty = alloc_tty_struct(driver->other, tty->index);
	if (!o_tty)
		goto err_put_module;

	memset(&tty->locked_termios, 0, sizeof(tty->locked_termios));
	memset(&o_tty->locked_termios, 0, sizeof(o_tty->locked_termios));
	tty->termios = driver->init_termios;
	o_tty->termios = driver->other->init_termios;

	// Driver references and links are taken only after the last step that can fail, so the error
	// path has none of them to undo.
	tty_driver_kref_get(driver->other);
	tty->link = o_tty;
	o_tty->link = tty;
	tty_port_init(ports[0]);
	tty_port_init(ports[1]);
	tty_buffer_set_limit(ports[0], PTY_BUF_LIMIT);
	tty_buffer_set_limit(ports[1], PTY_BUF_LIMIT);
	// Each port is the receive buffer of the tty that owns it: the master's writes go to ports[0]
	// and the slave's to ports[1].
	o_tty->port = ports[0];
	tty->port = ports[1];
	o_tty->port->itty = o_tty;
	tty_driver_kref_get(driver);
	// Each side starts at 1. For the slave that is the pair's own count, so one open file makes 2,
	// which is why pty_close treats 2 as the last user.
	tty->count++;
	o_tty->count++;
	return 0;

err_put_module:
	module_put(driver->other->owner);
err:
	// kfree ignores null, so this also works when only one of the two allocations succeeded.
	kfree(ports[0]);
	kfree(ports[1]);
	return -ENOMEM;
}

static struct tty_struct *ptm_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
	(void)driver, (void)file, (void)idx;
	// Masters are reached through /dev/ptmx only.
	return (struct tty_struct *)ERR_PTR(-EIO);
}

// The slave is found by the opened node's dentry, not by idx, since indexes are handed out per
// devpts instance. Once the master's close has removed the entry, the result is -EIO.
static struct tty_struct *pts_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
	struct tty_struct *tty;
	(void)driver, (void)idx;

	mutex_lock(&devpts_mutex);
	tty = (struct tty_struct *)devpts_get_priv(file->f_path.dentry);
	mutex_unlock(&devpts_mutex);
	if (!tty)
		return (struct tty_struct *)ERR_PTR(-EIO);
	return tty;
}

static void pty_unix98_remove(struct tty_driver *driver, struct tty_struct *tty)
{
	struct pts_fs_info *fsi;

	if (driver->subtype == PTY_TYPE_MASTER)
		fsi = (struct pts_fs_info *)tty->driver_data;
	else
		fsi = tty->link ? (struct pts_fs_info *)tty->link->driver_data : nullptr;
	// The instance is null until ptmx_open stores it. If tty_init_dev fails before that, ptmx_open
	// frees the index and the instance itself, so nothing is released twice.
	if (fsi) {
		devpts_kill_index(fsi, tty->index);
		devpts_release(fsi);
	}
}

static void pty_show_fdinfo(struct tty_struct *tty, struct seq_file *m)
{
	seq_printf(m, "tty-index:\t%d\n", tty->index);
}

/* Master ioctls. */

static int pty_set_lock(struct tty_struct *tty, int __user *arg)
{
	int val;

	if (copy_from_user(&val, arg, sizeof(val)))
		return -EFAULT;
	// Any nonzero value locks. pty_open checks the bit only at open time, so a slave that is
	// already open keeps working.
	if (val)
		set_bit(TTY_PTY_LOCK, &tty->flags);
	else
		clear_bit(TTY_PTY_LOCK, &tty->flags);
	return 0;
}

static int put_int(int __user *arg, int val) { return copy_to_user(arg, &val, sizeof(val)) ? -EFAULT : 0; }

static int pty_set_pktmode(struct tty_struct *tty, int __user *arg)
{
	unsigned long flags;
	int want;

	if (copy_from_user(&want, arg, sizeof(want)))
		return -EFAULT;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	if (want) {
		// Turning on a mode that is already on must not wipe status bits the master has yet to
		// read.
		if (!tty->packet_mode) {
			tty->link->packet_status = 0;
			// The status is cleared before readers can see packet mode on.
			smp_mb();
			tty->packet_mode = true;
		}
	} else {
		tty->packet_mode = false;
	}
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	return 0;
}

// Lets the master signal the slave's foreground group, with these three signals only. Having no
// such group is not an error and returns 0.
static int pty_signal(struct tty_struct *tty, int sig)
{
	if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
		return -EINVAL;
	if (tty->link) {
		struct pid *pgrp = tty_get_pgrp(tty->link);
		if (pgrp)
			kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
	}
	return 0;
}

// Reached through the master only, so tty carries the lock and packet mode. arg is a user pointer
// except for TIOCSIG, where it is the signal number itself.
static int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	int __user *p = (int __user *)arg;

	switch (cmd) {
	case TIOCSPTLCK:
		return pty_set_lock(tty, p);
	case TIOCGPTLCK:
		return put_int(p, test_bit(TTY_PTY_LOCK, &tty->flags));
	case TIOCPKT:
		return pty_set_pktmode(tty, p);
	case TIOCGPKT:
		return put_int(p, tty->packet_mode);
	case TIOCGPTN: {
		unsigned int idx = (unsigned int)tty->index;
		return copy_to_user(p, &idx, sizeof(idx)) ? -EFAULT : 0;
	}
	case TIOCSIG:
		return pty_signal(tty, (int)arg);
	}
	return -ENOIOCTLCMD;
}

static const struct tty_operations ptm_unix98_ops = [] {
	struct tty_operations o = {};
	o.lookup = ptm_unix98_lookup;
	o.install = pty_unix98_install;
	o.remove = pty_unix98_remove;
	o.open = pty_open;
	o.close = pty_close;
	o.cleanup = pty_cleanup;
	o.write = pty_write;
	o.write_room = pty_write_room;
	o.ioctl = pty_unix98_ioctl;
	o.unthrottle = pty_unthrottle;
	o.flush_buffer = pty_flush_buffer;
	o.resize = pty_resize;
	o.show_fdinfo = pty_show_fdinfo;
	return o;
}();

// Differs from the master's table in having set_termios, stop and start, which report to a master
// in packet mode, and in lacking ioctl and resize.
static const struct tty_operations pty_unix98_ops = [] {
	struct tty_operations o = {};
	o.lookup = pts_unix98_lookup;
	o.install = pty_unix98_install;
	o.remove = pty_unix98_remove;
	o.open = pty_open;
	o.close = pty_close;
	o.cleanup = pty_cleanup;
	o.write = pty_write;
	o.write_room = pty_write_room;
	o.set_termios = pty_set_termios;
	o.unthrottle = pty_unthrottle;
	o.stop = pty_stop;
	o.start = pty_start;
	o.flush_buffer = pty_flush_buffer;
	return o;
}();

/* Opening the slave of a master as a new descriptor. */

int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags)
{
	struct vfsmount *mnt;
	struct path path;
	struct file *filp;
	int fd, retval;

	// Must come first: only for this driver is driver_data a devpts instance and the link's
	// driver_data a dentry.
	if (tty->driver != ptm_driver)
		return -EIO;
	// The descriptor is reserved before the file is opened, so nothing can fail once the file
	// exists.
	fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0)
		return fd;
	mnt = devpts_mntget(master, (struct pts_fs_info *)tty->driver_data);
	if (IS_ERR(mnt)) {
		retval = (int)PTR_ERR(mnt);
		goto err_put;
	}
	path.mnt = mnt;
	path.dentry = (struct dentry *)tty->link->driver_data;
	filp = dentry_open(&path, flags, current_cred());
	// The mount reference was needed only for the open and is dropped whether or not that worked.
	mntput(mnt);
	if (IS_ERR(filp)) {
		retval = (int)PTR_ERR(filp);
		goto err_put;
	}
	fd_install((unsigned int)fd, filp);
	return fd;

err_put:
	put_unused_fd((unsigned int)fd);
	return retval;
}

/* /dev/ptmx. */

static int ptmx_open(struct inode *inode, struct file *filp)
{
	struct pts_fs_info *fsi;
	struct tty_struct *tty;
	struct dentry *dentry;
	int index, retval;

	nonseekable_open(inode, filp);
	filp->f_mode |= FMODE_NONOTIFY;
	if (!tty_alloc_file(filp))
		return -ENOMEM;

	fsi = devpts_acquire(filp);
	if (IS_ERR(fsi)) {
		retval = (int)PTR_ERR(fsi);
		goto out_free_file;
	}

	mutex_lock(&devpts_mutex);
	index = devpts_new_index(fsi);
	mutex_unlock(&devpts_mutex);
	// A negative index is the error code itself. On success the value is replaced by the result of
	// the open below.
	retval = index;
	if (index < 0)
		goto out_put_fsi;

	mutex_lock(&tty_table_mutex);
	tty = tty_init_dev(ptm_driver, index);
	mutex_unlock(&tty_table_mutex);
	if (IS_ERR(tty)) {
		retval = (int)PTR_ERR(tty);
		goto out_kill_index;
	}

	// The slave stays closed to everybody until the master unlocks it.
	set_bit(TTY_PTY_LOCK, &tty->flags);
	// From here on the remove handler can find the instance, so later failures go through
	// tty_release and not through the labels at the end.
	tty->driver_data = fsi;
	tty_add_file(tty, filp);

	// The node becomes visible before the master is fully open, so the lock bit has to be set by
	// now.
	dentry = devpts_pty_new(fsi, index, tty->link);
	if (IS_ERR(dentry)) {
		retval = (int)PTR_ERR(dentry);
		goto err_release;
	}
	tty->link->driver_data = dentry;

	retval = ptm_driver->ops->open(tty, filp);
	if (retval)
		goto err_release;
	tty_unlock(tty);
	return 0;

err_release:
	// The full release frees the index and the instance through remove.
	tty_unlock(tty);
	tty_release(inode, filp);
	return retval;
out_kill_index:
	// These labels undo the steps in reverse order: the index goes back while its instance is
	// still held.
	devpts_kill_index(fsi, index);
out_put_fsi:
	devpts_release(fsi);
out_free_file:
	tty_free_file(filp);
	return retval;
}

static struct file_operations ptmx_fops;
static struct cdev ptmx_cdev;

static struct tty_driver *pty_alloc_driver(bool master)
{
	struct tty_driver *d = tty_alloc_driver(PTY_LINES, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
							     TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
							     TTY_DRIVER_DYNAMIC_ALLOC);
	if (IS_ERR(d))
		return d;
	d->driver_name = master ? "pty_master" : "pty_slave";
	d->name = master ? "ptm" : "pts";
	d->major = master ? 128 : DEVPTS_SLAVE_MAJOR;
	d->minor_start = 0;
	d->type = TTY_DRIVER_TYPE_PTY;
	d->subtype = master ? PTY_TYPE_MASTER : PTY_TYPE_SLAVE;
	d->init_termios = tty_std_termios;
	// The master starts raw, so bytes from the slave reach its reader unchanged and are not
	// echoed. The slave keeps the standard input, output and local flags.
	if (master) {
		d->init_termios.c_iflag = 0;
		d->init_termios.c_oflag = 0;
		d->init_termios.c_lflag = 0;
	}
	d->init_termios.c_cflag = B38400 | CS8 | CREAD;
	d->init_termios.c_ispeed = d->init_termios.c_ospeed = 38400;
	tty_set_operations(d, master ? &ptm_unix98_ops : &pty_unix98_ops);
	return d;
}

int __init unix98_pty_init(void)
{
	ptm_driver = pty_alloc_driver(true);
	if (IS_ERR(ptm_driver))
		panic("Couldn't allocate Unix98 ptm driver");
	pts_driver = pty_alloc_driver(false);
	if (IS_ERR(pts_driver))
		panic("Couldn't allocate Unix98 pts driver");
	// The drivers are joined before either is registered, because install reaches the slave's
	// driver through other.
	ptm_driver->other = pts_driver;
	pts_driver->other = ptm_driver;

	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");

	// ptmx uses the ordinary tty file operations except for open, which has to create a pair and
	// not look one up. The device is added last, when both drivers are ready.
	tty_default_fops(&ptmx_fops);
	ptmx_fops.open = ptmx_open;
	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	device_create(&tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx");
	return 0;
}
device_initcall(unix98_pty_init);
