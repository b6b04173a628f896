// Devpts: mount options and their display, the ptmx node and remount,
// per-instance index spaces, the system-wide limit with its reserve,
// slave nodes, and finding the instance from an opened ptmx file (a bind
// of /dev/ptmx included). The pseudo-terminal driver is played by the
// tests with a record of their own as the slaves' private data.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include <zelvo/devpts_fs.h>
#include <zelvo/ramfs.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/sysctl.h>
#include <zelvo/kdev_t.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include "../../fs/mount.h"

namespace {

// What the terminal layer would hang on a slave node.
struct fake_tty {
	int index;
};

// Successful mounts go into one list and are put at teardown, so a test may stop at a failed
// ASSERT without cleaning up its own mounts.
struct devpts : ::testing::Test {
	std::vector<struct vfsmount *> mounts;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ASSERT_EQ(devpts_type_init(), 0);
		// -EBUSY counts as success because register_filesystem gives it for a name that is already
		// registered, as it is when another suite in the same process got there first.
		int err = register_filesystem(&ramfs_fs_type);
		ASSERT_TRUE(err == 0 || err == -EBUSY) << err;
	}
	void TearDown() override
	{
		for (auto *m : mounts)
			mntput(m);
		ktest_vfs_settle();
	}
	// Gives back the mount or an error pointer. Only a real mount is recorded, since TearDown
	// calls mntput on whatever is in the list.
	struct vfsmount *mount(const std::string &opts, struct file_system_type *type = &devpts_fs_type)
	{
		// The options are copied because the mount call takes a writable buffer and opts is const.
		// Empty options are passed as a null pointer, not as an empty string.
		std::string data = opts;
		struct vfsmount *mnt = vfs_kern_mount(type, 0, type->name, opts.empty() ? nullptr : data.data());
		if (!IS_ERR(mnt))
			mounts.push_back(mnt);
		return mnt;
	}
	// For tests that need the mount to work: a failure is recorded and null comes back. EXPECT is
	// used because the ASSERT macros can't be used in a function that returns a value.
	struct vfsmount *must_mount(const std::string &opts = "", struct file_system_type *type = &devpts_fs_type)
	{
		struct vfsmount *mnt = mount(opts, type);
		EXPECT_FALSE(IS_ERR(mnt)) << PTR_ERR(mnt);
		return IS_ERR(mnt) ? nullptr : mnt;
	}
	// A mount made by a task outside the initial mount namespace (no reserve).
	struct vfsmount *must_mount_elsewhere(const std::string &opts = "")
	{
		static struct mnt_namespace other;
		// The copy keeps the task's other namespaces and differs in mnt_ns alone. It lives on this
		// stack frame, so current->nsproxy must point back at the saved one before the return.
		struct nsproxy *saved = current->nsproxy, proxy = *saved;
		proxy.mnt_ns = &other;
		current->nsproxy = &proxy;
		struct vfsmount *mnt = must_mount(opts);
		current->nsproxy = saved;
		return mnt;
	}
	// Meaningful for devpts mounts only; s_fs_info of another file system, such as the ramfs
	// mounts here, is not a pts_fs_info.
	static struct pts_fs_info *fsi(struct vfsmount *mnt) { return (struct pts_fs_info *)mnt->mnt_sb->s_fs_info; }
	static struct inode *ptmx(struct vfsmount *mnt) { return fsi(mnt)->ptmx_dentry->d_inode; }
	static std::string shown(struct vfsmount *mnt)
	{
		static char buf[256];
		// The initializer leaves count at zero, and show_options advances it. The string is built
		// from count, so no terminating NUL is needed, and it is a copy that survives the next use
		// of the static buffer.
		struct seq_file m = {.buf = buf, .size = sizeof(buf)};
		EXPECT_EQ(mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root), 0);
		return std::string(buf, m.count);
	}
	// Takes the context route of a remount: parse the string into a reconfigure context, then
	// apply it. A parse error skips the apply step, and the context is put on both paths.
	static int remount(struct vfsmount *mnt, const char *opts)
	{
		struct super_block *sb = mnt->mnt_sb;
		struct fs_context *fc = fs_context_for_reconfigure(mnt->mnt_root, 0, 0);
		if (IS_ERR(fc))
			return (int)PTR_ERR(fc);
		std::string data = opts;
		int err = parse_monolithic_mount_data(fc, data.data());
		if (!err) {
			// reconfigure_super expects s_umount to be held for writing by its caller.
			down_write(&sb->s_umount);
			err = reconfigure_super(fc);
			up_write(&sb->s_umount);
		}
		put_fs_context(fc);
		return err;
	}
	// The slave of index as the terminal layer makes it: the index and its node.
	static struct dentry *new_pty(struct pts_fs_info *fsi, fake_tty *tty)
	{
		tty->index = devpts_new_index(fsi);
		EXPECT_GE(tty->index, 0);
		if (tty->index < 0)
			return nullptr;
		struct dentry *d = devpts_pty_new(fsi, tty->index, tty);
		EXPECT_FALSE(IS_ERR(d));
		return IS_ERR(d) ? nullptr : d;
	}
	static void kill_pty(struct pts_fs_info *fsi, struct dentry *d, fake_tty *tty)
	{
		// The node goes before its index. In the other order the number could be handed out again
		// while a node of that name still stood in the directory.
		devpts_pty_kill(d);
		devpts_kill_index(fsi, tty->index);
	}
	// Looks name up from the root of mnt as a path walk would: 0 or the error.
	static int lookup(struct vfsmount *mnt, const char *name)
	{
		struct path p;
		int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &p);
		if (!err)
			path_put(&p);
		return err;
	}
	// The kernel/pty entry of that name.
	static const struct ctl_table *pty_entry(const char *name)
	{
		struct ctl_table_header *head;
		list_for_each_entry(head, &sysctl_table_root.default_set.headers, set_link) {
			if (strcmp(head->path, "kernel/pty"))
				continue;
			for (int i = 0; i < head->ctl_table_size; i++)
				if (!strcmp(head->ctl_table[i].procname, name))
					return &head->ctl_table[i];
		}
		ADD_FAILURE() << name;
		return nullptr;
	}
	// The handler sets len to the bytes it produced, so the result keeps the trailing newline, as
	// in "4096\n". A missing entry or a handler error reads as "?", which matches no expected
	// value.
	static std::string pty_read(const char *name)
	{
		const struct ctl_table *t = pty_entry(name);
		char buf[32];
		size_t len = sizeof(buf);
		loff_t pos = 0;
		if (!t || t->proc_handler(t, 0, buf, &len, &pos))
			return "?";
		return std::string(buf, len);
	}
	static int pty_write(const char *name, const char *value)
	{
		const struct ctl_table *t = pty_entry(name);
		std::string text = value;
		size_t len = text.size();
		loff_t pos = 0;
		return t ? t->proc_handler(t, 1, text.data(), &len, &pos) : -ENOENT;
	}
	// An opened file on the path, as far as the instance lookups read one.
	static struct file opened(struct vfsmount *mnt, struct dentry *d)
	{
		struct file f;
		memset(&f, 0, sizeof(f));
		f.f_path.mnt = mnt;
		f.f_path.dentry = d;
		return f;
	}
};

} // namespace

