// The bpf() call from a simulated user caller: the attribute size rules,
// each command's used size and capability order, statistics descriptors,
// the two system controls, and maps of a small fixture type installed in
// a free slot of the type table: creation checks, descriptor modes,
// element, batch and freeze commands, mappings and the fdinfo text.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfiles.h"
#include "support/ktask.h"
#include "support/kbpf_map.h"
#include <zelvo/bpf.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/sysctl.h>
#include <zelvo/syscalls.h>
#include <zelvo/slab.h>
#include <zelvo/pid.h>
#include <zelvo/bitops.h>
#include <zelvo/fdtable.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <uapi/poll.h>
#include "support/ksyscall.h"
#include "support/kwarn.h"

namespace {

// Gives a zeroed record as a value, so a call that needs no field set can take it inline.
union bpf_attr bpf_attr_zero()
{
	union bpf_attr a = {};
	return a;
}

// A slot no type of this build fills yet, and a privileged one.
constexpr u32 KT_TYPE = BPF_MAP_TYPE_HASH;
// Lookup-and-delete takes another route by type number: on this one it calls map_pop_elem, on the
// hash number the map_lookup_and_delete_elem slot.
constexpr u32 KT_PRIV_TYPE = BPF_MAP_TYPE_QUEUE;

// The attribute record lives at 0x1000 of user memory; buffers follow it.
constexpr unsigned long ATTR = 0x1000, KEY = 0x2000, VAL = 0x2100, KEYS = 0x3000, VALS = 0x4000,
			    INB = 0x5000, OUTB = 0x5100;

// Every command goes through ksyscall with its record in simulated user memory, so results come
// back as a descriptor or a negative error. SetUp puts kt_ops into two slots of the global type
// table; TearDown empties them and expects no live map, so a test that leaks a map reference fails
// there. A test that fills any other slot has to clear it itself.
struct bpf_syscall : files_test {
	// The credentials in force before the first keep_caps call, null until then. TearDown puts
	// them back.
	const struct cred *saved_cred = nullptr;

	// Processes too: the task query looks the caller up by its pid.
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
		// Maps on a device look the device up.
		ktest_netdev_boot();
	}
	void SetUp() override
	{
		files_test::SetUp();
		bpf_map_types[KT_TYPE] = &kt_ops;
		bpf_map_types[KT_PRIV_TYPE] = &kt_ops;
		// Assigned directly because map_creation_privileges ends with 1 here, and at 1 the control
		// itself refuses to go back.
		sysctl_unprivileged_bpf_disabled = 2;
	}
	void TearDown() override
	{
		// The reduced set a test left is lifted first, so the base teardown runs with the original
		// capabilities.
		if (saved_cred)
			revert_creds(saved_cred);
		files_test::TearDown();
		// Maps are freed by deferred work, so the live count below means something only after
		// settle has let that work run.
		settle();
		bpf_map_types[KT_TYPE] = nullptr;
		bpf_map_types[KT_PRIV_TYPE] = nullptr;
		// Every map made was freed: no reference leaked.
		EXPECT_EQ(kt_live_maps, 0);
	}
	// Keeps only the given capabilities.
	void keep_caps(std::initializer_list<int> caps)
	{
		struct cred *c = prepare_creds();
		// Only the effective set is emptied and refilled; the rest of the copied credentials stays
		// as it was.
		c->cap_effective = CAP_EMPTY_SET;
		for (int cap : caps)
			cap_raise(c->cap_effective, cap);
		const struct cred *old = override_creds(c);
		// The first call keeps the original credentials for TearDown. A later call gets back the
		// previous reduced set, which is no longer needed, so its reference is dropped. After
		// keep_caps({}) and then keep_caps({CAP_NET_ADMIN}), saved_cred still names the original.
		if (!saved_cred)
			saved_cred = old;
		else
			put_cred(old);
		// This gives up the reference from prepare_creds; the override holds its own while the
		// credentials are in force.
		put_cred(c);
	}
	// The number of bytes placed (len) and the size declared to the call (size) are separate, so a
	// test can declare less than it wrote: 4 bytes placed with size 0 must behave as an empty
	// record.
	static long bpf_raw(long cmd, const void *bytes, size_t len, unsigned long size)
	{
		put_user_bytes(ATTR, std::string((const char *)bytes, len));
		return ksyscall(sys_bpf, (unsigned long)cmd, HOST_USER_START + ATTR, size);
	}
	// Places the whole union whatever size is declared, so bytes past a command's used size reach
	// the kernel as the test set them.
	static long bpf(long cmd, const union bpf_attr &attr, unsigned long size = sizeof(union bpf_attr))
	{
		return bpf_raw(cmd, &attr, sizeof(attr), size);
	}
	// Fetches the record as the command left it, which is how the batch tests see the count
	// written back. It must run before the next bpf() call, since that overwrites the same place.
	static union bpf_attr read_back()
	{
		union bpf_attr a;
		std::string s = get_user_bytes(ATTR, sizeof(a));
		memcpy(&a, s.data(), sizeof(a));
		return a;
	}
	// Pointer fields in a record take this full address, while put_user_bytes and get_user_bytes
	// take the bare offset.
	static u64 uptr(unsigned long off) { return HOST_USER_START + off; }

	// The defaults form a valid record, so a test changes just the field it is about. With 16
	// entries, key 40 in the batch test lies past the map.
	static union bpf_attr create_attr(u32 type = KT_TYPE, u32 value_size = 8, u32 max = 16, u32 flags = 0)
	{
		union bpf_attr a = {};
		a.map_type = type;
		a.key_size = 4;
		a.value_size = value_size;
		a.max_entries = max;
		a.map_flags = flags;
		return a;
	}
	// The flags may also pick the descriptor's mode: BPF_F_RDONLY gives a descriptor that cannot
	// write, and the map itself does not keep that flag.
	static int create(u32 flags = 0, u32 value_size = 8)
	{
		return (int)bpf(BPF_MAP_CREATE, create_attr(KT_TYPE, value_size, 16, flags));
	}
	// Without a key the pointer is null, which asks get-next-key for the first key. The value
	// pointer shares its place with next_key, so the same record makes that command write its
	// answer to VAL.
	static union bpf_attr elem_attr(int fd, bool with_key = true, u64 flags = 0)
	{
		union bpf_attr a = {};
		a.map_fd = (u32)fd;
		a.key = with_key ? uptr(KEY) : 0;
		a.value = uptr(VAL);
		a.flags = flags;
		return a;
	}
	// The key stays in KEY afterwards, and some tests rely on it: a following command built with
	// elem_attr acts on the key just updated. Eight value bytes are placed, matching the default
	// value size.
	static long update(int fd, u32 key, u64 value, u64 flags = 0)
	{
		put_user_bytes(KEY, std::string((const char *)&key, 4));
		put_user_bytes(VAL, std::string((const char *)&value, 8));
		return bpf(BPF_MAP_UPDATE_ELEM, elem_attr(fd, true, flags));
	}
	// VAL is read back even when the command fails, and may then hold bytes from an earlier call,
	// so the value counts only if the result is 0.
	static long lookup(int fd, u32 key, u64 *value)
	{
		put_user_bytes(KEY, std::string((const char *)&key, 4));
		long r = bpf(BPF_MAP_LOOKUP_ELEM, elem_attr(fd));
		std::string s = get_user_bytes(VAL, 8);
		memcpy(value, s.data(), 8);
		return r;
	}
	// What the descriptor held may be released by deferred work, so tests call settle before they
	// count maps or statistics users.
	static long close_fd(int fd) { return ksyscall(sys_close, (unsigned long)fd); }
	// Writes to one control by calling its handler directly; index 0 is the unprivileged switch
	// and 1 the statistics switch. The text has to fit the 32-byte buffer and is passed without
	// its terminating zero.
	static int sysctl(int idx, const char *text)
	{
		char buf[32];
		size_t len = strlen(text);
		loff_t pos = 0;
		memcpy(buf, text, len);
		return bpf_syscall_table[idx].proc_handler(&bpf_syscall_table[idx], 1, buf, &len, &pos);
	}
	// The length goes in as the room in the buffer and comes out as the number of bytes produced,
	// so the string includes the newline, as in "2\n".
	static std::string sysctl_read(int idx)
	{
		char buf[32] = {};
		size_t len = sizeof(buf);
		loff_t pos = 0;
		EXPECT_EQ(bpf_syscall_table[idx].proc_handler(&bpf_syscall_table[idx], 0, buf, &len, &pos), 0);
		return std::string(buf, len);
	}
};

} // namespace

