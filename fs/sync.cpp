// Writing dirty file data back in an emergency (a forced power-off or
// restart). No file system can be written to yet, so there is nothing to
// write; the page cache and block layer bring the work this does.
#include <zelvo/fs.h>
#include <zelvo/errno.h>
#include <zelvo/blkdev.h>
#include <zelvo/writeback.h>
#include <zelvo/backing-dev.h>
#include <zelvo/file.h>
#include <zelvo/errseq.h>
#include <zelvo/syscalls.h>
#include <zelvo/bug.h>
#include <arch/ptrace.h>

void emergency_sync(void) {}

// The file's own fsync writes the range back; a file without one has
// nothing to sync.
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	if (!file || start < 0 || end < start)
		return -EINVAL;
	if (!file->f_op || !file->f_op->fsync)
		return 0;
	return file->f_op->fsync(file, start, end, datasync);
}

// Inodes and the instance's own metadata, a pass without waiting and one
// with; then its device.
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
	if (sb->s_bdev) {
		int ret = sync_blockdev_nowait(sb->s_bdev);
		if (ret)
			return ret;
	}
	sync_inodes_sb(sb);
	if (sb->s_op->sync_fs) {
		int ret = sb->s_op->sync_fs(sb, 1);
		if (ret)
			return ret;
	}
	return sb->s_bdev ? sync_blockdev(sb->s_bdev) : 0;
}

// sync and syncfs as write-back needs them; block-device caches join once
// the block layer keeps them.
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

void ksys_sync(void)
{
	int nowait = 0, wait = 1;

	wb_wake_all_flushers(WB_REASON_SYNC);
	iterate_supers(sync_inodes_one_sb, nullptr);
	iterate_supers(sync_fs_one_sb, &nowait);
	iterate_supers(sync_fs_one_sb, &wait);
	if (laptop_mode)
		laptop_cancel_timers();
}

long sys_sync(struct pt_regs *regs)
{
	(void)regs;
	ksys_sync();
	return 0;
}

long ksys_syncfs(unsigned int fd)
{
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	struct super_block *sb = file_inode(file)->i_super;
	down_read(&sb->s_umount);
	int ret = sync_filesystem(sb);
	up_read(&sb->s_umount);
	int err = errseq_check_and_advance(&sb->s_wb_err, &file->f_sb_err);
	fdput(f);
	return ret ? ret : err;
}

long sys_syncfs(struct pt_regs *regs) { return ksys_syncfs((unsigned int)regs->gpr[3]); }
