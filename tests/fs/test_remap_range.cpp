// Cloning and deduplicating ranges through the ioctls, on test files whose
// remap operation shares by copying the bytes once the generic preparation
// has checked, compared and trimmed the request.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/fcntl.h>
#include <zelvo/pagemap.h>
#include <zelvo/mm.h>
#include <uapi/ioctls.h>
#include <zelvo/syscalls.h>
#include "support/kfiles.h"

namespace {

// One call as it reached the remap operation. It is recorded before the preparation can change the
// length, so len is what the caller passed down.
struct remap_request {
	loff_t pos_in, pos_out, len;
	unsigned int flags;
};

// What the sharing file system saw, and whether it skips the preparation
// (for requests too large to compare in a test).
struct {
	// In order of arrival. A request refused above the file system adds nothing here, which is how
	// the tests tell who refused it.
	std::vector<remap_request> calls;
	bool skip_prep;
} sharing;

// Fills one page of the cache from the string kept for the mapping's inode, so that the
// preparation has real bytes to compare. With a string of 4 * PAGE_SIZE + 100 bytes, index 4
// copies 100 bytes and index 5 copies none.
int sharing_read_folio(struct file *, struct folio *folio)
{
	const std::string &data = memfile_data[folio->page.mapping->host];
	auto *p = (char *)folio_address(folio);
	size_t off = (size_t)folio->page.index << PAGE_SHIFT;
	// Cleared first, so bytes past the string's end read as zeros and not as whatever the page
	// held before.
	memset(p, 0, PAGE_SIZE);
	if (off < data.size())
		memcpy(p, data.data() + off, std::min((size_t)PAGE_SIZE, data.size() - off));
	// Marked before the unlock: whoever waits for the folio lock looks at this flag once it gets
	// the lock.
	page_flag_set(&folio->page, PG_uptodate);
	folio_unlock(folio);
	return 0;
}

const struct address_space_operations sharing_aops = { .read_folio = sharing_read_folio };

// Returns the length shared, or the preparation's result if that failed or left nothing to do. The
// preparation gets a pointer to len, so everything after it works with the trimmed length.
loff_t sharing_remap(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, loff_t len, unsigned int flags)
{
	sharing.calls.push_back({ pos_in, pos_out, len, flags });
	if (!sharing.skip_prep) {
		int ret = generic_remap_file_range_prep(in, pos_in, out, pos_out, &len, flags);
		if (ret < 0 || len == 0)
			return ret;
	}
	// For a deduplication the bytes were just found equal, so there is nothing to copy and the
	// length alone is the answer. With skip_prep set nothing was compared, and the answer is the
	// length asked for.
	if (!(flags & REMAP_FILE_DEDUP)) {
		struct inode *src = file_inode(in), *dst = file_inode(out);
		// A copy of its own, since source and destination may be the same file and the string
		// below is resized and overwritten.
		std::string bytes = memfile_data[src].substr((size_t)pos_in, (size_t)len);
		std::string &d = memfile_data[dst];
		// replace() throws when its start lies past the end of the string, so the destination is
		// extended with zeros first.
		if (d.size() < (size_t)(pos_out + len))
			d.resize((size_t)(pos_out + len));
		d.replace((size_t)pos_out, bytes.size(), bytes);
		// The size grows but never shrinks: a clone into the middle of a longer file leaves its
		// end alone.
		if (dst->i_size < pos_out + len)
			dst->i_size = pos_out + len;
		// The string changed behind the page cache. Without this a later comparison would see the
		// old bytes in pages already read.
		truncate_inode_pages(dst->i_map, 0);
	}
	return len;
}

// Filled in by SetUp from memfile_fops, hence not const.
struct file_operations sharing_fops;

// Copied byte for byte into user memory as the FICLONERANGE argument, so the order and width of
// the fields matter.
struct clone_range_args {
	s64 src_fd;
	u64 src_offset, src_length, dest_offset;
};

} // namespace

