// "fd", "fdinfo" and "map_files" of a process: names made from the
// descriptor table or the address space at lookup and listing time, each
// a magic link to the open or mapped file, or a short text about it.
#include "internal.h"
#include "../mount.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/ptrace.h>
#include <zelvo/capability.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/filelock.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/rwsem.h>
#include <zelvo/bitmap.h>
#include <zelvo/bitops.h>
#include <zelvo/generic-radix-tree.h>
#include <zelvo/seq_file.h>
#include <zelvo/stat.h>
#include <zelvo/namei.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/sprintf.h>
#include <zelvo/rcupdate.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>

// Turns the descriptors and file mappings of a task into directory entries at the moment they are
// asked for. A lookup or a listing resolves the task, reads its descriptor table or address space,
// and hands what it found to an instantiate function, which builds the inode and picks the dentry
// operations. The inode keeps the descriptor number, and a mapping link is known by its name
// alone, so following a link, reading the text or revalidating a dentry searches the task's state
// again.
#define PID_READ_FSCREDS (TRACE_ACCESS_READ | TRACE_ACCESS_FSCREDS)

// The mode of a link to a file opened with f_mode: read gives r-x, write -wx.
static umode_t fd_link_mode(fmode_t f_mode)
{
	umode_t mode = S_IFLNK;

	if (f_mode & FMODE_READ)
		mode |= 0500;
	if (f_mode & FMODE_WRITE)
		mode |= 0300;
	return mode;
}

// The open mode of the file at fd, or false when the slot is empty.
static bool fd_file_mode(struct task_struct *task, unsigned int fd, fmode_t *f_mode)
{
	// The file pointer holds good only inside the RCU section, so the mode is copied out here;
	// afterwards the pointer serves just as a yes or no. For an empty slot *f_mode is left
	// unwritten.
	rcu_read_lock();
	struct file *file = task_lookup_fd_rcu(task, fd);
	if (file)
		*f_mode = file->f_mode;
	rcu_read_unlock();
	return file != nullptr;
}

// Serves both fd and fdinfo dentries. The answer is 1 while the slot holds a file, whichever file
// that is, and 0 once the task is gone or the slot is empty, which makes the walk discard the
// dentry and look the name up again.
static int fd_dentry_valid(struct dentry *dentry, unsigned int flags)
{
	// The work below takes a task reference and rewrites the inode, so a walk in RCU mode is told
	// to retry with references.
	if (flags & WALK_RCU)
		return -ECHILD;
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	fmode_t f_mode;

	if (!task)
		return 0;
	bool open = fd_file_mode(task, PROC_I(inode)->fd, &f_mode);
	if (open) {
		// Ownership is refreshed because the task's credentials may have changed since the inode
		// was made. Only links get a new mode: an fdinfo inode is a regular file and keeps its
		// 0444.
		pid_task_owner(task, 0, &inode->i_owner_uid, &inode->i_owner_gid);
		// The descriptor may have been closed and reused for another file.
		if (S_ISLNK(inode->i_mode))
			inode->i_mode = fd_link_mode(f_mode);
	}
	put_task_struct(task);
	return open;
}

static const struct dentry_operations fd_dentry_ops = {
	.d_revalidate = fd_dentry_valid,
	.d_delete = pid_dentry_dead,
};

// Resolves the link at the time it is followed, from the number kept in the inode, so it leads to
// the file that is in the slot now. On success the caller owns a reference to the path.
static int fd_link_path(struct dentry *dentry, struct path *path)
{
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);

	if (!task)
		return -ENOENT;
	struct file *file = fget_task(task, PROC_I(inode)->fd);
	put_task_struct(task);
	if (!file)
		return -ENOENT;
	*path = file->f_path;
	// The path needs its own reference before the file's is given up, as that fput may be the last
	// one and would release the path with it.
	path_get(path);
	fput(file);
	return 0;
}

// What lookup and listing pass through the untyped ptr of an instantiate function; the fdinfo side
// reads only fd.
struct fd_instance {
	unsigned int fd;
	fmode_t f_mode;
};

