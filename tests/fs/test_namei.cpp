// Path names copied in from user space and from the kernel, the name hash
// and the filename's reference count.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/kcred.h"
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/seqlock.h>
#include <zelvo/fdtable.h>
#include <uapi/fcntl.h>
#include <zelvo/nsproxy.h>
#include <zelvo/mnt_namespace.h>
#include "../../fs/mount.h"
#include "support/kwarn.h"

namespace {

struct namei : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override { host_user_reset(); }
	void TearDown() override { host_user_reset(); }
	// A user string of n characters (and its NUL) at the start of the user range.
	static const char __user *user_name(size_t n)
	{
		char *u = (char *)HOST_USER_START;
		memset(u, 'n', n);
		u[n] = 0;
		return u;
	}
};

} // namespace

TEST_F(namei, user_names_inline_long_and_too_long)
{
	struct {
		size_t len;
		bool inline_form;
		long error;
	} cases[] = {
		{1, true, 0},
		{4079, true, 0},   // 4080 bytes with the NUL: the inline area exactly
		{4080, false, 0},  // the long form
		{4095, false, 0},  // the longest name
		{4096, false, -ENAMETOOLONG},
		{5000, false, -ENAMETOOLONG},
	};
	for (auto &c : cases) {
		const char __user *u = user_name(c.len);
		struct filename *f = getname(u);
		if (c.error) {
			EXPECT_EQ(PTR_ERR(f), c.error) << c.len;
			continue;
		}
		ASSERT_FALSE(IS_ERR(f)) << c.len << ": " << PTR_ERR(f);
		EXPECT_EQ(strlen(f->name), c.len);
		EXPECT_EQ(f->name[c.len - 1], 'n');
		EXPECT_EQ(f->name == f->inline_name, c.inline_form) << c.len;
		EXPECT_EQ(f->user_ptr, u);
		EXPECT_EQ(f->audit_slot, nullptr);
		EXPECT_EQ(atomic_read(&f->refcount), 1);
		putname(f);
	}
	// A name the user copy cannot read.
	EXPECT_EQ(PTR_ERR(getname((const char __user *)TASK_SIZE)), -EFAULT);
}

TEST_F(namei, kernel_names)
{
	std::string s(4095, 'k');
	struct filename *f = getname_kernel(s.c_str());
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(std::string(f->name), s);
	EXPECT_NE(f->name, f->inline_name) << "4096 bytes with the NUL: the long form";
	EXPECT_EQ(f->user_ptr, nullptr);
	putname(f);

	f = getname_kernel("etc/passwd");
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_STREQ(f->name, "etc/passwd");
	EXPECT_EQ(f->name, f->inline_name);
	putname(f);

	s.push_back('k');
	EXPECT_EQ(PTR_ERR(getname_kernel(s.c_str())), -ENAMETOOLONG);
}

TEST_F(namei, empty_names)
{
	const char __user *u = user_name(0);
	int empty = 0;
	EXPECT_EQ(PTR_ERR(getname_with_flags(u, 0, &empty)), -ENOENT);
	EXPECT_EQ(empty, 1) << "refused, but the caller learns it was empty";

	empty = 0;
	struct filename *f = getname_with_flags(u, WALK_EMPTY, &empty);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(empty, 1);
	EXPECT_STREQ(f->name, "");
	putname(f);

	EXPECT_EQ(PTR_ERR(getname(u)), -ENOENT);
	EXPECT_EQ(PTR_ERR(getname_at_flags(u, 0)), -ENOENT);
	f = getname_at_flags(u, AT_EMPTY_PATH);
	ASSERT_FALSE(IS_ERR(f));
	putname(f);
}

TEST_F(namei, putname_of_errors_and_spent_names)
{
	ktest_expect_warning("fs/namei.cpp:");
	putname((struct filename *)ERR_PTR(-ENOENT));

	unsigned int warnings = ktest_warning_count();
	struct filename *f = getname_kernel("x");
	ASSERT_FALSE(IS_ERR(f));
	atomic_inc(&f->refcount);
	putname(f);
	EXPECT_EQ(ktest_warning_count(), warnings) << "one reference left";
	EXPECT_STREQ(f->name, "x");

	// A record whose count is already spent is never freed again, and warns once.
	atomic_set(&f->refcount, 0);
	putname(f);
	putname(f);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_STREQ(f->name, "x") << "not freed";
	atomic_set(&f->refcount, 1);
	putname(f);
}

