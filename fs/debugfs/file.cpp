// Debugfs files: the guard that lets owners remove a file (and free what is
// behind it) while user space still holds it open, the proxy operation
// tables that apply the guard, and ready-made files over one variable.
#include "internal.h"
#include <zelvo/dcache.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kstrtox.h>
#include <zelvo/module_ref.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/ctype.h>
#include <zelvo/uaccess.h>
#include <zelvo/bug.h>
#include <arch/io.h>
#include <uapi/poll.h>

// The guard functions work on dentries while file operations receive a struct file, so each
// operation here starts by getting from one to the other through this helper.
static struct dentry *file_dentry_of(const struct file *filp) { return filp->f_path.dentry; }

// Returning zero reads as end of file, so a reader sees an empty file and not an error.
static ssize_t default_read_file(struct file *file, char __user *buf, size_t count, loff_t *ppos) { return 0; }

// Reports the full count as written without touching the buffer, so a writer does not retry the
// rest.
static ssize_t default_write_file(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return (ssize_t)count;
}

const struct file_operations debugfs_noop_fops = {
	.llseek = noop_llseek,
	.read = default_read_file,
	.write = default_write_file,
	.open = simple_open,
};

/* ---- the guard ------------------------------------------------------------ */

const struct file_operations *debugfs_real_fops(const struct file *filp)
{
	// The d_fsdata field has two forms. Until the first debugfs_file_get it holds the real
	// operations pointer with DEBUGFS_FSDATA_IS_REAL_FOPS_BIT set in it; from then on it holds a
	// pointer to a debugfs_file_guard, with that bit clear. This function reads only the second
	// form, so a debugfs_file_get on the dentry has to come first.
	auto *fsd = (struct debugfs_file_guard *)file_dentry_of(filp)->d_fsdata;

	if ((unsigned long)fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT) {
		// Only a guarded file knows its real operations for sure.
		WARN_ON(1);
		return nullptr;
	}
	return fsd->real_fops;
}