static struct dentry *fd_link_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const struct fd_instance *fi = (const struct fd_instance *)ptr;
	struct inode *inode = pid_inode_new(dentry->d_sb, task, S_IFLNK);

	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_op = &pid_link_inode_ops;
	inode->i_size = 64;
	PROC_I(inode)->op.proc_get_link = fd_link_path;
	PROC_I(inode)->fd = fi->fd;
	inode->i_mode = fd_link_mode(fi->f_mode);
	// The operations have to be in place before d_splice_alias makes the dentry visible to other
	// walks.
	d_set_d_op(dentry, &fd_dentry_ops);
	return d_splice_alias(inode, dentry);
}

// A const object at namespace scope has internal linkage in C++; declaring it extern first lets
// the code below use it and gives the later definition external linkage.
extern const struct file_operations fdinfo_file_ops;

static struct dentry *fdinfo_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const struct fd_instance *fi = (const struct fd_instance *)ptr;
	struct inode *inode = pid_inode_new(dentry->d_sb, task, S_IFREG | 0444);

	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_fops = &fdinfo_file_ops;
	PROC_I(inode)->fd = fi->fd;
	d_set_d_op(dentry, &fd_dentry_ops);
	return d_splice_alias(inode, dentry);
}

// Shared by fd and fdinfo, which differ only in the instantiate function. A name that is no
// number, an empty slot and a vanished task all end in -ENOENT.
static struct dentry *fd_lookup_common(struct inode *dir, struct dentry *dentry, proc_instantiate_fn instantiate)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
	struct fd_instance fi;

	if (!task)
		return res;
	fi.fd = proc_parse_number((const char *)dentry->d_name.name, dentry->d_name.len);
	if (fi.fd != ~0U && fd_file_mode(task, fi.fd, &fi.f_mode))
		res = instantiate(dentry, task, &fi);
	put_task_struct(task);
	return res;
}

// Positions 0 and 1 are the two dots, and descriptor n sits at position n + 2, so a listing
// resumes by number even if other descriptors were closed in between.
static int fd_list_common(struct file *file, struct dir_context *ctx, proc_instantiate_fn instantiate)
{
	struct task_struct *task = get_proc_task(file_inode(file));

	if (!task)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		goto out;
	// The search moves fd forward to the next open slot. With 0, 1 and 5 open, the pass after 1
	// starts at 2, finds 5 and sets the position to 7.
	for (unsigned int fd = (unsigned int)(ctx->pos - 2);; fd++) {
		struct fd_instance fi;
		// The largest 32-bit number, 4294967295, has ten digits, and one byte is for the NUL.
		char name[11];

		rcu_read_lock();
		struct file *f = task_lookup_next_fd_rcu(task, &fd);
		if (f)
			fi.f_mode = f->f_mode;
		rcu_read_unlock();
		if (!f)
			break;
		// The position is set to this descriptor before it is emitted and moves past it only on
		// success, so a full buffer makes the next call begin with the same descriptor.
		ctx->pos = fd + 2;
		fi.fd = fd;
		unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", fd);
		if (!proc_list_fill(file, ctx, name, len, instantiate, task, &fi))
			break;
		ctx->pos++;
		cond_resched();
	}
out:
	put_task_struct(task);
	return 0;
}

/* ---- fd/ ---- */

static struct dentry *fd_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return fd_lookup_common(dir, dentry, fd_link_instantiate);
}

static int fd_dir_list(struct file *file, struct dir_context *ctx)
{
	return fd_list_common(file, ctx, fd_link_instantiate);
}

// The task's own threads may always look, whatever the owner of a set-id process.
static int fd_dir_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	int err = generic_permission(&nop_mnt_idmap, inode, mask);

	if (err) {
		rcu_read_lock();
		// pid_task takes no reference, so the task may be used only until the RCU section ends.
		// The map_files directory uses this permission check as well.
		struct task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
		if (task && same_thread_group(current, task))
			err = 0;
		rcu_read_unlock();
	}
	return err;
}

static int fd_dir_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat,
			  u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct task_struct *task = get_proc_task(inode);

	if (!task)
		return -ENOENT;
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	if (S_ISDIR(inode->i_mode)) {
		unsigned long flags;

		// The size reported for the directory is its number of open descriptors: with 0, 1 and 5
		// open it is 3. A task that has no descriptor table left reports 0.
		stat->size = 0;
		local_irq_save(flags);
		struct files_struct *files = task->files;
		if (files) {
			rcu_read_lock();
			struct fdtable *fdt = rcu_dereference(files->fdt);
			stat->size = __bitmap_weight(fdt->open_fds, fdt->max_fds);
			rcu_read_unlock();
		}
		local_irq_restore(flags);
	}
	put_task_struct(task);
	return 0;
}

