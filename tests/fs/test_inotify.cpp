// inotify descriptors through their system calls: the records read
// returns (padded names, short buffers, merging, the overflow record),
// adding and replacing watches and their errors, one-shot watches, the
// end of a watch on a deleted file, FIONREAD and the fdinfo lines.
#include <sstream>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/fsnotify.h>
#include <zelvo/inotify.h>
#include <zelvo/user_namespace.h>
#include <zelvo/namei.h>
#include <zelvo/fs_struct.h>
#include <zelvo/seq_file.h>
#include <zelvo/syscalls.h>
#include <uapi/ioctls.h>
#include <arch/ptrace.h>
#include "support/kfiles.h"
#include "support/ksyscall.h"

namespace {

// One event as read() delivers it: four 32-bit fields, 16 bytes together, then len bytes of name.
// name is kept without its padding while len still includes it, so a comparison checks both.
struct record {
	int wd;
	u32 mask, cookie, len;
	std::string name;
	bool operator==(const record &) const = default;
};

// The helpers all work on the descriptor in, so a test that swaps another one into it redirects
// them. It is nonblocking, so reading an empty queue fails instead of sleeping. User memory is
// shared by offset: read() fills it from 0, names go to 0x800 and FIONREAD results to 0x900.
struct inotify_test : files_test {
	int in = -1;

	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		static bool done;
		// The function may be called again in the same process, but the two setup calls must run
		// only once.
		if (!done) {
			done = true;
			EXPECT_EQ(fsnotify_init(), 0);
			EXPECT_EQ(inotify_user_setup(), 0);
		}
	}
	void SetUp() override
	{
		files_test::SetUp();
		in = (int)ksyscall(sys_inotify_init1, IN_NONBLOCK);
		ASSERT_GE(in, 0);
		// The root of the test instance, where make() puts files.
		root_name = "/";
	}
	std::string root_name;
	// Watches dentry d (by walking from its own mount's root).
	long add(struct dentry *d, u32 mask, int fd = -2)
	{
		struct path p = {mnt, d};
		// The call walks from the working directory: stand in d's directory.
		struct path saved = current->fs->pwd;
		// The saved directory needs a reference of its own, because the working directory points
		// elsewhere until it is restored. path_put() gives that reference back.
		path_get(&saved);
		struct path parent = {mnt, d->d_parent};
		set_fs_pwd(current->fs, &parent);
		// The root is its own parent and cannot be reached by name from there, so it is watched as
		// ".".
		std::string name = d == sb->s_root ? "." : std::string((const char *)d->d_name.name);
		put_user_bytes(0x800, name + '\0');
		// -2 stands for the fixture's own descriptor; any other value, such as the closed 99,
		// reaches the call unchanged.
		long ret = ksyscall(sys_inotify_add_watch, (unsigned long)(fd == -2 ? in : fd), HOST_USER_START + 0x800,
				    mask);
		set_fs_pwd(current->fs, &saved);
		path_put(&saved);
		(void)p;
		return ret;
	}
	long rm(int wd) { return ksyscall(sys_inotify_rm_watch, (unsigned long)in, (unsigned long)wd); }
	// One read of count bytes: the records, or the error in *res.
	std::vector<record> read(size_t count = 4096, long *res = nullptr)
	{
		long n = ksyscall(sys_read, (unsigned long)in, HOST_USER_START, count);
		if (res)
			*res = n;
		std::vector<record> out;
		if (n <= 0)
			return out;
		std::string b = get_user_bytes(0, (size_t)n);
		// Each step needs a full 16-byte header and then skips the name by its padded length:
		// "abcde" with len 16 advances by 32.
		for (size_t off = 0; off + 16 <= b.size();) {
			record r;
			memcpy(&r.wd, &b[off], 4);
			memcpy(&r.mask, &b[off + 4], 4);
			memcpy(&r.cookie, &b[off + 8], 4);
			memcpy(&r.len, &b[off + 12], 4);
			std::string raw = b.substr(off + 16, r.len);
			r.name = raw.substr(0, raw.find('\0'));
			// Past the end of the name only NUL bytes may follow, so nothing else leaks into the
			// padding.
			EXPECT_EQ(raw.find_first_not_of('\0', r.name.size()), std::string::npos) << "NUL padding";
			out.push_back(r);
			off += 16 + r.len;
		}
		return out;
	}
	// A child of the root made as a create would make it.
	struct dentry *create(const char *name)
	{
		struct dentry *d = make(name);
		fsnotify_create(sb->s_root->d_inode, d);
		return d;
	}
	std::string fdinfo() { return fdinfo_text(in); }
};

} // namespace

