// The terminal core: terminals are created by the first open of a line,
// shared by later opens and torn down by the last close; the record itself
// goes when its last reference does. Also the file operations of every
// line node, /dev/tty and /dev/console, and the registration of drivers,
// their device numbers and their line nodes.
#include <zelvo/tty.h>
#include <zelvo/tty_driver.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/tty_port.h>
#include <zelvo/tty_flip.h>
#include <zelvo/cdev.h>
#include <zelvo/console.h>
#include <zelvo/device.h>
#include <zelvo/sysfs.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fcntl.h>
#include <zelvo/uio.h>
#include <zelvo/poll.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/mm.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/kstrtox.h>
#include <zelvo/ctype.h>
#include <zelvo/kdev_t.h>
#include <zelvo/capability.h>
#include <zelvo/module_ref.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/fdtable.h>
#include <zelvo/timekeeping.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/sysctl.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/ratelimit.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <arch/uaccess.h>
#include <uapi/poll.h>
#include <uapi/fcntl.h>

// Carries a terminal from open to final free. tty_open reaches it through the caller's controlling
// terminal or a driver's table, and tty_init_dev creates it when the slot is empty; reads and
// writes then go through its line discipline. tty->count holds the opens and changes under the
// terminal's lock, while kref keeps the record in memory. tty_table_mutex guards the driver list
// and the slots, and is dropped before waiting for the lock of an existing terminal. Hangup leaves
// files open but swaps their operations, so tty_release still runs for them.
LIST_HEAD(tty_driver_list);
DEFINE_MUTEX(tty_table_mutex);

struct device *console_device_node;
static struct cdev tty_cdev, console_cdev;

// The speed is held twice, as the code B38400 in c_cflag and as the number 38400. No input code is
// set, which means input runs at the output speed.
const struct ktermios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_cc = {0x03, 0x1c, 0x7f, 0x15, 0x04, 0x01, 0, 0, 0, 0, 0x17, 0x12, 0x1a, 0x11, 0x13, 0x16, 0x0f, 0, 0},
	.c_line = N_TTY,
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};

static ssize_t tty_read(struct kiocb *iocb, struct iov_iter *to);
static ssize_t tty_write(struct kiocb *iocb, struct iov_iter *from);
static ssize_t tty_redirected_write(struct kiocb *iocb, struct iov_iter *from);
static __poll_t tty_poll(struct file *filp, struct poll_table_struct *wait);
static long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
static int tty_fasync(int fd, struct file *filp, int on);
static void tty_fdinfo_show(struct seq_file *m, struct file *file);
static void release_tty(struct tty_struct *tty, int idx);
static void tty_fasync_locked_off(struct file *filp);

static char *tty_devnode(const struct device *dev, umode_t *mode);
struct device_class tty_class = {
	.name = "tty",
	.devnode = tty_devnode,
};

/* Names and small lookups. */

const char *tty_name(const struct tty_struct *tty)
{
	if (!tty)
		return "NULL tty";
	return tty->name;
}

const char *tty_driver_name(const struct tty_struct *tty)
{
	if (!tty || !tty->driver)
		return "";
	return tty->driver->name;
}

// Lines are numbered upwards from the driver's first minor: with major 4 and minor_start 64, index
// 2 is 4:66.
dev_t tty_devnum(struct tty_struct *tty)
{
	return MKDEV(tty->driver->major, tty->driver->minor_start) + (dev_t)tty->index;
}

// Null once tty_free_file has run or before a link was attached, so callers check the result.
struct tty_struct *file_tty(struct file *file)
{
	struct tty_file_link *link = (struct tty_file_link *)file->private_data;
	return link ? link->tty : nullptr;
}

static bool tty_null_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
	if (!tty) {
		pr_warn("(%d:%d): %s: NULL tty\n", MAJOR(inode->i_devno), MINOR(inode->i_devno), routine);
		return true;
	}
	return false;
}

// Hangup marks a file by replacing its operations, so comparing the pointer is the whole test.
bool tty_hung_up_p(struct file *filp) { return filp && filp->f_op == &hung_up_tty_fops; }

/* The per-terminal lock; it holds a reference so the record outlives the unlock. */

void tty_lock(struct tty_struct *tty)
{
	tty_kref_get(tty);
	mutex_lock(&tty->legacy_mutex);
}

// On success both the lock and a reference are held; after an interrupted wait neither is.
int tty_lock_interruptible(struct tty_struct *tty)
{
	tty_kref_get(tty);
	int ret = mutex_lock_interruptible(&tty->legacy_mutex);
	if (ret)
		tty_kref_put(tty);
	return ret;
}

void tty_unlock(struct tty_struct *tty)
{
	// The lock is released first, because the reference dropped next may be the last one.
	mutex_unlock(&tty->legacy_mutex);
	tty_kref_put(tty);
}

void tty_lock_slave(struct tty_struct *tty)
{
	// A null slave is accepted, so callers need not know whether the terminal has a pair.
	if (tty && tty != tty->link)
		tty_lock(tty);
}

void tty_unlock_slave(struct tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_unlock(tty);
}

/* Open files of a terminal. */

struct tty_file_link *tty_alloc_file(struct file *file)
{
	// Allocated before the terminal is looked up, so that running out of memory here leaves no
	// open to undo.
	struct tty_file_link *priv = (struct tty_file_link *)kmalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return nullptr;
	file->private_data = priv;
	return priv;
}

void tty_add_file(struct tty_struct *tty, struct file *file)
{
	struct tty_file_link *priv = (struct tty_file_link *)file->private_data;

	// The link is filled in before it is listed, because a walk under files_lock reads priv->file
	// at once.
	priv->tty = tty;
	priv->file = file;
	spin_lock(&tty->files_lock);
	list_add(&priv->list, &tty->open_files);
	spin_unlock(&tty->files_lock);
}

void tty_free_file(struct file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
}

static void tty_del_file(struct file *file)
{
	struct tty_file_link *priv = (struct tty_file_link *)file->private_data;
	struct tty_struct *tty = priv->tty;

	// The link leaves the list before it is freed, so a hangup or time update walking the list
	// cannot meet freed memory.
	spin_lock(&tty->files_lock);
	list_del(&priv->list);
	spin_unlock(&tty->files_lock);
	tty_free_file(file);
}

/* Modes kept across opens. */

void tty_init_termios(struct tty_struct *tty)
{
	struct ktermios *tp;
	int idx = tty->index;

	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
		// Drivers with this flag start each new terminal from their own modes; tty_save_termios
		// stores nothing for them.
		tty->termios = tty->driver->init_termios;
	} else {
		tp = tty->driver->saved_termios[idx];
		if (tp) {
			tty->termios = *tp;
			// The discipline chosen by an earlier user is not carried over; the other saved modes
			// are.
			tty->termios.c_line = tty->driver->init_termios.c_line;
		} else {
			tty->termios = tty->driver->init_termios;
		}
	}
	// The numbers are derived again from the codes in c_cflag, so both forms of the speed agree
	// from the start.
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

void tty_save_termios(struct tty_struct *tty)
{
	struct ktermios *tp;
	int idx = tty->index;

	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
		return;
	// The slot is allocated at the first save and reused by later ones on the same line.
	tp = tty->driver->saved_termios[idx];
	if (!tp) {
		// Without memory the modes are simply not kept.
		tp = (struct ktermios *)kmalloc(sizeof(*tp), GFP_KERNEL);
		if (!tp)
			return;
		tty->driver->saved_termios[idx] = tp;
	}
	*tp = tty->termios;
}

/* The driver's table of open terminals. */

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
	// The default install: it takes the driver reference that release_one_tty drops and counts the
	// first open. A driver with its own install method takes over these duties.
	tty_init_termios(tty);
	tty_driver_kref_get(driver);
	tty->count++;
	driver->ttys[tty->index] = tty;
	return 0;
}

static int tty_driver_install_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

static void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	if (driver->ops->remove)
		driver->ops->remove(driver, tty);
	else
		driver->ttys[tty->index] = nullptr;
}

static struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct file *file, int idx)
{
	struct tty_struct *tty;

	if (driver->ops->lookup) {
		tty = driver->ops->lookup(driver, file, idx);
	} else {
		// The cast turns a negative index into a huge one, so one comparison rejects both ends.
		if ((unsigned int)idx >= driver->num)
			return (struct tty_struct *)ERR_PTR(-EINVAL);
		tty = driver->ttys[idx];
	}
	// The caller gets its own reference. Null means an empty slot and passes through unharmed.
	if (!IS_ERR(tty))
		tty_kref_get(tty);
	return tty;
}

/* Allocation and the final free. */

static void do_tty_hangup(struct work_struct *work);
static void do_SAK_work(struct work_struct *work);

// Frees what belongs to the record itself. References to the driver, module and process ids are
// dropped by release_one_tty beforehand, or by the error path when creation failed early.
static void free_tty_struct(struct tty_struct *tty)
{
	tty_ldisc_deinit(tty);
	put_device(tty->line_device);
	kvfree(tty->write_buf);
	kfree(tty);
}

struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty = (struct tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL);

	if (!tty)
		return nullptr;
	// The record starts with one reference, which release_tty drops at the end.
	kref_init(&tty->kref);
	ldsem_init(&tty->ldisc_sem);
	// Nothing else is held yet, so a plain kfree undoes the allocation.
	if (tty_ldisc_init(tty)) {
		kfree(tty);
		return nullptr;
	}
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	mutex_init(&tty->atomic_write_lock);
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	spin_lock_init(&tty->files_lock);
	spin_lock_init(&tty->ctrl_lock);
	INIT_LIST_HEAD(&tty->open_files);
	INIT_WORK(&tty->sak_work, do_SAK_work);

	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	tty_format_line_name(driver, (unsigned int)idx, tty->name);
	// The reference to the line's device is given back in free_tty_struct.
	tty->line_device = class_find_device_by_devt(&tty_class, tty_devnum(tty));
	return tty;
}

// The final free may sleep and take locks its caller holds: it runs as work.
static void release_one_tty(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	struct tty_driver *driver = tty->driver;
	// Read out now, since dropping the driver reference may free the driver.
	struct module *owner = driver->owner;

	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);
	tty_driver_kref_put(driver);
	module_put(owner);

	spin_lock(&tty->files_lock);
	list_del_init(&tty->open_files);
	spin_unlock(&tty->files_lock);

	put_pid(tty->pgrp);
	put_pid(tty->session);
	free_tty_struct(tty);
}

static void queue_release_one_tty(struct kref *kref)
{
	struct tty_struct *tty = container_of(kref, struct tty_struct, kref);

	// The hangup work item is reused for the free. That is possible because no reference is left,
	// and the teardown paths have waited for a pending hangup in tty_flush_works.
	INIT_WORK(&tty->hangup_work, release_one_tty);
	schedule_work(&tty->hangup_work);
}

struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	if (tty)
		kref_get(&tty->kref);
	return tty;
}

void tty_kref_put(struct tty_struct *tty)
{
	if (tty)
		kref_put(&tty->kref, queue_release_one_tty);
}

/* Creating a terminal. */

struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty;
	int retval;

	// The caller holds tty_table_mutex and has taken a module reference. On success the terminal
	// comes back locked; on failure the module reference is given up, directly or through the
	// final free.
	tty = alloc_tty_struct(driver, idx);
	if (!tty) {
		retval = -ENOMEM;
		goto err_module_put;
	}

	tty_lock(tty);
	retval = tty_driver_install_tty(driver, tty);
	if (retval < 0)
		goto err_free_tty;

	// An install method may have set the port already; otherwise the driver's port table supplies
	// it, if there is one.
	if (!tty->port)
		tty->port = driver->ports ? driver->ports[idx] : nullptr;

	// A terminal without a port cannot receive, so creation is refused. The warning is rate
	// limited because each open of such a line gets here.
	if (!tty->port) {
		static DEFINE_RATELIMIT_STATE(port_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		if (__ratelimit(&port_rs))
			WARN(1, "%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
			     "tty_init_dev", driver->name);
		retval = -EINVAL;
		goto err_release_lock;
	}

	// Waits at most five seconds for the discipline lock.
	retval = tty_ldisc_lock(tty, 5 * HZ);
	if (retval)
		goto err_release_lock;
	// From here on the port can find its terminal; release_tty clears the pointer again.
	tty->port->itty = tty;

	// Disciplines of both sides open together: a pair is created as one.
	retval = tty_ldisc_setup(tty, tty->link);
	if (retval)
		goto err_release_tty;
	tty_ldisc_unlock(tty);
	return tty;

// Install failed, so the terminal is in no table and can be freed directly after the unlock.
err_free_tty:
	tty_unlock(tty);
	free_tty_struct(tty);
err_module_put:
	module_put(driver->owner);
	return (struct tty_struct *)ERR_PTR(retval);

err_release_tty:
	tty_ldisc_unlock(tty);
	pr_info_ratelimited("%s %s: ldisc open failed (%d), clearing slot %d\n", driver->name, tty->name, retval,
			    idx);
// After a successful install the terminal sits in the driver's table, so undoing it goes through
// release_tty and the reference count.
err_release_lock:
	tty_unlock(tty);
	release_tty(tty, idx);
	return (struct tty_struct *)ERR_PTR(retval);
}

/* Tearing a terminal down. */

static void tty_flush_works(struct tty_struct *tty)
{
	// Waits for queued attention and hangup work on both ends. The terminal must be unlocked here:
	// hangup takes tty_lock, and waiting for it with that lock held would not end.
	flush_work(&tty->sak_work);
	flush_work(&tty->hangup_work);
	if (tty->link) {
		flush_work(&tty->link->sak_work);
		flush_work(&tty->link->hangup_work);
	}
}

// Takes the terminal (and its pair) out of the tables; tty_table_mutex held.
static void release_tty(struct tty_struct *tty, int idx)
{
	WARN_ON(tty->index != idx);
	WARN_ON(!mutex_is_locked(&tty_table_mutex));
	// The driver's shutdown comes first, while the terminal is still in its table and its modes
	// are intact.
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_save_termios(tty);
	tty_driver_remove_tty(tty->driver, tty);
	// The ports forget the terminal before their input work is cancelled.
	if (tty->port)
		tty->port->itty = nullptr;
	if (tty->link && tty->link->port)
		tty->link->port->itty = nullptr;
	if (tty->port)
		tty_flip_cancel_work(tty->port);
	if (tty->link && tty->link->port)
		tty_flip_cancel_work(tty->link->port);

	// Drops the initial references of both ends. The records stay in memory as long as somebody
	// else holds one.
	tty_kref_put(tty->link);
	tty_kref_put(tty);
}

// The order matters: the discipline is closed, then pending work is waited for, and only then does
// the terminal leave the table under tty_table_mutex. Callers hold no terminal lock.
void tty_release_struct(struct tty_struct *tty, int idx)
{
	tty_ldisc_release(tty);
	tty_flush_works(tty);
	mutex_lock(&tty_table_mutex);
	release_tty(tty, idx);
	mutex_unlock(&tty_table_mutex);
}

// Confirms that the slot still points at this terminal and that a pair points at each other. A
// result of -1 makes tty_release return without touching the counts.
static int tty_release_checks(struct tty_struct *tty, int idx)
{
	if ((unsigned int)idx >= tty->driver->num)
		return -1;
	// These drivers have no ttys array to compare with.
	if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)
		return 0;
	if (tty != tty->driver->ttys[idx])
		return -1;
	if (tty->driver->other) {
		struct tty_struct *o_tty = tty->link;
		if (o_tty != tty->driver->other->ttys[idx])
			return -1;
		if (o_tty->link != tty)
			return -1;
	}
	return 0;
}

static bool tty_is_pty_master(const struct tty_struct *tty)
{
	return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

static void tty_check_open_count(struct tty_struct *tty, const char *routine)
{
	struct list_head *p;
	int count = 0, kopen_count = 0;

	spin_lock(&tty->files_lock);
	list_for_each(p, &tty->open_files)
		count++;
	spin_unlock(&tty->files_lock);
	// An open master holds one count on its slave without a file there; tty_release takes it back
	// when the master closes.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
	    tty->link->count)
		count++;
	if (tty->port && tty_port_kopened(tty->port))
		kopen_count++;
	// Reports a mismatch but corrects nothing. For example, a count of 3 with two files and no
	// kernel open is printed.
	if (tty->count != (count + kopen_count))
		pr_warn("%s %s: %s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", tty_driver_name(tty),
			tty_name(tty), routine, tty->count, count, kopen_count);
}