TEST_F(devpts, mount_options_and_their_display)
{
	// Each row is mounted on its own. A repeated option takes its last value, modes are octal and
	// cut to the permission bits (017777 shows as 7777), and max is shown only when it differs
	// from its default of 1048576. An error row with a null logged text must fail without the
	// "bogus options" message.
	struct {
		const char *opts;
		int error;
		const char *show;
		const char *logged;
	} cases[] = {
		{"", 0, ",mode=600,ptmxmode=000", nullptr},
		{"newinstance", 0, ",mode=600,ptmxmode=000", nullptr},
		{",,mode=0620,,gid=5,", 0, ",gid=5,mode=620,ptmxmode=000", nullptr},
		{"uid=1000,ptmxmode=0666,max=10", 0, ",uid=1000,mode=600,ptmxmode=666,max=10", nullptr},
		{"mode=0777,mode=0640", 0, ",mode=640,ptmxmode=000", nullptr},
		{"mode=017777", 0, ",mode=7777,ptmxmode=000", nullptr},
		{"max=1048576", 0, ",mode=600,ptmxmode=000", nullptr},
		{"max=0", 0, ",mode=600,ptmxmode=000,max=0", nullptr},
		{"max=1048577", -EINVAL, nullptr, nullptr},
		{"max=-1", -EINVAL, nullptr, nullptr},
		{"uid=99999999999", -EINVAL, nullptr, nullptr},
		{"gid=-5", -EINVAL, nullptr, "devpts: called with bogus options"},
		{"mode=9", -EINVAL, nullptr, "devpts: called with bogus options"},
		{"mode=0600,size=10", -EINVAL, nullptr, "devpts: called with bogus options"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.opts);
		// A capture per row, started before the mount, keeps a message from an earlier row from
		// satisfying this one.
		KlogCapture log;
		struct vfsmount *mnt = mount(c.opts);
		if (c.error) {
			EXPECT_EQ(PTR_ERR(mnt), c.error);
			if (c.logged)
				EXPECT_TRUE(log.contains(c.logged)) << log.joined();
			else
				EXPECT_FALSE(log.contains("bogus")) << log.joined();
			continue;
		}
		ASSERT_FALSE(IS_ERR(mnt)) << PTR_ERR(mnt);
		EXPECT_EQ(shown(mnt), c.show);
	}
}

