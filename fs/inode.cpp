// The inode cache.
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/parse_integer.h>

// The inode hash size of "ihash_entries=", read when the hash is built.
unsigned long ihash_entries;

static int ihash_entries_setup(char *str)
{
	if (str)
		ihash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(ihash_entries, ihash_entries_setup);

void address_space_init_once(struct address_space *mapping)
{
	*mapping = {};
	mapping->i_mmap = RB_ROOT_CACHED;
	__init_rwsem(&mapping->i_mmap_rwsem, "&mapping->i_mmap_rwsem", nullptr);
	xa_init_flags(&mapping->i_pages, XA_FLAGS_LOCK_IRQ);
}
