// Program execution on a tmpfs root: the argument-space limits, strings
// copied onto the new stack, descriptor-relative names, the refusals of
// kernel exec, the script loader's line parsing, the ELF header checks,
// and a whole exec of a small program that drops the caller's timers.
// A probe format, tried first, takes files that start with "PROBE" and
// records what the exec handed it.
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
#include "support/kwarn.h"
#include <zelvo/binfmts.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/timerqueue.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/namei.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/posix-timers.h>
#include <zelvo/sched/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/elf.h>
#include <uapi/fcntl.h>
#include <arch/mmu_context.h>

// Executes small files written under /ex and checks the error that comes back or the state the new
// image starts with. The fixture registers the probe format before each test, and kexec runs
// kernel_exec_program in a process of its own. When the probe takes the file, it copies the binprm
// into the shared record seen and ends the exec with -EPROTO, so in these tests -EPROTO means that
// everything before the loader succeeded. Since seen keeps counting, a test with several execs
// either resets it or expects the sum. Complete execs use ELF images assembled with elf_builder.
extern int randomize_va_space;

namespace {

// What the probe format saw of the last exec that reached it.
struct probe_record {
	// Zero after an exec means it was refused before the probe accepted a file.
	int calls = 0;
	int argc = 0, envc = 0;
	std::vector<std::string> strings;
	std::string filename, interp;
	unsigned int interp_flags = 0;
	bool comm_from_dentry = false;
} seen;

// The strings from top up: argv, envp, then the file name.
std::vector<std::string> stack_strings(struct binprm *bprm)
{
	std::vector<std::string> out;
	std::string cur;
	// Walks one byte at a time and looks the page up for each, so a string that crosses a page
	// boundary needs no special handling. A page that cannot be had ends the walk with the strings
	// found so far.
	for (unsigned long pos = bprm->top; pos < EXEC_STRINGS_TOP; pos++) {
		struct page *page = exec_arg_page_get(bprm, pos, 0);
		if (!page)
			break;
		// The low bits of pos are the offset inside its page.
		char c = ((const char *)page_address(page))[pos & ~PAGE_MASK];
		put_page(page);
		if (c) {
			cur += c;
		} else {
			// Each NUL closes one string, so an empty argument shows up as an empty entry and is
			// not lost.
			out.push_back(cur);
			cur.clear();
		}
	}
	return out;
}

int probe_load(struct binprm *bprm)
{
	// -ENOEXEC lets the search go on to the next format, which is how scripts and ELF files pass
	// by the probe.
	if (memcmp(bprm->buf, "PROBE", 5))
		return -ENOEXEC;
	seen.calls++;
	seen.argc = bprm->argc;
	seen.envc = bprm->envc;
	seen.filename = bprm->filename;
	seen.interp = bprm->interp;
	seen.interp_flags = bprm->interp_flags;
	seen.comm_from_dentry = bprm->comm_from_dentry;
	// Copied while bprm still holds the pages, since the exec is torn down after the error below.
	seen.strings = stack_strings(bprm);
	// Refused with a mark of its own, so that nothing runs.
	return -EPROTO;
}

struct binfmt probe_format = {.load_binary = probe_load};

void write_file(const char *path, const std::string &bytes, umode_t mode = 0755)
{
	// Tests write the same path repeatedly, and O_TRUNC keeps the tail of a longer earlier file
	// from surviving. The default mode includes the execute bits that exec needs.
	struct file *f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	ASSERT_FALSE(IS_ERR(f)) << path;
	loff_t pos = 0;
	EXPECT_EQ(kernel_write(f, bytes.data(), bytes.size(), &pos), (ssize_t)bytes.size());
	fput(f);
	// The final release of a file can be deferred, so it is completed here, before the test
	// executes the file just written.
	flush_delayed_fput();
}

// Boots the simulated kernel once for the whole test program, then gives each test a clean record,
// a registered probe and the file /ex/probe.
struct exec : ::testing::Test {
	// The exec-ing process switches to its new space: it needs a context id.
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		// The hooks have to be in place before the boot starts, so they are set only when no other
		// suite has booted the kernel already.
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		ktest_vfs_boot();
		ktest_sched_boot();
		// Suite setup may run more than once in a program, but the cache and the two loaders must
		// be set up a single time.
		static bool once;
		if (!once) {
			once = true;
			posix_timers_cache_init();
			init_script_binfmt();
			init_elf_binfmt();
		}
		// Turns address randomization off, so that the layout is the same on each run.
		randomize_va_space = 0;
	}
	void SetUp() override
	{
		seen = probe_record{};
		// The 1 puts the probe at the head of the format list, ahead of the script and ELF
		// loaders.
		__register_binfmt(&probe_format, 1);
		init_mkdir_once();
		write_file("/ex/probe", "PROBE\n");
	}
	void TearDown() override
	{
		// The same static object is registered again for the next test, so it must leave the list
		// here.
		unregister_binfmt(&probe_format);
		ktest_vfs_settle();
	}
	static void init_mkdir_once()
	{
		// The directory stays from one test to the next, so finding it already there is fine.
		int err = init_mkdir("/ex", 0755);
		ASSERT_TRUE(err == 0 || err == -EEXIST) << err;
	}
	// kernel_exec_program from a process of its own: its result.
	static int kexec(const char *path, std::vector<const char *> argv, std::vector<const char *> envp = {})
	{
		// The vectors are passed by value and get the null pointer that ends them here; an empty
		// argv becomes a vector holding just that null.
		argv.push_back(nullptr);
		envp.push_back(nullptr);
		// 1 is neither success nor an error code, so it stays visible if the process never reached
		// the exec.
		int ret = 1;
		run_process("exec", [&] { ret = kernel_exec_program(path, argv.data(), envp.data()); });
		return ret;
	}
};

} // namespace

