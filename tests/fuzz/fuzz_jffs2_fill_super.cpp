// JFFS2 mounted read-only through its file-system type over any medium:
// the input is the contents of a six-block NOR partition of 8 KiB blocks
// (erased where it ends), behind one byte whose bit 0 forces "compr=none"
// and bit 1 asks for a reserve pool of the byte's upper bits in KiB. A
// mount that succeeds has every inode number it knows read as a VFS inode,
// its statistics and options taken, a file handle of each number decoded,
// and is unmounted.
//
// Invariants: a mount fails only with -22, -5 or -12; an inode read fails
// only with -5, -2, -36 or -12; a directory counts at least two links, a
// device's number has a major of 12 bits, a link has its target; statfs
// never reports more free blocks than there are; nothing is left
// allocated once the mount is gone.
#include "fuzz.h"

#include <string>
#include <vector>

#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/exportfs.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/kdev_t.h>
#include <zelvo/seq_file.h>
#include <zelvo/stat.h>
#include <zelvo/statfs.h>
#include "sim/flash_mtd.h"
#include "support/kboot.h"
#include "../../drivers/mtd/mtdcore.h"
#include "../../fs/jffs2/vfs.h"

// From support/kfs.h and support/ktask.h, whose test-framework headers a fuzz target leaves out.
void ktest_vfs_boot();
void ktest_workers_boot();
void ktest_vfs_settle();
struct fs_context *ktest_fs_context(struct file_system_type *type, unsigned int sb_flags, const char *source);
struct super_block *ktest_fs_mount_context(struct fs_context *fc);
void ktest_fs_umount(struct super_block *sb);

namespace {

constexpr u32 kSector = 0x2000;
constexpr u32 kBlocks = 6;

flash_mtd *flash;

bool read_error(long err) { return err == -EIO || err == -ENOENT || err == -ENAMETOOLONG || err == -ENOMEM; }

void check_inode(struct inode *inode)
{
	switch (inode->i_mode & S_IFMT) {
	case S_IFDIR:
		fuzz_check(inode->i_nlink >= 2, "dir %lu: %u links", inode->i_number, inode->i_nlink);
		break;
	case S_IFCHR:
	case S_IFBLK:
		fuzz_check(MAJOR(inode->i_devno) < 4096, "dev %lu: major %u", inode->i_number, MAJOR(inode->i_devno));
		break;
	case S_IFLNK:
		fuzz_check(inode->i_special.i_link != nullptr, "link %lu without a target", inode->i_number);
		break;
	default:
		break;
	}
	fuzz_check(inode->i_size >= 0 && inode->i_size <= 0xffffffffLL);
}

void walk(struct super_block *sb)
{
	struct jffs2_sb_info *c = jffs2_sb_of(sb);
	std::vector<u32> inos;

	for (int i = 0; i < c->inocache_hashsize; i++)
		for (auto *ic = c->inocache_list[i]; ic; ic = ic->next)
			inos.push_back(ic->ino);
	check_inode(d_inode(sb->s_root));
	for (u32 ino : inos) {
		struct inode *inode = jffs2_iget(sb, ino);
		if (IS_ERR(inode)) {
			fuzz_check(read_error(PTR_ERR(inode)), "ino %u: %ld", ino, PTR_ERR(inode));
			continue;
		}
		check_inode(inode);
		iput(inode);
		struct fid fid = {};
		fid.raw[0] = ino;
		fid.raw[1] = ino * 7;
		struct dentry *d = sb->s_export_op->fh_to_dentry(sb, &fid, 2, FILEID_INO32_GEN);
		fuzz_check(!IS_ERR_OR_NULL(d) || read_error(PTR_ERR(d)), "handle of ino %u: %ld", ino, PTR_ERR(d));
		if (!IS_ERR_OR_NULL(d))
			dput(d);
	}

	struct kstatfs st = {};
	fuzz_check(sb->s_op->statfs(sb->s_root, &st) == 0);
	fuzz_check(st.f_bfree <= st.f_blocks, "%llu free of %llu", (unsigned long long)st.f_bfree,
		   (unsigned long long)st.f_blocks);
	char buf[64];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	fuzz_check(sb->s_op->show_options(&m, sb->s_root) == 0);
}

void mount_and_walk(u8 flags)
{
	struct fs_context *fc = ktest_fs_context(&jffs2_fs_type, SB_RDONLY, "mtd:fuzzjffs2");
	fuzz_check(fc != nullptr);
	if (flags & 1)
		fuzz_check(vfs_parse_fs_string(fc, "compr", "none", 4) == 0);
	if (flags & 2) {
		std::string kib = std::to_string(flags >> 2);
		fuzz_check(vfs_parse_fs_string(fc, "rp_size", kib.c_str(), kib.size()) == 0);
	}
	struct super_block *sb = ktest_fs_mount_context(fc);
	if (IS_ERR(sb)) {
		long err = PTR_ERR(sb);
		fuzz_check(err == -EINVAL || err == -EIO || err == -ENOMEM, "mount: %ld", err);
		return;
	}
	walk(sb);
	ktest_fs_umount(sb);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc;
	(void)argv;
	ktest_vfs_boot();
	ktest_proc_root_boot();
	ktest_disk_boot();
	ktest_workers_boot();
	fuzz_check(mtd_core_start() == 0);
	fuzz_check(jffs2_fs_init() == 0);
	// Made once and kept to the end: the models' own registry goes first at exit.
	flash = new flash_mtd(flash_mtd::NOR, kSector * kBlocks, kSector, "fuzzjffs2");
	// The first mount makes what stays for all of them (the caches' first slabs, the type's records).
	mount_and_walk(0);
	ktest_vfs_settle();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size - 1 > kSector * kBlocks)
		return 0;
	const u8 flags = data[0];
	std::fill(flash->contents().begin(), flash->contents().end(), 0xff);
	memcpy(flash->contents().data(), data + 1, size - 1);

	fuzz::NoLeaks no_leaks;
	mount_and_walk(flags);
	ktest_vfs_settle();
	return 0;
}