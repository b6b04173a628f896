// fanotify descriptors: fanotify_init makes a group behind an
// anonymous-inode file, fanotify_mark adds and removes its marks on
// inodes, mounts and file systems, and read turns queued events into
// metadata records with an open descriptor or file-id records.
#include <zelvo/fsnotify_backend.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/namei.h>
#include <zelvo/path.h>
#include <zelvo/mount.h>
#include <zelvo/poll.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/memcontrol.h>
#include <zelvo/exportfs.h>
#include <zelvo/statfs.h>
#include <zelvo/pid.h>
#include <zelvo/uaccess.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/syscalls.h>
#include <uapi/ioctls.h>
#include <uapi/fcntl.h>
#include <arch/ptrace.h>
#include "../../mount.h"
#include <zelvo/fanotify.h>
#include "fanotify.h"

// The memory charged per mark when the default mark limit is worked out.
#define FANOTIFY_MARK_COST 736

// Open flags accepted for event descriptors: anything else is refused.
#define FANOTIFY_REFUSED_EVENT_F_FLAGS 0xffe2e3fcU

// Serves the user side of a group, from do_fanotify_init, which ties it to a file, to
// fanotify_release, which destroys it. do_fanotify_mark checks a request, finds the object and has
// the group's mark there changed under the group lock. fanotify_read takes events off the queue
// one by one under the notification lock, then opens descriptors and copies with the lock dropped.
// fanotify_event_len sizes a record before fanotify_build_record fills it, and the two must agree
// to the byte. fanotify_user_setup comes before all this, as it creates the caches and sets the
// limits.
int fanotify_max_queued_events = 16384;
// Bounds for the group and mark limits below, kept in variables because proc_doulongvec_minmax
// takes pointers to them. The ceiling keeps a written value from turning negative in a signed
// 32-bit long.
static unsigned long fanotify_sysctl_long_max = 0x7fffffffUL;
static unsigned long fanotify_sysctl_long_zero;

// The first two entries edit the limits of the initial user namespace in place. The third has a
// floor of 0 and no ceiling, and is read when a group is made, so a change reaches only groups
// made later.
static struct ctl_table fanotify_table[] = {
	{
		.procname = "max_user_groups",
		.data = &init_user_ns.ucount_max[UCOUNT_FANOTIFY_GROUPS],
		.maxlen = sizeof(long),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = &fanotify_sysctl_long_zero,
		.extra2 = &fanotify_sysctl_long_max,
	},
	{
		.procname = "max_user_marks",
		.data = &init_user_ns.ucount_max[UCOUNT_FANOTIFY_MARKS],
		.maxlen = sizeof(long),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = &fanotify_sysctl_long_zero,
		.extra2 = &fanotify_sysctl_long_max,
	},
	{
		.procname = "max_queued_events",
		.data = &fanotify_max_queued_events,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
	},
};

// Record lengths.

static size_t fanotify_fid_info_len(unsigned int fh_len, unsigned int name_len)
{
	size_t len = sizeof(struct fanotify_event_info_fid) + fh_len;
	if (name_len)
		len += name_len + 1;
	// Rounded up to a multiple of 4, so that the next record starts aligned: a sum of 22 becomes
	// (22 + 3) & ~3 = 24, and 24 stays 24. The name's NUL was counted before this.
	return (len + 3) & ~(size_t)3;
}

// The type of the object's file-id record, and its name ("." or none).
static int fanotify_object_info_type(struct fsnotify_group *group, struct fanotify_event *event, bool dir_written,
				     const char **name)
{
	unsigned int fid_mode = fanotify_fid_mode(group);

	*name = nullptr;
	// After a directory record the object is the child that goes with it, so it gets a plain id
	// record.
	if (fid_mode == FAN_REPORT_FID || dir_written)
		return FAN_EVENT_INFO_TYPE_FID;
	if ((fid_mode & FAN_REPORT_NAME) && (event->mask & FAN_ONDIR)) {
		*name = ".";
		return FAN_EVENT_INFO_TYPE_DFID_NAME;
	}
	// With no directory record before it, the handle of an entry event or of a directory's own
	// event is that of a directory, and is labelled so.
	if (event->mask & (ALL_FSNOTIFY_DIRENT_EVENTS | FAN_ONDIR))
		return FAN_EVENT_INFO_TYPE_DFID;
	return FAN_EVENT_INFO_TYPE_FID;
}

static size_t fanotify_event_len(struct fsnotify_group *group, struct fanotify_event *event)
{
	size_t len = sizeof(struct fanotify_event_metadata);
	struct fanotify_info *info = fanotify_event_info(event);
	struct fanotify_fh *obj = fanotify_event_object_fh(event);
	bool dir_written = false;

	// These branches must match those of fanotify_build_record, which writes without checking
	// bounds and relies on this sum for the size of its buffer.
	if (fanotify_fid_mode(group)) {
		if (info && info->dir_fh_totlen) {
			len += fanotify_fid_info_len(fanotify_info_dir_fh(info)->len, info->name_len);
			dir_written = true;
		}
		if (info && info->dir2_fh_totlen) {
			len += fanotify_fid_info_len(fanotify_info_dir2_fh(info)->len, info->name2_len);
			dir_written = true;
		}
		if (obj) {
			const char *name;
			fanotify_object_info_type(group, event, dir_written, &name);
			len += fanotify_fid_info_len(obj->len, name ? (unsigned int)strlen(name) : 0);
		}
	}
	if (fanotify_group_flags(group) & FAN_REPORT_PIDFD)
		len += sizeof(struct fanotify_event_info_pidfd);
	if (event->type == FANOTIFY_EVENT_TYPE_FS_ERROR)
		len += sizeof(struct fanotify_event_info_error);
	return len;
}