TEST_F(exec, argument_space_is_a_quarter_of_the_stack_limit_within_bounds)
{
	// The quarter is held between 128 KiB and 6 MiB: 8 MiB gives 2 MiB, 100 MiB would give 25 and
	// is cut to 6, 64 KiB would give 16 KiB and is raised to 128, and an unlimited stack also gets
	// 6 MiB.
	struct {
		unsigned long stack_limit, space;
	} cases[] = {
		{8UL << 20, 2UL << 20},
		{100UL << 20, 6UL << 20},
		{64UL << 10, 128UL << 10},
		{~0UL, 6UL << 20},
	};
	for (auto &c : cases)
		EXPECT_EQ(exec_arg_space(c.stack_limit), c.space) << c.stack_limit;
}

TEST_F(exec, strings_reach_the_new_stack_last_first_with_the_file_name_on_top)
{
	std::string big(131071, 'x'), too_big(131072, 'y');
	// Longer than a 4096-byte page, so the copy has to continue on a second page at least.
	std::string page_crossing(5000, 'p');
	EXPECT_EQ(kexec("/ex/probe", {"/ex/probe", "one", page_crossing.c_str()}, {"A=1", "B=2"}), -EPROTO);
	ASSERT_EQ(seen.calls, 1);
	EXPECT_EQ(seen.argc, 3);
	EXPECT_EQ(seen.envc, 2);
	// Read upwards from the lowest address: argv, then envp, then the file name, which was copied
	// first and so lies highest.
	EXPECT_EQ(seen.strings, (std::vector<std::string>{"/ex/probe", "one", page_crossing, "A=1", "B=2", "/ex/probe"}));

	// One string may hold 131071 bytes and its NUL, not one more.
	EXPECT_EQ(kexec("/ex/probe", {"/ex/probe", big.c_str()}), -EPROTO);
	EXPECT_EQ(seen.strings.at(1), big);
	EXPECT_EQ(kexec("/ex/probe", {"/ex/probe", too_big.c_str()}), -E2BIG);
	// The first exec and the one with big were counted; too_big failed while its strings were
	// being copied, before any loader ran.
	EXPECT_EQ(seen.calls, 2);

	// Strings beyond the argument space (a quarter of 8 MiB) do not fit.
	std::vector<std::string> many(17, std::string(131000, 'm'));
	std::vector<const char *> argv = {"/ex/probe"};
	for (auto &s : many)
		argv.push_back(s.c_str());
	EXPECT_EQ(kexec("/ex/probe", argv), -E2BIG);
}

