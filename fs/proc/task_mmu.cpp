// "maps" of a process or thread, the memory lines of "status", and the
// checked way every per-process memory file reaches the address space.
#include "internal.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/ptrace.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/rwsem.h>
#include <zelvo/seq_file.h>
#include <zelvo/kdev_t.h>
#include <zelvo/minmax.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

struct mm_struct *pid_mm_open(struct inode *inode, unsigned int mode)
{
	struct task_struct *task = get_proc_task(inode);

	if (!task)
		return (struct mm_struct *)ERR_PTR(-ESRCH);
	struct mm_struct *mm = task_mm_access(task, mode | TRACE_ACCESS_FSCREDS);
	put_task_struct(task);
	// Keep the record, not the memory: an open file must not pin a dead process's pages.
	if (!IS_ERR_OR_NULL(mm)) {
		mmgrab(mm);
		mmput(mm);
	}
	return mm;
}

unsigned long mm_vsize_bytes(struct mm_struct *mm) { return mm->total_vm << PAGE_SHIFT; }

static unsigned long mm_count(struct mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_counters[member]);

	return v > 0 ? (unsigned long)v : 0;
}

void task_mem_lines(struct seq_file *m, struct mm_struct *mm)
{
	unsigned long anon = mm_count(mm, MM_ANONPAGES);
	unsigned long file = mm_count(mm, MM_FILEPAGES);
	unsigned long shmem = mm_count(mm, MM_SHMEMPAGES);
	unsigned long rss = anon + file + shmem;
	unsigned long hiwater_vm = max(mm->total_vm, mm->vm_peak);
	unsigned long hiwater_rss = max(rss, mm->rss_peak);
	unsigned long text = PAGE_ALIGN(mm->code_end) - (mm->code_start & PAGE_MASK);
	unsigned long exec = mm->exec_pages << PAGE_SHIFT;
	long ptes = atomic_long_read(&mm->page_table_bytes);
	const unsigned int kb = PAGE_SHIFT - 10;

	text = min(text, exec);
	seq_put_decimal_ull_width(m, "VmPeak:\t", hiwater_vm << kb, 8);
	seq_put_decimal_ull_width(m, " kB\nVmSize:\t", mm->total_vm << kb, 8);
	seq_put_decimal_ull_width(m, " kB\nVmLck:\t", mm->locked_pages << kb, 8);
	seq_put_decimal_ull_width(m, " kB\nVmPin:\t", (unsigned long long)atomic64_read(&mm->pinned_pages) << kb, 8);
	seq_put_decimal_ull_width(m, " kB\nVmHWM:\t", hiwater_rss << kb, 8);
	seq_put_decimal_ull_width(m, " kB\nVmRSS:\t", rss << kb, 8);
	seq_put_decimal_ull_width(m, " kB\nRssAnon:\t", anon << kb, 8);
	seq_put_decimal_ull_width(m, " kB\nRssFile:\t", file << kb, 8);
	seq_put_decimal_ull_width(m, " kB\nRssShmem:\t", shmem << kb, 8);
	seq_put_decimal_ull_width(m, " kB\nVmData:\t", mm->data_pages << kb, 8);
	seq_put_decimal_ull_width(m, " kB\nVmStk:\t", mm->stack_pages << kb, 8);
	seq_put_decimal_ull_width(m, " kB\nVmExe:\t", text >> 10, 8);
	seq_put_decimal_ull_width(m, " kB\nVmLib:\t", (exec - text) >> 10, 8);
	seq_put_decimal_ull_width(m, " kB\nVmPTE:\t", (unsigned long long)(ptes > 0 ? ptes : 0) >> 10, 8);
	seq_put_decimal_ull_width(m, " kB\nVmSwap:\t", mm_count(mm, MM_SWAPENTS) << kb, 8);
	seq_puts(m, " kB\n");
}

/* ---- maps ---- */

// Positions: the start of the next area; these two mark the end.
#define MAPS_PAST_LAST (-2LL)
#define MAPS_DONE (-1LL)

struct maps_private {
	struct inode *inode;
	struct task_struct *task;
	struct mm_struct *mm;
	bool locked;
};

// This platform names no areas of its own.
static const char *arch_area_name(struct vm_area_struct *vma) { return nullptr; }