int tty_release(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_struct *o_tty = nullptr;
	int do_sleep, final;
	int idx;
	long timeout = 0;
	bool once = true;

	if (tty_null_check(tty, inode, "tty_release"))
		return 0;

	// Held through the driver's close and the counting, so an open of the same line waits and then
	// sees the new count.
	tty_lock(tty);
	tty_check_open_count(tty, "tty_release");
	tty_fasync_locked_off(filp);

	idx = tty->index;
	// Only closing a master touches the other end. A slave's close leaves o_tty null and the
	// master's count alone.
	if (tty_is_pty_master(tty))
		o_tty = tty->link;

	if (tty_release_checks(tty, idx)) {
		tty_unlock(tty);
		return 0;
	}

	// Called for each closed file, not just the last; the count still includes this one.
	if (tty->ops->close)
		tty->ops->close(tty, filp);

	// Locked after the master, in that fixed order, and unlocked in reverse.
	tty_lock_slave(o_tty);

	// Sleepers must see the close and leave before the terminal can go.
	while (1) {
		do_sleep = 0;
		// A count of 1 is this file itself, so sleepers still queued have no other open that could
		// serve them.
		if (tty->count <= 1) {
			if (waitqueue_active(&tty->read_wait)) {
				wake_up_poll(&tty->read_wait, EPOLLIN);
				do_sleep++;
			}
			if (waitqueue_active(&tty->write_wait)) {
				wake_up_poll(&tty->write_wait, EPOLLOUT);
				do_sleep++;
			}
		}
		if (o_tty && o_tty->count <= 1) {
			if (waitqueue_active(&o_tty->read_wait)) {
				wake_up_poll(&o_tty->read_wait, EPOLLIN);
				do_sleep++;
			}
			if (waitqueue_active(&o_tty->write_wait)) {
				wake_up_poll(&o_tty->write_wait, EPOLLOUT);
				do_sleep++;
			}
		}
		if (!do_sleep)
			break;
		if (once) {
			once = false;
			pr_warn("%s %s: read/write wait queue active!\n", tty_driver_name(tty), tty_name(tty));
		}
		// The first pass waits 0 ticks, then 1, 3, 7 and so on. Once the value reaches 120 seconds
		// the wait has no time limit.
		schedule_timeout_killable(timeout);
		if (timeout < 120 * HZ)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}

	if (o_tty) {
		// Returns the count that the master held on its slave.
		if (--o_tty->count < 0) {
			pr_warn("%s %s: bad slave count (%d)\n", tty_driver_name(tty), tty_name(tty), o_tty->count);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		pr_warn("%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty), tty->count);
		tty->count = 0;
	}

	tty_del_file(filp);

	// With no open left, no process of the session may keep this as its controlling terminal.
	if (!tty->count) {
		session_clear_tty(tty->session);
		if (o_tty)
			session_clear_tty(o_tty->session);
	}

	// Teardown waits for both ends. If the master closes while a slave file is open, the slave's
	// count falls from 2 to 1 and nothing is freed. The later slave close brings it to 0 with
	// o_tty null, and that call releases the pair.
	final = !tty->count && !(o_tty && o_tty->count);

	tty_unlock_slave(o_tty);
	tty_unlock(tty);

	// Done after the unlock, since tty_release_struct waits for work that takes the terminal's
	// lock.
	if (final)
		tty_release_struct(tty, idx);
	return 0;
}

/* Opening. */

static int tty_reopen(struct tty_struct *tty)
{
	// Adds an open to an existing terminal. The caller holds the terminal's lock and must release
	// it if this fails.
	struct tty_driver *driver = tty->driver;
	struct tty_ldisc *ld;
	int retval = 0;

	// A master belongs to the single open that created it.
	if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER)
		return -EIO;
	// Being torn down: the open retries until the old terminal is gone.
	if (!tty->count)
		return -EAGAIN;
	// TIOCEXCL blocks further opens, except for an administrator.
	if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		return -EBUSY;

	// A reference means the discipline is in place. Without one, the lock is taken and a missing
	// discipline is set up again from the line number in the modes.
	ld = tty_ldisc_ref(tty);
	if (ld) {
		tty_ldisc_deref(ld);
	} else {
		retval = tty_ldisc_lock(tty, 5 * HZ);
		if (retval)
			return retval;
		if (!tty->ldisc)
			retval = tty_ldisc_reinit(tty, tty->termios.c_line);
		tty_ldisc_unlock(tty);
	}
	// Counted only when the discipline is ready, so a failed reopen leaves the count as it was.
	if (retval == 0)
		tty->count++;
	return retval;
}

static struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp)
{
	struct tty_struct *tty;
	int retval;

	// Null sends tty_open on to the driver lookup; this path is for /dev/tty alone.
	if (device != MKDEV(TTYAUX_MAJOR, 0))
		return nullptr;
	tty = get_current_tty();
	if (!tty)
		return (struct tty_struct *)ERR_PTR(-ENXIO);
	// The reopen must not block on the line; the file keeps its own flags.
	filp->f_flags |= O_NONBLOCK;
	// tty_lock takes its own reference, so the one from get_current_tty can go at once.
	tty_lock(tty);
	tty_kref_put(tty);
	retval = tty_reopen(tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty = (struct tty_struct *)ERR_PTR(retval);
	}
	return tty;
}

static struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index)
{
	struct tty_driver *driver = nullptr;

	// /dev/console stands for whatever line the console driver names, and console_tty_device fills
	// in the index.
	if (device == MKDEV(TTYAUX_MAJOR, 1)) {
		struct tty_driver *console_driver = console_tty_device(index);
		if (console_driver) {
			driver = tty_driver_kref_get(console_driver);
			// An open from inside the kernel passes no file, so it gets no driver here and ends
			// with -ENODEV.
			if (driver && filp) {
				filp->f_flags |= O_NONBLOCK;
				return driver;
			}
			if (driver)
				tty_driver_kref_put(driver);
		}
		return (struct tty_driver *)ERR_PTR(-ENODEV);
	}

	struct tty_driver *p;
	// Finds the driver whose number range holds the device. With base minor 64 and num 4, minor 66
	// gives index 2, and minor 68 is outside. The caller drops the reference returned.
	list_for_each_entry(p, &tty_driver_list, list_node) {
		dev_t base = MKDEV(p->major, p->minor_start);
		if (device < base || device >= base + p->num)
			continue;
		*index = (int)(device - base);
		return tty_driver_kref_get(p);
	}
	return (struct tty_driver *)ERR_PTR(-ENODEV);
}

static struct tty_struct *tty_open_by_driver(dev_t device, struct file *filp)
{
	struct tty_struct *tty;
	struct tty_driver *driver;
	int index = -1;
	int retval;

	// Held from lookup to creation, so two first opens of one line cannot both create it.
	mutex_lock(&tty_table_mutex);
	driver = tty_lookup_driver(device, filp, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_table_mutex);
		return (struct tty_struct *)driver;
	}

	tty = tty_driver_lookup_tty(driver, filp, index);
	if (IS_ERR(tty)) {
		mutex_unlock(&tty_table_mutex);
		goto out;
	}

	if (tty) {
		// A line opened exclusively from inside the kernel is closed to users until tty_kclose.
		if (tty->port && tty_port_kopened(tty->port)) {
			tty_kref_put(tty);
			mutex_unlock(&tty_table_mutex);
			tty = (struct tty_struct *)ERR_PTR(-EBUSY);
			goto out;
		}
		// Released before waiting for the terminal's lock, so a long wait does not block opens of
		// other lines. The lookup's reference keeps the record alive meanwhile.
		mutex_unlock(&tty_table_mutex);
		retval = tty_lock_interruptible(tty);
		// The lock brought its own reference, so the lookup's is no longer needed.
		tty_kref_put(tty);
		if (retval) {
			// Turned into the code that lets the system call be restarted after the signal.
			if (retval == -EINTR)
				retval = -ERESTARTSYS;
			tty = (struct tty_struct *)ERR_PTR(retval);
			goto out;
		}
		retval = tty_reopen(tty);
		if (retval < 0) {
			tty_unlock(tty);
			tty = (struct tty_struct *)ERR_PTR(retval);
		}
	} else {
		// The module must stay loaded as long as the terminal exists; release_one_tty drops this
		// reference.
		if (!try_module_get(driver->owner))
			tty = (struct tty_struct *)ERR_PTR(-ENODEV);
		else
			tty = tty_init_dev(driver, index);
		mutex_unlock(&tty_table_mutex);
	}
out:
	// Ends the lookup's hold on the driver. An installed terminal has a reference of its own.
	tty_driver_kref_put(driver);
	return tty;
}

int tty_open(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty;
	int noctty, retval;
	dev_t device = inode->i_devno;
	// The lookup may add O_NONBLOCK, so the caller's flags are kept and put back after the
	// driver's open.
	unsigned int saved_flags = filp->f_flags;

	nonseekable_open(inode, filp);

retry_open:
	if (!tty_alloc_file(filp))
		return -ENOMEM;

	tty = tty_open_current_tty(device, filp);
	if (!tty)
		tty = tty_open_by_driver(device, filp);

	if (IS_ERR(tty)) {
		tty_free_file(filp);
		retval = (int)PTR_ERR(tty);
		// -EAGAIN means the old terminal is still going away. The open yields and starts again
		// until that is over or a signal arrives.
		if (retval != -EAGAIN || signal_pending(current))
			return retval;
		yield();
		goto retry_open;
	}

	// From here the file counts as an open file of the terminal, so a later failure is undone by
	// tty_release and not by hand.
	tty_add_file(tty, filp);
	tty_check_open_count(tty, "tty_open");

	if (tty->ops->open)
		retval = tty->ops->open(tty, filp);
	else
		retval = -ENODEV;
	filp->f_flags = saved_flags;

	if (retval) {
		// tty_release takes the lock itself, so it must be free before the call.
		tty_unlock(tty);
		tty_release(inode, filp);
		// Only an interrupted driver open is tried again, and only when no signal is waiting to be
		// handled. The release freed the file's link, which the retry allocates anew.
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		yield();
		// A hangup may have swapped the file's operations meanwhile.
		if (tty_hung_up_p(filp))
			filp->f_op = &tty_fops;
		goto retry_open;
	}
	// A successful open brings a hung-up line back to life.
	clear_bit(TTY_HUPPED, &tty->flags);

	// O_NOCTTY, /dev/console and a pseudo-terminal master do not become the opener's controlling
	// terminal.
	noctty = (filp->f_flags & O_NOCTTY) || device == MKDEV(TTYAUX_MAJOR, 1) || tty_is_pty_master(tty);
	if (!noctty)
		tty_open_set_controlling(tty, filp);
	tty_unlock(tty);
	return 0;
}