TEST_F(devpts, instance_root_and_ptmx_node)
{
	struct vfsmount *mnt = must_mount("ptmxmode=0666");
	struct super_block *sb = mnt->mnt_sb;
	EXPECT_EQ(sb->s_magic, 0x1cd1u);
	EXPECT_EQ(sb->s_blocksize, 1024u);
	EXPECT_EQ(sb->s_iflags & SB_I_NODEV, 0u) << "device nodes work on the instance";
	struct inode *root = mnt->mnt_root->d_inode;
	// Inode numbers are fixed by role: 1 is the root, 2 is ptmx, and a slave gets its index plus
	// 3, which the later tests rely on.
	EXPECT_EQ(root->i_number, 1u);
	EXPECT_EQ(root->i_mode, S_IFDIR | 0755);
	EXPECT_EQ(root->i_nlink, 2u);

	struct inode *p = ptmx(mnt);
	EXPECT_STREQ((const char *)fsi(mnt)->ptmx_dentry->d_name.name, "ptmx");
	EXPECT_EQ(p->i_number, 2u);
	EXPECT_EQ(p->i_mode, S_IFCHR | 0666);
	EXPECT_EQ(p->i_devno, MKDEV(5, 2));
	EXPECT_EQ(p->i_owner_uid, current_fsuid());
	EXPECT_EQ(lookup(mnt, "ptmx"), 0);
	EXPECT_EQ(fsi(mnt)->sb, sb);
	EXPECT_TRUE(fsi(mnt)->mount_opts.reserve) << "mounted from the initial mount namespace";
}

TEST_F(devpts, remount_resets_the_options_and_updates_ptmx_at_once)
{
	// Mounted from the other namespace so that reserve starts out false. The remounts below run
	// with the task's own namespaces back in place, so they would show it if a remount worked the
	// right out anew.
	struct vfsmount *mnt = must_mount_elsewhere("mode=0620,gid=5");
	EXPECT_FALSE(fsi(mnt)->mount_opts.reserve);
	EXPECT_EQ(ptmx(mnt)->i_mode, S_IFCHR | 0000);

	EXPECT_EQ(remount(mnt, "ptmxmode=0666"), 0);
	EXPECT_EQ(ptmx(mnt)->i_mode, S_IFCHR | 0666);
	EXPECT_EQ(shown(mnt), ",mode=600,ptmxmode=666") << "options not restated return to their defaults";
	EXPECT_FALSE(fsi(mnt)->mount_opts.reserve) << "a remount keeps the reserve right";

	// A failed remount has already reset the options, and the node follows.
	EXPECT_EQ(remount(mnt, "ptmxmode=0644,bogus"), -EINVAL);
	// Options take effect from left to right: 0644 was already stored when "bogus" was refused, so
	// the node has moved on from 0666 although the remount returned an error.
	EXPECT_EQ(ptmx(mnt)->i_mode, S_IFCHR | 0644);
}