// Enters the guarded section: zero means the file's data may be used until debugfs_file_put, and
// an error means nothing is held, so no put may follow. The guard object is allocated on first
// use, which spares files that are never opened the memory. May sleep, because of the GFP_KERNEL
// allocation.
int debugfs_file_get(struct dentry *dentry)
{
	struct debugfs_file_guard *fsd;
	void *d_fsdata;

	if (WARN_ON(!d_is_reg(dentry)))
		return -EINVAL;
	d_fsdata = READ_ONCE(dentry->d_fsdata);
	if (!((unsigned long)d_fsdata & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT)) {
		fsd = (struct debugfs_file_guard *)d_fsdata;
	} else {
		fsd = (struct debugfs_file_guard *)kmalloc(sizeof(*fsd), GFP_KERNEL);
		if (!fsd)
			return -ENOMEM;
		// The mask takes the tag bit off again, leaving the plain operations pointer that was
		// stored when the file had no guard.
		fsd->real_fops = (const struct file_operations *)((unsigned long)d_fsdata &
								 ~DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
		// The count starts at one for the file itself, not for a user. Balanced gets and puts
		// therefore never bring it to zero; that takes a removal that drops this first reference.
		refcount_set(&fsd->active_users, 1);
		init_completion(&fsd->active_users_drained);
		void *expected = d_fsdata;
		// Two first users can both see the tagged pointer and both allocate. The exchange succeeds
		// only while d_fsdata still holds the value read above, so one guard is installed; the
		// loser frees its own and takes the winner's. Without this, the two would count users on
		// different guards.
		if (!__atomic_compare_exchange_n(&dentry->d_fsdata, &expected, (void *)fsd, false, __ATOMIC_SEQ_CST,
						 __ATOMIC_SEQ_CST)) {
			kfree(fsd);
			fsd = (struct debugfs_file_guard *)READ_ONCE(dentry->d_fsdata);
		}
	}
	// Checked after the guard is in place, so a removal under way is seen:
	// either here, or by the count it has dropped to zero.
	if (d_unlinked(dentry))
		return -EIO;
	// A plain increment could revive a count that has already reached zero, after the remover was
	// told that the users were gone. Refusing at zero keeps that state final.
	if (!refcount_inc_not_zero(&fsd->active_users))
		return -EIO;
	return 0;
}

// Leaves the section entered by a successful debugfs_file_get. The put that brings the count to
// zero completes active_users_drained, which wakes whoever waits for the last user; the file's
// data must not be touched after this call.
void debugfs_file_put(struct dentry *dentry)
{
	auto *fsd = (struct debugfs_file_guard *)READ_ONCE(dentry->d_fsdata);

	if (refcount_dec_and_test(&fsd->active_users))
		complete(&fsd->active_users_drained);
}

// The guard and a reference on the module behind the real operations.
static int debugfs_proxy_enter(struct file *filp, const struct file_operations **real_fops)
{
	struct dentry *dentry = file_dentry_of(filp);
	// On success the caller holds two things, the guard and a module reference, and has to give up
	// each one separately. A removed file gives -EIO here, which is turned into -ENOENT so that an
	// open sees it as a missing name.
	int r = debugfs_file_get(dentry);

	if (r)
		return r == -EIO ? -ENOENT : r;
	*real_fops = debugfs_real_fops(filp);
	// The guard keeps the file's data in place but not the code of the operations, hence the
	// module reference. If it can't be had, the guard is dropped again, so a failure leaves
	// nothing held.
	if (!try_module_get((*real_fops)->owner)) {
		pr_warn("debugfs file owner did not clean up at exit: %pd", dentry);
		debugfs_file_put(dentry);
		return -ENXIO;
	}
	return 0;
}

// Swaps in the real operations and steps aside. The guard covers only the real open call; later
// reads and writes go straight to the real table, so those operations must take the guard
// themselves, as debugfs_attr_read does.
static int open_proxy_open(struct inode *inode, struct file *filp)
{
	struct dentry *dentry = file_dentry_of(filp);
	const struct file_operations *real_fops;
	int r = debugfs_proxy_enter(filp, &real_fops);

	if (r)
		return r;
	// Set before the real open runs, so that open may itself install another table in filp->f_op
	// and have it stay. The module reference is not dropped here, even if the open fails, because
	// filp->f_op now names the table it was taken for.
	filp->f_op = real_fops;
	r = real_fops->open ? real_fops->open(inode, filp) : 0;
	debugfs_file_put(dentry);
	return r;
}

const struct file_operations debugfs_open_proxy_fops = {
	.open = open_proxy_open,
};

// Builds a wrapper that holds the guard across one real operation and returns the given failure
// value once the file is removed. The real operation is called without a null check, so a wrapper
// may be installed only where the real table has that operation; full_proxy_open sees to this.
#define FULL_PROXY_FUNC(name, ret_type, filp, proto, args, fail)                 \
	static ret_type full_proxy_##name proto                                 \
	{                                                                        \
		struct dentry *dentry = file_dentry_of(filp);                    \
		ret_type r;                                                      \
		if (debugfs_file_get(dentry))                                    \
			return fail;                                             \
		r = debugfs_real_fops(filp)->name args;                          \
		debugfs_file_put(dentry);                                        \
		return r;                                                        \
	}

// The failure value has to suit the return type: the first four give a negative error, while poll
// returns a mask of events and so reports EPOLLHUP.
FULL_PROXY_FUNC(llseek, loff_t, filp, (struct file * filp, loff_t offset, int whence), (filp, offset, whence), -EIO)
FULL_PROXY_FUNC(read, ssize_t, filp, (struct file * filp, char __user *buf, size_t size, loff_t *ppos),
		(filp, buf, size, ppos), -EIO)
FULL_PROXY_FUNC(write, ssize_t, filp, (struct file * filp, const char __user *buf, size_t size, loff_t *ppos),
		(filp, buf, size, ppos), -EIO)
FULL_PROXY_FUNC(unlocked_ioctl, long, filp, (struct file * filp, unsigned int cmd, unsigned long arg),
		(filp, cmd, arg), -EIO)
FULL_PROXY_FUNC(poll, __poll_t, filp, (struct file * filp, struct poll_table_struct *wait), (filp, wait),
		(__poll_t)EPOLLHUP)

// Not guarded: what the real open acquired is always released.
static int full_proxy_release(struct inode *inode, struct file *filp)
{
	// Works without holding the guard because full_proxy_open already had it installed, so
	// d_fsdata is in its guard form by now.
	const struct file_operations *real_fops = debugfs_real_fops(filp);
	const struct file_operations *proxy_fops = filp->f_op;
	int r = 0;

	if (real_fops && real_fops->release)
		r = real_fops->release(inode, filp);
	// The proxy table was allocated for this one open file and is freed next, so the file must
	// first point at a table that stays. The module reference goes last, after the real release
	// code has run.
	filp->f_op = inode->i_fops;
	kfree(proxy_fops);
	if (real_fops)
		module_put(real_fops->owner);
	return r;
}

// For files whose real operations know nothing of the guard. Each open gets its own proxy table,
// whose wrappers take the guard around every forwarded call. On success the table and the module
// reference live until full_proxy_release; the guard itself is dropped before returning.
static int full_proxy_open(struct inode *inode, struct file *filp)
{
	struct dentry *dentry = file_dentry_of(filp);
	const struct file_operations *real_fops;
	struct file_operations *proxy_fops;
	int r = debugfs_proxy_enter(filp, &real_fops);

	if (r)
		return r;
	// Zeroed memory matters: an operation that is not filled in below stays null, so the file
	// shows the same set of abilities as the real table. The owner also stays null, which is why
	// the module reference is handled by hand.
	proxy_fops = (struct file_operations *)kzalloc(sizeof(*proxy_fops), GFP_KERNEL);
	if (!proxy_fops) {
		module_put(real_fops->owner);
		r = -ENOMEM;
		goto out;
	}
	proxy_fops->release = full_proxy_release;
	if (real_fops->llseek)
		proxy_fops->llseek = full_proxy_llseek;
	if (real_fops->read)
		proxy_fops->read = full_proxy_read;
	if (real_fops->write)
		proxy_fops->write = full_proxy_write;
	if (real_fops->poll)
		proxy_fops->poll = full_proxy_poll;
	if (real_fops->unlocked_ioctl)
		proxy_fops->unlocked_ioctl = full_proxy_unlocked_ioctl;
	// The proxy table goes in before the real open, so the check after that call can tell whether
	// the open replaced it.
	filp->f_op = proxy_fops;

	if (real_fops->open) {
		r = real_fops->open(inode, filp);
		if (r) {
			// A failed open gets no release call, so everything full_proxy_release would undo is
			// undone here, in the same order: table pointer, proxy memory, module reference.
			filp->f_op = inode->i_fops;
			kfree(proxy_fops);
			module_put(real_fops->owner);
		} else if (filp->f_op != proxy_fops) {
			// The real open installed its own table, so full_proxy_release will not run for this
			// file and the proxy is freed now. The open still succeeds, but its later operations
			// are no longer wrapped in the guard.
			WARN(1, "debugfs file owner replaced proxy fops: %pd", dentry);
			kfree(proxy_fops);
			module_put(real_fops->owner);
		}
	}
// Reached on success and on failure after debugfs_proxy_enter; only the guard is dropped here, as
// each failure path has already settled the module reference.
out:
	debugfs_file_put(dentry);
	return r;
}

const struct file_operations debugfs_full_proxy_fops = {
	.open = full_proxy_open,
};

/* ---- attribute files ------------------------------------------------------ */

ssize_t debugfs_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	// The guard spans the whole of simple_attr_read, because that calls the get function, which
	// dereferences the owner's variable. A removed file gives -EIO.
	struct dentry *dentry = file_dentry_of(file);
	ssize_t ret = debugfs_file_get(dentry);

	if (unlikely(ret))
		return ret;
	ret = simple_attr_read(file, buf, len, ppos);
	debugfs_file_put(dentry);
	return ret;
}

