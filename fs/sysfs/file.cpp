// Sysfs attribute files. Text attributes are read through the object
// type's show into a zeroed, page-aligned page and written through its
// store; binary attributes go to their own callbacks within their size.
// A show method builds its text with sysfs_emit and sysfs_emit_at, which
// write nothing into a buffer that is not a show page.
#include "sysfs-internal.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/pfn.h>
#include <zelvo/seq_file.h>
#include <zelvo/stat.h>
#include <zelvo/fs.h>
#include <stdarg.h>

/* ---- Dispatch to the object ---- */

static struct kobject *sysfs_file_kobj(struct kernfs_node *kn)
{
	// The parent directory's priv is the object. This also holds for files in a named group,
	// because the group code passes the same object as priv when it makes the subdirectory.
	return (struct kobject *)kn->parent->priv;
}

static const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
	// No null checks are needed for ktype or its operations: sysfs_add_file_mode_ns refuses to
	// create a text file for an object that lacks either.
	return sysfs_file_kobj(kn)->ktype->sysfs_ops;
}

// Serves a read of an ordinary text attribute by running show into the seq_file buffer and
// committing the length it returns. A negative result from show goes back to the reader as the
// error.
static int sysfs_text_seq_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	ssize_t count;
	char *buf;

	(void)v;
	if (WARN_ONCE(!ops->show, "missing show method for %s\n", of->kn->name))
		return -EINVAL;

	// Show gets a whole page; a smaller free space makes the seq layer
	// come back with a bigger buffer.
	if (sf->size - sf->count < PAGE_SIZE) {
		// A commit of -1 marks the buffer as overflowed, and the return of 0 keeps this from
		// looking like a failure. Show has not run yet, so the retry does not call it twice.
		seq_commit(sf, -1);
		return 0;
	}
	seq_get_buf(sf, &buf);
	// The buffer may hold old data. If show reports more bytes than it wrote, the reader gets
	// zeros instead of that data.
	memset(buf, 0, PAGE_SIZE);

	count = ops->show(kobj, (struct attribute *)of->kn->priv, buf);
	if (count < 0)
		return (int)count;
	// Text must leave room for its terminator, so a full page already counts as too long. With
	// 4096-byte pages, a returned 4096 is logged and cut to 4095.
	if (count >= (ssize_t)PAGE_SIZE) {
		printk("fill_read_buffer: %pS returned bad count\n", (void *)ops->show);
		count = PAGE_SIZE - 1;
	}
	seq_commit(sf, (int)count);
	return 0;
}

// Read path of the preallocated tables, which bypasses seq_file. Show runs again for each call, so
// a value read in several pieces can change between them.
static ssize_t sysfs_text_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	ssize_t len;

	// Such files show into their own buffer, whole, on every read.
	if (WARN_ON_ONCE(buf != of->prealloc_buf))
		return 0;
	len = ops->show(kobj, (struct attribute *)of->kn->priv, buf);
	if (len < 0)
		return len;
	// Show has no notion of an offset, so the wanted part is moved to the front of the buffer.
	// With 10 bytes shown and pos 4, bytes 4 to 9 move down and len becomes 6; a count of 3 then
	// returns 3.
	if (pos) {
		if (len <= pos)
			return 0;
		len -= pos;
		memmove(buf, buf + pos, (size_t)len);
	}
	return min_t(ssize_t, (ssize_t)count, len);
}

// Hands the written bytes to store as one complete value. The position is ignored, so a write at a
// later offset is not joined to an earlier one but reaches store as a value of its own.
static ssize_t sysfs_text_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);

	(void)pos;
	// An empty write succeeds without reaching store, so store methods need not handle a zero
	// count.
	if (!count)
		return 0;
	return ops->store(kobj, (struct attribute *)of->kn->priv, buf, count);
}

