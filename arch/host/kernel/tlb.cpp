// The host's TLB model: the two arrays of the e500 behind tlbwe, tlbre,
// tlbsx, tlbilx and the flash invalidation of MMUCSR0, all working on the
// simulated MAS registers. TLB1CFG and MMUCFG read as on QEMU's e500v2
// (16 TLB1 entries, MMU architecture 1.0).
#include <arch/cache.h>
#include <arch/cputable.h>
#include <arch/irqflags.h>
#include <arch/mmu.h>
#include <arch/reg.h>
#include <arch/tlb.h>
#include <arch/tlbflush.h>

// An entry in either array exists only while its MAS1 has the valid bit set, so clearing MAS1
// alone removes it and the other words may stay stale.
struct host_tlb_entry host_tlb0[HOST_TLB0_ENTRIES];
struct host_tlb_entry host_tlb1[HOST_TLB1_ENTRIES];
unsigned int host_tlb_flash_count;
unsigned int host_tlbilx_count;
unsigned long host_dcbst_count;
unsigned long host_icbi_count;

#define HOST_TLB1CFG 0x101cc010UL

static unsigned int entry_tid(const struct host_tlb_entry *e) { return (e->mas1 & MAS1_TID_MASK) >> MAS1_TID_SHIFT; }
// The size field counts powers of two from 1 KiB: the value 2, which host_tlb0_insert stores,
// gives 1024 << 2 = 4096 bytes.
static unsigned long entry_bytes(const struct host_tlb_entry *e) { return 1024UL << ((e->mas1 >> 7) & 0x1f); }
static bool entry_valid(const struct host_tlb_entry *e) { return e->mas1 & MAS1_VALID; }

static bool entry_covers(const struct host_tlb_entry *e, unsigned long ea)
{
	unsigned long base = e->mas2 & ~(entry_bytes(e) - 1);

	// The unsigned difference wraps for an address below the base, so one comparison checks both
	// ends: with a 4 KiB entry at 0x10000000, 0x0fffffff gives 0xffffffff and misses.
	return ea - base < entry_bytes(e);
}

template <typename F> static void each_entry(F f)
{
	for (auto &e : host_tlb1)
		f(e, true);
	for (auto &e : host_tlb0)
		f(e, false);
}

// Flash invalidation completes at once: the bits read back clear.
static void mmucsr0_write(unsigned int spr, unsigned long v)
{
	if (v & MMUCSR0_FLASH_ALL) {
		// Protected entries survive the flash in both arrays. The count below goes up once per
		// flash, not per entry dropped.
		each_entry([](struct host_tlb_entry &e, bool) {
			if (!(e.mas1 & MAS1_IPROT))
				e.mas1 = 0;
		});
		host_tlb_flash_count++;
	}
	host_sprs[spr] = 0;
}

static void host_tlb_registers_init(void)
{
	host_sprs[SPRN_TLB1CFG] = HOST_TLB1CFG;
	host_sprs[SPRN_MMUCFG] = 0;
	host_spr_write_hook[SPRN_MMUCSR0] = mmucsr0_write;
}

// Installed before any test runs, so a flush never waits on a register
// nobody clears.
__attribute__((constructor)) static void host_tlb_model_init(void) { host_tlb_registers_init(); }

void host_tlb_reset(void)
{
	for (auto &e : host_tlb0)
		e = {};
	for (auto &e : host_tlb1)
		e = {};
	host_tlb_flash_count = 0;
	host_tlbilx_count = 0;
	// Also puts back the configuration registers and the write hook, so that a value changed by
	// one test does not reach the next.
	host_tlb_registers_init();
}

// ESEL is a plain index into the chosen array, the same form in which tlbsx reports a hit. An
// index past the end gives null, which makes tlbwe and tlbre do nothing.
static struct host_tlb_entry *selected_entry(void)
{
	unsigned long mas0 = host_sprs[SPRN_MAS0];
	unsigned int esel = (mas0 & MAS0_ESEL_MASK) >> MAS0_ESEL_SHIFT;

