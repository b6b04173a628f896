// The module loader on objects made by clang for the target: the refusals
// of bad images (nothing stays behind), linking against the kernel's and
// other modules' exports, namespaces, init results, unloading and the
// module list as /proc/modules and the reports print it.
//
// The objects' code is PowerPC, so a module notifier swaps each init and
// exit for a host function once the module is linked.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ktest.h"
#include "module_objects.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/moduleparam.h>
#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmalloc.h>
#include "support/ksysfs.h"

extern "C" int test_ns_fn(void) { return 0; }
EXPORT_SYMBOL_NS(test_ns_fn, TESTNS);
extern "C" int test_kernel_export(void) { return 1; }
EXPORT_SYMBOL(test_kernel_export);

namespace {

using Bytes = std::vector<unsigned char>;

// What the host runs for a module's init, by module name; exits are counted.
std::map<std::string, int> init_result;
std::map<std::string, std::function<void()>> during_init;
std::map<std::string, int> inits_run, exits_run;
std::string running;

int host_init()
{
	std::string name = running;
	inits_run[name]++;
	if (during_init.count(name))
		during_init[name]();
	return init_result.count(name) ? init_result[name] : 0;
}
void host_exit() { exits_run[running]++; }

int swap_code(struct notifier_block *, unsigned long event, void *data)
{
	auto *mod = (struct module *)data;
	if (event == MODULE_EVENT_COMING) {
		running = mod->name;
		if (mod->init)
			mod->init = host_init;
		if (mod->exit)
			mod->exit = host_exit;
	}
	return NOTIFY_DONE;
}
struct notifier_block swap_nb = {swap_code, nullptr, 0};

int load(Bytes b, const char *args = nullptr)
{
	void *image = vmalloc(b.size() ? b.size() : 1);
	memcpy(image, b.data(), b.size());
	return module_load(image, b.size(), args, 0);
}
int load(const char *path, const char *args = nullptr) { return load(modobj::read(path), args); }

int unload(const char *name)
{
	running = name;
	return module_delete(name);
}

std::string proc_line(const std::string &name)
{
	static char buf[4096];
	size_t n = module_proc_show(buf, sizeof(buf), false);
	std::string all(buf, n);
	size_t at = 0;
	while (at < all.size()) {
		size_t end = all.find('\n', at);
		std::string line = all.substr(at, end - at);
		if (line.rfind(name + " ", 0) == 0)
			return line;
		at = end + 1;
	}
	return "";
}

bool loaded(const char *name) { return !proc_line(name).empty(); }

struct module *find(const char *name)
{
	struct module *mod;
	list_for_each_entry(mod, &modules, list)
		if (!strcmp(mod->name, name))
			return mod;
	return nullptr;
}

struct loader : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_process_boot();
		ktest_vfs_boot();
		if (!module_kset)
			ASSERT_EQ(module_kset_init(), 0);
		register_module_notifier(&swap_nb);
	}
	void TearDown() override
	{
		ktest_run_work();
		init_result.clear();
		during_init.clear();
	}
};

} // namespace

