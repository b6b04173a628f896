// Descriptor tables. A table maps small integers to references on open
// files with a close-on-exec bit each. The lowest free number is found
// through two bitmaps: one bit per descriptor, and one bit per word of
// those that is set when the word is full, so a table with many open
// descriptors is searched a word at a time. Lookups run under RCU without
// the table lock; a replaced table is freed after a grace period.
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bitops.h>
#include <zelvo/find.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/irqflags.h>
#include <zelvo/rcupdate.h>
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>

// The largest hard limit of open files a process may set ("nr_open").
unsigned int sysctl_nr_open = 1024 * 1024;

// The table embedded in the structure points at the arrays embedded beside it, so no allocation is
// needed before the first descriptor. The object is static, which is why put_files_struct must not
// hand it to the slab cache.
struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.resize_in_progress = false,
	.resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
	.fdt = &init_files.fdtab,
	.fdtab =
		{
			.max_fds = NR_OPEN_DEFAULT,
			.fd = &init_files.fd_array[0],
			.close_on_exec = init_files.close_on_exec_init,
			.open_fds = init_files.open_fds_init,
			.full_fds_bits = init_files.full_fds_bits_init,
			.rcu = {},
		},
	.table_lock = __SPIN_LOCK_UNLOCKED(init_files.table_lock),
	.next_fd = 0,
	.close_on_exec_init = {},
	.open_fds_init = {},
	.full_fds_bits_init = {},
	.fd_array = {},
};

// Words needed for the second-level bitmap, which has one bit per word of open_fds. With 64-bit
// longs, 256 descriptors fill 4 words and need 1 word here; 8192 fill 128 words and need 2.
#define BITBIT_NR(nr) BITS_TO_LONGS(BITS_TO_LONGS(nr))
#define BITBIT_SIZE(nr) (BITBIT_NR(nr) * sizeof(long))

// The three bitmaps share one block that starts at open_fds, so two kvfree calls cover all arrays.
// Must not be given the table embedded in a files_struct, whose arrays are not separate
// allocations.
static void __free_fdtable(struct fdtable *fdt)
{
	kvfree(fdt->fd);
	kvfree(fdt->open_fds);
	kfree(fdt);
}

static void free_fdtable_rcu(struct callback_head *rcu) { __free_fdtable(container_of(rcu, struct fdtable, rcu)); }

// Copies the bitmaps of the first count descriptors and zeroes the rest.
static void copy_fd_bitmaps(struct fdtable *nfdt, struct fdtable *ofdt, unsigned int count)
{
	// Whole bytes are enough because count and max_fds are multiples of BITS_PER_LONG: 256
	// descriptors are 32 bytes in each bitmap.
	unsigned int cpy = count / BITS_PER_BYTE;
	unsigned int set = (nfdt->max_fds - count) / BITS_PER_BYTE;

	memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
	memset((char *)nfdt->open_fds + cpy, 0, set);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
	memset((char *)nfdt->close_on_exec + cpy, 0, set);

	unsigned int words = count / BITS_PER_LONG;
	unsigned int fcpy = (unsigned int)BITBIT_SIZE(count);
	// Copies whole second-level words. If count covers 3 descriptor words, the mask below is (1 <<
	// 3) - 1 = 7 and keeps just their three bits; a stale bit above would mark an empty word of
	// the new table as full and hide its free numbers.
	memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, fcpy);
	// The last copied word may describe descriptor words beyond count.
	if (words % BITS_PER_LONG)
		nfdt->full_fds_bits[BITBIT_NR(count) - 1] &= (1UL << (words % BITS_PER_LONG)) - 1;
	memset((char *)nfdt->full_fds_bits + fcpy, 0, BITBIT_SIZE(nfdt->max_fds) - fcpy);
}