// Shared body of the two attribute writers. The flag picks the parser: the signed one accepts text
// such as -5, which the atomic_t files need, and the guard covers the set function's store.
static ssize_t debugfs_attr_write_xsigned(struct file *file, const char __user *buf, size_t len, loff_t *ppos,
					  bool is_signed)
{
	struct dentry *dentry = file_dentry_of(file);
	ssize_t ret = debugfs_file_get(dentry);

	if (unlikely(ret))
		return ret;
	ret = is_signed ? simple_attr_write_signed(file, buf, len, ppos) : simple_attr_write(file, buf, len, ppos);
	debugfs_file_put(dentry);
	return ret;
}

ssize_t debugfs_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	return debugfs_attr_write_xsigned(file, buf, len, ppos, false);
}

ssize_t debugfs_attr_write_signed(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	return debugfs_attr_write_xsigned(file, buf, len, ppos, true);
}

// Read-write, read-only and write-only tables of one variable type (the
// read-only one has no write operation, the write-only one no read); the
// set functions store the low bits of the parsed number.
#define DEBUGFS_VALUE_FOPS(kind, fmt, write_fn)                                                   \
	static int fops_##kind##_open(struct inode *inode, struct file *file)                     \
	{                                                                                          \
		return simple_attr_open(inode, file, debugfs_##kind##_get, debugfs_##kind##_set, fmt); \
	}                                                                                          \
	static int fops_##kind##_ro_open(struct inode *inode, struct file *file)                  \
	{                                                                                          \
		return simple_attr_open(inode, file, debugfs_##kind##_get, nullptr, fmt);          \
	}                                                                                          \
	static int fops_##kind##_wo_open(struct inode *inode, struct file *file)                  \
	{                                                                                          \
		return simple_attr_open(inode, file, nullptr, debugfs_##kind##_set, fmt);          \
	}                                                                                          \
	static const struct file_operations fops_##kind = {                                       \
		.read = debugfs_attr_read, .write = write_fn, .open = fops_##kind##_open,         \
		.release = simple_attr_release,                                                    \
	};                                                                                         \
	static const struct file_operations fops_##kind##_ro = {                                  \
		.read = debugfs_attr_read, .open = fops_##kind##_ro_open,                         \
		.release = simple_attr_release,                                                    \
	};                                                                                         \
	static const struct file_operations fops_##kind##_wo = {                                  \
		.write = write_fn, .open = fops_##kind##_wo_open, .release = simple_attr_release, \
	};