// Each bad image is refused with -ENOEXEC and its message, and leaves no
// module behind; the altered fields are those an unchecked read would use.
TEST_F(loader, bad_images_are_refused)
{
	using namespace modobj;
	struct Case {
		const char *what;
		std::function<void(Bytes &)> mutate;
		const char *message;
	};
	const Case cases[] = {
		{"51 bytes", [](Bytes &b) { b.resize(51); }, "Invalid ELF header len 51"},
		{"magic", [](Bytes &b) { b[1] = 'e'; }, "Invalid ELF header magic: != \x7f" "eLF"},
		{"type", [](Bytes &b) { Elf{b}.hdr()->e_type = be16(2); }, "Invalid ELF header type: 2 != 1"},
		{"machine", [](Bytes &b) { Elf{b}.hdr()->e_machine = be16(3); }, "Invalid architecture in ELF header: 3"},
		{"section headers past the end", [](Bytes &b) { Elf{b}.hdr()->e_shoff = be32(b.size() - 40); },
		 "Invalid ELF section header overflow"},
		{"section name table unterminated",
		 [](Bytes &b) {
			 Elf e{b};
			 unsigned int i = be16(e.hdr()->e_shstrndx);
			 e.data(i)[e.size(i) - 1] = 'x';
		 },
		 "ELF Spec violation: section name table isn't null terminated"},
		{"section name outside its table",
		 [](Bytes &b) {
			 Elf e{b};
			 e.sec(e.find(".data"))->sh_name = be32(0x10000);
		 },
		 "Invalid ELF section name in module (section "},
		{"symbol string table unterminated",
		 [](Bytes &b) {
			 Elf e{b};
			 // clang shares one table for both names: point the
			 // symbols at data that ends in 1.
			 e.sec(e.find_type(SHT_SYMTAB))->sh_link = be32(e.find(".data"));
		 },
		 "ELF Spec violation: symbol string table isn't null terminated"},
		{"symbol name outside its table",
		 [](Bytes &b) {
			 Elf e{b};
			 e.sym(e.nsyms() - 1)->st_name = be32(0x7fffffff);
		 },
		 "Invalid ELF symbol name offset in module (symbol "},
		{"symbol section out of range",
		 [](Bytes &b) {
			 Elf e{b};
			 e.sym(e.nsyms() - 1)->st_shndx = be16(0xfe00);
		 },
		 "Invalid ELF symbol section index in module (symbol "},
		{".modinfo unterminated",
		 [](Bytes &b) {
			 Elf e{b};
			 int i = e.find(".modinfo");
			 e.data(i)[e.size(i) - 1] = 'x';
		 },
		 "ELF Spec violation: .modinfo section isn't null terminated"},
		{"record of another size",
		 [](Bytes &b) {
			 Elf e{b};
			 e.sec(e.find(".gnu.linkonce.this_module"))->sh_size = be32(348);
		 },
		 "module (missing .modinfo name field): .gnu.linkonce.this_module section size must match the kernel's built struct module size at run time"},
		{"section headers misaligned",
		 [](Bytes &b) { Elf{b}.hdr()->e_shoff = be32(be32(Elf{b}.hdr()->e_shoff) - 2); },
		 "Invalid ELF section header alignment"},
		{"symbol table misaligned",
		 [](Bytes &b) {
			 Elf e{b};
			 auto *s = e.sec(e.find_type(SHT_SYMTAB));
			 s->sh_offset = be32(be32(s->sh_offset) + 2);
			 s->sh_size = be32(be32(s->sh_size) - 16);
		 },
		 "Invalid ELF section alignment in module (section "},
		{"record misaligned",
		 [](Bytes &b) {
			 // A copy of the record at an odd offset past the end.
			 int i = Elf{b}.find(".gnu.linkonce.this_module");
			 Bytes rec(Elf{b}.data(i), Elf{b}.data(i) + Elf{b}.size(i));
			 size_t at = (b.size() + 4) | 1;
			 b.resize(at + rec.size());
			 memcpy(b.data() + at, rec.data(), rec.size());
			 Elf{b}.sec(i)->sh_offset = be32((unsigned int)at);
		 },
		 ".gnu.linkonce.this_module section is misaligned"},
		{"inactive header claiming memory past the end",
		 [](Bytes &b) {
			 Elf e{b};
			 auto *s = e.sec(e.find(".data"));
			 s->sh_type = be32(SHT_NULL);
			 s->sh_offset = be32(0x80000000);
		 },
		 "Invalid ELF section in module (section "},
		{"symbols over the record",
		 [](Bytes &b) {
			 Elf e{b};
			 e.sec(e.find_type(SHT_SYMTAB))->sh_offset = e.sec(e.find(".gnu.linkonce.this_module"))->sh_offset;
		 },
		 "Invalid ELF section overlap in module (at offset "},
		{"record in text",
		 [](Bytes &b) {
			 Elf e{b};
			 e.sec(e.find(".gnu.linkonce.this_module"))->sh_flags = be32(SHF_ALLOC | SHF_EXECINSTR);
		 },
		 ".gnu.linkonce.this_module must be writable data"},
		{"relocation into the record past its entry points",
		 [](Bytes &b) {
			 Elf e{b};
			 auto *rela = (Elf32_Rela *)e.data(e.find(".rela.gnu.linkonce.this_module"));
			 rela->r_offset = be32(offsetof(struct module, list));
		 },
		 "writes the module record"},
		{"no symbol table",
		 [](Bytes &b) {
			 Elf e{b};
			 e.sec(e.find_type(SHT_SYMTAB))->sh_type = be32(SHT_PROGBITS);
		 },
		 "(missing .modinfo section or name field): module has no symbols (stripped?)"},
	};
	const Bytes hello = read(OBJ_MOD_HELLO);
	for (const Case &c : cases) {
		Bytes b = hello;
		c.mutate(b);
		KlogCapture log;
		EXPECT_EQ(load(b), -ENOEXEC) << c.what;
		EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.joined();
		EXPECT_TRUE(list_empty(&modules)) << c.what;
	}

	KlogCapture log;
	EXPECT_EQ(load(OBJ_MOD_TWO_MODINFO), -ENOEXEC);
	EXPECT_TRUE(log.contains("Only one .modinfo section must exist.")) << log.joined();
	EXPECT_TRUE(list_empty(&modules));
}