TEST_F(exec, kernel_exec_refuses_kernel_threads_and_empty_vectors)
{
	// Announced beforehand, because the exec attempted from the kernel thread makes the kernel
	// warn.
	ktest_expect_warning("fs/exec.cpp:");
	KlogCapture log;
	int ret = 1;
	// This task is made directly and not through run_process, so it is a kernel thread, the kind
	// of caller that kernel exec turns away.
	struct task_struct *t = ktest_task_create("kthread", [&] {
		const char *argv[] = {"/ex/probe", nullptr};
		ret = kernel_exec_program("/ex/probe", argv, nullptr);
	});
	ktest_run_tasks();
	ktest_task_finish(t);
	EXPECT_EQ(ret, -EINVAL);
	EXPECT_EQ(kexec("/ex/probe", {}), -EINVAL);
	EXPECT_EQ(kexec("/ex/missing", {"/ex/missing"}), -ENOENT);
	EXPECT_EQ(seen.calls, 0);
}

TEST_F(exec, descriptor_relative_names)
{
	// The working directory and absolute paths keep the name as given. Otherwise the descriptor
	// number goes into a /dev/fd path, and an empty name stands for the descriptor itself, so the
	// task name has to come from the dentry. Descriptors 3 and 7 are not opened here: only their
	// numbers matter at this stage.
	struct {
		int fd;
		const char *name;
		const char *filename;
		bool from_dentry;
	} cases[] = {
		{AT_FDCWD, "rel/x", "rel/x", false},
		{3, "/abs", "/abs", false},
		{3, "", "/dev/fd/3", true},
		{7, "sub/prog", "/dev/fd/7/sub/prog", false},
	};
	for (auto &c : cases) {
		run_process("alloc", [&] {
			struct filename *name = getname_kernel(c.name);
			struct binprm *bprm = binprm_alloc(c.fd, name);
			ASSERT_FALSE(IS_ERR(bprm));
			EXPECT_STREQ(bprm->filename, c.filename);
			// Compares pointers and not text: until a loader names an interpreter, both fields are
			// the same string.
			EXPECT_EQ(bprm->interp, bprm->filename);
			EXPECT_EQ((bool)bprm->comm_from_dentry, c.from_dentry);
			EXPECT_EQ(bprm->top, EXEC_STRINGS_TOP);
			EXPECT_EQ(bprm->stack_area->start, EXEC_STACK_START);
			EXPECT_EQ(bprm->stack_area->end, EXEC_STACK_TOP);
			// Freed before the name, because bprm->filename can point into it.
			binprm_free(bprm);
			putname(name);
		});
	}
}

TEST_F(exec, script_lines)
{
	std::string long_arg(290, 'a');
	// The interpreter's name runs past the part of the file that exec looks at, so its end is
	// unknown. It is refused, whereas an argument that is too long is merely cut.
	std::string long_name = "#!/" + std::string(300, 'b') + "\n";
	// The interpreter's argv is its own path, at most one argument from the line, the script's
	// path, and then the caller's arguments after argv[0]. Blanks around the argument are trimmed
	// but those inside stay, so "two words" is a single string.
	struct {
		std::string line;
		int ret;
		std::vector<std::string> argv; // what the interpreter gets
	} cases[] = {
		{"#!/ex/probe\n", -EPROTO, {"/ex/probe", "/ex/s", "arg"}},
		{"#! \t/ex/probe  two words \n", -EPROTO, {"/ex/probe", "two words", "/ex/s", "arg"}},
		// 300 bytes without a newline: the argument ends at byte 255.
		{"#!/ex/probe " + long_arg, -EPROTO, {"/ex/probe", std::string(255 - 12, 'a'), "/ex/s", "arg"}},
		{long_name, -ENOEXEC, {}},
		{"#!   \t \n", -ENOEXEC, {}},
		{"#!/ex/none\n", -ENOENT, {}},
	};
	for (auto &c : cases) {
		seen = probe_record{};
		write_file("/ex/s", c.line);
		EXPECT_EQ(kexec("/ex/s", {"/ex/s", "arg"}), c.ret) << c.line;
		if (c.ret == -EPROTO) {
			EXPECT_EQ(seen.argc, (int)c.argv.size()) << c.line;
			c.argv.push_back("/ex/s"); // the file name above the strings
			EXPECT_EQ(seen.strings, c.argv) << c.line;
			// interp moves on to the interpreter while filename still names the script that was
			// asked for.
			EXPECT_EQ(seen.interp, "/ex/probe");
			EXPECT_EQ(seen.filename, "/ex/s");
		} else {
			EXPECT_EQ(seen.calls, 0) << c.line;
		}
	}
}