// The data argument is the address of the owner's variable. The getter widens it to u64, which is
// why every format below takes a long long. The setter narrows without a range check and returns
// 0: writing 300 to a u8 file stores 300 - 256 = 44.
#define DEBUGFS_VALUE_TYPE(kind, type, fmt)                     \
	static int debugfs_##kind##_set(void *data, u64 val)    \
	{                                                       \
		*(type *)data = (type)val;                      \
		return 0;                                       \
	}                                                       \
	static int debugfs_##kind##_get(void *data, u64 *val)   \
	{                                                       \
		*val = (u64) * (type *)data;                    \
		return 0;                                       \
	}                                                       \
	DEBUGFS_VALUE_FOPS(kind, fmt, debugfs_attr_write)

// The x kinds share storage types with the u kinds and differ only in the text: a u8 holding 10
// reads as 10 through the u8 file and as 0x0a through the x8 file.
DEBUGFS_VALUE_TYPE(u8, u8, "%llu\n")
DEBUGFS_VALUE_TYPE(u16, u16, "%llu\n")
DEBUGFS_VALUE_TYPE(u32, u32, "%llu\n")
DEBUGFS_VALUE_TYPE(u64, u64, "%llu\n")
DEBUGFS_VALUE_TYPE(ulong, unsigned long, "%llu\n")
DEBUGFS_VALUE_TYPE(x8, u8, "0x%02llx\n")
DEBUGFS_VALUE_TYPE(x16, u16, "0x%04llx\n")
DEBUGFS_VALUE_TYPE(x32, u32, "0x%08llx\n")
DEBUGFS_VALUE_TYPE(x64, u64, "0x%016llx\n")
DEBUGFS_VALUE_TYPE(size_t, size_t, "%llu\n")

