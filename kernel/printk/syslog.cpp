/*
 * The kernel log as user space reads it: /dev/kmsg readers, each with its
 * own position and one record per read, and the syslog actions (system
 * call 103 and /proc/kmsg) with their shared destructive read position.
 * The file glue of /dev/kmsg and /proc/kmsg comes with the memory devices
 * and /proc; these are the operations it calls.
 */
#include <zelvo/syslog.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/parse_integer.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/uaccess.h>
#include <zelvo/uio.h>
#include <zelvo/wait.h>
#include <uapi/fs.h>
#include <uapi/poll.h>

#include "internal.h"

// Serves the kernel log to user space over two paths that read the same printk ring but keep
// separate positions. A kmsg_reader owns its sequence number, rate limiter and buffers: open
// places it at the oldest record, read formats one record and steps on, and write feeds a line
// back through vprintk_emit. Syslog actions enter through syslog_do_action, which checks
// permission and readies the ring before dispatching; they share one read position, and the offset
// into a partly returned record, under syslog_mutex. Clearing only moves a separate mark and
// erases nothing.
struct kmsg_reader {
	u64 seq;
	struct ratelimit_state rs;
	struct mutex lock;
	struct printk_output out;
	char outbuf[PRINTK_OUTBUF_SIZE];
	char scratchbuf[PRINTK_MAX_RECORD];
};

int devkmsg_mode = DEVKMSG_MODE_RATELIMIT;
char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";

/* Bytes of the record the syslog reader has partly returned, and its time flag. */
static size_t syslog_partial;
// Keeps printk_time as it was when the current record was begun. syslog_partial counts formatted
// bytes, so the rest of the record must be formatted with the same time setting or the offset
// would point elsewhere.
static bool syslog_time;
// The console level from before CONSOLE_OFF, or -1 while none is saved.
static int syslog_saved_console_level = -1;

// Matches by prefix and returns the keyword's length, so a caller can tell whether anything
// follows it. On failure *mode is left unset.
static int devkmsg_mode_parse(const char *str, int *mode)
{
	if (!str)
		return -EINVAL;
	if (!strncmp(str, "on", 2)) {
		*mode = DEVKMSG_MODE_ON;
		return 2;
	}
	if (!strncmp(str, "off", 3)) {
		*mode = DEVKMSG_MODE_OFF;
		return 3;
	}
	if (!strncmp(str, "ratelimit", 9)) {
		*mode = DEVKMSG_MODE_RATELIMIT;
		return 9;
	}
	return -EINVAL;
}

int devkmsg_mode_setup(char *str)
{
	int mode;

	if (devkmsg_mode_parse(str, &mode) < 0) {
		pr_warn("printk: printk.devkmsg: bad option string '%s'\n", str);
		return 1;
	}
	// Ratelimit needs no copy, as devkmsg_log_str starts out with that word.
	if (mode == DEVKMSG_MODE_ON)
		strscpy(devkmsg_log_str, "on", sizeof(devkmsg_log_str));
	else if (mode == DEVKMSG_MODE_OFF)
		strscpy(devkmsg_log_str, "off", sizeof(devkmsg_log_str));
	// The command line decided: the sysctl can no longer change it.
	devkmsg_mode = mode | DEVKMSG_MODE_LOCK;
	return 1;
}
boot_switch(printk_devkmsg, devkmsg_mode_setup);

int devkmsg_mode_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char old_str[DEVKMSG_STR_MAX_SIZE];
	int old_mode = devkmsg_mode;
	int err, mode;

	if (write) {
		if (devkmsg_mode & DEVKMSG_MODE_LOCK)
			return -EINVAL;
		// The new text lands in devkmsg_log_str before it can be checked, so the old one is kept
		// for putting back.
		memcpy(old_str, devkmsg_log_str, sizeof(old_str));
	}
	err = proc_dostring(table, write, buffer, lenp, ppos);
	if (err || !write)
		return err;
	// The keyword and exactly one newline.
	int n = devkmsg_mode_parse(devkmsg_log_str, &mode);
	// Writing "on" with a newline gives n = 2 and *lenp = 3 and passes; "on" alone has *lenp = 2
	// and is refused.
	if (n < 0 || (size_t)n + 1 != *lenp) {
		devkmsg_mode = old_mode;
		memcpy(devkmsg_log_str, old_str, sizeof(old_str));
		return -EINVAL;
	}
	devkmsg_mode = mode;
	return 0;
}