TEST_F(exec, interpreter_levels_stop_after_six_passes)
{
	write_file("/ex/n1", "#!/ex/probe\n");
	// Each file names the one before it as its interpreter, so n6 leads through n5 down to n1 and
	// then to the probe.
	for (int i = 2; i <= 6; i++)
		write_file(("/ex/n" + std::to_string(i)).c_str(), "#!/ex/n" + std::to_string(i - 1) + "\n");
	// Five scripts and the probe make six passes, the most allowed. Each script adds one string in
	// front, so the probe sees itself followed by n1 to n5, which is argc 6. Starting from n6
	// would take a seventh pass.
	EXPECT_EQ(kexec("/ex/n5", {"/ex/n5"}), -EPROTO);
	EXPECT_EQ(seen.strings.at(0), "/ex/probe");
	EXPECT_EQ(seen.argc, 6);
	seen = probe_record{};
	EXPECT_EQ(kexec("/ex/n6", {"/ex/n6"}), -ELOOP);
	EXPECT_EQ(seen.calls, 0);
}


TEST_F(exec, elf_header_and_program_header_checks)
{
	// The second builder argument is the number of program headers: 129 of them at 32 bytes each
	// make 4128 bytes, more than a 4096-byte page.
	elf_builder bad_magic, x86_64, no_phentsize, huge_table(ET_EXEC, 129), no_nul(ET_EXEC, 1), bad_interp(ET_EXEC, 1);
	bad_magic.bytes[1] = 'X';
	// Offset 18 is e_machine in the ELF header, and offset 42 below is e_phentsize.
	x86_64.be16(18, 62);
	no_phentsize.be16(42, 0);
	// The 9 bytes are exactly "/ex/probe", so the interpreter path ends without a NUL. Offset 0x60
	// lies past the 52-byte header and its single 32-byte entry.
	no_nul.phdr(0, PT_INTERP, 0x60, 0, 9, 9, PF_R);
	no_nul.bytes.resize(0x60);
	no_nul.bytes += "/ex/probe";
	bad_interp.phdr(0, PT_INTERP, 0x60, 0, 11, 11, PF_R);
	bad_interp.bytes.resize(0x60);
	// The explicit length keeps the NUL, which a plain C string would lose; with it the path fills
	// the 11 bytes its header announces.
	bad_interp.bytes += std::string("/ex/notelf\0", 11);
	// 64 bytes are enough for a full header read, so the failure comes from the contents and not
	// from the length.
	write_file("/ex/notelf", std::string(64, 'Z'));
	elf_builder short_interp = bad_interp;
	// A second NUL pads the shorter path to the same 11 bytes, so the header needs no change.
	// /ex/probe holds 6 bytes, too few for the 52-byte header, hence -EIO.
	short_interp.bytes.replace(0x60, 11, std::string("/ex/probe\0\0", 11));
	struct {
		const char *what;
		std::string file;
		int ret;
	} cases[] = {
		{"bad magic", bad_magic.bytes, -ENOEXEC},
		{"e_machine 62", x86_64.bytes, -ENOEXEC},
		{"e_phentsize 0", no_phentsize.bytes, -ENOEXEC},
		{"a 4128-byte table", huge_table.bytes, -ENOEXEC},
		{"PT_INTERP without its NUL", no_nul.bytes, -ENOEXEC},
		{"an interpreter that is not ELF", bad_interp.bytes, -ELIBBAD},
		{"an interpreter shorter than a header", short_interp.bytes, -EIO},
	};
	for (auto &c : cases) {
		write_file("/ex/e", c.file);
		EXPECT_EQ(kexec("/ex/e", {"/ex/e"}), c.ret) << c.what;
	}

	// The header decodes from big-endian bytes whatever the CPU's order.
	elf_builder ok(ET_DYN, 3);
	struct elf32_hdr eh;
	elf_header_decode((const u8 *)ok.bytes.data(), &eh);
	EXPECT_EQ(eh.e_type, ET_DYN);
	EXPECT_EQ(eh.e_machine, EM_PPC);
	EXPECT_EQ(eh.e_phoff, 52u);
	EXPECT_EQ(eh.e_phnum, 3);
	EXPECT_EQ(elf_header_check(&eh), 0);
}

