// The /proc/sys tree: paths and directories, duplicate and table-check
// failures that leave nothing behind, mount points, unregistration against
// a running handler (on kernel threads), request sizes, permissions that
// ignore capabilities, polling, per-namespace tables through links, and
// the command-line settings.
#include <string>
#include <vector>
#include <algorithm>

#include "ktest.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/klog.h"
#include <zelvo/sysctl.h>
#include <zelvo/completion.h>
#include <zelvo/user_namespace.h>
#include <zelvo/uio.h>
#include <zelvo/string.h>
#include <zelvo/init.h>
#include <uapi/poll.h>
#include <arch/uaccess.h>
#include "../../../fs/proc/internal.h"
#include "proc_env.h"

namespace {

// The starting values differ, so the text of a read tells which variable answered.
int value_a = 11, value_b = 22, value_ro = 33, value_poll = 44;
unsigned int value_u = 5;

// What the last calls of counting_handler saw. A non-null gate makes the handler sleep until the
// gate is completed, and inside is true from its entry until it passes the gate, which lets a test
// prove that a reader is held there.
struct handler_calls {
	int calls;
	size_t last_len;
	struct completion *gate;
	bool inside;
} handler;

int counting_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	handler.calls++;
	// Recorded before proc_dointvec runs, because that call changes *lenp to report how much it
	// handled.
	handler.last_len = *lenp;
	handler.inside = true;
	if (handler.gate)
		wait_for_completion(handler.gate);
	handler.inside = false;
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

DEFINE_CTL_TABLE_POLL(test_poll);

// Fills the fields by position, with the size limit taken from the variable itself, so an int gets
// room for one number. The trailing nulls leave the entry without a poll structure or extra data.
#define ENTRY(name, var, mode, fn) {name, &(var), sizeof(var), mode, 0, fn, nullptr, nullptr, nullptr}

struct ctl_table table_a[] = {ENTRY("a", value_a, 0644, proc_dointvec)};
struct ctl_table table_b[] = {ENTRY("b", value_b, 0644, proc_dointvec)};
// Shares value_a with table_a, so a read through the counting handler gives "11\n", the three
// bytes that the unregistration test expects.
struct ctl_table table_slow[] = {ENTRY("slow", value_a, 0644, counting_handler)};
struct ctl_table table_ro[] = {ENTRY("ro", value_ro, 0444, proc_dointvec)};
struct ctl_table table_poll[] = {
	{"polled", &value_poll, sizeof(int), 0644, 0, proc_dointvec, &test_poll, nullptr, nullptr},
};

struct proc_sysctl : ::testing::Test {
	struct vfsmount *mnt = nullptr;

