// UDP.
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>

// The UDP hash size of "uhash_entries=".
unsigned long uhash_entries;

static int uhash_entries_setup(char *str)
{
	if (str)
		uhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(uhash_entries, uhash_entries_setup);
