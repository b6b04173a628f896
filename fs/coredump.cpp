// Core dumps: the crashing task stops its siblings, names the dump from
// "core_pattern", opens the core file or starts a helper that reads the
// dump from a pipe, takes a snapshot of its areas and lets the binary
// format of its address space write the dump through the helpers below.
#include <zelvo/coredump.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/atomic.h>
#include <zelvo/binfmts.h>
#include <zelvo/completion.h>
#include <zelvo/cred.h>
#include <zelvo/ctype.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/gup.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/mman.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/namei.h>
#include <zelvo/nsproxy.h>
#include <zelvo/pid.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/resource.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uidgid.h>
#include <zelvo/umh.h>
#include <zelvo/uaccess.h>
#include <zelvo/user_namespace.h>
#include <zelvo/utsname.h>
#include <zelvo/wait.h>
#include <uapi/fcntl.h>
#include <uapi/fs.h>
#include <zelvo/path.h>
#include <zelvo/jiffies.h>
#include <stdarg.h>

int core_uses_pid;
char core_pattern[128] = "core";
int core_pipe_limit;

// The largest name any dump needed: the next one starts at that size.
static int core_name_size = 128;
static atomic_t core_pipe_count = ATOMIC_INIT(0);


// ---- Core names ----

static int expand_corename(struct core_name *cn, int size)
{
	size = (int)kmalloc_size_roundup((size_t)size);
	char *corename = (char *)krealloc(cn->corename, (size_t)size, GFP_KERNEL);
	if (!corename)
		return -ENOMEM;
	if (size > core_name_size)
		core_name_size = size;
	cn->size = size;
	cn->corename = corename;
	return 0;
}

static int cn_vprintf(struct core_name *cn, const char *fmt, va_list arg)
{
	for (;;) {
		int free = cn->size - cn->used;
		va_list copy;
		va_copy(copy, arg);
		int need = vsnprintf(cn->corename + cn->used, (size_t)free, fmt, copy);
		va_end(copy);
		if (need < free) {
			cn->used += need;
			return 0;
		}
		if (expand_corename(cn, cn->size + need - free + 1))
			return -ENOMEM;
	}
}

static __attribute__((format(printf, 2, 3))) int cn_printf(struct core_name *cn, const char *fmt, ...)
{
	va_list arg;
	va_start(arg, fmt);
	int ret = cn_vprintf(cn, fmt, arg);
	va_end(arg);
	return ret;
}

// Text from the process (its name, host, executable) must not walk out
// of the dump's directory: "." and ".." lose their first dot, "/" goes.
static __attribute__((format(printf, 2, 3))) int cn_esc_printf(struct core_name *cn, const char *fmt, ...)
{
	int cur = cn->used;
	va_list arg;
	va_start(arg, fmt);
	int ret = cn_vprintf(cn, fmt, arg);
	va_end(arg);
	if (ret)
		return ret;
	if (!strcmp(cn->corename + cur, ".") || !strcmp(cn->corename + cur, ".."))
		cn->corename[cur] = '!';
	if (cn->used == cur)
		ret = cn_printf(cn, "!");
	for (; cur < cn->used; ++cur)
		if (cn->corename[cur] == '/')
			cn->corename[cur] = '!';
	return ret;
}

static int cn_print_exe_file(struct core_name *cn, bool name_only)
{
	struct file *exe_file = mm_exe_file_get(current->mm);
	if (!exe_file)
		return cn_esc_printf(cn, "%s (path unknown)", current->command_name);

	int ret;
	char *pathbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!pathbuf) {
		ret = -ENOMEM;
		goto put;
	}
	{
		char *path = file_path(exe_file, pathbuf, PATH_MAX);
		if (IS_ERR(path)) {
			ret = (int)PTR_ERR(path);
			goto free;
		}
		if (name_only) {
			const char *slash = strrchr(path, '/');
			if (slash)
				path = (char *)slash + 1;
		}
		ret = cn_esc_printf(cn, "%s", path);
	}