// A module links against the kernel (printk, the parameter operations),
// takes its parameters, shows in /proc/modules and its files, and unloads.
TEST_F(loader, loads_runs_and_unloads)
{
	bool first_oot = !test_taint(TAINT_OOT_MODULE);
	KlogCapture log;
	ASSERT_EQ(load(OBJ_MOD_HELLO, "count=5 -- rest"), 0) << log.joined();
	if (first_oot)
		EXPECT_TRUE(log.contains("hello: loading out-of-tree module taints kernel.")) << log.joined();
	EXPECT_TRUE(test_taint(TAINT_OOT_MODULE));
	EXPECT_TRUE(log.contains("hello: parameters 'rest' after `--' ignored")) << log.joined();
	EXPECT_EQ(inits_run["hello"], 1);

	struct module *mod = find("hello");
	ASSERT_NE(mod, nullptr);
	EXPECT_EQ(mod->state, MODULE_STATE_LIVE);
	// The init regions are gone once init has run; the record lives in data.
	EXPECT_EQ(mod->mem[MOD_INIT_TEXT].size, 0u);
	EXPECT_TRUE(is_module_address((unsigned long)mod));
	EXPECT_EQ(module_find_by_address((unsigned long)mod->mem[MOD_TEXT].base), mod);

	// The parameter reached the module's own variable.
	ASSERT_EQ(mod->num_kp, 1u);
	EXPECT_STREQ(mod->kp[0].name, "count");
	EXPECT_EQ(*(int *)mod->kp[0].arg, 5);
	EXPECT_TRUE(is_module_address((unsigned long)mod->kp[0].arg));

	// Its export resolves by name, with a reference on it.
	void *fn = __symbol_get("hello_value");
	EXPECT_TRUE(fn && is_module_address((unsigned long)fn));
	EXPECT_EQ(module_refcount(mod), 1);
	__symbol_put("hello_value");
	EXPECT_EQ(module_refcount(mod), 0);

	unsigned int total = 0;
	for (auto &m : mod->mem)
		total += m.size;
	EXPECT_EQ(proc_line("hello"), "hello " + std::to_string(total) + " 0 - Live 0x00000000 (O)");
	// An opener that may see kernel addresses gets the text's.
	static char all[4096];
	all[module_proc_show(all, sizeof(all), true)] = '\0';
	char base[16];
	snprintf(base, sizeof(base), " 0x%08lx ", (unsigned long)mod->mem[MOD_TEXT].base);
	EXPECT_NE(strstr(all, base), nullptr) << all;

	char buf[64];
	ASSERT_GT(module_attr_show(mod, "version", buf), 0);
	EXPECT_STREQ(buf, "1.2\n");
	module_attr_show(mod, "initstate", buf);
	EXPECT_STREQ(buf, "live\n");
	module_attr_show(mod, "taint", buf);
	EXPECT_STREQ(buf, "O\n");
	EXPECT_EQ(module_attr_show(mod, "srcversion", buf), -ENOENT);

	EXPECT_EQ(unload("hello"), 0);
	EXPECT_EQ(exits_run["hello"], 1);
	EXPECT_FALSE(loaded("hello"));
	EXPECT_EQ(unload("hello"), -ENOENT);

	KlogCapture report;
	module_print_loaded_list();
	EXPECT_TRUE(report.contains("[last unloaded: hello(O)]")) << report.joined();
}