static int debugfs_atomic_t_set(void *data, u64 val)
{
	// The setter gets the parsed number as u64; the cast to int brings a negative input back, so
	// -5 is stored as -5. The getter widens through s64 to keep the sign for %lld.
	atomic_set((atomic_t *)data, (int)val);
	return 0;
}
static int debugfs_atomic_t_get(void *data, u64 *val)
{
	*val = (u64)(s64)atomic_read((atomic_t *)data);
	return 0;
}
DEBUGFS_VALUE_FOPS(atomic_t, "%lld\n", debugfs_attr_write_signed)

// No write bit: read-only; else no read bit: write-only; else both.
static void debugfs_create_mode_unsafe(const char *name, umode_t mode, struct dentry *parent, void *value,
				       const struct file_operations *fops, const struct file_operations *fops_ro,
				       const struct file_operations *fops_wo)
{
	// For example, 0444 takes the read-only table, 0200 the write-only one and 0644 the full one.
	// A mode with neither kind of bit also lands in the first branch. Any one of the three class
	// bits is enough to count as readable or writable.
	if (!(mode & 0222))
		debugfs_create_file_unsafe(name, mode, parent, value, fops_ro);
	else if (!(mode & 0444))
		debugfs_create_file_unsafe(name, mode, parent, value, fops_wo);
	else
		debugfs_create_file_unsafe(name, mode, parent, value, fops);
}