static void copy_fdtable(struct fdtable *nfdt, struct fdtable *ofdt)
{
	BUG_ON(nfdt->max_fds < ofdt->max_fds);
	size_t cpy = ofdt->max_fds * sizeof(struct file *);
	size_t set = (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *);
	// The pointers move without new references: the old array is discarded after the switch, and
	// its references then belong to the new one.
	memcpy(nfdt->fd, ofdt->fd, cpy);
	memset((char *)nfdt->fd + cpy, 0, set);
	copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

// Returns a table with room for at least wanted descriptors, or an error pointer. The arrays are
// not initialised, so the caller has to fill pointers and bitmaps before publishing it. It may
// sleep and must be called without table_lock. Sizes step up as 256 for 256, 512 for 257, 1024 for
// 513.
static struct fdtable *alloc_fdtable(unsigned int wanted)
{
	unsigned int nr;

	// 256 first (a page of pointers on this machine), then powers of two.
	if (wanted < 256)
		nr = 256;
	else
		nr = 1U << fls(wanted - 1);
	if (nr > sysctl_nr_open) {
		// The limit need not be a multiple of the word size, but the bitmaps are handled in whole
		// words, so it is rounded down. If that leaves too little for the request, the table
		// cannot grow.
		nr = sysctl_nr_open & ~(BITS_PER_LONG - 1);
		if (nr < wanted)
			return (struct fdtable *)ERR_PTR(-EMFILE);
	}
	// The pointer array must stay below the largest int in bytes.
	if (nr > 0x1fffffffU)
		return (struct fdtable *)ERR_PTR(-EMFILE);

	auto *fdt = (struct fdtable *)kmalloc(sizeof(struct fdtable), GFP_KERNEL_ACCOUNT);
	if (!fdt)
		goto out;
	fdt->max_fds = nr;
	fdt->fd = (struct file **)kvmalloc((size_t)nr * sizeof(struct file *), GFP_KERNEL_ACCOUNT);
	if (!fdt->fd)
		goto out_fdt;
	{
		// One block holds open_fds, close_on_exec and full_fds_bits in that order. With 64-bit
		// longs, 256 descriptors take 32 + 32 + 8 = 72 bytes.
		size_t bytes = 2 * nr / BITS_PER_BYTE + BITBIT_SIZE(nr);
		if (bytes < 32)
			bytes = 32;
		auto *data = (char *)kvmalloc(bytes, GFP_KERNEL_ACCOUNT);
		if (!data)
			goto out_arr;
		fdt->open_fds = (unsigned long *)data;
		data += nr / BITS_PER_BYTE;
		fdt->close_on_exec = (unsigned long *)data;
		data += nr / BITS_PER_BYTE;
		fdt->full_fds_bits = (unsigned long *)data;
	}
	return fdt;

out_arr:
	kvfree(fdt->fd);
out_fdt:
	kfree(fdt);
out:
	return (struct fdtable *)ERR_PTR(-ENOMEM);
}

// Grows the table to hold nr (called and returning with table_lock
// held, dropped meanwhile): 1 when it grew, an error otherwise.
static int expand_fdtable(struct files_struct *files, unsigned int nr)
{
	// The allocation may sleep, which a spinlock forbids. The caller has set resize_in_progress,
	// so no second resize starts in the gap.
	spin_unlock(&files->table_lock);
	struct fdtable *new_fdt = alloc_fdtable(nr + 1);
	// Lock-free readers of the old array must be done before it is copied.
	if (atomic_read(&files->count) > 1)
		synchronize_rcu();
	spin_lock(&files->table_lock);
	// Checked only after the lock is taken again, because the caller expects to hold it on failure
	// too.
	if (IS_ERR(new_fdt))
		return (int)PTR_ERR(new_fdt);
	// Read again under the lock. It is still too small for nr, as other growers wait in
	// expand_files until this resize ends.
	struct fdtable *cur_fdt = files_fdtable(files);
	BUG_ON(nr < cur_fdt->max_fds);
	copy_fdtable(new_fdt, cur_fdt);
	WRITE_ONCE(files->fdt, new_fdt);
	// The embedded table lives as long as files itself and is not freed here. Any other old table
	// may still be in use by RCU readers, so its release is deferred.
	if (cur_fdt != &files->fdtab)
		call_rcu(&cur_fdt->rcu, free_fdtable_rcu);
	return 1;
}

// Called and returns with table_lock held. 0 means the table was large enough and the lock was
// kept; 1 means the lock was dropped and the table may have been replaced, so the caller must
// reload its fdt pointer; negative is an error.
static int expand_files(struct files_struct *files, unsigned int nr)
{
	int expanded = 0;
	int err;

repeat:
	if (nr < files_fdtable(files)->max_fds)
		return expanded;
	if (nr >= sysctl_nr_open)
		return -EMFILE;
	// Another thread is resizing. After the wait its table may still be too small for nr, or its
	// attempt may have failed, so the test starts over. The result is then at least 1, because the
	// lock was released.
	if (files->resize_in_progress) {
		spin_unlock(&files->table_lock);
		wait_event(files->resize_wait, !files->resize_in_progress);
		spin_lock(&files->table_lock);
		expanded = 1;
		goto repeat;
	}
	files->resize_in_progress = true;
	err = expand_fdtable(files, nr);
	files->resize_in_progress = false;
	// Waiters are woken after a failed resize as well; otherwise they would sleep on with nobody
	// left to grow the table.
	wake_up_all(&files->resize_wait);
	return err;
}

// The caller holds table_lock, since the non-atomic bit operations would lose concurrent updates.
// Testing first avoids a write when the bit is clear already.
static inline void __set_close_on_exec(unsigned int fd, struct fdtable *fdt, bool set)
{
	if (set)
		__set_bit(fd, fdt->close_on_exec);
	else if (test_bit(fd, fdt->close_on_exec))
		__clear_bit(fd, fdt->close_on_exec);
}

static inline void __set_open_fd(unsigned int fd, struct fdtable *fdt, bool set)
{
	__set_bit(fd, fdt->open_fds);
	__set_close_on_exec(fd, fdt, set);
	fd /= BITS_PER_LONG;
	// The complement is zero when the word has no free number left, and its second-level bit is
	// then set.
	if (!~fdt->open_fds[fd])
		__set_bit(fd, fdt->full_fds_bits);
}

static inline void __clear_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__clear_bit(fd, fdt->open_fds);
	// No test is needed: a word that has just lost a bit cannot be full. The close-on-exec bit
	// stays as it is, because __set_open_fd writes it afresh when the number is used again.
	__clear_bit(fd / BITS_PER_LONG, fdt->full_fds_bits);
}