// /sys/module/<name> while the module is loaded: its files, its parameter
// (read and written), the holders link of a module using it.
TEST_F(loader, sysfs_directory)
{
	ASSERT_EQ(load(OBJ_MOD_HELLO, "count=5"), 0);
	struct module *mod = find("hello");
	ASSERT_NE(mod, nullptr);
	unsigned int core = 0;
	for (int t = MOD_TEXT; t <= MOD_RO_AFTER_INIT; t++)
		core += mod->mem[t].size;
	const std::pair<const char *, std::string> files[] = {
		{"module/hello/version", "1.2\n"},
		{"module/hello/srcversion", "(none)"},
		{"module/hello/initstate", "live\n"},
		{"module/hello/coresize", std::to_string(core) + "\n"},
		{"module/hello/initsize", "0\n"},
		{"module/hello/taint", "O\n"},
		{"module/hello/refcnt", "0\n"},
		{"module/hello/uevent", "error -5"},
		{"module/hello/parameters/count", "5\n"},
	};
	for (const auto &f : files)
		EXPECT_EQ(ksysfs_read(f.first), f.second) << f.first;
	EXPECT_EQ(ksysfs_write("module/hello/parameters/count", "7"), 1);
	EXPECT_EQ(*(int *)mod->kp[0].arg, 7);
	EXPECT_EQ(ksysfs_write("module/hello/parameters/count", "x"), -EINVAL);
	EXPECT_EQ(ksysfs_read("module/hello/parameters/count"), "7\n");
	// Writes reach the synthetic uevent, which refuses an unknown action.
	EXPECT_EQ(ksysfs_write("module/hello/uevent", "bogus"), -EINVAL);
	EXPECT_EQ(ksysfs_write("module/hello/version", "9"), -EIO);

	// A module without parameters has no "parameters" directory.
	ASSERT_EQ(load(OBJ_MOD_USER), 0);
	EXPECT_NE(ksysfs_node("module/user"), nullptr);
	EXPECT_EQ(ksysfs_node("module/user/parameters"), nullptr);
	EXPECT_EQ(ksysfs_node("module/hello/holders/user"), ksysfs_node("module/user"));
	EXPECT_EQ(ksysfs_read("module/hello/refcnt"), "1\n");
	EXPECT_EQ(unload("user"), 0);
	EXPECT_EQ(ksysfs_node("module/hello/holders/user"), nullptr);
	EXPECT_EQ(ksysfs_node("module/user"), nullptr);
	EXPECT_EQ(unload("hello"), 0);
	EXPECT_EQ(ksysfs_node("module/hello"), nullptr);
}

// A module using two others is a holder of both; when a link cannot be
// made, the load fails and the links already made go again.
TEST_F(loader, holder_links_of_a_module_using_two)
{
	ASSERT_EQ(load(OBJ_MOD_HELLO, "count=3"), 0);
	ASSERT_EQ(load(OBJ_MOD_SECOND), 0);
	ASSERT_EQ(load(OBJ_MOD_BOTH), 0);
	EXPECT_EQ(ksysfs_node("module/hello/holders/both"), ksysfs_node("module/both"));
	EXPECT_EQ(ksysfs_node("module/second/holders/both"), ksysfs_node("module/both"));
	EXPECT_EQ(unload("both"), 0);

	// A name already taken in one holders directory, then in the other:
	// whichever link comes first, none is left behind.
	for (const char *blocked : { "hello", "second" }) {
		SCOPED_TRACE(blocked);
		struct module *m = find(blocked);
		ASSERT_NE(m, nullptr);
		ASSERT_EQ(sysfs_create_link(m->holders_dir, &m->mkobj.kobj, "both"), 0);
		EXPECT_EQ(load(OBJ_MOD_BOTH), -EEXIST);
		EXPECT_FALSE(loaded("both"));
		EXPECT_EQ(ksysfs_node("module/both"), nullptr);
		const char *other = strcmp(blocked, "hello") ? "module/hello/holders/both" : "module/second/holders/both";
		EXPECT_EQ(ksysfs_node(other), nullptr);
		sysfs_remove_link(m->holders_dir, "both");
	}
	EXPECT_EQ(unload("second"), 0);
	EXPECT_EQ(unload("hello"), 0);
}

// The directory cannot be made: no "module" set, or a directory of that
// name already there. The load fails and leaves nothing.
TEST_F(loader, sysfs_refusals)
{
	const int inits = inits_run["hello"];
	struct kset *saved = module_kset;
	module_kset = nullptr;
	KlogCapture log;
	EXPECT_EQ(load(OBJ_MOD_HELLO), -EINVAL);
	module_kset = saved;
	EXPECT_TRUE(log.contains("hello: module sysfs not initialized")) << log.joined();
	EXPECT_TRUE(list_empty(&modules));
	EXPECT_EQ(inits_run["hello"], inits);

	struct module_kobject *builtin = module_builtin_kobject("hello");
	ASSERT_NE(builtin, nullptr);
	log.clear();
	EXPECT_EQ(load(OBJ_MOD_HELLO), -EINVAL);
	EXPECT_TRUE(log.contains("hello: module is already loaded")) << log.joined();
	EXPECT_TRUE(list_empty(&modules));
	EXPECT_EQ(inits_run["hello"], inits);
	// The set's reference and the lookup's.
	kobject_put(&builtin->kobj);
	kobject_put(&builtin->kobj);
	ASSERT_EQ(load(OBJ_MOD_HELLO), 0);
	EXPECT_EQ(ksysfs_read("module/hello/initstate"), "live\n");
	EXPECT_EQ(unload("hello"), 0);
}

