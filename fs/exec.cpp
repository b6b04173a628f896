// Program execution: the exec parameter record, copying the arguments onto
// the new stack, the binary-format walk, and replacing the process image.
#include <zelvo/binfmts.h>
#include <zelvo/coredump.h>
#include <zelvo/mm_types.h>
#include <zelvo/mm.h>
#include <zelvo/bitops.h>
#include <zelvo/swap.h>
#include <zelvo/user_namespace.h>
#include <zelvo/mman.h>
#include <zelvo/gup.h>
#include <zelvo/bug.h>
#include <zelvo/atomic.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/namei.h>
#include <zelvo/mount.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/ptrace.h>
#include <zelvo/pid.h>
#include <zelvo/posix-timers.h>
#include <zelvo/security.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/uaccess.h>
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/sysctl.h>
#include <zelvo/init.h>
#include <zelvo/irqflags.h>
#include <zelvo/membarrier.h>
#include <zelvo/rwsem.h>
#include <zelvo/mutex.h>
#include <zelvo/syscalls.h>
#include <uapi/fcntl.h>
#include <arch/mmu_context.h>
#include <arch/ptrace.h>
#include <arch/switch_to.h>

// Runs a new program in the calling task. A binprm record is allocated with a fresh address space,
// the file name, environment and arguments are copied down that space's stack, and the registered
// format handlers are then tried in turn. A handler may name an interpreter, which starts another
// pass, or replace the image through begin_new_exec, setup_new_exec, setup_arg_pages and
// finalize_exec, the first two in that order because locks taken in one are released in the other.
// The record owns the files, space and credentials until they are handed to the task, and
// binprm_free drops whatever is left.
int suid_dumpable = SUID_DUMP_DISABLE;

// Other flag bits change concurrently, so the mode is swapped in atomically.
void mm_set_dumpable(struct mm_struct *mm, int value)
{
	// The unsigned cast turns a negative value into a huge one, so this single test refuses both
	// ends of the range before stray bits could reach the other flags.
	if (WARN_ON((unsigned int)value > SUID_DUMP_ROOT))
		return;
	unsigned long old = READ_ONCE(mm->mm_flags);
	// A failed exchange reloads old with the current flags, so each retry rebuilds the new word
	// from fresh bits and no concurrent change is lost.
	while (!try_cmpxchg(&mm->mm_flags, &old, (old & ~MMF_DUMPABLE_MASK) | (unsigned long)value))
		;
}

int get_dumpable(struct mm_struct *mm) { return (int)(READ_ONCE(mm->mm_flags) & MMF_DUMPABLE_MASK); }

// ---- Binary formats ----

static LIST_HEAD(formats);
// Guards the formats list. Exec only reads it and drops the lock while a handler runs, since
// loading a program may sleep.
static DEFINE_RWLOCK(binfmt_lock);

// Handlers are tried in list order, so a nonzero insert puts this one ahead of those already
// registered and zero puts it behind them.
void __register_binfmt(struct binfmt *fmt, int insert)
{
	write_lock(&binfmt_lock);
	if (insert)
		list_add(&fmt->lh, &formats);
	else
		list_add_tail(&fmt->lh, &formats);
	write_unlock(&binfmt_lock);
}

void unregister_binfmt(struct binfmt *fmt)
{
	write_lock(&binfmt_lock);
	list_del(&fmt->lh);
	write_unlock(&binfmt_lock);
}

// The space keeps a module reference for its format, so replacing the format drops the old one's
// reference and takes one on the new. A null fmt just leaves the space without a format.
void set_binfmt(struct binfmt *fmt)
{
	struct mm_struct *mm = current->mm;

	if (mm->binary_format)
		module_put(mm->binary_format->module);
	mm->binary_format = fmt;
	if (fmt)
		try_module_get(fmt->module);
}

// ---- Opening the program ----

