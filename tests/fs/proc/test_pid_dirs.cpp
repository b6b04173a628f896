// Per-process directories of /proc: which names are process numbers, the
// "hidepid" rules of a mount, the end of the root listing, threads under
// "task", ownership of a set-id process's files, chmod, the thread's
// "comm" rule, and the flush at exit.
#include <string>
#include <vector>

#include "test_pid_env.h"
#include <zelvo/idr.h>
#include <zelvo/pid_namespace.h>

namespace {

// Each row gives a name and the number it must parse to; ~0U is the answer for "not a number". The
// accepted range therefore has to stop below ~0U, and it stops earlier than 32 bits require:
// 4294967279 parses, while 4294967280 is refused although it would still fit.
TEST(proc_parse_number, one_spelling_per_number)
{
	struct {
		const char *name;
		unsigned int want;
	} cases[] = {
		{"0", 0},
		{"7", 7},
		{"42", 42},
		{"4294967279", 4294967279U},
		// Leading zeros and letters are names, never numbers.
		{"00", ~0U},
		{"01", ~0U},
		{"1a", ~0U},
		{"a1", ~0U},
		{"", ~0U},
		{"-1", ~0U},
		// Too large before the last digit is added.
		{"4294967280", ~0U},
		{"99999999999", ~0U},
	};
	for (auto &c : cases)
		EXPECT_EQ(proc_parse_number(c.name, (unsigned int)strlen(c.name)), c.want) << c.name;
}

using pid_dirs = pid_test;

TEST_F(pid_dirs, names_that_are_not_numbers_find_no_process)
{
	pid_test_proc target;
	target.start(1000);
	EXPECT_EQ(pid_test_stat(mnt, target.name()), 0);
	// "0" differs from the other names here: it parses as a number, but no process directory has
	// it. A leading zero or a trailing letter must not lead to the live target, which would
	// otherwise be reachable under several names.
	for (std::string name : {"0" + target.name(), target.name() + "a", std::string("0"), std::string("00")})
		EXPECT_EQ(pid_test_stat(mnt, name), -ENOENT) << name;
}

TEST_F(pid_dirs, hidepid_rules)
{
	pid_test_proc target;
	target.start(1000);
	// Each row mounts /proc with its own options and looks at a target of user 1000. hidepid=1
	// still lists and stats the directory but refuses to open files in it. hidepid=2 hides it
	// altogether, except from the target's own user and from members of the gid given at mount.
	// hidepid=4 hides it in the same way, but there the gid opens nothing.
	struct {
		const char *hidepid;
		const char *gid;
		uid_t reader;
		gid_t reader_gid;
		bool listed;
		int stat_err;
		int open_err;
	} cases[] = {
		{"0", nullptr, 2000, 2000, true, 0, 0},
		{"1", nullptr, 2000, 2000, true, 0, -EPERM},
		{"2", nullptr, 2000, 2000, false, -ENOENT, -ENOENT},
		{"2", "500", 2000, 500, true, 0, 0},
		{"2", nullptr, 1000, 1000, true, 0, 0},
		{"4", nullptr, 2000, 2000, false, -ENOENT, -ENOENT},
		{"4", "500", 2000, 500, false, -ENOENT, -ENOENT},
		{"4", nullptr, 1000, 1000, true, 0, 0},
	};
	for (auto &c : cases) {
		std::vector<std::pair<std::string, std::string>> opts = {{"hidepid", c.hidepid}};
		if (c.gid)
			opts.push_back({"gid", c.gid});
		struct vfsmount *m = proc_test_mount(opts);
		ASSERT_FALSE(IS_ERR(m));
		std::string what = std::string("hidepid=") + c.hidepid + (c.gid ? std::string(",gid=") + c.gid : "") +
				   " reader " + std::to_string(c.reader);
		{
			// The guard has a block of its own, so the mount above and the unmount below run with
			// the test's own credentials and only the three checks run as the reader.
			pid_test_reader as(c.reader, c.reader_gid);
			EXPECT_EQ(pid_test_has(proc_test_list(m, "."), target.name()), c.listed) << what;
			EXPECT_EQ(pid_test_stat(m, target.name()), c.stat_err) << what;
			std::string status = proc_test_read(m, target.at("status").c_str());
			// A failed read yields "ERR " and the error number, so the -EPERM row expects "ERR -1"
			// and the hidden rows "ERR -2".
			if (c.open_err)
				EXPECT_EQ(status, "ERR " + std::to_string(c.open_err)) << what;
			else
				EXPECT_EQ(status.rfind("Name:\ttarget\n", 0), 0U) << what << ": " << status;
		}
		proc_test_umount(m);
	}
}

TEST_F(pid_dirs, root_listing_resumes_and_ends_at_32767)
{
	// Both settings are global to the kernel under test, so they are saved here and put back at
	// the end.
	int saved_max = pid_max;
	unsigned int saved_cursor = idr_get_cursor(&init_pid_ns.idr);
	// Raising the limit makes 32768 a number that can be given out, and the cursor makes the
	// search start at 32767, so the two processes straddle the end of the listing. The asserts
	// below stop the test if either number was already taken.
	pid_max = 32800;
	idr_set_cursor(&init_pid_ns.idr, 32767);
	pid_test_proc last, beyond;
	last.start(0);
	beyond.start(0);
	ASSERT_EQ(last.pid, 32767);
	ASSERT_EQ(beyond.pid, 32768);

	std::vector<std::string> whole = proc_test_list(mnt, ".");
	EXPECT_TRUE(pid_test_has(whole, "self"));
	EXPECT_TRUE(pid_test_has(whole, "thread-self"));
	EXPECT_TRUE(pid_test_has(whole, "32767"));
	EXPECT_FALSE(pid_test_has(whole, "32768")) << "past the end position";
	EXPECT_EQ(pid_test_stat(mnt, "32768"), 0) << "still found by name";
	// Two names a call: the positions carry the listing on without repeats or gaps.
	int calls = 0;
	EXPECT_EQ(proc_test_list(mnt, ".", 2, &calls), whole);
	// More than three calls show that the limit of two names took effect; a listing done in one
	// call would equal the whole one without testing the resume.
	EXPECT_GT(calls, 3);

	// Both processes end before the old limit returns, so none is left running with a number above
	// it.
	last.finish();
	beyond.finish();
	pid_max = saved_max;
	idr_set_cursor(&init_pid_ns.idr, saved_cursor);
}

TEST_F(pid_dirs, threads_under_task_and_their_comm)
{
	pid_test_proc other;
	other.start(1000);
	pid_t tid = 0;
	int write_as_sibling = 1, exec_as_sibling = 1;
	ssize_t written = 0;
	std::string fd_listing;
	// The thread waits on this flag by reference. It is declared before target, so it still exists
	// when target's destructor ends the process.
	bool thread_done = false;
	pid_test_proc target;
	// The setup runs inside the target as user 1000, so the new thread joins the target's group
	// and the checks below are made by a sibling. Results go into the outer variables and are
	// compared later, from the test's own task.
	target.start(1000, [&] {
		struct task_struct *thread = spawn_thread([&] { user_wait(thread_done); });
		tid = thread->pid;
		// A sibling may rename a thread and list the group's descriptors,
		// though both objects belong to root here (the group has no memory).
		std::string comm = std::to_string(current->pid) + "/task/" + std::to_string(tid) + "/comm";
		write_as_sibling = pid_test_permission(mnt, comm, PERM_WRITE);
		exec_as_sibling = pid_test_permission(mnt, comm, PERM_EXEC);
		written = proc_test_write(mnt, comm.c_str(), "renamed");
		auto fds = proc_test_list(mnt, (std::to_string(current->pid) + "/fd").c_str());
		// The first entry is enough to tell the outcomes apart: "." when the directory could be
		// listed, an "ERR" text when it could not.
		fd_listing = fds.empty() ? "" : fds[0];
	});
	ASSERT_GT(tid, 0);

	std::vector<std::string> want = {".", "..", target.name(), std::to_string(tid)};
	EXPECT_EQ(proc_test_list(mnt, target.at("task").c_str()), want);
	int calls = 0;
	EXPECT_EQ(proc_test_list(mnt, target.at("task").c_str(), 1, &calls), want) << "one name a call";
	EXPECT_EQ(pid_test_stat(mnt, target.at("task/" + std::to_string(tid))), 0);
	EXPECT_EQ(pid_test_stat(mnt, target.at("task/" + other.name())), -ENOENT) << "another group's thread";
	struct vfs_kstat st;
	ASSERT_EQ(pid_test_stat(mnt, target.at("task"), &st), 0);
	// The group has two threads, the leader and the spawned one, which gives 2 + 2 = 4 links.
	EXPECT_EQ(st.nlink, 2U + 2U) << "a link per thread";
	ASSERT_EQ(pid_test_stat(mnt, target.name(), &st), 0);
	EXPECT_EQ(st.nlink, 2U + 6U) << "a link per directory of the table";
	ASSERT_EQ(pid_test_stat(mnt, target.at("task/" + std::to_string(tid)), &st), 0);
	// A thread's directory has a smaller table than the process's, four directories instead of
	// six.
	EXPECT_EQ(st.nlink, 2U + 4U);

	EXPECT_EQ(write_as_sibling, 0);
	EXPECT_EQ(exec_as_sibling, -EACCES) << "execute is still the mode's";
	EXPECT_EQ(written, 7);
	EXPECT_EQ(proc_test_read(mnt, target.at("task/" + std::to_string(tid) + "/comm").c_str()), "renamed\n");
	EXPECT_EQ(fd_listing, ".") << "a sibling lists fd/ despite its mode";
	{
		// Anyone else of the same user meets the mode.
		pid_test_reader as(1000, 1000);
		// The reader has the target's uid but is in another thread group, so this shows that the
		// sibling's access comes from sharing the group and not from the uid.
		EXPECT_EQ(pid_test_permission(mnt, target.at("task/" + std::to_string(tid) + "/comm"), PERM_WRITE),
			  -EACCES);
		EXPECT_EQ(proc_test_list(mnt, target.at("fd").c_str()), std::vector<std::string>{"ERR -13"});
	}
	// The flag must be set before the wake-up, or the thread would find it still false and sleep
	// again. The process itself ends later, in target's destructor.
	thread_done = true;
	wake_up_process(task_lookup_pid_ns(tid, &init_pid_ns));
}

TEST_F(pid_dirs, owner_of_a_set_id_process_and_chmod)
{
	struct {
		int dumpable;
		uid_t dir_owner, file_owner;
	} cases[] = {
		{SUID_DUMP_USER, 1000, 1000},
		{SUID_DUMP_DISABLE, 1000, 0},
		{SUID_DUMP_ROOT, 1000, 0},
	};
	for (auto &c : cases) {
		pid_test_proc target;
		target.start(1000, [&] {
			// A process without memory has root-owned files, as the thread test notes, so each
			// target gets an empty address space to carry the dumpable setting. Without it the
			// first row could not expect owner 1000.
			struct mm_struct *mm = mm_struct_alloc();
			ASSERT_NE(mm, nullptr);
			mm_set_dumpable(mm, c.dumpable);
			current->mm = mm;
		});
		struct vfs_kstat st;
		ASSERT_EQ(pid_test_stat(mnt, target.name(), &st), 0);
		EXPECT_EQ((uid_t)st.uid, c.dir_owner) << "dumpable " << c.dumpable;
		// Only 0555 directories keep the process's owner.
		for (const char *file : {"status", "fd", "maps", "task", "fdinfo"}) {
			// "fd" is a directory too, but not one of mode 0555, so it changes owner together with
			// the plain files.
			bool exempt = !strcmp(file, "task") || !strcmp(file, "fdinfo");
			ASSERT_EQ(pid_test_stat(mnt, target.at(file), &st), 0) << file;
			EXPECT_EQ((uid_t)st.uid, exempt ? c.dir_owner : c.file_owner)
				<< file << ", dumpable " << c.dumpable;
		}
		// No mode of a process object can change.
		for (std::string path : {target.name(), target.at("status"), target.at("fd"), target.at("task"),
					 target.at("task/" + target.name())}) {
			struct path p;
			ASSERT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, path.c_str(), 0, &p), 0) << path;
			// No reader guard is active here, so the refusal applies to the test's own credentials
			// and does not come from acting as a stranger.
			EXPECT_EQ(chmod_common(&p, 0777), -EPERM) << path;
			path_put(&p);
		}
		target.finish();
	}
}

TEST_F(pid_dirs, exit_flushes_the_process_dentries)
{
	pid_test_proc target;
	target.start(1000);
	std::string name = target.name();
	struct path dir;
	// The reference held in dir keeps the dentry in memory after the process has gone, which is
	// what allows its hash state to be examined after finish.
	ASSERT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, name.c_str(), 0, &dir), 0);
	// Besides checking the start of the line, this read looks up a name below the directory, so
	// the exit has a child dentry to deal with as well.
	EXPECT_EQ(proc_test_read(mnt, target.at("stat").c_str()).rfind(name + " (target) S ", 0), 0U);
	EXPECT_FALSE(d_unhashed(dir.dentry));
	target.finish();
	EXPECT_TRUE(d_unhashed(dir.dentry)) << "flushed when the pid was released";
	path_put(&dir);
	// With the old dentry unhashed, this lookup has to search for the process again and finds
	// none.
	EXPECT_EQ(pid_test_stat(mnt, name), -ENOENT);
	EXPECT_FALSE(pid_test_has(proc_test_list(mnt, "."), name));
}

} // namespace