// The lock bit is masked out because a mode set on the command line carries it.
static bool devkmsg_is_off(void) { return (devkmsg_mode & ~DEVKMSG_MODE_LOCK) == DEVKMSG_MODE_OFF; }
static bool devkmsg_is_on(void) { return (devkmsg_mode & ~DEVKMSG_MODE_LOCK) == DEVKMSG_MODE_ON; }

/* ---- permissions ---- */

static bool syslog_action_restricted(int type)
{
	// With dmesg_restrict set, even reading the whole log or asking for the buffer size needs a
	// capability.
	if (dmesg_restrict)
		return true;
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

static int syslog_check_permission(int type, int source)
{
	// /proc/kmsg was checked when it was opened.
	if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
		return 0;
	if (!syslog_action_restricted(type))
		return 0;
	// Tried first, so a task holding both capabilities does not set off the deprecation warning
	// below.
	if (capable(CAP_SYSLOG))
		return 0;
	if (capable(CAP_SYS_ADMIN)) {
		pr_warn_once("printk: %s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
			     "(deprecated).\n",
			     current->command_name, task_pid_nr(current));
		return 0;
	}
	return -EPERM;
}

/* ---- /dev/kmsg readers ---- */

int kmsg_reader_open(bool write_only, struct kmsg_reader **out)
{
	if (devkmsg_is_off())
		return -EPERM;
	// A write-only open returns no log text, so read permission is not asked for.
	if (!write_only) {
		int err = syslog_check_permission(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
		if (err)
			return err;
	}
	struct kmsg_reader *r = (struct kmsg_reader *)kmalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	// Allows ten writes per five seconds for this reader; the suppressed ones are counted in
	// rs.missed and reported at release.
	ratelimit_state_init(&r->rs, 5 * HZ, 10);
	ratelimit_set_flags(&r->rs, RATELIMIT_REPORT_BY_OWNER);
	mutex_init(&r->lock);
	// These pointers lead into the same allocation, so the structure must not be copied or moved
	// once set up.
	r->out.outbuf = r->outbuf;
	r->out.scratchbuf = r->scratchbuf;
	r->out.outbuf_len = 0;
	r->out.seq = 0;
	r->out.dropped = 0;
	// Must come before the first use of printk_ring, which the next line reads.
	printk_ring_setup();
	WRITE_ONCE(r->seq, log_ring_first_valid_seq(printk_ring));
	*out = r;
	return 0;
}

void kmsg_reader_release(struct kmsg_reader *r)
{
	if (r->rs.missed)
		pr_warn("printk: %s: %d output lines suppressed due to ratelimiting\n", current->command_name,
			r->rs.missed);
	kfree(r);
}

ssize_t kmsg_reader_read(struct kmsg_reader *r, char __user *buf, size_t count, bool nonblock)
{
	ssize_t ret;

	if (mutex_lock_interruptible(&r->lock))
		return -ERESTARTSYS;
	u64 seq = READ_ONCE(r->seq);
	if (!printk_next_message(&r->out, seq, true, false)) {
		if (nonblock) {
			ret = -EAGAIN;
			goto out;
		}
		// The condition itself formats the message into r->out, so the record is ready when the
		// wait ends. The lock stays held meanwhile because it guards that buffer.
		ret = wait_event_interruptible(log_readers_wait, printk_next_message(&r->out, seq, true, false));
		if (ret)
			goto out;
	}
	// For example, a reader at 100 when the oldest kept record is 140 gets -EPIPE and moves to
	// 140; its next read returns that record.
	if (r->out.seq > seq) {
		// Records were overwritten: say so once, then go on from the oldest kept.
		WRITE_ONCE(r->seq, r->out.seq);
		ret = -EPIPE;
		goto out;
	}
	// Stepping on before the size check means a record longer than the user's buffer fails once
	// with -EINVAL and the next read continues after it, instead of failing on it forever.
	WRITE_ONCE(r->seq, r->out.seq + 1);
	if (r->out.outbuf_len > count) {
		ret = -EINVAL;
		goto out;
	}
	if (copy_to_user(buf, r->out.outbuf, r->out.outbuf_len)) {
		ret = -EFAULT;
		goto out;
	}
	ret = r->out.outbuf_len;
out:
	mutex_unlock(&r->lock);
	return ret;
}

int kmsg_dev_emit(int facility, int level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk_emit(facility, level, nullptr, fmt, args);
	va_end(args);
	return n;
}

ssize_t kmsg_reader_write(struct kmsg_reader *r, struct iov_iter *from)
{
	size_t len = iov_iter_count(from);
	int level = default_message_loglevel;
	int facility = 1; // user-level messages

	if (len > PRINTK_MAX_RECORD)
		return -EINVAL;
	// Dropped writes, here and when throttled below, report the full length, so the writer sees
	// success and has no reason to retry.
	if (devkmsg_is_off())
		return (ssize_t)len;
	if (!devkmsg_is_on() && !___ratelimit(&r->rs, current->command_name))
		return (ssize_t)len;

	// Room for the newline that ends every record written here: without
	// it the record would stay open, unreadable until the next one.
	char *buf = (char *)kmalloc(len + 2, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	if (_copy_from_iter(buf, len, from) != len) {
		kfree(buf);
		return -EFAULT;
	}
	buf[len] = 0;
	if (!len || buf[len - 1] != '\n') {
		buf[len] = '\n';
		buf[len + 1] = 0;
	}

	char *line = buf;
	if (line[0] == '<') {
		char *endp = nullptr;
		unsigned int u = (unsigned int)simple_strtoul(line + 1, &endp, 10);
		if (endp && endp[0] == '>') {
			// The low three bits are the level and the next eight the facility: "<30>" gives level
			// 6 and facility 3.
			level = (int)(u & 7);
			// Facility 0 is not taken over, so "<6>" sets level 6 but keeps facility 1.
			if ((u >> 3) & 0xff)
				facility = (int)((u >> 3) & 0xff);
			line = endp + 1;
		}
	}
	// The text goes in as an argument, not as the format, so percent signs from user space are not
	// interpreted.
	kmsg_dev_emit(facility, level, "%s", line);
	kfree(buf);
	return (ssize_t)len;
}

int kmsg_reader_seek(struct kmsg_reader *r, loff_t offset, int whence)
{
	// Sequence numbers are not byte offsets, so only the three fixed positions can be reached.
	if (offset)
		return -ESPIPE;
	switch (whence) {
	case SEEK_SET:
		WRITE_ONCE(r->seq, log_ring_first_valid_seq(printk_ring));
		return 0;
	case SEEK_DATA:
		// Goes to the first record after the last syslog clear.
		WRITE_ONCE(r->seq, syslog_cleared_seq_get());
		return 0;
	case SEEK_END:
		WRITE_ONCE(r->seq, log_ring_next_seq(printk_ring));
		return 0;
	default:
		return -EINVAL;
	}
}

unsigned int kmsg_reader_poll(struct kmsg_reader *r)
{
	struct log_info info;
	u64 seq = READ_ONCE(r->seq);

	if (!log_ring_read_valid_info(printk_ring, seq, &info, nullptr))
		return 0;
	// The record at the reader's position has been recycled; the error bits announce the -EPIPE
	// that the next read will return.
	if (info.seq != seq)
		return EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
	return EPOLLIN | EPOLLRDNORM;
}

/* ---- syslog ---- */

static int syslog_read_records(char __user *buf, int size)
{
	char *text = (char *)kmalloc(PRINTK_OUTBUF_SIZE, GFP_KERNEL);
	struct log_info info;
	struct log_record r = {&info, text, PRINTK_OUTBUF_SIZE};
	int len = 0;

	if (!text)
		return -ENOMEM;

	mutex_lock(&syslog_mutex);
	// Leaves the loop with the mutex held and a record available. The wait runs without the mutex
	// so that other syslog actions can proceed.
	for (;;) {
		u64 seq = syslog_read_seq;
		if (log_ring_read_valid_info(printk_ring, seq, &info, nullptr))
			break;
		mutex_unlock(&syslog_mutex);
		int err = wait_event_interruptible(log_readers_wait,
						   log_ring_read_valid_info(printk_ring, seq, &info, nullptr));
		if (err) {
			kfree(text);
			return err;
		}
		mutex_lock(&syslog_mutex);
		// Another reader may have moved on meanwhile: wait for its position.
	}

	while (size > 0) {
		r.text_buf = text;
		r.text_buf_size = PRINTK_OUTBUF_SIZE;
		if (!log_ring_read_valid(printk_ring, syslog_read_seq, &r))
			break;
		// The wanted record was recycled, so the offset into it means nothing for the one found
		// instead.
		if (info.seq != syslog_read_seq) {
			syslog_read_seq = info.seq;
			syslog_partial = 0;
		}
		if (!syslog_partial)
			syslog_time = printk_time;

		size_t skip = syslog_partial;
		size_t n = printk_record_format(&r, true, syslog_time);
		// With a 50-byte record and size 20, the first call returns 20 bytes and sets
		// syslog_partial to 20; a later call with size 100 returns the other 30 and moves on. A
		// record is split only if nothing has been returned yet in this call; otherwise it is left
		// whole for the next.
		if (n - syslog_partial <= (size_t)size) {
			n -= syslog_partial;
			syslog_read_seq++;
			syslog_partial = 0;
		} else if (!len) {
			n = (size_t)size;
			syslog_partial += n;
		} else {
			n = 0;
		}
		if (!n)
			break;

		// The position has already moved, so a reader that gets in during the copy takes what
		// follows and not the same bytes.
		mutex_unlock(&syslog_mutex);
		unsigned long left = copy_to_user(buf, text + skip, n);
		mutex_lock(&syslog_mutex);
		if (left) {
			if (!len)
				len = -EFAULT;
			break;
		}
		len += (int)n;
		size -= (int)n;
		buf += n;
	}
	mutex_unlock(&syslog_mutex);
	kfree(text);
	return len;
}

static int syslog_read_all(char __user *buf, int size, bool clear)
{
	char *text = (char *)kmalloc(PRINTK_OUTBUF_SIZE, GFP_KERNEL);
	struct log_info info;
	struct log_record r = {&info, text, PRINTK_OUTBUF_SIZE};
	bool time = printk_time;
	int len = 0;

	if (!text)
		return -ENOMEM;

	// Starts from the clear mark and leaves syslog_read_seq alone, so this read consumes nothing
	// from the destructive reader.
	u64 seq = syslog_first_fitting_seq(syslog_cleared_seq_get(), ~0ULL, (unsigned int)size, true, time);
	while (log_ring_read_valid(printk_ring, seq, &r)) {
		seq = info.seq;
		unsigned int n = printk_record_format(&r, true, time);
		// Checked again here because writers take no lock and may have changed the ring since the
		// starting point was chosen.
		if ((unsigned int)len + n > (unsigned int)size) {
			seq--;
			break;
		}
		if (copy_to_user(buf + len, text, n)) {
			len = -EFAULT;
			break;
		}
		len += (int)n;
		seq++;
		r.text_buf = text;
		r.text_buf_size = PRINTK_OUTBUF_SIZE;
	}
	if (clear) {
		mutex_lock(&syslog_mutex);
		syslog_cleared_seq_set(seq);
		mutex_unlock(&syslog_mutex);
	}
	kfree(text);
	return len;
}

static int syslog_unread_size(int source)
{
	struct log_info info;
	unsigned int lines;
	int size = 0;

	mutex_lock(&syslog_mutex);
	if (!log_ring_read_valid_info(printk_ring, syslog_read_seq, &info, nullptr))
		goto out;
	if (info.seq != syslog_read_seq) {
		syslog_read_seq = info.seq;
		syslog_partial = 0;
	}
	if (source == SYSLOG_FROM_PROC) {
		// For /proc/kmsg this is a number of records, not bytes, which spares formatting sizes; it
		// is nonzero when something is unread.
		size = (int)(log_ring_next_seq(printk_ring) - syslog_read_seq);
	} else {
		// Only the first record can be partly read and needs the kept time flag. With records of
		// 50 and 40 bytes and 20 already returned, the result is 70.
		bool time = syslog_partial ? syslog_time : printk_time;
		for (u64 seq = syslog_read_seq; log_ring_read_valid_info(printk_ring, seq, &info, &lines);
		     seq = info.seq + 1) {
			size += (int)printk_record_formatted_size(&info, lines, true, time);
			time = printk_time;
		}
		size -= (int)syslog_partial;
	}
out:
	mutex_unlock(&syslog_mutex);
	return size;
}

static int syslog_action(int type, char __user *buf, int len, int source)
{
	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
	case SYSLOG_ACTION_READ_ALL:
	case SYSLOG_ACTION_READ_CLEAR:
		if (!buf || len < 0)
			return -EINVAL;
		// An empty read returns at once and never waits for a record.
		if (!len)
			return 0;
		if (!access_ok(buf, len))
			return -EFAULT;
		if (type == SYSLOG_ACTION_READ)
			return syslog_read_records(buf, len);
		return syslog_read_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
	case SYSLOG_ACTION_CLEAR:
		mutex_lock(&syslog_mutex);
		// Later READ_ALL calls and SEEK_DATA start here; the records stay in the ring, and the
		// destructive read position does not change.
		syslog_cleared_seq_set(log_ring_next_seq(printk_ring));
		mutex_unlock(&syslog_mutex);
		return 0;
	case SYSLOG_ACTION_CONSOLE_OFF:
		// A second CONSOLE_OFF must not save the already lowered level over the original one.
		if (syslog_saved_console_level == -1) {
			syslog_saved_console_level = console_loglevel;
			console_loglevel = minimum_console_loglevel;
		}
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (syslog_saved_console_level != -1) {
			console_loglevel = syslog_saved_console_level;
			syslog_saved_console_level = -1;
		}
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		// For this action len carries the new level, not a buffer size.
		if (len < 1 || len > 8)
			return -EINVAL;
		console_loglevel = max(len, minimum_console_loglevel);
		// An explicit level replaces the saved one, so a later CONSOLE_ON does nothing.
		syslog_saved_console_level = -1;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD:
		return syslog_unread_size(source);
	case SYSLOG_ACTION_SIZE_BUFFER:
		return (int)log_buf_len_get();
	default:
		return -EINVAL;
	}
}

int syslog_do_action(int type, char __user *buf, int len, int source)
{
	int err = syslog_check_permission(type, source);
	if (err)
		return err;
	printk_ring_setup();
	return syslog_action(type, buf, len, source);
}

long sys_syslog(struct pt_regs *regs)
{
	// The source is fixed here, so a system call cannot claim the exemption given to /proc/kmsg.
	return syslog_do_action((int)regs->gpr[3], (char __user *)regs->gpr[4], (int)regs->gpr[5],
				SYSLOG_FROM_READER);
}
