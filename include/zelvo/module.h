/*
 * Loadable modules: the loaded-module record, the export tables, the loader
 * and the lifecycle (kernel/module/). A module object carries its record in
 * ".gnu.linkonce.this_module"; the loader copies it into the module's data
 * region and works on the copy.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/compiler.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <arch/module.h>

#define MODULE_NAME_LEN 60
/* The record's size in every module object; the loader refuses any other. */
#define MODULE_RECORD_SIZE 352

enum module_state {
	MODULE_STATE_LIVE,
	MODULE_STATE_COMING,
	MODULE_STATE_GOING,
	MODULE_STATE_UNFORMED,
};

/* The memory regions a module is loaded into; the last three are freed after its start-up. */
enum mod_mem_type {
	MOD_TEXT,
	MOD_DATA,
	MOD_RODATA,
	MOD_RO_AFTER_INIT,
	MOD_INIT_TEXT,
	MOD_INIT_DATA,
	MOD_INIT_RODATA,
	MOD_MEM_NUM_TYPES,
};

struct module_memory {
	void *base;
	unsigned int size;
};

/* One exported symbol; tables are sorted by name. The namespace is "" for none. */
struct export_entry {
	const void *value;
	const char *name;
	const char *ns;
};
static_assert(sizeof(struct export_entry) == 12);

struct bug_entry;
struct exception_table_entry;
struct kernel_param;
struct module;
struct module_attribute;
struct completion;

/* The module the code is part of: built-in code belongs to none. */
#ifndef THIS_MODULE
#define THIS_MODULE ((struct module *)0)
#endif

/* A module's directory under /sys/module. */
struct module_kobject {
	struct kobject kobj;
	struct module *mod;
	struct kobject *drivers_dir;
	void *mp;
	struct completion *kobj_completion;
};

/* The /sys/module directory of a built-in module name (made when missing), with a reference; or null. */
struct module_kobject *module_builtin_kobject(const char *name);

struct module {
	enum module_state state;
	/* Member of the list of loaded modules. */
	struct list_head list;
	char name[MODULE_NAME_LEN];
	struct module_kobject mkobj;
	struct module_attribute *modinfo_attrs;
	const char *version;
	const char *srcversion;
	struct kobject *holders_dir;
	/* Exports: "__ksymtab", its checksums, "__ksymtab_gpl" and its checksums. */
	const struct export_entry *syms;
	const u32 *crcs;
	unsigned int num_syms;
	struct mutex param_lock;
	struct kernel_param *kp;
	unsigned int num_kp;
	unsigned int num_gpl_syms;
	const struct export_entry *gpl_syms;
	const u32 *gpl_crcs;
	bool async_probe_requested;
	/* The module's exception table. */
	unsigned int num_exentries;
	struct exception_table_entry *extable;
	int (*init)(void);
	struct module_memory mem[MOD_MEM_NUM_TYPES];
	/* The architecture's part (trampoline sections). */
	struct mod_arch_specific arch;
	/* Taint bits charged to this module. */
	unsigned long taints;
	/* The module's bug-site table, and its link in module_bug_list. */
	unsigned int num_bugs;
	struct list_head bug_list;
	struct bug_entry *bug_table;
	/* The parameter string given at load. */
	char *args;
	void *noinstr_text_start;
	unsigned int noinstr_text_size;
	/* module_use links: modules using this one, and modules this one uses. */
	struct list_head source_list;
	struct list_head target_list;
	void (*exit)(void);
	/* 1 (the base) plus one per reference. */
	atomic_t refcnt;
	/* Room for later fields; the size is fixed for module objects. */
	u8 reserved[MODULE_RECORD_SIZE - 320];
};
static_assert(sizeof(struct module) == MODULE_RECORD_SIZE);

/* A link from a module to one it uses. */
struct module_use {
	struct list_head source_list;
	struct list_head target_list;
	struct module *source, *target;
};

/* Loaded modules, newest first. */
extern struct list_head modules;
extern struct mutex module_mutex;
extern int modules_disabled;

/*
 * /sys/module/<name> of a module being loaded: its files, parameters and
 * the links in the "holders" of the modules it uses; 0 or an error, with
 * nothing left behind. The teardown returns once the directory is gone.
 */