// Generates the public creator for one kind. The value pointer is stored with the file and not
// copied, so the variable has to stay valid as long as the file exists.
#define DEBUGFS_CREATE_VALUE(kind, type)                                                                   \
	void debugfs_create_##kind(const char *name, umode_t mode, struct dentry *parent, type *value)     \
	{                                                                                                  \
		debugfs_create_mode_unsafe(name, mode, parent, value, &fops_##kind, &fops_##kind##_ro,    \
					   &fops_##kind##_wo);                                            \
	}

DEBUGFS_CREATE_VALUE(u8, u8)
DEBUGFS_CREATE_VALUE(u16, u16)
DEBUGFS_CREATE_VALUE(u32, u32)
DEBUGFS_CREATE_VALUE(u64, u64)
DEBUGFS_CREATE_VALUE(ulong, unsigned long)
DEBUGFS_CREATE_VALUE(x8, u8)
DEBUGFS_CREATE_VALUE(x16, u16)
DEBUGFS_CREATE_VALUE(x32, u32)
DEBUGFS_CREATE_VALUE(x64, u64)
DEBUGFS_CREATE_VALUE(size_t, size_t)
DEBUGFS_CREATE_VALUE(atomic_t, atomic_t)

/* ---- booleans ------------------------------------------------------------- */

ssize_t debugfs_read_file_bool(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct dentry *dentry = file_dentry_of(file);
	char buf[2];
	bool val;
	int r = debugfs_file_get(dentry);

	if (unlikely(r))
		return r;
	// The value is copied to the stack under the guard, so the guard can go before the slower copy
	// to user space, which no longer touches the owner's variable.
	val = *(bool *)file->private_data;
	debugfs_file_put(dentry);
	buf[0] = val ? 'Y' : 'N';
	buf[1] = '\n';
	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

// Parsing comes before the guard since it needs only the user's buffer. As a result, text that is
// no boolean reports success even on a removed file, while a valid one gets -EIO there.
ssize_t debugfs_write_file_bool(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
	struct dentry *dentry = file_dentry_of(file);
	bool bv;
	int r;

	// A text that is no boolean is ignored, yet the write is whole.
	if (kstrtobool_from_user(user_buf, count, &bv))
		return (ssize_t)count;
	r = debugfs_file_get(dentry);
	if (unlikely(r))
		return r;
	*(bool *)file->private_data = bv;
	debugfs_file_put(dentry);
	return (ssize_t)count;
}

// The simple_open call places the creator's value pointer in file->private_data, which is what the
// read and write functions cast to bool.
static const struct file_operations fops_bool = {
	.llseek = default_llseek,
	.read = debugfs_read_file_bool,
	.write = debugfs_write_file_bool,
	.open = simple_open,
};
static const struct file_operations fops_bool_ro = {
	.llseek = default_llseek,
	.read = debugfs_read_file_bool,
	.open = simple_open,
};
static const struct file_operations fops_bool_wo = {
	.llseek = default_llseek,
	.write = debugfs_write_file_bool,
	.open = simple_open,
};

void debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, bool *value)
{
	debugfs_create_mode_unsafe(name, mode, parent, value, &fops_bool, &fops_bool_ro, &fops_bool_wo);
}

/* ---- strings -------------------------------------------------------------- */

static ssize_t debugfs_read_file_str(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct dentry *dentry = file_dentry_of(file);
	char *str, *copy;
	size_t len;
	ssize_t ret;
	int r = debugfs_file_get(dentry);

	if (unlikely(r))
		return r;
	str = *(char **)file->private_data;
	// The length counts the terminator, whose place the newline takes later. For abc it is 4, and
	// the reader gets the four bytes a, b, c and newline. The copy is then no longer a terminated
	// string, so only its length may be used.
	len = strlen(str) + 1;
	copy = (char *)kmalloc(len, GFP_KERNEL);
	if (!copy) {
		debugfs_file_put(dentry);
		return -ENOMEM;
	}
	// Copying to private memory lets the guard be dropped before the copy to user space, which may
	// fault and sleep.
	memcpy(copy, str, len);
	debugfs_file_put(dentry);
	copy[len - 1] = '\n';
	ret = simple_read_from_buffer(user_buf, count, ppos, copy, len);
	kfree(copy);
	return ret;
}

// Writes only append: the new text replaces the string after a grace
// period, so a reader never sees it freed under it.
static ssize_t debugfs_write_file_str(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
	struct dentry *dentry = file_dentry_of(file);
	char *old, *new_str = nullptr;
	loff_t pos = *ppos;
	ssize_t r;

	r = debugfs_file_get(dentry);
	if (unlikely(r))
		return r;
	// This is the string being replaced; it is freed only after its successor is published.
	old = *(char **)file->private_data;
	// Position zero skips the check and replaces the whole string; any other position must be
	// exactly the end of the current text. With abc stored, a write at 3 appends, one at 0
	// replaces and one at 2 gets -EINVAL.
	if (pos && (size_t)pos != strlen(old)) {
		r = -EINVAL;
		goto error;
	}
	// The sum includes the terminator. With 4096-byte pages, 4095 bytes at position zero fit and
	// 4096 give -E2BIG.
	if (pos + count + 1 > PAGE_SIZE) {
		r = -E2BIG;
		goto error;
	}
	new_str = (char *)kmalloc((size_t)pos + count + 1, GFP_KERNEL);
	if (!new_str) {
		r = -ENOMEM;
		goto error;
	}
	if (pos)
		memcpy(new_str, old, (size_t)pos);
	// A non-zero result is the number of bytes left uncopied. Even a partial copy fails the whole
	// write, and the stored string stays as it was since only the new buffer was touched.
	if (copy_from_user(new_str + pos, user_buf, count)) {
		r = -EFAULT;
		goto error;
	}
	new_str[pos + count] = '\0';
	// Trims trailing white space in place, such as the newline echo adds; the read function
	// supplies its own newline. The returned pointer is not used, so leading spaces stay and
	// new_str still names the start of the allocation, as a later kfree needs. Appending de and a
	// newline to abc leaves abcde.
	strim(new_str);
	// The new string is complete and terminated before it is published, and the old one is freed
	// only after synchronize_rcu. The order of these three steps must stay. The guard is held
	// throughout, because private_data points at the owner's variable.
	rcu_assign_pointer(*(char **)file->private_data, new_str);
	synchronize_rcu();
	kfree(old);
	debugfs_file_put(dentry);
	return (ssize_t)count;
error:
	// new_str is still null when the failure came before the allocation, and kfree accepts null.
	kfree(new_str);
	debugfs_file_put(dentry);
	return r;
}

static const struct file_operations fops_str = {
	.llseek = default_llseek,
	.read = debugfs_read_file_str,
	.write = debugfs_write_file_str,
	.open = simple_open,
};
static const struct file_operations fops_str_ro = {
	.llseek = default_llseek,
	.read = debugfs_read_file_str,
	.open = simple_open,
};
static const struct file_operations fops_str_wo = {
	.llseek = default_llseek,
	.write = debugfs_write_file_str,
	.open = simple_open,
};

// The file works on the owner's pointer, not on a copy of the text. A write frees the string it
// replaces with kfree, so the first string has to come from kmalloc too, and a read takes its
// length, so it must not be null by then.
void debugfs_create_str(const char *name, umode_t mode, struct dentry *parent, char **value)
{
	debugfs_create_mode_unsafe(name, mode, parent, value, &fops_str, &fops_str_ro, &fops_str_wo);
}

/* ---- blobs, arrays and registers ------------------------------------------ */

static ssize_t read_file_blob(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	auto *blob = (struct debugfs_blob_wrapper *)file->private_data;
	struct dentry *dentry = file_dentry_of(file);
	ssize_t r = debugfs_file_get(dentry);

	if (unlikely(r))
		return r;
	// Copies straight from the owner's memory to user space, so the guard has to be held until the
	// copy ends. Data and size are looked up anew on each read, so a change to the wrapper shows
	// in files already open.
	r = simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
	debugfs_file_put(dentry);
	return r;
}

static const struct file_operations fops_blob = {
	.llseek = default_llseek,
	.read = read_file_blob,
	.open = simple_open,
};

struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
				   struct debugfs_blob_wrapper *blob)
{
	// The mask keeps only the read bits, as fops_blob has no write operation: 0644 becomes 0444.
	return debugfs_create_file_unsafe(name, mode & 0444, parent, blob, &fops_blob);
}

