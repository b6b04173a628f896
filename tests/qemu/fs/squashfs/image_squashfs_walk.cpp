// Test image: a squashfs made by mksquashfs from a generated tree, in the
// "rootfs" partition split from the board flash, mounted through its MTD
// block device by a late start-up call and walked as a reader would: every
// directory listed through the directory file, every name looked up, every
// file read through the page cache and every link's target read. The count
// of entries and a CRC-32 of paths and contents are printed for the runner
// to compare with what it computed from the source tree.
#include <zelvo/crc32.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/init.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <uapi/fcntl.h>

#include "image_squashfs_mount.h"

#define WALK_PATH_MAX 512
#define WALK_NAMES_BYTES 65536

struct walk_state {
	struct vfsmount *mnt;
	u32 crc;
	unsigned int entries;
	int failures;
	char path[WALK_PATH_MAX];
	u8 buf[4096];
};

// The names of one directory, NUL-separated, in listing order.
struct name_buffer {
	struct dir_context ctx;
	char *names;
	size_t used;
	bool full;
};

static bool walk_collect(struct dir_context *ctx, const char *name, int namlen, loff_t pos, u64 ino,
			 unsigned int type)
{
	auto *nb = (struct name_buffer *)ctx;

	(void)pos;
	(void)ino;
	(void)type;
	if ((namlen == 1 && name[0] == '.') || (namlen == 2 && name[0] == '.' && name[1] == '.'))
		return true;
	if (nb->used + (size_t)namlen + 1 > WALK_NAMES_BYTES) {
		nb->full = true;
		return false;
	}
	memcpy(nb->names + nb->used, name, (size_t)namlen);
	nb->names[nb->used + (size_t)namlen] = '\0';
	nb->used += (size_t)namlen + 1;
	return true;
}

static void walk_file(struct walk_state *w, struct dentry *dentry)
{
	struct path p = { w->mnt, dentry };
	struct file *f = dentry_open(&p, O_RDONLY, current_cred());
	loff_t pos = 0;

	if (IS_ERR(f)) {
		pr_info("squashfs: open %s: %ld\n", w->path, PTR_ERR(f));
		w->failures++;
		return;
	}
	for (;;) {
		ssize_t n = kernel_read(f, w->buf, sizeof(w->buf), &pos);
		if (n < 0) {
			pr_info("squashfs: read %s: %ld\n", w->path, (long)n);
			w->failures++;
			break;
		}
		if (!n)
			break;
		w->crc = crc32_le(w->crc, w->buf, (size_t)n);
	}
	fput(f);
}

static void walk_link(struct walk_state *w, struct inode *inode)
{
	struct folio *folio = read_cache_folio(inode->i_map, 0, nullptr, nullptr);

	if (IS_ERR(folio)) {
		pr_info("squashfs: link %s: %ld\n", w->path, PTR_ERR(folio));
		w->failures++;
		return;
	}
	w->crc = crc32_le(w->crc, folio_address(folio), (size_t)inode->i_size);
	put_page(&folio->page);
}

static void walk_dir(struct walk_state *w, struct dentry *dir, size_t path_len)
{
	struct path p = { w->mnt, dir };
	struct name_buffer nb = {};
	struct file *f;

	nb.names = (char *)kmalloc(WALK_NAMES_BYTES, GFP_KERNEL);
	if (!nb.names) {
		w->failures++;
		return;
	}
	nb.ctx.actor = walk_collect;
	f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
	if (IS_ERR(f)) {
		pr_info("squashfs: opendir %s: %ld\n", w->path, PTR_ERR(f));
		w->failures++;
		kfree(nb.names);
		return;
	}
	if (iterate_dir(f, &nb.ctx) || nb.full)
		w->failures++;
	fput(f);

	for (size_t at = 0; at < nb.used;) {
		const char *name = nb.names + at;
		size_t len = strlen(name);
		at += len + 1;
		size_t plen = path_len;
		if (plen + len + 2 > WALK_PATH_MAX) {
			w->failures++;
			continue;
		}
		if (plen)
			w->path[plen++] = '/';
		memcpy(w->path + plen, name, len + 1);
		plen += len;
		w->entries++;
		w->crc = crc32_le(w->crc, w->path, plen + 1);

		struct dentry *child = lookup_one_len_unlocked(name, dir, (int)len);
		if (IS_ERR_OR_NULL(child) || !d_inode(child)) {
			pr_info("squashfs: lookup %s failed\n", w->path);
			w->failures++;
			if (!IS_ERR_OR_NULL(child))
				dput(child);
			continue;
		}
		struct inode *inode = d_inode(child);
		if (S_ISDIR(inode->i_mode))
			walk_dir(w, child, plen);
		else if (S_ISLNK(inode->i_mode))
			walk_link(w, inode);
		else if (S_ISREG(inode->i_mode))
			walk_file(w, child);
		dput(child);
		w->path[path_len] = '\0';
	}
	kfree(nb.names);
}

static int squashfs_walk_check(void)
{
	struct vfsmount *mnt = image_squashfs_mount();

	if (!mnt)
		return 0;
	auto *w = (struct walk_state *)kzalloc(sizeof(struct walk_state), GFP_KERNEL);
	if (w) {
		w->mnt = mnt;
		w->crc = ~0U;
		walk_dir(w, mnt->mnt_root, 0);
		pr_info("squashfs: walk failures %d\n", w->failures);
		pr_info("squashfs: %u entries, crc %08x\n", w->entries, ~w->crc);
		kfree(w);
	}
	mntput(mnt);
	return 0;
}
late_initcall(squashfs_walk_check);