TEST(name_hash, values)
{
	const void *salt = (const void *)0x12345678UL;
	EXPECT_EQ(full_name_hash(salt, "", 0), (u32)(0x12345678U * 0x61C88647U));
	EXPECT_EQ(full_name_hash(nullptr, "a", 1), 0x222d3d1eU);
	EXPECT_NE(full_name_hash((void *)0xc1000000UL, "etc", 3), full_name_hash((void *)0xc1000100UL, "etc", 3))
		<< "the same name under two parents";

	// Bytes are taken unsigned, and the NUL-terminated form agrees.
	const char *names[] = {"", "a", "passwd", "\xff\x80z", "a_name_longer_than_the_inline_area_of_a_dentry"};
	for (const char *n : names) {
		u64 hl = hashlen_string(salt, n);
		EXPECT_EQ(hashlen_len(hl), strlen(n));
		EXPECT_EQ(hashlen_hash(hl), full_name_hash(salt, n, (unsigned int)strlen(n))) << n;
	}
	// Each byte steps the hash as the walk steps it.
	unsigned long h = init_name_hash(nullptr);
	h = partial_name_hash(0xff, h);
	EXPECT_EQ(end_name_hash(h), full_name_hash(nullptr, "\xff", 1));
	EXPECT_EQ((u32)h, ((0xffU << 4) + (0xffU >> 4)) * 11);
}

TEST(name_hash, qstr_keeps_the_length_in_the_upper_half)
{
	struct qstr q = qstr_init("abc", 3);
	q.hash = 0x11223344;
	EXPECT_EQ(q.hash_len, 0x0000000311223344ULL);
	EXPECT_EQ(hashlen_create(0x11223344, 3), q.hash_len);
}

/* ---- Permission checks ---- */

namespace {

struct permission : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	struct super_block *sb = nullptr;
	std::vector<struct inode *> inodes;
	void SetUp() override
	{
		ktest_fs_reset();
		sb = ktest_fs_mount(&ktest_fs_type, 0);
		ASSERT_FALSE(IS_ERR(sb));
	}
	void TearDown() override
	{
		for (auto *i : inodes)
			iput(i);
		sb->s_flags &= ~SB_RDONLY;
		ktest_fs_umount(sb);
		ktest_vfs_settle();
	}
	struct inode *inode(umode_t mode, kuid_t uid = 1000, kgid_t gid = 1000, unsigned int flags = 0)
	{
		struct inode *i = new_inode(sb);
		i->i_mode = mode;
		i->i_owner_uid = uid;
		i->i_owner_gid = gid;
		i->i_attr_flags = flags;
		inodes.push_back(i);
		return i;
	}
	// The check as uid 2000 (group 2000) with the capabilities given.
	int check(struct inode *i, int mask, kernel_cap_t caps, kgid_t gid = 2000)
	{
		as_user u(2000, gid, caps);
		return inode_permission(&nop_mnt_idmap, i, mask);
	}
};

} // namespace

TEST_F(permission, read_only_instances_and_immutable_files)
{
	struct inode *fifo = inode(S_IFIFO | 0666), *reg = inode(S_IFREG | 0666, 1000, 1000, IFL_IMMUTABLE);
	struct inode *dir = inode(S_IFDIR | 0777), *plain = inode(S_IFREG | 0666);
	EXPECT_EQ(check(reg, PERM_WRITE, 0), -EPERM) << "writable instance: the immutable flag";
	sb->s_flags |= SB_RDONLY;
	EXPECT_EQ(check(fifo, PERM_WRITE, 0), 0) << "a FIFO stays writable";
	EXPECT_EQ(check(reg, PERM_WRITE, 0), -EROFS) << "read-only comes before immutable";
	EXPECT_EQ(check(dir, PERM_WRITE, 0), -EROFS);
	EXPECT_EQ(check(plain, PERM_READ, 0), 0) << "reading is not affected";
}

