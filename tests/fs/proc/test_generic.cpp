// The /proc entry registry: naming rules and their warnings, modes, link
// counts and duplicates, removal while calls are in progress and files are
// open (on kernel threads), permanent entries, subtree removal, listings
// across interrupted reads, and the simple write glue.
#include <string>
#include <vector>
#include <algorithm>

#include "ktest.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/klog.h"
#include <zelvo/completion.h>
#include <zelvo/stat.h>
#include <uapi/stat.h>
#include <zelvo/string.h>
#include <arch/uaccess.h>
#include "../../../fs/proc/internal.h"
#include "proc_env.h"
#include "support/kwarn.h"

namespace {

// What the test operations saw, and how a read behaves.
struct calls {
	int open, release, read;
	std::vector<std::string> released;
	// A gate left null lets the handler run straight through. A test that sets one holds the call
	// inside the entry until it calls complete(), and must clear the pointer before a later call
	// could wait on it again, because the completion lives on that test's stack.
	struct completion *read_gate, *release_gate;
	// True only while t_read sits between its entry and the opening of the gate, so a test can
	// prove that the reader got that far before it starts a removal.
	bool in_read;
} seen;

int t_open(struct inode *inode, struct file *file)
{
	seen.open++;
	return 0;
}

int t_release(struct inode *inode, struct file *file)
{
	if (seen.release_gate)
		wait_for_completion(seen.release_gate);
	// Counted after the gate, so a release that is still waiting shows as zero. The names are
	// pushed in the order in which releases finish.
	seen.release++;
	seen.released.push_back(file->f_path.dentry->d_name.name ? (const char *)file->f_path.dentry->d_name.name : "");
	return 0;
}

ssize_t t_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	seen.read++;
	seen.in_read = true;
	if (seen.read_gate)
		wait_for_completion(seen.read_gate);
	seen.in_read = false;
	// Nothing is copied to buf. The fixed 7 differs from the 16 bytes the tests ask for, so it
	// shows that the result came from here.
	return 7;
}

const struct proc_ops t_ops = {
	.proc_flags = 0,
	.proc_open = t_open,
	.proc_read = t_read,
	.proc_release = t_release,
};

const struct proc_ops t_permanent_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = t_open,
	.proc_read = t_read,
};

std::string written;
// Succeeds only when len equals strlen(buf), which checks that the glue hands over a terminated
// copy without a NUL inside the text.
int t_write_fn(struct file *file, char *buf, size_t len)
{
	written.assign(buf, strlen(buf));
	return len == strlen(buf) ? 0 : -EIO;
}

const struct proc_ops t_write_ops = {
	.proc_flags = 0,
	.proc_write = pde_simple_write,
};

// Each test gets an empty directory "t" in the root of /proc and a mount of its own to look at it
// through. Entries are made below top and reached by name as "t/...".
struct proc_registry : ::testing::Test {
	struct vfsmount *mnt = nullptr;
	struct proc_dir_entry *top = nullptr;

	static void SetUpTestSuite() { proc_test_boot(); }
	void SetUp() override
	{
		host_user_reset();
		// Also clears the gates, which would otherwise still point into the stack frame of an
		// earlier test.
		seen = {};
		top = proc_mkdir("t", nullptr);
		ASSERT_NE(top, nullptr);
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		proc_test_umount(mnt);
		// Takes along whatever the test left below "t". Entries made directly in the root of /proc
		// are not covered and have to be removed by the test itself.
		EXPECT_EQ(remove_proc_subtree("t", nullptr), 0);
	}
	// A failed open is recorded but still returned as an error pointer, so callers check it with
	// IS_ERR before using it.
	struct file *open(const char *name)
	{
		struct file *f = proc_test_open(mnt, name, O_RDONLY);
		EXPECT_FALSE(IS_ERR(f)) << name << ": " << PTR_ERR(f);
		return f;
	}
};