	static void SetUpTestSuite()
	{
		proc_test_boot();
		user_ns_cache_init();
		user_ns_sysctl_init();
	}
	void SetUp() override
	{
		host_user_reset();
		// Clears the gate as well as the counts: it points at a completion on the stack of the
		// test that set it, and a later call of the handler must not wait on that.
		handler = {};
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	// Runs after each test body, so every table and open file has to be dropped by the test itself
	// before the mount goes.
	void TearDown() override { proc_test_umount(mnt); }
	std::string read(const char *name) { return proc_test_read(mnt, (std::string("sys/") + name).c_str()); }
	ssize_t write(const char *name, const std::string &text)
	{
		return proc_test_write(mnt, (std::string("sys/") + name).c_str(), text);
	}
	std::vector<std::string> list(const char *name)
	{
		return proc_test_list(mnt, (std::string("sys/") + name).c_str());
	}
};

TEST_F(proc_sysctl, paths_share_directories_and_go_with_their_last_table)
{
	// The doubled and the trailing slash name no component, so this path and "tp/one" lead to the
	// same directory, which the equal parents below confirm.
	struct ctl_table_header *a = register_sysctl_sz("tp//one/", table_a, 1);
	struct ctl_table_header *b = register_sysctl_sz("tp/one", table_b, 1);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->parent, b->parent);
	EXPECT_EQ(list("tp/one"), (std::vector<std::string>{".", "..", "a", "b"}));
	EXPECT_EQ(read("tp/one/a"), "11\n");
	// The write returns the two bytes it consumed, and value_b goes from 22 to 23.
	EXPECT_EQ(write("tp/one/b", "23"), 2);
	EXPECT_EQ(value_b, 23);
	// Table b still uses the directory, so only the name "a" disappears and "b" stays readable.
	unregister_sysctl_table(a);
	EXPECT_EQ(read("tp/one/a"), "ERR -2");
	EXPECT_EQ(read("tp/one/b"), "23\n");
	unregister_sysctl_table(b);
	EXPECT_EQ(read("tp/one"), "ERR -2") << "the directories went with the last table";
	EXPECT_EQ(list("tp"), (std::vector<std::string>{"ERR -2"}));
	// A null header is accepted and does nothing; the loop over the failing tables in the next
	// test relies on this.
	unregister_sysctl_table(nullptr);
}

TEST_F(proc_sysctl, failed_registrations_leave_nothing)
{
	// The second "x" collides with the first, so the whole registration has to be undone: the
	// entry already inserted and the directories "tq" and "dup" made on the way.
	struct ctl_table dup[] = {ENTRY("x", value_a, 0644, proc_dointvec), ENTRY("x", value_b, 0644, proc_dointvec)};
	KlogCapture log;
	EXPECT_EQ(register_sysctl_sz("tq/dup", dup, 2), nullptr);
	EXPECT_TRUE(log.contains("sysctl duplicate entry: /tq/dup/x")) << log.joined();
	EXPECT_EQ(read("tq"), "ERR -2");

	// A null message marks an entry that must register. The mode 0755 fails for its execute bits,
	// and "u8" fails because 8 bytes would hold two unsigned ints where proc_douintvec takes one.
	struct {
		struct ctl_table entry;
		const char *message;
	} cases[] = {
		{ENTRY("m", value_a, 0755, proc_dointvec), "sysctl table check failed: tq/m bogus .mode 0755"},
		{ENTRY("u", value_u, 0644, proc_douintvec), nullptr},
		{{"u8", &value_a, 8, 0644, 0, proc_douintvec, nullptr, nullptr, nullptr},
		 "sysctl table check failed: tq/u8 array not allowed"},
		{{"nd", nullptr, 4, 0644, 0, proc_dointvec, nullptr, nullptr, nullptr}, "sysctl table check failed: tq/nd No data"},
		{{"nl", &value_a, 0, 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
		 "sysctl table check failed: tq/nl No maxlen"},
		{{"nh", &value_a, 4, 0644, 0, nullptr, nullptr, nullptr, nullptr},
		 "sysctl table check failed: tq/nh No proc_handler"},
	};
	for (auto &c : cases) {
		log.clear();
		// Each entry is registered alone, so a failure cannot be caused by its neighbour.
		struct ctl_table_header *h = register_sysctl_sz("tq", &c.entry, 1);
		EXPECT_EQ(h != nullptr, c.message == nullptr) << c.entry.procname;
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << log.joined();
		// h is null for the refused entries and a real header only for "u". Dropping that one lets
		// the check after the loop expect the directory "tq" to be gone.
		unregister_sysctl_table(h);
	}
	EXPECT_EQ(read("tq"), "ERR -2");

	// The start-up form names the table.
	log.clear();
	// cases[0] is the entry with mode 0755, so this registration fails too, and the log line is
	// the evidence checked for it.
	register_sysctl_init("tq", &cases[0].entry, "bogus_table", 1);
	EXPECT_TRUE(log.contains("failed when register_sysctl_sz bogus_table to tq")) << log.joined();
}

TEST_F(proc_sysctl, mount_points_take_nothing)
{
	// A mount point has to stay empty for good: neither a table in the directory nor a
	// subdirectory below it is accepted.
	struct ctl_table_header *mp = register_sysctl_mount_point("tm/mp");
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(register_sysctl_sz("tm/mp", table_a, 1), nullptr);
	EXPECT_EQ(register_sysctl_sz("tm/mp/deeper", table_a, 1), nullptr);
	EXPECT_EQ(list("tm/mp"), (std::vector<std::string>{".", ".."}));
	// The opposite order: a directory that already holds an entry cannot be turned into a mount
	// point.
	struct ctl_table_header *full = register_sysctl_sz("tm/full", table_b, 1);
	EXPECT_EQ(register_sysctl_mount_point("tm/full"), nullptr) << "only an empty directory";
	unregister_sysctl_table(full);
	unregister_sysctl_table(mp);
	EXPECT_EQ(read("tm"), "ERR -2");
}

TEST_F(proc_sysctl, unregistration_waits_for_a_running_handler)
{
	// The completion lives on this stack, so the test must not return while the reader may still
	// be waiting on it.
	struct completion gate;
	init_completion(&gate);
	struct ctl_table_header *h = register_sysctl_sz("tu", table_slow, 1);
	ASSERT_NE(h, nullptr);
	// Both files are opened while the table is registered. The late one has thus passed the name
	// lookup, and its failure further down comes from the read itself.
	struct file *busy = proc_test_open(mnt, "sys/tu/slow", O_RDONLY);
	struct file *late = proc_test_open(mnt, "sys/tu/slow", O_RDONLY);
	ASSERT_FALSE(IS_ERR(busy) || IS_ERR(late));
	handler.gate = &gate;
	ssize_t got = 0;
	bool gone = false;
	char buf[16];
	struct task_struct *reader = ktest_task_create("reader", [&] {
		loff_t pos = 0;
		got = kernel_read(busy, buf, sizeof(buf), &pos);
	});
	// Lets the reader run until it sleeps on the gate. The check of handler.inside then proves
	// that a call is in progress before the remover starts.
	ktest_run_tasks();
	ASSERT_TRUE(handler.inside);
	// The unregistration has to sleep until the running call leaves the table, so gone stays false
	// after the tasks have run.
	struct task_struct *remover = ktest_task_create("remover", [&] {
		unregister_sysctl_table(h);
		gone = true;
	});
	ktest_run_tasks();
	EXPECT_FALSE(gone);
	// The remover is already waiting, so the table takes no new users. This read fails at once and
	// never reaches the handler, which is why handler.calls is still 1 at the end.
	loff_t pos = 0;
	EXPECT_EQ(kernel_read(late, buf, sizeof(buf), &pos), -ENOENT) << "no new reader enters";
	// Releases the reader first; its leaving the table then wakes the remover. One more run of the
	// tasks is enough for both to end.
	complete(&gate);
	ktest_run_tasks();
	EXPECT_TRUE(gone);
	// The call that was in progress still completes normally and delivers "11\n", three bytes.
	EXPECT_EQ(got, 3);
	EXPECT_EQ(handler.calls, 1);
	ktest_task_finish(reader);
	ktest_task_finish(remover);
	proc_test_close(busy);
	proc_test_close(late);
}

TEST_F(proc_sysctl, request_sizes)
{
	struct ctl_table_header *h = register_sysctl_sz("ts", table_slow, 1);
	struct file *f = proc_test_open(mnt, "sys/ts/slow", O_RDWR);
	ASSERT_FALSE(IS_ERR(f));
	// A single byte backs both requests. The large one claims 8 MiB of it, so it has to be refused
	// before any copying, and the empty one has nothing to copy.
	static char byte;
	struct {
		// A length of 8U << 20, or 8388608 bytes, is refused with no call of the handler. A length
		// of 0 still reaches the handler once and returns 0.
		size_t len;
		ssize_t result;
		int calls;
	} cases[] = {{8U << 20, -ENOMEM, 0}, {0, 0, 1}};
	for (auto &c : cases) {
		handler = {};
		struct kvec kv = {&byte, c.len};
		struct iov_iter iter;
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, f);
		iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, c.len);
		// Calling write_iter directly hands the length to the sysctl code without the checks of
		// the general write path.
		EXPECT_EQ(f->f_op->write_iter(&kiocb, &iter), c.result) << c.len;
		EXPECT_EQ(handler.calls, c.calls) << c.len;
		// Holds for both cases for different reasons: the refused request leaves the field as
		// reset above, while the empty one records a length of 0.
		EXPECT_EQ(handler.last_len, 0U);
	}
	proc_test_close(f);
	unregister_sysctl_table(h);
}

