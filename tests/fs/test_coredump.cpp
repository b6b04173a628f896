// Core dumps on a tmpfs root: core names from the pattern, the bytes each
// kind of area contributes, whole dumps of an exec'd program read back as
// a debugger would, the checks on the opened file, the refusals of
// set-id dumps, and extended numbering for 65535 areas.
#include <map>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kelf.h"
#include "../kernel/cred_env.h"
#include "../kernel/signal_env.h"
#include <zelvo/binfmts.h>
#include <zelvo/coredump.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/namei.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/gup.h>
#include <zelvo/mm_types.h>
#include <zelvo/sched/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <arch/mmu_context.h>

// Drives the core dump code from inside a simulated process and checks the bytes it leaves on the
// tmpfs root. The fixture writes a one-page big-endian executable before a test and puts the dump
// settings back after it. in_program execs that executable in a new process and runs a body there,
// which tunes pattern, limits and dumpable mode and then calls dump. Back in the test, read_file
// fetches the core and be16_at, be32_at and notes_of take it apart. Other tests hand built
// structures straight to the function under test.
extern int randomize_va_space;

namespace {

// The mode counts only when the file is created; an existing file is truncated and keeps the mode
// it had. A caller that depends on a new mode has to unlink the path first.
void write_file(const char *path, const std::string &bytes, umode_t mode = 0755)
{
	struct file *f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	ASSERT_FALSE(IS_ERR(f)) << path;
	loff_t pos = 0;
	EXPECT_EQ(kernel_write(f, bytes.data(), bytes.size(), &pos), (ssize_t)bytes.size());
	fput(f);
	// fput can leave the final release to deferred work, so run it here and the file is fully
	// closed on return.
	flush_delayed_fput();
}

// A missing file and an empty one both come back as the empty string, which is how the refusal
// tests ask for no dump.
std::string read_file(const char *path)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return "";
	std::string out;
	char buf[4096];
	loff_t pos = 0;
	for (;;) {
		ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
		if (n <= 0)
			break;
		out.append(buf, (size_t)n);
	}
	fput(f);
	flush_delayed_fput();
	return out;
}

u32 be32_at(const std::string &b, size_t at)
{
	// Each byte goes through u8 first, since a signed char of 0xff would widen to 0xffffffff and
	// spoil the upper bytes. The bytes 00 00 00 34 give 52. The caller must know that at + 3 lies
	// inside the string.
	return ((u32)(u8)b[at] << 24) | ((u32)(u8)b[at + 1] << 16) | ((u32)(u8)b[at + 2] << 8) | (u8)b[at + 3];
}
u16 be16_at(const std::string &b, size_t at) { return (u16)(((u8)b[at] << 8) | (u8)b[at + 1]); }

struct note {
	std::string name;
	u32 type;
	std::string desc;
};

// Walks the note segment, which has to be the first program header; any other type there gives an
// empty list, and the caller's size check fails. e_phoff is at byte 28, and in a program header
// the file offset is at 4 and the file size at 16.
std::vector<note> notes_of(const std::string &core)
{
	std::vector<note> out;
	size_t ph = be32_at(core, 28);
	if (be32_at(core, ph) != 4)
		return out;
	size_t off = be32_at(core, ph + 4), end = off + be32_at(core, ph + 16);
	while (off + 12 <= end && end <= core.size()) {
		u32 namesz = be32_at(core, off), descsz = be32_at(core, off + 4), type = be32_at(core, off + 8);
		// Name and descriptor are padded to four bytes. For the name CORE, namesz is 5 with its
		// NUL, padded to 8, so the descriptor starts 20 bytes into the note.
		size_t name_at = off + 12, desc_at = name_at + ((namesz + 3) & ~3u);
		// namesz counts the NUL, which is cut off here; a zero namesz is tested first because 0 -
		// 1 would wrap to a huge length.
		out.push_back({core.substr(name_at, namesz ? namesz - 1 : 0), type, core.substr(desc_at, descsz)});
		off = desc_at + ((descsz + 3) & ~3u);
	}
	return out;
}

struct coredump : ::testing::Test {
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		ktest_vfs_boot();
		ktest_sched_boot();
		static bool once;
		if (!once) {
			once = true;
			init_elf_binfmt();
		}
		randomize_va_space = 0;
	}
	void SetUp() override
	{
		int err = init_mkdir("/cd", 0777);
		ASSERT_TRUE(err == 0 || err == -EEXIST) << err;
		saved_pattern = core_pattern;
		saved_uses_pid = core_uses_pid;
		saved_suid = suid_dumpable;
		// One read-execute page of code at the bottom of the simulated user range.
		elf_builder prog(ET_EXEC, 1);
		prog.be32(24, (unsigned)base + 0x100);
		prog.phdr(0, PT_LOAD, 0, (unsigned)base, 4096, 4096, PF_R | PF_X);
		prog.bytes.resize(4096, '\0');
		write_file("/cd/prog", prog.bytes);
	}
	void TearDown() override
	{
		strscpy(core_pattern, saved_pattern.c_str(), sizeof(core_pattern));
		core_uses_pid = saved_uses_pid;
		suid_dumpable = saved_suid;
		ktest_vfs_settle();
	}
	// A process that execs /cd/prog and then runs body.
	static void in_program(const std::function<void()> &body)
	{
		host_user_reset();
		run_process("prog", [&] {
			const char *argv[] = {"/cd/prog", "arg one", nullptr};
			const char *envp[] = {nullptr};
			struct pt_regs frame = {};
			// frame lives on this stack, which is why the pointer is cleared again once body has
			// returned.
			current->thread.regs = &frame;
			// A successful exec returns here, so body goes on as host code inside the new
			// program's address space.
			ASSERT_EQ(kernel_exec_program("/cd/prog", argv, envp), 0);
			// A relative pattern such as core is resolved against the working directory; the tests
			// therefore look for /cd/core.
			ASSERT_EQ(init_chdir("/cd"), 0);
			current->signal->limits[RLIMIT_CORE] = {~0UL, ~0UL};
			body();
			current->thread.regs = nullptr;
		});
	}
	// Calls do_coredump on the current process with a minimal signal record. It returns to the
	// caller, so a test can still read group_exit_code, where a finished dump sets 0x80.
	static void dump(int signo)
	{
		struct siginfo_core info = {};
		info.si_signo = signo;
		info.si_code = 1;
		do_coredump(&info);
	}
	static constexpr unsigned long base = HOST_USER_START + 0x10000;
	std::string saved_pattern;
	int saved_uses_pid = 0, saved_suid = 0;
};

} // namespace

TEST_F(coredump, core_names)
{
	// The pid is appended when uses_pid is set and the pattern has no %p itself. In %%%s%q.%d the
	// doubled percent gives %, %s gives 11, the unknown %q vanishes, the dot stays and %d gives
	// mm_flags 1, hence %11.1. A slash in the command name, or the first dot of . and .., turns
	// into an exclamation mark, so the name cannot lead to another directory.
	struct {
		const char *pattern;
		int uses_pid;
		const char *comm;
		int ret;
		std::vector<std::string> words; // "{pid}" stands for the thread-group id
	} cases[] = {
		{"core", 0, "x", 0, {"core"}},
		{"core", 1, "x", 0, {"core.{pid}"}},
		{"core.%p", 1, "x", 0, {"core.{pid}"}},
		{"|/bin/sink %p %e", 1, "a b", 1, {"/bin/sink", "{pid}", "a b"}},
		{"|  /bin/sink  %s  ", 0, "x", 1, {"/bin/sink", "11"}},
		{"%e", 0, ".", 0, {"!"}},
		{"%e", 0, "..", 0, {"!."}},
		{"%e", 0, "a/b", 0, {"a!b"}},
		{"%e", 0, "", 0, {"!"}},
		{"core%", 0, "x", 0, {"core"}},
		{"%%%s%q.%d", 0, "x", 0, {"%11.1"}},
		{"|", 0, "x", -ENOMEM, {}},
	};
	for (auto &c : cases) {
		run_process("namer", [&] {
			strscpy(core_pattern, c.pattern, sizeof(core_pattern));
			core_uses_pid = c.uses_pid;
			memset(current->command_name, 0, sizeof(current->command_name));
			memcpy(current->command_name, c.comm, strlen(c.comm));
			struct siginfo_core info = {};
			info.si_signo = 11;
			struct core_dump_params cprm = {};
			cprm.siginfo = &info;
			cprm.mm_flags = 1;
			struct core_name cn = {};
			size_t *argv = nullptr;
			int argc = 0;
			// A result of 1 means a pipe: corename then holds several NUL-terminated words and
			// argv their offsets. Zero means one file name. A negative result is an error and
			// leaves nothing to compare.
			int ret = format_corename(&cn, &cprm, &argv, &argc);
			EXPECT_EQ(ret, c.ret) << c.pattern;
			if (ret >= 0) {
				std::vector<std::string> words;
				if (ret == 1)
					for (int i = 0; i < argc; i++)
						words.push_back(cn.corename + argv[i]);
				else
					words.push_back(cn.corename);
				std::vector<std::string> want;
				for (std::string w : c.words) {
					size_t at = w.find("{pid}");
					if (at != std::string::npos)
						w.replace(at, 5, std::to_string(task_tgid_vnr(current)));
					want.push_back(w);
				}
				EXPECT_EQ(words, want) << c.pattern << " with " << c.comm;
			}
			// Both buffers belong to the caller, after a failure too; kfree takes null.
			kfree(argv);
			kfree(cn.corename);
		});
	}
}

TEST_F(coredump, dump_size_of_each_kind_of_area)
{
	struct inode shmem = {}, lib = {}, exe = {};
	// A shared mapping of a file with no links counts as shared anonymous memory (bit 3); one with
	// a link counts as a shared file (bit 5).
	shmem.i_nlink = 0;
	lib.i_nlink = 1;
	lib.i_mode = S_IFREG | 0644;
	exe.i_nlink = 1;
	// Execute permission on the file settles the header case at once with one page. Without it the
	// result is ~0UL, a marker telling that the page's first bytes must be looked at before the
	// size is known.
	exe.i_mode = S_IFREG | 0755;
	struct file shmem_f = {}, lib_f = {}, exe_f = {};
	shmem_f.f_inode = &shmem;
	lib_f.f_inode = &lib;
	exe_f.f_inode = &exe;
	auto *anon = (struct anon_vma *)&shmem; // any non-null root: the area has anonymous pages
	const unsigned long whole = 0x3000;
	struct {
		const char *what;
		unsigned long flags;
		struct file *file;
		struct anon_vma *anon;
		unsigned long pgoff;
		unsigned long filter; // mm_flags
		unsigned long want;
	} cases[] = {
		{"don't-dump", VM_READ | VM_WRITE | VM_DONTDUMP, nullptr, anon, 0, 0x7c, 0},
		{"I/O", VM_READ | VM_IO, nullptr, anon, 0, 0x7c, 0},
		{"shared anonymous, bit 3", VM_READ | VM_SHARED, &shmem_f, nullptr, 0, 0x8, whole},
		{"shared anonymous, bit 5 only", VM_READ | VM_SHARED, &shmem_f, nullptr, 0, 0x20, 0},
		{"shared file, bit 5", VM_READ | VM_SHARED, &lib_f, nullptr, 0, 0x20, whole},
		{"shared file, bit 3 only", VM_READ | VM_SHARED, &lib_f, nullptr, 0, 0x8, 0},
		{"private anonymous, bit 2", VM_READ | VM_WRITE, nullptr, anon, 0, 0x4, whole},
		{"private anonymous, no bit", VM_READ | VM_WRITE, nullptr, anon, 0, 0x78, 0},
		{"private file, bit 4", VM_READ, &lib_f, nullptr, 0, 0x10, whole},
		{"ELF headers of an executable", VM_READ | VM_EXEC, &exe_f, nullptr, 0, 0x40, PAGE_SIZE},
		{"ELF headers to check", VM_READ, &lib_f, nullptr, 0, 0x40, ~0UL},
		{"ELF headers past the start", VM_READ, &lib_f, nullptr, 1, 0x40, 0},
		{"ELF headers unreadable", 0, &lib_f, nullptr, 0, 0x40, 0},
	};
	for (auto &c : cases) {
		struct vm_area_struct area = {};
		area.start = 0x10000000;
		area.end = area.start + whole;
		area.vm_flags = c.flags;
		area.file = c.file;
		area.anon_vma = c.anon;
		area.page_offset = c.pgoff;
		EXPECT_EQ(vma_dump_size(&area, c.filter), c.want) << c.what;
	}
}

TEST_F(coredump, a_whole_dump_reads_back_as_an_elf_core)
{
	int exit_code = 0;
	unsigned long stack_areas = 0;
	in_program([&] {
		strscpy(core_pattern, "core", sizeof(core_pattern));
		core_uses_pid = 0;
		// A non-executable library whose first page is ELF, and one that is not.
		write_file("/cd/libelf", std::string("\x7f" "ELF", 4) + std::string(4092, 'e'), 0644);
		write_file("/cd/libtxt", std::string(4096, 't'), 0644);
		for (const char *lib : {"/cd/libelf", "/cd/libtxt"}) {
			struct file *f = filp_open(lib, O_RDONLY, 0);
			ASSERT_FALSE(IS_ERR(f));
			EXPECT_FALSE(IS_ERR_VALUE(vm_mmap(f, 0, PAGE_SIZE, PROT_READ, MAP_PRIVATE, 0)));
			fput(f);
		}
		// Private anonymous memory and the first page of ELF files.
		current->mm->mm_flags = (current->mm->mm_flags & MMF_DUMPABLE_MASK) | 0x44;
		// Taken after the last mmap, so that both libraries are in the count; despite the name it
		// covers the other areas as well.
		stack_areas = (unsigned long)current->mm->area_count;
		// Arguments of a known text: NULs become blanks in the record.
		struct mm_struct *mm = current->mm;
		static const char args[] = "/cd/prog\0arg one";
		unsigned long at = mm->args_start;
		ASSERT_EQ(mm_access_remote(mm, at, (void *)args, sizeof(args), GUP_WRITE), (int)sizeof(args));
		// sizeof counts the closing NUL: 8 + 1 + 7 + 1 = 17 bytes, which is why the record ends in
		// a blank.
		mm->args_end = at + sizeof(args);
		dump(SIGSEGV);
		exit_code = current->signal->group_exit_code;
	});
	EXPECT_EQ(exit_code, SIGSEGV | 0x80) << "the core-dumped bit";
	std::string core = read_file("/cd/core");
	// 52 bytes is the ELF32 header; the field reads below have no bounds check of their own.
	ASSERT_GE(core.size(), 52u);
	EXPECT_EQ(core.substr(0, 7), std::string("\x7f" "ELF\x01\x02\x01", 7));
	EXPECT_EQ(be16_at(core, 16), 4) << "a core file";
	EXPECT_EQ(be16_at(core, 18), 20) << "PowerPC";
	EXPECT_EQ(be32_at(core, 28), 52u);
	u16 phnum = be16_at(core, 44);
	EXPECT_EQ(phnum, stack_areas + 1) << "the notes and one load per area";

	std::vector<note> notes = notes_of(core);
	ASSERT_GE(notes.size(), 5u);
	EXPECT_EQ(notes[0].name, "CORE");
	EXPECT_EQ(notes[0].type, 1u);
	ASSERT_EQ(notes[0].desc.size(), 268u);
	EXPECT_EQ(be32_at(notes[0].desc, 0), 11u) << "the signal";
	EXPECT_EQ(be16_at(notes[0].desc, 12), 11u);
	EXPECT_EQ(notes[1].type, 3u);
	ASSERT_EQ(notes[1].desc.size(), 128u);
	// The state letter is at 1, the command name at 32 and the argument text at 48, which fills
	// the record up to 128.
	EXPECT_EQ(notes[1].desc[1], 'R');
	EXPECT_EQ(std::string(notes[1].desc.c_str() + 32), "prog");
	EXPECT_EQ(std::string(notes[1].desc.c_str() + 48), "/cd/prog arg one ") << "every NUL of the area a blank";
	EXPECT_EQ(notes[2].type, 0x53494749u);
	EXPECT_EQ(be32_at(notes[2].desc, 0), 11u);
	EXPECT_EQ(notes[3].type, 6u);
	EXPECT_EQ(notes[3].desc.size() % 8, 0u);
	EXPECT_EQ(be32_at(notes[3].desc, notes[3].desc.size() - 8), 0u) << "ends with the null pair";
	EXPECT_EQ(notes[4].type, 0x46494c45u);
	EXPECT_EQ(be32_at(notes[4].desc, 0), 3u) << "the program and the two libraries";
	EXPECT_NE(notes[4].desc.find("/cd/libelf"), std::string::npos);

	// The mapped files by name, from the file note: start addresses.
	std::map<std::string, u32> file_start;
	{
		const std::string &d = notes[4].desc;
		u32 count = be32_at(d, 0);
		// The note starts with the count and one more word, then has three words per file, then
		// the names in the same order, each NUL-terminated. With 3 files the names start at 8 + 36
		// = 44.
		size_t name = 8 + 12 * count;
		for (u32 i = 0; i < count; i++) {
			std::string n(d.c_str() + name);
			file_start[n] = be32_at(d, 8 + 12 * i);
			name += n.size() + 1;
		}
	}
	ASSERT_EQ(file_start.size(), 3u);

	// Loads: filesz per area; the data ends the file exactly.
	u32 end = 0;
	std::map<u32, u32> filesz_at;
	// Header 0 is the notes, so the loads start at 52 + 32 = 84.
	for (unsigned int i = 1; i < phnum; i++) {
		size_t ph = 52 + 32 * i;
		EXPECT_EQ(be32_at(core, ph), 1u);
		u32 off = be32_at(core, ph + 4), filesz = be32_at(core, ph + 16);
		EXPECT_EQ(off % 4096, 0u);
		end = std::max(end, off + filesz);
		filesz_at[be32_at(core, ph + 8)] = filesz;
		if (be32_at(core, ph + 8) == file_start["/cd/libelf"])
			EXPECT_EQ(core.compare(off, 4, "\x7f" "ELF"), 0) << "the library's page itself";
	}
	EXPECT_EQ(core.size(), end) << "a trailing hole still gives the full size";
	EXPECT_EQ(filesz_at[file_start["/cd/libelf"]], 4096u) << "an ELF library's first page, though not executable";
	EXPECT_EQ(filesz_at[file_start["/cd/libtxt"]], 0u) << "a file that is not ELF";
}

TEST_F(coredump, a_forked_child_dumps_its_program)
{
	u32 status = 0;
	in_program([&] {
		strscpy(core_pattern, "core.forked", sizeof(core_pattern));
		init_unlink("/cd/core.forked");
		keep_zombies();
		struct task_struct *child = spawn_process([&] {
			// task_exit gets the bare signal, so the 0x80 in the wait status has to come from the
			// dump.
			dump(SIGSEGV);
			task_exit(SIGSEGV);
		});
		pid_t pid = task_pid_vnr(child);
		ktest_yield();
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), 0, 0), pid);
		status = get_user_u32(0);
	});
	EXPECT_EQ(status, (u32)(SIGSEGV | 0x80)) << "the child's space keeps the format that writes dumps";
	std::string core = read_file("/cd/core.forked");
	ASSERT_GE(core.size(), 52u);
	EXPECT_EQ(be16_at(core, 16), 4);
}

TEST_F(coredump, refusals_leave_no_dump)
{
	struct {
		const char *what;
		const char *pattern;
		int dumpable;
		unsigned long limit;
		const char *message;
	} cases[] = {
		{"not dumpable", "core", 0, ~0UL, nullptr},
		{"limit below a page", "core", 1, 4095, nullptr},
		{"set-id with a relative name", "core", 2, ~0UL, "can only dump core to fully qualified path!"},
	};
	for (auto &c : cases) {
		KlogCapture log;
		init_unlink("/cd/core");
		int exit_code = 0;
		in_program([&] {
			strscpy(core_pattern, c.pattern, sizeof(core_pattern));
			// Exec gives the process a new address space, so the mode has to be set after it.
			mm_set_dumpable(current->mm, c.dumpable);
			current->signal->limits[RLIMIT_CORE].rlim_cur = c.limit;
			dump(SIGSEGV);
			exit_code = current->signal->group_exit_code;
		});
		EXPECT_EQ(read_file("/cd/core"), "") << c.what;
		EXPECT_EQ(exit_code & 0x80, 0) << c.what;
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << log.joined();
	}

	// A set-id dump never replaces what is there: the exclusive open fails.
	write_file("/cd/keep", "keep", 0600);
	in_program([&] {
		// The absolute name gets past the check that stopped the third row, so the open itself is
		// what refuses here.
		strscpy(core_pattern, "/cd/keep", sizeof(core_pattern));
		mm_set_dumpable(current->mm, SUID_DUMP_ROOT);
		dump(SIGSEGV);
	});
	EXPECT_EQ(read_file("/cd/keep"), "keep");
}