TEST_F(inotify_test, child_events_carry_padded_names_and_short_buffers_are_refused)
{
	long wd = add(sb->s_root, IN_CREATE);
	ASSERT_EQ(wd, 1);
	// A name is padded with its NUL to a multiple of 16: 5 + 1 and 15 + 1 bytes both give 16,
	// while 16 + 1 gives 32.
	create("abcde");
	create("exactly15_chars");
	create("sixteen_chars_16");
	long res;
	// The refused read must leave the record queued, since the next read still expects it.
	EXPECT_TRUE(read(15, &res).empty());
	EXPECT_EQ(res, -EINVAL) << "the first record does not fit";
	// Each of the first two records takes 16 + 16 = 32 bytes. In 48 bytes only one fits whole, and
	// the second stays queued rather than being cut.
	auto one = read(32 + 16, &res);
	ASSERT_EQ(one.size(), 1u) << "one and a half records";
	EXPECT_EQ(one[0], (record{1, IN_CREATE, 0, 16, "abcde"}));
	EXPECT_EQ(read(), (std::vector<record>{{1, IN_CREATE, 0, 16, "exactly15_chars"},
					      {1, IN_CREATE, 0, 32, "sixteen_chars_16"}}));
	read(4096, &res);
	EXPECT_EQ(res, -EAGAIN);
}

TEST_F(inotify_test, identical_consecutive_events_merge_and_separated_ones_do_not)
{
	struct dentry *d = make("f");
	ASSERT_EQ(add(d, IN_MODIFY | IN_ATTRIB), 1);
	// An event merges only with the last one queued. The second FS_MODIFY vanishes into the first,
	// but the one after FS_ATTRIB is a record again, so four events give three records.
	fsnotify_dentry(d, FS_MODIFY);
	fsnotify_dentry(d, FS_MODIFY);
	fsnotify_dentry(d, FS_ATTRIB);
	fsnotify_dentry(d, FS_MODIFY);
	EXPECT_EQ(read(), (std::vector<record>{
				  {1, IN_MODIFY, 0, 0, ""}, {1, IN_ATTRIB, 0, 0, ""}, {1, IN_MODIFY, 0, 0, ""}}));

	// Names of one length: the same name merges, another one does not.
	ASSERT_EQ(add(sb->s_root, IN_CREATE), 2);
	struct dentry *a1 = create("a1");
	// create() has already sent this event once, so the repeat must merge. "b2" pads to the same
	// 16 bytes, so it is the name itself that keeps it apart.
	fsnotify_create(sb->s_root->d_inode, a1);
	create("b2");
	EXPECT_EQ(read(), (std::vector<record>{{2, IN_CREATE, 0, 16, "a1"}, {2, IN_CREATE, 0, 16, "b2"}}));
}

TEST_F(inotify_test, adding_again_keeps_the_descriptor_and_replaces_or_adds_to_the_mask)
{
	struct dentry *d = make("f");
	ASSERT_EQ(add(d, IN_OPEN), 1);
	// The same inode in the same instance has one watch, so the number stays 1 and the new mask
	// takes the place of the old. FS_UNMOUNT is in the inode's mask without having been asked for.
	EXPECT_EQ(add(d, IN_ACCESS), 1);
	EXPECT_EQ(d->d_inode->i_fsnotify_mask, (u32)(FS_ACCESS | FS_UNMOUNT)) << "replaced";
	EXPECT_EQ(add(d, IN_MODIFY | IN_MASK_ADD), 1);
	EXPECT_EQ(d->d_inode->i_fsnotify_mask, (u32)(FS_ACCESS | FS_MODIFY | FS_UNMOUNT));
	// IN_MASK_CREATE refuses to touch an existing watch, while an inode without one gets the next
	// number, 2.
	EXPECT_EQ(add(d, IN_OPEN | IN_MASK_CREATE), -EEXIST);
	EXPECT_EQ(add(make("g"), IN_OPEN | IN_MASK_CREATE), 2);

	// In the fd column -2 selects the fixture's descriptor, and 0 is replaced in the loop by a
	// regular file's descriptor, whose number is not known beforehand.
	const struct {
		const char *what;
		u32 mask;
		int fd;
		long want;
	} bad[] = {
		{"no bit", 0, -2, -EINVAL},
		{"an unknown bit", IN_OPEN | 0x800000, -2, -EINVAL},
		{"add and create", IN_OPEN | IN_MASK_ADD | IN_MASK_CREATE, -2, -EINVAL},
		{"a closed descriptor", IN_OPEN, 99, -EBADF},
		{"not an inotify descriptor", IN_OPEN, 0, -EINVAL},
	};
	int plain = open_fd(make("plain"), O_RDONLY);
	for (auto &b : bad)
		EXPECT_EQ(add(d, b.mask, b.fd == 0 ? plain : b.fd), b.want) << b.what;
	EXPECT_EQ(ksyscall(sys_inotify_init1, 1), -EINVAL);
	EXPECT_EQ(rm(7), -EINVAL);
	EXPECT_EQ(ksyscall(sys_inotify_rm_watch, (unsigned long)plain, 1), -EINVAL);
}