TEST_F(permission, mode_bits_and_capability_overrides)
{
	const kernel_cap_t read_search = cap(CAP_DAC_READ_SEARCH), override = cap(CAP_DAC_OVERRIDE);
	struct {
		umode_t mode;
		kuid_t uid;
		int mask;
		kernel_cap_t caps;
		int expected;
		const char *what;
	} const cases[] = {
		{S_IFREG | 0600, 1000, PERM_READ, read_search, 0, "read-search reads any file"},
		{S_IFREG | 0600, 1000, PERM_WRITE, read_search, -EACCES, "but does not write it"},
		{S_IFREG | 0700, 1000, PERM_EXEC, read_search, -EACCES, "nor execute it"},
		{S_IFDIR | 0700, 1000, PERM_READ, read_search, 0, "lists any directory"},
		{S_IFDIR | 0700, 1000, PERM_EXEC, read_search, 0, "searches any directory"},
		{S_IFDIR | 0700, 1000, PERM_WRITE | PERM_EXEC, read_search, -EACCES, "but does not change it"},
		{S_IFREG | 0666, 1000, PERM_EXEC, override, -EACCES, "no execute bit: override does not help"},
		{S_IFREG | 0100, 1000, PERM_EXEC, override, 0, "one execute bit anywhere: override grants"},
		{S_IFREG | 0600, 1000, PERM_READ | PERM_WRITE, override, 0, "override reads and writes"},
		{S_IFREG | 0077, 2000, PERM_READ, 0, -EACCES, "the owner is judged by the owner bits alone"},
		{S_IFREG | 0400, 2000, PERM_READ, 0, 0, "owner bits"},
		{S_IFREG | 0606, 1000, PERM_READ, 0, -EACCES, "group bits rule a member where they differ"},
		{S_IFREG | 0666, 1000, PERM_WRITE, 0, 0, "equal group and other bits"},
		{S_IFREG | 0644, 1000, PERM_READ | PERM_APPEND | PERM_OPEN, 0, 0, "only the low bits meet the mode"},
	};
	for (const auto &c : cases) {
		struct inode *i = inode(c.mode, c.uid, 2000);
		EXPECT_EQ(check(i, c.mask, c.caps), c.expected) << c.what;
	}
	// Not in the group: the other bits.
	EXPECT_EQ(check(inode(S_IFREG | 0606, 1000, 3000), PERM_READ, 0, 2000), 0);
}

TEST_F(permission, the_file_systems_own_operation_is_final)
{
	ktest_fs.permission = [](struct mnt_idmap *, struct inode *, int mask) { return mask & PERM_OPEN ? -EPERM : 0; };
	struct inode *dir = inode(S_IFDIR | 0700);
	dir->i_op = sb->s_root->d_inode->i_op;
	EXPECT_EQ(check(dir, PERM_WRITE, 0), 0) << "mode 0700 of another user, yet allowed";
	EXPECT_EQ(check(dir, PERM_READ | PERM_OPEN, 0), -EPERM) << "the extra bits reach it";
	EXPECT_FALSE(dir->i_op_caps & IOPC_FASTPERM);
	struct inode *reg = inode(S_IFREG | 0644);
	EXPECT_EQ(check(reg, PERM_READ, 0), 0);
	EXPECT_TRUE(reg->i_op_caps & IOPC_FASTPERM) << "no operation: marked for the generic check";
}

TEST_F(permission, sticky_directories_and_deletion)
{
	struct dentry *root = sb->s_root;
	struct inode *dir = root->d_inode;
	umode_t mode = dir->i_mode;
	dir->i_mode = S_IFDIR | 01777;
	dir->i_owner_uid = 3000;
	struct dentry *victim = d_alloc_name(root, "victim");
	d_add(victim, inode(S_IFREG | 0644, 1000));
	ihold(victim->d_inode);
	struct {
		kuid_t uid;
		kernel_cap_t caps;
		int expected;
	} const cases[] = {
		{2000, 0, -EPERM},
		{3000, 0, 0},
		{1000, 0, 0},
		{2000, cap(CAP_FOWNER), 0},
	};
	for (const auto &c : cases) {
		as_user u(c.uid, 2000, c.caps);
		EXPECT_EQ(may_delete_entry(&nop_mnt_idmap, dir, victim, false), c.expected) << c.uid;
	}
	{
		as_user u(3000, 2000, 0);
		EXPECT_EQ(may_delete_entry(&nop_mnt_idmap, dir, victim, true), -ENOTDIR);
		victim->d_inode->i_attr_flags |= IFL_APPEND;
		EXPECT_EQ(may_delete_entry(&nop_mnt_idmap, dir, victim, false), -EPERM) << "append-only victim";
		victim->d_inode->i_attr_flags = 0;
		struct dentry *neg = d_alloc_name(root, "nothing");
		EXPECT_EQ(may_delete_entry(&nop_mnt_idmap, dir, neg, false), -ENOENT);
		EXPECT_EQ(may_create_entry(&nop_mnt_idmap, dir, neg), 0);
		EXPECT_EQ(may_create_entry(&nop_mnt_idmap, dir, victim), -EEXIST);
		dput(neg);
	}
	d_drop(victim);
	dput(victim);
	dir->i_mode = mode;
	dir->i_owner_uid = 0;
}