struct remap_test : files_test {
	// Set by a test that needs a second file system; TearDown frees both when sb2 is set.
	struct super_block *sb2 = nullptr;
	struct vfsmount *mnt2 = nullptr;

	long ioctl(int fd, unsigned int cmd, unsigned long arg = 0) { return ksys_ioctl(fd, cmd, arg); }
	unsigned long uaddr(unsigned long off) { return (unsigned long)user(off); }
	void SetUp() override
	{
		files_test::SetUp();
		// The record is global and would otherwise carry calls over from the test before.
		sharing.calls.clear();
		sharing.skip_prep = false;
		sharing_fops = memfile_fops;
		sharing_fops.remap_file_range = sharing_remap;
		// One block is one page here, so offsets must be multiples of PAGE_SIZE; shared_file gives
		// its inodes the same block size.
		sb->s_blocksize = PAGE_SIZE;
		sb->s_blocksize_bits = PAGE_SHIFT;
	}
	void TearDown() override
	{
		for (auto *d : dentries)
			truncate_inode_pages(d->d_inode->i_map, 0);
		files_test::TearDown();
		if (sb2) {
			// The mount goes before the super block it was made for.
			ktest_mount_free(mnt2);
			ktest_fs_umount(sb2);
		}
	}
	// Makes a memory file and then swaps in the sharing operations. This has to come before the
	// file is opened, as an open file takes its operations from the inode.
	struct dentry *shared_file(const char *name, const std::string &data)
	{
		struct dentry *d = make(name, S_IFREG | 0644, data);
		d->d_inode->i_fops = &sharing_fops;
		d->d_inode->i_map->a_ops = &sharing_aops;
		d->d_inode->i_block_bits = PAGE_SHIFT;
		return d;
	}
	// The ioctl is issued on the destination and the record names the source; dedupe below works
	// the other way round.
	long clone_range(int dst, int src, u64 off, u64 len, u64 dest_off)
	{
		clone_range_args a = { src, off, len, dest_off };
		put_user_bytes(0, std::string((const char *)&a, sizeof(a)));
		return ioctl(dst, FICLONERANGE, uaddr(0));
	}
	// A deduplication request from src: its result and the entries after it.
	long dedupe(int src, u64 off, u64 len, std::vector<file_dedupe_range_info> &info)
	{
		file_dedupe_range hdr = {};
		hdr.src_offset = off;
		hdr.src_length = len;
		hdr.dest_count = (u16)info.size();
		std::string rec((const char *)&hdr, sizeof(hdr));
		// The entries follow the header without a gap, as one array of dest_count elements.
		rec.append((const char *)info.data(), info.size() * sizeof(info[0]));
		put_user_bytes(0, rec);
		long r = ioctl(src, FIDEDUPERANGE, uaddr(0));
		// Status and bytes_deduped come back in the same user memory, so info is overwritten with
		// the answers, also when the call as a whole failed.
		std::string back = get_user_bytes(sizeof(hdr), info.size() * sizeof(info[0]));
		memcpy(info.data(), back.data(), back.size());
		return r;
	}
};