TEST_F(exec, a_whole_exec_leaves_no_timers_of_the_old_image)
{
	// One read-execute page at the top of the simulated user range, below the stack.
	const unsigned long base = HOST_USER_START + 0x10000;
	elf_builder prog(ET_EXEC, 2);
	// Offset 24 is e_entry, set 0x100 bytes into the page that the PT_LOAD header maps.
	prog.be32(24, (unsigned)base + 0x100);
	prog.phdr(0, PT_LOAD, 0, (unsigned)base, 4096, 4096, PF_R | PF_X);
	prog.phdr(1, PT_GNU_STACK, 0, 0, 0, 0, PF_R | PF_W);
	prog.bytes.resize(4096, '\0');
	write_file("/ex/prog", prog.bytes);

	bool timers_gone = false, cpu_detached = false, had_timers = false;
	unsigned long entry = 0, stack = 0;
	std::string comm;
	int ret = 1;
	host_user_reset();
	run_process("exec", [&] {
		// A POSIX timer and an armed CPU-time timer of the process.
		struct user_sigevent none = {};
		none.notify = SIGEV_NONE;
		ASSERT_EQ(posix_timer_create(CLOCK_MONOTONIC, &none, uptr<int>(0)), 0);
		ASSERT_EQ(posix_timer_create(CPU_CLOCK_PROCESS_SCHED, &none, uptr<int>(4)), 0);
		// The interval comes first and is zero, so the timer fires once; the value of one second
		// is what arms it.
		struct itimerspec64 in_1s = {{0, 0}, {1, 0}};
		ASSERT_EQ(posix_timer_settime(*uptr<int>(4), 0, &in_1s, nullptr), 0);
		// Checked before the exec, since empty lists afterwards prove nothing unless there were
		// timers to drop. The monotonic timer is only on the list, while the armed one also sits
		// in the CPU clock's queue.
		had_timers = !list_empty(&current->signal->posix_timers) &&
			     timerqueue_getnext(&current->signal->cpu_timers.bases[CPUCLOCK_SCHED].tqhead);

		const char *argv[] = {"/ex/prog", "a", nullptr};
		const char *envp[] = {"E=1", nullptr};
		// The user frame the platform gives a process at the top of its stack.
		struct pt_regs frame = {};
		// The frame lives on this function's stack, so the pointer is cleared again before the
		// function returns.
		current->thread.regs = &frame;
		// On success this returns 0 to the caller, still in the same process, so current can be
		// inspected for the new image.
		ret = kernel_exec_program("/ex/prog", argv, envp);

		timers_gone = list_empty(&current->signal->posix_timers);
		cpu_detached = true;
		for (auto &b : current->signal->cpu_timers.bases)
			cpu_detached = cpu_detached && !timerqueue_getnext(&b.tqhead);
		entry = current->thread.regs ? current->thread.regs->nip : 0;
		// General register 1 is the stack pointer on PowerPC.
		stack = current->thread.regs ? current->thread.regs->gpr[1] : 0;
		char name[16];
		__get_task_comm(name, sizeof(name), current);
		comm = name;
		current->thread.regs = nullptr;
	});
	EXPECT_TRUE(had_timers);
	EXPECT_EQ(ret, 0);
	EXPECT_TRUE(timers_gone);
	EXPECT_TRUE(cpu_detached);
	EXPECT_EQ(comm, "prog");
	// The new thread starts at the entry with a 16-byte aligned stack below the strings.
	EXPECT_EQ(entry, base + 0x100);
	EXPECT_EQ(stack % 16, 0u);
	EXPECT_LT(stack, EXEC_STRINGS_TOP);
	EXPECT_GT(stack, EXEC_STACK_START - PAGE_SIZE);
}

namespace {

// A user vector at offset off of the simulated user range: the strings
// after the pointers, the pointers in the machine's order.
unsigned long user_vector(unsigned long off, const std::vector<std::string> &strings)
{
	// The strings start after the 4-byte pointers and the null one: with off 0 and {"cs", "x"} the
	// pointers take 12 bytes, "cs" goes to 12 and "x" to 15.
	unsigned long str = off + 4 * (strings.size() + 1);
	for (size_t i = 0; i < strings.size(); i++) {
		*uptr<u32>(off + 4 * i) = (u32)uaddr(str);
		// The extra byte copies the NUL, which separates a string from the next.
		memcpy(uptr<char>(str), strings[i].c_str(), strings[i].size() + 1);
		str += strings[i].size() + 1;
	}
	*uptr<u32>(off + 4 * strings.size()) = 0;
	return uaddr(off);
}

} // namespace