const struct inode_operations fd_dir_inode_ops = {
	.lookup = fd_dir_lookup,
	.permission = fd_dir_permission,
	.setattr = pid_setattr,
	.getattr = fd_dir_getattr,
};

const struct file_operations fd_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = fd_dir_list,
};

/* ---- fdinfo/ ---- */

static int fdinfo_show(struct seq_file *m, void *v)
{
	// The slot is read anew for each show, so the text describes the file that is there now, or
	// the read fails with -ENOENT if the slot has been emptied since the open.
	struct inode *inode = (struct inode *)m->private_;
	struct task_struct *task = get_proc_task(inode);
	unsigned int fd = PROC_I(inode)->fd;
	struct file *file = nullptr;
	struct files_struct *files;
	unsigned int f_flags = 0;
	unsigned long flags;

	if (!task)
		return -ENOENT;
	local_irq_save(flags);
	files = task->files;
	if (files) {
		spin_lock(&files->table_lock);
		struct fdtable *fdt = files_fdtable(files);
		if (fd < fdt->max_fds && fdt->fd[fd]) {
			file = fdt->fd[fd];
			f_flags = file->f_flags;
			// Close-on-exec belongs to the descriptor, not to the open file, so it is kept in the
			// table's bitmap and has to be merged into the flags shown.
			if (test_bit(fd, fdt->close_on_exec))
				f_flags |= O_CLOEXEC;
			// Taken while the table lock still keeps the slot from being cleared; the printing
			// below runs without that lock and relies on this reference.
			get_file(file);
		}
		spin_unlock(&files->table_lock);
	}
	local_irq_restore(flags);
	put_task_struct(task);
	if (!file)
		return -ENOENT;
	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\nino:\t%lu\n", (long long)file->f_pos, f_flags,
		   real_mount(file->f_path.mnt)->mnt_id, file_inode(file)->i_number);
	show_fd_locks(m, file, files);
	// Once the buffer has overflowed, seq_file throws the text away and calls show again with a
	// larger one, so the file's own callback is spared the wasted work.
	if (!seq_has_overflowed(m) && file->f_op->show_fdinfo)
		file->f_op->show_fdinfo(m, file);
	fput(file);
	return 0;
}

// The inode travels as the private pointer of the sequence file, where fdinfo_show picks it up.
static int fdinfo_open(struct inode *inode, struct file *file) { return single_open(file, fdinfo_show, inode); }

const struct file_operations fdinfo_file_ops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = fdinfo_open,
	.release = single_release,
};

static struct dentry *fdinfo_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return fd_lookup_common(dir, dentry, fdinfo_instantiate);
}

static int fdinfo_dir_list(struct file *file, struct dir_context *ctx)
{
	return fd_list_common(file, ctx, fdinfo_instantiate);
}

// Positions and flags of another process's files are its business.
static int fdinfo_dir_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	// The ptrace check comes before the ordinary mode check, so matching permission bits alone do
	// not open the directory.
	struct task_struct *task = get_proc_task(inode);

	if (!task)
		return -ESRCH;
	bool allowed = ptrace_access_allowed(task, PID_READ_FSCREDS);
	put_task_struct(task);
	if (!allowed)
		return -EACCES;
	return generic_permission(&nop_mnt_idmap, inode, mask);
}

const struct inode_operations fdinfo_dir_inode_ops = {
	.lookup = fdinfo_dir_lookup,
	.permission = fdinfo_dir_permission,
	.setattr = pid_setattr,
};

const struct file_operations fdinfo_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = fdinfo_dir_list,
};

/* ---- map_files/ ---- */