bool path_is_noexec(const struct path *path)
{
	return (path->mnt->mnt_flags & MNT_NOEXEC) || (path->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

// On success the file comes back with writers shut out, so it must be given up through
// exec_file_release and not a bare fput, or the inode would stay closed to writers. Failures come
// back as error pointers, not null.
struct file *exec_open_file(int fd, struct filename *name, int flags)
{
	struct open_flags op = {};
	op.open_flag = O_LARGEFILE | __FMODE_EXEC;
	op.acc_mode = PERM_EXEC;
	op.intent = WALK_OPEN;
	op.lookup_flags = WALK_FOLLOW;

	// Unknown flags are refused before the lookup, so nothing has to be undone here.
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return (struct file *)ERR_PTR(-EINVAL);
	if (flags & AT_SYMLINK_NOFOLLOW)
		op.lookup_flags &= ~WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		op.lookup_flags |= WALK_EMPTY;

	struct file *file = do_filp_open(fd, name, &op);
	if (IS_ERR(file))
		return file;
	int err = -EACCES;
	// The walk's own checks already refused most of these; the mount may
	// have changed since, and a device node must never run.
	if (WARN_ON_ONCE(!S_ISREG(file_inode(file)->i_mode)) || path_is_noexec(&file->f_path))
		goto fail;
	// Keeps the program's contents from being written while it is being loaded. If someone already
	// has it open for writing this fails, and the error goes back through the fail label, which
	// has no denial to lift.
	err = deny_write_access_inode(file_inode(file));
	if (err)
		goto fail;
	return file;
fail:
	fput(file);
	return (struct file *)ERR_PTR(err);
}

struct file *open_exec(const char *name)
{
	struct filename *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return (struct file *)filename;
	struct file *f = exec_open_file(AT_FDCWD, filename, 0);
	putname(filename);
	return f;
}

// The inverse of exec_open_file: write access is given back first, while the reference still keeps
// the inode alive.
void exec_file_release(struct file *file)
{
	allow_write_access_inode(file_inode(file));
	fput(file);
}

// A program its caller may execute but not read must not leak its contents through a dump. The
// flag set here makes begin_new_exec use suid_dumpable in place of the normal user setting.
void would_dump(struct binprm *bprm, struct file *file)
{
	struct inode *inode = file_inode(file);

	if (inode_permission(file_mnt_idmap(file), inode, PERM_READ) < 0)
		bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

// ---- The record ----

// The charge of the new stack's pages moves to the caller's space while
// the arguments are copied, so that a huge exec shows where it comes from.
static void exec_account_arg_pages(struct binprm *bprm, unsigned long pages)
{
	struct mm_struct *mm = current->mm;
	// Only the change since the last call is charged: going from 33 to 35 pages adds 2, and a call
	// with 0 takes the whole charge back. The difference is signed for that reason.
	long diff = (long)(pages - bprm->stack_pages);

	if (!mm || !diff)
		return;
	bprm->stack_pages = pages;
	atomic_long_add(diff, &mm->rss_counters[MM_ANONPAGES]);
}

// Unused bits that mark the stack area while exec is still setting it up.
#define VM_STACK_SETUP_PENDING (VM_RAND_READ | VM_SEQ_READ)

static int binprm_mm_init(struct binprm *bprm)
{
	struct mm_struct *mm = mm_struct_alloc();
	if (!mm)
		return -ENOMEM;
	// Stored before the remaining steps can fail, because the error paths below leave the space to
	// binprm_free, which binprm_alloc calls.
	bprm->mm = mm;
	struct vm_area_struct *area = vm_area_struct_alloc(mm);
	if (!area)
		return -ENOMEM;
	if (down_write_killable(&mm->mmap_lock)) {
		vm_area_struct_free(area);
		return -EINTR;
	}
	// A plain anonymous area: its pages are found through the reverse map.
	area->ops = nullptr;
	area->start = EXEC_STACK_START;
	area->end = EXEC_STACK_TOP;
	area->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN | VM_ACCOUNT |
			 VM_STACK_SETUP_PENDING;
	if (current->personality & READ_IMPLIES_EXEC)
		area->vm_flags |= VM_EXEC;
	area_set_page_prot(area);
	int err = area_insert(mm, area);
	if (err) {
		up_write(&mm->mmap_lock);
		vm_area_struct_free(area);
		return err;
	}
	// From here the area belongs to the space and is no longer freed on its own; the record just
	// keeps a pointer for the argument copy and setup_arg_pages.
	bprm->stack_area = area;
	mm->stack_pages = mm->total_vm = 1;
	up_write(&mm->mmap_lock);
	// Strings are pushed downwards from here, so top is at each moment the lowest byte in use.
	bprm->top = EXEC_STRINGS_TOP;
	return 0;
}

// Works on a record in any state of completion, since each part is tested before it is dropped.
// Parts that were handed to the task must have been set to null first, or they would be released
// twice.
void binprm_free(struct binprm *bprm)
{
	if (bprm->mm) {
		// The temporary charge comes off the caller's counters before the unused space goes away.
		exec_account_arg_pages(bprm, 0);
		mmput(bprm->mm);
	}
	// Credentials still in the record mean they were never committed, and also that
	// cred_guard_mutex is still held. After commit_creds the field is null and the mutex is
	// released elsewhere.
	if (bprm->cred) {
		spin_lock(&current->fs->lock);
		current->fs->exec_pending = 0;
		spin_unlock(&current->fs->lock);
		mutex_unlock(&current->signal->cred_guard_mutex);
		abort_creds(bprm->cred);
	}
	if (bprm->file)
		exec_file_release(bprm->file);
	// Needs a plain fput: exec_binprm already gave write access back when it moved the file here.
	if (bprm->executable)
		fput(bprm->executable);
	// interp is a separate allocation only when it differs from filename as a pointer. While the
	// two are equal there is nothing of its own to free.
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	kfree(bprm->fd_path_name);
	kfree(bprm);
}

struct binprm *binprm_alloc(int fd, struct filename *name)
{
	struct binprm *bprm = (struct binprm *)kzalloc(sizeof(struct binprm), GFP_KERNEL);
	if (!bprm)
		return (struct binprm *)ERR_PTR(-ENOMEM);
	// An absolute path or one relative to the working directory is used as given. Otherwise a name
	// is built from the descriptor: fd 5 with "x" gives "/dev/fd/5/x", and fd 5 with an empty name
	// gives "/dev/fd/5".
	if (fd == AT_FDCWD || name->name[0] == '/') {
		bprm->filename = name->name;
	} else {
		if (!name->name[0]) {
			bprm->fd_path_name = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
			bprm->comm_from_dentry = 1;
		} else {
			bprm->fd_path_name = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, name->name);
		}
		if (!bprm->fd_path_name) {
			kfree(bprm);
			return (struct binprm *)ERR_PTR(-ENOMEM);
		}
		bprm->filename = bprm->fd_path_name;
	}
	bprm->interp = bprm->filename;
	// The stack limit is copied once, so the argument space, the memory layout and the stack
	// growth all work from the same figures even if the limit is changed during the exec.
	bprm->stack_rlimit.rlim_cur = current->signal->limits[RLIMIT_STACK].rlim_cur;
	bprm->stack_rlimit.rlim_max = current->signal->limits[RLIMIT_STACK].rlim_max;
	int err = binprm_mm_init(bprm);
	if (err) {
		binprm_free(bprm);
		return (struct binprm *)ERR_PTR(err);
	}
	return bprm;
}

int bprm_change_interp(const char *interp, struct binprm *bprm)
{
	// The old name is freed before the new one is copied, so interp must not point into it.
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	bprm->interp = kstrdup(interp, GFP_KERNEL);
	if (!bprm->interp) {
		// Falls back to the file name so that the record never holds a null or freed name and
		// binprm_free still sees the two as equal.
		bprm->interp = bprm->filename;
		return -ENOMEM;
	}
	return 0;
}

// ---- Argument strings ----

unsigned long exec_arg_space(unsigned long stack_limit)
{
	// Strings and their pointers together may take a quarter of the stack limit, leaving the rest
	// to the program: a limit of 8 MiB gives 2 MiB, before the bounds below are applied.
	unsigned long limit = stack_limit / 4;
	if (limit > EXEC_MAX_ARG_SPACE)
		limit = EXEC_MAX_ARG_SPACE;
	if (limit < EXEC_MIN_ARG_SPACE)
		limit = EXEC_MIN_ARG_SPACE;
	return limit;
}

// Must run after argc and envc are set and before strings are pushed, because it measures from the
// present top.
int exec_set_arg_floor(struct binprm *bprm)
{
	unsigned long limit = exec_arg_space(bprm->stack_rlimit.rlim_cur);
	// The pointer vectors will share the stack with the strings, so their room is set aside now.
	// An empty argv counts as one entry because exec_common adds an empty string for it.
	unsigned long ptr_bytes = ((unsigned long)max(bprm->argc, 1) + (unsigned long)bprm->envc) * sizeof(void *);

	if (limit <= ptr_bytes)
		return -E2BIG;
	// With a limit of 0x20000 and 0x100 bytes of pointers, the floor lies 0x1ff00 below top. The
	// test above keeps the remaining room above zero.
	bprm->arg_floor = bprm->top - limit + ptr_bytes;
	return 0;
}

// Returns a referenced page of the new stack that the caller must put back, or null on failure.
// Only a write may extend the area downwards; a read below its start is left to fail in the
// look-up.
struct page *exec_arg_page_get(struct binprm *bprm, unsigned long pos, int write)
{
	struct mm_struct *mm = bprm->mm;
	struct vm_area_struct *area = bprm->stack_area;
	struct page *page;

	if (write && pos < area->start) {
		if (down_write_killable(&mm->mmap_lock))
			return nullptr;
		if (stack_area_grow_down(area, pos)) {
			up_write(&mm->mmap_lock);
			return nullptr;
		}
		// Growing needs the lock exclusively but the look-up only shared. Downgrading, unlike
		// unlocking and relocking, lets no other writer in between.
		downgrade_write(&mm->mmap_lock);
	} else if (down_read_killable(&mm->mmap_lock)) {
		return nullptr;
	}
	long got = get_user_pages_remote(mm, pos, 1, write ? GUP_WRITE | GUP_FORCE : GUP_FORCE, &page, nullptr);
	up_read(&mm->mmap_lock);
	if (got <= 0)
		return nullptr;
	// The area may just have grown, so its full size in pages is charged again; an unchanged size
	// costs nothing.
	if (write)
		exec_account_arg_pages(bprm, (area->end - area->start) >> PAGE_SHIFT);
	return page;
}

// Entry i of a vector as a pointer: an entry the user range cannot hold
// faults.
static int exec_vector_entry(const char __user *const __user *vec, int i, const char __user **out)
{
	// Vector entries are four bytes wide in user memory, so the index is scaled by 4 and the value
	// widened afterwards.
	unsigned long addr = (unsigned long)vec + 4UL * (unsigned long)i;
	u32 value;

	if (addr > EXEC_STRINGS_TOP || copy_from_user(&value, (const void __user *)addr, sizeof(value)))
		return -EFAULT;
	*out = (const char __user *)(unsigned long)value;
	return 0;
}

// Returns the number of entries before the null terminator, 0 for a null vector, or a negative
// error. The count says nothing about the strings: user memory may change before they are copied,
// so the copy reads and checks each entry again.
int exec_count_user_strings(const char __user *const __user *argv)
{
	int i = 0;

	if (!argv)
		return 0;
	for (;;) {
		const char __user *p;
		if (exec_vector_entry(argv, i, &p))
			return -EFAULT;
		if (!p)
			return i;
		if (++i >= MAX_ARG_STRINGS)
			return -E2BIG;
		// A vector may be very long, so a killed task gives up here and others get a chance to
		// run.
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
}

int exec_count_kernel_strings(const char *const *argv)
{
	int i = 0;

	if (!argv)
		return 0;
	while (argv[i]) {
		if (++i >= MAX_ARG_STRINGS)
			return -E2BIG;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return i;
}

// The stack page the last string was copied to. The strings of one exec
// lie back to back, so most of them start on the page the one before ended
// on: a cursor carried from string to string keeps that page and spares
// each string a page look-up in the new address space.
struct exec_arg_cursor {
	struct page *page;
	unsigned long page_pos;
};

static void exec_arg_cursor_done(struct exec_arg_cursor *cur)
{
	if (cur->page)
		put_page(cur->page);
	// Cleared so that a second call does nothing and the next string looks up a page afresh.
	cur->page = nullptr;
}

// One string onto the new stack, copied from its end backwards in chunks
// that never cross a page; chunks on the cursor's page keep the page.
static int exec_push_string(struct binprm *bprm, const char *src, bool user, struct exec_arg_cursor *cur)
{
	unsigned long len;

	if (user) {
		// The user length already includes the terminating zero and 0 means a fault, while strnlen
		// leaves the terminator out and needs the 1 added.
		long n = strnlen_user((const char __user *)src, MAX_ARG_STRLEN);
		if (!n)
			return -EFAULT;
		len = (unsigned long)n;
	} else {
		len = strnlen(src, MAX_ARG_STRLEN) + 1;
	}
	if (len > MAX_ARG_STRLEN)
		return -E2BIG;
	// Comparing the room left with the length, instead of subtracting first, cannot wrap below
	// zero.
	if (bprm->top - bprm->arg_floor < len)
		return -E2BIG;
	bprm->top -= len;

	unsigned long pos = bprm->top + len;
	const char *from = src + len;

	while (len) {
		// pos is the end of what is still to be copied. With 10 bytes ending at page offset 4, the
		// first chunk is 4 bytes and leaves offset 0, which stands for a full page below, so the
		// second chunk is the other 6.
		unsigned long offset = pos & ~PAGE_MASK;
		unsigned long chunk = min(len, offset ? offset : PAGE_SIZE);
		pos -= chunk;
		from -= chunk;
		len -= chunk;
		// The cursor's page is kept while the chunk falls on the same page. Otherwise its
		// reference is dropped before the next page is taken, so at most one is held.
		if (!cur->page || cur->page_pos != (pos & PAGE_MASK)) {
			exec_arg_cursor_done(cur);
			cur->page = exec_arg_page_get(bprm, pos, 1);
			if (!cur->page)
				return -E2BIG;
			cur->page_pos = pos & PAGE_MASK;
			// Written through the data cache: flush before it runs.
			page_flag_clear(cur->page, PG_arch_1);
		}
		char *to = (char *)page_address(cur->page) + (pos & ~PAGE_MASK);
		if (user) {
			if (copy_from_user(to, (const char __user *)from, chunk))
				return -EFAULT;
		} else {
			memcpy(to, from, chunk);
		}
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
	}
	return 0;
}

int copy_string_kernel(const char *arg, struct binprm *bprm)
{
	struct exec_arg_cursor cur = {};
	int err = exec_push_string(bprm, arg, false, &cur);
	exec_arg_cursor_done(&cur);
	return err;
}

// Walks the vector from its last entry to its first, so the strings end up in memory in ascending
// order. The cursor stays with the caller, which must release it on errors too.
static int exec_push_user_strings(int argc, const char __user *const __user *argv, struct binprm *bprm,
				  struct exec_arg_cursor *cur)
{
	while (argc-- > 0) {
		const char __user *str;
		if (exec_vector_entry(argv, argc, &str))
			return -EFAULT;
		int err = exec_push_string(bprm, (const char *)str, true, cur);
		if (err)
			return err;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return 0;
}

static int exec_push_kernel_strings(int argc, const char *const *argv, struct binprm *bprm,
				    struct exec_arg_cursor *cur)
{
	while (argc-- > 0) {
		int err = exec_push_string(bprm, argv[argc], false, cur);
		if (err)
			return err;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return 0;
}

int exec_copy_user_strings(int argc, const char __user *const __user *argv, struct binprm *bprm)
{
	struct exec_arg_cursor cur = {};
	int err = exec_push_user_strings(argc, argv, bprm, &cur);
	exec_arg_cursor_done(&cur);
	return err;
}

int exec_copy_kernel_strings(int argc, const char *const *argv, struct binprm *bprm)
{
	struct exec_arg_cursor cur = {};
	int err = exec_push_kernel_strings(argc, argv, bprm, &cur);
	exec_arg_cursor_done(&cur);
	return err;
}

// Drops the first argument by moving top past its terminating zero; nothing is erased. With "ls"
// and "-l" on the stack, top rises by 3 and argc goes from 2 to 1. An empty vector is left alone.
int remove_arg_zero(struct binprm *bprm)
{
	if (!bprm->argc)
		return 0;
	for (;;) {
		struct page *page = exec_arg_page_get(bprm, bprm->top, 0);
		if (!page)
			return -EFAULT;
		const char *kaddr = (const char *)page_address(page);
		unsigned long offset = bprm->top & ~PAGE_MASK;
		bool found = false;
		// top and offset advance together, so if the page ends before a zero turns up, top is
		// already at the next page for another round.
		for (; offset < PAGE_SIZE; offset++, bprm->top++) {
			if (!kaddr[offset]) {
				found = true;
				break;
			}
		}
		put_page(page);
		if (found) {
			bprm->top++;
			break;
		}
	}
	bprm->argc--;
	return 0;
}

// ---- The handler walk ----

static bool exec_printable(u8 c) { return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f); }

static int exec_read_header(struct binprm *bprm)
{
	loff_t pos = 0;

	// Clearing first means a file shorter than the buffer reads as zero-padded, with no bytes left
	// from the file of an earlier pass.
	memset(bprm->buf, 0, BINPRM_BUF_SIZE);
	ssize_t n = kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos);
	return n < 0 ? (int)n : 0;
}

static int exec_search_handler(struct binprm *bprm)
{
	bool asked_module = false;
	int ret;

	ret = exec_read_header(bprm);
	if (ret)
		return ret;
retry:
	// This value survives only if no handler was run, as with an empty list or modules that all
	// refused a reference.
	ret = -ENOENT;
	read_lock(&binfmt_lock);
	struct binfmt *fmt;
	list_for_each_entry(fmt, &formats, lh) {
		// The module reference keeps this entry in place while the lock is dropped around
		// load_binary, so the walk can go on from it afterwards.
		if (fmt->module && !try_module_get(fmt->module))
			continue;
		read_unlock(&binfmt_lock);
		ret = fmt->load_binary(bprm);
		read_lock(&binfmt_lock);
		if (fmt->module)
			module_put(fmt->module);
		// Only -ENOEXEC means "not my format" and lets the next handler try. Once the old image is
		// being torn down no other handler may start, whatever the result.
		if (bprm->point_of_no_return || ret != -ENOEXEC) {
			read_unlock(&binfmt_lock);
			return ret;
		}
	}
	read_unlock(&binfmt_lock);

	if (!asked_module) {
		const u8 *b = (const u8 *)bprm->buf;
		// Four printable bytes suggest a text file, for which no module is requested. Otherwise
		// bytes 2 and 3 form the name: 0x12 and 0x34 ask for "binfmt-1234". asked_module limits
		// this to one retry.
		if (!exec_printable(b[0]) || !exec_printable(b[1]) || !exec_printable(b[2]) || !exec_printable(b[3])) {
			asked_module = true;
			if (request_module("binfmt-%04x", ((unsigned int)b[2] << 8) | b[3]) == 0)
				goto retry;
		}
	}
	return ret;
}

// Every interpreter level is one pass; what a handler names to run next
// becomes the file of the next pass.
static int exec_binprm(struct binprm *bprm)
{
	for (int depth = 0;; depth++) {
		// Bounds chains of interpreters, including a script that names itself, which would
		// otherwise loop for ever.
		if (depth >= EXEC_MAX_PASSES)
			return -ELOOP;
		int ret = exec_search_handler(bprm);
		if (ret < 0)
			return ret;
		struct file *next = bprm->interpreter;
		if (!next)
			return 0;
		// Ownership moves to next. Cleared so that the following pass sees an interpreter only if
		// its own handler names one.
		bprm->interpreter = nullptr;
		if (bprm->pass_exec_fd) {
			if (bprm->executable) {
				exec_file_release(bprm->file);
				bprm->file = next;
				return -ENOEXEC;
			}
			// The first program is kept open to be passed on as a descriptor, so its write denial
			// is lifted now and later releases need only fput. A second such request in one exec
			// is refused above.
			allow_write_access_inode(file_inode(bprm->file));
			bprm->executable = bprm->file;
		} else {
			exec_file_release(bprm->file);
		}
		bprm->file = next;
	}
}

static void exec_check_unsafe(struct binprm *bprm)
{
	struct task_struct *p = current, *t;
	int shared = 0;

	if (p->trace_flags & TRACEF_TRACED)
		bprm->unsafe |= LSM_UNSAFE_PTRACE;
	if (test_bit(TASK_ATOMIC_NO_NEW_PRIVS, &p->atomic_flags))
		bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;
	// The fs lock keeps the user count steady while the threads of this group are counted. If 3
	// threads share the fs but it has 4 users, one is outside the group and would outlive the
	// exec, so the exec is marked unsafe; otherwise exec_pending is set.
	spin_lock(&p->fs->lock);
	rcu_read_lock();
	for_each_thread(p, t) {
		if (t->fs == p->fs)
			shared++;
	}
	rcu_read_unlock();
	if (p->fs->users > shared)
		bprm->unsafe |= LSM_UNSAFE_SHARE;
	else
		p->fs->exec_pending = 1;
	spin_unlock(&p->fs->lock);
}

// Errors after the credentials are prepared return without unlocking, since binprm_free releases
// the mutex and the credentials together. Holding the mutex from here keeps the checks on the
// credentials valid until they are committed.
int binprm_execute(struct binprm *bprm, int fd, struct filename *name, int flags)
{
	int ret;

	if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;
	bprm->cred = cred_prepare_for_exec();
	if (!bprm->cred) {
		mutex_unlock(&current->signal->cred_guard_mutex);
		return -ENOMEM;
	}
	exec_check_unsafe(bprm);

	struct file *file = exec_open_file(fd, name, flags);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	bprm->file = file;
	// The "/dev/fd" name stops working once do_close_on_exec closes that descriptor, so an
	// interpreter could not open the program by it.
	if (bprm->fd_path_name && get_close_on_exec((unsigned int)fd))
		bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;

	pid_t old_pid = task_tgid_nr(current);
	ret = exec_binprm(bprm);
	if (ret == 0) {
		if (current->trace_flags & TRACEF_EVENT_FLAG(PTRACE_EVENT_EXEC))
			ptrace_notify_trap(SIGTRAP | (PTRACE_EVENT_EXEC << 8), (unsigned long)old_pid);
		else if ((current->trace_flags & (TRACEF_TRACED | TRACEF_SEIZED)) == TRACEF_TRACED)
			send_sig(SIGTRAP, current, 0);
		return 0;
	}
	// Past the point of no return the old image is gone: the process dies.
	if (bprm->point_of_no_return && !fatal_signal_pending(current))
		force_fatal_signal(SIGSEGV);
	return ret;
}

// The argument space, then the file name, the environment and the
// arguments, each vector last string first so that argv[0] ends lowest.
static int exec_push_vectors(struct binprm *bprm, const void *argv, const void *envp, bool user)
{
	int ret = exec_set_arg_floor(bprm);
	if (ret)
		return ret;
	// One cursor for the three: they share the top page of the stack.
	struct exec_arg_cursor cur = {};
	ret = exec_push_string(bprm, bprm->filename, false, &cur);
	if (ret)
		goto out;
	// The file name is pushed first and so lies above all other strings; its address is noted
	// before top moves on.
	bprm->exec_name_pos = bprm->top;
	if (user) {
		ret = exec_push_user_strings(bprm->envc, (const char __user *const __user *)envp, bprm, &cur);
		if (!ret)
			ret = exec_push_user_strings(bprm->argc, (const char __user *const __user *)argv, bprm, &cur);
	} else {
		ret = exec_push_kernel_strings(bprm->envc, (const char *const *)envp, bprm, &cur);
		if (!ret)
			ret = exec_push_kernel_strings(bprm->argc, (const char *const *)argv, bprm, &cur);
	}
out:
	exec_arg_cursor_done(&cur);
	return ret;
}

static void exec_warn_null_argv(struct binprm *bprm)
{
	pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n", current->command_name,
		     bprm->filename);
}

// Takes over the reference to name and drops it on every path. An error pointer is accepted, which
// lets the system calls pass on the result of their name lookup unchecked.
int exec_common(int fd, struct filename *name, const char __user *const __user *argv,
		const char __user *const __user *envp, int flags)
{
	struct binprm *bprm;
	int ret;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	// A task marked as over its process limit is refused only if it still is. Once it is back
	// under the limit the mark is cleared and later execs skip the test.
	if (current->flags & TASKF_NPROC_EXCEEDED) {
		if (ucounts_over_rlimit(current_ucounts(), UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC))) {
			ret = -EAGAIN;
			goto out_name;
		}
		current->flags &= ~TASKF_NPROC_EXCEEDED;
	}
	bprm = binprm_alloc(fd, name);
	if (IS_ERR(bprm)) {
		ret = (int)PTR_ERR(bprm);
		goto out_name;
	}
	ret = exec_count_user_strings(argv);
	if (ret < 0)
		goto out;
	bprm->argc = ret;
	if (!bprm->argc)
		exec_warn_null_argv(bprm);
	ret = exec_count_user_strings(envp);
	if (ret < 0)
		goto out;
	bprm->envc = ret;
	ret = exec_push_vectors(bprm, argv, envp, true);
	if (ret)
		goto out;
	// Programs take argv[0] for granted: an empty vector gets an empty name.
	if (!bprm->argc) {
		// Pushed after the environment, this string takes the lowest place, where argv[0] belongs.
		ret = copy_string_kernel("", bprm);
		if (ret)
			goto out;
		bprm->argc = 1;
	}
	ret = binprm_execute(bprm, fd, name, flags);
out:
	binprm_free(bprm);
out_name:
	putname(name);
	return ret;
}

// Strings and vectors come from kernel memory here. Unlike exec_common, an empty argv is an error
// and not repaired, and a task still marked as a kernel thread is refused.
int kernel_exec_program(const char *path, const char *const argv[], const char *const envp[])
{
	if (WARN_ON_ONCE(current->flags & TASKF_KTHREAD))
		return -EINVAL;
	struct filename *name = getname_kernel(path);
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	struct binprm *bprm = binprm_alloc(AT_FDCWD, name);
	int ret;
	if (IS_ERR(bprm)) {
		ret = (int)PTR_ERR(bprm);
		goto out_name;
	}
	ret = exec_count_kernel_strings(argv);
	if (WARN_ON_ONCE(ret == 0))
		ret = -EINVAL;
	if (ret < 0)
		goto out;
	bprm->argc = ret;
	ret = exec_count_kernel_strings(envp);
	if (ret < 0)
		goto out;
	bprm->envc = ret;
	ret = exec_push_vectors(bprm, argv, envp, false);
	if (ret)
		goto out;
	ret = binprm_execute(bprm, AT_FDCWD, name, 0);
out:
	binprm_free(bprm);
out_name:
	putname(name);
	return ret;
}

// ---- The system calls ----

long sys_execve(struct pt_regs *regs)
{
	return exec_common(AT_FDCWD, getname((const char __user *)regs->gpr[3]),
			   (const char __user *const __user *)regs->gpr[4],
			   (const char __user *const __user *)regs->gpr[5], 0);
}

long sys_execveat(struct pt_regs *regs)
{
	int flags = (int)regs->gpr[7];
	return exec_common((int)regs->gpr[3],
			   getname_at_flags((const char __user *)regs->gpr[4], flags),
			   (const char __user *const __user *)regs->gpr[5],
			   (const char __user *const __user *)regs->gpr[6], flags);
}

// ---- Replacing the image ----

// Set-id bits of the file become the new effective ids, where the mount
// and the task allow it.
static void exec_setid_from_file(struct binprm *bprm, struct file *file)
{
	struct inode *inode = file_inode(file);

	if (!mnt_may_suid(file->f_path.mnt) || test_bit(TASK_ATOMIC_NO_NEW_PRIVS, &current->atomic_flags))
		return;
	// A first look without the lock spares ordinary programs the locking. The mode is read again
	// below so that mode and owner come from the same moment.
	umode_t mode = READ_ONCE(inode->i_mode);
	if (!(mode & (S_ISUID | S_ISGID)))
		return;
	inode_lock(inode);
	mode = inode->i_mode;
	kuid_t uid = inode->i_owner_uid;
	kgid_t gid = inode->i_owner_gid;
	int err = inode_permission(file_mnt_idmap(file), inode, PERM_EXEC);
	inode_unlock(inode);
	if (err)
		return;
	// An owner with no mapping in the user namespace of the new credentials is ignored, and the
	// program runs with the caller's ids.
	if (!kuid_has_mapping(bprm->cred->user_ns, uid) || !kgid_has_mapping(bprm->cred->user_ns, gid))
		return;
	if (mode & S_ISUID) {
		bprm->personality_clear |= PER_CLEAR_ON_SETID;
		bprm->cred->euid = uid;
	}
	// The set-group bit counts only together with group execute: mode 02755 changes the group,
	// 02745 does not.
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
		bprm->personality_clear |= PER_CLEAR_ON_SETID;
		bprm->cred->egid = gid;
	}
}

// The exec-ing thread becomes the group's leader: it takes the dead
// leader's start times, thread id, group links and place among its
// parent's children, and the old leader goes as a plain thread would.
static void exec_take_over_leader(struct task_struct *me, struct task_struct *leader)
{
	me->start_mono_ns = leader->start_mono_ns;
	me->start_boot_ns = leader->start_boot_ns;
	// Called with tasklist_lock held for writing, so nobody sees a half-made swap. With leader 100
	// and caller 103, the caller ends as 100 and the old leader as 103: the process keeps the id
	// its parent knows.
	pid_exchange_tids(me, leader);
	pid_t nr = me->pid;
	me->pid = leader->pid;
	leader->pid = nr;
	pid_transfer(leader, me, PIDTYPE_TGID);
	pid_transfer(leader, me, PIDTYPE_PGID);
	pid_transfer(leader, me, PIDTYPE_SID);
	list_replace_rcu(&leader->leader_link, &me->leader_link);
	list_replace_init(&leader->sibling_link, &me->sibling_link);
	me->origin_parent = leader->origin_parent;
	me->parent = leader->parent;
	me->group_leader = me;
	leader->group_leader = me;
	me->exit_signal = SIGCHLD;
	leader->exit_signal = -1;
	leader->exit_state = EXIT_DEAD;
}

// Only the caller may stay in its thread group: the others are killed and
// waited for; a caller that is not the leader then takes the leader's place.
static int exec_become_single(struct task_struct *me)
{
	struct signal_struct *sig = me->signal;
	struct sighand_struct *sighand = me->sighand;

	if (thread_group_empty(me))
		goto done;
	spin_lock_irq(&sighand->siglock);
	// Another exec or a group exit is already under way, and two threads each waiting for the
	// other to die would never finish.
	if (signal_group_exit(sig)) {
		spin_unlock_irq(&sighand->siglock);
		return -EAGAIN;
	}
	sig->exec_waiter = me;
	// If the kill reports 3 other threads and the caller is not the leader, the count starts at 2,
	// and the leader is awaited in the second loop.
	sig->exec_notify_count = group_kill_other_threads(me);
	// A leader's death is counted apart: it stays a zombie until released here.
	if (!thread_group_leader(me))
		sig->exec_notify_count--;
	while (sig->exec_notify_count) {
		// The state is set before the lock is dropped, so a wake-up arriving before schedule()
		// makes the task runnable again and is not lost.
		__set_current_state(TASK_KILLABLE);
		spin_unlock_irq(&sighand->siglock);
		schedule();
		if (fatal_signal_pending(me))
			goto killed;
		spin_lock_irq(&sighand->siglock);
	}
	spin_unlock_irq(&sighand->siglock);

	if (!thread_group_leader(me)) {
		struct task_struct *leader = me->group_leader;
		for (;;) {
			write_lock_irq(&tasklist_lock);
			sig->exec_notify_count = -1;
			// Leaves the loop with tasklist_lock still held, so the takeover happens under the
			// same hold that saw the leader dead.
			if (leader->exit_state)
				break;
			__set_current_state(TASK_KILLABLE);
			write_unlock_irq(&tasklist_lock);
			schedule();
			if (fatal_signal_pending(me))
				goto killed;
		}
		exec_take_over_leader(me, leader);
		write_unlock_irq(&tasklist_lock);
		task_release(leader);
	}
	sig->exec_waiter = nullptr;
	sig->exec_notify_count = 0;
done:
	me->exit_signal = SIGCHLD;
	return 0;
killed:
	// The waiter must not stay registered once it stops waiting, so both fields are reset here
	// too.
	read_lock(&tasklist_lock);
	sig->exec_waiter = nullptr;
	sig->exec_notify_count = 0;
	read_unlock(&tasklist_lock);
	return -EAGAIN;
}

// The task leaves its old space (or the one it borrowed as a kernel
// thread) for the new one.
static int exec_switch_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *old = tsk->mm;

	task_mm_release_exec(tsk, old);
	// On success exec_update_lock stays held for the caller; setup_new_exec or the error exit of
	// begin_new_exec releases it. On failure it is not held and the task keeps its old space.
	if (down_write_killable(&tsk->signal->exec_update_lock))
		return -EINTR;
	if (old && down_read_killable(&old->mmap_lock)) {
		up_write(&tsk->signal->exec_update_lock);
		return -EINTR;
	}
	// With interrupts off, nothing on this CPU can run while the task's pointers and the loaded
	// translation context disagree.
	local_irq_disable();
	struct mm_struct *loaded = tsk->loaded_mm;
	tsk->mm = mm;
	tsk->loaded_mm = mm;
	membarrier_switch_mm(mm);
	switch_mmu_context(loaded, mm, tsk);
	local_irq_enable();
	mm->owner = tsk;
	// A user task gives up a full reference on its old space. A kernel thread had merely borrowed
	// the loaded one and drops the lighter kind of reference.
	if (old) {
		up_read(&old->mmap_lock);
		mm_rss_peak_update(old);
		if (tsk->signal->max_rss < old->rss_peak)
			tsk->signal->max_rss = old->rss_peak;
		mm_update_owner(old);
		mmput(old);
	} else if (loaded) {
		mmdrop(loaded);
	}
	return 0;
}