// Writes one file-id record at p: its length.
static size_t fanotify_put_fid_info(u8 *p, int info_type, const fsnotify_fsid_t *fsid, const struct fanotify_fh *fh,
				    const char *name, unsigned int name_len)
{
	size_t len = fanotify_fid_info_len(fh->len, name_len);
	auto *rec = (struct fanotify_event_info_fid *)p;

	// Clearing the record first supplies the name's NUL and the padding, and keeps old heap
	// contents from reaching the reader.
	memset(p, 0, len);
	rec->hdr.info_type = (u8)info_type;
	rec->hdr.len = (u16)len;
	rec->fsid[0] = fsid->val[0];
	rec->fsid[1] = fsid->val[1];
	rec->handle_bytes = fh->len;
	// A handle that could not be encoded is still reported, with 0 bytes and an invalid type, so
	// the reader at least learns of the event.
	rec->handle_type = fh->len ? (int)fh->type : (int)FILEID_INVALID;
	if (fh->len)
		memcpy(rec->f_handle, fanotify_fh_buf(fh), fh->len);
	if (name_len)
		memcpy(rec->f_handle + fh->len, name, name_len);
	return len;
}

// The record bytes of event, without the descriptors (filled in by the caller).
static void fanotify_build_record(struct fsnotify_group *group, struct fanotify_event *event, u8 *buf, size_t len,
				  int fd, pid_t pid, int pidfd)
{
	struct fanotify_info *info = fanotify_event_info(event);
	struct fanotify_fh *obj = fanotify_event_object_fh(event);
	fsnotify_fsid_t *fsid = fanotify_event_fsid(event);
	auto *md = (struct fanotify_event_metadata *)buf;
	u8 *p = buf + sizeof(*md);
	bool dir_written = false;

	// The buffer comes from kmalloc with old contents, so each part of the record has to clear or
	// set all of its fields.
	memset(md, 0, sizeof(*md));
	md->event_len = (u32)len;
	md->vers = FANOTIFY_METADATA_VERSION;
	md->metadata_len = sizeof(*md);
	// Bits outside this mask, FAN_EVENT_ON_CHILD among them, stay in the kernel.
	md->mask = event->mask & FANOTIFY_OUTGOING_MASK;
	md->fd = fd;
	md->pid = pid;

	if (fanotify_fid_mode(group)) {
		bool rename = event->mask & FS_RENAME;
		if (info && info->dir_fh_totlen) {
			int type = FAN_EVENT_INFO_TYPE_DFID;
			// Renames have record types of their own for the old and the new end, so a reader can
			// tell which one it got even when only one is present.
			if (rename)
				type = FAN_EVENT_INFO_TYPE_OLD_DFID_NAME;
			else if (info->name_len)
				type = FAN_EVENT_INFO_TYPE_DFID_NAME;
			p += fanotify_put_fid_info(p, type, fsid, fanotify_info_dir_fh(info), fanotify_info_name(info),
						   info->name_len);
			dir_written = true;
		}
		if (info && info->dir2_fh_totlen) {
			p += fanotify_put_fid_info(p, FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, fsid, fanotify_info_dir2_fh(info),
						   fanotify_info_name2(info), info->name2_len);
			dir_written = true;
		}
		if (obj) {
			const char *name;
			int type = fanotify_object_info_type(group, event, dir_written, &name);
			p += fanotify_put_fid_info(p, type, fsid, obj, name, name ? (unsigned int)strlen(name) : 0);
		}
	}
	if (fanotify_group_flags(group) & FAN_REPORT_PIDFD) {
		auto *rec = (struct fanotify_event_info_pidfd *)p;
		rec->hdr.info_type = FAN_EVENT_INFO_TYPE_PIDFD;
		rec->hdr.pad = 0;
		rec->hdr.len = sizeof(*rec);
		rec->pidfd = pidfd;
		p += sizeof(*rec);
	}
	if (event->type == FANOTIFY_EVENT_TYPE_FS_ERROR) {
		auto *rec = (struct fanotify_event_info_error *)p;
		rec->hdr.info_type = FAN_EVENT_INFO_TYPE_ERROR;
		rec->hdr.pad = 0;
		rec->hdr.len = sizeof(*rec);
		rec->error = FANOTIFY_EE(event)->error;
		rec->error_count = FANOTIFY_EE(event)->err_count;
		p += sizeof(*rec);
	}
	// Catches a mismatch with fanotify_event_len: the caller copies len bytes, whatever was
	// written here.
	WARN_ON_ONCE((size_t)(p - buf) != len);
}

