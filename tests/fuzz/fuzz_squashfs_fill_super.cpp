// Squashfs mounts over any image: the input is the device's contents (on
// a device of 1024-byte or 4096-byte blocks, as the lowest bit of its last
// byte says, the byte itself part of the image). A mount that succeeds has its inodes
// read, by the export table when the image has one, and its symbolic-link
// targets read; then it is unmounted.
//
// Invariants: a mount fails only with -22, -5 or -12; an inode read fails
// only with -22, -5 or -12; a link target is no longer than the 4096 bytes
// a link may hold; nothing read lies outside the device; nothing is left
// allocated once the mount and its device are gone.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "sim/ram_bdev.h"

#include <zelvo/byteorder.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/exportfs.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/kdev_t.h>
#include <zelvo/pagemap.h>
#include <zelvo/stat.h>

#include "squashfs.h"

// From support/kfs.h, whose test-framework headers a fuzz target leaves out.
void ktest_vfs_boot();
void ktest_vfs_settle();
struct fs_context *ktest_fs_context(struct file_system_type *type, unsigned int sb_flags, const char *source);
struct dentry *ktest_fs_lookup(struct dentry *parent, const char *name);

namespace {

// Images beyond this are cut: the checks they reach are those of smaller ones.
constexpr size_t MAX_IMAGE = 1 << 20;
// Inodes read of one image at most.
constexpr unsigned int MAX_INODES = 512;
// The walk's bounds: names looked up, pages read per file and in all, depth.
constexpr unsigned int MAX_NAMES = 1024;
constexpr unsigned long MAX_FILE_PAGES = 64;
constexpr unsigned long MAX_PAGES = 1024;
constexpr int MAX_DEPTH = 8;

bool expected_error(long err) { return err == -EINVAL || err == -EIO || err == -ENOMEM; }

void walk_inode(struct inode *inode)
{
	if (!S_ISLNK(inode->i_mode))
		return;
	fuzz_check(inode->i_size <= 4096);
	struct folio *folio = read_cache_folio(inode->i_map, 0, nullptr, nullptr);
	if (IS_ERR(folio)) {
		fuzz_check(PTR_ERR(folio) == -EIO, "%ld", PTR_ERR(folio));
		return;
	}
	put_page(&folio->page);
}

void walk(struct super_block *sb)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);

	walk_inode(d_inode(sb->s_root));
	if (!msblk->inode_lookup_table)
		return;
	for (unsigned int n = 1; n <= msblk->inodes && n <= MAX_INODES; n++) {
		u64 bytes = (u64)(n - 1) * 8;
		u64 block = le64_to_cpu(msblk->inode_lookup_table[bytes / 8192]);
		int offset = (int)(bytes % 8192);
		__le64 ref;
		if (squashfs_read_meta(sb, &ref, &block, &offset, sizeof(ref)) < 0)
			continue;
		struct inode *inode = squashfs_iget(sb, le64_to_cpu(ref), n);
		if (IS_ERR(inode)) {
			fuzz_check(expected_error(PTR_ERR(inode)), "%ld", PTR_ERR(inode));
			continue;
		}
		walk_inode(inode);
		iput(inode);
	}
}

struct walk_budget {
	unsigned int names = 0;
	unsigned long pages = 0;
};

struct listing {
	struct dir_context ctx;
	std::vector<std::string> names;
	std::vector<loff_t> positions;
};

void read_pages(struct inode *inode, walk_budget &budget)
{
	for (unsigned long idx = 0; (s64)idx * 4096 < inode->i_size && idx < MAX_FILE_PAGES && budget.pages < MAX_PAGES;
	     idx++, budget.pages++) {
		struct folio *folio = read_cache_folio(inode->i_map, idx, nullptr, nullptr);
		if (IS_ERR(folio)) {
			fuzz_check(PTR_ERR(folio) == -EIO || PTR_ERR(folio) == -ENOMEM, "%ld", PTR_ERR(folio));
			continue;
		}
		put_page(&folio->page);
	}
}

