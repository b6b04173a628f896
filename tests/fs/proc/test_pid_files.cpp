// What a process's /proc files say: "status", "stat" by field position
// and "statm" for kernel threads, user processes, threads and zombies;
// "maps" with its name column and escaped paths; "fd", "fdinfo" and
// "map_files" with their modes, counts and names; a descriptor's link
// read holding no file while it copies out.
#include <string>
#include <vector>
#include <sstream>

#include "test_pid_env.h"
#include <zelvo/mman.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/namei.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/statfs.h>
#include <zelvo/task_work.h>

namespace {

constexpr unsigned long BASE = 0x20000000;
// The areas lie 0x10000 apart, so none touches its neighbour and each stays a separate line in
// "maps". The decimal addresses expected from "stat" derive from these: CODE is 536870912, and
// STACK + 0x1000 is 537006080.
constexpr unsigned long CODE = BASE, HEAP = BASE + 0x10000, STACK = BASE + 0x20000, SHARED = BASE + 0x30000;

// The fields of a "stat" line by their 1-based numbers (0 is unused); the name is field 2.
std::vector<std::string> stat_fields(const std::string &line)
{
	std::vector<std::string> f = {"", line.substr(0, line.find(' '))};
	// The name is taken from the first "(" to the last ")", so blanks, newlines or brackets inside
	// it do not shift later fields. For "12 (a b) S 0" the result is f[1] = "12", f[2] = "a b",
	// f[3] = "S". A complete line gives 53 entries: 52 fields and the unused entry 0.
	size_t open = line.find('('), close = line.rfind(')');
	f.push_back(line.substr(open + 1, close - open - 1));
	// Skips the bracket and the blank after it, so the first word read is the state, field 3.
	std::istringstream rest(line.substr(close + 2));
	std::string word;
	while (rest >> word)
		f.push_back(word);
	return f;
}

// The line of text that starts with prefix (without its newline), or "".
std::string line_of(const std::string &text, const std::string &prefix)
{
	// The prefix must begin a line: either the very start of the text or right after a newline. A
	// match in the middle of a line does not count.
	size_t at = text.rfind(prefix, 0) == 0 ? 0 : text.find("\n" + prefix);
	if (at == std::string::npos)
		return "";
	// A match further on points at the newline before the line, so step over it; a match at 0 is
	// already the line's first character.
	if (at)
		at++;
	// If no newline follows, the length becomes huge and substr cuts it at the end of the text, so
	// a last line without a newline is returned whole.
	return text.substr(at, text.find('\n', at) - at);
}

// The current process takes an address space: code, a heap with one page
// in memory, a stack, and a shared mapping of a file named "a\nb".
void own_address_space()
{
	struct mm_struct *mm = mm_struct_alloc();
	ASSERT_NE(mm, nullptr);
	current->mm = mm;
	// The mappings come to 2 + 1 + 2 + 1 = 6 pages with the shared one below. "statm", "stat" and
	// "maps" are all checked against this layout, so a change here changes their expected values.
	ktest_map_fixed(mm, CODE, 2 * PAGE_SIZE, PROT_READ | PROT_EXEC);
	ktest_map_fixed(mm, HEAP, PAGE_SIZE, PROT_READ | PROT_WRITE);
	ktest_map_fixed(mm, STACK, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	mm->code_start = CODE;
	// The code ends in the middle of its second page, which makes the reports round up: 0x1800
	// bytes count as 2 pages of text in "statm" and 8 kB in "VmExe".
	mm->code_end = CODE + 0x1800;
	mm->heap_start = HEAP;
	mm->heap_end = HEAP + 0x800;
	mm->stack_start = STACK + 0x1000;
	// The lock keeps the area found by vma_lookup from changing or going away while the fault on
	// it is handled.
	down_read(&mm->mmap_lock);
	// A write fault brings in the heap's page, the only resident one; the resident size of 1 page,
	// or 4 kB, in the tests comes from here.
	handle_mm_fault(vma_lookup(mm, HEAP), HEAP, FF_WRITE, nullptr);
	up_read(&mm->mmap_lock);
	struct file *shm = shmem_file_setup("a\nb", PAGE_SIZE, 0);
	ASSERT_FALSE(IS_ERR(shm));
	EXPECT_EQ(vm_mmap(shm, SHARED, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0), SHARED);
	// Drops only the reference from the setup call. The mapping keeps the file open, so it can
	// still be seen in "maps" and "map_files".
	fput(shm);
}

using pid_files = pid_test;

TEST_F(pid_files, kernel_thread)
{
	struct task_struct *t = ktest_sleeping_task("sleeper");
	std::string dir = std::to_string(t->pid);
	auto f = stat_fields(proc_test_read(mnt, (dir + "/stat").c_str()));
	ASSERT_EQ(f.size(), 53U);
	EXPECT_EQ(f[2], "sleeper");
	EXPECT_EQ(f[3], "S");
	// These fields, like 45 to 51 below, describe an address space. A kernel thread has none, so
	// they must read 0 while the line keeps its full number of fields.
	for (int field : {23, 24, 26, 27, 28})
		EXPECT_EQ(f[field], "0") << "field " << field;
	for (int field = 45; field <= 51; field++)
		EXPECT_EQ(f[field], "0") << "field " << field;
	std::string status = proc_test_read(mnt, (dir + "/status").c_str());
	EXPECT_NE(status.find("\nKthread:\t1\n"), std::string::npos) << status;
	EXPECT_EQ(status.find("Vm"), std::string::npos) << "no memory lines";
	EXPECT_EQ(proc_test_read(mnt, (dir + "/statm").c_str()), "0 0 0 0 0 0 0\n");
	// Without an address space the file is empty; opening and reading it is not an error.
	EXPECT_EQ(proc_test_read(mnt, (dir + "/maps").c_str()), "");
	ktest_task_finish(t);
}

TEST_F(pid_files, user_process_status_stat_and_statm)
{
	pid_test_proc target;
	target.start(1000, [] {
		own_address_space();
		// The newline and the backslash test two treatments of one name: "status" escapes both to
		// keep one item per line, while "stat" prints them raw between its brackets.
		task_set_comm(current, "a\nb\\c");
	});
	std::string status = proc_test_read(mnt, target.at("status").c_str());
	EXPECT_EQ(status.rfind("Name:\ta\\nb\\\\c\n", 0), 0U) << status;
	EXPECT_NE(status.find("\nState:\tS (sleeping)\nTgid:\t" + target.name() + "\nNgid:\t0\nPid:\t" + target.name() +
			      "\nPPid:\t0\nTracerPid:\t0\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n"),
		  std::string::npos)
		<< status;
	EXPECT_NE(status.find("\nGroups:\t \nNStgid:\t" + target.name() + "\nNSpid:\t" + target.name() + "\n"),
		  std::string::npos)
		<< status;
	EXPECT_NE(status.find("\nKthread:\t0\nVmPeak:\t"), std::string::npos);
	// The single resident page is the heap page that was written to, so all of the resident memory
	// is anonymous.
	EXPECT_NE(status.find("\nVmRSS:\t       4 kB\nRssAnon:\t       4 kB\n"), std::string::npos) << status;
	EXPECT_NE(status.find("\nVmExe:\t       8 kB\n"), std::string::npos) << status;
	EXPECT_NE(status.find("\nVmSwap:\t       0 kB\nCoreDumping:\t0\n"), std::string::npos) << status;
	EXPECT_NE(status.find("\nuntag_mask:\t0xffffffff\nThreads:\t1\n"), std::string::npos) << status;
	EXPECT_NE(status.find("\nSpeculation_Store_Bypass:\tunknown\nSpeculationIndirectBranch:\tunsupported\n"),
		  std::string::npos);
	EXPECT_NE(status.find("\nCpus_allowed:\t1\nCpus_allowed_list:\t0\n"), std::string::npos) << status;

	// Size 6 pages, 1 resident, none shared, 2 of text, 3 of data and stack.
	EXPECT_EQ(proc_test_read(mnt, target.at("statm").c_str()), "6 1 0 2 0 3 0\n");

	// The raw name in "stat"; what a reader without ptrace access may not see.
	struct {
		// Reader 0 stands for the test's own credentials, without a guard. For it the addresses
		// are CODE, CODE + 0x1800 and STACK + 0x1000 in decimal. Reader 2000 gets the fixed values
		// 1, 1 and 0 instead, and the line keeps its length, so field numbers mean the same for
		// both.
		uid_t reader;
		const char *code_start, *code_end, *stack;
		bool layout;
	} readers[] = {
		{0, "536870912", "536877056", "537006080", true},
		{2000, "1", "1", "0", false},
	};
	for (auto &r : readers) {
		std::vector<std::string> f;
		if (r.reader) {
			pid_test_reader as(r.reader, r.reader);
			f = stat_fields(proc_test_read(mnt, target.at("stat").c_str()));
		} else {
			f = stat_fields(proc_test_read(mnt, target.at("stat").c_str()));
		}
		ASSERT_EQ(f.size(), 53U) << "reader " << r.reader;
		EXPECT_EQ(f[1], target.name());
		EXPECT_EQ(f[2], "a\nb\\c");
		EXPECT_EQ(f[20], "1") << "threads";
		// Sizes and the thread count are the same for both readers; only the addresses and the
		// wait state depend on access.
		EXPECT_EQ(f[23], std::to_string(6 * PAGE_SIZE)) << "vsize";
		EXPECT_EQ(f[24], "1") << "rss";
		EXPECT_EQ(f[26], r.code_start) << "reader " << r.reader;
		EXPECT_EQ(f[27], r.code_end) << "reader " << r.reader;
		EXPECT_EQ(f[28], r.stack) << "reader " << r.reader;
		EXPECT_EQ(f[35], r.layout ? "1" : "0") << "wchan, reader " << r.reader;
		EXPECT_EQ(f[47], r.layout ? std::to_string(HEAP) : "0") << "heap start, reader " << r.reader;
		EXPECT_EQ(f[52], "0");
	}
}

TEST_F(pid_files, threads_and_zombies)
{
	bool thread_done = false;
	pid_t tid = 0;
	pid_test_proc target;
	target.start(0, [&] { tid = spawn_thread([&] { user_wait(thread_done); })->pid; });
	// Gives the spawned thread a turn to reach its wait, because its wait field is expected to be
	// 1 only while it sleeps.
	ktest_run_tasks();
	auto group = stat_fields(proc_test_read(mnt, target.at("stat").c_str()));
	auto thread = stat_fields(proc_test_read(mnt, target.at("task/" + std::to_string(tid) + "/stat").c_str()));
	ASSERT_EQ(group.size(), 53U);
	ASSERT_EQ(thread.size(), 53U);
	EXPECT_EQ(group[20], "2");
	// The process with a single thread in the test above shows 1 in this field. With two threads
	// the group's line shows 0, and only the line under "task" tells about one thread.
	EXPECT_EQ(group[35], "0") << "no one wait point for a group";
	EXPECT_EQ(thread[1], std::to_string(tid));
	EXPECT_EQ(thread[35], "1") << "the sleeping thread's own";
	thread_done = true;
	wake_up_process(task_lookup_pid_ns(tid, &init_pid_ns));

	// A child that has exited and is not yet waited for.
	std::string zstatus, zstat;
	run_process("parent", [&] {
		// The parent has to keep its exited children; otherwise the child could be gone before its
		// files are read.
		keep_zombies();
		struct task_struct *child = spawn_process([] {});
		pid_t pid = child->pid;
		// The child counts as a zombie only once exit_state is set, so the parent yields until
		// then. Both reads must come before task_wait4, which releases the child and its number.
		while (!child->exit_state)
			ktest_yield();
		std::string dir = std::to_string(pid);
		zstatus = line_of(proc_test_read(mnt, (dir + "/status").c_str()), "State:");
		zstat = stat_fields(proc_test_read(mnt, (dir + "/stat").c_str()))[3];
		EXPECT_EQ(task_wait4(pid, nullptr, 0, nullptr), pid);
	});
	EXPECT_EQ(zstatus, "State:\tZ (zombie)");
	EXPECT_EQ(zstat, "Z");
}

TEST_F(pid_files, maps)
{
	pid_test_proc target;
	target.start(1000, own_address_space);
	std::string maps = proc_test_read(mnt, target.at("maps").c_str());
	std::vector<std::string> lines;
	std::istringstream in(maps);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	ASSERT_EQ(lines.size(), 4U) << maps;
	// An area without a name ends right after the inode number and one blank, 40 characters in
	// all; only named areas are padded out to the name column.
	EXPECT_EQ(lines[0], "20000000-20002000 r-xp 00000000 00:00 0 ");
	for (auto [line, name] : {std::pair{1, "[heap]"}, std::pair{2, "[stack]"}}) {
		// The name starts at offset 49 whatever comes before it, and the next check makes sure
		// that nothing follows it.
		EXPECT_EQ(lines[line].find(name), 49U) << lines[line];
		EXPECT_EQ(lines[line].substr(lines[line].size() - strlen(name)), name);
	}
	EXPECT_EQ(lines[1].substr(0, 23), "20010000-20011000 rw-p ");
	EXPECT_EQ(lines[3].substr(0, 23), "20030000-20031000 r--s ");
	EXPECT_NE(lines[3].find("a\\012b"), std::string::npos) << "the newline of the name escaped: " << lines[3];

	// Reading in small pieces resumes at the next area.
	struct file *file = proc_test_open(mnt, target.at("maps").c_str(), O_RDONLY);
	ASSERT_FALSE(IS_ERR(file));
	std::string pieces;
	// Seven bytes are less than any line, so each line is spread over several reads and the
	// position has to resume both inside a line and between areas.
	char buf[7];
	loff_t pos = 0;
	for (ssize_t n; (n = kernel_read(file, buf, sizeof(buf), &pos)) > 0;)
		pieces.append(buf, (size_t)n);
	proc_test_close(file);
	EXPECT_EQ(pieces, maps);

	// Declared after target, so the guard is destroyed first and the test's own credentials are
	// back when target's destructor ends the process.
	pid_test_reader as(2000, 2000);
	EXPECT_EQ(proc_test_read(mnt, target.at("maps").c_str()), "ERR -13") << "no ptrace access";
}

TEST_F(pid_files, fd_fdinfo_and_map_files)
{
	pid_test_proc other;
	other.start(0);
	// The test opens these files itself, because the target runs as user 1000 and "comm" belongs
	// to another process. The open modes differ on purpose: the mode of each link under "fd" is
	// derived from them.
	struct file *opened[] = {
		proc_test_open(mnt, ".", O_RDONLY | O_DIRECTORY),
		proc_test_open(mnt, other.at("comm").c_str(), O_WRONLY),
		proc_test_open(mnt, other.at("comm").c_str(), O_RDWR),
		proc_test_open(mnt, ".", O_RDONLY | O_DIRECTORY),
	};
	for (auto *f : opened)
		ASSERT_FALSE(IS_ERR(f));
	pid_test_proc target;
	target.start(1000, [&] {
		own_address_space();
		for (int i = 0; i < 4; i++) {
			int fd = get_unused_fd_flags(i == 3 ? O_CLOEXEC : 0);
			EXPECT_EQ(fd, i);
			// The target's descriptor table takes over the reference, so the test does not close
			// these files; they go when the target exits.
			fd_install((unsigned int)fd, opened[i]);
		}
	});

	EXPECT_EQ(proc_test_list(mnt, target.at("fd").c_str()),
		  (std::vector<std::string>{".", "..", "0", "1", "2", "3"}));
	EXPECT_EQ(proc_test_list(mnt, target.at("fd").c_str(), 1), proc_test_list(mnt, target.at("fd").c_str()))
		<< "resumes at the next descriptor";
	EXPECT_EQ(proc_test_list(mnt, target.at("fdinfo").c_str()),
		  (std::vector<std::string>{".", "..", "0", "1", "2", "3"}));
	struct vfs_kstat st;
	ASSERT_EQ(pid_test_stat(mnt, target.at("fd"), &st), 0);
	EXPECT_EQ(st.size, 4) << "one per open descriptor";
	struct {
		const char *name;
		// The owner's read and write bits follow how the file was opened, and execute is set in
		// each: read-only gives 0500, write-only 0300, both 0700.
		umode_t mode;
	} modes[] = {{"fd/0", S_IFLNK | 0500}, {"fd/1", S_IFLNK | 0300}, {"fd/2", S_IFLNK | 0700}};
	for (auto &m : modes) {
		ASSERT_EQ(pid_test_stat(mnt, target.at(m.name), &st), 0) << m.name;
		EXPECT_EQ(st.mode, m.mode) << m.name;
		EXPECT_EQ(st.size, 64) << m.name;
	}
	// Descriptor names follow the rule for process numbers, with one spelling each: "01" does not
	// find descriptor 1. Number 4 is spelled correctly but is not open.
	for (const char *name : {"fd/000", "fd/1a", "fd/01", "fd/4", "fdinfo/4", "fdinfo/00"})
		EXPECT_EQ(pid_test_stat(mnt, target.at(name)), -ENOENT) << name;

	// Following a descriptor's link lands on the open file.
	struct path path;
	ASSERT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, target.at("fd/2").c_str(), WALK_FOLLOW, &path), 0);
	EXPECT_EQ(path.dentry, opened[2]->f_path.dentry);
	path_put(&path);

