// Start-up: the early pass over the switch table, the words no parameter
// takes, the first program's arguments and environment, the boot
// configuration's cut, and the initcall checks and per-level parameters.
#include <algorithm>
#include <list>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/init.h>
#include <zelvo/initrd.h>
#include <zelvo/printk.h>
#include <zelvo/utsname.h>
#include <zelvo/moduleparam.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <zelvo/errno.h>

// Handlers of other homes, named so that their objects join the table.
int early_parse_mem(char *p);
extern char root_device_text[64];
extern int root_mount_flags;
int earlycon_select(const char *buf);

namespace {

// The first program's vectors as a fresh boot has them.
void reset_init_vectors()
{
	for (unsigned int i = 1; i < MAX_INIT_ARGS + 2; i++)
		init_argv[i] = nullptr;
	for (unsigned int i = 2; i < MAX_INIT_ENVS + 2; i++)
		init_envp[i] = nullptr;
	late_panic_kind = late_panic_param = nullptr;
	init_program = nullptr;
	ramdisk_init_program = "/init";
}

std::vector<std::string> argv_words()
{
	std::vector<std::string> v;
	for (unsigned int i = 1; init_argv[i]; i++)
		v.push_back(init_argv[i]);
	return v;
}

std::vector<std::string> envp_words()
{
	std::vector<std::string> v;
	for (unsigned int i = 2; init_envp[i]; i++)
		v.push_back(init_envp[i]);
	return v;
}

// The parsers keep pointers into the text, as the kernel keeps them into
// its never-freed copies: every text lives as long as the program.
struct Cmdline {
	char *text;
	explicit Cmdline(const std::string &s)
	{
		static std::list<std::vector<char>> kept;
		kept.emplace_back(s.begin(), s.end());
		kept.back().push_back(0);
		text = kept.back().data();
	}
	char *get() { return text; }
};

class StartupCmdline : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_boot();
		reset_init_vectors();
		saved_level = console_log_level;
	}
	void TearDown() override
	{
		console_log_level = saved_level;
		reset_init_vectors();
	}
	int saved_level;
};

} // namespace

