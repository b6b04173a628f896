// Rewriting instructions of the running kernel. Until the text-poke area
// exists a word is stored in place (start-up, text still writable); from
// then on through a private writable alias of its page, because kernel
// text becomes read-only. Branches are built and moved here too.
#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/jump_label.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/pfn.h>
#include <zelvo/vmalloc.h>
#include <arch/barrier.h>
#include <arch/cache.h>
#include <arch/code-patching.h>
#include <arch/irqflags.h>
#include <arch/patch.h>
#include <arch/pgtable.h>
#include <arch/tlbflush.h>

struct text_poke_context text_poke_context;
// Counts 1 once every later patch must go through the alias page.
struct static_key text_poke_ready = STATIC_KEY_INIT_FALSE;

// The data cache writes the new word back, the instruction cache forgets
// the old one, and the fetch that follows sees the new instruction.
static void text_sync(unsigned long written, unsigned long fetched)
{
	dcache_line_store(written);
	mb();
	icache_line_invalidate(fetched);
	mb();
	isync();
}

int text_patch_raw(u32 *addr, u32 instr)
{
	if (text_store_word(addr, instr))
		return -1;
	text_sync((unsigned long)addr, (unsigned long)addr);
	return 0;
}

// Module and vmalloc text is found through the vmalloc tables, the kernel's
// own through the linear map.
static unsigned long text_page_phys(const u32 *addr)
{
	if (is_vmalloc_or_module_addr(addr))
		return vmalloc_to_pfn(addr) << PAGE_SHIFT;
	return __pa((unsigned long)addr) & PAGE_MASK;
}

// Serialises the rewrites of code that must change as one (trampolines).
DEFINE_MUTEX(text_mutex);

int text_patch_instruction(u32 *addr, u32 instr)
{
	if (!static_key_enabled(&text_poke_ready))
		return text_patch_raw(addr, instr);

	unsigned long flags = arch_local_irq_save();
	unsigned long area = text_poke_context.addr;
	u32 *alias = (u32 *)(area + ((unsigned long)addr & ~PAGE_MASK));
	int err = kernel_page_map(area, text_page_phys(addr), PAGE_KERNEL);

	if (!err) {
		err = text_store_word(alias, instr);
		if (!err)
			text_sync((unsigned long)alias, (unsigned long)addr);
		WRITE_ONCE(*text_poke_context.pte, 0);
		flush_tlb_kernel_range(area, area + PAGE_SIZE);
	} else {
		err = -1;
	}
	arch_local_irq_restore(flags);
	return err;
}

static bool branch_offset_fits(long offset, long lo, long hi) { return offset >= lo && offset <= hi && !(offset & 3); }

static long branch_offset(const u32 *addr, unsigned long target, int flags)
{
	return (flags & BRANCH_ABSOLUTE) ? (long)target : (long)(target - (unsigned long)addr);
}

int branch_create(u32 *instr, const u32 *addr, unsigned long target, int flags)
{
	long offset = branch_offset(addr, target, flags);

	if (!branch_offset_fits(offset, -0x02000000L, 0x01fffffcL))
		return 1;
	*instr = PPC_INST_BRANCH | ((u32)offset & 0x03fffffc) | (flags & 3);
	return 0;
}

int text_patch_branch(u32 *addr, unsigned long target, int flags)
{
	u32 instr;

	if (branch_create(&instr, addr, target, flags))
		return -ERANGE;
	return text_patch_instruction(addr, instr);
}

int branch_create_conditional(u32 *instr, const u32 *addr, unsigned long target, int flags)
{
	long offset = branch_offset(addr, target, flags);

	if (!branch_offset_fits(offset, -0x8000L, 0x7fffL))
		return 1;
	*instr = PPC_INST_BRANCH_COND | ((u32)flags & 0x03ff0003) | ((u32)offset & 0xfffc);
	return 0;
}

bool branch_is_relative(u32 instr)
{
	unsigned int op = ppc_inst_opcode(instr);

	return (op == 16 || op == 18) && !(instr & BRANCH_ABSOLUTE);
}

unsigned long branch_target_of(const u32 *addr)
{
	u32 instr = ppc_inst_read(addr);
	long offset;

	switch (ppc_inst_opcode(instr)) {
	case 18:
		offset = (long)(instr & 0x03fffffc);
		if (offset & 0x02000000)
			offset -= 0x04000000;
		break;
	case 16:
		offset = (long)(instr & 0xfffc);
		if (offset & 0x8000)
			offset -= 0x10000;
		break;
	default:
		return 0;
	}
	if (instr & BRANCH_ABSOLUTE)
		return (unsigned long)offset;
	return (unsigned long)addr + (unsigned long)offset;
}

int branch_translate(u32 *instr, const u32 *dest, const u32 *src)
{
	u32 old = ppc_inst_read(src);
	unsigned long target = branch_target_of(src);
	int fail = 1;

	if (ppc_inst_opcode(old) == 18)
		fail = branch_create(instr, dest, target, old & 3);
	else if (ppc_inst_opcode(old) == 16)
		fail = branch_create_conditional(instr, dest, target, old & 0x03ff0003);
	if (fail)
		*instr = 0;
	return fail;
}

int text_poke_area_cpu_up(unsigned int cpu)
{
	struct vm_struct *area = vmap_reserve_area(PAGE_SIZE, PAGE_SIZE, VMAP_F_ALLOC, VMALLOC_START, VMALLOC_END,
						   NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
	if (!area) {
		WARN_ONCE(1, "Failed to create text area for cpu %d\n", cpu);
		return -1;
	}
	unsigned long addr = (unsigned long)area->addr;
	// Mapping a page once allocates the page-table page, so that a patch
	// later only writes an entry.
	int err = kernel_page_map(addr, __pa((unsigned long)empty_zero_page), PAGE_KERNEL);
	if (err)
		return err;

	pgd_t *pgd = pgd_offset_k(addr);
	pte_t *ptep = nullptr;
	if (WARN_ON(pgd_none(*pgd))) {
		// Nothing to clear.
	} else {
		ptep = pte_offset_kernel(pgd, addr);
		if (!WARN_ON(!pte_present(*ptep))) {
			WRITE_ONCE(*ptep, 0);
			flush_tlb_kernel_range(addr, addr + PAGE_SIZE);
		}
	}

	unsigned long flags = arch_local_irq_save();
	text_poke_context.area = area;
	arch_local_irq_restore(flags);
	flags = arch_local_irq_save();
	text_poke_context.addr = addr;
	arch_local_irq_restore(flags);
	flags = arch_local_irq_save();
	text_poke_context.pte = ptep;
	arch_local_irq_restore(flags);
	return 0;
}

int text_poke_area_cpu_down(unsigned int cpu)
{
	free_vm_area(text_poke_context.area);
	text_poke_context.area = nullptr;
	text_poke_context.addr = 0;
	text_poke_context.pte = nullptr;
	return 0;
}

void text_poke_init(void)
{
	int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "powerpc/text_poke:online", text_poke_area_cpu_up,
				    text_poke_area_cpu_down);
	if (WARN_ON(ret < 0))
		return;
	static_key_enable(&text_poke_ready);
}