// ---- Sizes and the command table ----

TEST_F(bpf_syscall, attribute_sizes_bound_the_record_and_its_tail)
{
	// One byte more than a page, so the oversized call has real bytes behind it. Written at
	// 0x1000, the last byte lands on 0x2000, the first byte of KEY, which this test does not use.
	u8 big[4097] = {};
	// Zero bytes read: the record stays zero, so the stats type 0 is used.
	big[0] = 1;
	// Had the first byte been read, the type would be 1, which the command refuses with -EINVAL; a
	// descriptor shows that it was not.
	int fd = (int)bpf_raw(BPF_ENABLE_STATS, big, 4, 0);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(close_fd(fd), 0);
	big[0] = 0;
	// 145 bytes: a non-zero 145th byte is refused, a zero one is not.
	big[144] = 1;
	EXPECT_EQ(bpf_raw(BPF_ENABLE_STATS, big, 145, 145), -E2BIG);
	big[144] = 0;
	// The same 145 bytes with the tail cleared pass, so it is the set byte and not the length that
	// was refused.
	fd = (int)bpf_raw(BPF_ENABLE_STATS, big, 145, 145);
	ASSERT_GE(fd, 0);
	close_fd(fd);
	// A page is the largest record, even all zero.
	fd = (int)bpf_raw(BPF_ENABLE_STATS, big, 4096, 4096);
	ASSERT_GE(fd, 0);
	close_fd(fd);
	EXPECT_EQ(bpf_raw(BPF_ENABLE_STATS, big, 4097, 4097), -E2BIG);
	// A record that cannot be read.
	EXPECT_EQ(ksyscall(sys_bpf, BPF_ENABLE_STATS, 0xc0000000UL, 4), -EFAULT);
	// Size 4 fits in the record and needs only the copy; 200 runs past its 144 bytes, so the tail
	// has to be examined as well, and neither can be read.
	EXPECT_EQ(ksyscall(sys_bpf, BPF_ENABLE_STATS, 0xc0000000UL, 200), -EFAULT);
	// Command numbers end at 35.
	union bpf_attr a = {};
	EXPECT_EQ(bpf(36, a), -EINVAL);
	// A negative number would slip through a signed check of the upper end alone.
	EXPECT_EQ(bpf(-1, a), -EINVAL);
}

// With no capability left, the error tells which check ran first: -EINVAL means the size check,
// -EPERM that the size was accepted and the capability was missing.
TEST_F(bpf_syscall, used_sizes_are_checked_before_capabilities_except_for_the_query)
{
	keep_caps({});
	// A byte past each command's last field is invalid, whoever asks.
	const struct {
		int cmd;
		// Bytes from the start of the record to the end of the command's last field, so
		// bytes[used] is the first one out of bounds: for 72 that is the 73rd byte.
		unsigned int used;
	} cases[] = {
		{BPF_MAP_CREATE, 72}, {BPF_MAP_LOOKUP_ELEM, 32}, {BPF_OBJ_PIN, 20}, {BPF_PROG_ATTACH, 32},
		{BPF_PROG_TEST_RUN, 76}, {BPF_PROG_GET_NEXT_ID, 8}, {BPF_PROG_GET_FD_BY_ID, 4},
		{BPF_MAP_GET_FD_BY_ID, 12}, {BPF_OBJ_GET_INFO_BY_FD, 16}, {BPF_RAW_TRACEPOINT_OPEN, 12},
		{BPF_BTF_LOAD, 32}, {BPF_TASK_FD_QUERY, 48}, {BPF_MAP_FREEZE, 4}, {BPF_MAP_LOOKUP_BATCH, 56},
		{BPF_LINK_CREATE, 60}, {BPF_LINK_UPDATE, 16}, {BPF_ENABLE_STATS, 4}, {BPF_ITER_CREATE, 8},
		{BPF_PROG_BIND_MAP, 12},
	};
	for (const auto &c : cases) {
		union bpf_attr a = {};
		a.bytes[c.used] = 1;
		EXPECT_EQ(bpf(c.cmd, a), -EINVAL) << c.cmd;
		// The last used byte is the command's own: the capability check follows.
		if (c.cmd == BPF_PROG_GET_FD_BY_ID || c.cmd == BPF_ENABLE_STATS || c.cmd == BPF_BTF_LOAD) {
			union bpf_attr b = {};
			b.bytes[c.used - 1] = 1;
			EXPECT_EQ(bpf(c.cmd, b), -EPERM) << c.cmd;
		}
	}
	// Program by id: byte 4 is past its used size.
	union bpf_attr a = {};
	a.bytes[4] = 1;
	EXPECT_EQ(bpf(BPF_PROG_GET_FD_BY_ID, a), -EINVAL);
	// An all-zero record passes the size check, which leaves the missing capability as the answer.
	EXPECT_EQ(bpf(BPF_PROG_GET_FD_BY_ID, bpf_attr_zero()), -EPERM);
	// The query checks its capability first, its size after.
	union bpf_attr q = {};
	q.bytes[64] = 1;
	EXPECT_EQ(bpf(BPF_PROG_QUERY, q), -EPERM);
	// The record is unchanged, so the move from -EPERM to -EINVAL comes from the added capability
	// alone.
	keep_caps({CAP_NET_ADMIN});
	EXPECT_EQ(bpf(BPF_PROG_QUERY, q), -EINVAL);
	union bpf_attr flags = {};
	flags.query.query_flags = 2;
	EXPECT_EQ(bpf(BPF_PROG_QUERY, flags), -EINVAL);
}

