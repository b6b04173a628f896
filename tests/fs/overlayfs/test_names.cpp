// Names of merged trees on tmpfs layers: lookup through whiteouts, opaque
// directories and redirects, the layer limits of a lookup, inode sharing
// and numbers, link-count texts and index names, and merged listings with
// their positions and the emptiness check of a removal.
#include "ovl_test.h"

#include <algorithm>

#include <zelvo/fiemap.h>
#include <zelvo/fault_inject.h>
#include <zelvo/file.h>
#include <zelvo/fs_types.h>
#include <zelvo/kdev_t.h>
#include <zelvo/slab.h>
#include <zelvo/list.h>
#include <zelvo/stat.h>
#include <uapi/fcntl.h>
#include <uapi/fs.h>
#include <uapi/stat.h>

namespace {

// Builds small layer trees on tmpfs, mounts an overlay over them and compares what lookups, stat,
// permission checks and listings report with what the layers hold. Here a, b and c serve as lower
// layers, u as the upper one, w as the work directory, and the merged tree is seen under m. The
// helpers prepare layers by path and turn results into plain strings and numbers. Overlay
// attributes are mostly stored before the mount, and a test unmounts and mounts again when a
// lookup must start afresh or with other options.
struct ovl_names_test : ovl_test {
	// The result ends without a comma, so a test adds further options as text that starts with
	// one, such as ",index=on".
	std::string opts(const std::string &lower = "a") const
	{
		return "lowerdir=" + p(lower) + ",upperdir=" + p("u") + ",workdir=" + p("w");
	}
	// A failed ASSERT leaves just this helper, not the calling test. An existing file is opened
	// for writing and otherwise kept, so calling this on a lower file's name under m is enough to
	// have it copied up.
	static void touch(const std::string &name)
	{
		struct file *f = filp_open(name.c_str(), O_WRONLY | O_CREAT, 0644);
		ASSERT_FALSE(IS_ERR(f)) << name;
		fput(f);
	}
	// A character device with device number 0 is what overlayfs takes for a whiteout: the name is
	// hidden in the layers below.
	static void whiteout(const std::string &name) { ASSERT_EQ(init_mknod(name.c_str(), S_IFCHR, 0), 0) << name; }
	// The size comes from the string object, so binary values such as file handles go in whole,
	// zero bytes included, and no terminator is stored.
	static void setattr(const std::string &name, const char *attr, const std::string &value)
	{
		struct path path;
		ASSERT_EQ(kern_path(name.c_str(), 0, &path), 0) << name;
		EXPECT_EQ(vfs_setxattr(mnt_idmap(path.mnt), path.dentry, attr, value.data(), value.size(), 0), 0);
		path_put(&path);
	}
	// On 0 the caller owns the references in path and must drop them with path_put; on an error
	// there is nothing to drop. With flags 0 a symlink in the last position is not followed.
	static int lookup(const std::string &name, struct path *path) { return kern_path(name.c_str(), 0, path); }
	// Every lookup error counts as absence, not just -ENOENT, so tests that care about the reason
	// call lookup themselves.
	static bool exists(const std::string &name)
	{
		struct path path;
		if (lookup(name, &path))
			return false;
		path_put(&path);
		return true;
	}
	struct entry {
		std::string name;
		unsigned int type;
		u64 ino;
	};
	// The directory context is embedded here so that the callback, which is handed just a pointer
	// to ctx, can get back to the output vector through container_of.
	struct collect {
		struct dir_context ctx;
		std::vector<entry> *out;
	};
	// The name is cut by len and not read up to a terminator. Returning true asks for the next
	// entry, so one read runs to the end of the directory.
	static bool fill(struct dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned int type)
	{
		auto *c = container_of(ctx, struct collect, ctx);
		c->out->push_back({std::string(name, (size_t)len), type, ino});
		return true;
	}
	// One read of an open directory from its position.
	static std::vector<entry> read_dir(struct file *f)
	{
		std::vector<entry> out;
		struct collect c = {};
		c.ctx.actor = fill;
		c.out = &out;
		EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
		return out;
	}
	// Sorting makes the result independent of the listing order. Duplicates are kept on purpose: a
	// name listed twice makes the comparison fail.
	static std::vector<std::string> names(const std::vector<entry> &v)
	{
		std::vector<std::string> n;
		for (auto &e : v)
			if (e.name != "." && e.name != "..")
				n.push_back(e.name);
		std::sort(n.begin(), n.end());
		return n;
	}
	// A directory that cannot be opened yields one odd name holding the error, for example "<-2>"
	// for -ENOENT, so a failed comparison prints the reason.
	static std::vector<std::string> list(const std::string &dir)
	{
		struct file *f = filp_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
		if (IS_ERR(f))
			return {"<" + std::to_string(PTR_ERR(f)) + ">"};
		auto v = names(read_dir(f));
		fput(f);
		return v;
	}
	// Gives 0 when the lookup fails, and *dev is then left as it was. Otherwise both values come
	// from the same getattr call, so they belong together.
	static u64 ino_of(const std::string &name, dev_t *dev = nullptr)
	{
		struct path path;
		struct vfs_kstat st = {};
		if (lookup(name, &path))
			return 0;
		EXPECT_EQ(vfs_getattr(&path, &st, STATX_INO, 0), 0);
		path_put(&path);
		if (dev)
			*dev = st.dev;
		return st.ino;
	}
};

using V = std::vector<std::string>;

// Three names exist in both layers, one for each outcome: gone is hidden by the whiteout, op shows
// its upper content alone because it is opaque, and mg shows both parts.
TEST_F(ovl_names_test, whiteouts_and_opaque_directories)
{
	touch(p("a/gone"));
	touch(p("a/kept"));
	ASSERT_EQ(init_mkdir(p("a/op").c_str(), 0755), 0);
	touch(p("a/op/lower"));
	ASSERT_EQ(init_mkdir(p("a/mg").c_str(), 0755), 0);
	touch(p("a/mg/lower"));
	whiteout(p("u/gone"));
	ASSERT_EQ(init_mkdir(p("u/op").c_str(), 0755), 0);
	touch(p("u/op/upper"));
	setattr(p("u/op"), "trusted.overlay.opaque", "y");
	ASSERT_EQ(init_mkdir(p("u/mg").c_str(), 0755), 0);
	touch(p("u/mg/upper"));
	ASSERT_EQ(ovl_mount(opts()), 0);

	EXPECT_FALSE(exists(p("m/gone")));
	EXPECT_TRUE(exists(p("m/kept")));
	EXPECT_EQ(list(p("m")), (V{"kept", "mg", "op"}));
	EXPECT_EQ(list(p("m/op")), (V{"upper"}));
	EXPECT_EQ(list(p("m/mg")), (V{"lower", "upper"}));

	// The whiteout's dentry is negative and opaque, and a lower layer has the name.
	struct path root;
	ASSERT_EQ(lookup(p("m"), &root), 0);
	inode_lock(d_inode(root.dentry));
	// The parent's inode lock must be held around this call, and 4 is the length of "gone". A
	// hidden name still returns a dentry with a reference, not an error, which is why dput
	// follows.
	struct dentry *d = lookup_one(mnt_idmap(root.mnt), "gone", root.dentry, 4);
	inode_unlock(d_inode(root.dentry));
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_FALSE(d->d_inode);
	EXPECT_TRUE(ovl_is_opaque(d));
	EXPECT_TRUE(ovl_lower_has_name(d));
	// Under WALK_RCU, -ECHILD is not a verdict on the name: it tells the path walk to try again in
	// the mode that takes references.
	EXPECT_EQ(d->d_op->d_revalidate(d, WALK_RCU), -ECHILD) << "no inode to revalidate";
	dput(d);
	path_put(&root);
}

TEST_F(ovl_names_test, merge_stops_at_an_opaque_or_non_directory_layer)
{
	// Layers top to bottom: a (dir), b (opaque dir), c (dir): a and b merge, c is hidden.
	for (const char *l : {"a", "b", "c"}) {
		ASSERT_EQ(init_mkdir(p(std::string(l) + "/x").c_str(), 0755), 0);
		touch(p(std::string(l) + "/x/in_" + l));
	}
	setattr(p("b/x"), "trusted.overlay.opaque", "y");
	// This directory has no opaque mark, so the search goes on into the lower layers. It holds no
	// files itself, which leaves in_a and in_b as the whole listing.
	ASSERT_EQ(init_mkdir(p("u/x").c_str(), 0755), 0);
	ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + ":" + p("b") + ":" + p("c") + ",upperdir=" + p("u") +
				    ",workdir=" + p("w")),
		  0);
	EXPECT_EQ(list(p("m/x")), (V{"in_a", "in_b"}));
}

