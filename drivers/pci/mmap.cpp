// Whether a user mapping fits inside one BAR, as the /proc and sysfs
// mapping paths check before they map anything.
#include "pci.h"

#include <zelvo/mm_types.h>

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