TEST_F(inotify_test, a_oneshot_watch_fires_once_then_reports_ignored)
{
	struct dentry *d = make("f");
	ASSERT_EQ(add(d, IN_MODIFY | IN_ONESHOT), 1);
	std::ostringstream want;
	// The mask 80000002 is IN_ONESHOT, 0x80000000, together with IN_MODIFY, 2. The handle bytes
	// are left out of the expected text and only their length is checked.
	want << std::hex << "inotify wd:1 ino:" << d->d_inode->i_number << " sdev:" << (unsigned int)sb->s_dev
	     << " mask:80000002 ignored_mask:0 fhandle-bytes:8 fhandle-type:1 f_handle:";
	std::string line = fdinfo();
	EXPECT_EQ(line.rfind(want.str(), 0), 0u) << line;
	EXPECT_EQ(line.size(), want.str().size() + 16 + 1) << "eight handle bytes in hex and the newline";
	// The first event ends the watch and queues IN_IGNORED behind it; the second finds no watch
	// and adds nothing.
	fsnotify_dentry(d, FS_MODIFY);
	fsnotify_dentry(d, FS_MODIFY);
	EXPECT_EQ(read(), (std::vector<record>{{1, IN_MODIFY, 0, 0, ""}, {1, IN_IGNORED, 0, 0, ""}}));
	EXPECT_EQ(d->d_inode->i_fsnotify_marks, nullptr);
	EXPECT_EQ(rm(1), -EINVAL) << "the watch is gone";
}

TEST_F(inotify_test, a_deleted_file_reports_attrib_delete_self_and_ignored)
{
	struct dentry *dir = make("d", S_IFDIR | 0755);
	ktest_fs_add_entry(sb, dir->d_inode->i_number, "sub", next_ino++, S_IFDIR | 0755);
	struct dentry *d = make("f");
	ASSERT_EQ(add(d, IN_ALL_EVENTS), 1);
	ASSERT_EQ(add(sb->s_root, IN_DELETE), 2);
	struct inode *root = sb->s_root->d_inode;
	// vfs_unlink() expects its caller to hold the parent directory's lock.
	inode_lock(root);
	int err = vfs_unlink(&nop_mnt_idmap, root, d, nullptr);
	inode_unlock(root);
	ASSERT_EQ(err, 0);
	EXPECT_EQ(read(), (std::vector<record>{{1, IN_ATTRIB, 0, 0, ""},
					      {1, IN_DELETE_SELF, 0, 0, ""},
					      {1, IN_IGNORED, 0, 0, ""},
					      {2, IN_DELETE, 0, 16, "f"}}));

	// A directory's own deletion carries no IN_ISDIR; its parent's record does.
	struct dentry *sub = ktest_fs_lookup(dir, "sub");
	ASSERT_FALSE(IS_ERR_OR_NULL(sub));
	ASSERT_EQ(add(sub, IN_DELETE_SELF), 3);
	ASSERT_EQ(add(dir, IN_DELETE), 4);
	// The link count is cleared by hand in place of a real rmdir, so that d_delete_notify() treats
	// the directory as deleted. Its own watch ends before the parent's record is queued.
	clear_nlink(sub->d_inode);
	d_delete_notify(dir->d_inode, sub);
	dput(sub);
	EXPECT_EQ(read(), (std::vector<record>{{3, IN_DELETE_SELF, 0, 0, ""},
					      {3, IN_IGNORED, 0, 0, ""},
					      {4, IN_DELETE | IN_ISDIR, 0, 16, "sub"}}));
}