// Copies one event: the bytes written, or an error (-EOPENSTALE: skip it).
static ssize_t copy_event_to_user(struct fsnotify_group *group, struct fanotify_event *event, char __user *ubuf,
				  size_t len)
{
	int flags = fanotify_group_flags(group);
	bool fd_error = flags & FAN_REPORT_FD_ERROR;
	const struct path *path = fanotify_event_path(event);
	struct file *f = nullptr, *pidfd_file = nullptr;
	// What the record says if there is no descriptor: the fixed "none" values or, for the event's
	// descriptor in a group that asked for error codes, an error.
	int fd = fd_error ? -EBADF : FAN_NOFD, pidfd = FAN_NOPIDFD;
	pid_t pid = 0;
	ssize_t ret;

	if (event->pid) {
		// An unprivileged reader learns only its own process's pid.
		if (!(flags & FANOTIFY_UNPRIV) || event->pid == task_tgid(current))
			pid = pid_vnr(event->pid);
	}
	if (path && path->mnt && path->dentry && !(flags & FANOTIFY_UNPRIV)) {
		int f_flags = group->fanotify_data.f_flags;
		// Only reserves the number; no other thread can use it before fd_install below.
		fd = get_unused_fd_flags((unsigned int)f_flags);
		if (fd >= 0) {
			// __FMODE_NONOTIFY keeps this open from raising events itself, which would otherwise
			// feed the queue with each read. The reader's own credentials apply, not those of the
			// task that caused the event.
			f = dentry_open(path, f_flags | __FMODE_NONOTIFY, current_cred());
			if (IS_ERR(f)) {
				put_unused_fd((unsigned int)fd);
				fd = (int)PTR_ERR(f);
				f = nullptr;
			}
		}
		// Nothing is held here, as the number was already given back, so a plain return is enough.
		// A group that reports errors goes on instead and carries the code in the record's fd
		// field.
		if (fd < 0 && !fd_error)
			return fd;
	}
	if (flags & FAN_REPORT_PIDFD) {
		// pid is 0 if it was withheld from an unprivileged reader or has no number in the reader's
		// pid namespace; no pidfd is then made. Nor is one made for a process that has already
		// gone.
		if (pid && pid_has_task(event->pid, PIDTYPE_TGID)) {
			pidfd = pidfd_prepare_file(event->pid, 0, &pidfd_file);
			if (pidfd < 0) {
				pidfd = fd_error ? pidfd : FAN_EPIDFD;
				pidfd_file = nullptr;
			}
		} else {
			pidfd = fd_error ? -ESRCH : FAN_NOPIDFD;
		}
	}

	u8 *kbuf = (u8 *)kmalloc(len, GFP_KERNEL);
	if (!kbuf) {
		ret = -ENOMEM;
		goto out_release;
	}
	fanotify_build_record(group, event, kbuf, len, fd, pid, pidfd);
	ret = copy_to_user(ubuf, kbuf, len) ? -EFAULT : (ssize_t)len;
	kfree(kbuf);
	if (ret < 0)
		goto out_release;
	// Done last, since an installed descriptor can be used by other threads at once and could not
	// be taken back if the copy failed.
	if (f)
		fd_install((unsigned int)fd, f);
	if (pidfd_file)
		fd_install((unsigned int)pidfd, pidfd_file);
	return ret;

out_release:
	// The file pointers tell what is still held: both are null where opening failed or was not
	// asked for.
	if (f) {
		put_unused_fd((unsigned int)fd);
		fput(f);
	}
	if (pidfd_file) {
		put_unused_fd((unsigned int)pidfd);
		fput(pidfd_file);
	}
	return ret;
}

// The oldest event if it fits (taken off the queue and its bucket), null if
// none is queued, -EINVAL if it does not fit; notification lock held.
static struct fanotify_event *get_one_event(struct fsnotify_group *group, size_t count, size_t *len)
{
	struct fsnotify_event *fse = fsnotify_peek_first_event(group);

	if (!fse)
		return nullptr;
	struct fanotify_event *event = FANOTIFY_E(fse);
	*len = fanotify_event_len(group, event);
	// The event was only peeked at, so one too big for the buffer stays queued for a larger read.
	if (*len > count)
		return (struct fanotify_event *)ERR_PTR(-EINVAL);
	fsnotify_remove_first_event(group);
	// In the same locked stretch as the removal, so no new event can merge into this one while it
	// is copied without the lock.
	fanotify_unhash_event(group, event);
	return event;
}

static ssize_t fanotify_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	(void)pos;
	auto *group = (struct fsnotify_group *)file->private_data;
	char __user *start = buf;
	ssize_t ret = 0;

	for (;;) {
		size_t len = 0;
		spin_lock(&group->notification_lock);
		struct fanotify_event *event = get_one_event(group, count, &len);
		spin_unlock(&group->notification_lock);
		if (IS_ERR(event)) {
			// Too little room for the first event is an error. After at least one record it only
			// ends the read, and the 0 is replaced by the byte count below.
			ret = start == buf ? PTR_ERR(event) : 0;
			break;
		}
		if (event) {
			ret = copy_event_to_user(group, event, buf, len);
			// The event is already off the queue, so it is destroyed whether or not the copy
			// succeeded.
			fsnotify_destroy_event(group, &event->fse);
			// A file that can no longer be opened costs its record only.
			if (ret == -EOPENSTALE)
				continue;
			if (ret < 0)
				break;
			buf += ret;
			count -= (size_t)ret;
			cond_resched();
			continue;
		}
		// From here on ret is set before each test, as the answer if the loop ends there. Records
		// already copied take precedence over it after the loop.
		ret = -EAGAIN;
		if (file->f_flags & O_NONBLOCK)
			break;
		ret = -ERESTARTSYS;
		// Tested before each sleep and again after waking, which is why the result of the wait
		// itself can be ignored.
		if (signal_pending(current))
			break;
		// A reader that already has records is not put to sleep for more.
		if (start != buf)
			break;
		(void)wait_event_interruptible(group->notification_waitq,
					       !fsnotify_notify_queue_is_empty(group) || READ_ONCE(group->shutdown));
	}
	// Bytes already copied win over a later error: two records of 24 bytes and then an empty queue
	// give 48, not -EAGAIN. Only -EFAULT is returned even after good records.
	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

static ssize_t fanotify_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	(void)file;
	(void)buf;
	(void)count;
	(void)pos;
	// No permission events here, so no response is ever awaited.
	return -EINVAL;
}

