// Pushing cached data to storage: sync, syncfs, fsync, fdatasync,
// sync_file_range, the kernel's fsync helpers and the emergency sync of the
// system-request key and failed orderly shutdowns.
#include <zelvo/fs.h>
#include <zelvo/errno.h>
#include <zelvo/blkdev.h>
#include <zelvo/writeback.h>
#include <zelvo/backing-dev.h>
#include <zelvo/pagemap.h>
#include <zelvo/file.h>
#include <zelvo/dcache.h>
#include <zelvo/errseq.h>
#include <zelvo/syscalls.h>
#include <zelvo/slab.h>
#include <zelvo/workqueue.h>
#include <zelvo/printk.h>
#include <zelvo/stat.h>
#include <zelvo/bug.h>
#include <arch/ptrace.h>
#include "internal.h"

// Only the time stamps dirty: a full fsync must still write them, so the
// inode is marked dirty for sync first; fdatasync leaves them for later.
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;

	if (!file->f_op || !file->f_op->fsync)
		return -EINVAL;
	if (!datasync && inode && (inode->i_state_bits & IST_DIRTY_TIME))
		mark_inode_dirty_sync(inode);
	return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, LLONG_MAX, datasync); }

// Inodes and the instance's own metadata, a pass without waiting and one
// with; then its device. The first failing step ends it.
int sync_filesystem(struct super_block *sb)
{
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (sb_rdonly(sb))
		return 0;
	writeback_inodes_sb(sb, WB_REASON_SYNC);
	if (sb->s_op->sync_fs) {
		int ret = sb->s_op->sync_fs(sb, 0);
		if (ret)
			return ret;
	}
	int ret = sync_blockdev_nowait(sb->s_bdev);
	if (ret)
		return ret;
	sync_inodes_sb(sb);
	if (sb->s_op->sync_fs) {
		ret = sb->s_op->sync_fs(sb, 1);
		if (ret)
			return ret;
	}
	return sync_blockdev(sb->s_bdev);
}

static void sync_inodes_one_sb(struct super_block *sb, void *arg)
{
	(void)arg;
	if (!sb_rdonly(sb))
		sync_inodes_sb(sb);
}

static void sync_fs_one_sb(struct super_block *sb, void *arg)
{
	if (!sb_rdonly(sb) && !(sb->s_iflags & SB_I_SKIP_SYNC) && sb->s_op->sync_fs)
		(void)sb->s_op->sync_fs(sb, *(int *)arg);
}

// Errors are ignored throughout: sync promises only to have tried.
void ksys_sync(void)
{
	int nowait = 0, wait = 1;

	wb_wake_all_flushers(WB_REASON_SYNC);
	iterate_supers(sync_inodes_one_sb, nullptr);
	iterate_supers(sync_fs_one_sb, &nowait);
	iterate_supers(sync_fs_one_sb, &wait);
	sync_all_block_devices(false);
	sync_all_block_devices(true);
	if (laptop_mode)
		laptop_cancel_timers();
}

long sys_sync(struct pt_regs *regs)
{
	(void)regs;
	ksys_sync();
	return 0;
}

// The caller may be in trouble (a hung shutdown, the system-request key):
// everything is started twice, nothing is waited for.
static void do_sync_work(struct work_struct *work)
{
	int nowait = 0;

	for (int pass = 0; pass < 2; pass++) {
		iterate_supers(sync_inodes_one_sb, nullptr);
		iterate_supers(sync_fs_one_sb, &nowait);
		sync_all_block_devices(false);
	}
	printk("Emergency Sync complete\n");
	kfree(work);
}

void emergency_sync(void)
{
	auto *work = (struct work_struct *)kmalloc(sizeof(struct work_struct), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_sync_work);
		schedule_work(work);
	}
}

long ksys_syncfs(unsigned int fd)
{
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	struct super_block *sb = file->f_path.dentry->d_sb;
	down_read(&sb->s_umount);
	int ret = sync_filesystem(sb);
	up_read(&sb->s_umount);
	int err = errseq_check_and_advance(&sb->s_wb_err, &file->f_sb_err);
	fdput(f);
	return ret ? ret : err;
}

long sys_syncfs(struct pt_regs *regs) { return ksys_syncfs((unsigned int)regs->gpr[3]); }

static long do_fsync(unsigned int fd, int datasync)
{
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	int ret = vfs_fsync(fd_file(f), datasync);
	fdput(f);
	return ret;
}

long sys_fsync(struct pt_regs *regs) { return do_fsync((unsigned int)regs->gpr[3], 0); }
long sys_fdatasync(struct pt_regs *regs) { return do_fsync((unsigned int)regs->gpr[3], 1); }

// Page indexes are 32 bits wide: past 2^44 bytes there is nothing cached.
#define SYNC_RANGE_LIMIT (1LL << 44)

int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags)
{
	int ret = 0;
	loff_t endbyte;

	if (flags & ~(SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
		return -EINVAL;
	// The sum is formed unsigned: a wrap must be seen, not be undefined.
	endbyte = (loff_t)((u64)offset + (u64)nbytes);
	if (offset < 0 || endbyte < 0 || endbyte < offset)
		return -EINVAL;
	if (offset >= SYNC_RANGE_LIMIT)
		return 0;
	if (nbytes && endbyte < SYNC_RANGE_LIMIT)
		endbyte--;
	else
		endbyte = LLONG_MAX;

	umode_t mode = file_inode(file)->i_mode;
	if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode))
		return -ESPIPE;

	struct address_space *mapping = file->f_mapping;
	if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
		ret = file_fdatawait_range(file, offset, endbyte);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WRITE) {
		enum writeback_sync_modes mode_wb = (flags & SYNC_FILE_RANGE_WRITE_AND_WAIT) == SYNC_FILE_RANGE_WRITE_AND_WAIT
							    ? WB_SYNC_ALL
							    : WB_SYNC_NONE;
		ret = filemap_fdatawrite_range_mode(mapping, offset, endbyte, mode_wb);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
		ret = file_fdatawait_range(file, offset, endbyte);
	return ret;
}

long ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	int ret = sync_file_range(fd_file(f), offset, nbytes, flags);
	fdput(f);
	return ret;
}

// The flags come first so that both 64-bit values sit in aligned register pairs.
long sys_sync_file_range2(struct pt_regs *regs)
{
	return ksys_sync_file_range((int)regs->gpr[3], pos_from_hilo(regs->gpr[5], regs->gpr[6]),
				    pos_from_hilo(regs->gpr[7], regs->gpr[8]), (unsigned int)regs->gpr[4]);
}
