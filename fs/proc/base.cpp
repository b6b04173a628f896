// The per-process files of /proc.
#include <zelvo/init.h>
#include <zelvo/errno.h>

// Whether /proc/<pid>/mem may write over protections ("proc_mem.force_override").
const char *proc_mem_force_override_text;

static int proc_mem_force_override_text_setup(char *str)
{
	proc_mem_force_override_text = str;
	return str ? 0 : -EINVAL;
}
boot_switch(proc_mem_force_override, proc_mem_force_override_text_setup);
