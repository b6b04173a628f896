// Memory utility routines: copies into new blocks, and the choice between
// the size-class allocator and the vmalloc range for large blocks.
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/vmalloc.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <zelvo/sections.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/gfp.h>

void kfree_const(const void *x)
{
	if (!is_kernel_rodata((unsigned long)x))
		kfree(x);
}

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *buf = (char *)__kmalloc_node_track_caller(len, gfp, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0));
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return kstrdup(s, gfp);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char *buf = (char *)__kmalloc_node_track_caller(len + 1, gfp, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_node_track_caller(len, gfp, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0));
	if (p && !ZERO_OR_NULL_PTR(p))
		memcpy(p, src, len);
	return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s)
		return nullptr;
	char *buf = (char *)__kmalloc_node_track_caller(len + 1, gfp, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
	if (size > (size_t)INT_MAX) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	if (size <= PAGE_SIZE)
		return __kmalloc_node(size, flags, node);

	// Try physically contiguous memory without retrying hard or warning.
	gfp_t kmalloc_flags = flags | __GFP_NOWARN;
	if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
		kmalloc_flags |= __GFP_NORETRY;
	kmalloc_flags &= ~__GFP_NOFAIL;
	void *ret = __kmalloc_node(size, kmalloc_flags, node);
	if (ret || !gfpflags_allow_blocking(flags))
		return ret;
	return vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, flags, 0, VMAP_F_ALLOW_HUGE, node,
				  __builtin_return_address(0));
}

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
	if (ZERO_OR_NULL_PTR(addr))
		return;
	memset((void *)addr, 0, len);
	barrier();
	kvfree(addr);
}

void *kvmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kvmalloc_node(len, gfp, NUMA_NO_NODE);
	if (p && !ZERO_OR_NULL_PTR(p))
		memcpy(p, src, len);
	return p;
}

void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags)
{
	if (newsize <= oldsize)
		return (void *)p;
	void *newp = kvmalloc_node(newsize, flags, NUMA_NO_NODE);
	if (!newp)
		return nullptr;
	memcpy(newp, p, oldsize);
	kvfree(p);
	return newp;
}

void mem_dump_obj(void *object)
{
	if (kmem_dump_obj(object))
		return;
	const char *type;
	if (is_vmalloc_addr(object))
		type = "vmalloc memory";
	else if (virt_addr_valid(object))
		type = "non-slab/vmalloc memory";
	else if (!object)
		type = "NULL pointer";
	else if (object == ZERO_SIZE_PTR)
		type = "zero-size pointer";
	else
		type = "non-paged memory";
	pr_cont(" %s\n", type);
}

// Committed pages of all address spaces. Only the heuristic policy is
// built so far: a request is refused only when it exceeds all of memory.
atomic_long_t vm_committed_pages;

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	(void)mm;
	(void)cap_sys_admin;
	atomic_long_add(pages, &vm_committed_pages);
	if (pages <= (long)totalram_pages())
		return 0;
	if (__printk_ratelimit("__vm_enough_memory"))
		pr_warn("%s: pid: %d, comm: %s, not enough memory for the allocation\n", "__vm_enough_memory",
			task_pid_nr(current), current->command_name);
	atomic_long_sub(pages, &vm_committed_pages);
	return -ENOMEM;
}