TEST_F(exec, an_empty_argv_gets_an_empty_name_and_one_warning)
{
	KlogCapture log;
	host_user_reset();
	int first = 1, second = 1, argc = 0;
	std::vector<std::string> strings;
	run_process("noargv", [&] {
		const char __user *const __user *env = (const char __user *const __user *)user_vector(0, {"E=1"});
		first = exec_common(AT_FDCWD, getname_kernel("/ex/probe"), nullptr, env, 0);
		// Saved now, because the second exec overwrites the record.
		argc = seen.argc;
		strings = seen.strings;
		second = exec_common(AT_FDCWD, getname_kernel("/ex/probe"), nullptr, nullptr, 0);
	});
	EXPECT_EQ(first, -EPROTO);
	EXPECT_EQ(second, -EPROTO);
	EXPECT_EQ(argc, 1);
	EXPECT_EQ(strings, (std::vector<std::string>{"", "E=1", "/ex/probe"}));
	int warnings = 0;
	for (auto &t : log.texts())
		if (t.find("launched '/ex/probe' with NULL argv: empty string added") != std::string::npos)
			warnings++;
	// Both execs had the empty string added, but the message is logged just the first time.
	EXPECT_EQ(warnings, 1);
}

TEST_F(exec, a_script_named_through_a_close_on_exec_descriptor_is_refused)
{
	write_file("/ex/cs", "#!/ex/probe\n");
	host_user_reset();
	struct {
		unsigned int fd_flags;
		int ret;
	} cases[] = {{0, -EPROTO}, {O_CLOEXEC, -ENOENT}};
	for (auto &c : cases) {
		seen = probe_record{};
		int ret = 1, fd = -1;
		run_process("fdexec", [&] {
			struct file *dir = filp_open("/ex", O_RDONLY | O_DIRECTORY, 0);
			ASSERT_FALSE(IS_ERR(dir));
			fd = get_unused_fd_flags(c.fd_flags);
			ASSERT_GE(fd, 0);
			// The table takes over the reference to dir, so there is no fput here.
			fd_install((unsigned int)fd, dir);
			auto argv = (const char __user *const __user *)user_vector(0, {"cs", "x"});
			// The interpreter would have to open the script again through /dev/fd, but a
			// close-on-exec descriptor is gone by then, so the exec fails early with -ENOENT.
			ret = exec_common(fd, getname_kernel("cs"), argv, nullptr, 0);
		});
		EXPECT_EQ(ret, c.ret) << c.fd_flags;
		if (c.ret == -EPROTO) {
			std::string name = "/dev/fd/" + std::to_string(fd) + "/cs";
			EXPECT_EQ(seen.filename, name);
			// The script's path under /dev/fd replaces the caller's "cs" as the interpreter's
			// argument and also stands on top as the file name.
			EXPECT_EQ(seen.strings, (std::vector<std::string>{"/ex/probe", name, "x", name}));
		}
	}
}

TEST_F(exec, a_writable_segment_whose_zero_tail_faults_fails_the_exec)
{
	const unsigned long base = HOST_USER_START + 0x20000;
	// Only a writable segment must have its tail zeroed, so the fault is fatal there; for a
	// read-only one the failed clearing is ignored and the exec succeeds.
	struct {
		unsigned int flags;
		int ret;
	} cases[] = {{PF_R | PF_W, -EFAULT}, {PF_R, 0}};
	for (auto &c : cases) {
		elf_builder prog(ET_EXEC, 1);
		prog.be32(24, (unsigned)base);
		// 0x100 bytes come from the file and 0x2000 are wanted in memory, so the zero tail begins
		// at base + 0x100, inside the first page.
		prog.phdr(0, PT_LOAD, 0, (unsigned)base, 0x100, 0x2000, c.flags);
		prog.bytes.resize(4096, '\0');
		write_file("/ex/bss", prog.bytes);
		host_user_reset();
		// The page that holds the end of the file part cannot be written.
		host_user_set_pages(base, PAGE_SIZE, HOST_USER_RO);
		int ret = 1;
		run_process("bss", [&] {
			struct pt_regs frame = {};
			current->thread.regs = &frame;
			const char *argv[] = {"/ex/bss", nullptr};
			ret = kernel_exec_program("/ex/bss", argv, nullptr);
			current->thread.regs = nullptr;
		});
		EXPECT_EQ(ret, c.ret) << c.flags;
		// Lifts the page protection, so that neither the next case nor a later test inherits it.
		host_user_reset();
	}
}
