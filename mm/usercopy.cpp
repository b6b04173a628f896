/*
 * The hardened check of the kernel-side buffer of a user copy. This early
 * form refuses the ranges that are wrong on their face (a null buffer, one
 * that wraps around the end of the address space) and slab objects outside
 * their cache's user-copy region. Checks against vmalloc areas, large
 * page blocks, kernel text and the stack join it later.
 */
#include <zelvo/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/mm.h>

#include "slab.h"
#include <zelvo/init.h>
#include <zelvo/kstrtox.h>

void usercopy_report_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
			   unsigned long len)
{
	pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
		 to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ? name : "unknown?!",
		 detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
	BUG();
}

void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	unsigned long p = (unsigned long)ptr;

	if (!n)
		return;
	BUG_ON(!ptr || p + n < p);
	if (virt_addr_valid(ptr)) {
		struct slab *slab = virt_to_slab(ptr);
		if (slab)
			slab_usercopy_check(ptr, n, slab, to_user);
	}
}

// Cleared by "hardened_usercopy=off": user copies skip the object checks.
bool hardened_usercopy_enabled = true;

static int parse_hardened_usercopy(char *str)
{
	if (kstrtobool(str, &hardened_usercopy_enabled))
		pr_warn("Invalid option string for hardened_usercopy: '%s'\n", str);
	return 1;
}
boot_switch(hardened_usercopy, parse_hardened_usercopy);
