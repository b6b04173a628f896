// Reverse mapping as fork meets it. Anonymous mappings get their records
// from the fault path, which is not built yet: until then no area has an
// anonymous root, and a child area has nothing to join.
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/bug.h>

int anon_vma_fork_area(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	WARN_ON_ONCE(src->anon_vma);
	dst->anon_vma = nullptr;
	return 0;
}

void anon_vma_unlink_area(struct vm_area_struct *vma) { vma->anon_vma = nullptr; }