TEST_F(permission, protected_hardlinks_and_opens_in_sticky_directories)
{
	struct inode *theirs = inode(S_IFREG | 0600, 1000), *setuid = inode(S_IFREG | 04777, 1000);
	struct dentry *d1 = d_alloc_name(sb->s_root, "h1"), *d2 = d_alloc_name(sb->s_root, "h2");
	d_instantiate(d1, theirs);
	d_instantiate(d2, setuid);
	ihold(theirs);
	ihold(setuid);
	struct path p1 = {nullptr, d1}, p2 = {nullptr, d2};
	{
		as_user u(2000, 2000, 0);
		EXPECT_EQ(may_link_source(&nop_mnt_idmap, &p1), 0) << "off by default";
		sysctl_protected_hardlinks = 1;
		EXPECT_EQ(may_link_source(&nop_mnt_idmap, &p1), -EPERM) << "neither owned nor readable and writable";
		EXPECT_EQ(may_link_source(&nop_mnt_idmap, &p2), -EPERM) << "set-user-id";
	}
	{
		as_user u(1000, 2000, 0);
		EXPECT_EQ(may_link_source(&nop_mnt_idmap, &p2), 0) << "the owner";
	}
	sysctl_protected_hardlinks = 0;
	dput(d1);
	dput(d2);

	// An O_CREAT open finding another user's object in a sticky directory.
	struct nameidata nd = {};
	nd.parent_owner = 3000;
	struct inode *reg = inode(S_IFREG | 0644, 1000), *fifo = inode(S_IFIFO | 0644, 1000);
	struct {
		int fifos, regular;
		umode_t dir_mode;
		struct inode *obj;
		int expected;
	} const cases[] = {
		{0, 0, 01777, reg, 0},      {0, 1, 01777, reg, -EACCES}, {0, 1, 01770, reg, 0},
		{0, 2, 01770, reg, -EACCES}, {0, 2, 0777, reg, 0},        {1, 0, 01777, fifo, -EACCES},
		{1, 0, 01770, fifo, 0},      {2, 0, 01770, fifo, -EACCES}, {0, 2, 01777, fifo, 0},
	};
	as_user u(2000, 2000, 0);
	for (const auto &c : cases) {
		sysctl_protected_fifos = c.fifos;
		sysctl_protected_regular = c.regular;
		nd.parent_mode = S_IFDIR | c.dir_mode;
		EXPECT_EQ(may_open_existing_in_sticky(&nop_mnt_idmap, &nd, c.obj), c.expected)
			<< c.fifos << c.regular << " " << std::oct << c.dir_mode << (c.obj == fifo ? " fifo" : " file");
	}
	nd.parent_owner = 1000;
	sysctl_protected_regular = 2;
	EXPECT_EQ(may_open_existing_in_sticky(&nop_mnt_idmap, &nd, reg), 0) << "owned by the directory's owner";
	sysctl_protected_fifos = sysctl_protected_regular = 0;
}

/* ---- The walk ---- */

namespace {

struct walk : ktest_tree_test {
	// The walk's result: 0 and the inode number (path dropped), or the error.
	static int lookup(const char *name, unsigned int flags, unsigned long *ino = nullptr, struct vfsmount **mnt = nullptr)
	{
		struct path p;
		int err = kern_path(name, flags, &p);
		if (err)
			return err;
		if (ino)
			*ino = p.dentry->d_inode->i_number;
		if (mnt)
			*mnt = p.mnt;
		path_put(&p);
		return 0;
	}
	static struct dentry *cached(const char *name)
	{
		struct path p = {};
		EXPECT_EQ(kern_path(name, 0, &p), 0) << name;
		dput(p.dentry);
		mntput(p.mnt);
		return p.dentry;
	}
};

} // namespace