free:
	kfree(pathbuf);
put:
	fput(exe_file);
	return ret;
}

int format_corename(struct core_name *cn, struct core_dump_params *cprm, size_t **argv, int *argc)
{
	const struct cred *cred = current_cred();
	const char *pat_ptr = core_pattern;
	int ispipe = (*pat_ptr == '|');
	bool was_space = false;
	int pid_in_pattern = 0;
	int err = 0;
	int argvs = 64;

	cn->used = 0;
	cn->corename = nullptr;
	cn->size = 0;
	if (expand_corename(cn, core_name_size))
		return -ENOMEM;
	cn->corename[0] = '\0';

	if (ispipe) {
		*argv = (size_t *)kmalloc_array((size_t)argvs, sizeof(**argv), GFP_KERNEL);
		if (!*argv)
			return -ENOMEM;
		(*argv)[(*argc)++] = 0;
		++pat_ptr;
		if (!*pat_ptr)
			return -ENOMEM;
	}

	while (*pat_ptr) {
		// Blanks separate the helper's arguments.
		if (ispipe) {
			if (isspace(*pat_ptr)) {
				if (cn->used != 0)
					was_space = true;
				pat_ptr++;
				continue;
			} else if (was_space) {
				was_space = false;
				// The offset table has room for every word 128 bytes can hold;
				// stop short rather than write past it.
				if (*argc >= argvs)
					return -ENOMEM;
				err = cn_printf(cn, "%c", '\0');
				if (err)
					return err;
				(*argv)[(*argc)++] = (size_t)cn->used;
			}
		}
		if (*pat_ptr != '%') {
			err = cn_printf(cn, "%c", *pat_ptr++);
		} else {
			switch (*++pat_ptr) {
			case 0:
				// A lone '%' ends the pattern.
				goto out;
			case '%':
				err = cn_printf(cn, "%c", '%');
				break;
			case 'P':
				err = cn_printf(cn, "%d", task_tgid_nr(current));
				break;
			case 'i':
				err = cn_printf(cn, "%d", task_pid_vnr(current));
				break;
			case 'I':
				err = cn_printf(cn, "%d", task_pid_nr(current));
				break;
			case 'p':
				pid_in_pattern = 1;
				err = cn_printf(cn, "%d", task_tgid_vnr(current));
				break;
			case 'u':
				err = cn_printf(cn, "%u", from_kuid(&init_user_ns, cred->uid));
				break;
			case 'g':
				err = cn_printf(cn, "%u", from_kgid(&init_user_ns, cred->gid));
				break;
			case 'd':
				err = cn_printf(cn, "%d", (int)(cprm->mm_flags & MMF_DUMPABLE_MASK));
				break;
			case 's':
				err = cn_printf(cn, "%d", cprm->siginfo->si_signo);
				break;
			case 't':
				err = cn_printf(cn, "%lld", (long long)ktime_get_real_seconds());
				break;
			case 'h':
				down_read(&uts_name_rwsem);
				err = cn_esc_printf(cn, "%s", current->nsproxy->uts_ns->name.nodename);
				up_read(&uts_name_rwsem);
				break;
			case 'e':
				err = cn_esc_printf(cn, "%s", current->command_name);
				break;
			case 'f':
				err = cn_print_exe_file(cn, true);
				break;
			case 'E':
				err = cn_print_exe_file(cn, false);
				break;
			case 'c':
				err = cn_printf(cn, "%lu", rlimit(RLIMIT_CORE));
				break;
			case 'C':
				err = cn_printf(cn, "%d", cprm->cpu);
				break;
			case 'F':
				// The helper finds a pidfd of the dumping process at 3.
				if (ispipe) {
					if (!cprm->pid)
						cprm->pid = get_pid(task_tgid(current));
					err = cn_printf(cn, "3");
				}
				break;
			default:
				break;
			}
			++pat_ptr;
		}
		if (err)
			return err;
	}
out:
	// Without the pid in a file name, processes overwrite each other's
	// dumps; "core_uses_pid" tells them apart.
	if (!ispipe && !pid_in_pattern && core_uses_pid)
		err = cn_printf(cn, ".%d", task_tgid_vnr(current));
	return err ? err : ispipe;
}

