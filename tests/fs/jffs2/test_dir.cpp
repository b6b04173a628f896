// JFFS2 directories through the VFS: lookup among equal name hashes and
// deletion entries, listing positions that count deletion entries, link
// counts of mkdir, rmdir, rename and exchange, whiteouts, link-target
// lengths, and every change still there after a remount.
#include <functional>
#include <unordered_map>

#include "dir_env.h"

#include <zelvo/kdev_t.h>

namespace {

using namespace jffs2_dir_env;

using jffs2_dir = mounted;

// Two distinct names with the same unsalted name hash: the hash is linear in the
// bytes, so two-letter names already collide.
std::pair<std::string, std::string> colliding_names()
{
	std::unordered_map<u32, std::string> seen;
	for (char a = 'a'; a <= 'z'; a++)
		for (char b = 'a'; b <= 'z'; b++) {
			std::string name{a, b};
			auto [it, fresh] = seen.emplace(full_name_hash(nullptr, name.c_str(), 2), name);
			if (!fresh)
				return {it->second, name};
		}
	ADD_FAILURE() << "no two-letter names collide";
	return {"a", "b"};
}

TEST_F(jffs2_dir, equal_hashes_are_told_apart_by_their_bytes)
{
	auto [a, b] = colliding_names();
	ASSERT_EQ(full_name_hash(nullptr, a.c_str(), 2), full_name_hash(nullptr, b.c_str(), 2));
	ASSERT_EQ(create(a), 0);
	ASSERT_EQ(create(b), 0);
	struct inode *ia = inode_at(a), *ib = inode_at(b);
	ASSERT_TRUE(ia && ib);
	EXPECT_NE(ia->i_number, ib->i_number);
	iput(ia);
	iput(ib);
	// The medium alone (fresh dentries) still tells them apart, and a deletion of one leaves the other.
	ASSERT_EQ(unlink(a), 0);
	remount_all();
	EXPECT_FALSE(exists(a));
	EXPECT_TRUE(exists(b));
}

TEST_F(jffs2_dir, the_newest_entry_decides_and_a_deletion_hides_older_ones)
{
	ASSERT_EQ(create("f"), 0);
	ASSERT_EQ(link("f", "g"), 0);
	EXPECT_EQ(nlink("f"), 2u);
	ASSERT_EQ(unlink("g"), 0);
	EXPECT_EQ(nlink("f"), 1u);
	EXPECT_FALSE(exists("g"));
	// In memory, the deletion entry stays in the list with the name.
	struct inode *root = d_inode(sb->s_root);
	bool kept = false;
	for (struct jffs2_full_dirent *fd = jffs2_inode_of(root)->dents; fd; fd = fd->next)
		kept |= std::string((const char *)fd->name) == "g" && fd->ino == 0;
	EXPECT_TRUE(kept);
	remount_all();
	EXPECT_FALSE(exists("g"));
	EXPECT_EQ(nlink("f"), 1u);
	EXPECT_EQ(link("a", "adir"), -EPERM);
}

TEST_F(jffs2_dir, every_new_entry_outranks_the_directorys_older_ones)
{
	// The newest entry on the medium of a name, by version.
	auto newest = [&](const std::string &name) {
		const struct jffs2_raw_dirent *best = nullptr;
		auto all = medium();
		for (size_t ofs = 0; ofs + sizeof(struct jffs2_raw_dirent) <= all.size(); ofs += 4) {
			const auto *rd = (const struct jffs2_raw_dirent *)(all.data() + ofs);
			if (be16_to_cpu(rd->magic) != JFFS2_MAGIC_BITMASK ||
			    be16_to_cpu(rd->nodetype) != JFFS2_NODETYPE_DIRENT ||
			    crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN) != be32_to_cpu(rd->node_crc) || be32_to_cpu(rd->pino) != 1 ||
			    rd->nsize != name.size() || memcmp(rd->name, name.data(), name.size()))
				continue;
			if (!best || be32_to_cpu(rd->version) > be32_to_cpu(best->version))
				best = rd;
		}
		EXPECT_NE(best, nullptr) << name;
		return best ? std::make_pair(be32_to_cpu(best->version), be32_to_cpu(best->ino)) : std::make_pair(0u, 0u);
	};
	struct jffs2_inode_info *rootf = jffs2_inode_of(d_inode(sb->s_root));
	const struct {
		const char *what, *name;
		std::function<int()> op;
	} steps[] = {
		{"create", "v", [&] { return create("v"); }},
		{"unlink", "v", [&] { return unlink("v"); }},
		{"create again", "v", [&] { return create("v"); }},
		{"mkdir", "w", [&] { return mkdir("w"); }},
		{"link", "x", [&] { return link("v", "x"); }},
	};
	for (const auto &t : steps) {
		SCOPED_TRACE(t.what);
		u32 before = rootf->highest_version;
		ASSERT_EQ(t.op(), 0);
		EXPECT_EQ(rootf->highest_version, before + 1);
		EXPECT_EQ(newest(t.name).first, before + 1);
	}
	// The medium alone: the second "v" wins over its deletion.
	struct inode *v = inode_at("v");
	ASSERT_NE(v, nullptr);
	u32 ino = (u32)v->i_number;
	iput(v);
	remount_all();
	EXPECT_TRUE(exists("v"));
	EXPECT_EQ(newest("v").second, ino);
	EXPECT_TRUE(exists("w"));
	EXPECT_EQ(nlink("x"), 2u);
}