TEST_F(walk, names_dots_and_trailing_slashes)
{
	struct {
		const char *name;
		unsigned int flags;
		int err;
		unsigned long ino;
		bool on_b;
	} const cases[] = {
		{"/", 0, 0, 1, false},
		{"dir/file", 0, 0, 3, false},
		{"/dir//sub/", 0, 0, 4, false},
		{"dir/file/", 0, -ENOTDIR, 0, false},
		{"dir/file/x", 0, -ENOTDIR, 0, false},
		{"dir/none", 0, -ENOENT, 0, false},
		{"dir/./sub/.", 0, 0, 4, false},
		{"/..", 0, 0, 1, false},
		{"../../dir", 0, 0, 2, false},
		{"/mnt", 0, 0, 1, true},
		{"/mnt/inner", 0, 0, 2, true},
		{"/mnt/..", 0, 0, 1, false},
		{"/mnt/inner/../../dir", 0, 0, 2, false},
		{"dir", WALK_DIRECTORY, 0, 2, false},
		{"file", WALK_DIRECTORY, -ENOTDIR, 0, false},
	};
	for (const auto &c : cases) {
		unsigned long ino = 0;
		struct vfsmount *mnt = nullptr;
		EXPECT_EQ(lookup(c.name, c.flags, &ino, &mnt), c.err) << c.name;
		if (!c.err) {
			EXPECT_EQ(ino, c.ino) << c.name;
			EXPECT_EQ(mnt, c.on_b ? tree.b : tree.a) << c.name;
		}
	}

	struct path parent;
	struct qstr last;
	int kind = -1;
	struct filename *f = getname_kernel("/");
	ASSERT_EQ(lookup_parent_name(AT_FDCWD, f, 0, &parent, &last, &kind, nullptr), 0);
	EXPECT_EQ(kind, COMPONENT_ROOT);
	path_put(&parent);
	putname(f);
	f = getname_kernel("dir/sub/..");
	ASSERT_EQ(lookup_parent_name(AT_FDCWD, f, 0, &parent, &last, &kind, nullptr), 0);
	EXPECT_EQ(kind, COMPONENT_DOTDOT);
	EXPECT_EQ(parent.dentry->d_inode->i_number, 4u);
	path_put(&parent);
	putname(f);
	f = getname_kernel("dir/newname");
	ASSERT_EQ(lookup_parent_name(AT_FDCWD, f, 0, &parent, &last, &kind, nullptr), 0);
	EXPECT_EQ(kind, COMPONENT_NORMAL);
	EXPECT_EQ(std::string((const char *)last.name, last.len), "newname");
	EXPECT_EQ(last.hash, full_name_hash(parent.dentry, "newname", 7));
	path_put(&parent);
	putname(f);
}

TEST_F(walk, empty_names_and_descriptors)
{
	char *u = (char *)HOST_USER_START;
	u[0] = 0;
	struct path p;
	int empty = 0;
	EXPECT_EQ(user_path_at_empty(AT_FDCWD, u, 0, &p, &empty), -ENOENT);
	EXPECT_EQ(empty, 1);
	tree.set_pwd("/dir");
	ASSERT_EQ(user_path_at_empty(AT_FDCWD, u, WALK_EMPTY, &p, nullptr), 0);
	EXPECT_EQ(p.dentry->d_inode->i_number, 2u) << "the working directory itself";
	path_put(&p);
	EXPECT_EQ(user_path_at_empty(12345, u, WALK_EMPTY, &p, nullptr), -EBADF);

	// A preset root: absolute names stay inside it.
	ASSERT_EQ(vfs_path_lookup(tree.b->mnt_root, tree.b, "/inner/../..", 0, &p), 0);
	EXPECT_EQ(p.mnt, tree.b);
	EXPECT_EQ(p.dentry, tree.b->mnt_root) << ".. at the preset root stays";
	path_put(&p);
}

TEST_F(walk, symlinks_their_limit_and_nested_frames)
{
	unsigned long ino = 0;
	EXPECT_EQ(lookup("c2", WALK_FOLLOW, &ino), 0) << "40 links";
	EXPECT_EQ(ino, 5u);
	EXPECT_EQ(lookup("c1", WALK_FOLLOW), -ELOOP) << "41 links";
	EXPECT_EQ(lookup("c1", 0, &ino), 0) << "not followed at the end";
	EXPECT_EQ(ino, 101u);
	EXPECT_EQ(lookup("abs/", 0, &ino), 0) << "a trailing slash follows";
	EXPECT_EQ(ino, 2u);
	EXPECT_EQ(lookup("c30/", 0), -ENOTDIR) << "and needs a directory at the end";
	EXPECT_EQ(lookup("root", WALK_FOLLOW, &ino), 0) << "a body of \"/\" jumps to the root";
	EXPECT_EQ(ino, 1u);
	EXPECT_EQ(lookup("root/dir/file", 0, &ino), 0);
	EXPECT_EQ(ino, 3u);
	EXPECT_EQ(lookup("abs/sub", 0, &ino), 0);
	EXPECT_EQ(ino, 4u);
	EXPECT_EQ(lookup("n1/file", 0, &ino), 0) << "three nested links";
	EXPECT_EQ(ino, 3u);
	EXPECT_EQ(lookup("abs/file", WALK_NO_SYMLINKS), -ELOOP);
	tree.a->mnt_flags |= MNT_NOSYMFOLLOW;
	EXPECT_EQ(lookup("abs/file", 0), -ELOOP);
	tree.a->mnt_flags &= ~MNT_NOSYMFOLLOW;

	// A provider that moves the walk itself.
	struct path dir = tree.walk("/dir");
	ktest_fs.jump_to = dir;
	EXPECT_EQ(lookup("jump/file", 0, &ino), 0);
	EXPECT_EQ(ino, 3u);
	EXPECT_EQ(ktest_fs.get_link, 1);
	EXPECT_EQ(lookup("jump", WALK_FOLLOW, &ino), 0) << "a jump ends the link";
	EXPECT_EQ(ino, 2u);
	EXPECT_EQ(lookup("jump/file", WALK_NO_MAGICLINKS), -ELOOP);
	path_put(&dir);
}