// ---- Stopping the other threads ----

static int zap_threads(struct task_struct *tsk, struct core_dump_state *core_state, int exit_code)
{
	struct signal_struct *signal = tsk->signal;
	struct task_struct *t;
	int nr = -EAGAIN;

	spin_lock_irq(&tsk->sighand->siglock);
	if (!signal_group_exit(signal)) {
		signal->core_dump_state = core_state;
		signal->group_exit_code = exit_code;
		signal->flags = SIGNALF_GROUP_EXIT;
		signal->group_stop_count = 0;
		nr = 0;
		for_each_thread(tsk, t) {
			t->job_control &= ~JC_PENDING_MASK;
			if (t == tsk || (t->flags & TASKF_POSTCOREDUMP))
				continue;
			sigset_add(&t->pending.signal, SIGKILL);
			signal_wake_task(t, true);
			// User workers other than I/O workers never reach the dump's rendezvous.
			if ((t->flags & (TASKF_USER_WORKER | TASKF_IO_WORKER)) != TASKF_USER_WORKER)
				nr++;
		}
		clear_tsk_thread_flag(tsk, _TIF_SIGPENDING);
		tsk->flags |= TASKF_DUMPCORE;
		atomic_set(&core_state->nr_threads, nr);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	return nr;
}

static int coredump_wait(int exit_code, struct core_dump_state *core_state, struct completion *startup)
{
	struct task_struct *tsk = current;

	init_completion(startup);
	core_state->dumper.task = tsk;
	core_state->dumper.next = nullptr;
	core_state->startup = startup;
	int core_waiters = zap_threads(tsk, core_state, exit_code);
	if (core_waiters > 0) {
		// The last thread to park completes it. On one processor a parked
		// thread is off the processor as soon as the dumper runs again.
		wait_for_completion_state(startup, TASK_UNINTERRUPTIBLE | TASK_FREEZABLE);
	}
	return core_waiters;
}

static void coredump_finish(bool core_dumped)
{
	struct core_thread *curr, *next;
	struct task_struct *task;

	spin_lock_irq(&current->sighand->siglock);
	if (core_dumped && !fatal_signal_pending(current))
		current->signal->group_exit_code |= 0x80;
	next = current->signal->core_dump_state->dumper.next;
	current->signal->core_dump_state = nullptr;
	spin_unlock_irq(&current->sighand->siglock);

	while ((curr = next) != nullptr) {
		next = curr->next;
		task = curr->task;
		// The parked thread may leave as soon as it sees the cleared entry.
		smp_mb();
		WRITE_ONCE(curr->task, nullptr);
		wake_up_process(task);
	}
}

static bool dump_interrupted(void)
{
	// A SIGKILL sent to the dumper cuts the dump short.
	return fatal_signal_pending(current);
}

// ---- The pipe helper ----

// Waits until the helper has read the whole dump: pretend to be a reader
// so the last real reader's close is seen.
static void wait_for_dump_helpers(struct file *file)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)file->private_data;

	pipe_lock(pipe);
	pipe->readers++;
	pipe->writers--;
	wake_up_interruptible_sync(&pipe->rd_wait);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
	pipe_unlock(pipe);

	wait_event_interruptible(pipe->rd_wait, pipe->readers == 1);

	pipe_lock(pipe);
	pipe->readers--;
	pipe->writers++;
	pipe_unlock(pipe);
}