// A load whose n-th allocation fails either fails and leaves nothing, or
// succeeds with the whole directory.
TEST_F(loader, allocation_failures_leave_no_directory_behind)
{
	const Bytes hello = modobj::read(OBJ_MOD_HELLO);
	bool loaded_once = false;
	for (unsigned long n = 1; n < 400 && !loaded_once; n++) {
		SCOPED_TRACE(n);
		void *image = vmalloc(hello.size());
		memcpy(image, hello.data(), hello.size());
		int ret;
		bool failed;
		{
			KlogCapture quiet;
			auto fail = ScopedAllocFailure::nth(n);
			ret = module_load(image, hello.size(), "count=4", 0);
			failed = fail.failures() != 0;
		}
		if (ret) {
			EXPECT_TRUE(failed) << ret;
			EXPECT_TRUE(list_empty(&modules));
			EXPECT_EQ(ksysfs_node("module/hello"), nullptr);
			continue;
		}
		loaded_once = !failed;
		EXPECT_EQ(ksysfs_read("module/hello/parameters/count"), "4\n");
		EXPECT_EQ(ksysfs_read("module/hello/initstate"), "live\n");
		EXPECT_EQ(unload("hello"), 0);
	}
	EXPECT_TRUE(loaded_once);
}

// A second copy of a live module, a user holding it, and a reference.
TEST_F(loader, duplicates_users_and_references)
{
	ASSERT_EQ(load(OBJ_MOD_HELLO), 0);
	EXPECT_EQ(load(OBJ_MOD_HELLO), -EEXIST);
	ASSERT_EQ(load(OBJ_MOD_USER), 0);
	EXPECT_NE(proc_line("hello").find(" 1 user, Live 0x00000000 (O)"), std::string::npos) << proc_line("hello");
	EXPECT_EQ(unload("hello"), -EWOULDBLOCK);
	EXPECT_EQ(unload("user"), 0);

	struct module *mod = find("hello");
	ASSERT_TRUE(try_module_get(mod));
	EXPECT_EQ(unload("hello"), -EWOULDBLOCK);
	EXPECT_EQ(mod->state, MODULE_STATE_LIVE);
	module_put(mod);
	EXPECT_EQ(unload("hello"), 0);
}

// Symbols of a namespace need its import; every unknown symbol is named;
// a module may not export what the kernel exports.
TEST_F(loader, symbol_refusals)
{
	KlogCapture log;
	EXPECT_EQ(load(OBJ_MOD_NS_USER), -EINVAL);
	EXPECT_TRUE(log.contains("ns_user: module uses symbol (test_ns_fn) from namespace TESTNS, but does not import it."))
		<< log.joined();
	ASSERT_EQ(load(OBJ_MOD_NS_IMPORTER), 0);
	EXPECT_EQ(unload("ns_importer"), 0);

	log.clear();
	EXPECT_EQ(load(OBJ_MOD_UNKNOWN), -ENOENT);
	EXPECT_TRUE(log.contains("unknown: Unknown symbol missing_one (err -2)")) << log.joined();
	EXPECT_TRUE(log.contains("unknown: Unknown symbol missing_two (err -2)")) << log.joined();
	EXPECT_FALSE(log.contains("maybe_there"));

	log.clear();
	EXPECT_EQ(load(OBJ_MOD_DUPEXPORT), -ENOEXEC);
	EXPECT_TRUE(log.contains("dupexport: exports duplicate symbol test_kernel_export (owned by kernel)"))
		<< log.joined();
	EXPECT_TRUE(list_empty(&modules));
}