TEST_F(devpts, slave_nodes_are_named_numbered_and_owned_by_the_options)
{
	struct cred *cred = prepare_creds();
	ASSERT_NE(cred, nullptr);
	// These ids differ from the values in the options, so the table can tell an owner taken from
	// the opener's credentials from one set by uid= or gid=. The uid=0 row checks that a given
	// zero is not mistaken for an option left out.
	cred->fsuid = 1234;
	cred->fsgid = 77;
	const struct cred *old = override_creds(cred);

	struct {
		const char *opts;
		umode_t mode;
		kuid_t uid;
		kgid_t gid;
	} cases[] = {
		{"", 0600, 1234, 77},
		{"mode=0620,gid=5", 0620, 1234, 5},
		{"uid=0,mode=0666", 0666, 0, 77},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.opts);
		// A new mount per row starts a new index space, which is why index 0, the name "0" and
		// inode 3 are expected in all of them.
		struct vfsmount *mnt = must_mount(c.opts);
		fake_tty tty;
		struct dentry *d = new_pty(fsi(mnt), &tty);
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(tty.index, 0);
		EXPECT_STREQ((const char *)d->d_name.name, "0");
		EXPECT_EQ(d->d_parent, mnt->mnt_root);
		struct inode *inode = d->d_inode;
		EXPECT_EQ(inode->i_number, 3u);
		EXPECT_EQ(inode->i_mode, S_IFCHR | c.mode);
		// The slave's minor number is its index, under major 136.
		EXPECT_EQ(inode->i_devno, MKDEV(136, 0));
		EXPECT_EQ(inode->i_owner_uid, c.uid);
		EXPECT_EQ(inode->i_owner_gid, c.gid);
		EXPECT_EQ(devpts_get_priv(d), &tty);
		EXPECT_EQ(lookup(mnt, "0"), 0);
		kill_pty(fsi(mnt), d, &tty);
		EXPECT_EQ(lookup(mnt, "0"), -ENOENT);
	}
	// The old credentials must be back in place before the reference to the prepared ones is
	// dropped.
	revert_creds(old);
	put_cred(cred);

	// Private data is only ever read back from devpts nodes.
	struct vfsmount *other = must_mount("", &ramfs_fs_type);
	// A non-null marker is planted so that the null result must come from the check of the file
	// system, not from an empty field. It is cleared again before the dentry is torn down, as it
	// points at nothing.
	other->mnt_root->d_fsdata = (void *)0x1;
	EXPECT_EQ(devpts_get_priv(other->mnt_root), nullptr);
	other->mnt_root->d_fsdata = nullptr;
}

TEST_F(devpts, each_instance_has_its_own_indexes_and_max)
{
	struct vfsmount *a = must_mount(), *b = must_mount("max=2"), *none = must_mount("max=0");
	EXPECT_NE(a->mnt_sb, b->mnt_sb) << "every mount is a new instance";

	fake_tty ta[2], tb[2];
	struct dentry *da[2], *db[2];
	// Allocating in turns shows that the two spaces don't affect each other: both instances give 0
	// and then 1.
	for (int i = 0; i < 2; i++) {
		da[i] = new_pty(fsi(a), &ta[i]);
		db[i] = new_pty(fsi(b), &tb[i]);
		EXPECT_EQ(ta[i].index, i);
		EXPECT_EQ(tb[i].index, i);
	}
	EXPECT_EQ(db[1]->d_inode->i_number, 4u);
	EXPECT_EQ(devpts_new_index(fsi(b)), -ENOSPC) << "indexes run 0 to max - 1";
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(devpts_new_index(fsi(none)), -ENOSPC);

	// A freed index is the lowest free one again.
	kill_pty(fsi(b), db[0], &tb[0]);
	// Index 1 is still in use here, so 0 must come from the gap. No node was made for it, and the
	// next line gives back just the index.
	EXPECT_EQ(devpts_new_index(fsi(b)), 0);
	devpts_kill_index(fsi(b), 0);
	kill_pty(fsi(b), db[1], &tb[1]);
	for (int i = 0; i < 2; i++)
		kill_pty(fsi(a), da[i], &ta[i]);
}