static inline bool fd_is_open(unsigned int fd, const struct fdtable *fdt) { return test_bit(fd, fdt->open_fds); }

// The highest descriptor to copy, rounded up to whole words: below
// punch_hole when the highest open one lies inside it.
static unsigned int sane_fdtable_size(struct fdtable *fdt, struct fd_range *punch_hole)
{
	// find_last_bit returns the size it was given when no bit is set, which is what both
	// comparisons below detect.
	unsigned int last = (unsigned int)find_last_bit(fdt->open_fds, fdt->max_fds);

	if (last == fdt->max_fds)
		return NR_OPEN_DEFAULT;
	// With descriptors 0 to 2 and 500 open and a hole from 3 upwards, last goes from 500 to 2, and
	// one bitmap word is copied. A hole that ends below last does not shorten the copy; its
	// descriptors are copied and closed later by the caller.
	if (punch_hole && punch_hole->to >= last && punch_hole->from <= last) {
		last = (unsigned int)find_last_bit(fdt->open_fds, punch_hole->from);
		if (last == punch_hole->from)
			return NR_OPEN_DEFAULT;
	}
	return ALIGN(last + 1, BITS_PER_LONG);
}

// Sets up the embedded table but does not clear its bitmaps or fd_array. dup_fd fills those before
// the structure is used.
void files_struct_init(struct files_struct *newf)
{
	atomic_set(&newf->count, 1);
	spin_lock_init(&newf->table_lock);
	newf->resize_in_progress = false;
	init_waitqueue_head(&newf->resize_wait);
	newf->next_fd = 0;
	struct fdtable *fdt = &newf->fdtab;
	fdt->max_fds = NR_OPEN_DEFAULT;
	fdt->close_on_exec = newf->close_on_exec_init;
	fdt->open_fds = newf->open_fds_init;
	fdt->full_fds_bits = newf->full_fds_bits_init;
	fdt->fd = &newf->fd_array[0];
	newf->fdt = fdt;
}

// Returns a private copy with count 1, whose slots hold their own file references, or an error
// pointer. punch_hole may be null; it only allows the copy to be shorter and does not promise that
// the range is empty in it.
struct files_struct *dup_fd(struct files_struct *oldf, struct fd_range *punch_hole)
{
	auto *newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		return (struct files_struct *)ERR_PTR(-ENOMEM);
	files_struct_init(newf);
	struct fdtable *new_fdt = &newf->fdtab;

	spin_lock(&oldf->table_lock);
	struct fdtable *old_fdt = files_fdtable(oldf);
	unsigned int open_files = sane_fdtable_size(old_fdt, punch_hole);

	// The copy may need more room than the embedded table: allocate
	// without the lock and look again, the old table may have grown.
	while (open_files > new_fdt->max_fds) {
		spin_unlock(&oldf->table_lock);
		// A table from an earlier round has turned out too small; it was not published, so it is
		// freed without a grace period.
		if (new_fdt != &newf->fdtab)
			__free_fdtable(new_fdt);
		new_fdt = alloc_fdtable(open_files);
		if (IS_ERR(new_fdt)) {
			kmem_cache_free(files_cachep, newf);
			// The error pointer is passed on with another pointer type; the encoded error is the
			// same.
			return (struct files_struct *)new_fdt;
		}
		spin_lock(&oldf->table_lock);
		old_fdt = files_fdtable(oldf);
		open_files = sane_fdtable_size(old_fdt, punch_hole);
	}

	copy_fd_bitmaps(new_fdt, old_fdt, open_files);

	struct file **old_fds = old_fdt->fd;
	struct file **new_fds = new_fdt->fd;
	for (unsigned int i = 0; i < open_files; i++) {
		struct file *f = *old_fds++;
		if (f) {
			// Taken under the old table's lock, so the file cannot be closed between reading the
			// slot and counting the reference.
			get_file(f);
		} else {
			// Reserved by an open that has not installed yet: the copy
			// would never see the file, so the number is free there.
			__clear_open_fd(i, new_fdt);
		}
		*new_fds++ = f;
	}
	spin_unlock(&oldf->table_lock);