	if (mas0 & MAS0_TLBSEL1)
		return esel < HOST_TLB1_ENTRIES ? &host_tlb1[esel] : nullptr;
	return esel < HOST_TLB0_ENTRIES ? &host_tlb0[esel] : nullptr;
}

void tlbwe(void)
{
	struct host_tlb_entry *e = selected_entry();

	if (!e)
		return;
	e->mas1 = host_sprs[SPRN_MAS1];
	e->mas2 = host_sprs[SPRN_MAS2];
	e->mas3 = host_sprs[SPRN_MAS3];
	e->mas7 = host_sprs[SPRN_MAS7];
	// Counts stores through tlbwe only; flash and tlbilx invalidations leave it alone.
	e->writes++;
}

void tlbre(void)
{
	struct host_tlb_entry *e = selected_entry();

	if (!e)
		return;
	host_sprs[SPRN_MAS1] = e->mas1;
	host_sprs[SPRN_MAS2] = e->mas2;
	host_sprs[SPRN_MAS3] = e->mas3;
	host_sprs[SPRN_MAS7] = e->mas7;
}

// Searches TLB1 before TLB0 and stops at the first hit, taking the PID and address space from
// MAS6. A hit loads MAS0 too, so a following tlbwe rewrites that very entry.
void tlbsx(unsigned long ea)
{
	unsigned long mas6 = host_sprs[SPRN_MAS6];
	unsigned int pid = (mas6 >> MAS6_SPID_SHIFT) & 0xff;
	bool space = mas6 & MAS6_SAS;

	for (unsigned int array = 0; array < 2; array++) {
		struct host_tlb_entry *tbl = array ? host_tlb0 : host_tlb1;
		unsigned int n = array ? HOST_TLB0_ENTRIES : HOST_TLB1_ENTRIES;

		for (unsigned int i = 0; i < n; i++) {
			struct host_tlb_entry *e = &tbl[i];

			if (!entry_valid(e) || !!(e->mas1 & MAS1_TS) != space)
				continue;
			// TID 0 matches under whatever PID is searched for.
			if (entry_tid(e) && entry_tid(e) != pid)
				continue;
			if (!entry_covers(e, ea))
				continue;
			host_sprs[SPRN_MAS0] = (array ? 0 : MAS0_TLBSEL1) | (i << MAS0_ESEL_SHIFT);
			host_sprs[SPRN_MAS1] = e->mas1;
			host_sprs[SPRN_MAS2] = e->mas2;
			host_sprs[SPRN_MAS3] = e->mas3;
			host_sprs[SPRN_MAS7] = e->mas7;
			return;
		}
	}
	// A miss is reported by the clear valid bit alone; MAS0 and the other result registers keep
	// their old values.
	host_sprs[SPRN_MAS1] = 0;
}

static void tlbilx_match(bool by_address, unsigned long ea)
{
	unsigned int pid = (host_sprs[SPRN_MAS6] >> MAS6_SPID_SHIFT) & 0xff;

	each_entry([&](struct host_tlb_entry &e, bool) {
		// The TID must be equal here, unlike in tlbsx: an entry with TID 0 goes only when PID 0 is
		// asked for.
		if (!entry_valid(&e) || (e.mas1 & MAS1_IPROT) || entry_tid(&e) != pid)
			return;
		if (!by_address || entry_covers(&e, ea))
			e.mas1 = 0;
	});
	host_tlbilx_count++;
}

void tlbilx_pid(void) { tlbilx_match(false, 0); }
void tlbilx_va(unsigned long ea) { tlbilx_match(true, ea); }

// The image's invalidation routines are assembly patched for the core at
// start-up (arch/powerpc/mm/tlb_low.S); these do what the patched code
// does, chosen by the running processor's MMU features.
static bool host_has_tlbilx(void) { return cur_cpu_spec && (cur_cpu_spec->mmu_features & MMU_FTR_USE_TLBILX); }