// Run with the fixture's full credentials, so no refusal here is about capabilities. -EBADF marks
// success of a kind: every flag check passed and the command went on to look up a descriptor.
TEST_F(bpf_syscall, command_checks_refuse_bad_flags)
{
	// Builds a zeroed record and lets the given function change it, so each case shows just the
	// fields that matter.
	const auto with = [](auto set) {
		union bpf_attr a = {};
		set(a);
		return a;
	};
	EXPECT_EQ(bpf(BPF_OBJ_PIN, with([](union bpf_attr &a) { a.file_flags = 0x8; })), -EINVAL);
	// A path descriptor counts only together with BPF_F_PATH_FD; set alone it is refused.
	EXPECT_EQ(bpf(BPF_OBJ_PIN, with([](union bpf_attr &a) { a.path_fd = 3; })), -EINVAL);
	EXPECT_EQ(bpf(BPF_OBJ_GET, with([](union bpf_attr &a) { a.bpf_fd = 1; })), -EINVAL);
	EXPECT_EQ(bpf(BPF_OBJ_GET, with([](union bpf_attr &a) { a.file_flags = 0x20; })), -EINVAL);
	// Attach types: 48 is past the table, 33 maps to no program type.
	EXPECT_EQ(bpf(BPF_PROG_ATTACH, with([](union bpf_attr &a) { a.attach_type = 48; })), -EINVAL);
	EXPECT_EQ(bpf(BPF_PROG_ATTACH, with([](union bpf_attr &a) { a.attach_type = 33; })), -EINVAL);
	// Detach and query know no hook of a type without one (33: none, 37: device XDP, 48: past the table).
	for (u32 t : {33u, 37u, 48u}) {
		EXPECT_EQ(bpf(BPF_PROG_DETACH, with([t](union bpf_attr &a) { a.attach_type = t; })), -EINVAL) << t;
		EXPECT_EQ(bpf(BPF_PROG_QUERY, with([t](union bpf_attr &a) { a.query.attach_type = t; })), -EINVAL) << t;
	}
	// The accepted flags depend on the attach type: 0x8 is refused here for type 0, but passes for
	// type 47 in the test of unbuilt objects further down.
	EXPECT_EQ(bpf(BPF_PROG_ATTACH, with([](union bpf_attr &a) { a.attach_flags = 0x8; })), -EINVAL);
	// Likewise relative_fd: type 0 refuses it, while type 46 below takes it and gets as far as the
	// program lookup.
	EXPECT_EQ(bpf(BPF_PROG_ATTACH, with([](union bpf_attr &a) { a.relative_fd = 1; })), -EINVAL);
	// Good checks reach the program lookup: no descriptor names one.
	EXPECT_EQ(bpf(BPF_PROG_ATTACH, with([](union bpf_attr &a) { a.attach_flags = 0x47; })), -EBADF);
	EXPECT_EQ(bpf(BPF_PROG_ATTACH, with([](union bpf_attr &a) {
			      a.attach_type = 46;
			      a.attach_flags = 0x203c;
			      a.relative_fd = 1;
		      })),
		  -EBADF);
	// A context size without a buffer is refused here, and a buffer without a size in the next
	// call.
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, with([](union bpf_attr &a) { a.test.ctx_size_in = 4; })), -EINVAL);
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, with([](union bpf_attr &a) { a.test.ctx_out = 4; })), -EINVAL);
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, bpf_attr_zero()), -EBADF);
	// 0x18 asks for read-only and write-only at once; 0x1 in the next call is not a mode flag at
	// all.
	EXPECT_EQ(bpf(BPF_MAP_GET_FD_BY_ID, with([](union bpf_attr &a) { a.open_flags = 0x18; })), -EINVAL);
	EXPECT_EQ(bpf(BPF_MAP_GET_FD_BY_ID, with([](union bpf_attr &a) { a.open_flags = 0x1; })), -EINVAL);
	EXPECT_EQ(bpf(BPF_LINK_UPDATE, with([](union bpf_attr &a) { a.link_update.flags = 0x1; })), -EINVAL);
	EXPECT_EQ(bpf(BPF_ITER_CREATE, with([](union bpf_attr &a) { a.iter_create.flags = 1; })), -EINVAL);
	EXPECT_EQ(bpf(BPF_PROG_BIND_MAP, with([](union bpf_attr &a) { a.prog_bind_map.flags = 1; })), -EINVAL);
	EXPECT_EQ(bpf(BPF_PROG_BIND_MAP, bpf_attr_zero()), -EBADF);
}

TEST_F(bpf_syscall, task_descriptor_query_finds_task_and_file_then_answers_nothing)
{
	int mfd = create();
	ASSERT_GE(mfd, 0);
	// A thread that has not run yet is a task with a pid; it sees our descriptors.
	struct task_struct *t = ktest_task_create({}, [] {});
	struct files_struct *saved = t->files;
	// The thread borrows the caller's descriptor table, so the number in mfd names the same file
	// when the query looks it up through this task.
	t->files = current->files;
	union bpf_attr a = {};
	a.task_fd_query.pid = (u32)task_pid_vnr(t);
	a.task_fd_query.fd = (u32)mfd;
	// Both the task and the file were found, but a map's file is nothing the query can describe.
	EXPECT_EQ(bpf(BPF_TASK_FD_QUERY, a), -ENOTSUPP);
	a.task_fd_query.fd = 900;
	EXPECT_EQ(bpf(BPF_TASK_FD_QUERY, a), -EBADF);
	// The thread must have its own table back before it finishes: the pointer was lent without
	// taking a reference, so its exit must not act on the caller's table.
	t->files = saved;
	ktest_task_finish(t);
	a.task_fd_query.pid = 999999;
	EXPECT_EQ(bpf(BPF_TASK_FD_QUERY, a), -ENOENT);
	// The pid still names no task, yet the answer changes from -ENOENT to -EINVAL: flags are
	// checked before the task is looked up.
	a.task_fd_query.flags = 1;
	EXPECT_EQ(bpf(BPF_TASK_FD_QUERY, a), -EINVAL);
	keep_caps({CAP_BPF});
	// With the bad flag still set the answer is now -EPERM, so the capability comes before the
	// flags, and CAP_BPF is not enough.
	EXPECT_EQ(bpf(BPF_TASK_FD_QUERY, a), -EPERM);
	close_fd(mfd);
}

// ---- Statistics and the controls ----

TEST_F(bpf_syscall, statistics_descriptors_each_hold_the_switch)
{
	union bpf_attr a = {};
	a.enable_stats.type = 1;
	EXPECT_EQ(bpf(BPF_ENABLE_STATS, a), -EINVAL);
	a.enable_stats.type = 0;
	// Each descriptor counts as one user of the switch, so two of them bring the key to 2 and
	// statistics stay on until both are gone.
	int fd1 = (int)bpf(BPF_ENABLE_STATS, a), fd2 = (int)bpf(BPF_ENABLE_STATS, a);
	ASSERT_GE(fd1, 0);
	ASSERT_GE(fd2, 0);
	struct file *f = fget((unsigned int)fd1);
	char buf[64];
	EXPECT_STREQ(f->f_path.dentry->d_op->d_dname(f->f_path.dentry, buf, sizeof(buf)), "anon_inode:bpf-stats");
	EXPECT_TRUE(test_bit((unsigned long)fd1, files_fdtable(current->files)->close_on_exec));
	// Dropped before the count is tested, as a file still held here would not be released when its
	// descriptor is closed.
	fput(f);
	EXPECT_EQ(static_key_count(&bpf_stats_enabled_key), 2);
	close_fd(fd1);
	settle();
	EXPECT_TRUE(bpf_stats_on());
	close_fd(fd2);
	settle();
	EXPECT_FALSE(bpf_stats_on());
	// At the ceiling of users the command refuses.
	atomic_set(&bpf_stats_enabled_key.enabled, BPF_STATS_MAX_USERS - 1);
	// Takes the last free place, from one below the ceiling up to it, so the next request finds
	// none.
	fd1 = (int)bpf(BPF_ENABLE_STATS, a);
	EXPECT_GE(fd1, 0);
	EXPECT_EQ(bpf(BPF_ENABLE_STATS, a), -EBUSY);
	close_fd(fd1);
	settle();
	// Back at one below the ceiling, which also shows that the refused request was not counted.
	EXPECT_EQ(static_key_count(&bpf_stats_enabled_key), BPF_STATS_MAX_USERS - 1);
	// The users set by hand have no descriptors to close, so the count is cleared by hand too;
	// otherwise statistics would stay on for later tests.
	atomic_set(&bpf_stats_enabled_key.enabled, 0);
	keep_caps({CAP_BPF});
	EXPECT_EQ(bpf(BPF_ENABLE_STATS, a), -EPERM);
}

// Values 0 and 2 can be changed again, but 1 is one-way: once written, only another 1 is accepted.
// An invalid or refused write leaves the old value in place.
TEST_F(bpf_syscall, unprivileged_switch_locks_at_one)
{
	EXPECT_EQ(sysctl_read(0), "2\n");
	EXPECT_EQ(sysctl(0, "0"), 0);
	EXPECT_EQ(sysctl_unprivileged_bpf_disabled, 0);
	EXPECT_EQ(sysctl(0, "3"), -EINVAL);
	EXPECT_EQ(sysctl_unprivileged_bpf_disabled, 0);
	EXPECT_EQ(sysctl(0, "1"), 0);
	EXPECT_EQ(sysctl(0, "1"), 0);
	EXPECT_EQ(sysctl(0, "0"), -EPERM);
	EXPECT_EQ(sysctl(0, "2"), -EPERM);
	EXPECT_EQ(sysctl_unprivileged_bpf_disabled, 1);
	// The control would refuse this step, so the variable is set directly.
	sysctl_unprivileged_bpf_disabled = 2;
	// Without the system administrator's capability both controls can still be read, but writes
	// fail and change nothing, even with these two capabilities.
	keep_caps({CAP_BPF, CAP_NET_ADMIN});
	EXPECT_EQ(sysctl_read(0), "2\n");
	EXPECT_EQ(sysctl_read(1), "0\n");
	EXPECT_EQ(sysctl(0, "0"), -EPERM);
	EXPECT_EQ(sysctl(1, "1"), -EPERM);
	EXPECT_EQ(sysctl_unprivileged_bpf_disabled, 2);
	EXPECT_FALSE(bpf_stats_on());
}