	// new_fds now points just past the copied slots. The rest must be null, since neither
	// alloc_fdtable nor the slab allocation cleared it.
	memset(new_fds, 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
	WRITE_ONCE(newf->fdt, new_fdt);
	return newf;
}

static struct fdtable *close_files(struct files_struct *files)
{
	// The last reference: nobody else can reach the table.
	struct fdtable *fdt = files->fdt;
	unsigned int i = 0, j = 0;

	for (;;) {
		// Each bitmap word restarts i at its first descriptor, because the inner loop stops at the
		// highest set bit and leaves i short of the word's end.
		i = j * BITS_PER_LONG;
		if (i >= fdt->max_fds)
			break;
		unsigned long set = fdt->open_fds[j++];
		while (set) {
			if (set & 1) {
				struct file *file = xchg(&fdt->fd[i], nullptr);
				if (file) {
					filp_close(file, files);
					cond_resched();
				}
			}
			i++;
			set >>= 1;
		}
	}
	return fdt;
}

// Drops one reference and, with the last, closes the files before freeing the table they are read
// from. A table that was allocated separately goes first, then the structure.
void put_files_struct(struct files_struct *files)
{
	if (atomic_dec_and_test(&files->count)) {
		if (files == &init_files)
			return;
		struct fdtable *fdt = close_files(files);
		if (fdt != &files->fdtab)
			__free_fdtable(fdt);
		kmem_cache_free(files_cachep, files);
	}
}

void exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;
	if (!files)
		return;
	unsigned long flags;
	local_irq_save(flags);
	// The pointer is cleared before the reference is dropped, so the task does not keep pointing
	// at a structure that may be freed.
	tsk->files = nullptr;
	local_irq_restore(flags);
	put_files_struct(files);
}

static unsigned int find_next_fd(struct fdtable *fdt, unsigned int start)
{
	unsigned int maxfd = fdt->max_fds;
	unsigned int maxbit = maxfd / BITS_PER_LONG;
	unsigned int bitbit = start / BITS_PER_LONG;

	// Skips full words through the second level. With 64-bit longs and start 70, the search begins
	// at word 1: if that is full and word 2 is not, it yields 128; if word 1 has room, it yields
	// 64 and start stays at 70.
	bitbit = (unsigned int)find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit) * BITS_PER_LONG;
	// No free number: maxfd is returned, which alloc_fd takes as a request to grow the table.
	if (bitbit >= maxfd)
		return maxfd;
	if (bitbit > start)
		start = bitbit;
	return (unsigned int)find_next_zero_bit(fdt->open_fds, maxfd, start);
}

// Reserves the lowest free number in [start, end) and marks it open with an empty slot. The caller
// must follow with fd_install or put_unused_fd, or the number stays taken.
static int alloc_fd(unsigned int start, unsigned int end, unsigned int flags)
{
	struct files_struct *files = current->files;
	unsigned int fd;
	int error;
	struct fdtable *fdt;

	spin_lock(&files->table_lock);
repeat:
	fdt = files_fdtable(files);
	fd = start;
	// next_fd is a lower bound: no free number lies below it, so the search can begin there.
	if (fd < files->next_fd)
		fd = files->next_fd;
	if (fd < fdt->max_fds)
		fd = find_next_fd(fdt, fd);

	error = -EMFILE;
	if (fd >= end)
		goto out;
	error = expand_files(files, fd);
	if (error < 0)
		goto out;
	// The lock was dropped while growing, so fdt is stale and fd may have been taken by another
	// thread.
	if (error)
		goto repeat;

	// Only a search that began at or below next_fd proves that everything under fd is taken. With
	// next_fd 5 and start 10, a result of 10 says nothing about 5 to 9, and next_fd stays 5.
	if (start <= files->next_fd)
		files->next_fd = fd + 1;
	__set_open_fd(fd, fdt, flags & O_CLOEXEC);
	error = (int)fd;
	if (rcu_access_pointer(fdt->fd[fd]) != nullptr) {
		printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
		rcu_assign_pointer(fdt->fd[fd], nullptr);
	}
out:
	spin_unlock(&files->table_lock);
	return error;
}

int get_unused_fd_flags(unsigned int flags) { return alloc_fd(0, (unsigned int)rlimit(RLIMIT_NOFILE), flags); }

// The caller holds table_lock and has already emptied the slot. Lowering next_fd keeps it a valid
// lower bound for alloc_fd.
static void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	__clear_open_fd(fd, fdt);
	if (fd < files->next_fd)
		files->next_fd = fd;
}