/* Opens from inside the kernel. */

static struct tty_struct *tty_kopen_common(dev_t device, bool shared)
{
	struct tty_struct *tty;
	struct tty_driver *driver;
	int index = -1;

	// The table stays locked throughout, so the check for an open line and its creation are one
	// step.
	mutex_lock(&tty_table_mutex);
	driver = tty_lookup_driver(device, nullptr, &index);
	if (IS_ERR(driver)) {
		tty = (struct tty_struct *)driver;
		goto out_unlock;
	}
	// Drivers with their own lookup need a file to find the line.
	if (driver->ops->lookup) {
		tty = (struct tty_struct *)ERR_PTR(-EIO);
		goto out_driver;
	}
	tty = tty_driver_lookup_tty(driver, nullptr, index);
	// A shared open returns what the slot holds: a referenced terminal, or null if the line is not
	// open. It neither locks nor counts it.
	if (IS_ERR(tty) || shared)
		goto out_driver;
	if (tty) {
		tty_kref_put(tty);
		tty = (struct tty_struct *)ERR_PTR(-EBUSY);
		goto out_driver;
	}
	if (!try_module_get(driver->owner)) {
		tty = (struct tty_struct *)ERR_PTR(-ENODEV);
		goto out_driver;
	}
	tty = tty_init_dev(driver, index);
	if (IS_ERR(tty))
		goto out_driver;
	// Makes tty_open_by_driver answer -EBUSY and accounts for the count that has no file behind
	// it.
	set_bit(TTY_PORT_KOPENED, &tty->port->iflags);
out_driver:
	tty_driver_kref_put(driver);
out_unlock:
	mutex_unlock(&tty_table_mutex);
	return tty;
}

// Fails with -EBUSY if the line is already open. On success the terminal is returned locked, as
// tty_init_dev leaves it.
struct tty_struct *tty_kopen_exclusive(dev_t device) { return tty_kopen_common(device, false); }

struct tty_struct *tty_kopen_shared(dev_t device) { return tty_kopen_common(device, true); }

// Undoes an exclusive kernel open. The caller must have unlocked the terminal, because pending
// hangup work is waited for.
void tty_kclose(struct tty_struct *tty)
{
	tty_ldisc_release(tty);
	tty_flush_works(tty);
	mutex_lock(&tty_table_mutex);
	// Cleared under tty_table_mutex, the lock under which opens test the bit.
	if (tty->port)
		clear_bit(TTY_PORT_KOPENED, &tty->port->iflags);
	release_tty(tty, tty->index);
	mutex_unlock(&tty_table_mutex);
}

/* The data path. */

#define TTY_READ_CHUNK 64

// Time stamps move in steps of 8 seconds: traffic on a line must not
// dirty its inodes at every byte.
static void tty_update_time(struct tty_struct *tty, bool mtime)
{
	time64_t sec = ktime_get_real_seconds();
	struct tty_file_link *priv;

	spin_lock(&tty->files_lock);
	list_for_each_entry(priv, &tty->open_files, list) {
		struct inode *inode = file_inode(priv->file);
		struct timespec64 *ts = mtime ? &inode->i_mtime_ts : &inode->i_atime_ts;
		// Updates when the two times differ above the lowest three bits. From 1000 to 1007 nothing
		// changes; at 1008 a new block of eight begins and the stamp is written.
		if ((ts->tv_sec ^ sec) & ~(time64_t)7)
			ts->tv_sec = sec;
	}
	spin_unlock(&tty->files_lock);
}

static ssize_t tty_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	u8 kernel_buf[TTY_READ_CHUNK];
	void *cookie = nullptr;
	size_t count = iov_iter_count(to);
	unsigned long offset = 0;
	ssize_t retval = 0;

	if (tty_null_check(tty, inode, "tty_read"))
		return -EIO;
	if (tty_io_error(tty))
		return -EIO;
	// Holding the discipline for the whole read keeps it from being replaced meanwhile. None at
	// all means a hung-up line, which reads as end of file.
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return 0;
	if (!ld->ops->read) {
		tty_ldisc_deref(ld);
		return -EIO;
	}
	// Moves data in pieces of at most 64 bytes through the stack buffer. The discipline keeps its
	// place in cookie and ends the loop by leaving it null.
	do {
		size_t size = count > sizeof(kernel_buf) ? sizeof(kernel_buf) : count;
		ssize_t n = ld->ops->read(tty, file, kernel_buf, size, &cookie, offset);
		if (!n)
			break;
		if (n < 0) {
			// The discipline reports that the data did not fit, so bytes already copied are not
			// counted and the caller sees the error.
			if (n == -EOVERFLOW)
				offset = 0;
			retval = n;
			break;
		}
		size_t copied = _copy_to_iter(kernel_buf, (size_t)n, to);
		offset += copied;
		count -= copied;
		// The user's memory failed part-way. With count at 0, a cookie that is still set brings a
		// call with size 0, so the discipline can finish.
		if (copied != (size_t)n) {
			count = 0;
			retval = -EFAULT;
		}
	} while (cookie);
	// No stale input stays on the stack.
	memset(kernel_buf, 0, sizeof(kernel_buf));
	tty_ldisc_deref(ld);
	if (offset)
		tty_update_time(tty, false);
	// Bytes already delivered win over a later error.
	return offset ? (ssize_t)offset : retval;
}

// Keeps one write whole against others on the same terminal. With ndelay a busy writer gives
// -EAGAIN instead of a wait, and a signal during the wait gives -ERESTARTSYS.
int tty_writer_lock(struct tty_struct *tty, bool ndelay)
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (ndelay)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

void tty_writer_unlock(struct tty_struct *tty)
{
	mutex_unlock(&tty->atomic_write_lock);
	// Pollers and writers waiting for the line get another chance once the lock is free.
	wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
}

static ssize_t iterate_tty_write(struct tty_ldisc *ld, struct tty_struct *tty, struct file *file,
				 struct iov_iter *from)
{
	size_t chunk, count = iov_iter_count(from);
	ssize_t ret, written = 0;

	ret = tty_writer_lock(tty, file->f_flags & O_NDELAY);
	if (ret < 0)
		return ret;

	// Larger writes are cut into pieces: 5000 bytes go as 2048, 2048 and 904. Terminals that must
	// not be split get pieces of up to 65536.
	chunk = test_bit(TTY_NO_WRITE_SPLIT, &tty->flags) ? 65536 : 2048;
	if (count < chunk)
		chunk = count;
	// The buffer belongs to the terminal, is protected by the writer lock, and only grows. A first
	// write of 300 bytes allocates 1024, so small writes do not reallocate it each time.
	if ((size_t)tty->write_buf_size < chunk) {
		if (chunk < 1024)
			chunk = 1024;
		u8 *buf_chunk = (u8 *)kvmalloc(chunk, GFP_KERNEL | __GFP_RETRY_MAYFAIL);
		if (!buf_chunk) {
			ret = -ENOMEM;
			goto out;
		}
		// The old buffer is freed after the new one exists, so a failed allocation leaves it
		// usable.
		kvfree(tty->write_buf);
		tty->write_buf_size = (int)chunk;
		tty->write_buf = buf_chunk;
	}

