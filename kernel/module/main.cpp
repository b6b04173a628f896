/*
 * Module references. A null module is built-in code, which is never
 * unloaded; a module being unloaded refuses new references.
 */
#include <zelvo/atomic.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/list.h>
#include <zelvo/printk.h>

bool try_module_get(struct module *mod)
{
	if (!mod)
		return true;
	if (mod->state == MODULE_STATE_GOING)
		return false;
	atomic_inc(&mod->refcnt);
	return true;
}

void __module_get(struct module *mod)
{
	if (mod)
		atomic_inc(&mod->refcnt);
}

void module_put(struct module *mod)
{
	if (mod)
		atomic_dec(&mod->refcnt);
}

LIST_HEAD(modules);

struct module *module_find_by_address(unsigned long addr)
{
	struct module *mod;

	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
			unsigned long base = (unsigned long)mod->mem[t].base;

			if (mod->mem[t].size && addr - base < mod->mem[t].size)
				return mod;
		}
	}
	return nullptr;
}

void module_print_loaded_list(void)
{
	struct module *mod;

	printk(KERN_DEFAULT "Modules linked in:");
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		pr_cont(" %s", mod->name);
	}
	pr_cont("\n");
}
