// /proc/cmdline: the command line the kernel was started with.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/seq_file.h>

static int cmdline_show(struct seq_file *m, void *v)
{
	seq_puts(m, saved_cmdline);
	seq_putc(m, '\n');
	return 0;
}

int cmdline_proc_init(void)
{
	struct proc_dir_entry *de = proc_create_single("cmdline", 0, nullptr, cmdline_show);

	if (de) {
		pde_make_permanent(de);
		de->size = saved_cmdline_len + 1;
	}
	return 0;
}
fs_initcall(cmdline_proc_init);
