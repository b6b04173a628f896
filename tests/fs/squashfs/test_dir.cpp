// Squashfs directories read back from images mksquashfs made of the
// contents tree: every listing and name against the source tree, the
// invented dot entries and resuming positions, the directory index that
// lets a resumed listing skip metadata blocks, and listings patched in
// place (run counts, entry types, name sizes).

#include <algorithm>
#include <filesystem>
#include <map>

#include "sqfs_test.h"

#include <zelvo/fs_types.h>
#include <zelvo/sprintf.h>
#include <zelvo/stat.h>

namespace {

using squashfs_dir = sqfs_test;

const std::string LONG_NAME(256, 'n');

// The names of a source directory in byte order, as mksquashfs stores them.
std::vector<std::string> source_names(const std::string &rel)
{
	std::vector<std::string> out;
	for (auto &e : std::filesystem::directory_iterator(std::string(ZELVO_SQUASHFS_IMAGES) + "/tree/" + rel))
		out.push_back(e.path().filename().string());
	// The 256-byte name comes from a pseudo file: no host file system takes it.
	if (rel == "names")
		out.push_back(LONG_NAME);
	std::sort(out.begin(), out.end());
	return out;
}

unsigned int source_type(const std::string &rel)
{
	auto st = std::filesystem::symlink_status(std::string(ZELVO_SQUASHFS_IMAGES) + "/tree/" + rel);
	if (std::filesystem::is_directory(st))
		return DT_DIR;
	if (std::filesystem::is_symlink(st))
		return DT_LNK;
	return DT_REG;
}

// Where a listing lies in an image whose metadata is stored uncompressed:
// the byte of the image its first header begins at.
size_t raw_listing(struct super_block *sb, struct inode *dir)
{
	struct squashfs_inode_mem *mem = squashfs_inode(dir);
	// The listing must not cross into the next block for the patch to land.
	EXPECT_LT(mem->offset + 64, 8192);
	return (size_t)(squashfs_sbi(sb)->directory_table + mem->start) + 2 + (size_t)mem->offset;
}

TEST_F(squashfs_dir, every_listing_and_name_reads_back_as_the_source_tree)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree"), 4096, &sb), 0);
	std::vector<std::string> dirs = { "" };
	size_t names = 0;
	while (!dirs.empty()) {
		std::string rel = dirs.back();
		dirs.pop_back();
		SCOPED_TRACE(rel);
		struct inode *dir = rel.empty() ? igrab(d_inode(sb->s_root)) : path_inode(sb, rel);
		ASSERT_NE(dir, nullptr);
		std::vector<listed> got = list_dir(dir);
		ASSERT_GE(got.size(), 2u);
		EXPECT_EQ(got[0].name, ".");
		EXPECT_EQ(got[0].ino, dir->i_number);
		EXPECT_EQ(got[1].name, "..");
		EXPECT_EQ(got[1].ino, (u64)squashfs_inode(dir)->parent);
		std::vector<std::string> want = source_names(rel), seen;
		for (size_t i = 2; i < got.size(); i++)
			seen.push_back(got[i].name);
		ASSERT_EQ(seen, want);
		for (size_t i = 2; i < got.size(); i++) {
			std::string path = rel.empty() ? got[i].name : rel + "/" + got[i].name;
			if (got[i].name != LONG_NAME)
				EXPECT_EQ(got[i].type, source_type(path)) << path;
			// Every listed name looks up to the inode the listing named.
			struct inode *inode = path_inode(sb, path);
			ASSERT_NE(inode, nullptr) << path;
			EXPECT_EQ(inode->i_number, got[i].ino) << path;
			if (got[i].type == DT_DIR)
				dirs.push_back(path);
			iput(inode);
			names++;
		}
		iput(dir);
	}
	EXPECT_EQ(names, 3000u + 4 + 5 + 5 + 1 + 3 + 2); // and edge/ with its file
}