	// The same open twice, once with close-on-exec.
	auto flags_of = [&](const char *name) {
		// "flags:" and the tab are 7 characters, so the number starts there, leading 0 included,
		// and is read as octal. A missing line gives ~0UL, which has every flag set and so cannot
		// pass for a real value.
		std::string flags = line_of(proc_test_read(mnt, target.at(name).c_str()), "flags:\t0");
		return flags.empty() ? ~0UL : std::stoul(flags.substr(7), nullptr, 8);
	};
	std::string info = proc_test_read(mnt, target.at("fdinfo/3").c_str());
	EXPECT_EQ(info.rfind("pos:\t0\nflags:\t0", 0), 0U) << info;
	EXPECT_EQ(flags_of("fdinfo/0") & O_CLOEXEC, 0UL);
	// Descriptors 0 and 3 come from identical opens, so the close-on-exec bit is their only
	// difference. It belongs to the descriptor and not to the file, so the report has to add it.
	EXPECT_EQ(flags_of("fdinfo/3"), flags_of("fdinfo/0") | 02000000UL) << info;
	EXPECT_EQ(line_of(info, "ino:"), "ino:\t" + std::to_string(file_inode(opened[3])->i_number));
	EXPECT_EQ(flags_of("fdinfo/1") & O_ACCMODE, (unsigned long)O_WRONLY);
	{
		pid_test_reader as(2000, 2000);
		EXPECT_EQ(proc_test_read(mnt, target.at("fdinfo/1").c_str()), "ERR -13") << "no ptrace access";
	}