static __poll_t fanotify_poll(struct file *file, poll_table *wait)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	__poll_t ret = 0;

	// Registered before the queue is looked at, so an event arriving in between still wakes the
	// poller.
	poll_wait(file, &group->notification_waitq, wait);
	spin_lock(&group->notification_lock);
	if (!fsnotify_notify_queue_is_empty(group))
		ret = EPOLLIN | EPOLLRDNORM;
	spin_unlock(&group->notification_lock);
	return ret;
}

static long fanotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	struct fsnotify_event *fse;
	int send_len = 0;

	if (cmd != FIONREAD)
		return -ENOTTY;
	// The metadata only: info records are not counted.
	spin_lock(&group->notification_lock);
	list_for_each_entry(fse, &group->notification_list, list)
		send_len += (int)sizeof(struct fanotify_event_metadata);
	spin_unlock(&group->notification_lock);
	// Copied after the lock is dropped, because writing to user memory may fault and sleep.
	return copy_to_user((void __user *)arg, &send_len, sizeof(send_len)) ? -EFAULT : 0;
}

static int fanotify_release(struct inode *ignored, struct file *file)
{
	(void)ignored;
	// Runs once the last reference to the file is gone, so no read or poll on it is still under
	// way.
	fsnotify_destroy_group((struct fsnotify_group *)file->private_data);
	return 0;
}

static loff_t fanotify_llseek(struct file *file, loff_t offset, int whence)
{
	(void)offset;
	(void)whence;
	// Events form a stream without positions: a seek succeeds and moves nothing.
	return file->f_pos;
}

// The address of this table also identifies a fanotify descriptor: do_fanotify_mark compares a
// file's operations with it.
const struct file_operations fanotify_fops = {
	.llseek = fanotify_llseek,
	.read = fanotify_read,
	.write = fanotify_write,
	.poll = fanotify_poll,
	.unlocked_ioctl = fanotify_ioctl,
	.release = fanotify_release,
	.show_fdinfo = fanotify_show_fdinfo,
};

// fanotify_init.

long do_fanotify_init(unsigned int flags, unsigned int event_f_flags)
{
	bool admin = capable(CAP_SYS_ADMIN);
	unsigned int fid_mode = flags & FANOTIFY_FID_BITS;
	int internal = 0;

	if (!admin) {
		// Without privilege only file ids are reported, never open descriptors.
		if ((flags & FANOTIFY_ADMIN_INIT_FLAGS) || !fid_mode)
			return -EPERM;
		// This bit lies outside FANOTIFY_INIT_FLAGS, so no caller can pass it. Kept with the
		// group's flags, it makes the restrictions follow the group, even when a privileged
		// process uses the descriptor later.
		internal = (int)FANOTIFY_UNPRIV;
	}
	if (flags & ~(unsigned int)FANOTIFY_INIT_FLAGS)
		return -EINVAL;
	// A pidfd here stands for a whole process, while the other flag makes events carry a thread's
	// id.
	if ((flags & FAN_REPORT_PIDFD) && (flags & FAN_REPORT_TID))
		return -EINVAL;
	// The access mode is a two-bit value of which only 0, 1 and 2 are in use, so 3 has to be
	// tested by itself.
	if ((event_f_flags & FANOTIFY_REFUSED_EVENT_F_FLAGS) || (event_f_flags & O_ACCMODE) == 3)
		return -EINVAL;
	if (fid_mode && (flags & FANOTIFY_CLASS_BITS) != FAN_CLASS_NOTIF)
		return -EINVAL;
	// A name means something only beside the directory it is in.
	if ((fid_mode & FAN_REPORT_NAME) && !(fid_mode & FAN_REPORT_DIR_FID))
		return -EINVAL;
	// The target's id goes into the object slot next to the directory and name, so all of these
	// have to be reported.
	if ((fid_mode & FAN_REPORT_TARGET_FID) &&
	    (fid_mode & (FAN_REPORT_NAME | FAN_REPORT_FID)) != (FAN_REPORT_NAME | FAN_REPORT_FID))
		return -EINVAL;

	struct fsnotify_group *group =
		fsnotify_alloc_group(&fanotify_fsnotify_ops, FSNOTIFY_GROUP_USER | FSNOTIFY_GROUP_NOFS);
	if (IS_ERR(group))
		return PTR_ERR(group);
	long ret;
	group->fanotify_data.ucounts = ucounts_inc_limited(current_user_ns(), current_euid(), UCOUNT_FANOTIFY_GROUPS);
	// From here on each failure leaves through fsnotify_destroy_group. fanotify_free_group_priv
	// accepts a group whose ucounts, memcg or merge_hash is still null.
	if (!group->fanotify_data.ucounts) {
		ret = -EMFILE;
		goto out_destroy;
	}
	group->fanotify_data.flags = (int)flags | internal;
	group->memcg = get_mem_cgroup_from_mm(current->mm);
	// Zeroed memory is a table of 128 empty buckets, as an empty hlist head is a null pointer.
	group->fanotify_data.merge_hash =
		(struct hlist_head *)kzalloc(FANOTIFY_HASH_SIZE * sizeof(struct hlist_head), GFP_KERNEL_ACCOUNT);
	if (!group->fanotify_data.merge_hash) {
		ret = -ENOMEM;
		goto out_destroy;
	}
	{
		// Made in advance, because it is needed just when memory or queue space has run out.
		// Zeroing leaves its pid null, so its record carries pid 0.
		auto *oevent = (struct fanotify_event *)kzalloc(sizeof(struct fanotify_event), GFP_KERNEL_ACCOUNT);
		if (!oevent) {
			ret = -ENOMEM;
			goto out_destroy;
		}
		fsnotify_init_event(&oevent->fse);
		INIT_HLIST_NODE(&oevent->merge_list);
		oevent->type = FANOTIFY_EVENT_TYPE_OVERFLOW;
		oevent->mask = FS_Q_OVERFLOW;
		group->overflow_event = &oevent->fse;
	}
	group->fanotify_data.f_flags = (int)event_f_flags;
	switch (flags & FANOTIFY_CLASS_BITS) {
	case FAN_CLASS_NOTIF:
		group->priority = FSNOTIFY_PRIO_NORMAL;
		break;
	case FAN_CLASS_CONTENT:
		group->priority = FSNOTIFY_PRIO_CONTENT;
		break;
	case FAN_CLASS_PRE_CONTENT:
		group->priority = FSNOTIFY_PRIO_PRE_CONTENT;
		break;
	// Reached when both class bits are set at once.
	default:
		ret = -EINVAL;
		goto out_destroy;
	}
	if (flags & FAN_UNLIMITED_QUEUE) {
		ret = -EPERM;
		if (!admin)
			goto out_destroy;
		// The very value fanotify_alloc_event compares with to choose an allocation that may not
		// fail.
		group->max_events = 0xffffffffU;
	} else {
		group->max_events = (unsigned int)READ_ONCE(fanotify_max_queued_events);
	}
	if ((flags & FAN_UNLIMITED_MARKS) && !admin) {
		ret = -EPERM;
		goto out_destroy;
	}
	{
		int f_flags = O_RDWR | __FMODE_NONOTIFY;
		if (flags & FAN_NONBLOCK)
			f_flags |= O_NONBLOCK;
		if (flags & FAN_CLOEXEC)
			f_flags |= O_CLOEXEC;
		// On success the file owns the group and fanotify_release will destroy it. On failure no
		// file does, so it is destroyed here.
		ret = anon_inode_getfd("[fanotify]", &fanotify_fops, group, f_flags);
	}
	if (ret < 0)
		goto out_destroy;
	return ret;
out_destroy:
	fsnotify_destroy_group(group);
	return ret;
}