TEST_F(squashfs_dir, empty_directory_lists_only_the_dots)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree"), 1024, &sb), 0);
	struct inode *dir = path_inode(sb, "empty");
	ASSERT_NE(dir, nullptr);
	EXPECT_EQ(dir->i_size, 3);
	std::vector<listed> got = list_dir(dir);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].name, ".");
	EXPECT_EQ(got[0].pos, 0);
	EXPECT_EQ(got[0].type, (unsigned int)DT_DIR);
	EXPECT_EQ(got[1].name, "..");
	EXPECT_EQ(got[1].pos, 1);
	EXPECT_EQ(got[1].ino, d_inode(sb->s_root)->i_number);
	struct dentry *d = walk(sb, "empty/anything");
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_EQ(d_inode(d), nullptr);
	dput(d);
	iput(dir);
}

TEST_F(squashfs_dir, listings_resume_where_they_stopped)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree"), 1024, &sb), 0);
	struct inode *dir = path_inode(sb, "files");
	ASSERT_NE(dir, nullptr);
	std::vector<listed> all = list_dir(dir);
	ASSERT_EQ(all.size(), 7u);
	EXPECT_EQ(all[2].pos, 3);
	// Position 2 lies before the stored entries too: ".." again, then all of them.
	std::vector<listed> from2 = list_dir(dir, 2);
	ASSERT_EQ(from2.size(), 6u);
	EXPECT_EQ(from2[0].name, "..");
	EXPECT_EQ(from2[1].name, all[2].name);
	// Stopped after k names, a listing resumed at the position reached goes on with the next.
	for (size_t k = 1; k < all.size(); k++) {
		SCOPED_TRACE(k);
		loff_t end;
		std::vector<listed> head = list_dir(dir, 0, k, &end);
		ASSERT_EQ(head.size(), k);
		std::vector<listed> rest = list_dir(dir, end);
		ASSERT_EQ(rest.size(), all.size() - k);
		for (size_t i = 0; i < rest.size(); i++)
			EXPECT_EQ(rest[i].name, all[k + i].name);
	}
	// Past the end: nothing.
	loff_t end;
	list_dir(dir, 0, ~(size_t)0, &end);
	EXPECT_EQ(end, dir->i_size);
	EXPECT_TRUE(list_dir(dir, end).empty());
	iput(dir);
}