// A value with a leading slash is searched from the layer's root, so moved finds a/a/b. A plain
// name replaces the last component under the same parent, so x/d finds a/x/c.
TEST_F(ovl_names_test, redirects_find_the_lower_parts_of_renamed_directories)
{
	ASSERT_EQ(init_mkdir(p("a/a").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("a/a/b").c_str(), 0755), 0);
	touch(p("a/a/b/deep"));
	ASSERT_EQ(init_mkdir(p("a/x").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("a/x/c").c_str(), 0755), 0);
	touch(p("a/x/c/rel"));
	ASSERT_EQ(init_mkdir(p("u/moved").c_str(), 0755), 0);
	setattr(p("u/moved"), "trusted.overlay.redirect", "/a/b");
	ASSERT_EQ(init_mkdir(p("u/x").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("u/x/d").c_str(), 0755), 0);
	setattr(p("u/x/d"), "trusted.overlay.redirect", "c");
	ASSERT_EQ(ovl_mount(opts() + ",redirect_dir=on"), 0);
	EXPECT_EQ(list(p("m/moved")), (V{"deep"}));
	EXPECT_EQ(list(p("m/x/d")), (V{"rel"}));
}

TEST_F(ovl_names_test, redirect_refused_when_not_followed)
{
	// The redirect is read in every lower layer but the last one.
	ASSERT_EQ(init_mkdir(p("a/d").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("b/d").c_str(), 0755), 0);
	setattr(p("a/d"), "trusted.overlay.redirect", "e");
	ASSERT_EQ(init_mkdir(p("u/d").c_str(), 0755), 0);
	// Layer b makes a an inner layer. With a alone, a/d would lie in the lowest layer and its
	// redirect would not be looked at.
	ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + ":" + p("b") + ",upperdir=" + p("u") + ",workdir=" + p("w") +
			    ",redirect_dir=nofollow"),
		  0);
	KlogCapture log;
	struct path path;
	EXPECT_EQ(lookup(p("m/d"), &path), -EPERM);
	EXPECT_TRUE(log.contains("overlayfs: refusing to follow redirect for (")) << log.joined();
}

TEST_F(ovl_names_test, metadata_only_upper_file)
{
	touch(p("a/f"));
	touch(p("u/f"));
	setattr(p("u/f"), "trusted.overlay.metacopy", "");
	ASSERT_EQ(ovl_mount(opts() + ",metacopy=on"), 0);
	struct path path;
	ASSERT_EQ(lookup(p("m/f"), &path), 0);
	// The name has an upper inode, yet its data still comes from layer a; the cleared flag records
	// that.
	EXPECT_FALSE(test_bit(OVL_I_UPPER_DATA, &OVL_I(d_inode(path.dentry))->flags));
	EXPECT_TRUE(ovl_is_metacopy(path.dentry));
	path_put(&path);
	umount_last();

	// The attribute stays on the upper file while the feature is turned off. The lookup must then
	// fail, since the upper file does not hold the data it stands for.
	ASSERT_EQ(ovl_mount(opts() + ",metacopy=off"), 0);
	EXPECT_EQ(lookup(p("m/f"), &path), -EPERM);
}

