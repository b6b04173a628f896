// /proc/version: the build banner, with the name, release and build
// version the reader's UTS namespace shows.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/seq_file.h>
#include <zelvo/utsname.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <generated/compile.h>

static int version_show(struct seq_file *m, void *v)
{
	struct new_utsname *uts = &current->nsproxy->uts_ns->name;

	seq_printf(m, "%s version %s (" ZELVO_COMPILE_BY "@" ZELVO_COMPILE_HOST ") (" ZELVO_COMPILER ") %s\n",
		   uts->sysname, uts->release, uts->version);
	return 0;
}

int version_proc_init(void)
{
	pde_make_permanent(proc_create_single("version", 0, nullptr, version_show));
	return 0;
}
fs_initcall(version_proc_init);