// Gives back a number that was reserved but got no file. An installed descriptor has to go through
// pick_file instead, or its reference would be left in the slot.
void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current->files;
	spin_lock(&files->table_lock);
	__put_unused_fd(files, fd);
	spin_unlock(&files->table_lock);
}

// Hands the caller's reference to the slot; the caller must not drop it afterwards. The number
// must have been reserved and still be empty.
void fd_install(unsigned int fd, struct file *file)
{
	struct files_struct *files = current->files;
	struct fdtable *fdt;

	rcu_read_lock_sched();
	// During a resize the store goes under table_lock. It then lands either in the old array
	// before the copy or in the new one, and cannot fall between them.
	if (unlikely(files->resize_in_progress)) {
		rcu_read_unlock_sched();
		spin_lock(&files->table_lock);
		fdt = files_fdtable(files);
		BUG_ON(fdt->fd[fd] != nullptr);
		rcu_assign_pointer(fdt->fd[fd], file);
		spin_unlock(&files->table_lock);
		return;
	}
	fdt = rcu_dereference_sched(files->fdt);
	BUG_ON(fdt->fd[fd] != nullptr);
	rcu_assign_pointer(fdt->fd[fd], file);
	rcu_read_unlock_sched();
}

// Takes the file out of its slot; the caller holds table_lock.
static struct file *pick_file(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);

	if (fd >= fdt->max_fds)
		return nullptr;
	struct file *file = fdt->fd[fd];
	if (file) {
		rcu_assign_pointer(fdt->fd[fd], nullptr);
		// Frees the number while the lock is still held, so an empty slot and a clear open bit
		// appear together to other lock holders.
		__put_unused_fd(files, fd);
	}
	return file;
}

// The slot is emptied under the lock, but the file is closed after it is released, because
// filp_close may sleep.
int close_fd(unsigned int fd)
{
	struct files_struct *files = current->files;

	spin_lock(&files->table_lock);
	struct file *file = pick_file(files, fd);
	spin_unlock(&files->table_lock);
	if (!file)
		return -EBADF;
	return filp_close(file, files);
}

// As close_fd, but the slot's reference passes to the caller, who decides how to flush and release
// the file.
struct file *file_close_fd(unsigned int fd)
{
	struct files_struct *files = current->files;

	spin_lock(&files->table_lock);
	struct file *file = pick_file(files, fd);
	spin_unlock(&files->table_lock);
	return file;
}

void do_close_on_exec(struct files_struct *files)
{
	spin_lock(&files->table_lock);
	for (unsigned int i = 0;; i++) {
		struct fdtable *fdt = files_fdtable(files);
		unsigned int fd = i * BITS_PER_LONG;
		if (fd >= fdt->max_fds)
			break;
		unsigned long set = fdt->close_on_exec[i];
		if (!set)
			continue;
		// The whole word is cleared at once and the walk goes on with the local copy in set, so
		// dropping the lock below does not disturb it.
		fdt->close_on_exec[i] = 0;
		for (; set; fd++, set >>= 1) {
			if (!(set & 1))
				continue;
			// A set bit does not prove an open file: the number may be reserved only, or closed
			// with its old bit left behind.
			struct file *file = fdt->fd[fd];
			if (!file)
				continue;
			rcu_assign_pointer(fdt->fd[fd], nullptr);
			__put_unused_fd(files, fd);
			spin_unlock(&files->table_lock);
			filp_close(file, files);
			cond_resched();
			spin_lock(&files->table_lock);
			// The table may have grown meanwhile.
			fdt = files_fdtable(files);
		}
	}
	spin_unlock(&files->table_lock);
}

// The long-term lookup: a counted reference, or null. A file whose count
// already reached zero is being released; a slot that changed while the
// reference was taken is looked up again.
static struct file *__fget_files(struct files_struct *files, unsigned int fd, fmode_t mask)
{
	struct file *file;

	rcu_read_lock();
	for (;;) {
		struct fdtable *fdt = rcu_dereference(files->fdt);
		if (fd >= fdt->max_fds) {
			file = nullptr;
			break;
		}
		struct file **fdentry = fdt->fd + fd;
		file = rcu_dereference(*fdentry);
		// A file with a bit of mask in its mode counts as absent, and the caller cannot tell it
		// from a closed descriptor.
		if (!file || (file->f_mode & mask)) {
			file = nullptr;
			break;
		}
		// The count had reached zero, so this file is on its way out; the retry reads the table
		// and the slot afresh.
		if (!atomic_long_inc_not_zero(&file->f_count))
			continue;
		if (file == rcu_access_pointer(*fdentry) && fdt == rcu_access_pointer(files->fdt))
			break;
		fput(file);
	}
	rcu_read_unlock();
	return file;
}