// Formats the whole array into text once, at open. Reads then serve that snapshot, so a reader who
// takes several calls sees consistent numbers even if the array changes meanwhile.
static int u32_array_open(struct inode *inode, struct file *file)
{
	auto *data = (struct debugfs_u32_array *)inode->i_fs_private;
	// A u32 has at most ten digits (4294967295) and each is followed by one space or newline,
	// which makes 11 bytes an element, plus one for the terminator. Three elements need at most 34
	// bytes. The multiplication is done in size_t, not in 32 bits.
	size_t size = 11 * (size_t)data->n_elements + 1;
	char *buf = (char *)kmalloc(size, GFP_KERNEL);
	size_t used = 0;

	if (!buf)
		return -ENOMEM;
	// With no elements the loop does not run, and this leaves a valid empty string for the strlen
	// in u32_array_read.
	buf[0] = '\0';
	for (u32 i = 0; i < data->n_elements; i++)
		used += scnprintf(buf + used, size - used, "%u%c", data->array[i],
				  i == data->n_elements - 1 ? '\n' : ' ');
	file->private_data = buf;
	return nonseekable_open(inode, file);
}

static ssize_t u32_array_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	// The buffer is usually larger than its text, so the length comes from the string itself.
	size_t size = strlen((const char *)file->private_data);

	return simple_read_from_buffer(buf, len, ppos, file->private_data, size);
}

