// Name changes of merged trees on tmpfs layers: removals that leave
// whiteouts, creation over them, opaque directories, renames with redirects
// and exchanges, the redirect length limit, hard links of metadata-only
// files, the shared whiteout inode and what happens when linking it fails,
// the owner of new objects, and copy-up of links and special files.
#include "ovl_test.h"

#include <algorithm>
#include <map>

#include <zelvo/file.h>
#include <zelvo/fs_types.h>
#include <zelvo/kdev_t.h>
#include <zelvo/stat.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

namespace {

// Fixture for these tests. Layer a is the lower one, u and w are the default upper and work
// directories, and m is the mounted overlay. Paths under m go through the overlay, while paths
// under a, u or w reach the real layers directly. The wrappers hand back the kernel's negative
// error codes, so tests compare against values such as -ESTALE rather than errno.
struct ovl_dir_test : ovl_test {
	// The extra options are appended as they are, so they must bring their own leading comma, as
	// in ",index=on".
	std::string opts(const std::string &extra = "", const std::string &upper = "u", const std::string &work = "w")
	{
		return "lowerdir=" + p("a") + ",upperdir=" + p(upper) + ",workdir=" + p(work) + extra;
	}
	// getname_kernel copies the string, so passing the c_str() of a temporary is fine.
	static struct filename *k(const std::string &s) { return getname_kernel(s.c_str()); }
	static int unlink(const std::string &n) { return do_unlinkat(AT_FDCWD, k(n)); }
	static int rmdir(const std::string &n) { return rmdir_by_name(AT_FDCWD, k(n)); }
	static int mkdir(const std::string &n, umode_t mode = 0755) { return mkdir_by_name(AT_FDCWD, k(n), mode); }
	static int mknod(const std::string &n, umode_t mode, unsigned int dev)
	{
		return mknod_by_name(AT_FDCWD, k(n), mode, dev);
	}
	static int rename(const std::string &from, const std::string &to, unsigned int flags = 0)
	{
		return rename_by_name(AT_FDCWD, k(from), AT_FDCWD, k(to), flags);
	}
	static int link(const std::string &from, const std::string &to)
	{
		return link_by_name(AT_FDCWD, k(from), AT_FDCWD, k(to), 0);
	}
	// Opens without O_TRUNC, so writing over a longer file would keep its tail. The fatal
	// assertion leaves only this helper, and the calling test goes on after it.
	static void put(const std::string &name, const std::string &data = "")
	{
		struct file *f = filp_open(name.c_str(), O_WRONLY | O_CREAT, 0644);
		ASSERT_FALSE(IS_ERR(f)) << name << " " << PTR_ERR(f);
		loff_t pos = 0;
		EXPECT_EQ(kernel_write(f, data.data(), data.size(), &pos), (ssize_t)data.size());
		fput(f);
	}
	// Does not follow a final symbolic link. Without err a failed lookup goes unreported, and the
	// caller then compares the fields of a struct that began zeroed.
	static struct vfs_kstat lstat(const std::string &name, int *err = nullptr)
	{
		struct vfs_kstat st = {};
		int e = init_stat(name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
		if (err)
			*err = e;
		return st;
	}
	// Any lookup error counts as absence, not just -ENOENT.
	static bool exists(const std::string &name)
	{
		int err;
		lstat(name, &err);
		return !err;
	}
	// The whole mode is compared, so the permission bits must be zero too. A 0/0 character device
	// made with mode 0600 does not pass here, although the overlay still takes it for a whiteout
	// in a lower layer.
	static bool is_whiteout(const std::string &name)
	{
		int err;
		struct vfs_kstat st = lstat(name, &err);
		return !err && st.mode == S_IFCHR && st.rdev == WHITEOUT_DEV;
	}
	// The attribute's value on the real object name, or "<err>".
	static std::string xattr(const std::string &name, const char *attr)
	{
		struct path path;
		char buf[512];
		if (kern_path(name.c_str(), 0, &path))
			return "<noent>";
		// A failed read comes back as its error in angle brackets, for example "<-61>" for
		// -ENODATA, which keeps it apart from a real value. The string is built from the returned
		// length because attribute values carry no terminating NUL.
		long n = vfs_getxattr(mnt_idmap(path.mnt), path.dentry, attr, buf, sizeof(buf));
		path_put(&path);
		return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, (size_t)n);
	}
	struct collect {
		struct dir_context ctx;
		std::vector<std::string> *out;
	};
	// Directory callback: container_of finds the collector around the context, so ctx must be the
	// member of a struct collect. The name is taken by its length, and returning true asks for the
	// next entry.
	static bool fill(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int)
	{
		auto *c = container_of(ctx, struct collect, ctx);
		std::string n(name, (size_t)len);
		if (n != "." && n != "..")
			c->out->push_back(n);
		return true;
	}
	// Names are sorted because the directory order is not fixed. If the open fails, the error
	// becomes the single entry, such as "<-2>", so a comparison fails and shows the reason.
	static std::vector<std::string> list(const std::string &dir)
	{
		std::vector<std::string> out;
		struct file *f = filp_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
		if (IS_ERR(f))
			return {"<" + std::to_string(PTR_ERR(f)) + ">"};
		struct collect c = {};
		c.ctx.actor = fill;
		c.out = &out;
		EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
		fput(f);
		std::sort(out.begin(), out.end());
		return out;
	}
	using names = std::vector<std::string>;
	// What the work directory holds beside the mount's shared whiteout.
	names work_leftovers()
	{
		// Looks at the default work directory only, so it says nothing of mounts made with another
		// one. If the directory can't be opened, the error entry from list() is no whiteout and
		// stays in the result, so a check for an empty list still fails.
		names left;
		for (auto &n : list(p("w/work")))
			if (!is_whiteout(p("w/work/" + n)))
				left.push_back(n);
		return left;
	}
};

// Unlike collect, this keeps the dot entries, since the number reported for ".." is what its test
// is about.
struct ino_collect {
	struct dir_context ctx;
	std::map<std::string, u64> inos;
};
bool fill_ino(struct dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned int)
{
	container_of(ctx, struct ino_collect, ctx)->inos[std::string(name, (size_t)len)] = ino;
	return true;
}

TEST_F(ovl_dir_test, a_lower_directory_under_a_merged_one_lists_only_its_dotdot_as_the_parent)
{
	ASSERT_EQ(init_mkdir(p("a/d").c_str(), 0755), 0);
	put(p("a/d/f"), "x");
	ASSERT_EQ(ovl_mount(opts()), 0);
	// Directory d exists in layer a alone, while its parent, the root, is merged. Reading d must
	// therefore report ".." with the overlay root's number instead of that of the real directory
	// a.
	struct file *f = filp_open(p("m/d").c_str(), O_RDONLY | O_DIRECTORY, 0);
	ASSERT_FALSE(IS_ERR(f));
	struct ino_collect c = {};
	c.ctx.actor = fill_ino;
	EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
	fput(f);
	u64 root = lstat(p("m")).ino;
	ASSERT_EQ(c.inos.count(".."), 1u);
	ASSERT_EQ(c.inos.count("f"), 1u);
	EXPECT_EQ(c.inos[".."], root);
	// Guards against giving the parent's number to ordinary entries as well.
	EXPECT_NE(c.inos["f"], root);
	EXPECT_EQ(c.inos["f"], lstat(p("m/d/f")).ino);
}

TEST_F(ovl_dir_test, removing_a_lower_file_leaves_a_whiteout_that_a_new_file_replaces)
{
	put(p("a/f"), "lower");
	put(p("a/keep"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	ASSERT_EQ(unlink(p("m/f")), 0);
	EXPECT_TRUE(is_whiteout(p("u/f")));
	EXPECT_EQ(lstat(p("u/f")).mode & 07777, 0u);
	EXPECT_FALSE(exists(p("m/f")));
	EXPECT_EQ(list(p("m")), names({"keep"}));
	// The whiteout hides a/f, so a second removal finds nothing although the lower file is still
	// there.
	EXPECT_EQ(unlink(p("m/f")), -ENOENT);

	put(p("m/f"), "new");
	EXPECT_TRUE(S_ISREG(lstat(p("u/f")).mode));
	EXPECT_EQ(lstat(p("u/f")).size, 3);
	EXPECT_EQ(xattr_len(p("u/f"), "trusted.overlay.opaque"), -ENODATA) << "only a directory is made opaque";
	EXPECT_EQ(list(p("m")), names({"f", "keep"}));
	// Built in the work directory and moved: only the shared whiteout stays there.
	EXPECT_EQ(work_leftovers(), names({}));
	EXPECT_EQ(lstat(p("a/f")).size, 5) << "the lower file is untouched";
}

TEST_F(ovl_dir_test, merged_directories_go_only_when_empty_apart_from_whiteouts)
{
	ASSERT_EQ(init_mkdir(p("a/d").c_str(), 0755), 0);
	put(p("a/d/x"));
	ASSERT_EQ(init_mkdir(p("a/full").c_str(), 0755), 0);
	put(p("a/full/y"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	// This removal also brings d into the upper layer, as the whiteout needs a directory to sit
	// in.
	ASSERT_EQ(unlink(p("m/d/x")), 0);
	ASSERT_TRUE(is_whiteout(p("u/d/x")));

	EXPECT_EQ(rmdir(p("m/full")), -ENOTEMPTY);
	EXPECT_TRUE(exists(p("m/full/y")));
	// The upper d still holds the whiteout for x, so a plain rmdir of it would fail. The overlay
	// has to clear it out, and the check for leftovers below shows that the cleared directory does
	// not stay in the work directory.
	EXPECT_EQ(rmdir(p("m/d")), 0);
	EXPECT_TRUE(is_whiteout(p("u/d")));
	EXPECT_FALSE(exists(p("m/d")));
	EXPECT_EQ(work_leftovers(), names({}));
	EXPECT_TRUE(exists(p("a/d/x")));
}

// Removing a merged directory first swaps its upper directory for an opaque
// one: an upper directory moved to another parent behind the overlay is stale.
TEST_F(ovl_dir_test, a_merged_directory_moved_behind_the_overlay_is_stale_to_remove)
{
	ASSERT_EQ(init_mkdir(p("a/d").c_str(), 0755), 0);
	put(p("a/d/x"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	ASSERT_EQ(unlink(p("m/d/x")), 0);
	ASSERT_TRUE(is_whiteout(p("u/d/x")));
	ASSERT_EQ(init_mkdir(p("u/other").c_str(), 0755), 0);
	// Moves the real directory, not the overlay's view of it: m/d has already been looked up and
	// still refers to the upper directory that now has another parent.
	ASSERT_EQ(rename(p("u/d"), p("u/other/d")), 0);
	EXPECT_EQ(rmdir(p("m/d")), -ESTALE);
	EXPECT_TRUE(is_whiteout(p("u/other/d/x"))) << "the moved directory is left alone";
	EXPECT_EQ(work_leftovers(), names({}));
}

TEST_F(ovl_dir_test, whiteouts_of_a_lower_layer_leave_a_merged_directory_empty)
{
	// Layer b hides layer a's d/x; nothing of d is in the upper layer.
	ASSERT_EQ(init_mkdir(p("a/d").c_str(), 0755), 0);
	put(p("a/d/x"));
	ASSERT_EQ(init_mkdir(p("b/d").c_str(), 0755), 0);
	// A character device with number 0/0 acts as a whiteout whatever its permission bits are.
	ASSERT_EQ(init_mknod(p("b/d/x").c_str(), S_IFCHR | 0600, 0), 0);
	ASSERT_EQ(ovl_mount("lowerdir=" + p("b") + ":" + p("a") + ",upperdir=" + p("u") + ",workdir=" + p("w")), 0);
	ASSERT_FALSE(exists(p("m/d/x")));
	// Capturing starts just before the removal, so a warning found here comes from after the mount
	// and lookup.
	KlogCapture log;
	EXPECT_EQ(rmdir(p("m/d")), 0);
	EXPECT_FALSE(exists(p("m/d")));
	EXPECT_FALSE(log.contains("WARNING")) << log.joined();
	EXPECT_EQ(work_leftovers(), names({}));
}

TEST_F(ovl_dir_test, a_directory_made_over_a_whiteout_is_opaque)
{
	ASSERT_EQ(init_mkdir(p("a/d").c_str(), 0755), 0);
	put(p("a/d/old"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	ASSERT_EQ(unlink(p("m/d/old")), 0);
	ASSERT_EQ(rmdir(p("m/d")), 0);
	// Made in a set-group-id work directory, the new directory would inherit the bit: its mode is set again.
	ASSERT_EQ(init_chmod(p("w/work").c_str(), S_ISGID | 0700), 0);
	ASSERT_EQ(mkdir(p("m/d"), 0700), 0);
	// Without the opaque mark the new directory would merge with a/d, and the removed name "old"
	// would show up again.
	EXPECT_EQ(xattr(p("u/d"), "trusted.overlay.opaque"), "y");
	EXPECT_EQ(lstat(p("u/d")).mode, (umode_t)(S_IFDIR | 0700));
	EXPECT_EQ(list(p("m/d")), names({}));
	EXPECT_EQ(work_leftovers(), names({}));
}

TEST_F(ovl_dir_test, new_directories_in_merged_parents_are_opaque_only_with_new_features)
{
	// The expected text is what xattr() returns, so "<-61>" means that the attribute is not set.
	const struct {
		const char *extra;
		const char *opaque;
	} cases[] = {
		{",index=on", "y"},
		{"", "<-61>"},
	};
	ASSERT_EQ(init_mkdir(p("a/p").c_str(), 0755), 0);
	int n = 0;
	for (auto &c : cases) {
		// Each round gets its own pair, u0 and w0, then u1 and w1. The increment sits in the
		// second initializer, which runs after the first, so both names carry the same number.
		std::string u = "u" + std::to_string(n), w = "w" + std::to_string(n++);
		ASSERT_EQ(init_mkdir(p(u).c_str(), 0755), 0);
		ASSERT_EQ(init_mkdir(p(w).c_str(), 0755), 0);
		// With p in both the upper and the lower layer, m/p is a merged parent.
		ASSERT_EQ(init_mkdir(p(u + "/p").c_str(), 0755), 0);
		ASSERT_EQ(ovl_mount(opts(c.extra, u, w)), 0) << c.extra;
		ASSERT_EQ(mkdir(p("m/p/n")), 0);
		EXPECT_EQ(xattr(p(u + "/p/n"), "trusted.overlay.opaque"), c.opaque) << c.extra;
		umount_last();
	}
}

TEST_F(ovl_dir_test, renaming_a_lower_directory_with_redirects_copies_only_it)
{
	ASSERT_EQ(init_mkdir(p("a/d").c_str(), 0755), 0);
	put(p("a/d/x"), "deep");
	ASSERT_EQ(init_mkdir(p("a/e").c_str(), 0755), 0);
	ASSERT_EQ(ovl_mount(opts(",redirect_dir=on")), 0);

	ASSERT_EQ(rename(p("m/d"), p("m/d2")), 0);
	// The parent is unchanged, so the redirect is just the old name, relative to that parent.
	EXPECT_EQ(xattr(p("u/d2"), "trusted.overlay.redirect"), "d");
	EXPECT_TRUE(is_whiteout(p("u/d")));
	EXPECT_FALSE(exists(p("u/d2/x"))) << "the contents stay below";
	EXPECT_EQ(list(p("m/d2")), names({"x"}));
	EXPECT_FALSE(exists(p("m/d")));
	// Renamed again in place: the redirect keeps naming the lower directory.
	ASSERT_EQ(rename(p("m/d2"), p("m/d2b")), 0);
	EXPECT_EQ(xattr(p("u/d2b"), "trusted.overlay.redirect"), "d");
	ASSERT_EQ(rename(p("m/d2b"), p("m/d2")), 0);
	EXPECT_EQ(xattr(p("u/d2"), "trusted.overlay.redirect"), "d");

	ASSERT_EQ(rename(p("m/d2"), p("m/e/d3")), 0);
	// In another parent a bare "d" would be looked up below e. The redirect therefore becomes a
	// path from the overlay's root.
	EXPECT_EQ(xattr(p("u/e/d3"), "trusted.overlay.redirect"), "/d");
	EXPECT_EQ(xattr(p("u/e"), "trusted.overlay.impure"), "y") << "e now holds an object with an origin";
	EXPECT_FALSE(exists(p("u/d2")));
	EXPECT_EQ(list(p("m/e/d3")), names({"x"}));
	EXPECT_EQ(list(p("a/d")), names({"x"}));
	// Moved on to yet another directory: the absolute redirect stays as it was.
	ASSERT_EQ(rename(p("m/e/d3"), p("m/d4")), 0);
	EXPECT_EQ(xattr(p("u/d4"), "trusted.overlay.redirect"), "/d");
	EXPECT_EQ(list(p("m/d4")), names({"x"}));
	EXPECT_EQ(work_leftovers(), names({}));
}

TEST_F(ovl_dir_test, merged_directories_do_not_move_without_redirects)
{
	ASSERT_EQ(init_mkdir(p("a/p").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("u/p").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("u/mine").c_str(), 0755), 0);
	ASSERT_EQ(ovl_mount(opts(",redirect_dir=off")), 0);
	// Directory p has a lower part that would be lost under a new name without a redirect. -EXDEV
	// tells the caller to copy the tree instead, as between two file systems.
	EXPECT_EQ(rename(p("m/p"), p("m/q")), -EXDEV);
	EXPECT_TRUE(exists(p("m/p")));
	EXPECT_EQ(rename(p("m/mine"), p("m/ours")), 0) << "purely upper directories move";
	EXPECT_EQ(rename(p("m/ours"), p("m/x"), RENAME_WHITEOUT), -EINVAL) << "whiteouts are the overlay's own";
}

TEST_F(ovl_dir_test, renames_onto_whiteouts_exchange_with_them)
{
	put(p("a/f"));
	put(p("a/g"), "gee");
	put(p("a/gone"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	ASSERT_EQ(unlink(p("m/f")), 0);
	ASSERT_EQ(unlink(p("m/gone")), 0);
	// A file whose name exists below: the whiteout goes to the old place.
	ASSERT_EQ(rename(p("m/g"), p("m/f")), 0);
	EXPECT_TRUE(is_whiteout(p("u/g")));
	EXPECT_EQ(lstat(p("u/f")).size, 3);
	EXPECT_EQ(list(p("m")), names({"f"}));

	// A new directory: exchanged with the whiteout, which then goes.
	ASSERT_EQ(mkdir(p("m/nd")), 0);
	ASSERT_EQ(rename(p("m/nd"), p("m/gone")), 0);
	EXPECT_TRUE(S_ISDIR(lstat(p("u/gone")).mode));
	EXPECT_FALSE(exists(p("u/nd")));
	EXPECT_EQ(list(p("m")), names({"f", "gone"}));
	EXPECT_EQ(work_leftovers(), names({}));
}

// A rename onto a removed name whose upper whiteout was replaced behind the
// overlay's back is stale: the real file there is not overwritten.
TEST_F(ovl_dir_test, a_rename_onto_a_whiteout_replaced_behind_the_overlay_is_stale)
{
	put(p("a/x"), "lower");
	put(p("a/y"), "y");
	ASSERT_EQ(ovl_mount(opts()), 0);
	ASSERT_EQ(unlink(p("m/x")), 0);
	ASSERT_TRUE(is_whiteout(p("u/x")));
	// This lookup goes through the overlay and sees x as removed, before the real whiteout is
	// swapped for a file.
	ASSERT_FALSE(exists(p("m/x")));
	ASSERT_EQ(unlink(p("u/x")), 0);
	put(p("u/x"), "behind");
	EXPECT_EQ(rename(p("m/y"), p("m/x")), -ESTALE);
	EXPECT_EQ(lstat(p("u/x")).size, 6) << "the real file is left alone";
}

TEST_F(ovl_dir_test, absolute_redirects_end_at_the_length_limit)
{
	// "/" + 150 + "/" + 104 = 256 bytes fits; one more does not.
	const std::string top(150, 't');
	ASSERT_EQ(init_mkdir(p("a/" + top).c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("a/e").c_str(), 0755), 0);
	for (size_t len : {104u, 105u}) {
		std::string leaf(len, 'l');
		ASSERT_EQ(init_mkdir(p("a/" + top + "/" + leaf).c_str(), 0755), 0);
	}
	ASSERT_EQ(ovl_mount(opts(",redirect_dir=on")), 0);
	EXPECT_EQ(rename(p("m/" + top + "/" + std::string(104, 'l')), p("m/e/ok")), 0);
	EXPECT_EQ(xattr(p("u/e/ok"), "trusted.overlay.redirect").size(), 256u);
	{
		KlogCapture log;
		// One byte over the limit, the move is refused just as if redirects were off, and the
		// source stays where it was.
		EXPECT_EQ(rename(p("m/" + top + "/" + std::string(105, 'l')), p("m/e/long")), -EXDEV);
		EXPECT_TRUE(exists(p("m/" + top + "/" + std::string(105, 'l'))));
	}
}

TEST_F(ovl_dir_test, a_hard_link_of_a_metadata_only_file_gives_it_an_absolute_redirect)
{
	ASSERT_EQ(init_mkdir(p("a/d").c_str(), 0755), 0);
	put(p("a/d/f"), "data");
	ASSERT_EQ(ovl_mount(opts(",metacopy=on,redirect_dir=on")), 0);
	// With metacopy a mode change copies up the attributes and leaves the data in the lower file.
	ASSERT_EQ(init_chmod(p("m/d/f").c_str(), 0600), 0);
	ASSERT_EQ(xattr(p("u/d/f"), "trusted.overlay.metacopy"), "");
	ASSERT_EQ(link(p("m/d/f"), p("m/g")), 0);
	// Both names share one inode and so one redirect, but they lie in different directories. Only
	// a path from the root finds the lower data from either.
	EXPECT_EQ(xattr(p("u/d/f"), "trusted.overlay.redirect"), "/d/f");
	EXPECT_EQ(lstat(p("u/g")).ino, lstat(p("u/d/f")).ino);
	EXPECT_EQ(lstat(p("m/d/f")).nlink, 2u);

	// A lower file of one link renamed in its directory names its old entry there.
	put(p("a/d/h"), "own");
	// a/d/h was added after the mount. This is its first use through the overlay.
	ASSERT_EQ(init_chmod(p("m/d/h").c_str(), 0600), 0);
	ASSERT_EQ(rename(p("m/d/h"), p("m/d/h2")), 0);
	EXPECT_EQ(xattr(p("u/d/h2"), "trusted.overlay.redirect"), "h");
	struct file *f = filp_open(p("m/d/h2").c_str(), O_RDONLY, 0);
	ASSERT_FALSE(IS_ERR(f));
	char buf[8] = {};
	loff_t pos = 0;
	// The buffer has room for 8 bytes, so a result of 3 shows that the file ends there.
	EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 3);
	fput(f);
	EXPECT_EQ(std::string(buf, 3), "own") << "read from the lower data it names";
}

// The work directory's link operation, made to fail on demand.
int link_error, link_calls;
const struct inode_operations *real_dir_iops;
// A copy of the real table with one entry replaced. The real one is const and shared with other
// directories, so it can't be edited in place.
struct inode_operations failing_dir_iops;
// Counts each attempt, failed ones included. An error is used once and then cleared, so setting
// link_error makes just the next link fail.
int failing_link(struct dentry *old, struct inode *dir, struct dentry *dentry)
{
	link_calls++;
	if (link_error) {
		int err = link_error;
		link_error = 0;
		return err;
	}
	return real_dir_iops->link(old, dir, dentry);
}

TEST_F(ovl_dir_test, whiteouts_share_one_inode_until_linking_it_fails)
{
	for (int i = 0; i < 7; i++)
		put(p("a/f" + std::to_string(i)));
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct inode *wdir = d_inode(ofs_at()->work_dir);
	real_dir_iops = wdir->i_op;
	failing_dir_iops = *real_dir_iops;
	failing_dir_iops.link = failing_link;
	// Only this inode gets the altered table, so links made in other directories are neither
	// counted nor failed.
	wdir->i_op = &failing_dir_iops;
	link_calls = 0;

	ASSERT_EQ(unlink(p("m/f0")), 0);
	ASSERT_EQ(unlink(p("m/f1")), 0);
	u64 shared = lstat(p("u/f0")).ino;
	EXPECT_EQ(lstat(p("u/f1")).ino, shared);
	// The first removal makes the whiteout in the work directory and links it for f0, and the
	// second adds a link for f1.
	EXPECT_EQ(lstat(p("u/f0")).nlink, 3u) << "two names and the work directory's copy";

	link_error = -EMLINK;
	ASSERT_EQ(unlink(p("m/f2")), 0);
	// When the link fails, the work directory's own copy is moved to f2. No copy is left to link
	// from, so the removal of f3 has to make a new inode.
	EXPECT_EQ(lstat(p("u/f2")).ino, shared) << "the shared one itself is used up";
	ASSERT_EQ(unlink(p("m/f3")), 0);
	u64 fresh = lstat(p("u/f3")).ino;
	EXPECT_NE(fresh, shared);
	ASSERT_EQ(unlink(p("m/f4")), 0);
	EXPECT_EQ(lstat(p("u/f4")).ino, fresh) << "sharing goes on after -EMLINK";
	EXPECT_FALSE(ofs_at()->no_shared_whiteout);

	{
		KlogCapture log;
		link_error = -EIO;
		ASSERT_EQ(unlink(p("m/f5")), 0);
		// The count of 3 belongs to the fresh inode: u/f3, u/f4 and the work directory's copy.
		EXPECT_TRUE(log.contains("overlayfs: Failed to link whiteout - disabling whiteout inode sharing(nlink=3, err=-5)"))
			<< log.joined();
	}
	EXPECT_TRUE(ofs_at()->no_shared_whiteout);
	// The removal itself succeeds despite the error, since f5 still gets a whiteout.
	EXPECT_TRUE(is_whiteout(p("u/f5")));
	int calls = link_calls;
	ASSERT_EQ(unlink(p("m/f6")), 0);
	EXPECT_EQ(link_calls, calls) << "no more links once sharing is off";
	EXPECT_NE(lstat(p("u/f6")).ino, lstat(p("u/f5")).ino);
	// Puts the real table back so that later operations on the work directory no longer pass
	// through the counting hook.
	wdir->i_op = real_dir_iops;
}

TEST_F(ovl_dir_test, device_nodes_but_never_whiteouts_are_made_through_the_overlay)
{
	const struct {
		unsigned int dev;
		// A character device numbered 0 would be a whiteout in the upper layer and hide its own
		// name, so it is refused. Number 1 is an ordinary device.
		int result;
	} cases[] = {{0, -EPERM}, {1, 0}};
	ASSERT_EQ(ovl_mount(opts()), 0);
	for (auto &c : cases) {
		std::string name = "m/c" + std::to_string(c.dev);
		EXPECT_EQ(mknod(p(name), S_IFCHR | 0600, c.dev), c.result) << c.dev;
		EXPECT_EQ(exists(p(name)), c.result == 0);
	}
	EXPECT_EQ(lstat(p("u/c1")).rdev, (dev_t)1);
	// Number 0 is refused for character devices only, so a FIFO passes with it.
	ASSERT_EQ(mknod(p("m/fifo"), S_IFIFO | 0640, 0), 0);
	EXPECT_EQ(lstat(p("u/fifo")).mode, (umode_t)(S_IFIFO | 0640));
}

TEST_F(ovl_dir_test, new_objects_belong_to_the_callers_file_system_ids)
{
	// The overlay's root shows the upper directory's mode, so the unprivileged user below needs
	// write permission there.
	ASSERT_EQ(init_chmod(p("u").c_str(), 0777), 0);
	ASSERT_EQ(ovl_mount(opts()), 0);
	{
		// The identity lasts for this block, and the checks after it run with the former ids
		// again.
		as_user user(1000, 1001, 0);
		put(p("m/mine"));
		ASSERT_EQ(mkdir(p("m/dir")), 0);
	}
	for (const char *n : {"u/mine", "u/dir"}) {
		struct vfs_kstat st = lstat(p(n));
		EXPECT_EQ(st.uid, 1000u) << n;
		EXPECT_EQ(st.gid, 1001u) << n;
	}
}

TEST_F(ovl_dir_test, symbolic_links_and_special_files_copy_up)
{
	ASSERT_EQ(init_symlink("target/path", p("a/ln").c_str()), 0);
	ASSERT_EQ(init_mknod(p("a/fifo").c_str(), S_IFIFO | 0644, 0), 0);
	ASSERT_EQ(init_mknod(p("a/blk").c_str(), S_IFBLK | 0600, MKDEV(7, 3)), 0);
	ASSERT_EQ(ovl_mount(opts()), 0);
	EXPECT_EQ(lstat(p("m/blk")).mode, (umode_t)(S_IFBLK | 0600));
	EXPECT_EQ(lstat(p("m/blk")).rdev, lstat(p("a/blk")).rdev);
	// The link exists only below, so the rename first copies it up and then leaves a whiteout at
	// the old name.
	ASSERT_EQ(rename(p("m/ln"), p("m/ln2")), 0);
	struct vfs_kstat st = lstat(p("u/ln2"));
	EXPECT_TRUE(S_ISLNK(st.mode));
	// The size of a symbolic link is the length of its target: "target/path" has 11 characters.
	EXPECT_EQ(st.size, 11);
	EXPECT_TRUE(is_whiteout(p("u/ln")));
	// Changing the mode forces a copy-up. The upper FIFO takes 0600 while the lower one keeps
	// 0644.
	ASSERT_EQ(init_chmod(p("m/fifo").c_str(), 0600), 0);
	EXPECT_EQ(lstat(p("u/fifo")).mode, (umode_t)(S_IFIFO | 0600));
	EXPECT_EQ(lstat(p("a/fifo")).mode, (umode_t)(S_IFIFO | 0644));
	EXPECT_EQ(work_leftovers(), names({}));
}

} // namespace