TEST_F(squashfs_dir, a_resumed_listing_starts_at_its_indexed_block)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree"), 1024, &sb), 0);
	struct inode *many = path_inode(sb, "many");
	ASSERT_NE(many, nullptr);
	unsigned int number = (unsigned int)many->i_number;
	std::vector<listed> all = list_dir(many);
	iput(many);
	ASSERT_EQ(all.size(), 3002u);

	// A fresh mount reaches the directory through the export table, so no
	// listing block is cached; then only blocks from the indexed one on are read.
	ASSERT_EQ(mount_image(sqfs_image("tree"), 1024, &sb), 0);
	many = squashfs_iget(sb, inode_ref(sb, number), number);
	ASSERT_FALSE(IS_ERR(many));
	struct squashfs_inode_mem *mem = squashfs_inode(many);
	ASSERT_GE(mem->index_count, 3);
	const listed &resume = all[2800];
	u64 index_block = mem->index_start, indexed = 0;
	int index_offset = mem->index_offset;
	for (int i = 0; i < mem->index_count; i++) {
		struct squashfs_dir_index entry;
		char name[257];
		ASSERT_EQ(squashfs_read_meta(sb, &entry, &index_block, &index_offset, sizeof(entry)), 12);
		ASSERT_GT(squashfs_read_meta(sb, name, &index_block, &index_offset, (int)le32_to_cpu(entry.size) + 1), 0);
		if (le32_to_cpu(entry.index) <= (u32)resume.pos - 3)
			indexed = squashfs_sbi(sb)->directory_table + le32_to_cpu(entry.start_block);
	}
	ASSERT_GT(indexed, squashfs_sbi(sb)->directory_table + mem->start);
	disk->submitted.clear();
	std::vector<listed> rest = list_dir(many, resume.pos);
	ASSERT_EQ(rest.size(), all.size() - 2800);
	for (size_t i = 0; i < rest.size(); i++)
		ASSERT_EQ(rest[i].name, all[2800 + i].name);
	ASSERT_FALSE(disk->submitted.empty());
	for (auto &[op, sector] : disk->submitted)
		EXPECT_GE(sector * 512, indexed / 1024 * 1024) << "read in front of the indexed block";
	// Its runs (read only now, as they fill the cache) are as long as runs get: 256 entries, count field 255.
	{
		u64 block = squashfs_sbi(sb)->directory_table + mem->start;
		int offset = mem->offset;
		u32 longest = 0;
		for (s64 length = 3; length < many->i_size;) {
			struct squashfs_dir_header head;
			ASSERT_EQ(squashfs_read_meta(sb, &head, &block, &offset, sizeof(head)), 12);
			length += 12;
			longest = std::max(longest, le32_to_cpu(head.count));
			for (u32 i = 0; i <= le32_to_cpu(head.count); i++) {
				struct squashfs_dir_entry entry;
				ASSERT_EQ(squashfs_read_meta(sb, &entry, &block, &offset, sizeof(entry)), 8);
				int size = le16_to_cpu(entry.size) + 1;
				ASSERT_EQ(squashfs_read_meta(sb, nullptr, &block, &offset, size), size);
				length += 8 + size;
			}
		}
		EXPECT_EQ(longest, 255u);
	}
	iput(many);

	// The index holds only as many entries as the inode counts: one fewer
	// counted, a listing resumed past the last entry starts at the one before.
	ASSERT_EQ(mount_image(sqfs_image("tree"), 1024, &sb), 0);
	many = squashfs_iget(sb, inode_ref(sb, number), number);
	ASSERT_FALSE(IS_ERR(many));
	mem = squashfs_inode(many);
	std::vector<u64> blocks;
	index_block = mem->index_start;
	index_offset = mem->index_offset;
	for (int i = 0; i < mem->index_count; i++) {
		struct squashfs_dir_index entry;
		char name[257];
		ASSERT_EQ(squashfs_read_meta(sb, &entry, &index_block, &index_offset, sizeof(entry)), 12);
		ASSERT_GT(squashfs_read_meta(sb, name, &index_block, &index_offset, (int)le32_to_cpu(entry.size) + 1), 0);
		blocks.push_back(squashfs_sbi(sb)->directory_table + le32_to_cpu(entry.start_block));
	}
	ASSERT_GE(blocks.size(), 2u);
	ASSERT_GT(blocks.back(), blocks[blocks.size() - 2]);
	mem->index_count--;
	disk->submitted.clear();
	rest = list_dir(many, all.back().pos);
	ASSERT_EQ(rest.size(), 1u);
	EXPECT_EQ(rest[0].name, all.back().name);
	u64 lowest = ~0ULL;
	for (auto &[op, sector] : disk->submitted)
		lowest = std::min<u64>(lowest, sector * 512);
	EXPECT_GE(lowest, blocks[blocks.size() - 2] / 1024 * 1024);
	EXPECT_LT(lowest, blocks.back() / 1024 * 1024) << "the uncounted last entry was used";
	iput(many);
}