int module_sysfs_setup(struct module *mod);
void module_sysfs_teardown(struct module *mod);

/* The loaded module whose memory holds addr, or null. */
struct module *module_find_by_address(unsigned long addr);
bool is_module_address(unsigned long addr);
/* Widens the bounds of module memory by the module's regions (the loader does it at publication). */
void module_bounds_widen(const struct module *mod);
const struct exception_table_entry *module_search_extables(unsigned long addr);

/* Prints "Modules linked in:" and the loaded modules (warning and oops reports). */
void module_print_loaded_list(void);
/* "(OE+)" and the like into buf (at least 32 bytes); returns buf. */
char *module_flags(const struct module *mod, char *buf, bool show_state);

int module_refcount(const struct module *mod);

/* Events of the module notifier chain; the data is the module. */
enum module_event {
	MODULE_EVENT_LIVE,
	MODULE_EVENT_COMING,
	MODULE_EVENT_GOING,
};
struct notifier_block;
int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);

/* Links the image (len bytes, vmalloc'ed, freed here) and runs its init. */
int module_load(void *image, unsigned long len, const char __user *uargs, int flags);
int module_do_init(struct module *mod);
void module_free(struct module *mod);
int module_delete(const char *name);

void *__symbol_get(const char *symbol);
void __symbol_put(const char *symbol);
void symbol_put_addr(void *addr);

/* Waits until queued frees of module start-up memory have run. */
void flush_module_init_free(void);

/* /proc/modules for one opener: the lines of all formed modules into buf; the length. */
size_t module_proc_show(char *buf, size_t size, bool show_addresses);
/* A file of /sys/module/<name> ("initstate", "refcnt", ...) into buf; -ENOENT when absent. */
ssize_t module_attr_show(struct module *mod, const char *attr, char *buf);

/* Export tables of the kernel itself, sorted by name by the linker. */
#ifdef MODULE
#define __EXPORT_SECTION(sec, sym) sec
#else
#define __EXPORT_SECTION(sec, sym) sec "." #sym
#endif
#define __EXPORT_SYMBOL(sym, sec, ns)                                                                  \
	static const char __kstrtab_##sym[] __section("__ksymtab_strings") __aligned(1) = #sym;         \
	extern const struct export_entry __ksymtab_##sym;                                              \
	const struct export_entry __ksymtab_##sym __used __table_entry                                 \
		__section(__EXPORT_SECTION(sec, sym)) __aligned(4) = {(const void *)&sym, __kstrtab_##sym, ns}
#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, "__ksymtab", "")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, "__ksymtab_gpl", "")
#define EXPORT_SYMBOL_NS(sym, ns) __EXPORT_SYMBOL(sym, "__ksymtab", #ns)
#define EXPORT_SYMBOL_NS_GPL(sym, ns) __EXPORT_SYMBOL(sym, "__ksymtab_gpl", #ns)

extern const struct export_entry __start___ksymtab[] __attribute__((weak));
extern const struct export_entry __stop___ksymtab[] __attribute__((weak));
extern const struct export_entry __start___ksymtab_gpl[] __attribute__((weak));
extern const struct export_entry __stop___ksymtab_gpl[] __attribute__((weak));

/* What a module object's source declares. */
#define __MODULE_ID2(a, b) a##b
#define __MODULE_ID(a, b) __MODULE_ID2(a, b)
#define MODULE_INFO(tag, info)                                                                         \
	static const char __MODULE_ID(__modinfo_##tag, __COUNTER__)[] __used __section(".modinfo")     \
		__aligned(1) = #tag "=" info
#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_VERSION(text) MODULE_INFO(version, text)
#define MODULE_IMPORT_NS(ns) MODULE_INFO(import_ns, #ns)
/* The record itself, with the module's name and its init and exit functions (either may be null). */
#define MODULE_RECORD(modname, initfn, exitfn)                                                         \
	MODULE_ARCH_SECTIONS;                                                                          \
	extern struct module __this_module;                                                            \
	struct module __this_module __used __section(".gnu.linkonce.this_module") = {                  \
		.name = modname, .init = initfn, .exit = exitfn}