// Nothing lies below the lowest layer: its redirects are never read, so a
// metadata-only file there fails for want of data, not for its redirect.
TEST_F(ovl_names_test, redirect_of_a_metadata_only_file_in_the_lowest_layer_is_not_read)
{
	touch(p("a/f"));
	setattr(p("a/f"), "trusted.overlay.metacopy", "");
	// The doubled slash makes the value malformed, so reading it would log "invalid redirect". The
	// absence of that message shows that it was not read.
	setattr(p("a/f"), "trusted.overlay.redirect", "/a//b");
	ASSERT_EQ(ovl_mount(opts() + ",metacopy=on,redirect_dir=on"), 0);
	KlogCapture log;
	struct path path;
	EXPECT_EQ(lookup(p("m/f"), &path), -EIO);
	EXPECT_TRUE(log.contains("overlayfs: metacopy with no lower data found - abort lookup (")) << log.joined();
	EXPECT_FALSE(log.contains("invalid redirect")) << log.joined();
}

// Where redirects are not followed and the parent has nothing below, a found
// upper directory is taken as it is: its private attributes are not read.
TEST_F(ovl_names_test, below_a_parent_without_lower_layers_a_directory_is_taken_as_it_is)
{
	ASSERT_EQ(init_mkdir(p("u/p").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("u/p/c").c_str(), 0755), 0);
	// Another malformed value used as a detector: if the attribute is read the lookup fails with
	// -EINVAL, and if it is left alone the directory is found.
	setattr(p("u/p/c"), "trusted.overlay.redirect", "x//y");
	for (const char *mode : {"nofollow", "follow"}) {
		SCOPED_TRACE(mode);
		ASSERT_EQ(ovl_mount(opts() + ",redirect_dir=" + mode), 0);
		KlogCapture log;
		struct path path;
		int err = lookup(p("m/p/c"), &path);
		if (!err)
			path_put(&path);
		// Followed, the redirect is read and refused.
		EXPECT_EQ(err, !strcmp(mode, "follow") ? -EINVAL : 0) << log.joined();
		EXPECT_EQ(log.contains("invalid redirect"), !strcmp(mode, "follow")) << log.joined();
		umount_last();
	}
}

// A lookup of a copied-up file, its origin decoded below, fails with -ENOMEM
// wherever memory runs out, and the next one finds the file.
TEST_F(ovl_names_test, a_lookup_of_a_copied_up_file_without_memory_fails_with_enomem)
{
	touch(p("a/f"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	// Opening through the overlay for writing copies a/f up, and the copy records its lower source
	// in the origin attribute.
	touch(p("m/f"));
	ASSERT_GT(xattr_len(p("u/f"), "trusted.overlay.origin"), 0);
	ktest_vfs_settle();
	umount_last();
	// The new mount starts without cached dentries for the file, so the lookup has to read and
	// decode the origin again.
	ASSERT_EQ(ovl_mount(opts()), 0);
	// Round nth makes the nth allocation fail. If a lookup needed five allocations, rounds 1 to 5
	// would fail and round 6 would run through and end the loop. A failed round must leave nothing
	// cached that changes the answer of the next one.
	for (unsigned long nth = 1;; nth++) {
		struct path path;
		alloc_fault_inject_nth(nth);
		int err = lookup(p("m/f"), &path);
		// The count tells whether the fault was really hit, and it has to be read before the
		// reset.
		bool failed = alloc_fault_inject_count() != 0;
		alloc_fault_inject_reset();
		if (!failed) {
			ASSERT_EQ(err, 0);
			EXPECT_EQ(OVL_I(d_inode(path.dentry))->entry->lower_count, 1u) << "the origin";
			path_put(&path);
			break;
		}
		EXPECT_EQ(err, -ENOMEM) << nth;
		if (!err)
			path_put(&path);
		// Ends the test if faults keep being hit, so that the loop cannot run forever.
		ASSERT_LT(nth, 100u);
	}
}

TEST_F(ovl_names_test, data_in_a_data_only_layer_is_found_on_first_use)
{
	ASSERT_EQ(init_mkdir(p("b/dir").c_str(), 0755), 0);
	touch(p("b/data"));
	for (const char *name : {"f", "to_dir", "to_none"}) {
		touch(p(std::string("a/") + name));
		setattr(p(std::string("a/") + name), "trusted.overlay.metacopy", "");
	}
	setattr(p("a/f"), "trusted.overlay.redirect", "/data");
	setattr(p("a/to_dir"), "trusted.overlay.redirect", "/dir");
	setattr(p("a/to_none"), "trusted.overlay.redirect", "/none");
	// The double colon makes b a data-only layer: its names do not appear in the merged tree and
	// are reached through redirects from a.
	ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + "::" + p("b") + ",upperdir=" + p("u") + ",workdir=" + p("w") +
			    ",metacopy=on,redirect_dir=on"),
		  0);
	struct path path, data;
	ASSERT_EQ(lookup(p("m/f"), &path), 0);
	// One entry is the metadata file in a, the other is the place kept for the data in b, which is
	// still empty at this point.
	ASSERT_EQ(OVL_I(d_inode(path.dentry))->entry->lower_count, 2u);
	EXPECT_FALSE(ovl_data_of(path.dentry)) << "looked up lazily";
	// Extents are the data's: none before it is found, and the data layer has no map.
	struct inode *inode = d_inode(path.dentry);
	struct fiemap_extent_info fie = {};
	EXPECT_EQ(inode->i_op->fiemap(inode, &fie, 0, 1), -EIO);
	EXPECT_EQ(ovl_lowerdata_ready(path.dentry), 0);
	EXPECT_EQ(inode->i_op->fiemap(inode, &fie, 0, 1), -EOPNOTSUPP);
	ASSERT_EQ(lookup(p("b/data"), &data), 0);
	// Both sides reach the file through the same tmpfs dentry cache, so comparing pointers is
	// enough to prove that the redirect led to b/data.
	EXPECT_EQ(ovl_data_of(path.dentry), data.dentry);
	path_put(&data);
	path_put(&path);

	// The names themselves are found, since the data is not searched for at lookup. The failure
	// shows up on first use, alike for a target that is a directory and for one that does not
	// exist.
	for (const char *name : {"to_dir", "to_none"}) {
		ASSERT_EQ(lookup(p(std::string("m/") + name), &path), 0) << name;
		KlogCapture log;
		EXPECT_EQ(ovl_lowerdata_ready(path.dentry), -ENOENT) << name;
		EXPECT_TRUE(log.contains("overlayfs: lazy lowerdata lookup failed (")) << log.joined();
		path_put(&path);
	}
	umount_last();

	// No file system here reports a data digest: requiring one refuses the data.
	ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + "::" + p("b") + ",upperdir=" + p("u") + ",workdir=" + p("w") +
			    ",metacopy=on,redirect_dir=on,verity=require"),
		  0);
	// The lookup still succeeds under verity=require; the digest is asked for when the data is
	// resolved.
	ASSERT_EQ(lookup(p("m/f"), &path), 0);
	KlogCapture log;
	EXPECT_EQ(ovl_lowerdata_ready(path.dentry), -EIO);
	EXPECT_TRUE(log.contains("overlayfs: metacopy file 'f' has no digest specified")) << log.joined();
	path_put(&path);
}

