/*
 * The loaded-module record. Only the fields that the library's bug-site and
 * exception tables use so far; the module loader (kernel/module/) grows it
 * in place.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <arch/module.h>

#define MODULE_NAME_LEN 56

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

struct bug_entry;
struct exception_table_entry;

struct module {
	enum module_state state;
	/* Member of the list of loaded modules. */
	struct list_head list;
	char name[MODULE_NAME_LEN];
	struct module_memory mem[MOD_MEM_NUM_TYPES];
	/* The module's exception table. */
	unsigned int num_exentries;
	const struct exception_table_entry *extable;
	/* The module's bug-site table, and its link in module_bug_list. */
	struct list_head bug_list;
	struct bug_entry *bug_table;
	unsigned int num_bugs;
	/* References that keep the module from being unloaded. */
	atomic_t refcnt;
	/* The architecture's part (trampoline sections). */
	struct mod_arch_specific arch;
};

/* Loaded modules, newest first; empty until the loader adds one. */
extern struct list_head modules;

/* The loaded module whose memory holds addr, or null. */
struct module *module_find_by_address(unsigned long addr);

/* Prints "Modules linked in:" and the loaded modules (warning and oops reports). */
void module_print_loaded_list(void);