// The control holds at most one user of the switch however often 1 is written, and gives back only
// that one. Descriptors count separately, so the two ways of turning statistics on do not disturb
// each other.
TEST_F(bpf_syscall, stats_control_counts_once_beside_descriptors)
{
	EXPECT_EQ(sysctl(1, "1"), 0);
	EXPECT_EQ(sysctl(1, "1"), 0);
	EXPECT_EQ(static_key_count(&bpf_stats_enabled_key), 1);
	EXPECT_EQ(sysctl_read(1), "1\n");
	EXPECT_EQ(sysctl(1, "2"), -EINVAL);
	union bpf_attr a = {};
	int fd = (int)bpf(BPF_ENABLE_STATS, a);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sysctl(1, "0"), 0);
	// A second 0 has nothing left to give back; were it counted, it would take away the
	// descriptor's user and turn statistics off.
	EXPECT_EQ(sysctl(1, "0"), 0);
	EXPECT_TRUE(bpf_stats_on());
	// The control reports its own state, not the switch: it reads 0 while the descriptor keeps
	// statistics on.
	EXPECT_EQ(sysctl_read(1), "0\n");
	close_fd(fd);
	settle();
	EXPECT_FALSE(bpf_stats_on());
	EXPECT_EQ(sysctl(1, "1"), 0);
	EXPECT_EQ(sysctl(1, "0"), 0);
	EXPECT_FALSE(bpf_stats_on());
}

// ---- Map creation ----

TEST_F(bpf_syscall, map_creation_refuses_bad_attributes)
{
	const struct {
		const char *what;
		void (*set)(union bpf_attr &a);
		long err;
	} cases[] = {
		{"type 0", [](union bpf_attr &a) { a.map_type = 0; }, -EINVAL},
		{"type 7", [](union bpf_attr &a) { a.map_type = 7; }, -EINVAL},
		{"type 17", [](union bpf_attr &a) { a.map_type = 17; }, -EINVAL},
		{"type 28", [](union bpf_attr &a) { a.map_type = 28; }, -EINVAL},
		{"type 33", [](union bpf_attr &a) { a.map_type = 33; }, -EINVAL},
		{"both modes", [](union bpf_attr &a) { a.map_flags = 0x18; }, -EINVAL},
		{"numa 1", [](union bpf_attr &a) { a.map_flags = 0x4; a.numa_node = 1; }, -EINVAL},
		{"extra", [](union bpf_attr &a) { a.map_extra = 1; }, -EINVAL},
		{"key type alone", [](union bpf_attr &a) { a.btf_key_type_id = 1; }, -EINVAL},
		{"kernel value type", [](union bpf_attr &a) { a.btf_kernel_value_type_id = 1; }, -EINVAL},
		{"type ids without objects", [](union bpf_attr &a) { a.btf_value_type_id = 1; }, -EBADF},
		{"no such device", [](union bpf_attr &a) { a.map_ifindex = 0x7777; }, -EINVAL},
		{"16 characters", [](union bpf_attr &a) { memcpy(a.map_name, "abcdefghijklmnop", 16); }, -EINVAL},
		{"dash", [](union bpf_attr &a) { memcpy(a.map_name, "a-b", 3); }, -EINVAL},
		{"the type's own check", [](union bpf_attr &a) { a.key_size = 8; }, -EINVAL},
	};
	// Each case starts from a fresh valid record and changes only what its label says, so the
	// refusal can be put down to that change. Sixteen name characters fail because no room is left
	// for the terminating zero; type ids without an object get as far as the descriptor lookup,
	// hence -EBADF.
	for (const auto &c : cases) {
		union bpf_attr a = create_attr();
		c.set(a);
		EXPECT_EQ(bpf(BPF_MAP_CREATE, a), c.err) << c.what;
	}
	// A numa node is read only with its flag.
	union bpf_attr a = create_attr();
	// Node 5 is ignored here because flag 0x4 is not set. With the flag the node is checked: 0
	// passes below, and 1 was refused in the table above.
	a.numa_node = 5;
	int fd = (int)bpf(BPF_MAP_CREATE, a);
	EXPECT_GE(fd, 0);
	close_fd(fd);
	a.map_flags = 0x4;
	a.numa_node = 0;
	fd = (int)bpf(BPF_MAP_CREATE, a);
	EXPECT_GE(fd, 0);
	close_fd(fd);
}

TEST_F(bpf_syscall, map_names_take_fifteen_name_characters)
{
	union bpf_attr a = create_attr();
	// Fifteen bytes leave the sixteenth zero, which ends the name. Letters of both cases, digits,
	// underscore and dot are all accepted.
	memcpy(a.map_name, "Ab_9.xyz_12345.", 15);
	int fd = (int)bpf(BPF_MAP_CREATE, a);
	ASSERT_GE(fd, 0);
	struct file *f = fget((unsigned int)fd);
	struct bpf_map *map = __bpf_map_get(f);
	EXPECT_STREQ(map->name, "Ab_9.xyz_12345.");
	// Both counts belong to the descriptor. fget holds the file and not the map, so it adds
	// nothing here.
	EXPECT_EQ(map->refcnt.counter, 1);
	EXPECT_EQ(map->usercnt.counter, 1);
	// Without the node flag the map records no node, written as -1.
	EXPECT_EQ(map->numa_node, -1);
	EXPECT_GT(map->id, 0u);
	fput(f);
	int fd2 = (int)bpf(BPF_MAP_CREATE, a);
	f = fget((unsigned int)fd2);
	struct bpf_map *map2 = __bpf_map_get(f);
	// The first map is still alive and no other was made in between, so ids and cookies follow one
	// another.
	EXPECT_EQ(map2->id, map->id + 1);
	EXPECT_EQ(map2->cookie, map->cookie + 1);
	fput(f);
	close_fd(fd);
	close_fd(fd2);
	char name[16];
	// Reading stops at the first zero byte: the length is 2, and the dash behind it, which is
	// refused in a name, is never reached.
	EXPECT_EQ(bpf_obj_name_cpy(name, "ab\0-", 16), 2);
	EXPECT_EQ(bpf_obj_name_cpy(name, "a b", 16), -EINVAL);
}

TEST_F(bpf_syscall, map_creation_privileges)
{
	ktest_expect_warning("kernel/bpf/map.cpp:");
	keep_caps({});
	// Unprivileged BPF is off until the switch says 0.
	EXPECT_EQ(bpf(BPF_MAP_CREATE, create_attr()), -EPERM);
	// At 0 a caller without capabilities may create the plain type, but the queue type still needs
	// CAP_BPF.
	sysctl_unprivileged_bpf_disabled = 0;
	int fd = (int)bpf(BPF_MAP_CREATE, create_attr());
	EXPECT_GE(fd, 0);
	close_fd(fd);
	EXPECT_EQ(bpf(BPF_MAP_CREATE, create_attr(KT_PRIV_TYPE)), -EPERM);
	keep_caps({CAP_BPF});
	// CAP_BPF is enough whatever the switch says, so even the locked value 1 does not stop this
	// creation.
	sysctl_unprivileged_bpf_disabled = 1;
	fd = (int)bpf(BPF_MAP_CREATE, create_attr(KT_PRIV_TYPE));
	EXPECT_GE(fd, 0);
	close_fd(fd);
	// A type of no privilege class.
	bpf_map_types[7] = &kt_ops;
	EXPECT_EQ(bpf(BPF_MAP_CREATE, create_attr(7)), -EPERM);
	// TearDown clears only the two fixture slots, so a slot borrowed by one test has to be emptied
	// here.
	bpf_map_types[7] = nullptr;
	// The network administrator's types.
	bpf_map_types[BPF_MAP_TYPE_DEVMAP] = &kt_ops;
	EXPECT_EQ(bpf(BPF_MAP_CREATE, create_attr(BPF_MAP_TYPE_DEVMAP)), -EPERM);
	// CAP_BPF alone was refused for this type; the network administrator's capability is needed
	// with it.
	keep_caps({CAP_BPF, CAP_NET_ADMIN});
	fd = (int)bpf(BPF_MAP_CREATE, create_attr(BPF_MAP_TYPE_DEVMAP));
	EXPECT_GE(fd, 0);
	close_fd(fd);
	bpf_map_types[BPF_MAP_TYPE_DEVMAP] = nullptr;
}