// "start-end" in lower-case hex, one spelling per area: no leading zeros.
static int map_files_parse_name(const char *name, unsigned int len, unsigned long *start, unsigned long *end)
{
	// Parses "8000-a000" into 0x8000 and 0xa000. Part 0 must stop at a dash and part 1 at the end
	// of the name, so "8000", "8000-" and "1-2-3" are refused. The outputs may be half written on
	// failure, so callers use them only when 0 is returned.
	unsigned int i = 0;
	unsigned long *out = start;

	for (int part = 0; part < 2; part++) {
		unsigned int first = i;
		unsigned long v = 0;

		for (; i < len && name[i] != '-'; i++) {
			char c = name[i];
			unsigned int d;

			if (c >= '0' && c <= '9')
				d = (unsigned int)(c - '0');
			else if (c >= 'a' && c <= 'f')
				d = (unsigned int)(c - 'a' + 10);
			else
				return -EINVAL;
			// One more digit shifts the value left by four bits; if any bit from 28 up is set,
			// that would overflow 32 bits. ffffffff passes, while a ninth significant digit is
			// refused.
			if (v >> 28)
				return -EINVAL;
			v = (v << 4) | d;
		}
		// An empty number is refused, and so is a leading zero unless the number is just "0":
		// "0-1000" is valid, "00-1000" is not.
		if (i == first || (name[first] == '0' && i - first > 1))
			return -EINVAL;
		*out = v;
		if (part == 0) {
			if (i == len)
				return -EINVAL;
			i++;
			out = end;
		} else if (i != len) {
			return -EINVAL;
		}
	}
	return 0;
}

static umode_t map_files_link_mode(fmode_t f_mode)
{
	// Unlike the links in fd, these get no execute bit: a file open for reading and writing gives
	// 0600 here and 0700 there.
	umode_t mode = S_IFLNK;

	if (f_mode & FMODE_READ)
		mode |= 0400;
	if (f_mode & FMODE_WRITE)
		mode |= 0200;
	return mode;
}

// The area that is exactly start-end, with the mapping lock held.
static struct vm_area_struct *map_files_area(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	// find_vma returns the first area that ends above start, which may begin later or earlier, so
	// both borders are compared. A range that has since been split, merged or resized no longer
	// matches.
	struct vm_area_struct *vma = find_vma(mm, start);

	return vma && vma->start == start && vma->end == end ? vma : nullptr;
}

// The result is 1 while the area still exists with the same borders, 0 when it does not, and a
// negative error when the wait for the lock is cut short by a fatal signal.
static int map_files_dentry_valid(struct dentry *dentry, unsigned int flags)
{
	if (flags & WALK_RCU)
		return -ECHILD;
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	unsigned long start, end;
	int valid = 0;

	if (!task)
		return 0;
	struct mm_struct *mm = task_mm_access(task, PID_READ_FSCREDS);
	if (IS_ERR_OR_NULL(mm))
		goto out;
	if (!map_files_parse_name((const char *)dentry->d_name.name, dentry->d_name.len, &start, &end)) {
		valid = down_read_killable(&mm->mmap_lock);
		if (!valid) {
			valid = map_files_area(mm, start, end) != nullptr;
			up_read(&mm->mmap_lock);
			if (valid)
				pid_task_owner(task, 0, &inode->i_owner_uid, &inode->i_owner_gid);
		}
	}
	mmput(mm);
out:
	put_task_struct(task);
	return valid;
}

static const struct dentry_operations map_files_dentry_ops = {
	.d_revalidate = map_files_dentry_valid,
	.d_delete = pid_dentry_dead,
};

static int map_files_link_path(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	unsigned long start, end;
	int err = -ENOENT;

	if (!task)
		return err;
	// The mm reference outlives the task reference, so the task can be released early. A task
	// without an address space gives -ENOENT.
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return err;
	if (map_files_parse_name((const char *)dentry->d_name.name, dentry->d_name.len, &start, &end)) {
		err = -EINVAL;
	} else if (down_read_killable(&mm->mmap_lock)) {
		err = -EINTR;
	} else {
		struct vm_area_struct *vma = map_files_area(mm, start, end);
		if (vma && vma->file) {
			*path = vma->file->f_path;
			// Taken under the mapping lock: after it is released the area may be unmapped and its
			// file, with the path, let go.
			path_get(path);
			err = 0;
		}
		up_read(&mm->mmap_lock);
	}
	mmput(mm);
	return err;
}

// Following one opens the file whatever its mode: only for those who may restore processes.
static const char *map_files_link_get(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
		return (const char *)ERR_PTR(-EPERM);
	return pid_link_get(dentry, inode, done);
}

static const struct inode_operations map_files_link_inode_ops = {
	.get_link = map_files_link_get,
	.readlink = pid_link_read,
	.setattr = pid_setattr,
};

