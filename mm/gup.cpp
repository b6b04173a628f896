/*
 * References and pins on user pages.
 *
 * The least form keeps the frames behind user pages in an XArray by user
 * page number. A page gets its frame the first time it is taken (copying
 * what the user memory holds there), unless the request forbids faults;
 * the frame's own reference belongs to the mapping. Whether the page may
 * be used is asked of the architecture every time, so a page that became
 * absent or read-only since is refused.
 */
#include <zelvo/gup.h>
#include <zelvo/rmap.h>
#include <zelvo/mm.h>
#include <zelvo/xarray.h>
#include <zelvo/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/sched.h>
#include <zelvo/rwsem.h>

static DEFINE_XARRAY(user_frames);

// An area with a fault operation (a file's pages) supplies the page itself,
// with a reference for the mapping; null when the page is a fresh frame.
static struct page *area_fault_page(unsigned long addr, unsigned int gup_flags)
{
	struct mm_struct *mm = current->mm;
	struct page *page = nullptr;

	if (!mm)
		return nullptr;
	down_read(&mm->mmap_lock);
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma && addr >= vma->start && vma->ops && vma->ops->fault) {
		struct vm_fault vmf = {};
		vmf.area = vma;
		vmf.address = addr & PAGE_MASK;
		vmf.page_offset = vma->page_offset + ((addr - vma->start) >> PAGE_SHIFT);
		vmf.flags = (gup_flags & GUP_WRITE) ? FF_WRITE : 0;
		vm_fault_t ret = vma->ops->fault(&vmf);
		if (ret & FR_ERROR)
			page = (struct page *)ERR_PTR(ret & FR_OOM ? -ENOMEM : -EFAULT);
		else
			page = vmf.page;
	}
	up_read(&mm->mmap_lock);
	return page;
}

static struct page *user_frame(unsigned long addr, unsigned int gup_flags)
{
	unsigned long index = addr >> PAGE_SHIFT;
	struct page *page;
	unsigned long left;
	int err;

	if (arch_user_page_probe(addr, gup_flags & GUP_WRITE))
		return (struct page *)ERR_PTR(-EFAULT);
	page = (struct page *)xa_load(&user_frames, index);
	if (page)
		return page;
	if (gup_flags & GUP_NOFAULT)
		return (struct page *)ERR_PTR(-EFAULT);

	page = area_fault_page(addr, gup_flags);
	if (IS_ERR(page))
		return page;
	bool anon = !page;
	if (anon) {
		page = alloc_page(GFP_KERNEL);
		if (!page)
			return (struct page *)ERR_PTR(-ENOMEM);
		allow_user_access();
		left = __copy_tofrom_user((void __user *)page_address(page), (const void __user *)addr, PAGE_SIZE);
		prevent_user_access();
		if (left) {
			__free_page(page);
			return (struct page *)ERR_PTR(-EFAULT);
		}
	}
	err = xa_err(xa_store(&user_frames, index, page, GFP_KERNEL));
	if (!err)
		err = arch_user_page_map(addr, page);
	if (err) {
		xa_erase(&user_frames, index);
		put_page(page);
		return (struct page *)ERR_PTR(err);
	}
	// A fresh frame is anonymous memory; its root comes with the reverse map.
	if (anon)
		page->mapping = (struct address_space *)PAGE_MAPPING_ANON;
	return page;
}

static void folio_pin(struct folio *folio)
{
	if (folio_test_large(folio)) {
		page_ref_inc(&folio->page);
		folio_page(folio, 1)->private_++;
	} else {
		__atomic_fetch_add(&folio->page._refcount.counter, GUP_PIN_BIAS, __ATOMIC_RELAXED);
	}
}

static int gup_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	unsigned long len, end;
	int i;

	if (WARN_ON_ONCE(gup_flags & ~GUP_FAST_ALLOWED))
		return -EINVAL;
	if (nr_pages <= 0)
		return 0;

	start &= PAGE_MASK;
	if (__builtin_mul_overflow((unsigned long)nr_pages, PAGE_SIZE, &len) ||
	    __builtin_add_overflow(start, len, &end))
		return -EOVERFLOW;
	if (end > TASK_SIZE)
		return -EFAULT;

	for (i = 0; i < nr_pages; i++) {
		struct page *page = user_frame(start + i * PAGE_SIZE, gup_flags);

		if (IS_ERR(page))
			return i ? i : (int)PTR_ERR(page);
		if (gup_flags & GUP_PIN)
			folio_pin(page_folio(page));
		else
			get_page(page);
		pages[i] = page;
	}
	return nr_pages;
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	if (WARN_ON_ONCE(gup_flags & (GUP_PIN | GUP_FAST_ONLY)))
		return -EINVAL;
	return gup_fast(start, nr_pages, gup_flags | GUP_GET, pages);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	if (WARN_ON_ONCE(gup_flags & (GUP_GET | GUP_PIN | GUP_FAST_ONLY)))
		return -EINVAL;
	return gup_fast(start, nr_pages, gup_flags | GUP_PIN, pages);
}

void unpin_user_page(struct page *page)
{
	struct folio *folio = page_folio(page);

	if (folio_test_large(folio)) {
		folio_page(folio, 1)->private_--;
	} else {
		/* All but the last reference of the bias; put_page drops that one. */
		__atomic_fetch_sub(&folio->page._refcount.counter, GUP_PIN_BIAS - 1, __ATOMIC_RELAXED);
	}
	put_page(&folio->page);
}

void unpin_user_pages(struct page **pages, unsigned long npages)
{
	if (WARN_ON_ONCE(npages > 0xfffff000UL))
		return;
	for (unsigned long i = 0; i < npages; i++)
		unpin_user_page(pages[i]);
}

static size_t fault_in(const char __user *uaddr, size_t size, bool write)
{
	unsigned long start = (unsigned long)uaddr, end, cur;

	if (!size)
		return 0;
	if (!access_ok(uaddr, size))
		return size;
	end = start + size;
	for (cur = start; cur < end; cur = (cur & PAGE_MASK) + PAGE_SIZE)
		if (arch_user_page_probe(cur, write))
			return end - cur;
	return 0;
}

size_t fault_in_readable(const char __user *uaddr, size_t size) { return fault_in(uaddr, size, false); }

size_t fault_in_safe_writeable(const char __user *uaddr, size_t size) { return fault_in(uaddr, size, true); }

// User pages are present or not as the architecture reports them until
// demand paging arrives: resolving a fault is checking that the area allows
// the access and that the page can now be reached.
int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags, bool *unlocked)
{
	bool write = fault_flags & 0x1;

	if (unlocked)
		*unlocked = false;
	if (address >= TASK_SIZE)
		return -EFAULT;
	struct vm_area_struct *vma = mm ? find_vma(mm, address) : nullptr;
	if (vma && address >= vma->start && write && !(vma->vm_flags & VM_WRITE))
		return -EFAULT;
	return arch_user_page_probe(address, write);
}