TEST_F(proc_sysctl, modes_bind_the_superuser_too)
{
	struct ctl_table_header *h = register_sysctl_sz("tr", table_ro, 1);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(read("tr/ro"), "33\n");
	EXPECT_EQ(write("tr/ro", "1"), -EACCES) << "refused at open";
	EXPECT_EQ(value_ro, 33);
	struct path path;
	ASSERT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, "sys/tr/ro", 0, &path), 0);
	// No execute bit is set, and uid 0 gets no exception, unlike on an ordinary file system.
	EXPECT_EQ(inode_permission(mnt_idmap(mnt), d_inode(path.dentry), PERM_EXEC), -EACCES);
	struct iattr ia = {};
	// A change of mode is refused outright, so the limits of a table cannot be lifted through the
	// file system.
	ia.ia_valid = ATTR_MODE;
	ia.ia_mode = 0666;
	EXPECT_EQ(d_inode(path.dentry)->i_op->setattr(&nop_mnt_idmap, path.dentry, &ia), -EPERM);
	path_put(&path);

	// Outside uid 0 the group bits count for group 0, else the other bits.
	table_ro[0].mode = 0604;
	// Both headers use the same table_ro, so the changed mode shows in "tr" as well while "tg"
	// exists. It goes back to 0444 only after "tg" is unregistered.
	struct ctl_table_header *g = register_sysctl_sz("tg", table_ro, 1);
	struct {
		gid_t egid;
		const char *text;
	} cases[] = {{0, "ERR -13"}, {100, "33\n"}};
	// With mode 0604, egid 0 selects the group digit 0 and the read fails with error 13, while
	// egid 100 selects the other digit 4 and reads "33\n".
	for (auto &c : cases) {
		// commit_creds drops the reference to the credentials it replaces, so an extra one is
		// taken to keep the old set alive. The second commit consumes it.
		const struct cred *saved = get_cred(current_cred());
		struct cred *cr = prepare_creds();
		cr->euid = cr->fsuid = 1000;
		cr->egid = cr->fsgid = c.egid;
		ASSERT_EQ(commit_creds(cr), 0);
		EXPECT_EQ(read("tg/ro"), c.text) << c.egid;
		ASSERT_EQ(commit_creds((struct cred *)saved), 0);
	}
	unregister_sysctl_table(g);
	table_ro[0].mode = 0444;
	unregister_sysctl_table(h);
}