TEST_F(proc_registry, names_are_checked_with_their_warnings)
{
	// A null parent means the root of /proc. There a plain decimal number is refused, as it would
	// collide with a process directory, while "42a", "042" and the same "42" below "t" are
	// accepted. The lengths 255 and 256 sit on either side of the limit.
	struct {
		std::string name;
		struct proc_dir_entry *parent;
		bool created;
		const char *warning;
	} cases[] = {
		{"nosuch/b", top, false, "name 'nosuch/b'"},
		{std::string(255, 'n'), top, true, nullptr},
		{std::string(256, 'n'), top, false, "name len 256"},
		{"", top, false, "name len 0"},
		{".", top, false, "name '.'"},
		{"42", nullptr, false, "create '/proc/42' by hand"},
		{"42a", nullptr, true, nullptr},
		{"042", nullptr, true, nullptr},
		{"42", top, true, nullptr},
	};
	for (auto &c : cases) {
		KlogCapture log;
		struct proc_dir_entry *e = proc_create(c.name.c_str(), 0, c.parent, &t_ops);
		EXPECT_EQ(e != nullptr, c.created) << c.name;
		// Rows without a warning check only the creation; they do not assert that the log stayed
		// silent.
		if (c.warning)
			EXPECT_TRUE(log.contains(c.warning)) << c.name << ": " << log.joined();
		// Removed within the same round, since "42a" and "042" land in the root, where TearDown
		// would not find them.
		if (e) {
			EXPECT_GE(e->low_ino, 0xF0000000U);
			proc_remove(e);
		}
	}
	// A long name lives outside the object; a short one inside.
	struct proc_dir_entry *s = proc_create("short", 0, top, &t_ops);
	struct proc_dir_entry *l = proc_create(std::string(40, 'l').c_str(), 0, top, &t_ops);
	EXPECT_EQ(s->name, s->inline_name);
	EXPECT_NE(l->name, l->inline_name);
	struct path path;
	// The lookup shows that a name stored outside the object is still matched by the walk.
	EXPECT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, ("t/" + std::string(40, 'l')).c_str(), 0, &path), 0);
	path_put(&path);
}

TEST_F(proc_registry, modes_link_counts_and_duplicates)
{
	ktest_expect_warning("fs/proc/generic.cpp:");
	struct proc_dir_entry *f = proc_create("f", 0, top, &t_ops);
	struct proc_dir_entry *d = proc_mkdir_mode("d", 0, top);
	ASSERT_TRUE(f && d);
	// Both were created with mode 0. The registry fills in the type and the default permissions,
	// 0444 for a file and 0555 for a directory.
	EXPECT_EQ(f->mode, S_IFREG | 0444);
	EXPECT_EQ(d->mode, S_IFDIR | 0555);
	EXPECT_EQ(f->nlink, 1U);
	EXPECT_EQ(d->nlink, 2U);
	// An empty directory starts at 2, and here a file adds to the count just as a subdirectory
	// does: 2 + "f" + "d" = 4.
	EXPECT_EQ(top->nlink, 4U) << "each child counts";
	EXPECT_EQ(proc_create("sock", S_IFSOCK | 0444, top, &t_ops), nullptr) << "only regular files";

	KlogCapture log;
	EXPECT_EQ(proc_create("f", 0644, top, &t_ops), nullptr);
	EXPECT_TRUE(log.contains("proc_dir_entry 't/f' already registered")) << log.joined();
	// A refused creation must leave the parent's count as it was, or later removals would bring it
	// to a wrong number.
	EXPECT_EQ(top->nlink, 4U);

	// What stat shows comes from the entry.
	struct path path;
	struct vfs_kstat st;
	ASSERT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, "t/f", 0, &path), 0);
	ASSERT_EQ(vfs_getattr(&path, &st, STATX_BASIC_STATS, 0), 0);
	EXPECT_EQ(st.mode, S_IFREG | 0444);
	EXPECT_EQ(st.ino, f->low_ino);
	path_put(&path);
}

TEST_F(proc_registry, removal_waits_for_a_read_in_progress)
{
	struct completion gate;
	init_completion(&gate);
	seen.read_gate = &gate;
	ASSERT_NE(proc_create("slow", 0, top, &t_ops), nullptr);
	struct file *f = open("t/slow");
	ASSERT_FALSE(IS_ERR(f));
	ssize_t first = 0;
	bool removed = false;
	struct task_struct *reader = ktest_task_create("reader", [&] {
		loff_t pos = 0;
		// Called through f_op on a kernel thread, so that the blocked read leaves the test itself
		// free to start the remover.
		first = f->f_op->read(f, (char __user *)HOST_USER_START, 16, &pos);
	});
	ktest_run_tasks();
	ASSERT_TRUE(seen.in_read);
	struct task_struct *remover = ktest_task_create("remover", [&] {
		remove_proc_entry("slow", top);
		removed = true;
	});
	ktest_run_tasks();
	EXPECT_FALSE(removed) << "the read is still inside the entry";
	// The chain runs from here: t_read returns 7, the reader leaves the entry, and the remover can
	// then release the open file and finish.
	complete(&gate);
	ktest_run_tasks();
	EXPECT_TRUE(removed);
	EXPECT_EQ(first, 7);
	ktest_task_finish(reader);
	ktest_task_finish(remover);

	// Calls after removal never reach the operations.
	loff_t pos = 0;
	// The one waiter has used up the completion. If a read did reach t_read now, a gate still set
	// would hang the test instead of failing the count below.
	seen.read_gate = nullptr;
	EXPECT_EQ(f->f_op->read(f, (char __user *)HOST_USER_START, 16, &pos), -EIO);
	// poll returns an event mask, not an errno, so a removed entry answers with a fixed mask.
	EXPECT_EQ(f->f_op->poll(f, nullptr), 325U);
	EXPECT_EQ(f->f_op->open(file_inode(f), f), -ENOENT);
	EXPECT_EQ(seen.read, 1);
	EXPECT_EQ(seen.release, 1) << "the remover released the open file";
	EXPECT_EQ(proc_test_close(f), 0);
	EXPECT_EQ(seen.release, 1) << "and its close does not release it again";
	EXPECT_EQ(proc_test_read(mnt, "t/slow"), "ERR -2");
}

TEST_F(proc_registry, a_close_during_the_removers_release_waits_for_it)
{
	struct completion gate;
	init_completion(&gate);
	ASSERT_NE(proc_create("f", 0, top, &t_ops), nullptr);
	struct file *f = open("t/f");
	ASSERT_FALSE(IS_ERR(f));
	// Set only once the file is open. The first release to meet the gate is the one the remover
	// performs on that open file.
	seen.release_gate = &gate;
	bool removed = false, closed = false;
	struct task_struct *remover = ktest_task_create("remover", [&] {
		remove_proc_entry("f", top);
		removed = true;
	});
	ktest_run_tasks();
	struct task_struct *closer = ktest_task_create("closer", [&] {
		// Calls release directly, not through a close, so that the file object survives for the
		// real close at the end.
		EXPECT_EQ(f->f_op->release(file_inode(f), f), 0);
		closed = true;
	});
	ktest_run_tasks();
	EXPECT_FALSE(removed || closed) << "both wait for the release in progress";
	complete(&gate);
	ktest_run_tasks();
	EXPECT_TRUE(removed && closed);
	EXPECT_EQ(seen.release, 1);
	ktest_task_finish(remover);
	ktest_task_finish(closer);
	// Cleared before the last close, which must neither wait nor count another release.
	seen.release_gate = nullptr;
	proc_test_close(f);
	EXPECT_EQ(seen.release, 1);
}

TEST_F(proc_registry, a_permanent_entry_stays)
{
	ktest_expect_warning("fs/proc/generic.cpp:");
	// The entry cannot be removed, so it outlives the test. On a repeated run in the same program
	// a second creation would be refused as a duplicate.
	static bool made;
	if (!made) {
		ASSERT_NE(proc_create("perm", 0, nullptr, &t_permanent_ops), nullptr);
		made = true;
	}
	KlogCapture log;
	remove_proc_entry("perm", nullptr);
	std::string all = log.joined();
	size_t a = all.find("removing permanent /proc entry 'perm'"), b = all.find("name 'perm'");
	ASSERT_NE(a, std::string::npos) << all;
	ASSERT_NE(b, std::string::npos) << all;
	// Removal first complains that the entry is permanent and then reports the name as if it had
	// not been found. The entry keeps working, as the read below shows.
	EXPECT_LT(a, b);
	struct file *f = open("perm");
	ASSERT_FALSE(IS_ERR(f));
	loff_t pos = 0;
	EXPECT_EQ(f->f_op->read(f, (char __user *)HOST_USER_START, 16, &pos), 7);
	EXPECT_EQ(atomic_read(&PDE(file_inode(f))->pde_users), 0) << "no use counting";
	EXPECT_EQ(proc_test_close(f), 0);
	EXPECT_EQ(remove_proc_subtree("perm", nullptr), -EINVAL);
}