	// map_files: one link per file-backed area, one spelling of its range.
	EXPECT_EQ(proc_test_list(mnt, target.at("map_files").c_str()),
		  (std::vector<std::string>{".", "..", "20030000-20031000"}));
	ASSERT_EQ(pid_test_stat(mnt, target.at("map_files/20030000-20031000"), &st), 0);
	// The area is mapped for reading only, yet the link shows read and write: the mode comes from
	// the open file, not from the protection of the mapping.
	EXPECT_EQ(st.mode, S_IFLNK | 0600) << "the mapped file is open for reading and writing";
	// In turn: a leading zero in the start, a leading zero in the end, an end that matches no
	// area, a missing end, an area with no file behind it, and a character that is not
	// hexadecimal.
	for (const char *name : {"map_files/020030000-20031000", "map_files/20030000-020031000",
				 "map_files/20030000-20032000", "map_files/20030000", "map_files/20000000-20002000",
				 "map_files/2003000g-20031000"})
		EXPECT_EQ(pid_test_stat(mnt, target.at(name)), -ENOENT) << name;
}


// Reading a descriptor's link gives the file's path back before the text
// goes to the reader: a copy out that faults, and may sleep, must not keep
// a file that meanwhile was closed and unlinked, nor its tmpfs space, which
// a program writing again at once needs back.
std::function<void()> link_fault_action;
vm_fault_t link_fault(struct vm_fault *)
{
	// The action is moved to a local before it runs, so a further fault does not repeat it. A
	// moved-from std::function has an unspecified value, which is why it is also cleared below.
	if (auto action = std::move(link_fault_action))
		action();
	link_fault_action = nullptr;
	// The page is never supplied, so the copy to the reader fails and readlink returns -EFAULT.
	return FR_SIGBUS;
}
const struct vm_operations_struct link_fault_ops = {.fault = link_fault};