static struct file *__fget(unsigned int fd, fmode_t mask) { return __fget_files(current->files, fd, mask); }

// Files opened with O_PATH are refused here, while fget_raw accepts them.
struct file *fget(unsigned int fd) { return __fget(fd, FMODE_PATH); }
struct file *fget_raw(unsigned int fd) { return __fget(fd, 0); }

struct file *fget_task(struct task_struct *task, unsigned int fd)
{
	struct files_struct *files = task->files;
	return files ? __fget_files(files, fd, 0) : nullptr;
}

// Takes no reference. The caller must be inside an RCU read section, and the file is valid only
// until that section ends unless it is pinned.
struct file *task_lookup_fd_rcu(struct task_struct *task, unsigned int fd)
{
	struct files_struct *files = task->files;
	if (!files)
		return nullptr;
	struct fdtable *fdt = rcu_dereference(files->fdt);
	return fd < fdt->max_fds ? rcu_dereference(fdt->fd[fd]) : nullptr;
}

// Searches from *ret_fd upwards and stores the number found there. To continue, the caller passes
// that number plus one. On null *ret_fd is unchanged. The RCU rules of task_lookup_fd_rcu apply.
struct file *task_lookup_next_fd_rcu(struct task_struct *task, unsigned int *ret_fd)
{
	struct files_struct *files = task->files;
	if (!files)
		return nullptr;
	struct fdtable *fdt = rcu_dereference(files->fdt);
	for (unsigned int fd = *ret_fd; fd < fdt->max_fds; fd++) {
		struct file *file = rcu_dereference(fdt->fd[fd]);
		if (file) {
			*ret_fd = fd;
			return file;
		}
	}
	return nullptr;
}

// Calls f on each open file from n upwards until it returns nonzero, and returns that value or 0.
// f runs under table_lock, so it must not sleep or call functions here that take the lock.
int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
	       const void *p)
{
	int res = 0;

	if (!files)
		return 0;
	spin_lock(&files->table_lock);
	for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++, fdt = files_fdtable(files)) {
		struct file *file = fdt->fd[n];
		if (!file)
			continue;
		res = f(p, file, n);
		if (res)
			break;
	}
	spin_unlock(&files->table_lock);
	return res;
}

// The short-term lookup: an unshared table cannot lose the descriptor
// meanwhile, so no reference is needed.
static unsigned long __fget_light(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;

	if (atomic_read(&files->count) == 1) {
		struct fdtable *fdt = files->fdt;
		if (fd >= fdt->max_fds)
			return 0;
		struct file *file = fdt->fd[fd];
		if (!file || (file->f_mode & mask))
			return 0;
		// A plain pointer with no flag bits: the reference is borrowed from the table, and the
		// matching fdput has nothing to drop.
		return (unsigned long)file;
	}
	struct file *file = __fget_files(files, fd, mask);
	// File pointers are aligned, which leaves the low bits free to record that a counted reference
	// must be put back.
	return file ? (unsigned long)file | FDPUT_FPUT : 0;
}

struct fd __fdget(unsigned int fd) { return {__fget_light(fd, FMODE_PATH)}; }
struct fd __fdget_raw(unsigned int fd) { return {__fget_light(fd, 0)}; }

struct fd __fdget_pos(unsigned int fd)
{
	struct fd f = __fdget(fd);
	struct file *file = fd_file(f);

	if (file && (file->f_mode & FMODE_ATOMIC_POS)) {
		// A borrowed reference leaves the count at 1 for a file held by one slot, and the position
		// needs no lock. A counted lookup raises it to at least 2 and so takes the lock. Files
		// with iterate_shared are locked at any count.
		if (atomic_long_read(&file->f_count) > 1 || file->f_op->iterate_shared) {
			f.word |= FDPUT_POS_UNLOCK;
			mutex_lock(&file->f_pos_lock);
		}
	}
	return f;
}

void __f_unlock_pos(struct file *f) { mutex_unlock(&f->f_pos_lock); }

// A number beyond the table is ignored. It is not checked whether the descriptor is open.
void set_close_on_exec(unsigned int fd, int flag)
{
	struct files_struct *files = current->files;
	spin_lock(&files->table_lock);
	struct fdtable *fdt = files_fdtable(files);
	if (fd < fdt->max_fds)
		__set_close_on_exec(fd, fdt, flag);
	spin_unlock(&files->table_lock);
}

bool get_close_on_exec(unsigned int fd)
{
	struct files_struct *files = current->files;
	rcu_read_lock();
	struct fdtable *fdt = files_fdtable(files);
	bool res = fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
	rcu_read_unlock();
	return res;
}

// No reference is taken: the result is valid only while table_lock is held.
static struct file *files_lookup_fd_locked(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	return fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
}