	for (;;) {
		size_t size = count < chunk ? count : chunk;
		ret = -EFAULT;
		if (_copy_from_iter(tty->write_buf, size, from) != size)
			break;
		ret = ld->ops->write(tty, file, tty->write_buf, size);
		if (ret <= 0)
			break;
		written += ret;
		// A result larger than the request would make the revert and the count below wrap around.
		if ((size_t)ret > size)
			break;
		// Bytes the discipline did not take go back to the iterator: if 2000 of 2048 were
		// accepted, the next round starts 48 bytes earlier.
		if ((size_t)ret != size)
			iov_iter_revert(from, size - (size_t)ret);
		count -= (size_t)ret;
		if (!count)
			break;
		// Set in advance as the result for a signal that arrives before anything was written.
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	// A partial write reports its length, whatever stopped it.
	if (written) {
		tty_update_time(tty, true);
		ret = written;
	}
out:
	tty_writer_unlock(tty);
	return ret;
}

static ssize_t file_tty_write(struct file *file, struct kiocb *iocb, struct iov_iter *from)
{
	// The terminal comes from the file argument, which for redirected output is not the file in
	// iocb.
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	ssize_t ret;

	if (tty_null_check(tty, file_inode(file), "tty_write"))
		return -EIO;
	// Refused before the discipline is taken: the driver cannot send, or the line is in its error
	// state.
	if (!tty->ops->write || tty_io_error(tty))
		return -EIO;
	if (!tty->ops->write_room)
		pr_err("%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	if (!ld->ops->write)
		ret = -EIO;
	else
		ret = iterate_tty_write(ld, tty, file, from);
	tty_ldisc_deref(ld);
	(void)iocb;
	return ret;
}

static ssize_t tty_write(struct kiocb *iocb, struct iov_iter *from)
{
	return file_tty_write(iocb->ki_filp, iocb, from);
}

// Console output redirected to another terminal's file (TIOCCONS); used
// only through a counted reference.
static struct file *console_redirect;
static DEFINE_SPINLOCK(redirect_lock);

static ssize_t tty_redirected_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *p = nullptr;

	// The lock covers just the pointer and the new reference. The write itself may sleep and
	// happens after the unlock, with the reference keeping the target file open.
	spin_lock(&redirect_lock);
	if (console_redirect)
		p = get_file(console_redirect);
	spin_unlock(&redirect_lock);
	if (p) {
		ssize_t res = file_tty_write(p, iocb, from);
		fput(p);
		return res;
	}
	return tty_write(iocb, from);
}

static int tioccons(struct file *file)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// The write method tells whether the call came through /dev/console, because console_fops
	// alone uses the redirecting one.
	if (file->f_op->write_iter == tty_redirected_write) {
		// On the console itself: the console gets its output back.
		spin_lock(&redirect_lock);
		struct file *f = console_redirect;
		console_redirect = nullptr;
		spin_unlock(&redirect_lock);
		// The reference is dropped outside the spinlock, as the last fput can lead to a full
		// close.
		if (f)
			fput(f);
		return 0;
	}
	// Only a terminal's own file can be a target. This also excludes hung-up files, whose write
	// method differs.
	if (file->f_op->write_iter != tty_write)
		return -ENOTTY;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	spin_lock(&redirect_lock);
	// One redirection at a time; the present one must be ended on the console first.
	if (console_redirect) {
		spin_unlock(&redirect_lock);
		return -EBUSY;
	}
	// The extra reference keeps the target open until the redirection ends or the target is hung
	// up.
	console_redirect = get_file(file);
	spin_unlock(&redirect_lock);
	return 0;
}

static __poll_t tty_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_ldisc *ld;
	__poll_t ret = 0;

	if (tty_null_check(tty, file_inode(filp), "tty_poll"))
		return 0;
	// Without a discipline the line is dead and reports every event, so pollers wake and find out
	// by reading or writing.
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDNORM | EPOLLWRNORM;
	if (ld->ops->poll)
		ret = ld->ops->poll(tty, filp, wait);
	tty_ldisc_deref(ld);
	return ret;
}

static int __tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	int retval;

	if (tty_null_check(tty, file_inode(filp), "tty_fasync"))
		return 0;
	retval = fasync_helper(fd, filp, on, &tty->fasync);
	// A result of 0 means nothing changed, and a negative one is an error; neither alters the
	// owner.
	if (retval <= 0)
		return retval;
	if (on) {
		unsigned long flags;
		// The lock keeps pgrp from being replaced between the test and the reference. Signals go
		// to the foreground group, or to the calling process when there is none.
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		struct pid *pid = tty->pgrp ? get_pid(tty->pgrp) : get_pid(task_tgid(current));
		enum pid_type type = tty->pgrp ? PIDTYPE_PGID : PIDTYPE_TGID;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		__f_setown(filp, pid, type, 0);
		put_pid(pid);
		retval = 0;
	}
	return retval;
}

// For tty_release, which already holds the terminal's lock; going through tty_fasync would take it
// twice.
static void tty_fasync_locked_off(struct file *filp) { __tty_fasync(-1, filp, 0); }

static int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	int retval = -ENOTTY;

	tty_lock(tty);
	// Tested under the lock, since a hangup swaps the operations while holding it.
	if (!tty_hung_up_p(filp))
		retval = __tty_fasync(fd, filp, on);
	tty_unlock(tty);
	return retval;
}

static void tty_fdinfo_show(struct seq_file *m, struct file *file)
{
	struct tty_struct *tty = file_tty(file);

	if (tty && tty->ops && tty->ops->show_fdinfo)
		tty->ops->show_fdinfo(tty, m);
}

/* Write wake-up, flow and single characters. */

void tty_wakeup(struct tty_struct *tty)
{
	// The discipline is told only if it asked for it. Sleeping writers and pollers are woken in
	// either case.
	if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
}

void stop_tty(struct tty_struct *tty)
{
	unsigned long flags;

	local_irq_save(flags);
	// Stopping twice calls the driver once.
	if (!tty->stopped) {
		tty->stopped = true;
		if (tty->ops->stop)
			tty->ops->stop(tty);
	}
	local_irq_restore(flags);
}

void start_tty(struct tty_struct *tty)
{
	unsigned long flags;
	bool wake = false;

	local_irq_save(flags);
	// Output stopped through stopped_by_tcooff is not restarted here; that flag has to be cleared
	// first.
	if (tty->stopped && !tty->stopped_by_tcooff) {
		tty->stopped = false;
		if (tty->ops->start)
			tty->ops->start(tty);
		wake = true;
	}
	local_irq_restore(flags);
	// The wake-up waits until the interrupt state is restored, since it calls into the discipline.
	if (wake)
		tty_wakeup(tty);
}

// Returns how many characters were taken, so 0 means the driver had no room.
int tty_put_char(struct tty_struct *tty, u8 ch)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return (int)tty->ops->write(tty, &ch, 1);
}

/* Hangup: every open file of the line turns into a dead one. */

static void tty_hangup_now(struct tty_struct *tty, int exit_session)
{
	struct file *cons_filp = nullptr, *redirect = nullptr;
	struct tty_file_link *priv;
	unsigned long flags;
	int closecount = 0, refs;

	// A redirection to this terminal ends with it. The reference is kept aside and dropped at the
	// end, with no lock held.
	spin_lock(&redirect_lock);
	if (console_redirect && file_tty(console_redirect) == tty) {
		redirect = console_redirect;
		console_redirect = nullptr;
	}
	spin_unlock(&redirect_lock);

	tty_lock(tty);
	// A line already hung up is left as it is until a new open clears the bit.
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		tty_unlock(tty);
		goto out;
	}
	// Readers sleeping in the discipline leave when they see this.
	set_bit(TTY_HUPPING, &tty->flags);
	tty_check_open_count(tty, "tty_hangup");

	spin_lock(&tty->files_lock);
	list_for_each_entry(priv, &tty->open_files, list) {
		struct file *filp = priv->file;
		// Files opened through /dev/console are remembered but keep their operations.
		if (filp->f_op->write_iter == tty_redirected_write)
			cons_filp = filp;
		// Skips console files and files of other kinds; what remains gets the dead operations.
		if (filp->f_op->write_iter != tty_write)
			continue;
		closecount++;
		__tty_fasync(-1, filp, 0);
		filp->f_op = &hung_up_tty_fops;
	}
	spin_unlock(&tty->files_lock);

	// The signalling step returns how many references to the terminal were given up, and they are
	// dropped here.
	refs = tty_signal_session_leader(tty, exit_session);
	while (refs-- > 0)
		tty_kref_put(tty);

	// The flag tells the discipline code whether the terminal stays in use as the console.
	tty_ldisc_hangup(tty, cons_filp != nullptr);

	// Cuts the terminal loose from its session: both ids are released and cleared under the lock
	// that readers such as tty_sak use.
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	clear_bit(TTY_THROTTLED, &tty->flags);
	clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	put_pid(tty->session);
	put_pid(tty->pgrp);
	tty->session = nullptr;
	tty->pgrp = nullptr;
	tty->packet_status = 0;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);

	// The console keeps working: its files are closed, not hung up.
	if (cons_filp) {
		// The driver gets one close for each file that was swapped, which keeps its own open count
		// in step.
		if (tty->ops->close)
			for (int n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}
	// Set before TTY_HUPPING is cleared, so there is no moment at which neither bit shows.
	set_bit(TTY_HUPPED, &tty->flags);
	clear_bit(TTY_HUPPING, &tty->flags);
	tty_unlock(tty);
out:
	if (redirect)
		fput(redirect);
}

static void do_tty_hangup(struct work_struct *work)
{
	tty_hangup_now(container_of(work, struct tty_struct, hangup_work), 0);
}

