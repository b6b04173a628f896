/* What the loader's files share: one load's view of the image. */
#pragma once

#include <zelvo/module.h>
#include <uapi/elf.h>

#define MODULE_INIT_IGNORE_MODVERSIONS 1
#define MODULE_INIT_IGNORE_VERMAGIC 2
#define MODULE_INIT_COMPRESSED_FILE 4

struct load_info {
	const char *name;
	/* The record inside the image, then its copy in the module's memory. */
	struct module *mod;
	Elf32_Ehdr *hdr;
	unsigned long len;
	Elf32_Shdr *sechdrs;
	char *secstrings, *strtab;
	unsigned int strtab_size;
	unsigned int symindex, strindex, index_mod, index_vers, info_idx;
	int flags;
};

extern struct wait_queue_head module_wq;
extern struct blocking_notifier_head module_notify_list;

struct find_symbol_arg {
	const char *name;
	struct module *owner;
	const struct export_entry *sym;
};
/* Kernel tables, then formed modules; the export and its owner (null for the kernel). */
bool find_symbol(struct find_symbol_arg *fsa);
struct module *find_module_all(const char *name, size_t len, bool even_unformed);
extern unsigned long mod_addr_min, mod_addr_max;
