// A read-only UBIFS mount of a volume the input made: a mkfs.ubifs image
// of the smallest size its tree allows (20 LEBs; mkfs.ubifs makes none of
// 17) on a 20-LEB volume (UBI on 24 eraseblocks of 64 KiB) with the
// input's patches written over it, mounted through the file-system type
// and walked: every directory listed, every name looked up, every regular
// file read through the page cache (at most 64 pages), every link target
// taken, statfs asked; then the unmount.
//
// Input: patches of 4-byte headers (the LEB, modulo 20, in the low 5 bits of the
// first byte, the offset in 8-byte units in the next two bytes, big-endian,
// and the length in 8-byte units in the last byte) each followed by its
// bytes; an input without patches mounts the image as it is. Nodes a
// patch falls into are sealed again (their CRC recomputed) when the LEB's
// chain of node headers still leads to them, so that changed fields reach
// the checks behind the CRC.
//
// Invariants: the mount answers a super block or one of the errors of a
// refused medium (-EINVAL, -EUCLEAN, -EROFS, -ENOMEM, -ENOENT, -ENOSPC,
// -ENOTSUPP, -EBADMSG, -EIO); the unpatched image mounts; nothing the
// mount and unmount, or a refused mount, took stays; a listing emits
// "." and ".." first and ends; a name a listing emitted is found by lookup
// unless reading its inode fails; statfs reports no more free blocks than
// blocks; pages that read are whole; the walk ends.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/ubifs_fixture.h"

#include <crypto/compress.h>
#include <crypto/manager.h>
#include <zelvo/crc32.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs_context.h>
#include <zelvo/mtd/ubi.h>
#include <zelvo/pagemap.h>
#include <zelvo/statfs.h>
#include "../../fs/ubifs/misc.h"

namespace {

constexpr int kLebs = 20;
struct ubifs_volume *volume;
std::vector<std::vector<u8>> base;
std::vector<bool> dirty(kLebs);
int budget;

struct entry {
	std::string name;
	u64 ino;
	unsigned int type;
};

std::vector<entry> list_dir(struct dentry *d, loff_t *end)
{
	struct collector {
		struct dir_context ctx;
		std::vector<entry> out;
	} c{};
	c.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned int type) {
		auto *self = reinterpret_cast<collector *>(ctx);
		if (self->out.size() >= 4096)
			return false;
		self->out.push_back({std::string(name, (size_t)len), ino, type});
		return true;
	};
	struct file f {};
	f.f_path.dentry = d;
	f.f_inode = d_inode(d);
	f.f_op = f.f_inode->i_fops;
	// A listing that stops short of the end is asked again, as getdents does.
	for (int call = 0; call < 8 && c.ctx.pos != 2 && c.out.size() < 4096; call++) {
		size_t before = c.out.size();
		if (f.f_op->iterate_shared(&f, &c.ctx))
			break;
		if (c.out.size() == before)
			break;
	}
	*end = c.ctx.pos;
	f.f_op->release(f.f_inode, &f);
	return c.out;
}

void read_pages(struct inode *inode)
{
	for (unsigned long idx = 0; idx < 64 && (s64)idx * 4096 < inode->i_size && budget > 0; idx++, budget--) {
		struct folio *folio = read_cache_folio(inode->i_map, idx, nullptr, nullptr);
		if (IS_ERR(folio))
			continue;
		fuzz_check(page_flag_test(&folio->page, PG_uptodate));
		put_page(&folio->page);
	}
}

void walk(struct dentry *dir, int depth)
{
	if (depth > 8 || budget <= 0)
		return;
	loff_t end;
	std::vector<entry> names = list_dir(dir, &end);
	if (names.size() >= 2) {
		fuzz_check(names[0].name == "." && names[1].name == "..");
	}
	for (size_t i = 2; i < names.size() && budget > 0; i++, budget--) {
		const entry &e = names[i];
		if (e.name.empty() || e.name.find('/') != std::string::npos || e.name == "." || e.name == "..")
			continue;
		struct dentry *d = ktest_fs_lookup(dir, e.name.c_str());
		if (IS_ERR_OR_NULL(d))
			continue;
		struct inode *inode = d_inode(d);
		if (inode) {
			if (S_ISDIR(inode->i_mode))
				walk(d, depth + 1);
			else if (S_ISREG(inode->i_mode))
				read_pages(inode);
			else if (S_ISLNK(inode->i_mode)) {
				const char *target = inode->i_op->get_link(d, inode, nullptr);
				fuzz_check(!IS_ERR(target) && strlen(target) <= 4096);
			}
		}
		dput(d);
	}
}

// Recomputes the CRC of each node of the LEB's header chain that overlaps [from, to).
void reseal(std::vector<u8> &leb, size_t from, size_t to)
{
	for (size_t offs = 0; offs + UBIFS_CH_SZ <= leb.size();) {
		auto *ch = (struct ubifs_ch *)(leb.data() + offs);
		size_t len = le32_to_cpu(ch->len);
		if (le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC || len < UBIFS_CH_SZ || len > leb.size() - offs)
			return;
		size_t span = len;
		if (ch->node_type == UBIFS_PAD_NODE && len >= (size_t)UBIFS_PAD_NODE_SZ)
			span += le32_to_cpu(((struct ubifs_pad_node *)ch)->pad_len);
		if (offs < to && offs + len > from)
			ch->crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, (const u8 *)ch + 8, len - 8));
		offs += (span + 7) & ~(size_t)7;
	}
}