TEST_F(StartupCmdline, table_holds_linked_switches_in_place_order)
{
	// The records of this program's objects, sorted by place: the start-up
	// module's first, "root=" before "ro", "earlycon" near the end.
	std::vector<std::string> texts;
	for (unsigned int i = 0; i < setup_switch_count(); i++)
		texts.push_back(setup_switch_table()[i].str);
	auto at = [&](const char *t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
	ASSERT_EQ(texts.front(), "rodata");
	EXPECT_LT(at("root="), at("ro"));
	EXPECT_LT(at("mem"), at("earlycon"));
	EXPECT_LT(at("earlycon"), (long)texts.size());
	for (unsigned int i = 0; i < setup_switch_count(); i++)
		if (!strcmp(setup_switch_table()[i].str, "hostname"))
			EXPECT_EQ(setup_switch_table()[i].early, 1);
	(void)&early_parse_mem;
	// An empty description names no early console.
	EXPECT_EQ(earlycon_select(""), -EINVAL);
}

TEST_F(StartupCmdline, early_pass_fires_switches_and_reports_malformed_values)
{
	struct {
		const char *cmdline;
		const char *malformed; // the warning's parameter, or null for none
		int level;             // the console level afterwards, or -1
	} cases[] = {
		{"mem", "mem", -1},
		{"loglevel", "loglevel", -1},
		{"loglevel=3", nullptr, 3},
		{"quiet", nullptr, CONSOLE_LOGLEVEL_QUIET},
		{"debug quiet", nullptr, CONSOLE_LOGLEVEL_QUIET},
		{"quiet debug", nullptr, CONSOLE_LOGLEVEL_DEBUG},
		// "console=" also runs the early console's handler: a value naming no
		// early console is no error, one naming an unusable UART is.
		{"console=ttyS0,115200", nullptr, -1},
		{"console=uart", "console", -1},
		{"randomize_kstack_offset=maybe", "randomize_kstack_offset", -1},
	};
	for (auto &c : cases) {
		console_log_level = 7;
		KlogCapture log;
		Cmdline line(c.cmdline);
		parse_early_options(line.get());
		std::string joined = log.joined();
		if (c.malformed)
			EXPECT_NE(joined.find(std::string("Malformed early option '") + c.malformed + "'"), std::string::npos)
				<< c.cmdline << "\n" << joined;
		else
			EXPECT_EQ(joined.find("Malformed early option"), std::string::npos) << c.cmdline << "\n" << joined;
		if (c.level >= 0)
			EXPECT_EQ(console_log_level, c.level) << c.cmdline;
	}
}

TEST_F(StartupCmdline, long_hostname_keeps_64_characters_and_warns)
{
	std::string name(70, 'h');
	name[63] = 'x';
	KlogCapture log;
	Cmdline line("hostname=" + name);
	parse_early_options(line.get());
	EXPECT_EQ(std::string(init_utsname()->nodename), name.substr(0, 64));
	EXPECT_TRUE(log.contains("hostname parameter exceeds 64 characters and will be truncated"));
}

TEST_F(StartupCmdline, unknown_words_go_to_the_first_program)
{
	// The host parses the command line after start-up, when boot memory is
	// no longer the allocator: the unknown words' copy warns.
	ktest_allow_warning("mm/memblock.cpp:");
	struct {
		const char *cmdline;
		std::vector<std::string> argv, envp;
		const char *init;
	} cases[] = {
		// "init=" drops the plain words before it, not those after it.
		{"a b init=/bin/x c", {"c"}, {}, "/bin/x"},
		{"a rdinit=/sbin/y c", {"c"}, {}, nullptr},
		// The later of two values of a name wins, in the older slot.
		{"FOO=1 BAR=2 FOO=3", {}, {"FOO=3", "BAR=2"}, nullptr},
		// A quoted value comes back whole.
		{"MSG=\"a b\"", {}, {"MSG=a b"}, nullptr},
		// Dotted words belong to modules that are not built in.
		{"mod.param=1 x.y plain", {"plain"}, {}, nullptr},
		// Switches taken by the walk: "root=" before "ro", whole "ro", and an
		// early switch with a value counts as seen.
		{"root=/dev/mtdblock2 ro rodata=off rootwait", {}, {}, nullptr},
		// Words after "--" are the program's, whatever they look like.
		{"a -- quiet b=1 init=/x", {"a", "quiet", "b=1", "init=/x"}, {}, nullptr},
	};
	for (auto &c : cases) {
		reset_init_vectors();
		Cmdline line(c.cmdline);
		parse_kernel_command_line(line.get());
		EXPECT_EQ(argv_words(), c.argv) << c.cmdline;
		EXPECT_EQ(envp_words(), c.envp) << c.cmdline;
		EXPECT_STREQ(init_program, c.init) << c.cmdline;
		EXPECT_EQ(late_panic_kind, nullptr) << c.cmdline;
	}
	EXPECT_STREQ(root_device_text, "/dev/mtdblock2");
	EXPECT_TRUE(root_mount_flags & 1);
}

TEST_F(StartupCmdline, unknown_words_are_reported_once)
{
	// The host parses the command line after start-up, when boot memory is
	// no longer the allocator: the unknown words' copy warns.
	ktest_allow_warning("mm/memblock.cpp:");
	KlogCapture log;
	Cmdline line("splash FOO=1 console=ttyS0,115200");
	parse_kernel_command_line(line.get());
	EXPECT_TRUE(log.contains("Unknown kernel command line parameters \"splash FOO=1\", will be passed to user space."))
		<< log.joined();
}

TEST_F(StartupCmdline, too_many_words_are_remembered_for_the_late_panic)
{
	for (const char *kind : {"init", "env"}) {
		reset_init_vectors();
		std::string text;
		for (int i = 1; i <= 33; i++)
			text += (kind[0] == 'i' ? "w" : "V") + std::to_string(i) + (kind[0] == 'i' ? " " : "=1 ");
		Cmdline line(text);
		KlogCapture log;
		parse_kernel_command_line(line.get());
		ASSERT_STREQ(late_panic_kind, kind);
		if (kind[0] == 'i') {
			EXPECT_STREQ(late_panic_param, "w33");
			// The 32 words that fit stay, with the terminator behind them.
			EXPECT_EQ(argv_words().size(), 32u);
			EXPECT_EQ(init_argv[MAX_INIT_ARGS + 1], nullptr);
		} else {
			// Two fixed entries before them: the 32nd value fills the last slot.
			EXPECT_STREQ(late_panic_param, "V32=1");
		}
		EXPECT_FALSE(log.contains("Unknown kernel command line parameters"));
	}
}

/* ---- Boot configuration ------------------------------------------------------ */

namespace {
std::vector<unsigned char> ramdisk_with_trailer(const std::string &body, const std::string &conf, u32 size,
						u32 csum, unsigned int pad)
{
	std::vector<unsigned char> rd(body.begin(), body.end());
	rd.insert(rd.end(), conf.begin(), conf.end());
	unsigned char w[8];
	put_unaligned_le32(size, w);
	put_unaligned_le32(csum, w + 4);
	rd.insert(rd.end(), w, w + 8);
	const char *magic = "#BOOTCONFIG\n";
	rd.insert(rd.end(), magic, magic + 12);
	rd.insert(rd.end(), pad, 0);
	return rd;
}
u32 byte_sum(const std::string &s)
{
	u32 sum = 0;
	for (unsigned char c : s)
		sum += c;
	return sum;
}
} // namespace

TEST(bootconfig, trailer_is_cut_when_size_and_checksum_hold)
{
	const std::string body = "070701cpio...", conf = "key = value\n";
	struct {
		u32 size, csum;
		unsigned int pad;
		bool cut;
		const char *message;
	} cases[] = {
		{(u32)conf.size(), byte_sum(conf), 0, true, nullptr},
		{(u32)conf.size(), byte_sum(conf), 3, true, nullptr},
		{(u32)conf.size(), byte_sum(conf) + 1, 0, false, "bootconfig checksum failed"},
		// A size past the start is refused without wrapping, however large.
		{(u32)(body.size() + conf.size() + 1), 0, 0, false, "bootconfig size"},
		{0xfffffff0u, 0, 0, false, "bootconfig size -16 is greater than initrd size"},
	};
	for (auto &c : cases) {
		auto rd = ramdisk_with_trailer(body, conf, c.size, c.csum, c.pad);
		initrd_virt_start = (unsigned long)rd.data();
		initrd_virt_end = initrd_virt_start + rd.size();
		KlogCapture log;
		bootconfig_strip();
		if (c.cut)
			EXPECT_EQ(initrd_virt_end, initrd_virt_start + body.size());
		else
			EXPECT_EQ(initrd_virt_end, initrd_virt_start + rd.size());
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << log.joined();
	}
	initrd_virt_start = initrd_virt_end = 0;
}

TEST(bootconfig, ramdisk_too_small_for_a_trailer_is_left_alone)
{
	// Exactly sized buffers: a read before the start is an address error.
	// Below 12 bytes only the size guard keeps the magic search inside;
	// at 20 with the magic 7 bytes in only the search's own guard keeps
	// the size word inside.
	struct {
		size_t len, magic_at;
	} cases[] = {{8, 0}, {12, 0}, {19, 7}, {20, 7}};
	for (auto [len, magic_at] : cases) {
		std::vector<unsigned char> rd(len, 0);
		if (len >= 12)
			memcpy(&rd[magic_at], "#BOOTCONFIG\n", 12);
		initrd_virt_start = (unsigned long)rd.data();
		initrd_virt_end = initrd_virt_start + len;
		KlogCapture log;
		bootconfig_strip();
		EXPECT_EQ(initrd_virt_end, initrd_virt_start + len);
		EXPECT_TRUE(log.lines().empty());
	}
	initrd_virt_start = initrd_virt_end = 0;
}

/* ---- Initcalls ----------------------------------------------------------------- */

namespace {
int returns_with_irqs_off()
{
	local_irq_disable();
	return 7;
}
int returns_with_preemption_and_irqs_off()
{
	preempt_count_add(1);
	local_irq_disable();
	return 0;
}
int returns_cleanly() { return -5; }
} // namespace

TEST(initcall, imbalance_is_reported_and_repaired)
{
	ktest_expect_warning("init/init_thread.cpp:");
	ktest_boot();
	local_irq_enable();
	struct {
		initcall_t fn;
		int ret;
		const char *what; // the warning's text part, or null
	} cases[] = {
		{returns_cleanly, -5, nullptr},
		{returns_with_irqs_off, 7, "disabled interrupts "},
		{returns_with_preemption_and_irqs_off, 0, "preemption imbalance disabled interrupts "},
	};
	for (auto &c : cases) {
		int count = preempt_count();
		KlogCapture log;
		EXPECT_EQ(do_one_initcall(c.fn), c.ret);
		EXPECT_FALSE(irqs_disabled());
		EXPECT_EQ(preempt_count(), count);
		bool warned = log.joined().find("returned with") != std::string::npos;
		EXPECT_EQ(warned, c.what != nullptr) << log.joined();
		if (c.what) {
			// "initcall <symbol> returned with <what>"
			std::string j = log.joined();
			auto at = j.find("initcall ");
			ASSERT_NE(at, std::string::npos);
			EXPECT_NE(j.find(std::string(" returned with ") + c.what, at), std::string::npos) << j;
		}
	}
}

namespace {
int level_param = -1;
__param_record("", initcall_test_arch_value, &param_ops_int, 0644, 3, 0, arg, &level_param);
std::vector<int> seen;
int record_value() { seen.push_back(level_param); return 0; }
initcall_entry_t test_levels[] = {record_value, record_value, record_value};
} // namespace

TEST(initcall, level_parameter_applies_when_its_level_runs)
{
	ktest_boot();
	local_irq_enable();
	static char text[] = "initcall_test_arch_value=5";
	char *old_saved = saved_cmdline;
	unsigned int old_len = saved_cmdline_len;
	initcall_entry_t *old_table[INITCALL_LEVELS + 1];
	memcpy(old_table, initcall_level_table, sizeof(old_table));

	// Not at start-up's own pass: only the arch level takes it.
	Cmdline boot(text);
	parse_kernel_command_line(boot.get());
	EXPECT_EQ(level_param, -1);
	EXPECT_TRUE(argv_words().empty() && envp_words().empty());

	// Levels 0-1 empty, level 2, 3 and 4 one call each, then empty.
	for (unsigned int l = 0; l <= INITCALL_LEVELS; l++)
		initcall_level_table[l] = &test_levels[l < 2 ? 0 : l - 2 > 3 ? 3 : l - 2];
	saved_cmdline = text;
	saved_cmdline_len = strlen(text);
	do_initcalls();
	EXPECT_EQ(seen, (std::vector<int>{-1, 5, 5}));
	EXPECT_STREQ(saved_cmdline, "initcall_test_arch_value=5") << "each level parses a copy";

	saved_cmdline = old_saved;
	saved_cmdline_len = old_len;
	memcpy(initcall_level_table, old_table, sizeof(old_table));
	reset_init_vectors();
}