// The handler table may be shared with a task outside the thread group. A private copy is needed
// before signal_flush_handlers resets it, or the other task would lose its handlers.
static int exec_unshare_sighand(struct task_struct *me)
{
	struct sighand_struct *old = me->sighand;

	if (refcount_read(&old->refs) == 1)
		return 0;
	struct sighand_struct *fresh = sighand_copy_current();
	if (!fresh)
		return -ENOMEM;
	write_lock_irq(&tasklist_lock);
	spin_lock(&old->siglock);
	me->sighand = fresh;
	spin_unlock(&old->siglock);
	write_unlock_irq(&tasklist_lock);
	sighand_put(old);
	return 0;
}

static void exec_set_comm(struct binprm *bprm)
{
	// An exec through a bare descriptor has a name like "/dev/fd/5", which would name the task
	// "5", so the file's own directory entry is used. Otherwise the part after the last slash is
	// taken: "/usr/bin/ls" gives "ls".
	if (bprm->comm_from_dentry) {
		task_set_comm(current, (const char *)bprm->file->f_path.dentry->d_name.name);
		return;
	}
	const char *name = bprm->filename;
	for (const char *p = name; *p; p++)
		if (*p == '/')
			name = p + 1;
	task_set_comm(current, name);
}

// Called by a format handler once it has accepted the file. A success returns with
// exec_update_lock and cred_guard_mutex both held, and setup_new_exec must follow to release them.
int begin_new_exec(struct binprm *bprm)
{
	struct task_struct *me = current;
	struct file *prog = bprm->creds_from_exec_fd ? bprm->executable : bprm->file;
	int ret;

	exec_setid_from_file(bprm, prog);
	ret = cap_bprm_creds_from_file(bprm, prog);
	if (ret)
		return ret;
	// Set before the first step that cannot be undone. From here an error ends the handler walk,
	// and binprm_execute kills the task.
	bprm->point_of_no_return = 1;

	ret = exec_become_single(me);
	if (ret)
		return ret;
	spin_lock(&me->fs->lock);
	me->fs->exec_pending = 0;
	spin_unlock(&me->fs->lock);

	// The descriptor table must be private before do_close_on_exec, or descriptors would close in
	// other tasks as well.
	ret = task_unshare_files();
	if (ret)
		return ret;
	ret = mm_exe_file_set(bprm->mm, bprm->file);
	if (ret)
		return ret;
	would_dump(bprm, bprm->file);
	if (bprm->executable)
		would_dump(bprm, bprm->executable);

	// The charge sits on current->mm, so it has to come off before the switch makes that the new
	// space.
	exec_account_arg_pages(bprm, 0);
	ret = exec_switch_mm(bprm->mm);
	if (ret)
		return ret;
	// The task now owns the space; clearing the field stops binprm_free from dropping it.
	bprm->mm = nullptr;

	// Timers of the old image must not fire into the new one.
	spin_lock_irq(&me->sighand->siglock);
	posix_cpu_timers_detach(me);
	posix_cpu_timers_detach_group(me);
	spin_unlock_irq(&me->sighand->siglock);
	posix_timers_exit_all(me);
	signal_flush_itimer_entries();

	ret = exec_unshare_sighand(me);
	if (ret)
		goto out_unlock;

	me->flags &= ~(TASKF_RANDOMIZE | TASKF_FORKNOEXEC | TASKF_NOFREEZE | TASKF_NO_SETAFFINITY);
	arch_flush_thread();
	me->personality &= ~bprm->personality_clear;
	do_close_on_exec(me->files);

	if (bprm->secure_exec) {
		me->parent_death_signal = 0;
		// A program gaining privilege gets at most an 8 MiB soft stack limit, so the caller cannot
		// shape its memory layout with a huge one.
		if (bprm->stack_rlimit.rlim_cur > 0x800000UL)
			bprm->stack_rlimit.rlim_cur = 0x800000UL;
	}
	me->altstack_sp = 0;
	me->altstack_size = 0;

	// Still compares the old credentials. The test is repeated after commit_creds, where a set-id
	// program first shows its new effective ids.
	if (!(bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) && uid_eq(current_euid(), current_uid()) &&
	    gid_eq(current_egid(), current_gid()))
		mm_set_dumpable(me->mm, SUID_DUMP_USER);
	else
		mm_set_dumpable(me->mm, suid_dumpable);
	exec_set_comm(bprm);

	me->self_exec_gen++;
	signal_flush_handlers(me, false);

	commit_creds(bprm->cred);
	bprm->cred = nullptr;
	if (!uid_eq(current_euid(), current_uid()) || !gid_eq(current_egid(), current_gid()))
		mm_set_dumpable(me->mm, suid_dumpable);

	if (bprm->pass_exec_fd) {
		ret = get_unused_fd_flags(0);
		if (ret < 0)
			goto out_unlock;
		// The descriptor table takes over the file reference, so the field is cleared to keep
		// binprm_free from dropping it again.
		fd_install((unsigned int)ret, bprm->executable);
		bprm->executable = nullptr;
		bprm->exec_fd = ret;
	}
	return 0;

out_unlock:
	up_write(&me->signal->exec_update_lock);
	// Once the credentials are committed binprm_free no longer unlocks the mutex, so it is done
	// here; before that it is left to binprm_free.
	if (!bprm->cred)
		mutex_unlock(&me->signal->cred_guard_mutex);
	return ret;
}