static ssize_t sysfs_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t off)
{
	// The priv of a binary file is the address of the embedded attr, set in
	// sysfs_add_bin_file_mode_ns. This cast relies on attr being the first member of struct
	// bin_attribute.
	struct bin_attribute *battr = (struct bin_attribute *)of->kn->priv;
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	loff_t size = of->file->f_inode->i_size;

	if (!count)
		return 0;
	// A size of zero means no known limit, so offset and count go to the callback unchanged.
	// Otherwise a read at or past the end returns 0, and one crossing it is shortened: size 100,
	// off 90 and count 20 give 10.
	if (size) {
		if (off >= size)
			return 0;
		if (off + (loff_t)count > size)
			count = (size_t)(size - off);
	}
	// The mmap table installs this function even for an attribute without a read callback, so the
	// pointer has to be checked here.
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, kobj, battr, buf, off, count);
}

static ssize_t sysfs_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t off)
{
	struct bin_attribute *battr = (struct bin_attribute *)of->kn->priv;
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	loff_t size = of->file->f_inode->i_size;

	// Unlike a read, a write starting at or past a nonzero size is an error. One that crosses the
	// end is shortened, and the caller sees a partial write.
	if (size) {
		if (off >= size)
			return -EFBIG;
		count = (size_t)min_t(loff_t, (loff_t)count, size - off);
	}
	// Tested after the size check, so an empty write past the end of a sized file still gets
	// -EFBIG.
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->file, kobj, battr, buf, off, count);
}

static int sysfs_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	struct bin_attribute *battr = (struct bin_attribute *)of->kn->priv;

	// The callback needs no check, since sysfs_bin_ops_mmap is chosen just when battr->mmap is
	// set.
	return battr->mmap(of->file, sysfs_file_kobj(of->kn), battr, vma);
}

static int sysfs_bin_open(struct kernfs_open_file *of)
{
	struct bin_attribute *battr = (struct bin_attribute *)of->kn->priv;

	// An attribute may supply an address space of its own. The opened file then uses that one in
	// place of its default mapping.
	if (battr->f_mapping)
		of->file->f_mapping = battr->f_mapping();
	return 0;
}

// One table exists per combination of callbacks, so kernfs sees a missing operation as a null
// member. The tables are shared by all files of their kind and hold no per-file state.
static const struct kernfs_ops sysfs_text_ops_rw = {
	.seq_show = sysfs_text_seq_show,
	.write = sysfs_text_write,
};
static const struct kernfs_ops sysfs_text_ops_ro = {
	.seq_show = sysfs_text_seq_show,
};
static const struct kernfs_ops sysfs_text_ops_wo = {
	.write = sysfs_text_write,
};
// The preallocated tables use read instead of seq_show, because sysfs_text_read insists on being
// given the file's own preallocated buffer.
static const struct kernfs_ops sysfs_prealloc_ops_rw = {
	.read = sysfs_text_read,
	.prealloc = true,
	.write = sysfs_text_write,
};
static const struct kernfs_ops sysfs_prealloc_ops_ro = {
	.read = sysfs_text_read,
	.prealloc = true,
};
static const struct kernfs_ops sysfs_prealloc_ops_wo = {
	.prealloc = true,
	.write = sysfs_text_write,
};
static const struct kernfs_ops sysfs_bin_ops_mmap = {
	.open = sysfs_bin_open,
	.read = sysfs_bin_read,
	.write = sysfs_bin_write,
	.mmap = sysfs_bin_mmap,
};
static const struct kernfs_ops sysfs_bin_ops_rw = {
	.read = sysfs_bin_read,
	.write = sysfs_bin_write,
};
static const struct kernfs_ops sysfs_bin_ops_ro = {
	.read = sysfs_bin_read,
};
static const struct kernfs_ops sysfs_bin_ops_wo = {
	.write = sysfs_bin_write,
};
static const struct kernfs_ops sysfs_empty_ops = {};