TEST_F(proc_registry, a_subtree_goes_deepest_first)
{
	ktest_expect_warning("fs/proc/generic.cpp:");
	struct proc_dir_entry *d = proc_mkdir("d", top);
	struct proc_dir_entry *a = proc_mkdir("a", d);
	ASSERT_TRUE(d && a);
	ASSERT_NE(proc_create("x", 0, a, &t_ops), nullptr);
	ASSERT_NE(proc_create("y", 0, a, &t_ops), nullptr);
	ASSERT_NE(proc_create("bb", 0, d, &t_ops), nullptr);
	// Opened in the reverse of the expected release order, so the order checked below comes from
	// the tree walk and not from the order of the opens.
	struct file *files[] = {open("t/d/bb"), open("t/d/a/y"), open("t/d/a/x")};
	EXPECT_EQ(remove_proc_subtree("d", top), 0);
	// "a" sorts before "bb" because it is shorter, so the walk goes down into it first: "x", "y",
	// then "bb".
	EXPECT_EQ(seen.released, (std::vector<std::string>{"x", "y", "bb"}));
	EXPECT_EQ(top->nlink, 2U);
	for (auto *f : files)
		proc_test_close(f);
	EXPECT_EQ(proc_test_read(mnt, "t/d/a/x"), "ERR -2");
	EXPECT_EQ(remove_proc_subtree("d", top), -ENOENT);
	EXPECT_EQ(remove_proc_subtree("nosuch/d", top), -ENOENT);
}

TEST_F(proc_registry, listings_in_length_then_byte_order_across_reads)
{
	for (const char *name : {"bb", "c", "aa"})
		ASSERT_NE(proc_create(name, 0, top, &t_ops), nullptr);
	// By bytes alone "aa" would precede "c"; length is compared first.
	std::vector<std::string> want = {".", "..", "c", "aa", "bb"};
	EXPECT_EQ(proc_test_list(mnt, "t"), want);
	int calls = 0;
	// With room for one entry a call, each call has to resume at the position the last one left.
	// Five names need at least five calls, and the helper stops after one that adds nothing.
	EXPECT_EQ(proc_test_list(mnt, "t", 1, &calls), want);
	EXPECT_GE(calls, 5);
}

TEST_F(proc_registry, simple_writes_take_a_string)
{
	struct proc_dir_entry *w = proc_create("w", 0200, top, &t_write_ops);
	ASSERT_NE(w, nullptr);
	// The proc_ops hold just the glue; the function it passes the text to is set on the entry
	// itself.
	w->pde_write_fn = t_write_fn;
	struct file *f = proc_test_open(mnt, "t/w", O_WRONLY);
	ASSERT_FALSE(IS_ERR(f));
	char *u = (char *)HOST_USER_START;
	memset(u, 'z', 4096);
	loff_t pos = 0;
	// An empty write and one of 4096 bytes are both refused; the single byte further down is
	// accepted.
	EXPECT_EQ(f->f_op->write(f, u, 4096, &pos), -EINVAL);
	EXPECT_EQ(f->f_op->write(f, u, 0, &pos), -EINVAL);
	EXPECT_EQ(f->f_op->write(f, u, 1, &pos), 1);
	EXPECT_EQ(written, "z");
	w->pde_write_fn = nullptr;
	// The function is looked up at each write, so clearing it affects a file that is already open.
	EXPECT_EQ(f->f_op->write(f, u, 1, &pos), -EACCES);
	proc_test_close(f);
}

TEST_F(proc_registry, links_and_mount_points)
{
	ASSERT_NE(proc_symlink("l", top, "target/x"), nullptr);
	struct path path;
	// Without WALK_FOLLOW the walk ends at the link itself; following it would look for
	// "target/x", which the test never creates.
	ASSERT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, "t/l", 0, &path), 0);
	struct inode *inode = d_inode(path.dentry);
	EXPECT_TRUE(S_ISLNK(inode->i_mode));
	EXPECT_EQ(inode->i_size, 8);
	struct delayed_call done = {};
	EXPECT_STREQ(inode->i_op->get_link(path.dentry, inode, &done), "target/x");
	EXPECT_EQ(atomic_read(&PDE(inode)->pde_users), 1) << "held while the walk uses the text";
	// Runs the callback that get_link stored in done, which drops the use. A use left behind would
	// make the removal in TearDown wait.
	do_delayed_call(&done);
	EXPECT_EQ(atomic_read(&PDE(inode)->pde_users), 0);
	path_put(&path);

	// "fs/nfsd" was made at start-up as a permanently empty directory.
	KlogCapture log;
	EXPECT_EQ(proc_mkdir("fs/nfsd/x", nullptr), nullptr);
	EXPECT_TRUE(log.contains("attempt to add to permanently empty directory")) << log.joined();
	EXPECT_EQ(proc_test_list(mnt, "fs/nfsd"), (std::vector<std::string>{".", ".."}));
}

} // namespace