// Runs in the helper before it execs: the dump arrives on its standard
// input, a pidfd of the dumper (with %F) on descriptor 3.
static int umh_pipe_setup(struct usermode_request *info, struct cred *new_cred)
{
	struct core_dump_params *cp = (struct core_dump_params *)info->data;
	struct file *files[2];
	int err;

	if (cp->pid) {
		struct file *pidfs_file = nullptr;
		int fd = pidfd_prepare_file(cp->pid, 0, &pidfs_file);
		if (fd < 0)
			return fd;
		put_unused_fd((unsigned int)fd);
		err = replace_fd(3, pidfs_file, 0);
		fput(pidfs_file);
		if (err < 0)
			return err;
	}
	err = create_pipe_files(files, 0);
	if (err)
		return err;
	cp->file = files[1];
	err = replace_fd(0, files[0], 0);
	fput(files[0]);
	if (err < 0)
		return err;
	// A helper that crashes must not dump through itself.
	current->signal->limits[RLIMIT_CORE].rlim_cur = 1;
	current->signal->limits[RLIMIT_CORE].rlim_max = 1;
	return 0;
}

// ---- The core file ----

static struct file *coredump_open(struct core_name *cn, bool need_suid_safe)
{
	int open_flags = O_CREAT | O_WRONLY | O_NOFOLLOW | O_LARGEFILE | O_EXCL;
	struct file *file;

	if (need_suid_safe) {
		// Never the dumper's own root: it may have been chosen by whoever
		// made the set-id program crash.
		struct path root;
		get_fs_root(init_task.fs, &root);
		file = file_open_root(&root, cn->corename, open_flags, 0600);
		path_put(&root);
	} else {
		// A stale dump goes first; the exclusive open then refuses anything
		// someone put there since.
		struct filename *name = getname_kernel(cn->corename);
		if (!IS_ERR(name))
			do_unlinkat(AT_FDCWD, name);
		file = filp_open(cn->corename, open_flags, 0600);
	}
	return file;
}

// The new file must be a fresh, private, regular file of the dumper.
bool coredump_file_ok(struct file *file, struct core_name *cn)
{
	static DEFINE_RATELIMIT_STATE(owner_rs, 5 * HZ, 10);
	static DEFINE_RATELIMIT_STATE(mode_rs, 5 * HZ, 10);
	struct inode *inode = file_inode(file);
	struct mnt_idmap *idmap = file_mnt_idmap(file);

	if (inode->i_nlink > 1)
		return false;
	if (d_unhashed(file->f_path.dentry))
		return false;
	if (!S_ISREG(inode->i_mode))
		return false;
	if (!vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid())) {
		if (__ratelimit(&owner_rs))
			pr_info("Core dump to %s aborted: cannot preserve file owner\n", cn->corename);
		return false;
	}
	if ((inode->i_mode & 0677) != 0600) {
		if (__ratelimit(&mode_rs))
			pr_info("Core dump to %s aborted: cannot preserve file permissions\n", cn->corename);
		return false;
	}
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return false;
	if (do_truncate(idmap, file->f_path.dentry, 0, 0, file))
		return false;
	return true;
}

// ---- The memory snapshot ----

unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
#define FILTER(type) (mm_flags & (1UL << MMF_DUMP_##type))
	// Kernel-provided pages (the vDSO) are always useful to a debugger.
	if (vma->ops && vma->ops->name && vma->ops->name(vma))
		return vma->end - vma->start;
	if (vma->vm_flags & (VM_DONTDUMP | VM_IO))
		return 0;
	if (vma->vm_flags & VM_SHARED) {
		bool anonymous = !vma->file || file_inode(vma->file)->i_nlink == 0;
		if (anonymous ? FILTER(ANON_SHARED) : FILTER(MAPPED_SHARED))
			return vma->end - vma->start;
		return 0;
	}
	if (vma->anon_vma && FILTER(ANON_PRIVATE))
		return vma->end - vma->start;
	if (!vma->file)
		return 0;
	if (FILTER(MAPPED_PRIVATE))
		return vma->end - vma->start;
	// The first page of an ELF file lets a debugger find its build.
	if (FILTER(ELF_HEADERS) && vma->page_offset == 0 && (vma->vm_flags & VM_READ)) {
		if (file_inode(vma->file)->i_mode & 0111)
			return PAGE_SIZE;
		// Decided after the lock is dropped: reading the page may fault.
		return ~0UL;
	}
	return 0;
