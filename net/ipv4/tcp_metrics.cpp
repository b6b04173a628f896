// TCP metrics.
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>

// The TCP metrics hash size of "tcpmhash_entries=".
unsigned long tcpmhash_entries;

static int tcpmhash_entries_setup(char *str)
{
	if (str)
		tcpmhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(tcpmhash_entries, tcpmhash_entries_setup);
