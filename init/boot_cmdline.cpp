// The kernel command line at start-up: its copies, the early pass over the
// switch table, the words no kernel parameter takes (obsolete-style
// switches, then the first program's arguments and environment), the
// boot-configuration trailer of the RAM disk, and the start-up module's own
// switches.
#include <zelvo/sysctl.h>
#include <zelvo/init.h>
#include <zelvo/initrd.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>
#include <zelvo/memblock.h>
#include <zelvo/moduleparam.h>
#include <zelvo/cmdline.h>
#include <zelvo/kstrtox.h>
#include <zelvo/jump_label.h>
#include <zelvo/utsname.h>
#include <zelvo/unaligned.h>
#include <zelvo/sprintf.h>

char boot_cmdline[COMMAND_LINE_SIZE];
char *saved_cmdline;
unsigned int saved_cmdline_len;

const struct setup_switch *setup_switch_table(void) { return __setup_start; }

unsigned int setup_switch_count(void) { return __setup_start ? (unsigned int)(__setup_end - __setup_start) : 0; }

char *static_cmdline;

// The early pass runs once, from the early device-tree scan or from the
// main sequence, whichever comes first.
static char early_cmdline_copy[COMMAND_LINE_SIZE] __initdata;
static bool early_switches_done __initdata;

const char *init_argv[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *init_envp[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=zelvo", nullptr};
const char *init_program;
const char *ramdisk_init_program = "/init";
const char *late_panic_kind;
const char *late_panic_param;

// The terminating NUL must lie within the buffer.
static size_t boot_cmdline_len(void)
{
	size_t len = strnlen(boot_cmdline, COMMAND_LINE_SIZE);
	if (len == COMMAND_LINE_SIZE)
		fortify_panic("strnlen");
	return len;
}

static char *cmdline_copy_alloc(const char *text, size_t len)
{
	char *copy = (char *)memblock_alloc(len + 1, 32);
	if (!copy)
		panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", len + 1);
	memcpy(copy, text, len);
	copy[len] = 0;
	return copy;
}

void setup_command_line(char *command_line)
{
	size_t len = boot_cmdline_len();
	saved_cmdline = cmdline_copy_alloc(boot_cmdline, len);
	static_cmdline = cmdline_copy_alloc(command_line, strlen(command_line));
	saved_cmdline_len = (unsigned int)len;
}

/* ---- The early pass ------------------------------------------------------------ */

// Every early entry of the same text fires, and "console=" also starts the
// early console: a malformed value is reported, never fatal.
int early_switch_handler(char *param, char *val, const char *doing, void *arg)
{
	const struct setup_switch *p = setup_switch_table();
	for (unsigned int i = 0; i < setup_switch_count(); i++, p++) {
		if ((p->early && param_name_eq(param, p->str)) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

void parse_early_options(char *cmdline)
{
	params_parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, early_switch_handler);
}

void parse_early_switches(void)
{
	if (early_switches_done)
		return;
	size_t len = boot_cmdline_len();
	memcpy(early_cmdline_copy, boot_cmdline, len + 1);
	parse_early_options(early_cmdline_copy);
	early_switches_done = true;
}

/* ---- Words no kernel parameter takes ----------------------------------------- */

// The parser cut "name=value" (or name="value") apart; the word goes on whole.
static void rejoin_env_string(char *param, char *val)
{
	if (!val)
		return;
	size_t n = strlen(param);
	if (val == param + n + 1) {
		val[-1] = '=';
	} else if (val == param + n + 2) {
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
	} else {
		BUG();
	}
}

// Switches taken outside the early pass, in table order: an entry whose text
// begins the word either takes it or lets the walk go on.
static bool obsolete_switch_check(char *line)
{
	bool had_early = false;
	const struct setup_switch *p = setup_switch_table();
	for (unsigned int i = 0; i < setup_switch_count(); i++, p++) {
		size_t n = strlen(p->str);
		if (!param_name_eqn(line, p->str, n))
			continue;
		if (p->early) {
			// The early pass ran it; the word ends here or takes a value.
			if (line[n] == 0 || line[n] == '=')
				had_early = true;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return true;
		} else if (p->setup_func(line + n)) {
			return true;
		}
	}
	return had_early;
}

// The first program gets the word as an argument; the slot after the last
// one stays the terminator even when there are too many.
static void init_argv_add(char *word)
{
	unsigned int i;
	for (i = 0; init_argv[i]; i++) {
		if (i == MAX_INIT_ARGS) {
			late_panic_kind = "init";
			late_panic_param = word;
			return;
		}
	}
	init_argv[i] = word;
}

int unknown_switch_handler(char *param, char *val, const char *doing, void *arg)
{
	size_t name_len = strlen(param);

	// Short names of sysctls are applied with the sysctl settings.
	if (sysctl_param_has_alias(param))
		return 0;
	rejoin_env_string(param, val);
	if (obsolete_switch_check(param))
		return 0;
	// A parameter of a module that is not built in.
	if (memchr(param, '.', name_len))
		return 0;
	if (late_panic_kind)
		return 0;

	if (val) {
		unsigned int i;
		for (i = 0; init_envp[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				late_panic_kind = "env";
				late_panic_param = param;
				return 0;
			}
			// The same name replaces the older value.
			if (strncmp(param, init_envp[i], (size_t)(val - param)) == 0)
				break;
		}
		init_envp[i] = param;
	} else {
		init_argv_add(param);
	}
	return 0;
}

int init_arg_collect(char *param, char *val, const char *doing, void *arg)
{
	if (late_panic_kind)
		return 0;
	rejoin_env_string(param, val);
	init_argv_add(param);
	return 0;
}

int ignore_unknown_switch(char *param, char *val, const char *doing, void *arg) { return 0; }

void parse_kernel_command_line(char *cmdline)
{
	char *after_dashes = params_parse_args("Booting kernel", cmdline, __start___param, builtin_param_count(),
					       -1, -1, nullptr, unknown_switch_handler);
	print_unknown_bootoptions();
	if (!IS_ERR_OR_NULL(after_dashes))
		params_parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, init_arg_collect);
}

void print_unknown_bootoptions(void)
{
	if (late_panic_kind || (!init_argv[1] && !init_envp[2]))
		return;

	size_t len = 1;
	for (const char *const *p = &init_argv[1]; *p; p++)
		len += strlen(*p) + 1;
	for (const char *const *p = &init_envp[2]; *p; p++)
		len += strlen(*p) + 1;

	char *text = (char *)memblock_alloc(len, 32);
	if (!text) {
		pr_err("%s: Failed to allocate %zu bytes\n", "print_unknown_bootoptions", len);
		return;
	}
	char *end = text;
	for (const char *const *p = &init_argv[1]; *p; p++)
		end += sprintf(end, " %s", *p);
	for (const char *const *p = &init_envp[2]; *p; p++)
		end += sprintf(end, " %s", *p);
	pr_notice("Unknown kernel command line parameters \"%s\", will be passed to user space.\n", &text[1]);
	memblock_free(text, len);
}

/* ---- Boot configuration ----------------------------------------------------- */

#define BOOTCONFIG_MAGIC "#BOOTCONFIG\n"
#define BOOTCONFIG_MAGIC_LEN 12
// Size and checksum words, then the magic.
#define BOOTCONFIG_TRAILER_LEN 20

// No boot-configuration support: a block at the RAM disk's end is only cut
// off so that the unpacker does not see it. Sizes are compared without
// wrapping, so a huge size cannot send the checksum outside the RAM disk.
void bootconfig_strip(void)
{
	unsigned long start = initrd_virt_start, end = initrd_virt_end;
	if (!start || end < start || end - start < BOOTCONFIG_TRAILER_LEN)
		return;

	const u8 *magic = nullptr;
	for (unsigned int pad = 0; pad < 4; pad++) {
		unsigned long p = end - pad - BOOTCONFIG_MAGIC_LEN;
		if (p - start < 8)
			break;
		if (memcmp((const void *)p, BOOTCONFIG_MAGIC, BOOTCONFIG_MAGIC_LEN) == 0) {
			magic = (const u8 *)p;
			break;
		}
	}
	if (!magic)
		return;

	u32 size = get_unaligned_le32(magic - 8);
	u32 csum = get_unaligned_le32(magic - 4);
	unsigned long room = (unsigned long)(magic - 8) - start;
	if (size > room) {
		pr_err("bootconfig size %d is greater than initrd size %ld\n", (int)size, (long)(end - start));
		return;
	}
	const u8 *data = magic - 8 - size;
	u32 sum = 0;
	for (u32 i = 0; i < size; i++)
		sum += data[i];
	if (sum != csum) {
		pr_err("bootconfig checksum failed\n");
		return;
	}
	initrd_virt_end = (unsigned long)data;
}

/* ---- Switches of the start-up module ----------------------------------------- */

int reset_devices;

static int set_reset_devices(char *str)
{
	reset_devices = 1;
	return 1;
}
boot_switch(reset_devices, set_reset_devices);

static int debug_kernel(char *str)
{
	console_log_level = CONSOLE_LOGLEVEL_DEBUG;
	return 0;
}
boot_switch(debug, debug_kernel);

static int quiet_kernel(char *str)
{
	console_log_level = CONSOLE_LOGLEVEL_QUIET;
	return 0;
}
boot_switch(quiet, quiet_kernel);

static int loglevel(char *str)
{
	int newlevel;
	if (str && get_option(&str, &newlevel)) {
		console_log_level = newlevel;
		return 0;
	}
	return -EINVAL;
}
boot_switch(loglevel, loglevel);

// A new first program drops the plain words given before it.
static void init_argv_clear(void)
{
	for (unsigned int i = 1; i < MAX_INIT_ARGS; i++)
		init_argv[i] = nullptr;
}

static int init_setup(char *str)
{
	init_program = str;
	init_argv_clear();
	return 1;
}
boot_switch(init, init_setup);

static int rdinit_setup(char *str)
{
	ramdisk_init_program = str;
	init_argv_clear();
	return 1;
}
boot_switch(rdinit, rdinit_setup);

static int parse_rodata(char *str)
{
	if (str && strcmp(str, "on") == 0)
		rodata_protect = true;
	else if (str && strcmp(str, "off") == 0)
		rodata_protect = false;
	else
		pr_warn("Invalid option string for rodata: '%s'\n", str ? str : "");
	return 0;
}
boot_switch(rodata, parse_rodata);

static int warn_bootconfig(char *str)
{
	pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
	return 0;
}
boot_switch(bootconfig, warn_bootconfig);

static int initcall_blacklist(char *str)
{
	pr_warn("initcall_blacklist requires CONFIG_KALLSYMS\n");
	return 0;
}
boot_switch(initcall_blacklist, initcall_blacklist);

struct static_key randomize_kstack_offset = STATIC_KEY_INIT_FALSE;

static int early_randomize_kstack_offset(char *str)
{
	bool on;
	if (!str)
		return -EINVAL;
	int ret = kstrtobool(str, &on);
	if (ret)
		return ret;
	if (on)
		static_key_enable(&randomize_kstack_offset);
	else
		static_key_disable(&randomize_kstack_offset);
	return 0;
}
boot_switch(randomize_kstack_offset, early_randomize_kstack_offset);

#define HOSTNAME_MAX 64
static_assert(sizeof(init_utsname()->nodename) == HOSTNAME_MAX + 1);

static int early_hostname(char *arg)
{
	if (!arg)
		return -EINVAL;
	size_t bufsize = sizeof(init_utsname()->nodename);
	if (strlen(arg) >= bufsize)
		pr_warn("hostname parameter exceeds %zd characters and will be truncated\n", (ssize_t)HOSTNAME_MAX);
	strscpy(init_utsname()->nodename, arg, bufsize);
	return 0;
}
boot_switch(hostname, early_hostname);