/* ---- Adding and removing files ---- */

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, umode_t mode, kuid_t uid,
			   kgid_t gid, const void *ns)
{
	// The parent must be a directory whose priv is a kobject, that is, an object's own directory
	// or one of its named groups.
	struct kobject *kobj = (struct kobject *)parent->priv;
	const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
	const struct kernfs_ops *ops;
	struct kernfs_node *kn;

	if (!sysfs_ops) {
		pr_err("missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj));
		return -EINVAL;
	}

	// The table follows from which methods the object's type has, not from the permission bits. A
	// type with show but no store gets a read-only table even if mode grants write access.
	if (mode & SYSFS_MODE_PREALLOC) {
		if (sysfs_ops->show && sysfs_ops->store)
			ops = &sysfs_prealloc_ops_rw;
		else if (sysfs_ops->show)
			ops = &sysfs_prealloc_ops_ro;
		else if (sysfs_ops->store)
			ops = &sysfs_prealloc_ops_wo;
		else
			ops = &sysfs_empty_ops;
	} else {
		if (sysfs_ops->show && sysfs_ops->store)
			ops = &sysfs_text_ops_rw;
		else if (sysfs_ops->show)
			ops = &sysfs_text_ops_ro;
		else if (sysfs_ops->store)
			ops = &sysfs_text_ops_wo;
		else
			ops = &sysfs_empty_ops;
	}

	// The mask drops SYSFS_MODE_PREALLOC, which has done its work in choosing the table. The
	// attribute itself becomes the node's priv and is used on later reads and writes, so it must
	// outlive the file.
	kn = kernfs_create_file_ns(parent, attr->name, mode & 0777, uid, gid, PAGE_SIZE, ops, (void *)attr, ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_duplicate(parent, attr->name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

int sysfs_add_bin_file_mode_ns(struct kernfs_node *parent, const struct bin_attribute *battr, umode_t mode,
			       kuid_t uid, kgid_t gid, const void *ns)
{
	const struct attribute *attr = &battr->attr;
	const struct kernfs_ops *ops;
	struct kernfs_node *kn;

	// Mapping support is tested first because its table also carries read and write. Those two
	// functions check for absent callbacks themselves.
	if (battr->mmap)
		ops = &sysfs_bin_ops_mmap;
	else if (battr->read && battr->write)
		ops = &sysfs_bin_ops_rw;
	else if (battr->read)
		ops = &sysfs_bin_ops_ro;
	else if (battr->write)
		ops = &sysfs_bin_ops_wo;
	else
		ops = &sysfs_empty_ops;

	// battr->size is passed as the file size, which the read and write paths later use as their
	// limit. The address of attr serves as priv and is cast back to the bin_attribute there.
	kn = kernfs_create_file_ns(parent, attr->name, mode & 0777, uid, gid, battr->size, ops, (void *)attr, ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_duplicate(parent, attr->name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	kuid_t uid;
	kgid_t gid;

	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_file_mode_ns(kobj->sd, attr, attr->mode, uid, gid, ns);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	int err = 0;
	int i;

	for (i = 0; ptr[i] && !err; i++)
		err = sysfs_create_file(kobj, ptr[i]);
	if (err)
		while (--i >= 0)
			sysfs_remove_file(kobj, ptr[i]);
	return err;
}

// Adds one file to an existing named group, or to the object's own directory if group is null. The
// mode is taken from the attribute as it is; no visibility callback is asked.
int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	struct kernfs_node *parent;
	kuid_t uid;
	kgid_t gid;
	int error;

	if (group) {
		parent = kernfs_find_and_get_ns(kobj->sd, group, nullptr);
	} else {
		parent = kobj->sd;
		// The lookup in the other branch returns a reference, so one is taken here too. A single
		// kernfs_put then serves both cases.
		kernfs_get(parent);
	}
	if (!parent)
		return -ENOENT;

	kobject_get_ownership(kobj, &uid, &gid);
	error = sysfs_add_file_mode_ns(parent, attr, attr->mode, uid, gid, nullptr);
	kernfs_put(parent);
	return error;
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	kuid_t uid;
	kgid_t gid;

	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_bin_file_mode_ns(kobj->sd, attr, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	if (!sysfs_root_node)
		return;	// sysfs not started: the file was never made
	kernfs_remove_named_ns(kobj->sd, attr->name, ns);
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	for (int i = 0; ptr[i]; i++)
		sysfs_remove_file(kobj, ptr[i]);
}

// A group that cannot be found is passed over silently, as there is then nothing to remove.
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent;

	if (group) {
		parent = kernfs_find_and_get_ns(kobj->sd, group, nullptr);
	} else {
		parent = kobj->sd;
		kernfs_get(parent);
	}
	if (parent) {
		kernfs_remove_named_ns(parent, attr->name, nullptr);
		kernfs_put(parent);
	}
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	if (!sysfs_root_node)
		return;	// sysfs not started: the file was never made
	kernfs_remove_named_ns(kobj->sd, attr->attr.name, nullptr);
}

// Removes the attribute's file through kernfs_self_remove and returns that call's result. False is
// also returned, with a warning, when no file of that name exists.
bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
	struct kernfs_node *parent = kobj->sd;
	struct kernfs_node *kn;
	bool ret;

	kn = kernfs_find_and_get_ns(parent, attr->name, nullptr);
	if (WARN_ON_ONCE(!kn))
		return false;
	ret = kernfs_self_remove(kn);
	kernfs_put(kn);
	return ret;
}

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
	struct kernfs_node *kn;
	struct iattr newattrs = {};
	int rc;

	kn = kernfs_find_and_get_ns(kobj->sd, attr->name, nullptr);
	if (!kn)
		return -ENOENT;
	// Permission bits come from the caller, and everything outside S_IALLUGO, such as the file
	// type, stays as it was. A node mode of 0100444 changed with 0644 becomes 0100644.
	newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO));
	newattrs.ia_valid = ATTR_MODE;
	rc = kernfs_set_attributes(kn, &newattrs);
	kernfs_put(kn);
	return rc;
}

// Notifies the node reached by the optional dir and attr steps. With attr null, the directory
// itself is notified; a name that is not found ends the call without effect.
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
	struct kernfs_node *kn = kobj->sd, *tmp;

	if (kn && dir)
		kn = kernfs_find_and_get_ns(kn, dir, nullptr);
	else
		kernfs_get(kn);

	if (kn && attr) {
		// The child is looked up while the directory's reference is still held, and that reference
		// is dropped afterwards. At any time just one node reference is owned.
		tmp = kernfs_find_and_get_ns(kn, attr, nullptr);
		kernfs_put(kn);
		kn = tmp;
	}
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}