TEST_F(jffs2_dir, listing_positions_count_deletion_entries)
{
	ASSERT_EQ(mkdir("l"), 0);
	for (const char *n : {"one", "two", "three"})
		ASSERT_EQ(create(std::string("l/") + n), 0);
	// The list is in hash order: remove whichever name is second.
	struct inode *dir = inode_at("l");
	struct jffs2_full_dirent *fd = jffs2_inode_of(dir)->dents;
	std::string first = (const char *)fd->name, second = (const char *)fd->next->name,
		    third = (const char *)fd->next->next->name;
	iput(dir);
	ASSERT_EQ(unlink("l/" + second), 0);

	auto got = list("l");
	ASSERT_EQ(got.size(), 4u);
	EXPECT_EQ(got[0].name, ".");
	EXPECT_EQ(got[0].type, (unsigned)DT_DIR);
	EXPECT_EQ(got[1].name, "..");
	EXPECT_EQ(got[1].ino, 1u);
	EXPECT_EQ(got[2].name, first);
	EXPECT_EQ(got[2].pos, 2);
	EXPECT_EQ(got[3].name, third);
	EXPECT_EQ(got[3].pos, 4);
	EXPECT_EQ(got[3].type, (unsigned)DT_REG);
	loff_t end = 0;
	auto again = list("l", 4, ~(size_t)0, &end);
	ASSERT_EQ(again.size(), 1u);
	EXPECT_EQ(again[0].name, third);
	EXPECT_EQ(end, 5);
	// A full buffer stops without moving past the name it could not take.
	// The deletion entry's position was passed before the buffer filled.
	auto one = list("l", 0, 3, &end);
	EXPECT_EQ(one.size(), 3u);
	EXPECT_EQ(end, 4);
}

TEST_F(jffs2_dir, mkdir_and_rmdir_count_links_and_deletions_do_not_block)
{
	ASSERT_EQ(mkdir("p"), 0);
	EXPECT_EQ(nlink("p"), 2u);
	ASSERT_EQ(mkdir("p/q"), 0);
	EXPECT_EQ(nlink("p"), 3u);
	ASSERT_EQ(create("p/q/f"), 0);
	EXPECT_EQ(rmdir("p/q"), -ENOTEMPTY);
	ASSERT_EQ(unlink("p/q/f"), 0);
	ASSERT_EQ(rmdir("p/q"), 0);
	EXPECT_EQ(nlink("p"), 2u);
	EXPECT_FALSE(exists("p/q"));
	remount_all();
	EXPECT_EQ(nlink("p"), 2u);
	EXPECT_EQ(names("p"), std::vector<std::string>{});
}

