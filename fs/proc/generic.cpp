// Inode numbers of /proc entries made at run time: above every fixed one.
#include <zelvo/ns_common.h>
#include <zelvo/idr.h>
#include <zelvo/gfp.h>

#define PROC_DYNAMIC_FIRST 0xF0000000U

static DEFINE_IDA(proc_inum_ida);

int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_alloc_max(&proc_inum_ida, ~0U - PROC_DYNAMIC_FIRST, GFP_KERNEL);
	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

void proc_free_inum(unsigned int inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }
