/* Start-up: the main sequence, its switch table, the initcall levels and the init thread. */
#pragma once

#include <zelvo/compiler.h>
#include <zelvo/types.h>
#include <zelvo/setup_switch_table.h>

extern "C" __noreturn void kernel_start_main(void);
/* The architecture's set-up step: returns the command line in *cmdline_p. */
void arch_setup(char **cmdline_p);

/* Early debug output: usable before any console is registered. */
void early_puts(const char *s);

/* 1 from the start of kernel_start_main until interrupts are first enabled. */
extern bool early_irqs_disabled;
/* Kernel text and read-only data become read-only at the end of start-up ("rodata"). */
extern bool rodata_protect;
/* Set by "reset_devices": drivers reset their devices fully. */
extern int reset_devices;

/* The raw command line, filled from the device tree by the early scan. */
#define COMMAND_LINE_SIZE 2048
extern char boot_cmdline[COMMAND_LINE_SIZE];
/* The command line as users see it, and its length (never freed). */
extern char *saved_cmdline;
extern unsigned int saved_cmdline_len;

/* Delay-loop iterations per jiffy; provisional until the delay is calibrated. */
extern unsigned long loops_per_jiffy;
/* Sets loops_per_jiffy from the time base (arch). */
void calibrate_delay(void);

/* The root device's number (init/do_mounts.cpp); RAM disk 0 when one was passed. */
#define ROOT_DEV_RAM0 0x00100000u
extern u32 root_dev_number;

/* The initial root's type (init/do_mounts.cpp): tmpfs or ramfs behind the name "rootfs". */
struct fs_context;
struct file_system_type;
extern bool rootfs_is_tmpfs;
extern struct file_system_type rootfs_fs_type;
/* Chooses tmpfs or ramfs, before the first mount tree is built. */
void rootfs_type_choice(void);
int rootfs_context_init(struct fs_context *fc);

/* Root mounting (init/do_mounts.cpp, init/do_mounts_initrd.cpp). */
#define ROOT_DEV_GENERIC 0xfdu	/* the root text goes to the file systems as it is */
#define ROOT_DEV_CIFS 0xfeu
#define ROOT_DEV_NFS 0xffu
extern char root_device_text[64];
extern const char *root_fs_list;
extern const char *root_mount_options;
extern int root_mount_flags;
extern int root_wait_ms;
extern unsigned int root_delay_s;
extern int mount_initrd_flag;
extern int real_root_dev_value;
/* Mounts the real root and makes it the init thread's root; panics when none mounts. */
void root_namespace_prepare(void);
void root_mount_main(const char *root_device_name);
/* Returns only when a type mounted name; panics otherwise. */
void root_mount_try_types(const char *name, const char *pretty_name, int flags);
int root_mount_one(const char *name, const char *fs, int flags, const char *data);
u32 root_device_parse(const char *name);
bool initrd_device_setup(const char *root_device_name);

/*
 * Start-up switches: a command-line word handled by code that runs before
 * (early) or instead of a kernel parameter. A handler gets the text after
 * the switch's text: an early handler returns 0 when the value is good, any
 * other handler non-zero when it took the word. An owner registers its
 * handler in its own file with boot_switch(key, handler), key naming the
 * switch's line in <zelvo/setup_switch_table.h>, which fixes its place in
 * the table, its text and whether it is early. The records are start-up data.
 */
typedef int (*setup_switch_fn)(char *str);
struct setup_switch {
	const char *str;
	setup_switch_fn setup_func;
	int early;
};
static_assert(sizeof(struct setup_switch) == 3 * sizeof(void *));

/* A handler that takes a const text is called through a small thunk. */
template <auto fn> int setup_switch_call(char *str) { return fn(str); }
template <auto fn> constexpr setup_switch_fn setup_switch_handler()
{
	if constexpr (zelvo::is_same_v<decltype(fn), setup_switch_fn>)
		return fn;
	else
		return &setup_switch_call<fn>;
}