TEST_F(inotify_test, a_full_queue_ends_in_one_overflow_record_and_fionread_counts_bytes)
{
	int saved = inotify_max_queued_events;
	// An instance takes its queue limit when it is created, so the global value is lowered only
	// around this one call.
	inotify_max_queued_events = 2;
	int small = (int)ksyscall(sys_inotify_init1, IN_NONBLOCK);
	inotify_max_queued_events = saved;
	ASSERT_GE(small, 0);
	// From here read() and add() use the small queue; the swap is undone before it is closed.
	std::swap(in, small);
	add(sb->s_root, IN_CREATE);
	create("a");
	create("bbbbb");
	// Filled with non-zero bytes, so a call that stored nothing could not pass for a result.
	put_user_bytes(0x900, std::string(4, '\x5a'));
	EXPECT_EQ(ksyscall(sys_ioctl, (unsigned long)in, FIONREAD, HOST_USER_START + 0x900), 0);
	std::string n = get_user_bytes(0x900, 4);
	int bytes;
	memcpy(&bytes, n.data(), 4);
	EXPECT_EQ(bytes, 64) << "two records with 16-byte names";
	// The queue already holds its two events, so this one becomes the overflow record; the next is
	// dropped because that record is already queued.
	create("c");
	create("d");
	EXPECT_EQ(ksyscall(sys_ioctl, (unsigned long)in, 0x5401, HOST_USER_START), -ENOTTY);
	// Four bytes from 0xbffffffd end at 0xc0000000, so the result would cross the limit partway
	// through.
	EXPECT_EQ(ksyscall(sys_ioctl, (unsigned long)in, FIONREAD, 0xbffffffdUL), -EFAULT) << "past the user limit";
	EXPECT_EQ(read(), (std::vector<record>{{1, IN_CREATE, 0, 16, "a"},
					      {1, IN_CREATE, 0, 16, "bbbbb"},
					      {-1, IN_Q_OVERFLOW, 0, 0, ""}}));
	std::swap(in, small);
	ksyscall(sys_close, (unsigned long)small);

	// FIONREAD with one record without a name and one with a 5-byte name.
	struct dentry *f = make("f");
	add(f, IN_ATTRIB);
	add(sb->s_root, IN_CREATE);
	fsnotify_dentry(f, FS_ATTRIB);
	create("fives");
	EXPECT_EQ(ksyscall(sys_ioctl, (unsigned long)in, FIONREAD, HOST_USER_START + 0x900), 0);
	n = get_user_bytes(0x900, 4);
	memcpy(&bytes, n.data(), 4);
	// The nameless record counts 16 bytes; "fives" adds a header of 16 and a name padded to 16.
	EXPECT_EQ(bytes, 16 + 32);
}

TEST_F(inotify_test, closing_the_descriptor_ends_every_watch)
{
	struct dentry *d = make("f");
	ASSERT_EQ(add(d, IN_OPEN), 1);
	// One watch on a file accounts for two of these connectors, which is why closing has to lower
	// the count by exactly 2.
	long conns = atomic_long_read(&sb->s_fsnotify_connectors);
	EXPECT_GE(conns, 2);
	ASSERT_EQ(ksyscall(sys_close, (unsigned long)in), 0);
	// The rest of the teardown may be deferred, so it is given time to finish before the marks and
	// the count are checked.
	settle();
	EXPECT_EQ(d->d_inode->i_fsnotify_marks, nullptr);
	EXPECT_EQ(atomic_long_read(&sb->s_fsnotify_connectors), conns - 2);
}

TEST_F(inotify_test, the_per_user_limits_refuse_instances_and_watches)
{
	// These limits are global, so each one is put back right after the call that needs it changed.
	long *max = init_user_ns.ucount_max;
	long saved_i = max[UCOUNT_INOTIFY_INSTANCES], saved_w = max[UCOUNT_INOTIFY_WATCHES];
	EXPECT_EQ(saved_i, 128);
	EXPECT_GE(saved_w, 8192);
	EXPECT_LE(saved_w, 1048576);

	max[UCOUNT_INOTIFY_INSTANCES] = 1;
	EXPECT_EQ(ksyscall(sys_inotify_init1, 0), -EMFILE) << "the fixture's instance is the one allowed";
	max[UCOUNT_INOTIFY_INSTANCES] = saved_i;

	struct dentry *d = make("f");
	max[UCOUNT_INOTIFY_WATCHES] = 0;
	EXPECT_EQ(add(d, IN_OPEN), -ENOSPC);
	max[UCOUNT_INOTIFY_WATCHES] = saved_w;
	EXPECT_EQ(d->d_inode->i_fsnotify_marks, nullptr) << "the refused watch left nothing";
	// The refused attempt had already used up number 1, and a cyclic allocator moves on instead of
	// reusing it at once, so the first watch that succeeds gets 2.
	EXPECT_EQ(add(d, IN_OPEN), 2) << "descriptors are handed out cyclically";
}