extern "C" void tlb_invalidate_pid(unsigned int pid)
{
	// Without tlbilx, or before a processor is identified, everything unprotected goes, which
	// includes this PID's entries.
	if (!host_has_tlbilx()) {
		tlb_invalidate_all();
		return;
	}
	// Interrupts stay off while MAS6 holds the borrowed PID, so no handler can see or change it
	// before it is restored.
	unsigned long flags = arch_local_irq_save();
	unsigned long mas6 = mfspr(SPRN_MAS6);
	mtspr(SPRN_MAS6, (unsigned long)pid << MAS6_SPID_SHIFT);
	tlbilx_pid();
	mtspr(SPRN_MAS6, mas6);
	arch_local_irq_restore(flags);
}

extern "C" void tlb_invalidate_va(unsigned long addr, unsigned int pid)
{
	unsigned long flags = arch_local_irq_save();

	mtspr(SPRN_MAS6, ((unsigned long)pid << MAS6_SPID_SHIFT) | MAS6_ISIZE_4K);
	if (host_has_tlbilx()) {
		tlbilx_va(addr);
	} else {
		tlbsx(addr);
		unsigned long mas1 = mfspr(SPRN_MAS1);
		// A miss left MAS1 zero, so this test skips it as well as protected entries. MAS0 still
		// names the hit, which is where tlbwe stores the invalid MAS1.
		if ((mas1 & MAS1_VALID) && !(mas1 & MAS1_IPROT)) {
			mtspr(SPRN_MAS1, mas1 & ~(unsigned long)MAS1_VALID);
			tlbwe();
		}
	}
	arch_local_irq_restore(flags);
}

unsigned int host_tlb0_count(unsigned int tid)
{
	unsigned int n = 0;

	for (auto &e : host_tlb0)
		n += entry_valid(&e) && entry_tid(&e) == tid;
	return n;
}

// Fills the first free slot with a 4 KiB entry for the page holding ea; when the array is full,
// nothing is inserted.
void host_tlb0_insert(unsigned long ea, unsigned int tid)
{
	for (auto &e : host_tlb0) {
		if (entry_valid(&e))
			continue;
		e.mas1 = MAS1_VALID | ((unsigned long)tid << MAS1_TID_SHIFT) | (2UL << MAS1_TSIZE_SHIFT);
		e.mas2 = ea & MAS2_EPN_MASK;
		e.mas3 = 0;
		return;
	}
}

// The translation-space switches of the entry code: the running entry is
// copied into the last free slot with TS set, as switch_to_space1 does.
extern "C" unsigned int switch_to_space1(void)
{
	unsigned int slot = HOST_TLB1_ENTRIES;

	while (slot-- > 0 && entry_valid(&host_tlb1[slot]))
		;
	host_sprs[SPRN_MAS6] = 0;
	tlbsx(current_text_address());
	// Must follow the search: tlbsx left MAS0 naming the running entry, and tlbwe would otherwise
	// set TS on that one instead of making a copy.
	host_sprs[SPRN_MAS0] = MAS0_TLBSEL1 | (slot << MAS0_ESEL_SHIFT);
	host_sprs[SPRN_MAS1] |= MAS1_TS;
	tlbwe();
	// The switch comes after the store, so the copy is in place before the new space is used.
	mtmsr(mfmsr() | MSR_IS | MSR_DS);
	return slot;
}

extern "C" void restore_to_space0(unsigned int slot, unsigned long offset, unsigned long dt, int boot_cpu)
{
	// Leaves space 1 first, then drops the slot that served it. IPROT goes too, since the copy may
	// have inherited it.
	mtmsr(mfmsr() & ~(unsigned long)(MSR_IS | MSR_DS));
	host_tlb1[slot].mas1 &= ~(unsigned long)(MAS1_VALID | MAS1_IPROT);
}

