// Module objects as init_module hands them to the loader: every check of
// the ELF records, the layout, symbol resolution against the kernel's
// exports, relocation and publication, then unloading what loaded.
//
// Invariants: a load gives 0 or a negative error; a module that loaded is
// live, lies inside its own regions and unloads again; afterwards no
// module is left in the list. The objects' code is PowerPC: a notifier
// drops init and exit before anything could run them, and the parameter
// table, whose operations are code the object points at.
#include "fuzz.h"

#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/notifier.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

// From support/kfs.h, whose test-framework headers a fuzz target leaves out.
void ktest_vfs_boot();

namespace {

int no_code(struct notifier_block *, unsigned long event, void *data)
{
	auto *mod = (struct module *)data;
	if (event == MODULE_EVENT_COMING) {
		mod->init = nullptr;
		mod->exit = nullptr;
		mod->num_kp = 0;
	}
	return NOTIFY_DONE;
}
struct notifier_block no_code_nb = {no_code, nullptr, 0};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	// A module that loads gets its /sys/module directory.
	ktest_vfs_boot();
	fuzz_check(module_kset_init() == 0);
	register_module_notifier(&no_code_nb);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	void *image = vmalloc(size ? size : 1);
	fuzz_check(image);
	memcpy(image, data, size);
	int ret = module_load(image, size, nullptr, 0);
	fuzz_check(ret <= 0, "load returned %d", ret);
	if (ret == 0) {
		fuzz_check(!list_empty(&modules));
		struct module *mod = list_first_entry(&modules, struct module, list);
		fuzz_check(mod->state == MODULE_STATE_LIVE);
		fuzz_check(module_find_by_address((unsigned long)mod) == mod);
		char name[MODULE_NAME_LEN];
		strscpy(name, mod->name, sizeof(name));
		int err = module_delete(name);
		fuzz_check(err == 0, "%s does not unload (%d)", name, err);
	}
	fuzz_check(list_empty(&modules));
	ktest_run_work();
	// What the unload freed after readers (the directory's nodes) goes now.
	rcu_test_end_grace_period();
	return 0;
}