// ptr points to just the file mode; the address range need not be stored, since the dentry's name
// carries it.
static struct dentry *map_files_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	fmode_t f_mode = *(const fmode_t *)ptr;
	struct inode *inode = pid_inode_new(dentry->d_sb, task, S_IFLNK);

	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_op = &map_files_link_inode_ops;
	inode->i_size = 64;
	inode->i_mode = map_files_link_mode(f_mode);
	PROC_I(inode)->op.proc_get_link = map_files_link_path;
	d_set_d_op(dentry, &map_files_dentry_ops);
	return d_splice_alias(inode, dentry);
}

static bool map_files_may_look(struct task_struct *task)
{
	return ptrace_access_allowed(task, PID_READ_FSCREDS);
}

static struct dentry *map_files_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
	unsigned long start, end;

	if (!task)
		return res;
	if (!map_files_may_look(task)) {
		res = (struct dentry *)ERR_PTR(-EACCES);
		goto out;
	}
	if (map_files_parse_name((const char *)dentry->d_name.name, dentry->d_name.len, &start, &end))
		goto out;
	{
		// The braces end the scope of mm before the out label, because C++ does not allow a goto
		// to jump over an initialised variable into its scope.
		struct mm_struct *mm = get_task_mm(task);
		if (!mm)
			goto out;
		if (down_read_killable(&mm->mmap_lock)) {
			res = (struct dentry *)ERR_PTR(-EINTR);
		} else {
			struct vm_area_struct *vma = map_files_area(mm, start, end);
			if (vma && vma->file) {
				fmode_t f_mode = vma->file->f_mode;
				res = map_files_instantiate(dentry, task, &f_mode);
			}
			up_read(&mm->mmap_lock);
		}
		mmput(mm);
	}
out:
	put_task_struct(task);
	return res;
}

// A copy of what one entry needs, as the area itself may change or vanish once the mapping lock is
// released.
struct map_files_record {
	unsigned long start;
	unsigned long end;
	fmode_t f_mode;
};

static int map_files_list(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	struct genradix records;
	unsigned int count = 0;
	int err = 0;

	if (!task)
		return -ENOENT;
	if (!map_files_may_look(task)) {
		err = -EACCES;
		goto out_task;
	}
	if (!dir_emit_dots(file, ctx))
		goto out_task;
	{
		struct mm_struct *mm = get_task_mm(task);
		if (!mm)
			goto out_task;
		err = down_read_killable(&mm->mmap_lock);
		if (err) {
			mmput(mm);
			goto out_task;
		}
		genradix_init(&records);
		// Collected under the lock, emitted after it: emitting may fault on
		// the reader's buffer, which takes the same lock.
		loff_t nr = 2;
		// nr is the position just after an area, counting only those backed by a file. With
		// ctx->pos at 4, two have been given already: they get 3 and 4 and are skipped, and the
		// third gets 5 and is collected.
		for (struct vm_area_struct *vma = find_vma(mm, 0); vma; vma = find_vma(mm, vma->end)) {
			if (!vma->file)
				continue;
			if (++nr <= ctx->pos)
				continue;
			auto *rec = (struct map_files_record *)genradix_ptr_alloc(&records, count, sizeof(struct map_files_record),
										    GFP_KERNEL);
			if (!rec) {
				err = -ENOMEM;
				break;
			}
			rec->start = vma->start;
			rec->end = vma->end;
			rec->f_mode = vma->file->f_mode;
			count++;
		}
		up_read(&mm->mmap_lock);
		mmput(mm);
		// After a failed allocation nothing is emitted, but the records gathered so far are still
		// freed below. The position advances only after an entry was accepted.
		for (unsigned int i = 0; !err && i < count; i++) {
			auto *rec = (struct map_files_record *)genradix_ptr(&records, i, sizeof(struct map_files_record));
			// Two numbers of up to eight hex digits, the dash and the NUL make 18 bytes. The
			// format writes lower case without leading zeros, the one spelling
			// map_files_parse_name accepts.
			char name[18];
			unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%lx-%lx", rec->start, rec->end);

			if (!proc_list_fill(file, ctx, name, len, map_files_instantiate, task, &rec->f_mode))
				break;
			ctx->pos++;
		}
		__genradix_free(&records);
	}
out_task:
	put_task_struct(task);
	return err;
}

const struct inode_operations map_files_dir_inode_ops = {
	.lookup = map_files_lookup,
	.permission = fd_dir_permission,
	.setattr = pid_setattr,
};

const struct file_operations map_files_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = map_files_list,
};