#undef FILTER
}

static bool dump_vma_snapshot(struct core_dump_params *cprm)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long addr = 0;
	int i = 0;

	if (down_write_killable(&mm->mmap_lock))
		return false;
	cprm->vma_data_size = 0;
	cprm->vma_count = mm->area_count;
	cprm->vma_meta = cprm->vma_count > 0
				 ? (struct core_vma_record *)kvmalloc_array((size_t)cprm->vma_count,
									    sizeof(*cprm->vma_meta), GFP_KERNEL)
				 : nullptr;
	if (cprm->vma_count < 0 || (cprm->vma_count && !cprm->vma_meta)) {
		up_write(&mm->mmap_lock);
		cprm->vma_meta = nullptr;
		cprm->vma_count = 0;
		return false;
	}
	while (i < cprm->vma_count && (vma = find_vma(mm, addr)) != nullptr) {
		struct core_vma_record *m = &cprm->vma_meta[i++];
		m->start = vma->start;
		m->end = vma->end;
		m->flags = vma->vm_flags;
		m->dump_size = vma_dump_size(vma, cprm->mm_flags);
		m->page_offset = vma->page_offset;
		m->file = vma->file;
		if (m->file)
			get_file(m->file);
		addr = vma->end;
	}
	cprm->vma_count = i;
	up_write(&mm->mmap_lock);

	for (i = 0; i < cprm->vma_count; i++) {
		struct core_vma_record *m = &cprm->vma_meta[i];
		if (m->dump_size == ~0UL) {
			u8 magic[4];
			bool elf = mm_access_remote(mm, m->start, magic, 4, 0) == 4 &&
				   magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
			m->dump_size = elf ? PAGE_SIZE : 0;
		}
		cprm->vma_data_size += m->dump_size;
	}
	return true;
}

static void free_vma_snapshot(struct core_dump_params *cprm)
{
	if (!cprm->vma_meta)
		return;
	for (int i = 0; i < cprm->vma_count; i++)
		if (cprm->vma_meta[i].file)
			fput(cprm->vma_meta[i].file);
	kvfree(cprm->vma_meta);
	cprm->vma_meta = nullptr;
}

// ---- Output ----

static int __dump_emit(struct core_dump_params *cprm, const void *addr, int nr)
{
	struct file *file = cprm->file;
	loff_t pos = file->f_pos;

	if (cprm->written + (u64)nr > cprm->limit)
		return 0;
	if (dump_interrupted())
		return 0;
	ssize_t n = __kernel_write(file, addr, (size_t)nr, &pos);
	if (n != nr)
		return 0;
	file->f_pos = pos;
	cprm->written += (u64)n;
	cprm->pos += (u64)n;
	return 1;
}

// Zeros for skips on files that cannot seek (the pipe).
static const u8 dump_zero_page[PAGE_SIZE] __attribute__((aligned(PAGE_SIZE))) = {};

static int core_dump_skip_raw(struct core_dump_params *cprm, u64 nr)
{
	if (cprm->file->f_mode & FMODE_LSEEK) {
		if (dump_interrupted() || vfs_llseek(cprm->file, (loff_t)nr, SEEK_CUR) < 0)
			return 0;
		cprm->pos += nr;
		return 1;
	}
	while (nr > PAGE_SIZE) {
		if (!__dump_emit(cprm, dump_zero_page, PAGE_SIZE))
			return 0;
		nr -= PAGE_SIZE;
	}
	return nr ? __dump_emit(cprm, dump_zero_page, (int)nr) : 1;
}