TEST_F(devpts, system_wide_limit_keeps_a_reserve_for_the_initial_namespace)
{
	// With the default limit of 4096 and reserve of 1024.
	struct vfsmount *guest = must_mount_elsewhere(), *host = must_mount();
	std::vector<int> guest_ids, host_ids;
	for (;;) {
		int idx = devpts_new_index(fsi(guest));
		if (idx < 0) {
			EXPECT_EQ(idx, -ENOSPC);
			break;
		}
		guest_ids.push_back(idx);
	}
	// A new index is granted while the count including it stays below the limit. For the guest
	// that is 4096 - 1024 = 3072, so the 3071st passes and the 3072nd is refused.
	EXPECT_EQ(guest_ids.size(), 3071u);
	EXPECT_EQ(devpts_new_index(fsi(guest)), -ENOSPC) << "a failure gives its count back";
	for (;;) {
		int idx = devpts_new_index(fsi(host));
		if (idx < 0) {
			EXPECT_EQ(idx, -ENOSPC);
			break;
		}
		host_ids.push_back(idx);
	}
	// The host is bound by the full 4096, which allows 4095 in all. The guest holds 3071, so 1024
	// remain, numbered 0 to 1023 in the host's own space. A count lost to the guest's refusals
	// would make this smaller.
	EXPECT_EQ(host_ids.size(), 4095u - 3071u);
	EXPECT_EQ(host_ids.back(), 1023);

	// The total falls from 4095 to 4094, still far above the guest's 3071, so the freed place can
	// go to the host alone.
	devpts_kill_index(fsi(guest), guest_ids.back());
	guest_ids.pop_back();
	EXPECT_EQ(devpts_new_index(fsi(guest)), -ENOSPC) << "the guest is still beyond its share";
	int idx = devpts_new_index(fsi(host));
	EXPECT_EQ(idx, 1024);
	host_ids.push_back(idx);
	// The count is shared by all instances, so indexes left behind here would shrink what later
	// tests can allocate.
	for (int i : guest_ids)
		devpts_kill_index(fsi(guest), i);
	for (int i : host_ids)
		devpts_kill_index(fsi(host), i);
	EXPECT_EQ(devpts_new_index(fsi(guest)), 0);
	devpts_kill_index(fsi(guest), 0);
}

TEST_F(devpts, kernel_pty_sysctls_bound_the_count)
{
	EXPECT_EQ(pty_entry("max")->mode, 0644);
	EXPECT_EQ(pty_entry("reserve")->mode, 0644);
	EXPECT_EQ(pty_entry("nr")->mode, 0444);
	EXPECT_EQ(pty_read("max"), "4096\n");
	EXPECT_EQ(pty_read("reserve"), "1024\n");
	EXPECT_EQ(pty_write("max", "-1"), -EINVAL);

	struct vfsmount *guest = must_mount_elsewhere();
	// With max 3 and no reserve the counts 1 and 2 are below the limit and the third request is
	// refused, so nr reads 2.
	ASSERT_EQ(pty_write("max", "3"), 0);
	ASSERT_EQ(pty_write("reserve", "0"), 0);
	EXPECT_EQ(devpts_new_index(fsi(guest)), 0);
	EXPECT_EQ(devpts_new_index(fsi(guest)), 1);
	EXPECT_EQ(pty_read("nr"), "2\n");
	EXPECT_EQ(devpts_new_index(fsi(guest)), -ENOSPC);
	// The guest's bound becomes 3 - 1 = 2. After one index is freed the count is 1, and a new one
	// would bring it to 2, which is no longer below the bound.
	ASSERT_EQ(pty_write("reserve", "1"), 0);
	devpts_kill_index(fsi(guest), 1);
	EXPECT_EQ(devpts_new_index(fsi(guest)), -ENOSPC) << "the reserve is not the guest's";
	devpts_kill_index(fsi(guest), 0);
	EXPECT_EQ(pty_read("nr"), "0\n");
	// Both values are global, and the system-wide limit test depends on 4096 and 1024, so they are
	// put back.
	EXPECT_EQ(pty_write("max", "4096"), 0);
	EXPECT_EQ(pty_write("reserve", "1024"), 0);
}