TEST_F(jffs2_dir, rename_over_a_directory_and_across_parents_keeps_counts)
{
	// The image's a holds x and y: a's count is 4.
	ASSERT_EQ(nlink("a"), 4u);
	ASSERT_EQ(mkdir("b/empty"), 0);
	ASSERT_EQ(nlink("b"), 3u);
	ASSERT_EQ(rename("a/x", "b/empty"), 0);
	EXPECT_EQ(nlink("b"), 3u) << "the victim's place is taken";
	EXPECT_EQ(nlink("a"), 3u);
	EXPECT_FALSE(exists("a/x"));
	struct inode *moved = inode_at("b/empty");
	ASSERT_NE(moved, nullptr);
	EXPECT_TRUE(S_ISDIR(moved->i_mode));
	iput(moved);
	// A plain file renamed over a file: one inode fewer, the source under the new name.
	ASSERT_EQ(create("b/f1"), 0);
	ASSERT_EQ(create("b/f2"), 0);
	struct inode *src = inode_at("b/f1");
	u64 ino = src->i_number;
	iput(src);
	ASSERT_EQ(rename("b/f1", "b/f2"), 0);
	EXPECT_FALSE(exists("b/f1"));
	remount_all();
	EXPECT_EQ(nlink("a"), 3u);
	EXPECT_EQ(nlink("b"), 3u);
	struct inode *now = inode_at("b/f2");
	ASSERT_NE(now, nullptr);
	EXPECT_EQ(now->i_number, ino);
	iput(now);
	EXPECT_FALSE(exists("b/f1"));
}

TEST_F(jffs2_dir, a_rename_whose_second_half_fails_keeps_both_names)
{
	ASSERT_EQ(create("r1"), 0);
	// The power lasts for the new name's entry node (40 bytes and "r2") and goes in the deletion entry.
	flash->flash.power_budget = 44;
	EXPECT_EQ(rename("r1", "r2"), -EIO);
	flash->flash.power_budget = -1;
	flash->flash.power_lost = false;
	EXPECT_TRUE(log.contains("jffs2_rename(): Link succeeded, unlink failed (err -5). You now have a hard link"))
		<< log.joined();
	EXPECT_TRUE(exists("r1"));
	EXPECT_TRUE(exists("r2"));
	EXPECT_EQ(nlink("r1"), 2u);
	remount_all();
	EXPECT_TRUE(exists("r1"));
	EXPECT_TRUE(exists("r2"));
	EXPECT_EQ(nlink("r2"), 2u);
	// A directory's count field names its parent, not links: the failed half leaves it alone.
	ASSERT_EQ(mkdir("d1"), 0);
	flash->flash.power_budget = 44;
	EXPECT_EQ(rename("d1", "d2"), -EIO);
	flash->flash.power_budget = -1;
	flash->flash.power_lost = false;
	struct inode *d = inode_at("d1");
	ASSERT_NE(d, nullptr);
	ASSERT_NE(jffs2_inode_of(d)->inocache, nullptr);
	EXPECT_EQ(jffs2_inode_of(d)->inocache->pino_nlink, 1u);
	iput(d);
}

TEST_F(jffs2_dir, a_directory_over_a_non_empty_one_is_refused)
{
	ASSERT_EQ(mkdir("full"), 0);
	ASSERT_EQ(create("full/f"), 0);
	EXPECT_EQ(rename("b", "full"), -ENOTEMPTY);
	EXPECT_TRUE(exists("b"));
	EXPECT_TRUE(exists("full/f"));
}

TEST_F(jffs2_dir, exchange_moves_a_link_only_between_a_file_and_a_directory)
{
	ASSERT_EQ(create("b/file"), 0);
	unsigned a0 = nlink("a"), b0 = nlink("b");
	ASSERT_EQ(rename("a/x", "b/file", RENAME_EXCHANGE), 0);
	EXPECT_EQ(nlink("a"), a0 - 1);
	EXPECT_EQ(nlink("b"), b0 + 1);
	ASSERT_EQ(rename("a/y", "b/file", RENAME_EXCHANGE), 0) << "b/file is a directory now";
	EXPECT_EQ(nlink("a"), a0 - 1);
	EXPECT_EQ(nlink("b"), b0 + 1);
	remount_all();
	EXPECT_EQ(nlink("a"), a0 - 1);
	EXPECT_EQ(nlink("b"), b0 + 1);
	// The exchanged entries carry the types of what they name.
	for (auto &l : list("a"))
		if (l.name == "x")
			EXPECT_EQ(l.type, (unsigned)DT_REG);
	for (auto &l : list("b"))
		if (l.name == "file")
			EXPECT_EQ(l.type, (unsigned)DT_DIR);
}