// Only queues the work, so the caller need not be able to sleep. tty_vhangup does the same job
// before it returns.
void tty_hangup(struct tty_struct *tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(struct tty_struct *tty)
{
	if (tty)
		tty_hangup_now(tty, 0);
}

// Differs from tty_vhangup by passing 1 for exit_session, which goes on to
// tty_signal_session_leader. The terminal must not be null.
void tty_vhangup_session(struct tty_struct *tty) { tty_hangup_now(tty, 1); }

void tty_vhangup_self(void)
{
	struct tty_struct *tty = get_current_tty();

	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
}

/* Secure attention: nothing that could be listening on the line survives. */

static int file_reads_tty(const void *t, struct file *file, unsigned int fd)
{
	// Callback for iterate_fd, which goes on while the result is 0. Descriptor 0 would look like
	// no match, so fd + 1 is returned: a hit on descriptor 3 gives 4. Hung-up files have another
	// read method and do not match.
	if (file->f_op->read_iter != tty_read)
		return 0;
	return file_tty(file) == t ? (int)fd + 1 : 0;
}

// Killed for what by names (a session or the controlling terminal), or, without it, for descriptor fd.
static void sak_kill(struct tty_struct *tty, struct task_struct *p, const char *by, int fd)
{
	if (by)
		pr_notice("%s %s: SAK: killed process %d (%s): by %s\n", tty_driver_name(tty), tty_name(tty),
			  task_pid_nr(p), p->command_name, by);
	else
		pr_notice("%s %s: SAK: killed process %d (%s): by fd#%d\n", tty_driver_name(tty), tty_name(tty),
			  task_pid_nr(p), p->command_name, fd);
	// The signal goes to the whole thread group, though p may be one of its threads.
	group_send_signal(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_TGID);
}

static void tty_sak(struct tty_struct *tty)
{
	struct task_struct *g, *p;
	struct pid *session;
	unsigned long flags;

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	// The reference keeps the session id valid after the lock is released, even if a hangup clears
	// the field meanwhile.
	session = get_pid(tty->session);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);

	// Queued input and output are discarded before the kills.
	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);

	// Held over both passes, so the task lists cannot change between or during them.
	read_lock(&tasklist_lock);
	// First the session of the line, then every thread of every process that has it as controlling
	// terminal or holds an open descriptor for it.
	do_each_pid_task(session, PIDTYPE_SID, p) {
		sak_kill(tty, p, "session", -1);
	}
	for_each_process(g) {
		for_each_thread(g, p) {
			if (p->signal->tty == tty) {
				sak_kill(tty, p, "controlling tty", -1);
				continue;
			}
			// Irqs off: exit_files detaches the table the same way.
			local_irq_save(flags);
			int i = iterate_fd(p->files, 0, file_reads_tty, tty);
			local_irq_restore(flags);
			// Takes back the offset of one that file_reads_tty added, to print the real
			// descriptor.
			if (i)
				sak_kill(tty, p, nullptr, i - 1);
		}
	}
	read_unlock(&tasklist_lock);
	put_pid(session);
}

static void do_SAK_work(struct work_struct *work) { tty_sak(container_of(work, struct tty_struct, sak_work)); }

// Called from interrupt handlers too (a break on a console line): the kill runs later.
void do_SAK(struct tty_struct *tty)
{
	if (tty)
		schedule_work(&tty->sak_work);
}

/* Ioctls: the core's own commands, job control, then the driver and the discipline. */

// Faking input on a line is off unless the administrator turns it on.
static bool tty_legacy_tiocsti;

static int tiocsti(struct tty_struct *tty, const u8 __user *p)
{
	struct tty_ldisc *ld;
	u8 ch, mbz = 0;

	// With the switch off, an administrator may still use it.
	if (!tty_legacy_tiocsti && !capable(CAP_SYS_ADMIN))
		return -EIO;
	// Ordinary users can fake input only on their own controlling terminal.
	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (copy_from_user(&ch, p, 1))
		return -EFAULT;
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	// The character goes to the discipline directly, so the flip buffer worker is kept out while
	// it is delivered.
	tty_buffer_lock_exclusive(tty->port);
	if (ld->ops->receive_buf)
		ld->ops->receive_buf(tty, &ch, &mbz, 1);
	else if (ld->ops->receive_buf2)
		ld->ops->receive_buf2(tty, &ch, &mbz, 1);
	tty_buffer_unlock_exclusive(tty->port);
	tty_ldisc_deref(ld);
	return 0;
}

static int tiocgwinsz(struct tty_struct *tty, struct winsize __user *arg)
{
	// The mutex keeps a resize from changing the record halfway through the copy.
	mutex_lock(&tty->winsize_mutex);
	int err = copy_to_user(arg, &tty->winsize, sizeof(*arg)) ? -EFAULT : 0;
	mutex_unlock(&tty->winsize_mutex);
	return err;
}

static int tiocswinsz(struct tty_struct *tty, const struct winsize __user *arg)
{
	struct winsize ws;

	if (copy_from_user(&ws, arg, sizeof(ws)))
		return -EFAULT;
	// A driver with its own resize takes over completely; tty_do_resize is not called as well.
	if (tty->ops->resize)
		return tty->ops->resize(tty, &ws);
	return tty_do_resize(tty, &ws);
}

static int tty_tiocmget(struct tty_struct *tty, int __user *p)
{
	if (!tty->ops->tiocmget)
		return -ENOTTY;
	int retval = tty->ops->tiocmget(tty);
	// Negative values are errors; anything else is the set of line bits to hand to the user.
	if (retval < 0)
		return retval;
	return copy_to_user(p, &retval, sizeof(retval)) ? -EFAULT : 0;
}

static int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, const unsigned int __user *p)
{
	const unsigned int mask = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	unsigned int val, set = 0, clear = 0;

	if (!tty->ops->tiocmset)
		return -ENOTTY;
	if (copy_from_user(&val, p, sizeof(val)))
		return -EFAULT;
	// Bits that a user may not drive are dropped silently, input lines among them.
	val &= mask;
	switch (cmd) {
	case TIOCMBIS:
		set = val;
		break;
	case TIOCMBIC:
		clear = val;
		break;
	// TIOCMSET states all five lines at once. With TIOCM_DTR alone, set is DTR and clear is RTS,
	// OUT1, OUT2 and LOOP.
	default:
		set = val;
		clear = ~val & mask;
		break;
	}
	return tty->ops->tiocmset(tty, set, clear);
}

/* The counter record (20 ints) and the serial description are the serial core's to fill. */
#define TTY_ICOUNT_SIZE 80
// The record is handled here as 15 words of four bytes; the flags at byte offset 16 are word 4.
#define TTY_SERIAL_SIZE 60
#define TTY_SERIAL_FLAGS_OFFSET 16

static int tty_tiocgicount(struct tty_struct *tty, void __user *arg)
{
	// Zeroed first, so words the driver leaves alone reach the user as 0 and not as old stack
	// contents.
	u32 icount[TTY_ICOUNT_SIZE / 4] = {};

	if (!tty->ops->get_icount)
		return -ENOTTY;
	int retval = tty->ops->get_icount(tty, icount);
	if (retval)
		return retval;
	return copy_to_user(arg, icount, sizeof(icount)) ? -EFAULT : 0;
}

static int tty_tiocgserial(struct tty_struct *tty, void __user *arg)
{
	// Cleared for the same reason as the counters: the whole record is copied out, filled or not.
	u32 ss[TTY_SERIAL_SIZE / 4] = {};

	if (!tty->ops->get_serial)
		return -ENOTTY;
	int err = tty->ops->get_serial(tty, ss);
	if (err)
		return err;
	return copy_to_user(arg, ss, sizeof(ss)) ? -EFAULT : 0;
}

static int tty_tiocsserial(struct tty_struct *tty, const void __user *arg)
{
	// Allows one warning in five minutes, shared by all terminals.
	static DEFINE_RATELIMIT_STATE(depr_flags, 5 * 60 * HZ, 1);
	u32 ss[TTY_SERIAL_SIZE / 4];

	if (copy_from_user(ss, arg, sizeof(ss)))
		return -EFAULT;
	// Deprecated flags cause a message but no refusal; the record goes to the driver unchanged.
	u32 flags = ss[TTY_SERIAL_FLAGS_OFFSET / 4] & ASYNC_DEPRECATED;
	if (flags && __ratelimit(&depr_flags))
		pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", "tty_set_serial",
			current->command_name, flags);
	if (!tty->ops->set_serial)
		return -ENOTTY;
	return tty->ops->set_serial(tty, ss);
}

