/*
 * Module references. No module can be loaded yet, so the only modules
 * callers hold are null (built-in code); a module being unloaded refuses
 * new references. The count itself joins the module record with the loader.
 */
#include <zelvo/module.h>
#include <zelvo/module_ref.h>

bool try_module_get(struct module *mod)
{
	return !mod || mod->state != MODULE_STATE_GOING;
}

void __module_get(struct module *mod) {}

void module_put(struct module *mod) {}