// On success the caller owns a reference to the node and one to the object, and must give both
// back through sysfs_unbreak_active_protection. On a null result nothing is held and that call
// must not be made.
struct kernfs_node *sysfs_break_active_protection(struct kobject *kobj, const struct attribute *attr)
{
	struct kernfs_node *kn;

	kobject_get(kobj);
	kn = kernfs_find_and_get_ns(kobj->sd, attr->name, nullptr);
	if (kn)
		kernfs_break_active_protection(kn);
	else
		kobject_put(kobj);
	return kn;
}

void sysfs_unbreak_active_protection(struct kernfs_node *kn)
{
	// The object has to be read from the node before kernfs_put, which may free the node. Its own
	// reference is dropped last.
	struct kobject *kobj = (struct kobject *)kn->parent->priv;

	kernfs_unbreak_active_protection(kn);
	kernfs_put(kn);
	kobject_put(kobj);
}

/* ---- Show-buffer text ---- */

int sysfs_emit(char *buf, const char *fmt, ...)
{
	va_list args;
	int len;

	// The mask test requires a page-aligned buffer, because the call below assumes that a whole
	// page from buf onwards may be written.
	if (WARN(!buf || ((unsigned long)buf & ~PAGE_MASK), "invalid sysfs_emit: buf:%p\n", buf))
		return 0;
	va_start(args, fmt);
	// vscnprintf returns the characters actually stored, without the terminator, so the result is
	// at most PAGE_SIZE - 1 and can be returned from show directly.
	len = vscnprintf(buf, PAGE_SIZE, fmt, args);
	va_end(args);
	return len;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	va_list args;
	int len;

	if (WARN(!buf || ((unsigned long)buf & ~PAGE_MASK) || at < 0 || at >= (int)PAGE_SIZE,
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;
	va_start(args, fmt);
	// The limit shrinks with the offset. With 4096-byte pages and at 4090, 6 bytes remain: 5
	// characters and the terminator. Adding each result to at therefore keeps it inside the page.
	len = vscnprintf(buf + at, PAGE_SIZE - (size_t)at, fmt, args);
	va_end(args);
	return len;
}