TEST_F(walk, links_of_an_abandoned_attempt_still_count)
{
	unsigned long ino = 0;
	EXPECT_EQ(lookup("c17", WALK_FOLLOW, &ino), 0) << "25 links, all cached now";
	EXPECT_EQ(ino, 5u);
	// The last lookup in lock-free mode finds its link moved: that attempt is abandoned.
	static struct dentry *target, *link;
	target = cached("/file");
	link = cached("/c41");
	ktest_fs.revalidate = [](struct dentry *d, unsigned int flags) {
		if (d == target && (flags & WALK_RCU)) {
			write_seqcount_invalidate(&link->d_seq);
			return -ECHILD;
		}
		return 1;
	};
	EXPECT_EQ(lookup("c17", WALK_FOLLOW), -ELOOP) << "25 in the first attempt and 15 more";
	ktest_fs.revalidate = nullptr;
	EXPECT_EQ(lookup("c17", WALK_FOLLOW, &ino), 0);
}

TEST_F(walk, lock_free_mode_gives_way)
{
	unsigned long ino = 0;
	// Once cached, walks across mounts, dots and links never leave lock-free mode.
	static int blocking_calls;
	const char *const names[] = {"dir/sub", "/mnt/inner/../../dir", "abs/sub/..", "n1/file", "../dir"};
	for (const char *name : names)
		ASSERT_EQ(lookup(name, WALK_FOLLOW), 0) << name;
	blocking_calls = 0;
	ktest_fs.permission = [](struct mnt_idmap *idmap, struct inode *inode, int mask) {
		if (!(mask & PERM_NOT_BLOCK))
			blocking_calls++;
		return generic_permission(idmap, inode, mask);
	};
	for (const char *name : names) {
		EXPECT_EQ(lookup(name, WALK_FOLLOW), 0) << name;
		EXPECT_EQ(blocking_calls, 0) << name;
	}
	ktest_fs.permission = nullptr;

	// A revalidation that cannot answer without references: same attempt, in reference mode.
	static struct dentry *sub;
	static int rcu_calls, ref_calls;
	sub = cached("/dir/sub");
	rcu_calls = ref_calls = 0;
	ktest_fs.revalidate = [](struct dentry *d, unsigned int flags) {
		if (d == sub)
			(flags & WALK_RCU) ? rcu_calls++ : ref_calls++;
		return (d == sub && (flags & WALK_RCU)) ? -ECHILD : 1;
	};
	EXPECT_EQ(lookup("dir/sub", 0, &ino), 0);
	EXPECT_EQ(ino, 4u);
	EXPECT_EQ(rcu_calls, 1);
	EXPECT_EQ(ref_calls, 1);
	ktest_fs.revalidate = nullptr;

	// A directory renamed between two steps: the walk starts again with references.
	static struct dentry *dir;
	static int blocking;
	dir = cached("/dir");
	blocking = 0;
	ktest_fs.permission = [](struct mnt_idmap *idmap, struct inode *inode, int mask) {
		if (mask & PERM_NOT_BLOCK) {
			if (inode == dir->d_inode)
				write_seqcount_invalidate(&dir->d_seq);
		} else {
			blocking++;
		}
		return generic_permission(idmap, inode, mask);
	};
	EXPECT_EQ(lookup("dir/sub", 0, &ino), 0);
	EXPECT_EQ(ino, 4u);
	EXPECT_EQ(blocking, 2) << "the root and dir, searched again in reference mode";
	ktest_fs.permission = nullptr;
}

TEST_F(walk, stale_handles_get_one_revalidating_retry)
{
	static struct dentry *file;
	static int reval;
	static bool stale_once;
	file = cached("/dir/file");
	reval = 0;
	stale_once = false;
	ktest_fs.revalidate = [](struct dentry *d, unsigned int flags) {
		if (d != file)
			return 1;
		if (flags & WALK_RCU)
			return -ECHILD;
		if (flags & WALK_REVAL) {
			reval++;
			if (stale_once)
				return 1;
		}
		return -ESTALE;
	};
	EXPECT_EQ(lookup("dir/file", 0), -ESTALE);
	EXPECT_EQ(reval, 1);
	stale_once = true;
	unsigned long ino = 0;
	EXPECT_EQ(lookup("dir/file", 0, &ino), 0);
	EXPECT_EQ(ino, 3u);
	ktest_fs.revalidate = nullptr;
}