// An init returning a positive value loads with a warning; a negative one
// frees the module and is the load's result.
TEST_F(loader, init_results)
{
	init_result["hello"] = 1;
	KlogCapture log;
	ASSERT_EQ(load(OBJ_MOD_HELLO), 0);
	EXPECT_TRUE(log.contains("do_init_module: 'hello'->init suspiciously returned 1, it should follow 0/-E convention\n"
				 "do_init_module: loading module anyway..."))
		<< log.joined();
	EXPECT_TRUE(loaded("hello"));
	EXPECT_EQ(unload("hello"), 0);

	init_result["hello"] = -ENODEV;
	EXPECT_EQ(load(OBJ_MOD_HELLO), -ENODEV);
	EXPECT_FALSE(loaded("hello"));
	EXPECT_TRUE(list_empty(&modules));
	// The name is free again.
	init_result["hello"] = 0;
	ASSERT_EQ(load(OBJ_MOD_HELLO), 0);
	EXPECT_EQ(unload("hello"), 0);
}

// The system calls copy from user memory: the image in pieces, the
// parameter string, the name; faults and bad lengths lose nothing.
TEST_F(loader, system_calls)
{
	host_user_reset();
	char *u = (char *)HOST_USER_START;
	const Bytes hello = modobj::read(OBJ_MOD_HELLO);
	memcpy(u, hello.data(), hello.size());
	memcpy(u + 0x10000, "count=3", 8);
	struct pt_regs regs = {};
	regs.gpr[3] = (unsigned long)u;
	regs.gpr[4] = 51;
	EXPECT_EQ(sys_init_module(&regs), -ENOEXEC);

	regs.gpr[4] = hello.size();
	regs.gpr[5] = (unsigned long)(u + 0x10000);
	host_user_set_pages((unsigned long)u + PAGE_SIZE / 2, 1, HOST_USER_ABSENT);
	EXPECT_EQ(sys_init_module(&regs), -EFAULT);
	host_user_set_pages((unsigned long)u, hello.size(), HOST_USER_RW);
	host_user_set_pages((unsigned long)u + 0x10000, 1, HOST_USER_ABSENT);
	EXPECT_EQ(sys_init_module(&regs), -EFAULT);
	EXPECT_TRUE(list_empty(&modules));
	host_user_set_pages((unsigned long)u + 0x10000, 1, HOST_USER_RW);
	ASSERT_EQ(sys_init_module(&regs), 0);
	EXPECT_EQ(*(int *)find("hello")->kp[0].arg, 3);

	char *name = u + 0x20000;
	regs.gpr[3] = (unsigned long)name;
	name[0] = '\0';
	EXPECT_EQ(sys_delete_module(&regs), -ENOENT);
	memset(name, 'h', MODULE_NAME_LEN);
	name[MODULE_NAME_LEN] = '\0';
	EXPECT_EQ(sys_delete_module(&regs), -ENOENT);
	memcpy(name, "hello", 6);
	EXPECT_EQ(sys_delete_module(&regs), 0);
	EXPECT_TRUE(list_empty(&modules));
}

// A second load of a module whose init is running waits for it: -EEXIST
// once it is live, -EBUSY once its failed init has freed it.
TEST_F(loader, second_load_waits_for_init)
{
	for (int result : {0, -ENODEV}) {
		int second = 1;
		struct task_struct *t = nullptr;
		init_result["hello"] = result;
		during_init["hello"] = [&] {
			t = ktest_task_create("second", [&] { second = load(OBJ_MOD_HELLO); });
			ktest_run_tasks();
			EXPECT_EQ(second, 1) << "the second load must wait";
		};
		EXPECT_EQ(load(OBJ_MOD_HELLO), result);
		during_init.clear();
		ktest_run_tasks();
		ASSERT_TRUE(t && ktest_task_done(t));
		ktest_task_put(t);
		EXPECT_EQ(second, result ? -EBUSY : -EEXIST);
		if (!result)
			EXPECT_EQ(unload("hello"), 0);
		EXPECT_TRUE(list_empty(&modules));
	}
}

// Init without exit: it stays ("[permanent],") and refuses to unload.
// Runs last: the module never goes.
TEST_F(loader, zz_permanent_module)
{
	bool first_test = !test_taint(TAINT_TEST);
	KlogCapture log;
	ASSERT_EQ(load(OBJ_MOD_PERMANENT), 0);
	if (first_test)
		EXPECT_TRUE(log.contains("permanent: loading test module taints kernel.")) << log.joined();
	std::string line = proc_line("permanent");
	EXPECT_NE(line.find(" 0 [permanent], Live 0x00000000 (ON)"), std::string::npos) << line;
	EXPECT_EQ(unload("permanent"), -EBUSY);
	EXPECT_TRUE(loaded("permanent"));
}
