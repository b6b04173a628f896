// TCP.
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>

// The TCP established-hash size of "thash_entries=".
unsigned long thash_entries;

static int thash_entries_setup(char *str)
{
	if (str)
		thash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(thash_entries, thash_entries_setup);