// The layout is chosen from the limit saved in the record, which begin_new_exec may have lowered.
// Releasing the two locks ends the span in which others that take them are kept away from the
// changing space and credentials.
void setup_new_exec(struct binprm *bprm)
{
	struct task_struct *me = current;
	struct rlimit rlim = {bprm->stack_rlimit.rlim_cur, bprm->stack_rlimit.rlim_max};

	mmap_layout_choose(me->mm, &rlim);
	arch_new_exec_hook();
	me->mm->user_size = TASK_SIZE;
	up_write(&me->signal->exec_update_lock);
	mutex_unlock(&me->signal->cred_guard_mutex);
}

// Moves the stack area down by shift: the new range must be free, the
// page tables move with it and what the old range leaves is freed.
static int exec_stack_shift(struct vm_area_struct *area, unsigned long shift)
{
	struct mm_struct *mm = area->mm;
	unsigned long old_start = area->start, old_end = area->end, len = old_end - old_start;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;
	MA_STATE(mas, &mm->area_tree, new_start, old_start);
	struct mmu_gather tlb;

	// Only the part below the old start is checked, as the rest of the target is the area itself.
	if (find_vma_intersection(mm, new_start, old_start))
		return -EFAULT;
	struct vm_area_struct *next = find_vma(mm, old_end);
	// The area first covers both old and new range, so the page tables move within one area; it is
	// cut to the new range at the end.
	if (vma_grow_to_cover(&mas, area, new_start, old_end, area->page_offset, nullptr))
		return -ENOMEM;
	if (mremap_move_page_tables(area, old_start, area, new_start, len, true) != len)
		return -ENOMEM;
	lru_drain_local();
	mmu_gather_begin(&tlb, mm);
	unsigned long ceiling = next ? next->start : TASK_SIZE;
	// Page tables still in use must be spared. Moving 0x7000-0x9000 down by 0x1000 overlaps, so
	// only 0x8000-0x9000 is freed; moving it by 0x3000 does not, and the whole old range goes.
	if (new_end > old_start)
		free_page_tables_range(&tlb, new_end, old_end, new_end, ceiling);
	else
		free_page_tables_range(&tlb, old_start, old_end, new_end, ceiling);
	mmu_gather_finish(&tlb);
	return vma_shrink_to(&mas, area, new_start, new_end, area->page_offset);
}

