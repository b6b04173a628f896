// GUID partition tables.
#include <zelvo/init.h>

// Set by "gpt": a GUID partition table is used even without a valid protective MBR.
int force_gpt;

static int force_gpt_setup(char *str)
{
	force_gpt = 1;
	return 1;
}
boot_switch(gpt, force_gpt_setup);