TEST_F(proc_sysctl, poll_reports_each_change_once)
{
	struct ctl_table_header *h = register_sysctl_sz("tpoll", table_poll, 1);
	struct file *f = proc_test_open(mnt, "sys/tpoll/polled", O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	// Nothing has changed since the open, so this is the quiet result.
	EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145U);
	sysctl_poll_notify(&test_poll);
	// The first poll after a notification reports it and marks it as seen for this open file. The
	// next poll therefore returns to the quiet 0x145, although the value was never read.
	EXPECT_EQ(f->f_op->poll(f, nullptr), 0x4bU);
	EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145U);
	// A null poll structure is accepted and notifies nobody.
	sysctl_poll_notify(nullptr);
	proc_test_close(f);
	unregister_sysctl_table(h);
}

TEST_F(proc_sysctl, each_user_namespace_sees_its_own_values)
{
	init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = 100;
	EXPECT_EQ(read("user/max_user_namespaces"), "100\n");
	auto names = list("user");
	// The "." and ".." entries plus one file for each kind of count.
	EXPECT_EQ(names.size(), 2U + UCOUNT_COUNTS);

	struct cred *c = prepare_creds();
	// The new namespace is stored in c, and this process enters it only when c is committed below.
	ASSERT_EQ(user_ns_create(c), 0);
	struct user_namespace *ns = c->user_ns;
	// Each map gets one extent starting at 0 on both sides and 4294967295 long, so ids 0 to
	// 4294967294 map to themselves. Without it the ids of the process would have no meaning in the
	// new namespace.
	for (struct id_map *map : {&ns->uid_map, &ns->gid_map, &ns->projid_map}) {
		map->extent[0] = {0, 0, 4294967295U};
		map->nr_extents = 1;
	}
	// Differs from the 100 of the first namespace, so the same path read under both credentials
	// shows which table answered.
	ns->ucount_max[UCOUNT_USER_NAMESPACES] = 7;
	const struct cred *saved = get_cred(current_cred());
	ASSERT_EQ(commit_creds(c), 0);
	EXPECT_EQ(read("user/max_user_namespaces"), "7\n");
	ASSERT_EQ(commit_creds((struct cred *)saved), 0);
	EXPECT_EQ(read("user/max_user_namespaces"), "100\n") << "names of another namespace never match";
}