// ---- Descriptors and elements ----

TEST_F(bpf_syscall, descriptor_modes_gate_reads_and_writes)
{
	int rw = create(), ro = create(BPF_F_RDONLY), wo = create(BPF_F_WRONLY);
	ASSERT_GE(rw, 0);
	ASSERT_GE(ro, 0);
	ASSERT_GE(wo, 0);
	struct file *f = fget((unsigned int)ro);
	EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ);
	// Read-only is a property of the descriptor: it shows in the file's mode and is removed from
	// the map's own flags.
	EXPECT_EQ(__bpf_map_get(f)->map_flags, 0u);
	fput(f);
	u64 v = 0;
	EXPECT_EQ(update(ro, 1, 5), -EPERM);
	EXPECT_EQ(update(wo, 1, 5), 0);
	EXPECT_EQ(lookup(wo, 1, &v), -EPERM);
	put_user_bytes(KEY, std::string("\1\0\0\0", 4));
	EXPECT_EQ(bpf(BPF_MAP_DELETE_ELEM, elem_attr(ro)), -EPERM);
	EXPECT_EQ(bpf(BPF_MAP_GET_NEXT_KEY, elem_attr(wo, false)), -EPERM);
	// Lookup-and-delete both reads and writes, so neither a read-only nor a write-only descriptor
	// will do.
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, elem_attr(ro)), -EPERM);
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, elem_attr(wo)), -EPERM);
	union bpf_attr b = {};
	b.batch.map_fd = (u32)wo;
	// An empty batch returns 0 without doing any work, so one element is asked for to make the
	// refusal meaningful.
	b.batch.count = 1;
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_BATCH, b), -EPERM);
	b.batch.map_fd = (u32)ro;
	EXPECT_EQ(bpf(BPF_MAP_UPDATE_BATCH, b), -EPERM);
	EXPECT_EQ(bpf(BPF_MAP_DELETE_BATCH, b), -EPERM);
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_AND_DELETE_BATCH, b), -EPERM);
	// Not a descriptor, and a descriptor of something else.
	EXPECT_EQ(update(900, 1, 5), -EBADF);
	union bpf_attr s = {};
	int sfd = (int)bpf(BPF_ENABLE_STATS, s);
	EXPECT_EQ(update(sfd, 1, 5), -EINVAL);
	close_fd(sfd);
	// Each descriptor's file reads and writes nothing.
	f = fget((unsigned int)rw);
	// Null buffers are fine for these two calls, since the handlers refuse without touching them.
	EXPECT_EQ(f->f_op->read(f, nullptr, 0, nullptr), -EINVAL);
	EXPECT_EQ(f->f_op->write(f, nullptr, 0, nullptr), -EINVAL);
	EXPECT_EQ(f->f_op->poll(f, nullptr), (__poll_t)EPOLLERR);
	fput(f);
	close_fd(rw);
	close_fd(ro);
	close_fd(wo);
}

TEST_F(bpf_syscall, element_commands_round_trip)
{
	int fd = create();
	ASSERT_GE(fd, 0);
	u64 v = 0;
	EXPECT_EQ(lookup(fd, 3, &v), -ENOENT);
	// BPF_EXIST wants the key to be present and BPF_NOEXIST wants it absent; both failures leave
	// the map as it was.
	EXPECT_EQ(update(fd, 3, 0x1122334455667788ULL, BPF_EXIST), -ENOENT);
	EXPECT_EQ(update(fd, 3, 0x1122334455667788ULL, BPF_NOEXIST), 0);
	EXPECT_EQ(update(fd, 3, 1, BPF_NOEXIST), -EEXIST);
	EXPECT_EQ(lookup(fd, 3, &v), 0);
	EXPECT_EQ(v, 0x1122334455667788ULL);
	// A second key gives the walk below two steps, from 3 to 9, and then an end.
	EXPECT_EQ(update(fd, 9, 2), 0);
	// Lock flags need a spin lock in the value; other flags are invalid.
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_ELEM, elem_attr(fd, true, BPF_F_LOCK)), -EINVAL);
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_ELEM, elem_attr(fd, true, 2)), -EINVAL);
	EXPECT_EQ(update(fd, 3, 1, BPF_F_LOCK), -EINVAL);
	// The first key, then the next, then the end.
	EXPECT_EQ(bpf(BPF_MAP_GET_NEXT_KEY, [&] {
			      union bpf_attr a = elem_attr(fd, false);
			      a.next_key = uptr(VAL);
			      return a;
		      }()),
		  0);
	EXPECT_EQ(get_user_bytes(VAL, 4), std::string("\3\0\0\0", 4));
	put_user_bytes(KEY, std::string("\3\0\0\0", 4));
	EXPECT_EQ(bpf(BPF_MAP_GET_NEXT_KEY, elem_attr(fd)), 0);
	// The record set only the value pointer, and the next key arrived there because the two fields
	// share their place.
	EXPECT_EQ(get_user_bytes(VAL, 4), std::string("\x09\0\0\0", 4));
	put_user_bytes(KEY, std::string("\x09\0\0\0", 4));
	EXPECT_EQ(bpf(BPF_MAP_GET_NEXT_KEY, elem_attr(fd)), -ENOENT);
	// Without the slot lookup-and-delete is not provided; delete is.
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, elem_attr(fd)), -ENOTSUPP);
	// Flags are checked before the missing operation, so this is -EINVAL where the same call
	// without a flag gave -ENOTSUPP.
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, elem_attr(fd, true, 1)), -EINVAL);
	// KEY still holds 9 from the end of the walk, so that entry goes and key 3 stays for the last
	// checks.
	EXPECT_EQ(bpf(BPF_MAP_DELETE_ELEM, elem_attr(fd)), 0);
	EXPECT_EQ(bpf(BPF_MAP_DELETE_ELEM, elem_attr(fd)), -ENOENT);
	// A bad user pointer, for a key that is there.
	put_user_bytes(KEY, std::string("\3\0\0\0", 4));
	// Key 3 is still in the map, so the lookup gets past finding the entry and fails on copying
	// the value out.
	union bpf_attr bad = elem_attr(fd);
	bad.value = 0xc0000000UL;
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_ELEM, bad), -EFAULT);
	EXPECT_EQ(bpf(BPF_MAP_UPDATE_ELEM, bad), -EFAULT);
	close_fd(fd);
}

TEST_F(bpf_syscall, zero_sized_keys_refuse_a_key_pointer)
{
	// Static because a map uses its operations until deferred work frees it, which can be after
	// the test body has ended.
	static const struct bpf_map_ops zk_ops = [] {
		struct bpf_map_ops o = kt_ops;
		o.map_alloc = [](union bpf_attr *attr) {
			// The allocation is given a 4-byte key, and the size is set to 0 only on the finished
			// map.
			attr->key_size = 4;
			struct bpf_map *m = kt_alloc(attr);
			if (!IS_ERR(m))
				m->key_size = 0;
			return m;
		};
		return o;
	}();
	bpf_map_types[KT_TYPE] = &zk_ops;
	union bpf_attr c = create_attr();
	c.key_size = 0;
	int fd = (int)bpf(BPF_MAP_CREATE, c);
	ASSERT_GE(fd, 0);
	// The record carries a key pointer although the map has no key, and that is an error rather
	// than something ignored.
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_ELEM, elem_attr(fd)), -EINVAL);
	close_fd(fd);
}