TEST_F(remap_test, clone_checks_the_two_files)
{
	std::string data(3 * PAGE_SIZE, 'a');
	int src = open_fd(shared_file("src", data), O_RDWR);
	struct dentry *dd = shared_file("dst", "");
	int dst = open_fd(dd, O_RDWR);
	int append = open_fd(shared_file("app", ""), O_RDWR | O_APPEND);
	int rdonly = open_fd(shared_file("ro", ""), O_RDONLY);

	sb2 = ktest_fs_mount(&ktest_fs_type, 0);
	ASSERT_FALSE(IS_ERR(sb2));
	mnt2 = ktest_mount_new(sb2, 0);
	ktest_fs_add_entry(sb2, 1, "other", 500, S_IFREG | 0644);
	struct dentry *od = ktest_fs_lookup(sb2->s_root, "other");
	ASSERT_FALSE(IS_ERR_OR_NULL(od));
	// Given the sharing operations too, so that the refusal comes from the different file system
	// and not from a missing remap operation.
	od->d_inode->i_fops = &sharing_fops;
	struct path op = { mnt2, od };
	struct file *of = dentry_open(&op, O_RDWR, current_cred());
	ASSERT_FALSE(IS_ERR(of));
	int other = get_unused_fd_flags(0);
	fd_install((unsigned int)other, of);
	// The open file holds its own reference to the dentry; this drops the one from the lookup.
	dput(od);

	// The descriptor is the destination and the argument the source.
	EXPECT_EQ(ioctl(other, FICLONE, (unsigned long)src), -EXDEV);
	EXPECT_EQ(ioctl(append, FICLONE, (unsigned long)src), -EBADF);
	EXPECT_EQ(ioctl(rdonly, FICLONE, (unsigned long)src), -EBADF);
	EXPECT_TRUE(sharing.calls.empty()) << "refused before the file system is asked";

	EXPECT_EQ(ioctl(dst, FICLONE, (unsigned long)src), 0);
	EXPECT_EQ(memfile_data[dd->d_inode], data);
	EXPECT_EQ(dd->d_inode->i_size, (loff_t)data.size());
	ASSERT_EQ(sharing.calls.size(), 1u);
	EXPECT_EQ(sharing.calls[0].len, 0) << "FICLONE asks for the whole file";
}

TEST_F(remap_test, clone_range_alignment_length_zero_and_overlap)
{
	std::string data;
	// The 26 letters do not divide a page evenly, so the source's pages differ and a copy from the
	// wrong page shows.
	for (size_t i = 0; i < 4 * PAGE_SIZE + 100; i++)
		data += (char)('a' + i % 26);
	struct dentry *sd = shared_file("src", data);
	int src = open_fd(sd, O_RDWR);
	struct dentry *dd = shared_file("dst", std::string(3 * PAGE_SIZE, 'z'));
	int dst = open_fd(dd, O_RDWR);

	EXPECT_EQ(clone_range(dst, src, 512, PAGE_SIZE, 0), -EINVAL) << "unaligned source";
	EXPECT_EQ(clone_range(dst, src, 0, PAGE_SIZE, 100), -EINVAL) << "unaligned destination";
	EXPECT_EQ(clone_range(dst, src, 5 * PAGE_SIZE, 0, 0), -EINVAL) << "past the source's end";

	// Length 0: from the offset to the end of the source, its partial last block included.
	EXPECT_EQ(clone_range(dst, src, PAGE_SIZE, 0, 2 * PAGE_SIZE), 0);
	// The source has 3 pages and 100 bytes left after its first page. Placed at page 2 they end at
	// 5 * PAGE_SIZE + 100, past the destination's old end of 3 pages, so the partial block has
	// nothing behind it.
	EXPECT_EQ(memfile_data[dd->d_inode].substr(2 * PAGE_SIZE, 3 * PAGE_SIZE + 100), data.substr(PAGE_SIZE));
	EXPECT_EQ(memfile_data[dd->d_inode].substr(0, 2 * PAGE_SIZE), std::string(2 * PAGE_SIZE, 'z'));
	EXPECT_EQ(dd->d_inode->i_size, (loff_t)(5 * PAGE_SIZE + 100));

	// A short source end in the middle of the destination cannot share a partial block.
	EXPECT_EQ(clone_range(dst, src, 0, PAGE_SIZE + 10, 0), -EINVAL);

	// The same file onto itself: apart is fine, overlapping is not.
	EXPECT_EQ(clone_range(src, src, 0, 2 * PAGE_SIZE, PAGE_SIZE), -EINVAL);
	// Counted in pages, the call above puts 0-1 onto 1-2 and this one 1-2 onto 0-1; both pairs
	// meet in page 1. The next one puts page 0 onto page 2, which is apart.
	EXPECT_EQ(clone_range(src, src, PAGE_SIZE, 2 * PAGE_SIZE, 0), -EINVAL);
	EXPECT_EQ(clone_range(src, src, 0, PAGE_SIZE, 2 * PAGE_SIZE), 0);
	EXPECT_EQ(memfile_data[sd->d_inode].substr(2 * PAGE_SIZE, PAGE_SIZE), data.substr(0, PAGE_SIZE));
}