TEST_F(walk, scoped_walks_and_mount_crossing)
{
	unsigned long ino = 0;
	tree.set_pwd("/dir");
	EXPECT_EQ(lookup("toabs", WALK_FOLLOW, &ino), -ENOENT) << "/sub is not at the root";
	EXPECT_EQ(lookup("toabs", WALK_FOLLOW | WALK_IN_ROOT, &ino), 0) << "the start is the root";
	EXPECT_EQ(ino, 4u);
	EXPECT_EQ(lookup("/sub", WALK_IN_ROOT, &ino), 0);
	EXPECT_EQ(ino, 4u);
	EXPECT_EQ(lookup("..", WALK_IN_ROOT, &ino), 0) << ".. stays at the scoped root";
	EXPECT_EQ(ino, 2u);
	EXPECT_EQ(lookup("toabs", WALK_FOLLOW | WALK_BENEATH), -EXDEV);
	EXPECT_EQ(lookup("..", WALK_BENEATH), -EXDEV);
	EXPECT_EQ(lookup("sub/..", WALK_BENEATH, &ino), 0);
	EXPECT_EQ(ino, 2u);

	tree.set_pwd("/");
	EXPECT_EQ(lookup("mnt/inner", WALK_NO_XDEV), -EXDEV);
	EXPECT_EQ(lookup("/mnt/inner/..", WALK_NO_XDEV), -EXDEV);
	EXPECT_EQ(lookup("/dir/file", WALK_NO_XDEV, &ino), 0) << "an absolute name from the root mount";
	EXPECT_EQ(ino, 3u);
	EXPECT_EQ(lookup("/mnt", WALK_NO_XDEV), -EXDEV);

	// WALK_DOWN starts on top of what is mounted at the start.
	struct path on_a = tree.mnt_point;
	set_fs_pwd(current->fs, &on_a);
	struct vfsmount *mnt = nullptr;
	EXPECT_EQ(lookup("inner", WALK_DOWN, &ino, &mnt), 0);
	EXPECT_EQ(mnt, tree.b);
	EXPECT_EQ(lookup("inner", 0), -ENOENT) << "without it, a's own mnt directory";
}

TEST_F(walk, automount_points)
{
	static struct vfsmount *b;
	b = tree.b;
	ktest_mount_detach(b);
	tree.b_attached = false;
	ktest_fs.automount = [](struct path *path) -> struct vfsmount * {
		// The file system mounts it itself and hands back nothing.
		ktest_mount_attach(b, path->mnt, path->dentry);
		return nullptr;
	};
	unsigned long ino = 0;
	struct vfsmount *mnt = nullptr;
	EXPECT_EQ(lookup("autod", 0, &ino, &mnt), 0) << "a plain stat";
	EXPECT_EQ(ktest_fs.d_automount, 0);
	EXPECT_EQ(mnt, tree.a);
	EXPECT_EQ(lookup("autod/inner", 0, &ino, &mnt), 0) << "going through mounts";
	EXPECT_EQ(ktest_fs.d_automount, 1);
	EXPECT_EQ(mnt, tree.b);
	EXPECT_EQ(lookup("autod/", 0, &ino, &mnt), 0) << "now a mount: crossed";
	EXPECT_EQ(ktest_fs.d_automount, 1);
	EXPECT_EQ(mnt, tree.b);
	ktest_mount_detach(b);
}

TEST_F(walk, cached_only_walks)
{
	int lookups = ktest_fs.lookup;
	EXPECT_EQ(lookup("dir/sub", WALK_CACHED), -EAGAIN) << "not in the cache yet";
	EXPECT_EQ(ktest_fs.lookup, lookups) << "the file system was not asked";
	ASSERT_EQ(lookup("dir/sub", 0), 0);
	unsigned long ino = 0;
	EXPECT_EQ(lookup("dir/sub", WALK_CACHED, &ino), 0);
	EXPECT_EQ(ino, 4u);
}

TEST_F(walk, protected_symlinks)
{
	struct dentry *tmp = cached("/tmp");
	struct dentry *lnk = cached("/tmp/lnk");
	tmp->d_inode->i_owner_uid = 3000;
	lnk->d_inode->i_owner_uid = 1000;
	sysctl_protected_symlinks = 1;
	{
		as_user u(2000, 2000, 0);
		EXPECT_EQ(lookup("/tmp/lnk", WALK_FOLLOW), -EACCES) << "another's link in a 01777 directory";
		unsigned long ino = 0;
		EXPECT_EQ(lookup("/tmp/lnk/file", 0, &ino), 0) << "followed in the middle of a name";
		EXPECT_EQ(ino, 3u);
		EXPECT_EQ(lookup("/tmp/lnk", 0), 0) << "not followed";
	}
	{
		as_user u(1000, 2000, 0);
		EXPECT_EQ(lookup("/tmp/lnk", WALK_FOLLOW), 0) << "the link's owner";
	}
	sysctl_protected_symlinks = 0;
	{
		as_user u(2000, 2000, 0);
		EXPECT_EQ(lookup("/tmp/lnk", WALK_FOLLOW), 0) << "switched off";
		tree.a->mnt_root->d_inode->i_mode = S_IFDIR | 0700;
		EXPECT_EQ(lookup("/dir", 0), -EACCES) << "search permission on the root";
		tree.a->mnt_root->d_inode->i_mode = S_IFDIR | 0755;
	}
}