TEST_F(bpf_syscall, queue_lookup_and_delete_refuses_flags)
{
	int fd = (int)bpf(BPF_MAP_CREATE, create_attr(KT_PRIV_TYPE));
	ASSERT_GE(fd, 0);
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, elem_attr(fd, true, BPF_F_LOCK)), -EINVAL);
	close_fd(fd);
}

// ---- Batches ----

TEST_F(bpf_syscall, batches_walk_update_and_delete)
{
	int fd = create();
	ASSERT_GE(fd, 0);
	// A null in_batch starts the walk at the first key; otherwise the walk continues after the key
	// stored at INB. The place it reached is written to OUTB.
	auto batch = [&](u32 count, bool in = false) {
		union bpf_attr b = {};
		b.batch.map_fd = (u32)fd;
		b.batch.keys = uptr(KEYS);
		b.batch.values = uptr(VALS);
		b.batch.count = count;
		b.batch.in_batch = in ? uptr(INB) : 0;
		b.batch.out_batch = uptr(OUTB);
		return b;
	};
	// Count 0 touches nothing, not even the count.
	put_user_bytes(KEYS, std::string(64, '\x77'));
	union bpf_attr b = batch(0);
	// An address that could not be read: the calls succeed only because an empty batch never looks
	// at it.
	b.batch.in_batch = 0x10;
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_BATCH, b), 0);
	EXPECT_EQ(bpf(BPF_MAP_UPDATE_BATCH, b), 0);
	EXPECT_EQ(bpf(BPF_MAP_DELETE_BATCH, b), 0);
	EXPECT_EQ(get_user_bytes(KEYS, 64), std::string(64, '\x77'));
	EXPECT_EQ(read_back().batch.count, 0u);
	// Update three; the fourth key is past the map, so three count.
	u32 keys[4] = {2, 5, 7, 40};
	u64 vals[4] = {20, 50, 70, 400};
	put_user_bytes(KEYS, std::string((const char *)keys, sizeof(keys)));
	put_user_bytes(VALS, std::string((const char *)vals, sizeof(vals)));
	// Keys 2, 5 and 7 are stored before key 40 fails. The error does not undo them, and the count
	// tells the caller how many took effect.
	EXPECT_EQ(bpf(BPF_MAP_UPDATE_BATCH, batch(4)), -E2BIG);
	EXPECT_EQ(read_back().batch.count, 3u);
	// Walk two at a time from the start, then from after the last key.
	put_user_bytes(KEYS, std::string(64, 0));
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_BATCH, batch(2)), 0);
	EXPECT_EQ(read_back().batch.count, 2u);
	EXPECT_EQ(get_user_bytes(KEYS, 8), std::string("\2\0\0\0\5\0\0\0", 8));
	EXPECT_EQ(get_user_bytes(OUTB, 4), std::string("\5\0\0\0", 4));
	u64 got[2];
	memcpy(got, get_user_bytes(VALS, 16).data(), 16);
	EXPECT_EQ(got[0], 20u);
	EXPECT_EQ(got[1], 50u);
	// To go on, the caller hands back the position it was given: 5 came out in OUTB and goes in
	// through INB, so the walk resumes at 7.
	put_user_bytes(INB, std::string("\5\0\0\0", 4));
	// -ENOENT here means the end was reached, not that nothing was copied. Two were asked for and
	// one was left, so a caller has to read the count even on this error.
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_BATCH, batch(2, true)), -ENOENT);
	EXPECT_EQ(read_back().batch.count, 1u);
	EXPECT_EQ(get_user_bytes(KEYS, 4), std::string("\7\0\0\0", 4));
	EXPECT_EQ(get_user_bytes(OUTB, 4), std::string("\7\0\0\0", 4));
	// Lock flags need a spin lock; any other element flag is invalid.
	b = batch(1);
	b.batch.elem_flags = BPF_F_LOCK;
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_BATCH, b), -EINVAL);
	b.batch.elem_flags = 1;
	EXPECT_EQ(bpf(BPF_MAP_DELETE_BATCH, b), -EINVAL);
	EXPECT_EQ(bpf(BPF_MAP_UPDATE_BATCH, b), -EINVAL);
	// Delete two, the second already gone: one counts.
	u32 del[2] = {2, 2};
	// The first 2 removes the entry and the second finds it gone, so the batch stops with one
	// done.
	put_user_bytes(KEYS, std::string((const char *)del, sizeof(del)));
	EXPECT_EQ(bpf(BPF_MAP_DELETE_BATCH, batch(2)), -ENOENT);
	EXPECT_EQ(read_back().batch.count, 1u);
	// A slot the type lacks.
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_AND_DELETE_BATCH, batch(1)), -ENOTSUPP);
	close_fd(fd);
}

// ---- Freezing, mappings, fdinfo ----

TEST_F(bpf_syscall, freezing_ends_user_writes)
{
	int fd = create(), ro = create(BPF_F_RDONLY);
	union bpf_attr a = {};
	a.map_fd = (u32)ro;
	// Freezing needs write access, which a read-only descriptor lacks.
	EXPECT_EQ(bpf(BPF_MAP_FREEZE, a), -EPERM);
	a.map_fd = (u32)fd;
	EXPECT_EQ(update(fd, 1, 1), 0);
	EXPECT_EQ(bpf(BPF_MAP_FREEZE, a), 0);
	// A frozen map no longer grants write access through its descriptor, so a second freeze is
	// refused just as the update after it is.
	EXPECT_EQ(bpf(BPF_MAP_FREEZE, a), -EPERM);
	EXPECT_EQ(update(fd, 1, 2), -EPERM);
	u64 v;
	EXPECT_EQ(lookup(fd, 1, &v), 0);
	EXPECT_EQ(v, 1u);
	a.map_fd = 900;
	EXPECT_EQ(bpf(BPF_MAP_FREEZE, a), -EBADF);
	close_fd(fd);
	close_fd(ro);
}

TEST_F(bpf_syscall, mappings_count_as_writers)
{
	int fd = create();
	struct file *f = fget((unsigned int)fd);
	struct bpf_map *map = __bpf_map_get(f);
	// Built by hand and passed straight to the file's mmap handler, so the test controls the flags
	// and plays the memory manager's open and close calls itself.
	struct vm_area_struct vma = {};
	vma.file = f;
	// Private mappings are refused.
	vma.vm_flags = VM_READ | VM_WRITE | VM_MAYWRITE | VM_MAYEXEC;
	EXPECT_EQ(f->f_op->mmap(f, &vma), -EINVAL);
	vma.vm_flags |= VM_SHARED;
	ASSERT_EQ(f->f_op->mmap(f, &vma), 0);
	// The mapping may not be made executable later, although the request allowed it.
	EXPECT_FALSE(vma.vm_flags & VM_MAYEXEC);
	EXPECT_TRUE(bpf_map_write_active(map));
	union bpf_attr a = {};
	a.map_fd = (u32)fd;
	// A writable mapping could change the map without any command, so freezing has to wait until
	// none is left.
	EXPECT_EQ(bpf(BPF_MAP_FREEZE, a), -EBUSY);
	// Duplicating a mapping adds a writer: one from mmap and one from open make two, and only the
	// second close brings the count back to zero.
	vma.ops->open(&vma);
	vma.ops->close(&vma);
	vma.ops->close(&vma);
	EXPECT_FALSE(bpf_map_write_active(map));
	// A read-only mapping may never become writable and is no writer.
	struct vm_area_struct ro = {};
	ro.file = f;
	ro.vm_flags = VM_READ | VM_SHARED | VM_MAYWRITE;
	ASSERT_EQ(f->f_op->mmap(f, &ro), 0);
	EXPECT_FALSE(ro.vm_flags & VM_MAYWRITE);
	EXPECT_FALSE(bpf_map_write_active(map));
	EXPECT_EQ(bpf(BPF_MAP_FREEZE, a), 0);
	// Frozen: no writable mapping.
	EXPECT_EQ(f->f_op->mmap(f, &vma), -EPERM);
	// The refused mapping was not counted as a writer.
	EXPECT_FALSE(bpf_map_write_active(map));
	fput(f);
	close_fd(fd);
	// Read-only for programs: no writable mapping either.
	fd = create(BPF_F_RDONLY_PROG);
	f = fget((unsigned int)fd);
	// The same writable mapping fails with -EACCES here, as against -EPERM for a frozen map.
	EXPECT_EQ(f->f_op->mmap(f, &vma), -EACCES);
	fput(f);
	close_fd(fd);
}