TEST_F(proc_sysctl, command_line_settings)
{
	static char hostname[16] = "none";
	static int panic_flag;
	// The table is on the stack and is used by the sysctl tree until the header is unregistered at
	// the end of the test.
	struct ctl_table t[] = {
		{"hostname", hostname, sizeof(hostname), 0644, 0, proc_dostring, nullptr, nullptr, nullptr},
		{"hung_task_panic", &panic_flag, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
		ENTRY("ro", value_ro, 0444, proc_dointvec),
	};
	struct ctl_table_header *h = register_sysctl_sz("kernel", t, 3);
	ASSERT_NE(h, nullptr);
	char *saved = saved_cmdline;
	// Dots and slashes both separate the path. "console=" and "sysctlx=1" are no sysctl settings
	// and are passed over. The value "x" and the bare "hung_task_panic" leave the flag at the 1
	// set earlier in the line.
	static char line[] = "console=ttyS0 sysctl.kernel.hostname=box sysctl/kernel/hung_task_panic=1 "
			     "sysctl.nosuch=1 sysctl.kernel.ro=5 sysctl.kernel.hung_task_panic=x sysctlx=1 "
			     "hung_task_panic";
	saved_cmdline = line;
	KlogCapture log;
	do_sysctl_args();
	// The global goes back before the first check, so a failing one cannot leave it pointing at
	// the test's line.
	saved_cmdline = saved;
	EXPECT_STREQ(hostname, "box");
	EXPECT_EQ(panic_flag, 1);
	EXPECT_EQ(value_ro, 33);
	EXPECT_TRUE(log.contains("Failed to set sysctl parameter 'nosuch=1': parameter not found")) << log.joined();
	EXPECT_TRUE(log.contains("Failed to set sysctl parameter 'kernel.ro=5': permission denied (read-only?)"));
	EXPECT_TRUE(log.contains("Failed to set sysctl parameter 'kernel.hung_task_panic=x': invalid value"));
	EXPECT_TRUE(sysctl_param_has_alias("hung_task_panic"));
	EXPECT_FALSE(sysctl_param_has_alias("hostname"));

	// The plain name, without the "sysctl." prefix, works only for settings that have an alias. It
	// takes the flag from 1 back to 0.
	static char alias_line[] = "hung_task_panic=0";
	saved_cmdline = alias_line;
	do_sysctl_args();
	saved_cmdline = saved;
	EXPECT_EQ(panic_flag, 0) << "through the alias";
	unregister_sysctl_table(h);
}

} // namespace