TEST_F(ovl_names_test, name_limits_and_layer_roots)
{
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct ovl_fs *ofs = ofs_at();
	ASSERT_TRUE(ofs);
	struct path path;
	// A name of exactly name_max characters passes the length check and is merely absent. One more
	// character is refused for its length.
	std::string longest(ofs->name_max, 'n');
	EXPECT_EQ(lookup(p("m/" + longest), &path), -ENOENT);
	EXPECT_EQ(lookup(p("m/" + longest + "n"), &path), -ENAMETOOLONG);
	umount_last();

	// The upper directory seen inside the lower layer is a layer root.
	ASSERT_EQ(init_mkdir(p("c/u").c_str(), 0755), 0);
	// The lower layer is the tree that contains the upper directory, so the upper layer can be
	// reached again as m/c/u. The mount is accepted; walking into that directory is what gets
	// refused.
	ASSERT_EQ(ovl_mount("lowerdir=" + top + ",upperdir=" + p("c/u") + ",workdir=" + p("w")), 0);
	EXPECT_EQ(lookup(p("m/c/u"), &path), -ELOOP);

	// A directory no lookup has met yet.
	struct path c;
	ASSERT_EQ(lookup(p("b"), &c), 0);
	struct inode *trap = ovl_make_trap_inode(sb_at(), c.dentry);
	ASSERT_FALSE(IS_ERR(trap));
	// The first trap inode is still held and claims the directory, so a second claim on it fails.
	// That call returns an error and no inode, which leaves one iput to do.
	EXPECT_EQ(PTR_ERR(ovl_make_trap_inode(sb_at(), c.dentry)), -ELOOP);
	iput(trap);
	path_put(&c);
}

TEST_F(ovl_names_test, hard_links_and_inode_numbers)
{
	touch(p("a/one"));
	ASSERT_EQ(init_link(p("a/one").c_str(), p("a/two").c_str()), 0);
	ASSERT_EQ(init_mkdir(p("a/d1").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("a/d1/d2").c_str(), 0755), 0);
	ASSERT_EQ(ovl_mount(opts() + ",index=on"), 0);
	struct path one, two;
	ASSERT_EQ(lookup(p("m/one"), &one), 0);
	ASSERT_EQ(lookup(p("m/two"), &two), 0);
	EXPECT_EQ(d_inode(one.dentry), d_inode(two.dentry)) << "hashed by the lower inode";
	path_put(&one);
	path_put(&two);
	// One file system for every layer: the overlay device and the real number.
	dev_t dev;
	EXPECT_EQ(ino_of(p("m/one"), &dev), ino_of(p("a/one")));
	EXPECT_EQ(dev, sb_at()->s_dev);
	umount_last();

	// Without an index, copying up one name leaves the other on the lower file. Two names that may
	// part like this cannot share an overlay inode, so each gets its own, kept out of the inode
	// hash.
	ASSERT_EQ(ovl_mount(opts() + ",index=off"), 0);
	ASSERT_EQ(lookup(p("m/one"), &one), 0);
	ASSERT_EQ(lookup(p("m/two"), &two), 0);
	EXPECT_NE(d_inode(one.dentry), d_inode(two.dentry)) << "copy-up will break the link";
	EXPECT_TRUE(inode_unhashed(d_inode(one.dentry)));
	path_put(&one);
	path_put(&two);
}