TEST_F(coredump, an_opened_core_file_must_be_private_and_ours)
{
	struct {
		const char *what;
		umode_t mode;
		bool linked;
		kuid_t owner;
		bool ok;
		const char *message;
	} cases[] = {
		{"fresh", 0600, false, 0, true, nullptr},
		{"readable by others", 0644, false, 0, false, "Core dump to /cd/c aborted: cannot preserve file permissions"},
		{"hard-linked", 0600, true, 0, false, nullptr},
		{"another owner", 0600, false, 1000, false, "Core dump to /cd/c aborted: cannot preserve file owner"},
	};
	for (auto &c : cases) {
		// Both names must go: write_file applies the mode to a new file alone, and the link needs
		// a free name.
		init_unlink("/cd/c");
		init_unlink("/cd/c2");
		write_file("/cd/c", "old", c.mode);
		if (c.linked)
			ASSERT_EQ(init_link("/cd/c", "/cd/c2"), 0);
		KlogCapture log;
		bool ok = false;
		run_process("opener", [&] {
			// Opened without O_TRUNC. Emptying the file is left to coredump_file_ok, so an
			// accepted file reads back empty and a refused one still says old.
			struct file *f = filp_open("/cd/c", O_WRONLY | O_LARGEFILE, 0);
			ASSERT_FALSE(IS_ERR(f));
			file_inode(f)->i_owner_uid = c.owner;
			char name[] = "/cd/c";
			struct core_name cn = {name, 5, 6};
			ok = coredump_file_ok(f, &cn);
			file_inode(f)->i_owner_uid = 0;
			fput(f);
		});
		flush_delayed_fput();
		EXPECT_EQ(ok, c.ok) << c.what;
		EXPECT_EQ(read_file("/cd/c"), c.ok ? "" : "old") << c.what;
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << log.joined();
	}
}

TEST_F(coredump, an_unsafe_pattern_warns_when_set_id_dumps_are_on)
{
	struct ctl_table *pattern = &coredump_sysctls[1];
	auto write = [&](const char *text) {
		char buf[128];
		size_t len = strlen(text);
		loff_t pos = 0;
		memcpy(buf, text, len);
		return pattern->proc_handler(pattern, 1, buf, &len, &pos);
	};
	suid_dumpable = SUID_DUMP_ROOT;
	KlogCapture log;
	ASSERT_EQ(write("/cores/core"), 0);
	ASSERT_EQ(write("|/bin/sink"), 0);
	EXPECT_FALSE(log.contains("Unsafe core_pattern")) << "absolute names and pipes are safe";
	ASSERT_EQ(write("core"), 0);
	EXPECT_TRUE(log.contains("Unsafe core_pattern used with fs.suid_dumpable=2.\n"
				 "Pipe handler or fully qualified core dump path required.\n"
				 "Set kernel.core_pattern before fs.suid_dumpable."))
		<< log.joined();
	EXPECT_STREQ(core_pattern, "core");
}

TEST_F(coredump, extended_numbering_for_65535_areas)
{
	std::string header;
	in_program([&] {
		// elf_core_write is called without do_coredump, so the test supplies the dump state
		// itself. It is a local, and the pointer is cleared before it goes away.
		struct core_dump_state state = {};
		state.dumper.task = current;
		current->signal->core_dump_state = &state;
		struct siginfo_core info = {};
		info.si_signo = SIGSEGV;
		struct core_dump_params cprm = {};
		cprm.siginfo = &info;
		cprm.limit = ~0UL;
		cprm.file = filp_open("/cd/big", O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0600);
		ASSERT_FALSE(IS_ERR(cprm.file));
		// 65535 areas and the notes make 65536 program headers, one more than 16 bits can hold.
		// e_phnum then carries the marker 0xffff and the real count moves to sh_info of a lone
		// section header.
		std::vector<struct core_vma_record> areas(65535);
		for (size_t i = 0; i < areas.size(); i++)
			areas[i] = {base + i * PAGE_SIZE, base + (i + 1) * PAGE_SIZE, VM_READ, 0, 0, nullptr};
		cprm.vma_count = (int)areas.size();
		cprm.vma_meta = areas.data();
		EXPECT_EQ(elf_core_write(&cprm), 1);
		fput(cprm.file);
		current->signal->core_dump_state = nullptr;
	});
	std::string core = read_file("/cd/big");
	ASSERT_GE(core.size(), 52u);
	EXPECT_EQ(be16_at(core, 44), 0xffff) << "e_phnum";
	u32 shoff = be32_at(core, 32);
	EXPECT_EQ(be16_at(core, 46), 40) << "e_shentsize";
	EXPECT_EQ(be16_at(core, 48), 1) << "e_shnum";
	ASSERT_EQ(core.size(), (size_t)shoff + 40) << "the section header comes last";
	EXPECT_EQ(be32_at(core, shoff + 20), 1u) << "sh_size";
	EXPECT_EQ(be32_at(core, shoff + 28), 65536u) << "sh_info: the real count";
	// The headers alone take 65536 * 32 bytes, 2 MiB, so free them now.
	init_unlink("/cd/big");
}