int setup_arg_pages(struct binprm *bprm, unsigned long stack_top, int executable_stack)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *area = bprm->stack_area, *prev = nullptr;
	struct mmu_gather tlb;
	int ret;

	stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
	// The first test keeps the subtraction from wrapping; the second makes sure the whole area
	// fits between the lowest allowed address and the new top.
	if (stack_top < mmap_min_addr || area->end - area->start >= stack_top - mmap_min_addr)
		return -ENOMEM;
	// Every recorded stack address moves by the same amount: an area ending at 0xc0000000 with a
	// new top of 0xbfff0000 shifts by 0x10000. A loader_pos of zero means unset and is left alone.
	unsigned long shift = area->end - stack_top;
	bprm->top -= shift;
	if (bprm->loader_pos)
		bprm->loader_pos -= shift;
	bprm->exec_name_pos -= shift;
	mm->args_start = bprm->top;

	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | VM_GROWSDOWN;
	if (executable_stack == EXSTACK_ENABLE_X ||
	    (executable_stack == EXSTACK_DEFAULT && (current->personality & READ_IMPLIES_EXEC)))
		flags |= VM_EXEC;
	// The protection change replaces all flags, so the pending mark is carried along and cleared
	// only after the move is complete.
	flags |= mm->default_area_flags | VM_STACK_SETUP_PENDING;
	{
		MA_STATE(mas, &mm->area_tree, area->start, area->start);
		mmu_gather_begin(&tlb, mm);
		ret = mprotect_apply_range(&mas, &tlb, area, &prev, area->start, area->end, flags);
		mmu_gather_finish(&tlb);
	}
	if (ret)
		goto out;
	if (area->vm_flags & VM_EXEC)
		pr_warn_once("process '%pD4' started with executable stack\n", bprm->file);
	if (shift) {
		ret = exec_stack_shift(area, shift);
		if (ret)
			goto out;
	}
	area->vm_flags &= ~VM_STACK_SETUP_PENDING;
	mm->stack_start = bprm->top;
	{
		unsigned long size = area->end - area->start + 0x20000UL;
		unsigned long limit = bprm->stack_rlimit.rlim_cur & PAGE_MASK;
		// Grows the stack by 128 KiB ahead of use, within the limit. A 0x3000-byte area under an 8
		// MiB limit gets the full 0x20000; under a limit of 0x10000 it grows just to 0x10000 in
		// all. If it already exceeds the limit, base lies above the start and nothing grows.
		unsigned long base = size > limit ? area->end - limit : area->start - 0x20000UL;
		if (base < area->start && stack_area_grow_locked(area, base))
			ret = -EFAULT;
	}
