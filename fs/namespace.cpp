// Mounts and mount name spaces.
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>

// The mount hash size of "mhash_entries=".
unsigned long mhash_entries;

static int mhash_entries_setup(char *str)
{
	if (str)
		mhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(mhash_entries, mhash_entries_setup);

// The mount-point hash size of "mphash_entries=".
unsigned long mphash_entries;

static int mphash_entries_setup(char *str)
{
	if (str)
		mphash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(mphash_entries, mphash_entries_setup);