TEST_F(bpf_syscall, fdinfo_text)
{
	union bpf_attr a = create_attr(KT_TYPE, 12, 10, BPF_F_RDONLY | BPF_F_NO_PREALLOC);
	int fd = (int)bpf(BPF_MAP_CREATE, a);
	ASSERT_GE(fd, 0);
	struct file *f = fget((unsigned int)fd);
	struct bpf_map *map = __bpf_map_get(f);
	char buf[64];
	EXPECT_STREQ(f->f_path.dentry->d_op->d_dname(f->f_path.dentry, buf, sizeof(buf)), "anon_inode:bpf-map");
	// Only 0x1, BPF_F_NO_PREALLOC, appears among the flags, because BPF_F_RDONLY went to the
	// descriptor's mode.
	std::string want = "map_type:\t1\nkey_size:\t4\nvalue_size:\t12\nmax_entries:\t10\nmap_flags:\t0x1\n"
			   "map_extra:\t0x0\nmemlock:\t4106\nmap_id:\t" +
			   std::to_string(map->id) + "\nfrozen:\t0\n";
	EXPECT_EQ(fdinfo_text(fd), want);
	struct bpf_map_owner *owner = (struct bpf_map_owner *)kzalloc(sizeof(*owner), GFP_KERNEL);
	owner->type = 3;
	owner->jited = 1;
	// From here the record belongs to the map; the test does not free it. The two owner lines
	// appear in the text only when it is set.
	map->owner = owner;
	EXPECT_EQ(fdinfo_text(fd), want + "owner_prog_type:\t3\nowner_jited:\t1\n");
	fput(f);
	close_fd(fd);
}

TEST_F(bpf_syscall, last_user_reference_releases_and_frees_after_work)
{
	int fd = create();
	// Takes a reference without a user reference, the way a program holds a map, so closing the
	// descriptor is not the end of the map.
	struct bpf_map *map = bpf_map_get((u32)fd);
	ASSERT_FALSE(IS_ERR(map));
	u32 id = map->id;
	close_fd(fd);
	settle();
	// The program-side reference keeps the map, and its id.
	EXPECT_EQ(kt_live_maps, 1);
	EXPECT_EQ(map->id, id);
	EXPECT_EQ(bpf_map_inc_not_zero(map), map);
	// Two puts match two references: the one just taken by bpf_map_inc_not_zero and the one from
	// bpf_map_get.
	bpf_map_put(map);
	bpf_map_put(map);
	// The last put clears the id at once but leaves the memory to deferred work. Reading the map
	// is therefore still valid here, and no longer after settle.
	EXPECT_EQ(map->id, 0u);
	settle();
	EXPECT_EQ(kt_live_maps, 0);
}

// ---- The in-kernel entries ----

TEST_F(bpf_syscall, kernel_entries_take_their_command_sets)
{
	union bpf_attr a = create_attr();
	int fd = kern_sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
	ASSERT_GE(fd, 0);
	u32 key = 4;
	u64 val = 44, got = 0;
	union bpf_attr e = {};
	e.map_fd = (u32)fd;
	// The caller is the kernel, so these are plain kernel addresses and not offsets into simulated
	// user memory.
	e.key = (u64)(unsigned long)&key;
	e.value = (u64)(unsigned long)&val;
	EXPECT_EQ(kern_sys_bpf(BPF_MAP_UPDATE_ELEM, &e, sizeof(e)), 0);
	// Lookup is not in this entry's set, though the same record just worked for an update.
	EXPECT_EQ(kern_sys_bpf(BPF_MAP_LOOKUP_ELEM, &e, sizeof(e)), -EINVAL);
	// The two entries differ on the test run: bpf_sys_bpf refuses the command, while kern_sys_bpf
	// below accepts it and checks its fields.
	EXPECT_EQ(bpf_sys_bpf(BPF_PROG_TEST_RUN, &e, sizeof(e)), -EINVAL);
	EXPECT_EQ(bpf_sys_bpf(BPF_MAP_DELETE_ELEM, &e, sizeof(e)), 0);
	// The descriptor made by the kernel entry is an ordinary one, so the user's commands work on
	// it as well.
	EXPECT_EQ(update(fd, 4, 45), 0);
	EXPECT_EQ(lookup(fd, 4, &got), 0);
	EXPECT_EQ(got, 45u);
	// The test run of syscall programs: fields it may not be given.
	union bpf_attr t = {};
	t.test.repeat = 1;
	EXPECT_EQ(kern_sys_bpf(BPF_PROG_TEST_RUN, &t, sizeof(t)), -EINVAL);
	// With the refused field cleared the call gets as far as the program lookup, where 999 names
	// nothing.
	t.test.repeat = 0;
	t.test.prog_fd = 999;
	EXPECT_EQ(kern_sys_bpf(BPF_PROG_TEST_RUN, &t, sizeof(t)), -EBADF);
	close_fd(fd);
}

// ---- Commands whose objects this system does not make yet ----

TEST_F(bpf_syscall, handlers_of_unbuilt_objects_refuse_after_their_checks)
{
	const auto with = [](auto set) {
		union bpf_attr a = {};
		set(a);
		return a;
	};
	const struct {
		int cmd;
		union bpf_attr attr;
	} cases[] = {
		{BPF_OBJ_PIN, with([](union bpf_attr &a) { a.file_flags = BPF_F_PATH_FD; a.path_fd = 3; })},
		{BPF_BTF_LOAD, bpf_attr_zero()},
	};
	for (const auto &c : cases)
		EXPECT_EQ(bpf(c.cmd, c.attr), -EINVAL) << c.cmd;
	// No type-information object has id 0.
	EXPECT_EQ(bpf(BPF_BTF_GET_FD_BY_ID, bpf_attr_zero()), -ENOENT);
	// Gets and iterator files are built: past their checks they meet a
	// path that cannot be read and a descriptor that is not open.
	EXPECT_EQ(bpf(BPF_OBJ_GET, with([](union bpf_attr &a) { a.file_flags = 0x8 | BPF_F_PATH_FD; })), -EFAULT);
	EXPECT_EQ(bpf(BPF_ITER_CREATE, bpf_attr_zero()), -EBADF);
	// The last attach type is a tc one: its checks pass, and no program is found.
	EXPECT_EQ(bpf(BPF_PROG_ATTACH, with([](union bpf_attr &a) { a.attach_type = 47; a.attach_flags = 0x8; })),
		  -EBADF);
	// Type information needs either capability.
	keep_caps({CAP_BPF});
	// An empty record is invalid, so -EINVAL shows that the capability check was passed. Either
	// capability gets this far; with none the answer is -EPERM.
	EXPECT_EQ(bpf(BPF_BTF_LOAD, bpf_attr_zero()), -EINVAL);
	keep_caps({CAP_SYS_ADMIN});
	EXPECT_EQ(bpf(BPF_BTF_LOAD, bpf_attr_zero()), -EINVAL);
	keep_caps({});
	EXPECT_EQ(bpf(BPF_BTF_LOAD, bpf_attr_zero()), -EPERM);
}

// ---- Lookup-and-delete by type, batch bounds, special fields ----