// An exchange takes nothing away: a non-empty directory may be swapped, and
// both sides keep their own links.
TEST_F(jffs2_dir, exchange_with_a_non_empty_directory_keeps_both)
{
	ASSERT_EQ(mkdir("b/full"), 0);
	ASSERT_EQ(create("b/full/f"), 0);
	ASSERT_EQ(create("a/plain"), 0);
	ASSERT_EQ(rename("a/plain", "b/full", RENAME_EXCHANGE), 0);
	for (int pass = 0; pass < 2; pass++) {
		SCOPED_TRACE(pass ? "after a remount" : "mounted");
		EXPECT_TRUE(exists("a/plain/f"));
		EXPECT_EQ(nlink("a/plain"), 2u);
		EXPECT_EQ(nlink("b/full"), 1u);
		remount_all();
	}
}

TEST_F(jffs2_dir, whiteout_leaves_a_character_device_0_0)
{
	ASSERT_EQ(create("w"), 0);
	ASSERT_EQ(rename("w", "w2", RENAME_WHITEOUT), 0);
	remount_all();
	struct inode *wh = inode_at("w");
	ASSERT_NE(wh, nullptr);
	EXPECT_EQ(wh->i_mode, (umode_t)S_IFCHR);
	EXPECT_EQ(wh->i_devno, 0u);
	iput(wh);
	EXPECT_TRUE(exists("w2"));
	for (auto &l : list(""))
		if (l.name == "w")
			EXPECT_EQ(l.type, (unsigned)DT_CHR);
}

TEST_F(jffs2_dir, symlink_targets_and_devices_survive_a_remount)
{
	std::string longest(254, 't');
	EXPECT_EQ(symlink("s254", longest), 0);
	EXPECT_EQ(symlink("s255", longest + "t"), -ENAMETOOLONG);
	EXPECT_FALSE(exists("s255"));
	ASSERT_EQ(mknod("dev", S_IFBLK | 0600, MKDEV(259, 7)), 0);
	ASSERT_EQ(mknod("fifo", S_IFIFO | 0600, 0), 0);
	remount_all();
	struct inode *s = inode_at("s254");
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->i_size, 254);
	EXPECT_EQ(std::string(s->i_special.i_link), longest);
	iput(s);
	struct inode *d = inode_at("dev");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->i_devno, MKDEV(259, 7));
	iput(d);
	EXPECT_TRUE(exists("fifo"));
}

TEST_F(jffs2_dir, unknown_rename_flags_and_long_names_are_refused)
{
	struct dentry *d = walk("hello");
	struct dentry *n = d_alloc_name(sb->s_root, "other");
	struct inode *root = d_inode(sb->s_root);
	EXPECT_EQ(root->i_op->rename(&nop_mnt_idmap, root, d, root, n, 8), -EINVAL);
	EXPECT_EQ(root->i_op->rename(&nop_mnt_idmap, root, d, root, n, RENAME_NOREPLACE | 8), -EINVAL);
	dput(n);
	dput(d);
	EXPECT_TRUE(exists("hello"));
	std::string name(255, 'x');
	struct dentry *lng = d_alloc_name(sb->s_root, name.c_str());
	EXPECT_EQ(PTR_ERR(root->i_op->lookup(root, lng, 0)), -ENAMETOOLONG);
	dput(lng);
	// ioctl: nothing is known.
	struct file f{};
	f.f_inode = root;
	EXPECT_EQ(root->i_fops->unlocked_ioctl(&f, 0x5401, 0), -ENOTTY);
}

} // namespace