static void *maps_start(struct seq_file *m, loff_t *ppos)
{
	struct maps_private *priv = (struct maps_private *)m->private_;
	loff_t pos = *ppos;

	if (pos == MAPS_DONE)
		return nullptr;
	priv->task = get_proc_task(priv->inode);
	if (!priv->task)
		return ERR_PTR(-ESRCH);
	struct mm_struct *mm = priv->mm;
	// An exited process has no users left: nothing to show.
	if (!mm || !atomic_inc_not_zero(&mm->users)) {
		put_task_struct(priv->task);
		priv->task = nullptr;
		return nullptr;
	}
	if (down_read_killable(&mm->mmap_lock)) {
		mmput(mm);
		put_task_struct(priv->task);
		priv->task = nullptr;
		return ERR_PTR(-EINTR);
	}
	priv->locked = true;
	if (pos == MAPS_PAST_LAST)
		return nullptr;
	struct vm_area_struct *vma = find_vma(mm, (unsigned long)pos);
	if (!vma) {
		*ppos = MAPS_PAST_LAST;
		return nullptr;
	}
	*ppos = vma->start;
	return vma;
}

static void *maps_next(struct seq_file *m, void *v, loff_t *ppos)
{
	struct maps_private *priv = (struct maps_private *)m->private_;

	if (*ppos == MAPS_PAST_LAST) {
		*ppos = MAPS_DONE;
		return nullptr;
	}
	struct vm_area_struct *vma = find_vma(priv->mm, ((struct vm_area_struct *)v)->end);
	*ppos = vma ? (loff_t)vma->start : MAPS_PAST_LAST;
	return vma;
}

static void maps_stop(struct seq_file *m, void *v)
{
	struct maps_private *priv = (struct maps_private *)m->private_;

	if (!priv->task)
		return;
	if (priv->locked) {
		up_read(&priv->mm->mmap_lock);
		mmput(priv->mm);
		priv->locked = false;
	}
	put_task_struct(priv->task);
	priv->task = nullptr;
}

static const char *maps_area_name(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->mm;

	if (vma->ops && vma->ops->name) {
		const char *name = vma->ops->name(vma);
		if (name)
			return name;
	}
	const char *name = arch_area_name(vma);
	if (name)
		return name;
	if (!mm)
		return "[vdso]";
	if (vma->start <= mm->heap_end && vma->end >= mm->heap_start)
		return "[heap]";
	if (vma->start <= mm->stack_start && vma->end >= mm->stack_start)
		return "[stack]";
	return nullptr;
}

static int maps_show(struct seq_file *m, void *v)
{
	struct vm_area_struct *vma = (struct vm_area_struct *)v;
	struct file *file = vma->file;
	unsigned long flags = vma->vm_flags;
	unsigned long long pgoff = 0;
	unsigned long ino = 0;
	dev_t dev = 0;

	if (file) {
		struct inode *inode = file_inode(file);

		dev = inode->i_super->s_dev;
		ino = inode->i_number;
		pgoff = (unsigned long long)vma->page_offset << PAGE_SHIFT;
	}
	// Names start in one column whatever the numbers' widths.
	seq_setwidth(m, 48);
	seq_put_hex_ll(m, nullptr, vma->start, 8);
	seq_put_hex_ll(m, "-", vma->end, 8);
	seq_putc(m, ' ');
	seq_putc(m, flags & VM_READ ? 'r' : '-');
	seq_putc(m, flags & VM_WRITE ? 'w' : '-');
	seq_putc(m, flags & VM_EXEC ? 'x' : '-');
	seq_putc(m, flags & VM_MAYSHARE ? 's' : 'p');
	seq_put_hex_ll(m, " ", pgoff, 8);
	seq_put_hex_ll(m, " ", MAJOR(dev), 2);
	seq_put_hex_ll(m, ":", MINOR(dev), 2);
	seq_put_decimal_ull(m, " ", ino);
	seq_putc(m, ' ');
	if (file) {
		seq_pad(m, ' ');
		seq_file_path(m, file, "\n");
	} else {
		const char *name = maps_area_name(vma);
		if (name) {
			seq_pad(m, ' ');
			seq_puts(m, name);
		}
	}
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations pid_maps_seq_ops = {
	.start = maps_start,
	.stop = maps_stop,
	.next = maps_next,
	.show = maps_show,
};

static int pid_maps_open(struct inode *inode, struct file *file)
{
	struct maps_private *priv =
		(struct maps_private *)__seq_open_private(file, &pid_maps_seq_ops, sizeof(struct maps_private));

	if (!priv)
		return -ENOMEM;
	priv->inode = inode;
	struct mm_struct *mm = pid_mm_open(inode, TRACE_ACCESS_READ);
	if (IS_ERR(mm)) {
		seq_release_private(inode, file);
		return (int)PTR_ERR(mm);
	}
	priv->mm = mm;
	return 0;
}

static int pid_maps_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct maps_private *priv = (struct maps_private *)seq->private_;

	if (priv->mm)
		mmdrop(priv->mm);
	return seq_release_private(inode, file);
}

const struct file_operations pid_maps_file_ops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = pid_maps_open,
	.release = pid_maps_release,
};