unsigned long tmpfs_free_blocks(const char *dir)
{
	struct path path;
	struct kstatfs st = {};
	EXPECT_EQ(kern_path(dir, 0, &path), 0);
	EXPECT_EQ(vfs_statfs(&path, &st), 0);
	path_put(&path);
	return (unsigned long)st.f_bfree;
}

TEST_F(pid_files, a_descriptor_link_read_keeps_no_file_while_it_copies_out)
{
	ASSERT_EQ(init_mkdir("/refill", 0755), 0);
	std::vector<char> opts(PAGE_SIZE);
	// Nine bytes are the eight characters of the option and its terminator; the rest of the
	// page-sized buffer is already zero.
	memcpy(opts.data(), "size=64k", 9);
	ASSERT_EQ(init_mount("tmpfs", "/refill", "tmpfs", 0, opts.data()), 0);
	const unsigned long empty = tmpfs_free_blocks("/refill");
	pid_test_proc target;
	target.start(0, [&] {
		struct file *f = filp_open("/refill/fill", O_CREAT | O_RDWR, 0600);
		ASSERT_FALSE(IS_ERR(f));
		std::string data(4 * PAGE_SIZE, 'f');
		loff_t pos = 0;
		EXPECT_EQ(kernel_write(f, data.data(), data.size(), &pos), (ssize_t)data.size());
		fd_install((unsigned)get_unused_fd_flags(0), f);
	});
	// The four pages written take four blocks. This proves that the file really uses space, so
	// getting back to the empty count later means something.
	ASSERT_EQ(tmpfs_free_blocks("/refill"), empty - 4);

	// The reader's buffer faults; meanwhile the owner closes its file and it is unlinked.
	struct mm_struct *saved = current->mm, *mm = mm_struct_alloc();
	ASSERT_NE(mm, nullptr);
	mm->map_base = 0x40000000;
	current->mm = mm;
	host_user_soft_mmu(true);
	// Each touch of this page calls link_fault, so the copy out of the link text is the moment
	// when the owner's close and the unlink take place.
	ktest_map_fixed(mm, HOST_USER_START, PAGE_SIZE, PROT_READ | PROT_WRITE)->ops = &link_fault_ops;
	int unlinked = -1;
	unsigned long free_at_unlink = 0;
	link_fault_action = [&] {
		struct files_struct *mine = current->files;
		// file_close_fd works on the current task's table, so the target's table is put in place
		// for this one call and the test's own is restored at once.
		current->files = target.task->files;
		struct file *f = file_close_fd(0);
		current->files = mine;
		ASSERT_NE(f, nullptr);
		fput(f);
		// The last fput may put off the release to task work or to the delayed list. Both are run
		// here, so the file is really closed before the unlink, and only a reference held by the
		// link read could still keep its blocks in use.
		task_work_run_pending();
		flush_delayed_fput();
		unlinked = init_unlink("/refill/fill");
		free_at_unlink = tmpfs_free_blocks("/refill");
	};
	struct path link;
	ASSERT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, target.at("fd/0").c_str(), 0, &link), 0);
	{
		// The first allocation fails, so the read ends before anything is copied and the fault
		// action stays pending for the second read. The block ends the forced failure before that
		// read.
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(vfs_readlink(link.dentry, (char __user *)HOST_USER_START, 64), -ENOMEM)
			<< "no room to spell the path in";
	}
	EXPECT_EQ(vfs_readlink(link.dentry, (char __user *)HOST_USER_START, 64), -EFAULT);
	path_put(&link);
	host_user_reset();
	// The test's own address space is put back before the last use of the temporary one is
	// dropped, so current->mm does not point at freed memory.
	current->mm = saved;
	mmput(mm);
	rcu_test_end_grace_period();

	// The value is still -1 if the fault never ran, so this check also proves that the action took
	// place.
	EXPECT_EQ(unlinked, 0) << "the copy out faulted";
	EXPECT_EQ(free_at_unlink, empty) << "the space is free once unlink returns";
	target.finish();
	EXPECT_EQ(init_umount("/refill", 0), 0);
	EXPECT_EQ(init_rmdir("/refill"), 0);
}

} // namespace