long sys_fanotify_init(struct pt_regs *regs)
{
	return do_fanotify_init((unsigned int)regs->gpr[3], (unsigned int)regs->gpr[4]);
}

// fanotify_mark.

static int fanotify_find_path(int dfd, const char __user *filename, struct path *path, unsigned int flags)
{
	int ret;

	// A null name means the object is the one dfd itself refers to.
	if (!filename) {
		struct fd f = fdget((unsigned int)dfd);
		if (fd_empty(f))
			return -EBADF;
		if ((flags & FAN_MARK_ONLYDIR) && !S_ISDIR(file_inode(fd_file(f))->i_mode)) {
			fdput(f);
			return -ENOTDIR;
		}
		*path = fd_file(f)->f_path;
		// The path outlives the descriptor reference dropped next, so it needs its own.
		path_get(path);
		fdput(f);
	} else {
		unsigned int lookup_flags = 0;
		if (!(flags & FAN_MARK_DONT_FOLLOW))
			lookup_flags |= WALK_FOLLOW;
		if (flags & FAN_MARK_ONLYDIR)
			lookup_flags |= WALK_DIRECTORY;
		ret = user_path_at(dfd, filename, lookup_flags, path);
		if (ret)
			return ret;
	}
	// Watching an object requires permission to read it. On failure the path is released here, so
	// the caller has to put it only after a 0.
	ret = inode_permission(mnt_idmap(path->mnt), path->dentry->d_inode, PERM_READ);
	if (ret)
		path_put(path);
	return ret;
}

// The object's file-system id, which must be that of its file system's root.
static int fanotify_test_fsid(struct dentry *dentry, fsnotify_fsid_t *fsid)
{
	int f[2] = {}, root[2] = {};
	int err = vfs_get_fsid(dentry, f);

	if (err)
		return err;
	// An all-zero id means the file system has none to offer, and handles could not be matched to
	// it.
	if (!f[0] && !f[1])
		return -ENODEV;
	// A sub-volume with an id of its own could not be told apart in records.
	if (dentry != dentry->d_sb->s_root) {
		err = vfs_get_fsid(dentry->d_sb->s_root, root);
		if (err)
			return err;
		if (root[0] != f[0] || root[1] != f[1])
			return -EXDEV;
	}
	fsid->val[0] = (u32)f[0];
	fsid->val[1] = (u32)f[1];
	return 0;
}

static int fanotify_test_fid(struct dentry *dentry, unsigned int flags)
{
	const struct export_operations *nop = dentry->d_sb->s_export_op;

	if (!nop)
		return -EOPNOTSUPP;
	// Whole-mount and whole-file-system watchers must be able to open what they are told of.
	if ((flags & (FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM)) && !nop->fh_to_dentry)
		return -EOPNOTSUPP;
	return 0;
}