// Installs file at fd (table_lock held, released here) and closes what
// was there.
static int do_dup2(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags)
{
	struct fdtable *fdt = files_fdtable(files);
	struct file *tofree = fdt->fd[fd];

	// The number is reserved by an alloc_fd whose file is still to come. Filling the slot now
	// would make that thread's fd_install hit its BUG_ON.
	if (!tofree && fd_is_open(fd, fdt)) {
		spin_unlock(&files->table_lock);
		return -EBUSY;
	}
	// The slot gets its own reference, and it must be taken before the unlock: in ksys_dup3 file
	// is kept alive only by the old descriptor's slot, which another thread could close
	// afterwards.
	get_file(file);
	rcu_assign_pointer(fdt->fd[fd], file);
	// Also right when fd was open before, as the close-on-exec bit is then overwritten. next_fd
	// needs no change, since taking a number leaves it a valid lower bound.
	__set_open_fd(fd, fdt, flags & O_CLOEXEC);
	spin_unlock(&files->table_lock);
	if (tofree)
		filp_close(tofree, files);
	return (int)fd;
}

// A null file means close. Otherwise the caller keeps its own reference, and the result is fd or a
// negative error.
int replace_fd(unsigned int fd, struct file *file, unsigned int flags)
{
	struct files_struct *files = current->files;

	if (!file)
		return close_fd(fd);
	if (fd >= rlimit(RLIMIT_NOFILE))
		return -EBADF;
	spin_lock(&files->table_lock);
	int err = expand_files(files, fd);
	if (err < 0) {
		spin_unlock(&files->table_lock);
		return err;
	}
	return do_dup2(files, file, fd, flags);
}

int __receive_fd(struct file *file, int __user *ufd, unsigned int o_flags)
{
	int new_fd = get_unused_fd_flags(o_flags);
	if (new_fd < 0)
		return new_fd;
	// User words are stored in the target's byte order.
	__be32 be_fd = cpu_to_be32((u32)new_fd);
	// The number is written before the file is installed, while a failed copy can still be undone
	// by releasing the reservation.
	if (ufd && copy_to_user(ufd, &be_fd, sizeof(be_fd))) {
		put_unused_fd((unsigned int)new_fd);
		return -EFAULT;
	}
	fd_install((unsigned int)new_fd, get_file(file));
	__receive_sock(file);
	return new_fd;
}

int receive_fd(struct file *file, unsigned int o_flags) { return __receive_fd(file, nullptr, o_flags); }

int receive_fd_replace(int new_fd, struct file *file, unsigned int o_flags)
{
	int error = replace_fd((unsigned int)new_fd, file, o_flags);
	return error < 0 ? error : new_fd;
}

// Finds the lowest free number at or above from. The extra reference is taken only once a number
// is reserved, so a failure leaves the count alone.
int f_dupfd(unsigned int from, struct file *file, unsigned int flags)
{
	unsigned long nofile = rlimit(RLIMIT_NOFILE);

	if (from >= nofile)
		return -EINVAL;
	int err = alloc_fd(from, (unsigned int)nofile, flags);
	if (err >= 0) {
		get_file(file);
		fd_install((unsigned int)err, file);
	}
	return err;
}

long ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
	struct files_struct *files = current->files;

	if ((flags & ~O_CLOEXEC) != 0)
		return -EINVAL;
	if (unlikely(oldfd == newfd))
		return -EINVAL;
	if (newfd >= rlimit(RLIMIT_NOFILE))
		return -EBADF;

	spin_lock(&files->table_lock);
	// Growing comes before the lookup because it may drop table_lock, and a file found earlier
	// could be closed meanwhile. Its error is held back so that a bad oldfd is reported first.
	int err = expand_files(files, newfd);
	struct file *file = files_lookup_fd_locked(files, oldfd);
	if (unlikely(!file)) {
		spin_unlock(&files->table_lock);
		return -EBADF;
	}
	if (unlikely(err < 0)) {
		spin_unlock(&files->table_lock);
		// -EMFILE here means that newfd lies beyond what a table may hold, which callers of dup3
		// see as a bad descriptor.
		return err == -EMFILE ? -EBADF : err;
	}
	return do_dup2(files, file, newfd, (unsigned int)flags);
}

long ksys_dup2(unsigned int oldfd, unsigned int newfd)
{
	// Equal numbers succeed without any change, close-on-exec bit included, provided the
	// descriptor is open; ksys_dup3 would refuse them.
	if (unlikely(newfd == oldfd)) {
		struct files_struct *files = current->files;
		rcu_read_lock();
		struct fdtable *fdt = files_fdtable(files);
		long retval = (oldfd < fdt->max_fds && fdt->fd[oldfd]) ? (long)oldfd : -EBADF;
		rcu_read_unlock();
		return retval;
	}
	return ksys_dup3(oldfd, newfd, 0);
}