// A lookup starts at the last indexed block whose first name sorts at or
// before the wanted one, also when the index names have the full 256 bytes.
TEST_F(squashfs_dir, a_lookup_starts_at_its_indexed_block_whatever_the_name_length)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("longnames"), 1024, &sb), 0);
	struct dentry *dir = walk(sb, "long");
	ASSERT_FALSE(IS_ERR_OR_NULL(dir));
	struct squashfs_inode_mem *mem = squashfs_inode(d_inode(dir));
	ASSERT_GE(mem->index_count, 3);
	u64 index_block = mem->index_start, last = 0;
	int index_offset = mem->index_offset;
	for (int i = 0; i < mem->index_count; i++) {
		struct squashfs_dir_index entry;
		char name[257];
		ASSERT_EQ(squashfs_read_meta(sb, &entry, &index_block, &index_offset, sizeof(entry)), 12);
		ASSERT_EQ(le32_to_cpu(entry.size) + 1, 256u);
		ASSERT_EQ(squashfs_read_meta(sb, name, &index_block, &index_offset, 256), 256);
		last = squashfs_sbi(sb)->directory_table + le32_to_cpu(entry.start_block);
	}
	disk->submitted.clear();
	const std::string wanted = std::string(253, 'n') + "149";
	struct dentry *found = ktest_fs_lookup(dir, wanted.c_str());
	ASSERT_FALSE(IS_ERR_OR_NULL(found));
	EXPECT_NE(d_inode(found), nullptr);
	dput(found);
	dput(dir);
	ASSERT_FALSE(disk->submitted.empty());
	for (auto &[op, sector] : disk->submitted)
		EXPECT_GE(sector * 512, last / 1024 * 1024) << "read in front of the last indexed block";

	// Only as many index entries as the inode counts are used: one fewer
	// counted, the lookup starts at the block before the last indexed one.
	ASSERT_EQ(mount_image(sqfs_image("longnames"), 1024, &sb), 0);
	dir = walk(sb, "long");
	ASSERT_FALSE(IS_ERR_OR_NULL(dir));
	mem = squashfs_inode(d_inode(dir));
	mem->index_count--;
	disk->submitted.clear();
	found = ktest_fs_lookup(dir, wanted.c_str());
	ASSERT_FALSE(IS_ERR_OR_NULL(found));
	EXPECT_NE(d_inode(found), nullptr);
	dput(found);
	dput(dir);
	u64 lowest = ~0ULL;
	for (auto &[op, sector] : disk->submitted)
		lowest = std::min<u64>(lowest, sector * 512);
	EXPECT_LT(lowest, last / 1024 * 1024) << "the uncounted last entry was used";
}

// A run's count of 256 or a bad entry type ends a listing with the
// message; lookups fail on the count, not on the type.
TEST_F(squashfs_dir, corrupt_runs_end_the_listing)
{
	struct super_block *sb = nullptr;
	sqfs_bytes img = sqfs_image("tree-plain");
	ASSERT_EQ(mount_image(img, 1024, &sb), 0);
	struct inode *names = path_inode(sb, "names");
	ASSERT_NE(names, nullptr);
	size_t at = raw_listing(sb, names);
	struct squashfs_inode_mem *mem = squashfs_inode(names);
	char start[64];
	snprintf(start, sizeof(start), "[%llx:%x]", (unsigned long long)(squashfs_sbi(sb)->directory_table + mem->start),
		 mem->offset);
	iput(names);
	ASSERT_EQ(sqfs_get(img, at, 4), 3u);
	ASSERT_EQ(sqfs_get(img, at + 12 + 6, 2), 1u); // "m1"

	struct {
		size_t field;
		int width;
		u64 value;
		int lookup_err;
	} cases[] = {
		{ at, 4, 256, -EIO }, // 257 entries
		{ at + 12 + 4, 2, 8, 0 }, // "m1" of type 8
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.value);
		sqfs_bytes patched = img;
		sqfs_put(patched, c.field, c.width, c.value);
		ASSERT_EQ(mount_image(patched, 1024, &sb), 0);
		names = path_inode(sb, "names");
		ASSERT_NE(names, nullptr);
		KlogCapture log;
		std::vector<listed> got = list_dir(names);
		EXPECT_EQ(got.size(), 2u);
		EXPECT_TRUE(log.contains("SQUASHFS error: Unable to read directory block [")) << log.joined();
		KlogCapture lookup_log;
		struct dentry *d = walk(sb, "names/o1");
		if (c.lookup_err) {
			EXPECT_EQ(PTR_ERR(d), c.lookup_err);
			EXPECT_TRUE(lookup_log.contains(std::string("SQUASHFS error: Unable to read directory block ") + start))
				<< lookup_log.joined();
		} else {
			ASSERT_FALSE(IS_ERR_OR_NULL(d));
			EXPECT_NE(d_inode(d), nullptr);
			dput(d);
		}
		iput(names);
	}
}