TEST_F(remap_test, dedupe_reports_each_destination)
{
	std::string data(2 * PAGE_SIZE, 'q');
	int src = open_fd(shared_file("src", data), O_RDONLY);
	std::string differs = data;
	// In the second page, so that two pages differ while the first alone is equal.
	differs[PAGE_SIZE + 7] = 'x';
	int d1 = open_fd(shared_file("d1", differs), O_RDWR);
	int d2 = open_fd(shared_file("d2", data), O_RDWR);
	int closed = open_fd(shared_file("d3", data), O_RDWR);
	// The number stays unused until the request below, since no descriptor is opened in between.
	ksys_close(closed);

	std::vector<file_dedupe_range_info> info(4);
	info[0].dest_fd = d1;
	info[1].dest_fd = closed;
	info[2].dest_fd = d2;
	info[2].dest_offset = 0;
	info[3].dest_fd = d2;
	info[3].reserved = 1;
	// The call succeeds although three entries fail: each entry carries its own status.
	ASSERT_EQ(dedupe(src, 0, 2 * PAGE_SIZE, info), 0);
	EXPECT_EQ(info[0].status, FILE_DEDUPE_RANGE_DIFFERS);
	EXPECT_EQ(info[0].bytes_deduped, 0u);
	EXPECT_EQ(info[1].status, -EBADF);
	EXPECT_EQ(info[2].status, FILE_DEDUPE_RANGE_SAME);
	EXPECT_EQ(info[2].bytes_deduped, 2 * PAGE_SIZE);
	EXPECT_EQ(info[3].status, -EINVAL);
	// The closed descriptor and the entry with a reserved field set never reach the file system,
	// so the second call is the one for d2.
	ASSERT_EQ(sharing.calls.size(), 2u);
	EXPECT_EQ(sharing.calls[1].flags, (unsigned int)(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN));

	// Only the first page, which is equal.
	info.assign(1, {});
	info[0].dest_fd = d1;
	info[0].dest_offset = 0;
	ASSERT_EQ(dedupe(src, 0, PAGE_SIZE, info), 0);
	EXPECT_EQ(info[0].status, FILE_DEDUPE_RANGE_SAME) << "the first page is equal";

	// Refusals of the whole request.
	EXPECT_EQ(dedupe(src, 0, 3 * PAGE_SIZE, info), -EINVAL) << "past the source's end";
	int wo = open_fd(shared_file("wo", data), O_WRONLY);
	EXPECT_EQ(dedupe(wo, 0, PAGE_SIZE, info), -EINVAL) << "source not readable";
}

TEST_F(remap_test, dedupe_is_trimmed_to_one_gib)
{
	struct dentry *sd = shared_file("big", "");
	// Only the inode sizes say 3 GiB; the strings stay empty, which works because skip_prep keeps
	// the pages from being read.
	sd->d_inode->i_size = 3LL << 30;
	int src = open_fd(sd, O_RDONLY);
	struct dentry *dd = shared_file("big2", "");
	dd->d_inode->i_size = 3LL << 30;
	int dst = open_fd(dd, O_RDWR);
	sharing.skip_prep = true;

	std::vector<file_dedupe_range_info> info(1);
	info[0].dest_fd = dst;
	ASSERT_EQ(dedupe(src, 0, 2ULL << 30, info), 0);
	EXPECT_EQ(info[0].status, FILE_DEDUPE_RANGE_SAME);
	EXPECT_EQ(info[0].bytes_deduped, 1ULL << 30);
	ASSERT_EQ(sharing.calls.size(), 1u);
	// The length was already cut from 2 GiB when the operation was called, and the entry still
	// reports SAME. A caller has to look at bytes_deduped to know how far it got.
	EXPECT_EQ(sharing.calls[0].len, 1LL << 30);
}