long ksys_dup(unsigned int fildes)
{
	// The lookup's reference becomes the new slot's reference, so no get_file follows, and it is
	// put back only when no number is free.
	struct file *file = fget_raw(fildes);
	if (!file)
		return -EBADF;
	int ret = get_unused_fd_flags(0);
	if (ret >= 0)
		fd_install((unsigned int)ret, file);
	else
		fput(file);
	return ret;
}

long ksys_close(unsigned int fd)
{
	// The number is free for reuse from here on, even if the flush below reports an error.
	struct file *file = file_close_fd(fd);
	if (!file)
		return -EBADF;
	int retval = filp_flush(file, current->files);
	// The release is complete when close returns.
	__fput_sync(file);
	// The descriptor is gone already: a restart could not find it.
	if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
		     retval == -ERESTART_RESTARTBLOCK))
		retval = -EINTR;
	return retval;
}

static void __range_cloexec(struct files_struct *cur_fds, unsigned int fd, unsigned int max_fd)
{
	spin_lock(&cur_fds->table_lock);
	struct fdtable *fdt = files_fdtable(cur_fds);
	// Clamping bounds the loop to the table and keeps fd++ from wrapping when the caller passes
	// the largest unsigned value. Bits of unused numbers may be set as well; __set_open_fd
	// rewrites them on allocation.
	if (max_fd > fdt->max_fds - 1)
		max_fd = fdt->max_fds - 1;
	for (; fd <= max_fd; fd++)
		__set_bit(fd, fdt->close_on_exec);
	spin_unlock(&cur_fds->table_lock);
}

static void __range_close(struct files_struct *files, unsigned int fd, unsigned int max_fd)
{
	spin_lock(&files->table_lock);
	// The end is fixed once. pick_file reloads the table on each call, so growth while the lock is
	// dropped does no harm, but numbers added above the old end are not visited.
	unsigned int n = files_fdtable(files)->max_fds - 1;
	if (max_fd > n)
		max_fd = n;
	for (; fd <= max_fd; fd++) {
		struct file *file = pick_file(files, fd);
		if (file) {
			spin_unlock(&files->table_lock);
			filp_close(file, files);
			cond_resched();
			spin_lock(&files->table_lock);
		}
	}
	spin_unlock(&files->table_lock);
}

long ksys_close_range(unsigned int fd, unsigned int max_fd, unsigned int flags)
{
	struct task_struct *me = current;
	struct files_struct *cur_fds = me->files, *fds = nullptr;

	if (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC))
		return -EINVAL;
	if (fd > max_fd)
		return -EINVAL;

	// A table with one user is already private, so it is changed in place and fds stays null.
	if ((flags & CLOSE_RANGE_UNSHARE) && atomic_read(&cur_fds->count) > 1) {
		// For a close, the range is passed as a hole, so a large tail about to be closed need not
		// be copied. Descriptors of the range that are copied anyway are closed in the copy by
		// __range_close.
		struct fd_range range = {fd, max_fd}, *punch_hole = &range;
		// With close-on-exec the copy keeps every descriptor: only bits change.
		if (flags & CLOSE_RANGE_CLOEXEC)
			punch_hole = nullptr;
		fds = dup_fd(cur_fds, punch_hole);
		if (IS_ERR(fds))
			return PTR_ERR(fds);
		cur_fds = fds;
	}

	if (flags & CLOSE_RANGE_CLOEXEC)
		__range_cloexec(cur_fds, fd, max_fd);
	else
		__range_close(cur_fds, fd, max_fd);

	// The copy is switched in only after the range has been handled. The reference on the shared
	// table is dropped last, when the task no longer points to it.
	if (fds) {
		unsigned long irqf;
		local_irq_save(irqf);
		cur_fds = me->files;
		me->files = fds;
		local_irq_restore(irqf);
		put_files_struct(cur_fds);
	}
	return 0;
}

// The system call arguments arrive in the registers from gpr[3] on, and each wrapper narrows them
// to the types its worker takes.
long sys_close(struct pt_regs *regs) { return ksys_close((unsigned int)regs->gpr[3]); }
long sys_close_range(struct pt_regs *regs)
{
	return ksys_close_range((unsigned int)regs->gpr[3], (unsigned int)regs->gpr[4], (unsigned int)regs->gpr[5]);
}
long sys_dup(struct pt_regs *regs) { return ksys_dup((unsigned int)regs->gpr[3]); }
long sys_dup2(struct pt_regs *regs) { return ksys_dup2((unsigned int)regs->gpr[3], (unsigned int)regs->gpr[4]); }
long sys_dup3(struct pt_regs *regs)
{
	return ksys_dup3((unsigned int)regs->gpr[3], (unsigned int)regs->gpr[4], (int)regs->gpr[5]);
}