TEST_F(squashfs_dir, name_lengths_and_early_stops)
{
	struct super_block *sb = nullptr;
	sqfs_bytes img = sqfs_image("tree-plain");
	ASSERT_EQ(mount_image(img, 1024, &sb), 0);
	struct dentry *d = walk(sb, "names/" + LONG_NAME);
	ASSERT_FALSE(IS_ERR_OR_NULL(d));
	ASSERT_NE(d_inode(d), nullptr);
	EXPECT_EQ(read_file(d_inode(d)), sqfs_bytes({ 'l', 'o', 'n', 'g', ' ', 'n', 'a', 'm', 'e', '\n' }));
	dput(d);
	EXPECT_EQ(PTR_ERR(walk(sb, "names/" + LONG_NAME + "n")), -ENAMETOOLONG);

	// "m2", the second entry, claims a 512-byte name: a lookup that reads
	// past "m1" fails, one for a name sorting before "m1" stops there.
	struct inode *names = path_inode(sb, "names");
	ASSERT_NE(names, nullptr);
	size_t at = raw_listing(sb, names);
	iput(names);
	size_t m2 = at + 12 + 8 + 2;
	ASSERT_EQ(img[m2 + 8], 'm');
	ASSERT_EQ(img[m2 + 9], '2');
	sqfs_put(img, m2 + 6, 2, 511);
	ASSERT_EQ(mount_image(img, 1024, &sb), 0);
	for (const char *name : { "a", "\x01", "l9" }) {
		SCOPED_TRACE(name);
		d = walk(sb, std::string("names/") + name);
		ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
		EXPECT_EQ(d_inode(d), nullptr);
		dput(d);
	}
	d = walk(sb, "names/m1");
	ASSERT_FALSE(IS_ERR_OR_NULL(d));
	EXPECT_NE(d_inode(d), nullptr);
	dput(d);
	EXPECT_EQ(PTR_ERR(walk(sb, "names/o1")), -EIO);
}

TEST_F(squashfs_dir, a_name_beginning_past_ascii_is_found_after_ascii_names)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree"), 1024, &sb), 0);
	for (const char *name : { "a", "z", "\xc3\xa9t\xc3\xa9" }) {
		SCOPED_TRACE(name);
		struct dentry *d = walk(sb, std::string("utf8/") + name);
		ASSERT_FALSE(IS_ERR_OR_NULL(d));
		EXPECT_NE(d_inode(d), nullptr);
		dput(d);
	}
}

} // namespace

TEST_F(squashfs_dir, a_lookup_ends_with_its_own_listing)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree"), 4096, &sb), 0);
	// Each name sorts past every name of its directory and is the first
	// run's entry of the listing stored right after it.
	static const struct {
		const char *dir, *next, *name;
	} cases[] = {
		{ "names", "utf8", "z" },
		{ "edge", "files", "sparse" },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.dir);
		struct inode *dir = path_inode(sb, c.dir), *next = path_inode(sb, c.next);
		ASSERT_TRUE(dir && next);
		struct squashfs_inode_mem *a = squashfs_inode(dir), *b = squashfs_inode(next);
		ASSERT_EQ(b->start, a->start);
		ASSERT_EQ(b->offset, a->offset + dir->i_size - 3) << "the next listing follows";
		iput(dir);
		iput(next);
		struct dentry *d = walk(sb, std::string(c.next) + "/" + c.name);
		ASSERT_FALSE(IS_ERR_OR_NULL(d));
		EXPECT_NE(d_inode(d), nullptr);
		dput(d);
		d = walk(sb, std::string(c.dir) + "/" + c.name);
		ASSERT_FALSE(IS_ERR_OR_NULL(d)) << PTR_ERR(d);
		EXPECT_EQ(d_inode(d), nullptr);
		dput(d);
	}
}