TEST_F(ovl_names_test, mixed_file_systems_number_directories_themselves)
{
	// Mounting a second tmpfs here puts the lower layer on another file system than the upper one,
	// so equal inode numbers may now stand for different files.
	ASSERT_EQ(fs_mount("tmpfs", p("a")), 0);
	ASSERT_EQ(init_mkdir(p("a/d1").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("a/d1/d2").c_str(), 0755), 0);
	touch(p("a/f"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	// Precondition for what follows: inode numbers are not combined with a layer number.
	// Directories then report a number and device of the overlay, while files keep the real number
	// and are told apart by device.
	ASSERT_LT(ofs_at()->ino_bits, 0);
	dev_t d1dev, d2dev, fdev;
	u64 d1 = ino_of(p("m/d1"), &d1dev), d2 = ino_of(p("m/d1/d2"), &d2dev);
	EXPECT_NE(d1, 0u);
	EXPECT_NE(d2, 0u);
	EXPECT_NE(d1, d2);
	EXPECT_EQ(d1dev, sb_at()->s_dev);
	EXPECT_EQ(d2dev, sb_at()->s_dev);
	EXPECT_EQ(ino_of(p("m/f"), &fdev), ino_of(p("a/f")));
	// Entry 1 of layers is a, and its fs_slot selects the file system record that holds the device
	// reported for files from there.
	EXPECT_EQ(fdev, ofs_at()->real_fs[ofs_at()->layers[1].fs_slot].anon_dev);
	EXPECT_NE(fdev, sb_at()->s_dev);
}

TEST_F(ovl_names_test, origins_give_stable_numbers)
{
	touch(p("a/f"));
	ASSERT_EQ(init_mkdir(p("a/d").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("u/d").c_str(), 0755), 0);
	touch(p("u/f"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	// A directory merged for the first time stores its origin and marks its parent impure.
	EXPECT_EQ(ino_of(p("m/d")), ino_of(p("a/d")));
	EXPECT_GT(xattr_len(p("u/d"), "trusted.overlay.origin"), 0);
	EXPECT_EQ(xattr_len(p("u"), "trusted.overlay.impure"), 1);

	// An upper file naming the lower file as its origin reports the lower number.
	struct path lower;
	ASSERT_EQ(lookup(p("a/f"), &lower), 0);
	// Encoding needs the mounted overlay's ovl_fs, so the handle is made before the unmount, while
	// the attribute takes effect with the lookup after the new mount.
	struct ovl_fh *fh = ovl_encode_real_handle(ofs_at(), d_inode(lower.dentry), false);
	path_put(&lower);
	ASSERT_FALSE(IS_ERR(fh));
	// The stored value is the fb part with its own length, without whatever struct ovl_fh places
	// around it.
	setattr(p("u/f"), "trusted.overlay.origin", std::string((const char *)&fh->fb, fh->fb.len));
	kfree(fh);
	umount_last();
	ASSERT_EQ(ovl_mount(opts()), 0);
	EXPECT_EQ(ino_of(p("m/f")), ino_of(p("a/f")));
	// Tells the origin apart from the default: an upper file without a usable origin would report
	// its own number.
	EXPECT_NE(ino_of(p("m/f")), ino_of(p("u/f")));
	// The impure root lists the copied-up file with the number stat gives.
	struct file *f = filp_open(p("m").c_str(), O_RDONLY | O_DIRECTORY, 0);
	ASSERT_FALSE(IS_ERR(f));
	auto seen = read_dir(f);
	fput(f);
	bool found = false;
	for (auto &e : seen)
		if (e.name == "f") {
			found = true;
			EXPECT_EQ(e.ino, ino_of(p("a/f")));
		}
	EXPECT_TRUE(found);
}

TEST_F(ovl_names_test, rewind_shows_a_new_version)
{
	touch(p("a/old"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct file *f = filp_open(p("m").c_str(), O_RDONLY | O_DIRECTORY, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(names(read_dir(f)), (V{"old"}));
	// A change made through the overlay moves the directory's version on.
	touch(p("u/new"));
	// The file was created directly in u, which the overlay does not notice. The version is
	// therefore moved by hand, with the directory's inode locked around the call.
	inode_lock(file_inode(f));
	ovl_dir_changed(f->f_path.dentry, false);
	inode_unlock(file_inode(f));
	EXPECT_TRUE(read_dir(f).empty()) << "no rewind, no new listing";
	// The seek to 0 is what lets the open file drop its old listing and build one for the new
	// version.
	EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
	EXPECT_EQ(names(read_dir(f)), (V{"new", "old"}));
	fput(f);
}

TEST_F(ovl_names_test, permission_on_the_overlay_then_the_real_inode)
{
	touch(p("a/f"));
	touch(p("u/g"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct path f, g, real;
	ASSERT_EQ(lookup(p("m/f"), &f), 0);
	ASSERT_EQ(lookup(p("m/g"), &g), 0);
	ASSERT_EQ(lookup(p("a/f"), &real), 0);
	struct inode *fi = d_inode(f.dentry), *gi = d_inode(g.dentry);
	// A real inode that refuses writes: a lower file is only ever read through
	// the overlay, so its write check asks the real inode for reading.
	d_inode(real.dentry)->i_attr_flags |= IFL_IMMUTABLE;
	EXPECT_EQ(fi->i_op->permission(&nop_mnt_idmap, fi, PERM_WRITE), 0);
	d_inode(real.dentry)->i_attr_flags &= ~IFL_IMMUTABLE;
	EXPECT_EQ(gi->i_op->permission(&nop_mnt_idmap, gi, PERM_WRITE), 0);
	// The caller's own check on the overlay inode comes first.
	umode_t mode = fi->i_mode;
	// Only the overlay inode loses its mode bits; the real file stays readable. The -EACCES below
	// can thus come from the first check alone.
	fi->i_mode &= ~S_IRWXUGO;
	{
		// An ordinary user is needed because root may read regardless of mode bits. The inner
		// block limits the switched user to this one check.
		as_user user(1000, 1000, 0);
		EXPECT_EQ(fi->i_op->permission(&nop_mnt_idmap, fi, PERM_READ), -EACCES);
	}
	fi->i_mode = mode;
	path_put(&real);
	path_put(&f);
	path_put(&g);

	// An inode whose real object is not known yet sends a lock-free walk back.
	struct inode *fresh = ovl_alloc_new_inode(sb_at(), S_IFREG | 0644, 0);
	ASSERT_TRUE(fresh);
	EXPECT_EQ(fresh->i_op->permission(&nop_mnt_idmap, fresh, PERM_READ | PERM_NOT_BLOCK), -ECHILD);
	iput(fresh);
}

TEST_F(ovl_names_test, truncating_a_lower_file_copies_it_up)
{
	touch(p("a/f"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct path path;
	ASSERT_EQ(lookup(p("m/f"), &path), 0);
	// The file is already empty, so its size does not change, yet the truncation counts as a write
	// and brings the file into u. The lower file stays where it is.
	EXPECT_EQ(vfs_truncate(&path, 0), 0);
	path_put(&path);
	EXPECT_TRUE(exists(p("u/f")));
	EXPECT_TRUE(exists(p("a/f")));
}

TEST_F(ovl_names_test, nlink_texts)
{
	// The status tells how far parsing got: X is no known kind and gives 3, U1 lacks the sign and
	// gives 2, and U+x has no number after the sign and gives -EINVAL. The lowest delta is written
	// as a subtraction because 2147483648 does not fit an int.
	struct {
		const char *text;
		int status;
		char kind;
		int delta;
	} cases[] = {
		{"U+0", 0, 'U', 0}, {"L-1", 0, 'L', -1}, {"U+2", 0, 'U', 2},  {"X+1", 3, 0, 0},
		{"U1", 2, 0, 0},    {"U+x", -EINVAL, 'U', 0}, {"", -EINVAL, 0, 0},
		// Twelve bytes hold the widest delta; a thirteenth is refused.
		{"L-2147483648", 0, 'L', -2147483647 - 1}, {"L-02147483648", -EINVAL, 0, 0},
	};
	for (auto &c : cases) {
		char kind = 0;
		int delta = 0;
		EXPECT_EQ(ovl_nlink_text_parse(c.text, (int)strlen(c.text), &kind, &delta), c.status) << c.text;
		// Kind and delta are compared on success alone; after a failure their contents carry no
		// meaning here.
		if (!c.status) {
			EXPECT_EQ(kind, c.kind) << c.text;
			EXPECT_EQ(delta, c.delta) << c.text;
		}
	}

	// The stored text on an upper file of a lower file with two links.
	touch(p("a/one"));
	ASSERT_EQ(init_link(p("a/one").c_str(), p("a/two").c_str()), 0);
	touch(p("u/one"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct path a, u;
	ASSERT_EQ(lookup(p("a/one"), &a), 0);
	ASSERT_EQ(lookup(p("u/one"), &u), 0);
	// U counts from the upper file's links and L from the lower file's. With 1 upper and 2 lower
	// links, U+0 gives 1, L-1 gives 2 - 1 = 1 and L+0 gives 2. U-1 would give 0, which is no valid
	// count, so the fallback is used and a warning logged.
	struct {
		const char *text;
		unsigned int nlink;
		bool warns;
	} stored[] = {{"U+0", 1, false}, {"L-1", 1, false}, {"L+0", 2, false}, {"X+1", 7, true}, {"U1", 7, true},
		      {"U+x", 7, true},  {"U-1", 7, true}, {"", 7, true}};
	for (auto &s : stored) {
		setattr(p("u/one"), "trusted.overlay.nlink", s.text);
		KlogCapture log;
		// The fallback 7 matches none of the computed counts, so a result of 7 can only be the
		// fallback.
		EXPECT_EQ(ovl_get_nlink(ofs_at(), a.dentry, u.dentry, 7), s.nlink) << s.text;
		EXPECT_EQ(log.contains("overlayfs: failed to get index nlink ("), s.warns) << s.text;
	}
	path_put(&a);
	path_put(&u);
}

TEST_F(ovl_names_test, index_names)
{
	// A bare header: version 0, magic, length 21, any-endian flag, type, zero uuid.
	const std::string header = "00fb150200" + std::string(32, '0');
	// The full header has 42 hex digits, which is 21 bytes and agrees with its length field.
	// Cutting it to 40 digits leaves 20 bytes, a g is no hex digit, and another magic byte is
	// malformed too. An unknown version has an error of its own, -ENODATA.
	struct {
		std::string name;
		int err;
	} cases[] = {
		{header, 0},
		{header.substr(0, 40), -EINVAL},
		{header.substr(0, 41) + "g", -EINVAL},
		{"01" + header.substr(2), -ENODATA},
		{"00fa" + header.substr(4), -EINVAL},
	};
	for (auto &c : cases) {
		struct ovl_fh *fh = nullptr;
		EXPECT_EQ(ovl_index_name_decode(c.name.data(), c.name.size(), &fh), c.err) << c.name;
		// kfree ignores null, so rows that yield no handle need no branch.
		kfree(fh);
	}
	// No memory for the handle: an error, and no handle for the caller to use.
	struct ovl_fh *fh = nullptr;
	alloc_fault_inject_nth(1);
	EXPECT_EQ(ovl_index_name_decode(header.data(), header.size(), &fh), -ENOMEM);
	alloc_fault_inject_reset();
	EXPECT_EQ(fh, nullptr);
	kfree(fh);
}

// A merged listing that cannot get memory for an entry fails, whichever
// allocation it is; it never returns a listing built past the failure.
TEST_F(ovl_names_test, listing_without_memory_fails)
{
	touch(p("a/low"));
	touch(p("u/up"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	// Opening the directory fails the same way.
	for (unsigned long nth = 1;; nth++) {
		alloc_fault_inject_nth(nth);
		struct file *f = filp_open(p("m").c_str(), O_RDONLY | O_DIRECTORY, 0);
		bool failed = alloc_fault_inject_count() != 0;
		alloc_fault_inject_reset();
		if (!failed) {
			ASSERT_FALSE(IS_ERR(f));
			fput(f);
			break;
		}
		EXPECT_EQ(PTR_ERR(f), -ENOMEM) << nth;
		if (!IS_ERR(f))
			fput(f);
		ASSERT_LT(nth, 100u);
	}
	for (unsigned long nth = 1;; nth++) {
		// The directory is opened before the fault is armed, so the failure falls into the listing
		// and not into the open. Opening it anew in each round gives every round a listing to
		// build.
		struct file *f = filp_open(p("m").c_str(), O_RDONLY | O_DIRECTORY, 0);
		ASSERT_FALSE(IS_ERR(f));
		std::vector<entry> out;
		struct collect c = {};
		// The context is set up by hand because read_dir expects success, whereas here the error
		// itself is wanted.
		c.ctx.actor = fill;
		c.out = &out;
		alloc_fault_inject_nth(nth);
		int err = iterate_dir(f, &c.ctx);
		bool failed = alloc_fault_inject_count() != 0;
		alloc_fault_inject_reset();
		fput(f);
		if (!failed) {
			EXPECT_EQ(err, 0);
			EXPECT_EQ(names(out), (std::vector<std::string>{ "low", "up" }));
			break;
		}
		EXPECT_EQ(err, -ENOMEM) << nth;
		// Not even the dot entries were handed out: the merged list is complete before the first
		// entry reaches the callback.
		EXPECT_TRUE(out.empty()) << nth;
		ASSERT_LT(nth, 100u);
	}
}

TEST_F(ovl_names_test, listing_shows_each_name_once)
{
	touch(p("a/both"));
	ASSERT_EQ(init_mkdir(p("u/both").c_str(), 0755), 0);
	// Device number 1:3 is not 0, so this is an ordinary device node that must be listed, unlike
	// the whiteout made next.
	ASSERT_EQ(init_mknod(p("u/dev").c_str(), S_IFCHR, MKDEV(1, 3)), 0);
	whiteout(p("u/hidden"));
	touch(p("a/hidden"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct file *f = filp_open(p("m").c_str(), O_RDONLY | O_DIRECTORY, 0);
	ASSERT_FALSE(IS_ERR(f));
	auto all = read_dir(f);
	int both = 0;
	for (auto &e : all) {
		EXPECT_NE(e.name, "hidden");
		if (e.name == "both") {
			both++;
			EXPECT_EQ(e.type, (unsigned int)DT_DIR) << "the upper layer's type";
		}
	}
	EXPECT_EQ(both, 1);
	EXPECT_EQ(names(all), (V{"both", "dev"}));

	// At its end a read gives nothing more; seeks from the end are refused.
	EXPECT_TRUE(read_dir(f).empty());
	EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), -EINVAL);
	EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
	fput(f);
}

TEST_F(ovl_names_test, seek_places_the_cursor_on_the_entry)
{
	for (int i = 0; i < 8; i++)
		touch(p("a/f" + std::to_string(i)));
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct file *f = filp_open(p("m").c_str(), O_RDONLY | O_DIRECTORY, 0);
	ASSERT_FALSE(IS_ERR(f));
	auto all = read_dir(f);
	ASSERT_GE(all.size(), 6u);
	// A position in a merged listing counts entries, dots included. Position 5 is therefore the
	// sixth entry of the full listing, whatever order the names came in.
	EXPECT_EQ(vfs_llseek(f, 5, SEEK_SET), 5);
	auto rest = read_dir(f);
	ASSERT_FALSE(rest.empty());
	EXPECT_EQ(rest[0].name, all[5].name);
	fput(f);
}

TEST_F(ovl_names_test, stale_impure_mark_goes_on_read)
{
	ASSERT_EQ(init_mkdir(p("u/imp").c_str(), 0755), 0);
	touch(p("u/imp/plain"));
	// The mark claims that the directory holds copied-up entries, but plain has no origin. The
	// first full read finds none and drops both the inode flag and the stored attribute.
	setattr(p("u/imp"), "trusted.overlay.impure", "y");
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct path path;
	ASSERT_EQ(lookup(p("m/imp"), &path), 0);
	EXPECT_TRUE(test_bit(OVL_I_IMPURE_DIR, &OVL_I(d_inode(path.dentry))->flags));
	// The path is held across this listing so that the flag is tested on the same inode before and
	// after.
	EXPECT_EQ(list(p("m/imp")), (V{"plain"}));
	EXPECT_FALSE(test_bit(OVL_I_IMPURE_DIR, &OVL_I(d_inode(path.dentry))->flags));
	EXPECT_EQ(xattr_len(p("u/imp"), "trusted.overlay.impure"), -ENODATA);
	path_put(&path);
}

TEST_F(ovl_names_test, real_directory_under_a_merged_parent_corrects_dotdot)
{
	// The directory exists in the lower layer alone, so it is not merged and its entries come from
	// the real directory. There the dotdot entry carries the number of a, which must be replaced
	// by that of m.
	ASSERT_EQ(init_mkdir(p("a/low").c_str(), 0755), 0);
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct file *f = filp_open(p("m/low").c_str(), O_RDONLY | O_DIRECTORY, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_FALSE(test_bit(OVL_I_MERGED_DIR, &OVL_I(file_inode(f))->flags)) << "read from its real file";
	auto seen = read_dir(f);
	fput(f);
	u64 parent = ino_of(p("m"));
	bool found = false;
	for (auto &e : seen)
		if (e.name == "..") {
			found = true;
			EXPECT_EQ(e.ino, parent) << "the merged parent's number";
		}
	EXPECT_TRUE(found);
}

TEST_F(ovl_names_test, emptiness_for_removal)
{
	ASSERT_EQ(init_mkdir(p("u/w1").c_str(), 0755), 0);
	whiteout(p("u/w1/x"));
	whiteout(p("u/w1/y"));
	ASSERT_EQ(init_mkdir(p("a/w2").c_str(), 0755), 0);
	touch(p("a/w2/file"));
	ASSERT_EQ(init_mkdir(p("u/w2").c_str(), 0755), 0);
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct path path;
	// This local hides the fixture's list method, which is why the method is called with its class
	// name further down.
	LIST_HEAD(list);
	ASSERT_EQ(lookup(p("m/w1"), &path), 0);
	// Whiteouts do not keep a directory from being empty, but they are real files in u and have to
	// go before the real directory can be removed. The list hands them to the caller for that.
	EXPECT_EQ(ovl_check_dir_empty(path.dentry, &list), 0);
	EXPECT_EQ(list_count_nodes(&list), 2u) << "the upper whiteouts to clear";
	struct path upper;
	ASSERT_EQ(lookup(p("u/w1"), &upper), 0);
	ovl_clear_upper_whiteouts(ofs_at(), upper.dentry, &list);
	EXPECT_EQ(ovl_names_test::list(p("u/w1")), V{});
	path_put(&upper);
	// The caller owns the collected entries and frees them after either result, including
	// -ENOTEMPTY below.
	ovl_listing_free_entries(&list);
	path_put(&path);
	ASSERT_EQ(lookup(p("m/w2"), &path), 0);
	EXPECT_EQ(ovl_check_dir_empty(path.dentry, &list), -ENOTEMPTY);
	ovl_listing_free_entries(&list);
	path_put(&path);
}

// A directory whose dentry was dropped while its inode is still in use gets
// that inode back on the next lookup (the cached inode matches its layers),
// whichever layers it has.
TEST_F(ovl_names_test, a_dropped_directory_dentry_finds_its_inode_again)
{
	ASSERT_EQ(init_mkdir(p("a/low_dir").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("a/both_dir").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("u/both_dir").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("u/up_dir").c_str(), 0755), 0);
	ASSERT_EQ(ovl_mount(opts() + ",index=on,nfs_export=on"), 0);
	for (const char *name : {"m/low_dir", "m/both_dir", "m/up_dir"}) {
		struct path held, again;
		ASSERT_EQ(lookup(p(name), &held), 0) << name;
		// Unhashing the dentry forces the next lookup to build a new one, while the held reference
		// keeps the inode alive to be found.
		d_drop(held.dentry);
		ASSERT_EQ(lookup(p(name), &again), 0) << name;
		EXPECT_EQ(d_inode(again.dentry), d_inode(held.dentry)) << name;
		path_put(&again);
		path_put(&held);
	}
}

TEST_F(ovl_names_test, a_held_directory_whose_lower_part_went_is_stale)
{
	ASSERT_EQ(init_mkdir(p("a/both_dir").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("u/both_dir").c_str(), 0755), 0);
	ASSERT_EQ(ovl_mount(opts() + ",index=on,nfs_export=on"), 0);
	struct path held, again;
	ASSERT_EQ(lookup(p("m/both_dir"), &held), 0);
	ASSERT_NE(ovl_lower_inode(d_inode(held.dentry)), nullptr);
	// Removed directly in the layer, behind the overlay's back. The next lookup finds the upper
	// part alone and must not pair it with a cached inode that still has a lower part.
	ASSERT_EQ(init_rmdir(p("a/both_dir").c_str()), 0);
	d_drop(held.dentry);
	EXPECT_EQ(lookup(p("m/both_dir"), &again), -ESTALE) << "the cached inode still names the lower part";
	path_put(&held);
}

// A stored count lower than the names the inode still has: removing one name
// leaves the others with a count of at least 1.
TEST_F(ovl_names_test, removing_a_link_keeps_the_count_while_another_name_is_there)
{
	touch(p("a/one"));
	ASSERT_EQ(init_link(p("a/one").c_str(), p("a/two").c_str()), 0);
	ASSERT_EQ(ovl_mount(opts() + ",index=on"), 0);
	// The chmod copies the file up, which gives the upper inode two links: u/one and its index
	// entry.
	ASSERT_EQ(init_chmod(p("m/one").c_str(), 0600), 0);
	umount_last();
	// Stored while unmounted, since a lookup reads it. U-1 takes 1 from the two upper links, so
	// the inode starts with a count of 1 although two names show it.
	setattr(p("u/one"), "trusted.overlay.nlink", "U-1");
	ASSERT_EQ(ovl_mount(opts() + ",index=on"), 0);
	struct path one, two;
	ASSERT_EQ(lookup(p("m/one"), &one), 0);
	ASSERT_EQ(lookup(p("m/two"), &two), 0);
	ASSERT_EQ(d_inode(one.dentry), d_inode(two.dentry)) << "one inode for both names";
	ASSERT_EQ(d_inode(two.dentry)->i_nlink, 1u);
	path_put(&one);
	ASSERT_EQ(init_unlink(p("m/one").c_str()), 0);
	EXPECT_TRUE(exists(p("m/two")));
	// Plain counting would go from 1 to 0 here, yet two still names the inode.
	EXPECT_EQ(d_inode(two.dentry)->i_nlink, 1u);
	path_put(&two);
}

TEST_F(ovl_names_test, index_entries_checked_at_mount)
{
	for (const char *name : {"f_stale", "f_other", "f_orphan", "f_kept", "f_kept2"})
		touch(p(std::string("a/") + name));
	// Relinking gives f_kept a second name, so its lower inode has two links.
	ASSERT_EQ(init_unlink(p("a/f_kept2").c_str()), 0);
	ASSERT_EQ(init_link(p("a/f_kept").c_str(), p("a/f_kept2").c_str()), 0);
	ASSERT_EQ(ovl_mount(opts() + ",index=on,nfs_export=on"), 0);
	struct ovl_fs *ofs = ofs_at();
	// Returns the handle's bytes, as an origin attribute stores them, and writes the matching
	// index name through the pointer. A failed encoding gives an empty string and leaves the name
	// alone. It uses the mounted overlay, so all records are taken before the unmount.
	auto record = [&](const char *name, std::string *index_name) {
		struct path path;
		EXPECT_EQ(lookup(p(std::string("a/") + name), &path), 0);
		struct ovl_fh *fh = ovl_encode_real_handle(ofs, d_inode(path.dentry), false);
		path_put(&path);
		if (IS_ERR(fh))
			return std::string();
		struct qstr q;
		EXPECT_EQ(ovl_index_name_of_fh(fh, &q), 0);
		*index_name = std::string((const char *)q.name, q.len);
		// The name inside q is allocated for the caller and freed separately from the handle.
		kfree(q.name);
		std::string bytes((const char *)&fh->fb, fh->fb.len);
		kfree(fh);
		return bytes;
	};
	std::string stale, other, orphan, kept, unused;
	std::string stale_rec = record("f_stale", &stale);
	std::string other_rec = record("f_other", &unused);
	std::string orphan_rec = record("f_orphan", &orphan);
	std::string kept_rec = record("f_kept", &kept);
	ASSERT_FALSE(stale_rec.empty()) << "tmpfs encodes file handles";
	umount_last();

	std::string idx = p("w/index/");
	touch(idx + "#7");
	touch(idx + stale);
	// The entry is named after f_stale while its origin points at f_other. Name and origin
	// disagree, so the mount removes it.
	setattr(idx + stale, "trusted.overlay.origin", other_rec);
	touch(idx + orphan);
	setattr(idx + orphan, "trusted.overlay.origin", orphan_rec);
	touch(idx + kept);
	setattr(idx + kept, "trusted.overlay.origin", kept_rec);
	// L+0 gives the lower file's two links plus 0, so this entry is still in use. The orphan's
	// entry gets no such count.
	setattr(idx + kept, "trusted.overlay.nlink", "L+0");
	KlogCapture log;
	ASSERT_EQ(ovl_mount(opts() + ",index=on,nfs_export=on"), 0) << log.joined();
	EXPECT_FALSE(exists(idx + "#7")) << "a leftover temporary";
	EXPECT_FALSE(exists(idx + stale)) << "another object's origin";
	EXPECT_TRUE(exists(idx + kept)) << log.joined();
	struct path path;
	// With nfs_export on, the orphan is replaced and not removed, so that an old file handle
	// leading to it is still recognised as deleted.
	ASSERT_EQ(lookup(idx + orphan, &path), 0) << "an orphan stays as a whiteout";
	EXPECT_TRUE(ovl_is_real_whiteout(path.dentry));
	path_put(&path);
	EXPECT_TRUE(log.contains("overlayfs: orphan index entry (")) << log.joined();
}

} // namespace
