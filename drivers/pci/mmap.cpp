// User mappings of BARs: whether a mapping fits inside one BAR, as the
// /proc and sysfs mapping paths check before they map anything, and the
// mapping itself, uncached (guarded unless write-combining).
#include "pci.h"

#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <arch/pgtable.h>

bool bar_mapping_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma, enum pci_mmap_api mmap_api)
{
	unsigned long nr = vma_pages(vma), start = vma->page_offset, size, pci_start = 0;

	if (pci_resource_len(pdev, resno) == 0)
		return false;
	size = (unsigned long)((pci_resource_len(pdev, resno) - 1) >> PAGE_SHIFT) + 1;
	// /proc takes the offset as an address in the BAR's user view.
	if (mmap_api == PCI_MMAP_PROCFS) {
		resource_size_t s, e;
		pci_resource_to_user(pdev, resno, &pdev->resource[resno], &s, &e);
		pci_start = (unsigned long)(s >> PAGE_SHIFT);
	}
	return start >= pci_start && start < pci_start + size && start + nr <= pci_start + size;
}

// Debuggers read and write such mappings through the physical addresses.
static const struct vm_operations_struct pci_phys_vm_ops = [] {
	struct vm_operations_struct ops = {};
	ops.access = generic_access_phys;
	return ops;
}();

int mmap_resource_range(struct pci_dev *pdev, int bar, struct vm_area_struct *vma, enum pci_mmap_state mmap_state,
			int write_combine)
{
	unsigned long size = (unsigned long)pci_resource_len(pdev, bar);
	unsigned long pages = size ? ((size - 1) >> PAGE_SHIFT) + 1 : 0x100000UL;

	if (vma->page_offset + vma_pages(vma) > pages)
		return -EINVAL;
	unsigned long prot = vma->page_prot & ~(unsigned long)(PTE_WRITETHRU | PTE_NO_CACHE | PTE_COHERENT | PTE_GUARDED);
	vma->page_prot = prot | PTE_NO_CACHE | (write_combine ? 0 : PTE_GUARDED);
	if (mmap_state == pci_mmap_io) {
		int ret = pci_iobar_pfn(pdev, bar, vma);
		if (ret)
			return ret;
	} else {
		vma->page_offset += (unsigned long)(pci_resource_start(pdev, bar) >> PAGE_SHIFT);
	}
	vma->ops = &pci_phys_vm_ops;
	return remap_pfn_range(vma, vma->start, vma->page_offset, vma->end - vma->start, vma->page_prot);
}
