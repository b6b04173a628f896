// The vDSO. Its data page holds the architecture's 72 bytes (time-base
// frequency, the map of implemented system calls), then the time records
// that timekeeping keeps current. The 32-bit code image is a shared object
// built apart; at start-up it is patched for the processor like kernel
// text, and every program maps the data pages and the image's pages.
#include <zelvo/kernel.h>
#include <zelvo/binfmts.h>
#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/sizes.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vdso_datapage.h>
#include <zelvo/init.h>
#include <arch/feature-fixups.h>
#include <arch/setup.h>
#include <arch/syscall.h>
#include <arch/vdso.h>
#include <uapi/elf.h>

alignas(4096) static u8 vdso_data_store[4096];

void *vdso_data_page(void) { return vdso_data_store; }

void vdso_syscall_map_fill(void *const *table, unsigned int nr, const void *ni)
{
	struct vdso_arch_data *data = vdso_arch_data();

	for (unsigned int n = 0; n < nr && n < VDSO_NR_SYSCALLS; n++)
		if (table[n] != ni)
			data->syscall_map[n >> 5] |= cpu_to_be32(0x80000000U >> (n & 31));
}

static bool vdso_image_is_elf(const char *start, const char *end)
{
	const Elf32_Ehdr *hdr = (const Elf32_Ehdr *)start;

	return end - start >= (long)sizeof(*hdr) && !memcmp(hdr->e_ident, "\177ELF", 4) &&
	       be32_to_cpu(hdr->e_shoff) + (unsigned long)be16_to_cpu(hdr->e_shnum) * sizeof(Elf32_Shdr) <=
		       (unsigned long)(end - start);
}

static struct page **vdso_setup_pages(char *start, char *end)
{
	unsigned long n = (unsigned long)(end - start) >> PAGE_SHIFT;
	// The array allocation refuses a count whose size overflows.
	struct page **pages = (struct page **)kmalloc_array(n + 1, sizeof(*pages), GFP_KERNEL);

	if (!pages)
		panic("%s: Cannot allocate page list for VDSO", "vdso_setup_pages");
	for (unsigned long i = 0; i < n; i++)
		pages[i] = virt_to_page(start + i * PAGE_SIZE);
	pages[n] = nullptr;
	return pages;
}

struct page **vdso_image_init(char *start, char *end)
{
	// The image's tables are at their link addresses from its start.
	if (vdso_image_is_elf(start, end)) {
		const Elf32_Ehdr *hdr = (const Elf32_Ehdr *)start;

		elf_feature_fixups_apply(hdr, (const Elf32_Shdr *)(start + be32_to_cpu(hdr->e_shoff)),
					 (unsigned long)start, false);
	}
	return vdso_setup_pages(start, end);
}

// Only the first data page is backed: the kernel's vDSO data page.
static vm_fault_t vvar_fault(const struct kernel_mapping *sm, struct vm_area_struct *vma, struct vm_fault *vmf)
{
	if (vmf->page_offset != 0)
		return FR_SIGBUS;
	return vmf_insert_pfn(vma, vmf->address, ((unsigned long)vdso_data_page() - PAGE_OFFSET) >> PAGE_SHIFT);
}

// The code may move, whole: the recorded start follows it.
static int vdso_mremap(const struct kernel_mapping *sm, struct vm_area_struct *new_vma)
{
	if (new_vma->end - new_vma->start != VDSO_CODE_SIZE)
		return -EINVAL;
	new_vma->mm->vdso_base = new_vma->start;
	return 0;
}

static const struct kernel_mapping vvar_spec = {
	.name = "[vvar]",
	.fault = vvar_fault,
};

static struct kernel_mapping vdso32_spec = {
	.name = "[vdso]",
	.mremap = vdso_mremap,
};

// Programs learn from the map which calls exist without trying them.
int vdso_arch_init(void)
{
	vdso_syscall_map_fill((void *const *)syscall_table, NR_syscalls, (const void *)syscall_not_implemented);
	vdso32_spec.pages = vdso_image_init(vdso32_start, vdso32_end);
	return 0;
}
arch_initcall_at(vdso_arch_init, 000);

#define VVAR_FLAGS (VM_READ | VM_MAYREAD | VM_PFNMAP | VM_IO | VM_DONTDUMP)
#define VDSO_FLAGS (VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)
static_assert(VVAR_FLAGS == 0x04004411 && VDSO_FLAGS == 0x75, "vDSO area flags");

int vdso_map_pages(struct binprm *bprm, int uses_interp)
{
	struct mm_struct *mm = current->mm;
	// Room to align the data pages to 64 KiB.
	unsigned long len = VDSO_CODE_SIZE + VDSO_DATA_SIZE + SZ_64K - PAGE_SIZE;
	struct vm_area_struct *vma;
	unsigned long base;
	int rc = 0;

	mm->vdso_base = 0;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	base = get_unmapped_area(nullptr, 0, len, 0, 0);
	if (IS_ERR_VALUE(base)) {
		rc = (int)base;
		goto out;
	}
	base = ALIGN(base, SZ_64K);
	mm->vdso_base = base + VDSO_DATA_SIZE;

	vma = kernel_mapping_install_desc(mm, base, VDSO_DATA_SIZE, VVAR_FLAGS, &vvar_spec);
	if (IS_ERR(vma)) {
		rc = (int)PTR_ERR(vma);
		goto out;
	}
	vma = kernel_mapping_install_desc(mm, base + VDSO_DATA_SIZE, VDSO_CODE_SIZE, VDSO_FLAGS, &vdso32_spec);
	if (IS_ERR(vma)) {
		rc = (int)PTR_ERR(vma);
		mapping_unmap(mm, base, VDSO_DATA_SIZE);
	}
out:
	if (rc)
		mm->vdso_base = 0;
	up_write(&mm->mmap_lock);
	return rc;
}
