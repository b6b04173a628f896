// The directory-entry cache.
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>

// The dentry hash size of "dhash_entries=", read when the hash is built.
unsigned long dhash_entries;

static int dhash_entries_setup(char *str)
{
	if (str)
		dhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(dhash_entries, dhash_entries_setup);