static int u32_array_release(struct inode *inode, struct file *file)
{
	// Frees the text made at open; each open file has its own.
	kfree(file->private_data);
	return 0;
}

static const struct file_operations u32_array_fops = {
	.read = u32_array_read,
	.open = u32_array_open,
	.release = u32_array_release,
};

void debugfs_create_u32_array(const char *name, umode_t mode, struct dentry *parent, struct debugfs_u32_array *array)
{
	debugfs_create_file_unsafe(name, mode, parent, array, &u32_array_fops);
}

// Prints one line per register, such as CTRL = 0x0000001f, after the prefix if there is one.
// Offsets are in bytes from base, which is why the sum is done on a char pointer. Each line
// performs a real register read.
void debugfs_print_regs32(struct seq_file *s, const struct debugfs_reg32 *regs, int nregs, void *base,
			  const char *prefix)
{
	for (int i = 0; i < nregs; i++, regs++) {
		if (prefix)
			seq_printf(s, "%s", prefix);
		seq_printf(s, "%s = 0x%08x\n", regs->name, in_le32((const volatile u32 *)((char *)base + regs->offset)));
		// Once the buffer is full, further lines would be lost, so the loop stops reading
		// registers. The seq_file layer calls the show function again with a larger buffer, which
		// means the first registers can be read more than once.
		if (seq_has_overflowed(s))
			break;
	}
}

static int debugfs_regset32_show(struct seq_file *s, void *data)
{
	auto *regset = (struct debugfs_regset32 *)s->private_;

	debugfs_print_regs32(s, regset->regs, regset->nregs, regset->base, "");
	return 0;
}

static int debugfs_regset32_open(struct inode *inode, struct file *file)
{
	// The register set travels as the seq_file's private data. Nothing is read from the hardware
	// at open; that happens when the file is read.
	return single_open(file, debugfs_regset32_show, inode->i_fs_private);
}

static const struct file_operations fops_regset32 = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = debugfs_regset32_open,
	.release = single_release,
};

void debugfs_create_regset32(const char *name, umode_t mode, struct dentry *parent, struct debugfs_regset32 *regset)
{
	debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}

// Carries the two things a device's read callback needs through the inode's single private
// pointer.
struct debugfs_devm_entry {
	int (*read)(struct seq_file *seq, void *data);
	struct device *dev;
};

static int debugfs_devm_entry_open(struct inode *inode, struct file *f)
{
	auto *entry = (struct debugfs_devm_entry *)inode->i_fs_private;

	// The device becomes the seq_file's private data, so the callback finds it there and not in
	// its second argument.
	return single_open(f, entry->read, entry->dev);
}

static const struct file_operations debugfs_devm_entry_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = debugfs_devm_entry_open,
	.release = single_release,
};

// The entry comes from devm_kzalloc, so it is freed along with the device's other managed memory
// and has no kfree here. The function returns nothing: with an error pointer as parent, or without
// memory, it simply makes no file.
void debugfs_create_devm_seqfile(struct device *dev, const char *name, struct dentry *parent,
				 int (*read_fn)(struct seq_file *s, void *data))
{
	struct debugfs_devm_entry *entry;

	if (IS_ERR(parent))
		return;
	entry = (struct debugfs_devm_entry *)devm_kzalloc(dev, sizeof(*entry), GFP_KERNEL);
	if (!entry)
		return;
	entry->read = read_fn;
	entry->dev = dev;
	debugfs_create_file(name, S_IRUGO, parent, entry, &debugfs_devm_entry_ops);
}