// The user's device encoding: minor bits 0-7, the major in 8-19, the rest of the minor above.
static unsigned int new_encode_dev(dev_t dev)
{
	// Major 5 with minor 0x123 gives 0x23 | 0x500 | 0x100000 = 0x100523.
	unsigned int major = MAJOR(dev), minor = MINOR(dev);
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

static long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_struct *real_tty;
	void __user *p = (void __user *)arg;
	struct tty_ldisc *ld;
	int retval;

	if (tty_null_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;
	// Window size, device number and job control on a master refer to the slave side, so those
	// commands use real_tty.
	real_tty = tty_is_pty_master(tty) ? tty->link : tty;

	// Commands that must not cut into output already queued.
	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP:
		// A background process is stopped or refused here before it can change the line.
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		// Ending a break does not wait for output; the others first let it drain, and a signal
		// during the wait ends the call.
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, (const u8 __user *)p);
	case TIOCGWINSZ:
		return tiocgwinsz(real_tty, (struct winsize __user *)p);
	case TIOCSWINSZ:
		return tiocswinsz(real_tty, (const struct winsize __user *)p);
	case TIOCCONS:
		if (tty_is_pty_master(tty))
			return -EINVAL;
		return tioccons(file);
	case TIOCEXCL:
		// Affects later opens only; files already open keep working.
		set_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCGEXCL: {
		int excl = test_bit(TTY_EXCLUSIVE, &tty->flags);
		return copy_to_user(p, &excl, sizeof(excl)) ? -EFAULT : 0;
	}
	case TIOCGETD: {
		ld = tty_ldisc_ref_wait(tty);
		if (!ld)
			return -EIO;
		// The number is copied while the discipline is held. The copy to the user comes after its
		// release, as it may sleep on a page fault.
		int num = ld->ops->num;
		tty_ldisc_deref(ld);
		return copy_to_user(p, &num, sizeof(num)) ? -EFAULT : 0;
	}
	case TIOCSETD: {
		int disc;
		if (copy_from_user(&disc, p, sizeof(disc)))
			return -EFAULT;
		return tty_set_ldisc(tty, disc);
	}
	case TIOCVHANGUP:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case TIOCGDEV: {
		unsigned int ret = new_encode_dev(tty_devnum(real_tty));
		return copy_to_user(p, &ret, sizeof(ret)) ? -EFAULT : 0;
	}
	case TIOCSBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
	case TIOCCBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
	case TCSBRK:
		// A non-zero argument only drains, as done above.
		return arg ? 0 : tty_send_break(tty, 250);
	case TCSBRKP:
		// The argument is scaled by 100: 3 passes 300 to tty_send_break, and 0 passes the same 250
		// as TCSBRK.
		return tty_send_break(tty, arg ? (unsigned int)(arg * 100) : 250);
	case TIOCMGET:
		return tty_tiocmget(tty, (int __user *)p);
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS:
		return tty_tiocmset(tty, cmd, (const unsigned int __user *)p);
	case TIOCGICOUNT:
		return tty_tiocgicount(tty, p);
	case TIOCGSERIAL:
		return tty_tiocgserial(tty, p);
	case TIOCSSERIAL:
		return tty_tiocsserial(tty, p);
	case TIOCGPTPEER:
		// Only the pseudo-terminal master answers this, through its driver.
		if (!tty_is_pty_master(tty))
			return -EIO;
		return ptm_open_peer(file, tty, (int)arg);
	case TCFLSH:
		// Empties the flip buffers without touching the discipline. The break then lets the driver
		// and the discipline do their own part of the flush.
		if (arg == TCIFLUSH || arg == TCIOFLUSH)
			tty_flip_flush(tty, nullptr);
		break;
	default:
		// -ENOIOCTLCMD means the command was not recognised at this stage and the next one may
		// try; any other result is final.
		retval = tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
	// The answer for a discipline without an ioctl method. One that has the method but does not
	// know the command gives -ENOTTY.
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return retval;
}

/* Operations of hung-up files. */

static ssize_t hung_up_tty_read(struct kiocb *iocb, struct iov_iter *to)
{
	(void)iocb;
	(void)to;
	// Zero is end of file, so programs reading a lost line finish normally.
	return 0;
}

static ssize_t hung_up_tty_write(struct kiocb *iocb, struct iov_iter *from)
{
	(void)iocb;
	(void)from;
	return -EIO;
}

static __poll_t hung_up_tty_poll(struct file *filp, struct poll_table_struct *wait)
{
	(void)filp;
	(void)wait;
	// All events at once, so a poller does not sleep on a line that will not change.
	return EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDNORM | EPOLLWRNORM;
}

static long hung_up_tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	(void)file;
	(void)arg;
	// TIOCSPGRP gives -ENOTTY here, the same answer tty_ioctl gives when the discipline is gone.
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

static int hung_up_tty_fasync(int fd, struct file *file, int on)
{
	(void)fd;
	(void)file;
	(void)on;
	return -ENOTTY;
}

// The addresses of these methods are also used as marks: hangup, TIOCCONS and secure attention
// recognise terminal files by comparing them.
const struct file_operations tty_fops = {
	.read_iter = tty_read,
	.write_iter = tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
	.show_fdinfo = tty_fdinfo_show,
};

// Differs from tty_fops in its write method, which follows a redirection and marks console files
// so that hangup spares them.
const struct file_operations console_fops = {
	.read_iter = tty_read,
	.write_iter = tty_redirected_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

// Release stays the normal one, so closing a hung-up file still lowers the count and can free the
// terminal.
const struct file_operations hung_up_tty_fops = {
	.read_iter = hung_up_tty_read,
	.write_iter = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_ioctl,
	.release = tty_release,
	.fasync = hung_up_tty_fasync,
};

void tty_default_fops(struct file_operations *fops) { *fops = tty_fops; }

/* Drivers: allocation and reference counting. */

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
	struct tty_driver *driver;
	unsigned int cdevs = 1;

	// An unnumbered node has no digits to tell lines apart, so it allows exactly one line.
	if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1))
		return (struct tty_driver *)ERR_PTR(-EINVAL);

	driver = (struct tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENOMEM);
	kref_init(&driver->kref);
	driver->num = lines;
	driver->owner = owner;
	driver->flags = flags;

	// Drivers with TTY_DRIVER_DEVPTS_MEM get neither array, so code must not index ttys or
	// saved_termios for them.
	if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
		driver->ttys = (struct tty_struct **)kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL);
		driver->saved_termios =
			(struct ktermios **)kcalloc(lines, sizeof(*driver->saved_termios), GFP_KERNEL);
		if (!driver->ttys || !driver->saved_termios)
			goto err_free_all;
	}
	if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		driver->ports = (struct tty_port **)kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL);
		if (!driver->ports)
			goto err_free_all;
		// One device record for each line, or a single one covering all lines with
		// TTY_DRIVER_DYNAMIC_ALLOC.
		cdevs = lines;
	}
	driver->cdevs = (struct cdev **)kcalloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL);
	if (!driver->cdevs)
		goto err_free_all;
	return driver;

err_free_all:
	// The record was zeroed, so arrays not reached yet are null and kfree ignores them.
	kfree(driver->ports);
	kfree(driver->ttys);
	kfree(driver->saved_termios);
	kfree(driver->cdevs);
	kfree(driver);
	return (struct tty_driver *)ERR_PTR(-ENOMEM);
}

static void destruct_tty_driver(struct kref *kref)
{
	struct tty_driver *driver = container_of(kref, struct tty_driver, kref);

	// Set at the end of a successful registration. A driver that never got that far has no devices
	// or saved modes to undo, just its arrays.
	if (driver->flags & TTY_DRIVER_INSTALLED) {
		for (unsigned int i = 0; i < driver->num; i++) {
			if (driver->saved_termios) {
				kfree(driver->saved_termios[i]);
				driver->saved_termios[i] = nullptr;
			}
			// Drivers that add their lines themselves also remove them themselves.
			if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
				tty_unregister_device(driver, i);
		}
		proc_tty_unregister_driver(driver);
		// Slot 0 holds the one record for the whole number range in this case.
		if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
			cdev_del(driver->cdevs[0]);
	}
	kfree(driver->cdevs);
	kfree(driver->ports);
	kfree(driver->saved_termios);
	kfree(driver->ttys);
	kfree(driver);
}

void tty_driver_kref_put(struct tty_driver *driver) { kref_put(&driver->kref, destruct_tty_driver); }

/* Line names and line devices. */

static ssize_t pty_line_name(struct tty_driver *driver, unsigned int index, char *p)
{
	static const char ptychar[] = "pqrstuvwxyzabcde";
	// The upper four bits pick the letter and the lower four are a hex digit: slave number 18 is
	// 0x12 and gives "ttyq2". Both parts wrap, so 256 has the same name as 0.
	unsigned int i = index + (unsigned int)driver->name_base;

	return sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name,
		       ptychar[(i >> 4) & 0xf], i & 0xf);
}

ssize_t tty_format_line_name(struct tty_driver *driver, unsigned int index, char *p)
{
	if (driver->type == TTY_DRIVER_TYPE_PTY)
		return pty_line_name(driver, index, p);
	if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
		return sprintf(p, "%s", driver->name);
	// The index counts from name_base: a base of 1 makes index 0 end in 1.
	return sprintf(p, "%s%d", driver->name, (int)index + driver->name_base);
}

static int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
	int err;

	// A fresh record each time: a removed one may still be held by an open.
	driver->cdevs[index] = cdev_alloc();
	if (!driver->cdevs[index])
		return -ENOMEM;
	driver->cdevs[index]->ops = &tty_fops;
	driver->cdevs[index]->owner = driver->owner;
	err = cdev_add(driver->cdevs[index], dev, count);
	if (err) {
		// A record that was not added is given up through its reference count, and the cleared
		// slot tells tty_unregister_device that nothing is there.
		kobject_put(&driver->cdevs[index]->kobj);
		driver->cdevs[index] = nullptr;
	}
	return err;
}

static void tty_device_create_release(struct device *dev) { kfree(dev); }

struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index, struct device *device,
					void *drvdata, const struct attribute_group **attr_grp)
{
	char name[64];
	dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
	struct ktermios *tp;
	struct device *dev;
	int retval;

	// Checked before any use of index, since cdevs and saved_termios have num entries.
	if (index >= driver->num) {
		pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, (int)index);
		return (struct device *)ERR_PTR(-EINVAL);
	}
	tty_format_line_name(driver, index, name);

	dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return (struct device *)ERR_PTR(-ENOMEM);
	// From here the device is reference counted: errors end in put_device, which frees it through
	// the release method.
	device_initialize(dev);
	dev->devt = devt;
	dev->dev_class = &tty_class;
	dev->parent = device;
	dev->release = tty_device_create_release;
	dev_set_name(dev, "%s", name);
	dev->groups = attr_grp;
	dev_set_drvdata(dev, drvdata);

	// The add event waits until the line's numbers are live.
	dev->kobj.uevent_suppress = 1;
	retval = device_add(dev);
	if (retval)
		goto err_put;

	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		// A reused minor starts from the driver's modes, not the last user's.
		tp = driver->saved_termios ? driver->saved_termios[index] : nullptr;
		if (tp) {
			// The slot is emptied before the record is freed, so it does not point at freed
			// memory.
			driver->saved_termios[index] = nullptr;
			kfree(tp);
		}
		retval = tty_cdev_add(driver, devt, index, 1);
		if (retval)
			goto err_del;
	}
	// The line can be opened now, so the event held back during device_add is sent.
	dev->kobj.uevent_suppress = 0;
	kobject_uevent(&dev->kobj, KOBJ_ADD);
	return dev;

// Undoes in reverse: a failed device record removes the added device first, while a failed
// device_add has only the reference to drop.
err_del:
	device_del(dev);
err_put:
	put_device(dev);
	return (struct device *)ERR_PTR(retval);
}

struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *device)
{
	return tty_register_device_attr(driver, index, device, nullptr, nullptr);
}

void tty_unregister_device(struct tty_driver *driver, unsigned int index)
{
	// The device goes first, then the number stops leading to the driver. Files already open are
	// not closed by this.
	device_destroy(&tty_class, MKDEV(driver->major, driver->minor_start) + index);
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) && driver->cdevs[index]) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
}

/* Driver registration. */

int tty_register_driver(struct tty_driver *driver)
{
	int error;
	unsigned int i;
	dev_t dev;
	struct device *d;

	// A major of 0 asks for a free range, and the numbers given are stored in the driver, as
	// names, lookups and devices are computed from them.
	if (!driver->major) {
		error = alloc_chrdev_region(&dev, (unsigned int)driver->minor_start, driver->num, driver->name);
		if (!error) {
			driver->major = (int)MAJOR(dev);
			driver->minor_start = (int)MINOR(dev);
		}
	} else {
		dev = MKDEV(driver->major, driver->minor_start);
		error = register_chrdev_region(dev, driver->num, driver->name);
	}
	if (error < 0)
		return error;

	// One record covers all lines, so it is added here and not with each line.
	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
		error = tty_cdev_add(driver, dev, 0, driver->num);
		if (error)
			goto err_unreg_char;
	}

	// On the list the driver can be found by opens, so this follows the number reservation.
	mutex_lock(&tty_table_mutex);
	list_add(&driver->list_node, &tty_driver_list);
	mutex_unlock(&tty_table_mutex);

	// Other drivers register each line themselves when its hardware appears.
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
		for (i = 0; i < driver->num; i++) {
			d = tty_register_device(driver, i, nullptr);
			if (IS_ERR(d)) {
				error = (int)PTR_ERR(d);
				goto err_unreg_devs;
			}
		}
	}
	proc_tty_register_driver(driver);
	// Comes last, because destruct_tty_driver takes it as the sign that there are registrations to
	// undo.
	driver->flags |= TTY_DRIVER_INSTALLED;
	return 0;

err_unreg_devs:
	// i is the line that failed, so just the lines below it are removed: a failure at 3 removes 2,
	// 1 and 0.
	while (i-- > 0)
		tty_unregister_device(driver, i);
	mutex_lock(&tty_table_mutex);
	list_del(&driver->list_node);
	mutex_unlock(&tty_table_mutex);
	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
		cdev_del(driver->cdevs[0]);
		driver->cdevs[0] = nullptr;
	}
err_unreg_char:
	unregister_chrdev_region(dev, driver->num);
	return error;
}

// Stops new lookups from finding the driver. Lines and arrays stay until the last reference goes,
// so terminals still open keep a valid driver.
void tty_unregister_driver(struct tty_driver *driver)
{
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
	mutex_lock(&tty_table_mutex);
	list_del(&driver->list_node);
	mutex_unlock(&tty_table_mutex);
}

int tty_dev_name_to_number(const char *name, dev_t *number)
{
	struct tty_driver *p;
	int ret, index;
	const char *str = name;
	size_t prefix_length;

	while (*str && !isdigit(*str))
		str++;
	if (!*str)
		return -EINVAL;
	prefix_length = (size_t)(str - name);
	ret = kstrtoint(str, 10, &index);
	if (ret)
		return ret;

	mutex_lock(&tty_table_mutex);
	list_for_each_entry(p, &tty_driver_list, list_node) {
		// The lengths are compared as well, so "tty1" does not match a driver whose name is
		// longer.
		if (prefix_length == strlen(p->name) && strncmp(name, p->name, prefix_length) == 0) {
			if (index >= 0 && (unsigned int)index < p->num) {
				*number = MKDEV(p->major, p->minor_start + index);
				mutex_unlock(&tty_table_mutex);
				return 0;
			}
		}
	}
	mutex_unlock(&tty_table_mutex);
	return -ENODEV;
}

/* The "tty" class; /dev/tty and /dev/ptmx are for everybody. */

static char *tty_devnode(const struct device *dev, umode_t *mode)
{
	// Callers that do not want a mode pass null. The null result keeps the device's own name.
	if (!mode)
		return nullptr;
	if (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))
		*mode = 0666;
	return nullptr;
}


int tty_class_init(void) { return class_register(&tty_class); }
postcore_initcall(tty_class_init);

/* The console's "active" attribute: the lines the console prints to. */

#define MAX_ACTIVE_CONSOLES 16

static ssize_t active_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct console *cs[MAX_ACTIVE_CONSOLES];
	struct console *c;
	ssize_t count = 0;
	int i = 0;

	(void)dev;
	(void)attr;
	// The list lock covers just the collecting; the names are produced afterwards under
	// console_lock.
	console_list_lock();
	for_each_console(c) {
		// Consoles without a device or a write method are left out, as they stand for no line that
		// prints.
		if (!c->device || !c->write)
			continue;
		if (!(c->flags & CON_ENABLED))
			continue;
		cs[i++] = c;
		// Stops before the array would overflow; further consoles are not shown.
		if (i >= MAX_ACTIVE_CONSOLES)
			break;
	}
	console_list_unlock();

	console_lock();
	// Walks backwards, so the console found first is printed last. With two entries, number 1 is
	// followed by a space and number 0 by the newline.
	while (i--) {
		int index = cs[i]->index;
		struct tty_driver *drv = cs[i]->device(cs[i], &index);

		// A serial console still choosing its line is shown by its own name.
		if (drv && (cs[i]->index > 0 || drv->major != TTY_MAJOR))
			count += tty_format_line_name(drv, (unsigned int)index, buf + count);
		else
			count += sprintf(buf + count, "%s%d", cs[i]->name, cs[i]->index);
		count += sprintf(buf + count, "%c", i ? ' ' : '\n');
	}
	console_unlock();
	return count;
}

static const struct device_attribute dev_attr_active = __ATTR_RO(active);

static struct attribute *cons_dev_attrs[] = {
	(struct attribute *)&dev_attr_active.attr,
	nullptr,
};

static const struct attribute_group cons_dev_group = {.attrs = cons_dev_attrs};
static const struct attribute_group *cons_dev_groups[] = {&cons_dev_group, nullptr};

void console_sysfs_notify(void)
{
	// Null before tty_core_init and after a failed creation; then there is nobody to notify.
	if (console_device_node)
		sysfs_notify(&console_device_node->kobj, nullptr, "active");
}

/* Start-up: the terminal sysctls, /dev/tty and /dev/console. */

static struct ctl_table tty_table[] = {
	{
		.procname = "legacy_tiocsti",
		.data = &tty_legacy_tiocsti,
		.maxlen = sizeof(tty_legacy_tiocsti),
		.mode = 0644,
		.type = 0,
		.proc_handler = proc_dobool,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "ldisc_autoload",
		.data = &tty_ldisc_autoload,
		.maxlen = sizeof(tty_ldisc_autoload),
		.mode = 0644,
		.type = 0,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
};

int tty_core_init(void)
{
	register_sysctl_init("dev/tty", tty_table, "tty_table", ARRAY_SIZE(tty_table));

	cdev_init(&tty_cdev, &tty_fops);
	// A system without /dev/tty is not usable, so failure stops the boot. The same holds for
	// /dev/console below.
	if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");
	device_create(&tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

	cdev_init(&console_cdev, &console_fops);
	if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	console_device_node = device_create_with_groups(&tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr,
							cons_dev_groups, "console");
	// An error pointer is turned into null, the one value console_sysfs_notify checks for. The
	// console itself works without its sysfs node.
	if (IS_ERR(console_device_node))
		console_device_node = nullptr;
	return 0;
}