out:
	up_write(&mm->mmap_lock);
	return ret;
}

// Makes the limits this exec worked with the task's own, including a soft limit lowered for a
// privileged program.
void finalize_exec(struct binprm *bprm)
{
	WRITE_ONCE(current->signal->limits[RLIMIT_STACK].rlim_cur, bprm->stack_rlimit.rlim_cur);
	WRITE_ONCE(current->signal->limits[RLIMIT_STACK].rlim_max, bprm->stack_rlimit.rlim_max);
}

// ---- Sysctls ----

// Raising "suid_dumpable" to 2 over a relative core pattern earns the warning.
static int proc_dointvec_minmax_coredump(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					 loff_t *ppos)
{
	int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	// Checked only after a successful write, when suid_dumpable already holds the new value.
	if (!error && write)
		validate_coredump_safety();
	return error;
}

// Writes are held to 0 through 2, because begin_new_exec passes the value straight to
// mm_set_dumpable, which ignores anything out of its range.
static struct ctl_table fs_exec_sysctls[] = {
	{
		.procname = "suid_dumpable",
		.data = &suid_dumpable,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax_coredump,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_TWO,
	},
};

static int init_fs_exec_sysctls(void)
{
	register_sysctl_init("fs", fs_exec_sysctls, "fs_exec_sysctls", ARRAY_SIZE(fs_exec_sysctls));
	return 0;
}
fs_initcall(init_fs_exec_sysctls);