static int dump_apply_skip(struct core_dump_params *cprm)
{
	if (!cprm->to_skip)
		return 1;
	u64 skip = cprm->to_skip;
	cprm->to_skip = 0;
	return core_dump_skip_raw(cprm, skip);
}

int dump_emit(struct core_dump_params *cprm, const void *addr, int nr)
{
	if (!dump_apply_skip(cprm))
		return 0;
	return __dump_emit(cprm, addr, nr);
}

void dump_skip(struct core_dump_params *cprm, size_t nr) { cprm->to_skip += nr; }

void dump_skip_to(struct core_dump_params *cprm, unsigned long pos) { cprm->to_skip = (u64)pos - cprm->pos; }

int dump_align(struct core_dump_params *cprm, int align)
{
	if (align <= 0 || (align & (align - 1)))
		return 0;
	unsigned int mod = (unsigned int)((cprm->pos + cprm->to_skip) & (u64)(align - 1));
	if (mod)
		cprm->to_skip += (u64)align - mod;
	return 1;
}

int core_dump_user_range(struct core_dump_params *cprm, unsigned long start, unsigned long len)
{
	for (unsigned long addr = start; addr < start + len; addr += PAGE_SIZE) {
		struct page *page = coredump_get_page(addr);
		if (!page) {
			// Never touched: a hole in the file (or zeros in the pipe).
			dump_skip(cprm, PAGE_SIZE);
			continue;
		}
		int stop = !dump_emit(cprm, page_address(page), PAGE_SIZE);
		put_page(page);
		if (stop)
			return 0;
	}
	return 1;
}

// ---- The dump ----

