// The host's simulated user range. Its pages are really mapped (and really
// protected, so that code touching user memory without the primitives
// crashes), and their state is also kept in a table that the primitives
// consult before each page: a copy stops at the first unreachable byte and
// reports the remainder, the way the target's fault fix-ups do.
#define _GNU_SOURCE 1
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arch/uaccess.h>
#include <zelvo/uaccess.h>
#include <zelvo/mm.h>
#include <zelvo/pgtable.h>
#include <zelvo/sched.h>

#define HOST_PAGE 4096UL
#define HOST_USER_PAGES (HOST_USER_SIZE / HOST_PAGE)

unsigned long host_user_context = 1;
unsigned long host_user_faults;
bool host_user_strict;

static bool mapped;
static bool soft_mmu;
/* Frame + 1 aliased at each user page (0: none), and whether writable. */
static unsigned long soft_pfn[HOST_USER_PAGES];
static bool soft_writable[HOST_USER_PAGES];
static unsigned char page_state[HOST_USER_PAGES];

static void map_range(void)
{
	void *p = mmap((void *)HOST_USER_START, HOST_USER_SIZE, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	if (p != (void *)HOST_USER_START) {
		std::fprintf(stderr, "host uaccess: cannot map the user range at %#lx: %s\n",
			     HOST_USER_START, std::strerror(errno));
		std::abort();
	}
	mapped = true;
}

static int prot_of(enum host_user_page_state s)
{
	switch (s) {
	case HOST_USER_RW:
		return PROT_READ | PROT_WRITE;
	case HOST_USER_RO:
		return PROT_READ;
	default:
		return PROT_NONE;
	}
}

void host_user_reset(void)
{
	if (!mapped)
		map_range();
	if (soft_mmu) {
		// Aliased frames go: the range is plain memory again.
		munmap((void *)HOST_USER_START, HOST_USER_SIZE);
		mmap((void *)HOST_USER_START, HOST_USER_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
		     -1, 0);
		soft_mmu = false;
	}
	mprotect((void *)HOST_USER_START, HOST_USER_SIZE, PROT_READ | PROT_WRITE);
	__builtin_memset((void *)HOST_USER_START, 0, HOST_USER_SIZE);
	__builtin_memset(page_state, HOST_USER_RW, sizeof(page_state));
	host_user_faults = 0;
}

void host_user_set_pages(unsigned long addr, unsigned long len, enum host_user_page_state state)
{
	if (!mapped)
		host_user_reset();
	if (!len)
		return;
	unsigned long first = addr & ~(HOST_PAGE - 1), last = (addr + len - 1) & ~(HOST_PAGE - 1);
	for (unsigned long pg = first; pg <= last && pg >= first; pg += HOST_PAGE) {
		if (pg < HOST_USER_START)
			continue;
		page_state[(pg - HOST_USER_START) / HOST_PAGE] = (unsigned char)state;
		mprotect((void *)pg, HOST_PAGE, prot_of(state));
	}
}

static bool in_user_range(unsigned long a)
{
	return a >= HOST_USER_START && a < TASK_SIZE;
}


void host_user_soft_mmu(bool on)
{
	host_user_reset();
	soft_mmu = on;
	__builtin_memset(soft_pfn, 0, sizeof(soft_pfn));
	if (on)
		mprotect((void *)HOST_USER_START, HOST_USER_SIZE, PROT_NONE);
}

// Puts the frame of a present entry at the user page.
static bool soft_map(unsigned long pg, pte_t pte)
{
	unsigned long i = (pg - HOST_USER_START) / HOST_PAGE, pfn = pte_pfn(pte);
	bool writable = pte & PTE_RW;

	if (soft_pfn[i] != pfn + 1) {
		void *p;
		if (pfn == zero_page_pfn())
			// The zero page is not in the RAM file: a page of zeroes stands in.
			p = mmap((void *)pg, HOST_PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		else
			p = mremap(page_address(pfn_to_page(pfn)), 0, HOST_PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, (void *)pg);
		if (p != (void *)pg)
			return false;
		soft_pfn[i] = pfn + 1;
		soft_writable[i] = false;
	}
	if (soft_writable[i] != writable && pfn != zero_page_pfn()) {
		mprotect((void *)pg, HOST_PAGE, writable ? PROT_READ | PROT_WRITE : PROT_READ);
		soft_writable[i] = writable;
	}
	return true;
}

void host_user_soft_mmu_sync(void)
{
	struct mm_struct *mm = current->mm;

	if (!soft_mmu || !mm || !mm->page_dir)
		return;
	for (unsigned long i = 0; i < HOST_USER_PAGES; i++) {
		unsigned long pg = HOST_USER_START + i * HOST_PAGE;
		pte_t *ptep = __find_zelvo_pte(mm->page_dir, pg, nullptr, nullptr);
		pte_t pte = ptep ? *ptep : 0;

		if (pte_present(pte)) {
			soft_map(pg, pte);
		} else if (soft_pfn[i]) {
			mmap((void *)pg, HOST_PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
			soft_pfn[i] = 0;
		}
	}
}

static bool soft_reachable(unsigned long a, bool write)
{
	struct mm_struct *mm = current->mm;
	unsigned long pg = a & ~(HOST_PAGE - 1);

	if (!mm || !mm->page_dir)
		return false;
	unsigned int flags = FF_ALLOW_RETRY | FF_KILLABLE | (write ? FF_WRITE : 0);

	// A fault that had to wait (FR_RETRY) is made once more, as tried.
	for (int tries = 0; tries < 3; tries++) {
		pte_t *ptep = __find_zelvo_pte(mm->page_dir, a, nullptr, nullptr);
		pte_t pte = ptep ? *ptep : 0;

		if (pte_present(pte) && (!write || (pte & PTE_RW)))
			return soft_map(pg, pte);
		if (tries == 2 || (tries && !(flags & FF_TRIED)))
			break;
		// What the storage exception would do for a kernel-mode access with a fix-up.
		struct vm_area_struct *area = mm_lock_and_find_area(mm, a, nullptr);
		if (!area)
			return false;
		if (write ? !(area->vm_flags & VM_WRITE) : !(area->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
			up_read(&mm->mmap_lock);
			return false;
		}
		vm_fault_t fr = handle_mm_fault(area, a, flags, nullptr);
		if (!(fr & (FR_RETRY | FR_COMPLETED)))
			up_read(&mm->mmap_lock);
		if (fr & FR_ERROR)
			return false;
		if (fr & FR_RETRY)
			flags |= FF_TRIED;
	}
	return false;
}

/*
 * Whether the byte at a can be read (or written): memory outside the
 * simulated range is the kernel's and always reachable; user pages need the
 * window open and a suitable page state.
 */
static bool reachable(unsigned long a, bool write)
{
	// The low 16 MiB is never the kernel's memory on the host: a small
	// number taken for a pointer faults instead of reaching anywhere.
	if (a < 0x1000000UL)
		return false;
	if (!in_user_range(a))
		return !host_user_strict;
	if (mfspr(SPRN_PID) != host_user_context || !mapped)
		return false;
	if (soft_mmu)
		return soft_reachable(a, write);
	unsigned char s = page_state[(a - HOST_USER_START) / HOST_PAGE];
	return s == HOST_USER_RW || (s == HOST_USER_RO && !write);
}

/* Bytes reachable from a, up to n, stopping at the first unreachable page. */
static unsigned long reachable_run(unsigned long a, unsigned long n, bool write)
{
	unsigned long done = 0;

	while (done < n) {
		if (!reachable(a + done, write))
			break;
		unsigned long to_page_end = HOST_PAGE - ((a + done) & (HOST_PAGE - 1));
		done += to_page_end < n - done ? to_page_end : n - done;
	}
	return done;
}

unsigned long __copy_tofrom_user(void __user *to, const void __user *from, unsigned long size)
{
	unsigned long t = (unsigned long)to, f = (unsigned long)from;
	unsigned long ok = reachable_run(f, size, false);
	unsigned long okw = reachable_run(t, size, true);

	if (okw < ok)
		ok = okw;
	__builtin_memmove((void *)t, (const void *)f, ok);
	if (ok < size)
		host_user_faults++;
	return size - ok;
}

unsigned long __arch_clear_user(void __user *addr, unsigned long size)
{
	unsigned long ok = reachable_run((unsigned long)addr, size, true);

	__builtin_memset((void *)addr, 0, ok);
	if (ok < size)
		host_user_faults++;
	return size - ok;
}

int __arch_get_user_u32(u32 *val, const void __user *addr)
{
	if (reachable_run((unsigned long)addr, 4, false) < 4) {
		host_user_faults++;
		return -EFAULT;
	}
	__builtin_memcpy(val, (const void *)addr, 4);
	return 0;
}

int __arch_get_user_u8(u8 *val, const void __user *addr)
{
	if (!reachable((unsigned long)addr, false)) {
		host_user_faults++;
		return -EFAULT;
	}
	*val = *(const volatile u8 *)addr;
	return 0;
}

void memcpy_flushcache(void *dst, const void *src, size_t size)
{
	__builtin_memcpy(dst, src, size);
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

// Kernel accesses that must not fault: the host asks its own kernel to
// copy, which reports an unmapped address as an error instead of a signal.
#include <sys/uio.h>

static int host_self_copy(void *dst, const void *src, size_t n, bool write)
{
	struct iovec local = { write ? const_cast<void *>(src) : dst, n };
	struct iovec remote = { write ? dst : const_cast<void *>(src), n };
	ssize_t r = write ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
			  : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
	return r == (ssize_t)n ? 0 : -EFAULT;
}

int __get_kernel_nofault(void *dst, const void *src, size_t n) { return host_self_copy(dst, src, n, false); }
int __put_kernel_nofault(void *dst, const void *src, size_t n) { return host_self_copy(dst, src, n, true); }

// Reservations on the host: one program runs, so a reservation always holds.
// The word is read and written in the target's (big-endian) byte order.
int __arch_load_reserve_u32(u32 *val, unsigned long addr)
{
	u8 b[4];
	if (reachable_run(addr, 4, false) < 4) {
		host_user_faults++;
		return -EFAULT;
	}
	__builtin_memcpy(b, (const void *)addr, 4);
	*val = (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
	return 0;
}

int __arch_store_conditional_u32(unsigned long addr, u32 val, int *stored)
{
	u8 b[4] = {(u8)(val >> 24), (u8)(val >> 16), (u8)(val >> 8), (u8)val};
	if (reachable_run(addr, 4, true) < 4) {
		host_user_faults++;
		return -EFAULT;
	}
	__builtin_memcpy((void *)addr, b, 4);
	*stored = 1;
	return 0;
}

// Futex words: the window opens around each access, as on the target.
#include <arch/futex.h>
#include <zelvo/futex.h>

static bool futex_word_reachable(const void __user *uaddr, bool write)
{
	if (reachable_run((unsigned long)uaddr, 4, write) == 4)
		return true;
	host_user_faults++;
	return false;
}

int arch_futex_word_read(u32 *val, const u32 __user *uaddr)
{
	int err = 0;

	allow_user_access();
	if (futex_word_reachable(uaddr, false))
		*val = __atomic_load_n((const u32 *)uaddr, __ATOMIC_RELAXED);
	else
		err = -EFAULT;
	prevent_user_access();
	return err;
}

int arch_futex_cmpxchg(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval)
{
	int err = 0;

	allow_user_access();
	if (futex_word_reachable(uaddr, true)) {
		u32 expected = oldval;
		__atomic_compare_exchange_n((u32 *)uaddr, &expected, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
		*uval = expected;
	} else {
		err = -EFAULT;
	}
	prevent_user_access();
	return err;
}

int arch_futex_atomic_op(int op, u32 operand, u32 *oval, u32 __user *uaddr)
{
	int err = 0;

	allow_user_access();
	if (futex_word_reachable(uaddr, true)) {
		u32 *w = (u32 *)uaddr, old = __atomic_load_n(w, __ATOMIC_RELAXED), next;
		do {
			next = futex_op_apply(op, operand, old);
		} while (!__atomic_compare_exchange_n(w, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
		*oval = old;
	} else {
		err = -EFAULT;
	}
	prevent_user_access();
	return err;
}