/* ---- One-name lookups and mount stepping ---- */

TEST_F(walk, one_name_lookups)
{
	ktest_expect_warning("fs/namei.cpp:");
	struct dentry *root = tree.a->mnt_root;
	inode_lock(root->d_inode);
	for (const char *bad : {".", "..", "", "a/b"})
		EXPECT_EQ(PTR_ERR(lookup_one_len(bad, root, (int)strlen(bad))), -EACCES) << bad;
	EXPECT_EQ(PTR_ERR(lookup_one_len("a\0b", root, 3)), -EACCES);
	EXPECT_EQ(try_lookup_one_len("dev", root, 3), nullptr) << "not cached: the file system is not asked";
	struct dentry *d = lookup_one_len("dev", root, 3);
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_EQ(d->d_inode->i_number, 40u);
	struct dentry *again = try_lookup_one_len("dev", root, 3);
	EXPECT_EQ(again, d);
	dput(again);
	dput(d);
	inode_unlock(root->d_inode);

	unsigned int warnings = ktest_warning_count();
	d = lookup_one_len("dir", root, 3);
	ASSERT_FALSE(IS_ERR(d));
	dput(d);
	d = lookup_one_len("dir", root, 3);
	dput(d);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "the missing lock, said once";

	EXPECT_EQ(PTR_ERR(lookup_positive_unlocked("missing", root, 7)), -ENOENT);
	struct qstr q = qstr_init("missing", 7);
	q.hash = full_name_hash(root, "missing", 7);
	struct dentry *neg = d_lookup(root, &q);
	ASSERT_NE(neg, nullptr) << "the negative dentry stays cached";
	EXPECT_EQ(d_count(neg), 1) << "but with no reference left over";
	dput(neg);
	d = lookup_one_len_unlocked("file", root, 4);
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_EQ(d->d_inode->i_number, 5u);
	dput(d);

	inode_lock(root->d_inode);
	struct qstr name = qstr_init("newname", 7);
	name.hash = full_name_hash(root, "newname", 7);
	d = lookup_one_qstr_excl(&name, root, WALK_CREATE);
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_TRUE(d_is_negative(d));
	dput(d);
	inode_unlock(root->d_inode);
}

TEST_F(walk, mount_stepping)
{
	struct mount *top = current->nsproxy->mnt_ns->root;
	struct path p = {&top->mnt, top->mnt.mnt_root};
	path_get(&p);
	EXPECT_EQ(follow_up(&p), 0) << "the namespace's root mount";
	EXPECT_EQ(p.mnt, &top->mnt);
	EXPECT_EQ(p.dentry, top->mnt.mnt_root);
	path_put(&p);

	p = tree.walk("/mnt");
	EXPECT_EQ(p.mnt, tree.b);
	EXPECT_EQ(follow_up(&p), 1);
	EXPECT_EQ(p.mnt, tree.a);
	EXPECT_EQ(p.dentry, tree.mnt_point.dentry);
	EXPECT_EQ(follow_down_one(&p), 1);
	EXPECT_EQ(p.mnt, tree.b);
	EXPECT_EQ(follow_down_one(&p), 0);
	EXPECT_EQ(follow_up(&p), 1);
	EXPECT_EQ(follow_down(&p, 0), 0);
	EXPECT_EQ(p.mnt, tree.b);
	path_put(&p);

	// Beside a "pts" directory nothing is mounted on.
	p = tree.walk("/dev/pts");
	path_put(&p);
	p = tree.walk("/dev/ptmx");
	EXPECT_EQ(path_pts(&p), 0);
	EXPECT_EQ(p.dentry->d_inode->i_number, 41u);
	EXPECT_EQ(p.mnt, tree.a);
	path_put(&p);
	p = tree.walk("/dir/file");
	EXPECT_EQ(path_pts(&p), -ENOENT);
	EXPECT_EQ(p.dentry->d_inode->i_number, 2u) << "left on the parent";
	path_put(&p);
}