void do_coredump(const struct siginfo_core *siginfo)
{
	struct core_dump_state core_state;
	struct completion startup;
	struct core_name cn;
	struct mm_struct *mm = current->mm;
	struct binfmt *binfmt;
	const struct cred *old_cred;
	struct cred *cred;
	int retval = 0;
	int ispipe;
	size_t *argv = nullptr;
	int argc = 0;
	bool need_suid_safe = false;
	bool core_dumped = false;
	struct core_dump_params cprm = {};

	cprm.siginfo = siginfo;
	cprm.limit = rlimit(RLIMIT_CORE);
	cprm.mm_flags = mm ? mm->mm_flags : 0;

	binfmt = mm ? mm->binary_format : nullptr;
	if (!binfmt || !binfmt->core_dump)
		return;
	if (!(cprm.mm_flags & MMF_DUMPABLE_MASK))
		return;

	cred = prepare_creds();
	if (!cred)
		return;
	// A set-id program's dump is written as root, and only where root chose.
	if ((cprm.mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_ROOT) {
		cred->fsuid = GLOBAL_ROOT_UID;
		need_suid_safe = true;
	}

	retval = coredump_wait(siginfo->si_signo, &core_state, &startup);
	if (retval < 0) {
		abort_creds(cred);
		return;
	}

	old_cred = override_creds(cred);

	ispipe = format_corename(&cn, &cprm, &argv, &argc);

	if (ispipe) {
		char **helper_argv;
		struct usermode_request *sub_info;

		if (ispipe < 0) {
			pr_warn("format_corename failed\n");
			pr_warn("Aborting core\n");
			goto fail_unlock;
		}
		if (cprm.limit == 1) {
			// The helper itself crashed: its dump would feed itself.
			pr_warn("Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(current), current->command_name);
			pr_warn("Aborting core\n");
			goto fail_unlock;
		}
		cprm.limit = ~0UL;

		int dump_count = atomic_inc_return(&core_pipe_count);
		if (core_pipe_limit && core_pipe_limit < dump_count) {
			pr_warn("Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(current), current->command_name);
			pr_warn("Skipping core dump\n");
			goto fail_dropcount;
		}

		helper_argv = (char **)kmalloc_array((size_t)argc + 1, sizeof(*helper_argv), GFP_KERNEL);
		if (!helper_argv) {
			pr_warn("%s failed to allocate memory\n", "do_coredump");
			goto fail_dropcount;
		}
		for (int i = 0; i < argc; i++)
			helper_argv[i] = cn.corename + argv[i];
		helper_argv[argc] = nullptr;

		retval = -ENOMEM;
		sub_info = call_usermodehelper_setup(helper_argv[0], helper_argv, nullptr, GFP_KERNEL, umh_pipe_setup,
						     nullptr, &cprm);
		if (sub_info)
			retval = call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);
		kfree(helper_argv);
		if (retval) {
			pr_info("Core dump to |%s pipe failed\n", cn.corename);
			goto close_fail;
		}
	} else {
		if (cprm.limit < binfmt->min_coredump)
			goto fail_unlock;
		if (need_suid_safe && cn.corename[0] != '/') {
			pr_warn("Pid %d(%s) can only dump core to fully qualified path!\n", task_tgid_vnr(current),
				current->command_name);
			pr_warn("Skipping core dump\n");
			goto fail_unlock;
		}
		cprm.file = coredump_open(&cn, need_suid_safe);
		if (IS_ERR(cprm.file)) {
			cprm.file = nullptr;
			goto fail_unlock;
		}
		if (!coredump_file_ok(cprm.file, &cn))
			goto close_fail;
	}

	// Threads sharing the table could otherwise see the helper's pipe.
	if (task_unshare_files())
		goto close_fail;
	if (!dump_interrupted()) {
		if (!cprm.file) {
			pr_info("Core dump to |%s disabled\n", cn.corename);
			goto close_fail;
		}
		if (!dump_vma_snapshot(&cprm))
			goto close_fail;
		bool regular = S_ISREG(file_inode(cprm.file)->i_mode);
		if (regular)
			file_start_write(cprm.file);
		core_dumped = binfmt->core_dump(&cprm);
		// A trailing hole needs one real byte for the file to have its size.
		if (cprm.to_skip) {
			cprm.to_skip--;
			dump_emit(&cprm, "", 1);
		}
		if (regular)
			file_end_write(cprm.file);
		free_vma_snapshot(&cprm);
	}
	if (ispipe && core_pipe_limit)
		wait_for_dump_helpers(cprm.file);
close_fail:
	if (cprm.file)
		filp_close(cprm.file, nullptr);
fail_dropcount:
	if (ispipe > 0)
		atomic_dec(&core_pipe_count);
fail_unlock:
	kfree(argv);
	kfree(cn.corename);
	put_pid(cprm.pid);
	coredump_finish(core_dumped);
	revert_creds(old_cred);
	put_cred(cred);
}

// ---- Sysctls ----

void validate_coredump_safety(void)
{
	if (suid_dumpable == SUID_DUMP_ROOT && core_pattern[0] != '/' && core_pattern[0] != '|') {
		pr_warn("Unsafe core_pattern used with fs.suid_dumpable=2.\n"
			"Pipe handler or fully qualified core dump path required.\n"
			"Set kernel.core_pattern before fs.suid_dumpable.\n");
	}
}

static int proc_dostring_coredump(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int error = proc_dostring(table, write, buffer, lenp, ppos);
	if (!error && write)
		validate_coredump_safety();
	return error;
}

struct ctl_table coredump_sysctls[3] = {
	{
		.procname = "core_uses_pid",
		.data = &core_uses_pid,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "core_pattern",
		.data = core_pattern,
		.maxlen = sizeof(core_pattern),
		.mode = 0644,
		.proc_handler = proc_dostring_coredump,
	},
	{
		.procname = "core_pipe_limit",
		.data = &core_pipe_limit,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
};

int init_fs_coredump_sysctls(void)
{
	register_sysctl_init("kernel", coredump_sysctls, "coredump_sysctls", ARRAY_SIZE(coredump_sysctls));
	return 0;
}
fs_initcall(init_fs_coredump_sysctls);