static struct fsnotify_mark *fanotify_new_mark(struct fsnotify_group *group, struct fsnotify_mark_connector **connp,
					       unsigned int obj_type, unsigned int flags, fsnotify_fsid_t *fsid)
{
	struct ucounts *uc = group->fanotify_data.ucounts;
	bool counted = !(fanotify_group_flags(group) & FAN_UNLIMITED_MARKS);
	int ret;

	// Charged to the user who made the group, not to the caller, so a descriptor passed to someone
	// else still spends its maker's allowance. uc is non-null in a finished group, as
	// do_fanotify_init fails without it.
	if (counted && !ucounts_inc_limited(uc->ns, uc->uid, UCOUNT_FANOTIFY_MARKS))
		return (struct fsnotify_mark *)ERR_PTR(-ENOSPC);
	auto *mark = (struct fsnotify_mark *)kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL_ACCOUNT);
	if (!mark) {
		ret = -ENOMEM;
		goto out_dec;
	}
	fsnotify_init_mark(mark, group);
	// An evictable mark does not pin its inode, so it can disappear together with the inode when
	// memory is reclaimed.
	if (flags & FAN_MARK_EVICTABLE)
		mark->flags |= FSNOTIFY_MARK_FLAG_NO_IREF;
	ret = fsnotify_add_mark_locked(mark, connp, obj_type, 0, fsid);
	if (ret) {
		// Drops the reference held since fsnotify_init_mark; the count is given back separately
		// below.
		fsnotify_put_mark(mark);
		goto out_dec;
	}
	return mark;
out_dec:
	if (counted)
		ucounts_dec(uc, UCOUNT_FANOTIFY_MARKS);
	return (struct fsnotify_mark *)ERR_PTR(ret);
}