#define __setup_switch_place(place, text, early) place
#define __setup_switch_text(place, text, early) text
#define __setup_switch_early(place, text, early) early
#define __setup_switch_apply(field, line) field line
#define boot_switch(key, fn)                                                                             \
	static const struct setup_switch __setup_switch_##key __used __table_entry __aligned(sizeof(void *)) __section( \
		".init.setup." __stringify(__setup_switch_apply(__setup_switch_place, SETUP_SWITCH_##key))) = { \
		__setup_switch_apply(__setup_switch_text, SETUP_SWITCH_##key), setup_switch_handler<fn>(),       \
		__setup_switch_apply(__setup_switch_early, SETUP_SWITCH_##key)}

/*
 * The table, in the order of its places: the linker sorts the records by
 * section name, which carries the place.
 */
extern const struct setup_switch __setup_start[] __attribute__((weak));
extern const struct setup_switch __setup_end[] __attribute__((weak));
/*
 * Read through these (init/boot_cmdline.cpp), outside the kernel too: the
 * linker's table bounds carry no type or size for a program to link to.
 */
const struct setup_switch *setup_switch_table(void);
unsigned int setup_switch_count(void);
/* Set just before the early switches are parsed. */
extern bool static_key_initialized;

/* Builds saved_cmdline and the parser's copy from the command line arch_setup returned. */
void setup_command_line(char *command_line);
/* The once-only pass of the early switches (the early device-tree scan runs it first). */
void parse_early_switches(void);
/* One early pass over a copy of a command line (consumed). */
void parse_early_options(char *cmdline);
int early_switch_handler(char *param, char *val, const char *doing, void *arg);
/*
 * The kernel parameters of static_cmdline (consumed), the report of the
 * words left for the first program, and the words after "--".
 */
void parse_kernel_command_line(char *cmdline);
/* Reports the command-line words that go to the first program. */
void print_unknown_bootoptions(void);
/* Unknown-word callbacks of the parameter parser. */
int unknown_switch_handler(char *param, char *val, const char *doing, void *arg);
int init_arg_collect(char *param, char *val, const char *doing, void *arg);
int ignore_unknown_switch(char *param, char *val, const char *doing, void *arg);
/* Cuts a boot-configuration block off the end of the RAM disk. */
void bootconfig_strip(void);
/* The boot-task copy of the command line the kernel parameters consume. */
extern char *static_cmdline;
/* Start-up module switches kept for their owners: "randomize_kstack_offset". */
struct static_key;
extern struct static_key randomize_kstack_offset;

/* The first program's arguments and environment; an overflow panics once consoles work. */
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32
extern const char *init_argv[MAX_INIT_ARGS + 2];
extern const char *init_envp[MAX_INIT_ENVS + 2];
extern const char *init_program;
extern const char *ramdisk_init_program;
extern const char *late_panic_kind;
extern const char *late_panic_param;

/*
 * Initialisation calls, run by the init thread level by level (pure, core,
 * postcore, arch, subsys, fs, device, late), each level in link order, after
 * the early group. A call returns 0 on success; the value is only reported.
 */
typedef int (*initcall_t)(void);
typedef initcall_t initcall_entry_t;
#define __define_initcall(fn, id) \
	static initcall_t __initcall_##fn##id __used __table_entry __section(".initcall" #id ".init") = fn
#define early_initcall(fn) \
	static initcall_t __initcall_##fn##early __used __table_entry __section(".initcallearly.init") = fn
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
/* The last call of the fs level: filling the initial root file system. */
#define rootfs_initcall(fn) \
	static initcall_t __initcall_##fn##rootfs __used __table_entry __section(".initcallrootfs.init") = fn
/*
 * An initcall with a fixed place in its level's table, written as three
 * digits from 000: the linker puts a level's placed calls first, sorted by
 * place (the section's suffix), then the others in link order.
 */
#define __define_initcall_at(fn, id, place)                                                          \
	static_assert(sizeof(__stringify(place)) == 4, "an initcall's place has three digits");      \
	static initcall_t __initcall_##fn##id __used __section(".initcall" #id ".init." __stringify(place)) = fn
#define early_initcall_at(fn, place) __define_initcall_at(fn, early, place)
#define core_initcall_at(fn, place) __define_initcall_at(fn, 1, place)
#define arch_initcall_at(fn, place) __define_initcall_at(fn, 3, place)
#define subsys_initcall_at(fn, place) __define_initcall_at(fn, 4, place)
#define device_initcall_at(fn, place) __define_initcall_at(fn, 6, place)
#define late_initcall_at(fn, place) __define_initcall_at(fn, 7, place)
/* Calls that run after every other call of their level, in link order. */
#define core_initcall_sync(fn) \
	static initcall_t __initcall_##fn##1s __used __table_entry __section(".initcall1s.init") = fn
#define arch_initcall_sync(fn) \
	static initcall_t __initcall_##fn##3s __used __table_entry __section(".initcall3s.init") = fn
#define subsys_initcall_sync(fn) \
	static initcall_t __initcall_##fn##4s __used __table_entry __section(".initcall4s.init") = fn
#define device_initcall_sync(fn) \
	static initcall_t __initcall_##fn##6s __used __table_entry __section(".initcall6s.init") = fn
#define late_initcall_sync(fn) \
	static initcall_t __initcall_##fn##7s __used __table_entry __section(".initcall7s.init") = fn
/* The console initialisation calls, run by the console set-up. */
#define console_initcall(fn) \
	static initcall_t __initcall_##fn##con __used __table_entry __section(".con_initcall.init") = fn

/*
 * Bounds in the initcall array: the early group runs from
 * initcall_early_start to entry 0, level N from entry N to entry N + 1.
 * The linker fills the array; the bounds are plain words so that a test
 * can run levels of its own.
 */
#define INITCALL_LEVELS 8
extern initcall_entry_t *initcall_level_table[INITCALL_LEVELS + 1];
extern const char *const initcall_level_name_table[INITCALL_LEVELS];
extern initcall_entry_t *initcall_early_start;
extern initcall_entry_t __initcall_start[] __attribute__((weak));
extern initcall_entry_t __initcall0_start[] __attribute__((weak));
extern initcall_entry_t __initcall1_start[] __attribute__((weak));
extern initcall_entry_t __initcall2_start[] __attribute__((weak));
extern initcall_entry_t __initcall3_start[] __attribute__((weak));
extern initcall_entry_t __initcall4_start[] __attribute__((weak));
extern initcall_entry_t __initcall5_start[] __attribute__((weak));
extern initcall_entry_t __initcall6_start[] __attribute__((weak));
extern initcall_entry_t __initcall7_start[] __attribute__((weak));
extern initcall_entry_t __initcall_end[] __attribute__((weak));
/* "initcall_debug": time every initcall. */
extern bool initcall_debug;

int do_one_initcall(initcall_t fn);
void do_initcalls(void);
/* The early group, then the rest of the init thread's preparation. */
void init_thread_prepare(void);

/* The init thread and the boot task's last steps. */
__noreturn void rest_start(void);
int init_thread_main(void *unused);
int run_init_program(const char *path);
int try_init_program(const char *path);
void open_initial_console(void);
/* Keeps the unpacked root when it holds the first program, else mounts the real root. */
void first_root_prepare(void);
void wait_for_initramfs(void);
/* The unpacking job's cookie: 0 until the unpacker is scheduled. */
extern u64 initramfs_job_cookie;

struct completion;
/* Signalled once the kernel-thread creator exists; the init thread waits on it first. */
extern struct completion kthreadd_ready;
struct task_struct;
extern struct task_struct *kthreadd_task_ref;

