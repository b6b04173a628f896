// The legacy RAM-disk words: physical start and size of the RAM disk.
#include <zelvo/initrd.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/cmdline.h>

phys_addr_t initrd_phys_start;
unsigned long initrd_phys_size;

// The RAM-disk switches, kept for the RAM-disk loader.
int rd_load_image_enabled = 1;
int mount_initrd = 1;

static int load_ramdisk(char *str)
{
	pr_warn("ignoring the deprecated load_ramdisk= option\n");
	return 1;
}
boot_switch(load_ramdisk, load_ramdisk);

static int no_initrd(char *str)
{
	mount_initrd = 0;
	return 1;
}
boot_switch(noinitrd, no_initrd);

// "initrd=start,size" and "initrdmem=start,size": a RAM disk the boot loader
// did not describe in the tree.
static int early_initrdmem(char *p)
{
	if (!p)
		return 1;
	char *endp;
	phys_addr_t start = (phys_addr_t)memparse(p, &endp);
	if (*endp != ',')
		return 1;
	unsigned long size = (unsigned long)memparse(endp + 1, nullptr);
	initrd_phys_start = start;
	initrd_phys_size = size;
	return 0;
}
boot_switch(initrdmem, early_initrdmem);

static int early_initrd(char *p) { return early_initrdmem(p); }
boot_switch(initrd, early_initrd);