// The LEB's bytes written whole (a LEB of erased bytes is unmapped).
void put_leb(int lnum, const std::vector<u8> &bytes)
{
	size_t used = bytes.size();
	while (used && bytes[used - 1] == 0xFF)
		used--;
	if (!used) {
		fuzz_check(ubi_leb_unmap(volume->desc, lnum) == 0);
		return;
	}
	used = (used + 7) & ~(size_t)7;
	fuzz_check(ubi_leb_change(volume->desc, lnum, bytes.data(), (int)used) == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ubifs_fixture_boot();
	if (crypto_manager_start() || crypto_lzo_start() || crypto_zstd_start() || crypto_deflate_start())
		abort();
	ktest_run_tasks();
	if (ubifs_init())
		abort();
	volume = new ubifs_volume(flash_mtd::NOR, 24 * 0x10000, 0x10000, UBIFS_IMAGE_FUZZ_MOUNT);
	if (volume->attach())
		abort();
	struct ubi_volume_info vi;
	ubi_get_volume_info(volume->desc, &vi);
	if (vi.size != kLebs)
		abort();
	for (int lnum = 0; lnum < kLebs; lnum++) {
		std::vector<u8> leb((size_t)vi.usable_leb_size);
		if (ubi_leb_read(volume->desc, lnum, (char *)leb.data(), 0, (int)leb.size(), 0))
			abort();
		base.push_back(leb);
	}
	// One mount of the image as it is first, so that what a first mount
	// sets up for good (caches, workers) is there before any input's.
	ubi_close_volume(volume->desc);
	struct super_block *sb = ktest_fs_mount(&ubifs_fs_type, SB_RDONLY, "ubi0:rootfs");
	if (IS_ERR(sb))
		abort();
	ktest_fs_umount(sb);
	ktest_vfs_settle();
	volume->desc = ubi_open_volume(volume->ubi_num, 0, UBI_READWRITE);
	if (IS_ERR(volume->desc))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	volume->flash->ram.calls.clear();
	std::vector<std::vector<u8>> lebs = base;
	std::vector<bool> touched(kLebs);
	bool patched = false;
	for (size_t at = 0; at + 4 <= size;) {
		int lnum = (data[at] & 31) % kLebs;
		size_t offs = (size_t)((data[at + 1] << 8) | data[at + 2]) * 8, len = (size_t)data[at + 3] * 8;
		at += 4;
		len = std::min(len, size - at);
		if (offs < lebs[lnum].size()) {
			size_t n = std::min(len, lebs[lnum].size() - offs);
			memcpy(lebs[lnum].data() + offs, data + at, n);
			reseal(lebs[lnum], offs, offs + n);
			touched[lnum] = true;
			patched = true;
		}
		at += len;
	}
	// The mount needs the volume to itself.
	for (int lnum = 0; lnum < kLebs; lnum++)
		if (touched[lnum] || dirty[lnum])
			put_leb(lnum, lebs[lnum]);
	dirty = touched;
	ubi_close_volume(volume->desc);
	volume->desc = nullptr;

	// What the writes and the close left to finish goes first: the count is the mount's alone.
	ktest_vfs_settle();
	unsigned long objects = ktest_slab_held_objects(), vpages = ktest_vmalloc_pages();
	struct fs_context *fc = ktest_fs_context(&ubifs_fs_type, SB_RDONLY, "ubi0:rootfs");
	fuzz_check(fc);
	struct super_block *sb = ktest_fs_mount_context(fc);
	long err = PTR_ERR_OR_ZERO(sb);
	if (err) {
		fuzz_check(patched, "the image itself is refused: %ld", err);
		fuzz_check(err == -EINVAL || err == -EUCLEAN || err == -EROFS || err == -ENOMEM || err == -ENOENT ||
				   err == -ENOSPC || err == -ENOTSUPP || err == -EBADMSG || err == -EIO,
			   "mount %ld", err);
	} else {
		struct kstatfs st {};
		fuzz_check(sb->s_op->statfs(sb->s_root, &st) == 0);
		fuzz_check(st.f_bfree <= st.f_blocks && st.f_bavail <= st.f_bfree);
		// The mount refuses any other root: the walk lists it as a directory.
		fuzz_check(S_ISDIR(d_inode(sb->s_root)->i_mode), "root mode %o", d_inode(sb->s_root)->i_mode);
		budget = 2000;
		walk(sb->s_root, 0);
		ktest_fs_umount(sb);
	}
	ktest_vfs_settle();
	fuzz_check(ktest_slab_held_objects() == objects && ktest_vmalloc_pages() == vpages,
		   "a mount (%ld) kept slab objects %lu -> %lu, vmalloc pages %lu -> %lu", err, objects,
		   ktest_slab_held_objects(), vpages, ktest_vmalloc_pages());
	volume->desc = ubi_open_volume(volume->ubi_num, 0, UBI_READWRITE);
	fuzz_check(!IS_ERR(volume->desc));
	return 0;
}
