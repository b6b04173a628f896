/*
 * Checks how command line words become typed variables, how values are written and read back per
 * type, and how parameters appear as files. The static table below ties names to variables, and
 * parse() runs a text against it and returns the outcome as a string. The variables keep their
 * values from one parse to the next, so a later check may rely on an earlier one. The last test
 * uses the table built into the program instead and restores the real settings it changes.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/moduleparam.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/irqflags.h>
#include <zelvo/string.h>

// A table of one parameter of each kind the parser must tell apart.
static int foo_bar;
static int count = 5;
static bool flag;
// One byte wide, so 256 is the first value out of range.
static unsigned char small;
static char *name_ptr;
// Room for seven characters and the terminator, hence the "7 chars" in the expected message.
static char name_buf[8];
static int list[2];
static unsigned int list_num;
static bool danger;
static int late_level;

// Turns interrupts on and leaves them on, so that the parser has something to report after calling
// the setter.
static int enable_irqs_set(const char *val, const struct kernel_param *kp)
{
	local_irq_enable();
	return param_set_int(val, kp);
}
static const struct kernel_param_ops irq_ops = {0, enable_irqs_set, param_get_int, nullptr};
static int irq_var;

static const struct param_string_desc name_desc = {sizeof(name_buf), name_buf};
// At most two elements of int size, each handled by the int operations. The number of elements
// parsed is stored in list_num.
static const struct param_array_desc list_desc = {2, sizeof(int), &list_num, &param_ops_int, list};

// Positions matter: the file test takes entries 0 and 1, and the getter test reads the list as
// entry 6. Only "late" has a level other than -1, which puts it outside the range that parse()
// asks for.
static const struct kernel_param table[] = {
	{"foo_bar", nullptr, &param_ops_int, 0644, -1, 0, {.arg = &foo_bar}},
	{"count", nullptr, &param_ops_int, 0444, -1, 0, {.arg = &count}},
	{"flag", nullptr, &param_ops_bool, 0644, -1, 0, {.arg = &flag}},
	{"small", nullptr, &param_ops_byte, 0644, -1, 0, {.arg = &small}},
	{"name", nullptr, &param_ops_charp, 0644, -1, 0, {.arg = &name_ptr}},
	{"label", nullptr, &param_ops_string, 0644, -1, 0, {.str = &name_desc}},
	{"list", nullptr, &param_array_ops, 0644, -1, 0, {.arr = &list_desc}},
	{"danger", nullptr, &param_ops_bool, 0644, -1, KERNEL_PARAM_FL_UNSAFE, {.arg = &danger}},
	{"late", nullptr, &param_ops_int, 0644, 6, 0, {.arg = &late_level}},
	{"irq", nullptr, &irq_ops, 0644, -1, 0, {.arg = &irq_var}},
};

static std::vector<std::string> unknown_words;
// Rebuilds the word, with "=value" only if there was a value. Returning 0 accepts the word, so
// parsing reports no error for it.
static int collect_unknown(char *param, char *val, const char *, void *)
{
	unknown_words.push_back(std::string(param) + (val ? "=" + std::string(val) : ""));
	return 0;
}

// Parses text (copied) against the table; returns the result as text.
static std::string parse(const std::string &text, param_unknown_fn unknown = nullptr)
{
	// The parser works on a writable copy. The longest text used here is "name=" with 1025
	// characters, which fits; strscpy would cut anything beyond the buffer.
	static char buf[2048];
	strscpy(buf, text.c_str(), sizeof(buf));
	// Lowest and highest level are both -1. The result is null when all words were used, an error
	// pointer, or the text after "--".
	char *rest = params_parse_args("Booting kernel", buf, table, ARRAY_SIZE(table), -1, -1, nullptr, unknown);
	if (!rest)
		return "ok";
	// Null was handled above, so what is left is either an error number in pointer form or a real
	// pointer into buf.
	if (IS_ERR(rest))
		return std::to_string(PTR_ERR(rest));
	return std::string("rest:") + rest;
}

// Values are copied and the parameter files allocated once the allocators work.
class params : public ::testing::Test {
protected:
	void SetUp() override { ktest_boot(); }
};

TEST_F(params, words_set_parameters)
{
	EXPECT_EQ(parse("foo-bar=1 flag small=0x10"), "ok");
	EXPECT_EQ(foo_bar, 1) << "'-' and '_' are the same";
	EXPECT_TRUE(flag) << "a boolean without a value is true";
	// The prefix chooses the base, so 0x10 is read as 16.
	EXPECT_EQ(small, 16);

	EXPECT_EQ(parse("name=\"a b\" label=\"x y\""), "ok");
	EXPECT_STREQ(name_ptr, "a b") << "quoted blanks stay, the quotes go";
	EXPECT_STREQ(name_buf, "x y");
	EXPECT_EQ(parse("\"name=c d\""), "ok");
	EXPECT_STREQ(name_ptr, "c d") << "a word quoted whole";

	EXPECT_EQ(parse("list=7,8"), "ok");
	EXPECT_EQ(list_num, 2u);
	EXPECT_EQ(list[1], 8);

	// A level outside the range is skipped without error.
	EXPECT_EQ(parse("late=3"), "ok");
	EXPECT_EQ(late_level, 0);

	// "--" ends parsing; the rest comes back untouched.
	EXPECT_EQ(parse("flag=0 -- foo_bar=9 \"x  y\""), "rest:foo_bar=9 \"x  y\"");
	// Words before the "--" still take effect, while foo_bar keeps the 1 from the first parse.
	EXPECT_FALSE(flag);
	EXPECT_EQ(foo_bar, 1);

	// The callback only appends, so words from an earlier parse must go first.
	unknown_words.clear();
	EXPECT_EQ(parse("mystery=3 ro", collect_unknown), "ok");
	EXPECT_EQ(unknown_words, (std::vector<std::string>{"mystery=3", "ro"}));
}

TEST_F(params, bad_words_are_reported_and_parsing_goes_on)
{
	// Results are error numbers as text: -22 is EINVAL, -34 ERANGE, -2 ENOENT and -28 ENOSPC. An
	// int without a value is refused, unlike a boolean, and the message then shows an empty value.
	struct {
		const char *words;
		const char *result;
		const char *message;
	} cases[] = {
		{"count", "-22", "Booting kernel: `' invalid for parameter `count'"},
		{"small=256", "-34", "Booting kernel: `256' invalid for parameter `small'"},
		{"count=x1", "-22", "Booting kernel: `x1' invalid for parameter `count'"},
		{"mystery=3", "-2", "Booting kernel: Unknown parameter `mystery'"},
		{"list=1,2,3", "-22", "list: can only take 2 arguments"},
		{"label=toolongvalue", "-28", "label: string doesn't fit in 7 chars."},
		{"flag=maybe", "-22", "Booting kernel: `maybe' invalid for parameter `flag'"},
	};
	for (auto &c : cases) {
		// A new capture for each case, so a message cannot be matched from an earlier one.
		KlogCapture log;
		EXPECT_EQ(parse(c.words), c.result) << c.words;
		EXPECT_TRUE(log.contains(c.message)) << c.words << "\n" << log.joined();
	}

	// The last error is returned; good words after a bad one still count.
	EXPECT_EQ(parse("small=999 foo_bar=4"), "-34");
	EXPECT_EQ(foo_bar, 4);

	// The limit is 1024 characters: 1025 are refused with -28, and exactly 1024 are stored in
	// full.
	std::string huge = "name=" + std::string(1025, 'n');
	KlogCapture log;
	EXPECT_EQ(parse(huge), "-28");
	EXPECT_TRUE(log.contains("name: string parameter too long"));
	EXPECT_EQ(parse("name=" + std::string(1024, 'n')), "ok");
	// That report was longer than a record: cut, it waits for the next one.
	printk(KERN_INFO "next\n");
	EXPECT_TRUE(log.contains("Booting kernel: `nnnn"));
	EXPECT_EQ(strlen(name_ptr), 1024u);

	// An unsafe parameter taints; a setter that enables interrupts is named.
	log.clear();
	EXPECT_EQ(parse("danger=1"), "ok");
	EXPECT_TRUE(log.contains("Setting dangerous option danger - tainting kernel"));
	EXPECT_TRUE(test_taint(TAINT_USER));
	unsigned long flags;
	// Interrupts must be off before the parse, or the setter turning them on would change nothing
	// that could be noticed. The restore afterwards undoes what the setter left.
	local_irq_save(flags);
	EXPECT_EQ(parse("irq=3"), "ok");
	local_irq_restore(flags);
	EXPECT_TRUE(log.contains("Booting kernel: option 'irq' enabled irq's!"));
}

TEST_F(params, getters_and_setters_of_each_type)
{
	// Each value is set from "in" and read back as "out", which ends in a newline. The pairs also
	// show the bases: "0377" is octal, 3*64 + 7*8 + 7 = 255, and hexint prints 31 as 0x00001f. The
	// inverted boolean is turned round on both ways, so "y" still reads "Y".
	struct {
		const struct kernel_param_ops *ops;
		const char *in;
		const char *out;
	} cases[] = {
		{&param_ops_byte, "0377", "255\n"},       {&param_ops_short, "-0x10", "-16\n"},
		{&param_ops_ushort, "65535", "65535\n"},  {&param_ops_int, "-7", "-7\n"},
		{&param_ops_uint, "4000000000", "4000000000\n"}, {&param_ops_long, "-2147483648", "-2147483648\n"},
		{&param_ops_ulong, "0xffffffff", "4294967295\n"}, {&param_ops_ullong, "18446744073709551615", "18446744073709551615\n"},
		{&param_ops_hexint, "31", "0x00001f\n"},  {&param_ops_bool, "on", "Y\n"},
		{&param_ops_bool, "n", "N\n"},            {&param_ops_invbool, "y", "Y\n"},
		{&param_ops_bint, "yes", "1\n"},
	};
	for (auto &c : cases) {
		// Large enough for each type in the table. Setter and getter use the same type, so it does
		// not matter which bytes of it a smaller type fills.
		unsigned long long storage = 0;
		struct kernel_param kp = {"p", nullptr, c.ops, 0644, -1, 0, {.arg = &storage}};
		char buf[PARAM_GET_BUFSIZE];
		ASSERT_EQ(c.ops->set(c.in, &kp), 0) << c.in;
		// The getter returns the length of the text with its newline but without the terminator.
		EXPECT_EQ(c.ops->get(buf, &kp), (int)strlen(c.out)) << c.in;
		EXPECT_STREQ(buf, c.out) << c.in;
	}
	unsigned char byte;
	struct kernel_param kb = {"b", nullptr, &param_ops_byte, 0644, -1, 0, {.arg = &byte}};
	EXPECT_EQ(param_ops_byte.set("256", &kb), -ERANGE);
	unsigned int bounded;
	struct kernel_param ku = {"u", nullptr, &param_ops_uint, 0644, -1, 0, {.arg = &bounded}};
	EXPECT_EQ(param_set_uint_minmax("5", &ku, 1, 10), 0);
	EXPECT_EQ(param_set_uint_minmax("11", &ku, 1, 10), -EINVAL);
	EXPECT_EQ(param_set_uint_minmax(nullptr, &ku, 1, 10), -EINVAL);
	// The value above the maximum and the missing one both left the earlier 5 alone.
	EXPECT_EQ(bounded, 5u);

	// Enable-only: once set, it cannot be cleared.
	bool once = false;
	struct kernel_param ke = {"e", nullptr, &param_ops_bool_enable_only, 0644, -1, 0, {.arg = &once}};
	// Writing 0 is accepted while the flag is still clear. A null value then means true, and from
	// there on 0 gives -EROFS.
	EXPECT_EQ(param_ops_bool_enable_only.set("0", &ke), 0);
	EXPECT_EQ(param_ops_bool_enable_only.set(nullptr, &ke), 0);
	EXPECT_TRUE(once);
	EXPECT_EQ(param_ops_bool_enable_only.set("0", &ke), -EROFS);

	list[0] = 1;
	list[1] = 22;
	list_num = 2;
	char buf[PARAM_GET_BUFSIZE];
	kernel_param_lock(nullptr);
	// The elements are joined by a comma with one newline at the end: "1,22" and the newline make
	// 5.
	EXPECT_EQ(param_array_ops.get(buf, &table[6]), 5);
	kernel_param_unlock(nullptr);
	EXPECT_STREQ(buf, "1,22\n");
}

TEST_F(params, parameter_files)
{
	struct param_attr_group grp = {"parameters", nullptr, 0, nullptr};
	ASSERT_EQ(param_sysfs_add_one(&grp, &table[0], "foo_bar"), 0);
	ASSERT_EQ(param_sysfs_add_one(&grp, &table[1], "count"), 0);
	ASSERT_EQ(grp.num, 2u);
	// The attribute array stays null-terminated after each addition.
	EXPECT_EQ(grp.attrs[2], nullptr);
	EXPECT_EQ(grp.attrs[1]->mode, 0444);
	EXPECT_EQ(grp.attrs[1]->store, nullptr) << "a read-only file cannot be written";
	ASSERT_NE(grp.attrs[0]->store, nullptr);

	char buf[PARAM_GET_BUFSIZE];
	// The store returns the full length given, 3, and the trailing newline does not spoil the
	// number.
	EXPECT_EQ(grp.attrs[0]->store(grp.attrs[0], nullptr, "12\n", 3), 3);
	EXPECT_EQ(foo_bar, 12);
	EXPECT_EQ(grp.attrs[0]->show(grp.attrs[0], nullptr, buf), 3);
	EXPECT_STREQ(buf, "12\n");
	EXPECT_EQ(grp.attrs[0]->store(grp.attrs[0], nullptr, "zz", 2), -EINVAL);

	// Operations without setter and getter: the file is still made with mode 0644, but reading and
	// writing it give -EPERM.
	static const struct kernel_param_ops no_ops = {0, nullptr, nullptr, nullptr};
	struct kernel_param bare = {"bare", nullptr, &no_ops, 0644, -1, 0, {.arg = nullptr}};
	ASSERT_EQ(param_sysfs_add_one(&grp, &bare, "bare"), 0);
	EXPECT_EQ(grp.attrs[2]->show(grp.attrs[2], nullptr, buf), -EPERM);
	EXPECT_EQ(grp.attrs[2]->store(grp.attrs[2], nullptr, "1", 1), -EPERM);
	param_attr_group_free(&grp);

	char mod[MODULE_PARAM_NAME_LEN];
	// The part before the dot goes to mod and the rest is returned. A name without a dot is
	// returned whole, with "kernel" as its module.
	EXPECT_STREQ(param_sysfs_builtin_split("printk.time", mod), "time");
	EXPECT_STREQ(mod, "printk");
	EXPECT_STREQ(param_sysfs_builtin_split("panic", mod), "panic");
	EXPECT_STREQ(mod, "kernel");
}

TEST_F(params, built_in_parameters_come_from_the_link)
{
	std::vector<std::string> names;
	for (unsigned int i = 0; i < builtin_param_count(); i++)
		names.push_back(builtin_param_table()[i].name);
	for (const char *want : {"panic", "panic_on_warn", "pause_on_oops", "panic_print", "crash_kexec_post_notifiers",
				 "printk.time", "printk.ignore_loglevel", "printk.always_kmsg_dump"})
		EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;

	// An array, not a literal, because the parser works on the words in place.
	char words[] = "panic=5 printk.time=n";
	EXPECT_EQ(params_parse_args("Booting kernel", words, builtin_param_table(), builtin_param_count(), -1, -1, nullptr,
				    nullptr),
		  nullptr);
	EXPECT_EQ(panic_timeout, 5);
	// These are the live settings, so the timeout and the printk time stamps are put back.
	panic_timeout = 1;
	char restore[] = "printk.time=y";
	params_parse_args("Booting kernel", restore, builtin_param_table(), builtin_param_count(), -1, -1, nullptr, nullptr);

	// Only the first six characters are compared, "foo-ba" and "foo_ba", which are equal as '-'
	// matches '_'. The seventh differs, so the full comparison fails.
	EXPECT_TRUE(param_name_eqn("foo-bar", "foo_baz", 6));
	EXPECT_FALSE(param_name_eq("foo-bar", "foo_baz"));
	EXPECT_FALSE(param_name_eq("foo", "foo_bar"));
}