TEST_F(bpf_syscall, lookup_and_delete_reaches_pop_or_the_slot_of_the_hash_types)
{
	static const struct bpf_map_ops pop_ops = [] {
		struct bpf_map_ops o = kt_ops;
		// The fill byte marks the route: 0x5a in the result means the pop operation ran, a stored
		// value means the other slot did.
		o.map_pop_elem = [](struct bpf_map *, void *value) -> long {
			memset(value, 0x5a, 8);
			return 0;
		};
		o.map_lookup_and_delete_elem = [](struct bpf_map *map, void *key, void *value, u64) -> int {
			void *v = kt_lookup(map, key);
			if (!v)
				return -ENOENT;
			// The value is copied before the delete, since v points into the entry that is about
			// to go.
			memcpy(value, v, map->value_size);
			return (int)kt_delete(map, key);
		};
		return o;
	}();
	// All three types get the same operations, so any difference in the results comes from the
	// type number.
	bpf_map_types[KT_PRIV_TYPE] = &pop_ops;
	bpf_map_types[KT_TYPE] = &pop_ops;
	bpf_map_types[BPF_MAP_TYPE_ARRAY] = &pop_ops;
	int q = (int)bpf(BPF_MAP_CREATE, create_attr(KT_PRIV_TYPE));
	put_user_bytes(VAL, std::string(8, 0));
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, elem_attr(q)), 0);
	EXPECT_EQ(get_user_bytes(VAL, 8), std::string(8, '\x5a'));
	int h = (int)bpf(BPF_MAP_CREATE, create_attr());
	EXPECT_EQ(update(h, 6, 66), 0);
	// The update left 66 in VAL, so it is cleared to make sure the value read next was written by
	// the command. KEY still holds 6.
	put_user_bytes(VAL, std::string(8, 0));
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, elem_attr(h)), 0);
	u64 v = 0;
	memcpy(&v, get_user_bytes(VAL, 8).data(), 8);
	EXPECT_EQ(v, 66u);
	EXPECT_EQ(lookup(h, 6, &v), -ENOENT);
	// An array has the slot here, but lookup-and-delete is not an array's.
	int a = (int)bpf(BPF_MAP_CREATE, create_attr(BPF_MAP_TYPE_ARRAY));
	EXPECT_EQ(update(a, 6, 66), 0);
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, elem_attr(a)), -ENOTSUPP);
	close_fd(q);
	close_fd(h);
	close_fd(a);
	// Borrowed for this test, and not one of the slots TearDown clears.
	bpf_map_types[BPF_MAP_TYPE_ARRAY] = nullptr;
}

TEST_F(bpf_syscall, batches_stop_at_their_count)
{
	int fd = create();
	u32 keys[3] = {1, 2, 3};
	u64 vals[3] = {10, 20, 30};
	put_user_bytes(KEYS, std::string((const char *)keys, sizeof(keys)));
	put_user_bytes(VALS, std::string((const char *)vals, sizeof(vals)));
	union bpf_attr b = {};
	b.batch.map_fd = (u32)fd;
	b.batch.keys = uptr(KEYS);
	b.batch.values = uptr(VALS);
	// Three keys are in the buffer but two are announced, so the third must not be read.
	b.batch.count = 2;
	EXPECT_EQ(bpf(BPF_MAP_UPDATE_BATCH, b), 0);
	EXPECT_EQ(read_back().batch.count, 2u);
	u64 v;
	EXPECT_EQ(lookup(fd, 2, &v), 0);
	EXPECT_EQ(lookup(fd, 3, &v), -ENOENT);
	// Three in the map, a lookup of two copies two and says where it stopped.
	EXPECT_EQ(update(fd, 3, 30), 0);
	b.batch.out_batch = uptr(OUTB);
	put_user_bytes(KEYS, std::string(12, 0));
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_BATCH, b), 0);
	EXPECT_EQ(read_back().batch.count, 2u);
	// The third key's place is still zero: the lookup wrote 8 bytes of keys and no more.
	EXPECT_EQ(get_user_bytes(KEYS + 8, 4), std::string(4, 0));
	EXPECT_EQ(get_user_bytes(OUTB, 4), std::string("\2\0\0\0", 4));
	// Deleting two leaves the third.
	put_user_bytes(KEYS, std::string((const char *)keys, sizeof(keys)));
	EXPECT_EQ(bpf(BPF_MAP_DELETE_BATCH, b), 0);
	EXPECT_EQ(read_back().batch.count, 2u);
	EXPECT_EQ(lookup(fd, 3, &v), 0);
	close_fd(fd);
}

TEST(bpf_map_record, find_searches_by_offset_and_kind)
{
	// The record ends in an array of fields, so raw bytes provide room for the header and three of
	// them, aligned as the structure needs.
	alignas(8) u8 raw[sizeof(struct btf_record) + 3 * sizeof(struct btf_field)] = {};
	auto *rec = (struct btf_record *)raw;
	rec->cnt = 3;
	rec->field_mask = BPF_SPIN_LOCK | BPF_TIMER | BPF_KPTR_REF;
	// The fields are entered in rising order of offset: 0, 8 and 24.
	rec->fields[0] = {0, 4, BPF_SPIN_LOCK, {}};
	rec->fields[1] = {8, 16, BPF_TIMER, {}};
	rec->fields[2] = {24, 4, BPF_KPTR_REF, {}};
	EXPECT_EQ(btf_record_find(rec, 0, BPF_SPIN_LOCK), &rec->fields[0]);
	// The kinds form a mask, and a field matches if its own kind is in it. Offset and kind must
	// both fit, so the next refusals change one at a time.
	EXPECT_EQ(btf_record_find(rec, 8, BPF_TIMER | BPF_SPIN_LOCK), &rec->fields[1]);
	EXPECT_EQ(btf_record_find(rec, 24, BPF_KPTR_REF), &rec->fields[2]);
	EXPECT_EQ(btf_record_find(rec, 8, BPF_SPIN_LOCK), nullptr);
	EXPECT_EQ(btf_record_find(rec, 4, BPF_SPIN_LOCK | BPF_TIMER | BPF_KPTR_REF), nullptr);
	// This kind is not in the record's mask at all, though a field does start at 24.
	EXPECT_EQ(btf_record_find(rec, 24, BPF_LIST_HEAD), nullptr);
	EXPECT_EQ(btf_record_find(nullptr, 0, BPF_SPIN_LOCK), nullptr);
	// Equal: both absent, or the same bytes.
	alignas(8) u8 raw2[sizeof(raw)];
	memcpy(raw2, raw, sizeof(raw));
	auto *rec2 = (struct btf_record *)raw2;
	EXPECT_TRUE(btf_record_equal(nullptr, nullptr));
	EXPECT_FALSE(btf_record_equal(rec, nullptr));
	EXPECT_FALSE(btf_record_equal(nullptr, rec));
	EXPECT_TRUE(btf_record_equal(rec, rec2));
	rec2->fields[2].offset = 28;
	EXPECT_FALSE(btf_record_equal(rec, rec2));
	// Put back first, so that the count is the only difference in the last comparison.
	rec2->fields[2].offset = 24;
	rec2->cnt = 2;
	EXPECT_FALSE(btf_record_equal(rec, rec2));
}

TEST_F(bpf_syscall, binding_a_map_twice_keeps_one_entry_and_the_program_frees_it)
{
	int fd = create();
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(1), 0);
	ASSERT_TRUE(fp);
	// Makes the program a sleepable one, which the map counts in sleepable_refcnt beside its
	// ordinary references.
	fp->aux->sleepable = 1;
	struct bpf_map *map = bpf_map_get((u32)fd);
	EXPECT_EQ(bpf_prog_bind_map_to(fp, map), 0);
	// A successful bind takes over the reference it is given. Here the map is already bound, so
	// this extra one is dropped: three were taken in all, and two remain.
	EXPECT_EQ(bpf_prog_bind_map_to(fp, bpf_map_get((u32)fd)), 0);
	EXPECT_EQ(fp->aux->used_map_cnt, 1u);
	EXPECT_EQ(fp->aux->used_maps[0], map);
	// The descriptor's reference and the program's: the second was dropped.
	EXPECT_EQ(map->refcnt.counter, 2);
	EXPECT_EQ(map->sleepable_refcnt.counter, 1);
	close_fd(fd);
	settle();
	// The descriptor is gone, so the bound program alone keeps the map alive until it is freed.
	EXPECT_EQ(kt_live_maps, 1);
	bpf_prog_free(fp);
	settle();
	EXPECT_EQ(kt_live_maps, 0);
}