TEST_F(devpts, instance_found_from_an_opened_ptmx)
{
	struct vfsmount *pts = must_mount(), *other = must_mount();
	struct pts_fs_info *info = fsi(pts);

	// /dev/pts/ptmx itself.
	struct file f = opened(pts, info->ptmx_dentry);
	// A successful acquire holds an active reference on the superblock, which keeps the instance
	// alive until devpts_release. The count is compared with its starting value because the mount
	// holds references of its own.
	int active = atomic_read(&pts->mnt_sb->s_active);
	EXPECT_EQ(devpts_acquire(&f), info);
	EXPECT_EQ(atomic_read(&pts->mnt_sb->s_active), active + 1);
	devpts_release(info);
	EXPECT_EQ(atomic_read(&pts->mnt_sb->s_active), active);
	// devpts_mntget returns a mount with a reference for the caller, hence the mntput. It also
	// checks that the mount found belongs to the given instance, and fails with -ENODEV for the
	// other one.
	struct vfsmount *m = devpts_mntget(&f, info);
	EXPECT_EQ(m, pts);
	if (!IS_ERR(m))
		mntput(m);
	EXPECT_EQ(PTR_ERR(devpts_mntget(&f, fsi(other))), -ENODEV);

	// /dev/ptmx beside /dev/pts on a ramfs /dev, a device node first and
	// then a bind of pts/ptmx over it.
	struct vfsmount *dev = must_mount("", &ramfs_fs_type);
	struct dentry *dev_root = dev->mnt_root, *node, *dir;
	// lookup_one_len and the mknod or mkdir that follows need the parent directory's inode lock.
	inode_lock(dev_root->d_inode);
	node = lookup_one_len("ptmx", dev_root, 4);
	EXPECT_EQ(vfs_mknod(&nop_mnt_idmap, dev_root->d_inode, node, S_IFCHR | 0666, MKDEV(5, 2)), 0);
	inode_unlock(dev_root->d_inode);

	struct file outside = opened(dev, node);
	EXPECT_EQ(PTR_ERR(devpts_acquire(&outside)), -ENODEV) << "no pts directory";
	inode_lock(dev_root->d_inode);
	dir = lookup_one_len("pts", dev_root, 3);
	EXPECT_EQ(vfs_mkdir(&nop_mnt_idmap, dev_root->d_inode, dir, 0755), 0);
	inode_unlock(dev_root->d_inode);
	EXPECT_EQ(PTR_ERR(devpts_acquire(&outside)), -ENODEV) << "nothing mounted on pts";
	EXPECT_EQ(PTR_ERR(devpts_mntget(&outside, info)), -ENODEV);

	ktest_mount_attach(pts, dev, dir);
	// The file itself lies on ramfs, so the instance is found through the "pts" entry beside it
	// and the mount that now covers that directory.
	EXPECT_EQ(devpts_acquire(&outside), info);
	devpts_release(info);
	m = devpts_mntget(&outside, info);
	EXPECT_EQ(m, pts);
	if (!IS_ERR(m))
		mntput(m);

	struct vfsmount *bind = ktest_mount_new(pts->mnt_sb, 0);
	// Turns the new mount into a bind of a single file: the reference to the old root is given
	// back and one on the ptmx dentry takes its place, to be released with the mount.
	dput(bind->mnt_root);
	bind->mnt_root = dget(info->ptmx_dentry);
	ktest_mount_attach(bind, dev, node);
	struct file bound = opened(bind, info->ptmx_dentry);
	EXPECT_EQ(devpts_acquire(&bound), info);
	devpts_release(info);
	m = devpts_mntget(&bound, info);
	EXPECT_EQ(m, pts) << "from the bound file up to /dev, then into pts";
	if (!IS_ERR(m))
		mntput(m);
	EXPECT_EQ(PTR_ERR(devpts_mntget(&bound, fsi(other))), -ENODEV);

	// The bind is not in the fixture's list, so it is freed by hand. The pts mount is only
	// detached, as TearDown puts it. The two dput calls return the references from lookup_one_len.
	ktest_mount_detach(bind);
	ktest_mount_free(bind);
	ktest_mount_detach(pts);
	dput(dir);
	dput(node);
}