// Whether a request conflicts with the existing mark's kind.
static int fanotify_mark_update_flags_check(struct fsnotify_mark *mark, unsigned int flags)
{
	// An inode mark that already pins its inode cannot be turned evictable. The other direction is
	// allowed, and fanotify_add_mark carries it out.
	if ((flags & FAN_MARK_EVICTABLE) && !(mark->flags & FSNOTIFY_MARK_FLAG_NO_IREF) &&
	    mark->connector && mark->connector->type == FSNOTIFY_OBJ_TYPE_INODE)
		return -EEXIST;
	// The two styles of ignore mask treat the event flags differently, so a mark that has taken up
	// the newer one refuses the older.
	if ((flags & FAN_MARK_IGNORED_MASK) && (mark->flags & FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS))
		return -EEXIST;
	// An ignore mask that already survives modification cannot be made to end with one.
	if ((flags & FAN_MARK_IGNORE) && !(flags & FAN_MARK_IGNORED_SURV_MODIFY) &&
	    (mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
		return -EEXIST;
	return 0;
}

static int fanotify_add_mark(struct fsnotify_group *group, struct fsnotify_mark_connector **connp,
			     unsigned int obj_type, u32 mask, unsigned int flags, fsnotify_fsid_t *fsid)
{
	bool ignore = flags & (FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORE);
	bool created = false;
	int ret = 0;

	// Lookup and creation share one locked stretch; otherwise two callers could both find no mark
	// and each make one.
	fsnotify_group_lock(group);
	struct fsnotify_mark *mark = fsnotify_find_mark(connp, group);
	if (!mark) {
		mark = fanotify_new_mark(group, connp, obj_type, flags, fsid);
		if (IS_ERR(mark)) {
			fsnotify_group_unlock(group);
			return (int)PTR_ERR(mark);
		}
		created = true;
	}
	ret = fanotify_mark_update_flags_check(mark, flags);
	if (ret)
		goto out;
	// The pool comes before the mask bit, so that an error cannot be let through by this mark
	// while there is no pool to report it from.
	if ((mask & FAN_FS_ERROR) && !ignore) {
		ret = fanotify_error_pool_create(group);
		if (ret)
			goto out;
	}
	{
		bool recalc = false;
		spin_lock(&mark->lock);
		if (ignore) {
			// Adding only sets bits: earlier requests on the same mark stay in force until
			// fanotify_remove_mark clears them.
			mark->ignore_mask |= mask;
			if ((flags & FAN_MARK_IGNORE) && !(mark->flags & FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS)) {
				mark->flags |= FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS;
				recalc = true;
			}
			if ((flags & FAN_MARK_IGNORED_SURV_MODIFY) &&
			    !(mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY)) {
				mark->flags |= FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY;
				recalc = true;
			}
		} else {
			mark->mask |= mask;
		}
		// A plain request makes an evictable mark pin its inode from now on.
		if (!(flags & FAN_MARK_EVICTABLE) && (mark->flags & FSNOTIFY_MARK_FLAG_NO_IREF)) {
			mark->flags &= ~FSNOTIFY_MARK_FLAG_NO_IREF;
			recalc = true;
		}
		// Read under the mark's lock and used after it. The object's combined mask is recomputed
		// only if it lacks one of these bits or a flag changed how the mark counts; adding a bit
		// already listed costs nothing more.
		u32 contribution = fsnotify_calc_mask(mark);
		spin_unlock(&mark->lock);
		struct fsnotify_mark_connector *conn = mark->connector;
		if (conn && (recalc || (contribution & ~fsnotify_conn_mask(conn))))
			fsnotify_recalc_mask(conn);
	}
out:
	// A mark made for a request that failed would watch nothing: it goes again.
	if (ret && created) {
		fsnotify_detach_mark(mark);
		fsnotify_group_unlock(group);
		fsnotify_free_mark(mark);
	} else {
		fsnotify_group_unlock(group);
	}
	// Drops the reference from the lookup or the creation; a mark that stays attached lives on
	// without it.
	fsnotify_put_mark(mark);
	return ret;
}

static int fanotify_remove_mark(struct fsnotify_group *group, struct fsnotify_mark_connector **connp, u32 mask,
				unsigned int flags, u32 umask)
{
	bool ignore = flags & (FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORE);
	bool destroy;

	fsnotify_group_lock(group);
	struct fsnotify_mark *mark = fsnotify_find_mark(connp, group);
	if (!mark) {
		fsnotify_group_unlock(group);
		return -ENOENT;
	}
	spin_lock(&mark->lock);
	// Bits in umask are neither cleared on request nor enough to keep the mark. Take a file-system
	// mark of a directory-id group with FAN_OPEN and the FAN_EVENT_ON_CHILD added for it: removing
	// FAN_OPEN leaves only the latter, which is in umask, so the mark is destroyed.
	u32 before = fsnotify_calc_mask(mark);
	if (ignore)
		mark->ignore_mask &= ~(mask & ~umask);
	else
		mark->mask &= ~(mask & ~umask);
	u32 after = fsnotify_calc_mask(mark);
	// Only the bits the mark keeps by itself do not keep it alive.
	destroy = !(mark->mask & ~umask) && !(mark->ignore_mask & ~umask);
	spin_unlock(&mark->lock);
	struct fsnotify_mark_connector *conn = mark->connector;
	// Only a bit this mark has just given up and the object still lists can be out of date; other
	// marks may keep it there after the recount.
	if (conn && (before & ~after & fsnotify_conn_mask(conn)))
		fsnotify_recalc_mask(conn);
	if (destroy)
		fsnotify_detach_mark(mark);
	fsnotify_group_unlock(group);
	if (destroy)
		fsnotify_free_mark(mark);
	fsnotify_put_mark(mark);
	return 0;
}

long do_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask64, int dfd, const char __user *pathname)
{
	unsigned int mark_type = flags & (FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM);
	unsigned int mark_cmd = flags & (FAN_MARK_ADD | FAN_MARK_REMOVE | FAN_MARK_FLUSH);
	bool ignore = flags & (FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORE);
	unsigned int obj_type;
	u32 umask = 0;
	long ret;

	// The rest works on 32 bits, so a higher bit is refused here and not silently lost in the
	// cast.
	if (mask64 >> 32)
		return -EINVAL;
	u32 mask = (u32)mask64;
	if (flags & ~(unsigned int)FANOTIFY_MARK_FLAGS)
		return -EINVAL;
	switch (mark_type) {
	case FAN_MARK_INODE:
		obj_type = FSNOTIFY_OBJ_TYPE_INODE;
		break;
	case FAN_MARK_MOUNT:
		obj_type = FSNOTIFY_OBJ_TYPE_VFSMOUNT;
		break;
	case FAN_MARK_FILESYSTEM:
		obj_type = FSNOTIFY_OBJ_TYPE_SB;
		break;
	// Both type bits at once name no kind of object.
	default:
		return -EINVAL;
	}
	switch (mark_cmd) {
	case FAN_MARK_ADD:
	case FAN_MARK_REMOVE:
		if (!mask)
			return -EINVAL;
		break;
	case FAN_MARK_FLUSH:
		// A flush takes no modifiers besides the kind of object, and its mask plays no part in
		// what is cleared.
		if (flags & ~(FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM | FAN_MARK_FLUSH))
			return -EINVAL;
		break;
	// Reached with no command, or with more than one.
	default:
		return -EINVAL;
	}
	if (mask & FANOTIFY_REFUSED_MASK)
		return -EINVAL;
	if ((flags & FAN_MARK_IGNORE) && (flags & FAN_MARK_IGNORED_MASK))
		return -EINVAL;
	if (flags & FAN_MARK_IGNORED_MASK) {
		// The legacy ignore mask has no use for the event flags.
		umask = FANOTIFY_EVENT_FLAGS;
		mask &= ~umask;
	}

	struct fd f = fdget((unsigned int)fanotify_fd);
	if (fd_empty(f))
		return -EBADF;
	struct path path = {};
	struct fsnotify_group *group;
	unsigned int fid_mode;
	fsnotify_fsid_t fsid = {};
	struct inode *inode = nullptr;
	struct fsnotify_mark_connector **connp;

	ret = -EINVAL;
	// The only proof that private_data is a group: for another kind of file the cast below would
	// read a foreign structure.
	if (fd_file(f)->f_op != &fanotify_fops)
		goto out_fd;
	group = (struct fsnotify_group *)fd_file(f)->private_data;
	fid_mode = fanotify_fid_mode(group);

	ret = -EPERM;
	// Both sides have to be privileged, the caller now and the maker of the group then. One
	// without the other gets inode marks only.
	if (mark_type != FAN_MARK_INODE &&
	    (!capable(CAP_SYS_ADMIN) || (fanotify_group_flags(group) & (int)FANOTIFY_UNPRIV)))
		goto out_fd;

	ret = -EINVAL;
	if ((mask & FAN_FS_ERROR) && mark_type != FAN_MARK_FILESYSTEM)
		goto out_fd;
	if ((flags & FAN_MARK_EVICTABLE) && mark_type != FAN_MARK_INODE)
		goto out_fd;
	// Groups that report descriptors, and mount marks of all groups, accept only the descriptor
	// events and the two event flags.
	if ((!fid_mode || mark_type == FAN_MARK_MOUNT) && (mask & ~(FANOTIFY_FD_EVENTS | FANOTIFY_EVENT_FLAGS)))
		goto out_fd;
	// A rename is reported as directories with names, and a group without names would have no
	// record to put them in.
	if ((mask & FAN_RENAME) && !(fid_mode & FAN_REPORT_NAME))
		goto out_fd;

	// Comes before the lookup, so a flush never looks at dfd or the path. It clears one kind only:
	// without a type flag the inode marks go, while mount and file-system marks stay.
	if (mark_cmd == FAN_MARK_FLUSH) {
		fsnotify_clear_marks_by_group(group, (int)obj_type);
		ret = 0;
		goto out_fd;
	}

	ret = fanotify_find_path(dfd, pathname, &path, flags);
	if (ret)
		goto out_fd;
	inode = path.dentry->d_inode;

	if (mark_cmd == FAN_MARK_ADD) {
		ret = -EINVAL;
		// Kernel-internal file systems, such as the one behind pipes, cannot be watched as a
		// whole, only by inode.
		if (mark_type != FAN_MARK_INODE && (path.dentry->d_sb->s_flags & SB_NOUSER))
			goto out_path;
		// Strict groups take entry events only on directories.
		bool strict = (fid_mode & FAN_REPORT_TARGET_FID) || (mask & FAN_RENAME) || (flags & FAN_MARK_IGNORE);
		ret = -ENOTDIR;
		if (strict && mark_type == FAN_MARK_INODE && !S_ISDIR(inode->i_mode) &&
		    (mask & FANOTIFY_DIRONLY_EVENT_BITS))
			goto out_path;
	}
	// Checked here, so a request fails at once and does not leave a mark whose events would lack
	// an id or usable handles. Removals pass through the same tests.
	if (fid_mode) {
		ret = fanotify_test_fsid(path.dentry, &fsid);
		if (ret)
			goto out_path;
		ret = fanotify_test_fid(path.dentry, flags);
		if (ret)
			goto out_path;
	}
	if (mark_cmd == FAN_MARK_ADD && (flags & FAN_MARK_IGNORE) && !(flags & FAN_MARK_IGNORED_SURV_MODIFY)) {
		// A write to one entry would end the ignoring for all of them.
		if (mark_type != FAN_MARK_INODE) {
			ret = -EINVAL;
			goto out_path;
		}
		if (S_ISDIR(inode->i_mode)) {
			ret = -EISDIR;
			goto out_path;
		}
	}
	if (mark_type != FAN_MARK_INODE || !S_ISDIR(inode->i_mode)) {
		// A child flag means nothing on a file, mount or file system, so the caller's is dropped.
		// Having it in umask tells fanotify_remove_mark that the bit may have been set by this
		// code and must not keep a mark alive.
		mask &= ~FAN_EVENT_ON_CHILD;
		umask |= FAN_EVENT_ON_CHILD;
		// Events of the objects come with their parent and name for directory-id groups.
		if (mark_cmd == FAN_MARK_ADD && !ignore && (fid_mode & FAN_REPORT_DIR_FID))
			mask |= FAN_EVENT_ON_CHILD;
	}

	// Each kind of object keeps its marks behind the same type of pointer, so adding and removing
	// need not know which kind it is. path holds the object in place until out_path.
	switch (obj_type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		connp = &inode->i_fsnotify_marks;
		break;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		connp = &real_mount(path.mnt)->mnt_fsnotify_marks;
		break;
	default:
		connp = &path.dentry->d_sb->s_fsnotify_marks;
		break;
	}
	// The id is handed over only for groups that report handles; their events fetch it again
	// through fanotify_get_fsid.
	if (mark_cmd == FAN_MARK_ADD)
		ret = fanotify_add_mark(group, connp, obj_type, mask, flags, fid_mode ? &fsid : nullptr);
	else
		ret = fanotify_remove_mark(group, connp, mask, flags, umask);
out_path:
	path_put(&path);
out_fd:
	fdput(f);
	return ret;
}

long sys_fanotify_mark(struct pt_regs *regs)
{
	// The 64-bit mask takes the aligned register pair r5:r6.
	u64 mask = ((u64)(u32)regs->gpr[5] << 32) | (u32)regs->gpr[6];
	return do_fanotify_mark((int)regs->gpr[3], (unsigned int)regs->gpr[4], mask, (int)regs->gpr[7],
				(const char __user *)regs->gpr[8]);
}

int fanotify_user_setup(void)
{
	// All memory is low memory here: no high-memory pages to leave out.
	unsigned long max_marks = totalram_pages() / 100 * PAGE_SIZE / FANOTIFY_MARK_COST;

	// The limit lets marks take about 1% of memory, within these bounds. With 4 KiB pages, 1 GiB
	// is 262144 pages: 2621 * 4096 / 736 = 14586 marks. 512 MiB would give 7290 and is raised to
	// 8192.
	if (max_marks < 8192)
		max_marks = 8192;
	if (max_marks > 1048576)
		max_marks = 1048576;
	// SLAB_PANIC halts the boot if a cache cannot be made, so neither this code nor the
	// allocations tests the cache pointers for null.
	fanotify_mark_cache = kmem_cache_create("fsnotify_mark", sizeof(struct fsnotify_mark), 0,
						SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	fanotify_fid_event_cachep = kmem_cache_create("fanotify_fid_event", sizeof(struct fanotify_fid_event), 0,
						      SLAB_PANIC, nullptr);
	fanotify_path_event_cachep = kmem_cache_create("fanotify_path_event", sizeof(struct fanotify_path_event), 0,
						       SLAB_PANIC, nullptr);
	fanotify_max_queued_events = 16384;
	init_user_ns.ucount_max[UCOUNT_FANOTIFY_GROUPS] = 128;
	init_user_ns.ucount_max[UCOUNT_FANOTIFY_MARKS] = (long)max_marks;
	// A failure costs only the tunables: fanotify still works with the defaults set above, so it
	// is logged and 0 is returned.
	if (!register_sysctl_sz("fs/fanotify", fanotify_table, ARRAY_SIZE(fanotify_table)))
		pr_err("failed when register_sysctl_sz %s to %s\n", "fanotify_table", "fs/fanotify");
	return 0;
}
device_initcall(fanotify_user_setup);
