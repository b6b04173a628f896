/*
 * The image's user-copy helpers around the assembly primitives of
 * usercopy_32.S, and the kernel nofault accessors.
 */
#include <arch/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/mm.h>
#include <arch/pgtable.h>

void memcpy_flushcache(void *dst, const void *src, size_t size)
{
	memcpy(dst, src, size);
}

unsigned long user_copy_flushcache(void *to, const void __user *from, unsigned long size)
{
	unsigned long ret;

	check_object_size(to, size, false);
	allow_user_access();
	ret = __copy_tofrom_user((void __user *)to, from, size);
	prevent_user_access();
	return ret;
}

/*
 * Until the exception entry resolves faults of these accesses through the
 * exception table, the address is checked against the kernel's own
 * translations first: the linear map of low memory, else a present kernel
 * page-table entry.
 */
static bool kernel_addr_mapped(unsigned long addr, size_t n)
{
	for (unsigned long a = addr & PAGE_MASK; a < addr + n; a += PAGE_SIZE) {
		if (a >= PAGE_OFFSET && a < (unsigned long)high_memory)
			continue;
		pte_t *ptep = __find_zelvo_pte(kernel_page_directory, a, nullptr, nullptr);
		if (!ptep || !pte_present(*ptep))
			return false;
	}
	return true;
}

int __get_kernel_nofault(void *dst, const void *src, size_t n)
{
	if (!kernel_addr_mapped((unsigned long)src, n))
		return -EFAULT;
	memcpy(dst, src, n);
	return 0;
}

int __put_kernel_nofault(void *dst, const void *src, size_t n)
{
	if (!kernel_addr_mapped((unsigned long)dst, n))
		return -EFAULT;
	memcpy(dst, src, n);
	return 0;
}