void walk_tree(struct dentry *dir, int depth, walk_budget &budget)
{
	struct inode *inode = d_inode(dir);
	listing l{};
	l.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned int type) {
		auto *self = reinterpret_cast<listing *>(ctx);
		fuzz_check(len >= 1 && len <= 256, "%d", len);
		fuzz_check(self->positions.empty() || pos > self->positions.back());
		self->names.emplace_back(name, (size_t)len);
		self->positions.push_back(pos);
		return self->names.size() < MAX_NAMES;
	};
	struct file f {};
	f.f_inode = inode;
	fuzz_check(inode->i_fops->iterate_shared(&f, &l.ctx) == 0);
	fuzz_check(l.names.size() >= 2 && l.names[0] == "." && l.names[1] == ".." && l.positions[0] == 0 &&
		   l.positions[1] == 1);
	for (size_t i = 2; i < l.names.size() && budget.names < MAX_NAMES; i++, budget.names++) {
		// Names a path walk could never hand to a lookup.
		const std::string &name = l.names[i];
		if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos || name == "." ||
		    name == "..")
			continue;
		struct dentry *child = ktest_fs_lookup(dir, l.names[i].c_str());
		if (IS_ERR(child)) {
			// A directory named again below itself is refused as a loop.
			fuzz_check(expected_error(PTR_ERR(child)) || PTR_ERR(child) == -ELOOP, "lookup: %ld",
				   PTR_ERR(child));
			continue;
		}
		struct inode *ci = d_inode(child);
		if (ci && S_ISDIR(ci->i_mode) && depth < MAX_DEPTH && child != dir)
			walk_tree(child, depth + 1, budget);
		else if (ci && S_ISREG(ci->i_mode))
			read_pages(ci, budget);
		dput(child);
	}
}

void decode_handles(struct super_block *sb)
{
	const struct export_operations *ops = sb->s_export_op;
	if (!ops)
		return;
	unsigned int inodes = squashfs_sbi(sb)->inodes;
	for (unsigned int n = 0; n <= inodes + 1 && n <= MAX_INODES; n++) {
		struct fid fid {};
		fid.raw[0] = n;
		fid.raw[2] = n;
		struct dentry *d = ops->fh_to_dentry(sb, &fid, 4, FILEID_INO32_GEN_PARENT);
		if (IS_ERR(d)) {
			fuzz_check(PTR_ERR(d) == -ENOENT || expected_error(PTR_ERR(d)), "%ld", PTR_ERR(d));
			continue;
		}
		fuzz_check(d);
		if (d_inode(d) && S_ISDIR(d_inode(d)->i_mode)) {
			struct dentry *parent = ops->get_parent(d);
			if (!IS_ERR(parent))
				dput(parent);
		}
		dput(d);
	}
}

// One image on a fresh device, mounted, walked and unmounted.
void run(const uint8_t *data, size_t size)
{
	unsigned int devblk = data[size - 1] & 1 ? 4096 : 1024;
	{
		// Whole pages of device, so that both block sizes divide it.
		u64 bytes = (size + 4095) / 4096 * 4096;
		ram_bdev disk(MKDEV(1, 0), bytes >> SECTOR_SHIFT, 0);
		blk_queue_logical_block_size(disk.queue, devblk);
		memcpy(disk.data.data(), data, size);

		struct file_system_type *type = get_fs_type("squashfs");
		fuzz_check(type);
		std::string source = "/dev/" + std::string(disk.disk.disk_name);
		struct fs_context *fc = ktest_fs_context(type, SB_SILENT, source.c_str());
		put_filesystem(type);
		fuzz_check(fc);
		int err = vfs_get_tree(fc);
		if (err) {
			fuzz_check(expected_error(err), "mount: %d", err);
			put_fs_context(fc);
		} else {
			struct super_block *sb = fc->root->d_sb;
			dget(fc->root);
			atomic_inc(&sb->s_active);
			up_write(&sb->s_umount);
			put_fs_context(fc);
			walk(sb);
			walk_budget budget;
			// An image's root may be any inode; only a directory is listed.
			if (S_ISDIR(d_inode(sb->s_root)->i_mode))
				walk_tree(sb->s_root, 0, budget);
			decode_handles(sb);
			dput(sb->s_root);
			deactivate_super(sb);
		}
		ktest_vfs_settle();
	}
	ktest_vfs_settle();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	fuzz_check(squashfs_module_init() == 0);
	// The first disk sets up the disk layer's own records, which stay.
	static const uint8_t zeros[4096] = {};
	run(zeros, sizeof(zeros));
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	fuzz::NoLeaks no_leaks;
	run(data, size < MAX_IMAGE ? size : MAX_IMAGE);
	return 0;
}
