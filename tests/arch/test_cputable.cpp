/*
 * Checks processor identification, cache start-up and power-management helpers against host_sprs,
 * a simulated register array whose write hooks imitate hardware side effects. identify_cpu_spec()
 * picks a row by PVR, publishes the record through cur_cpu_spec and runs the row's set-up
 * function, so the start-up tests call it and then inspect the registers. The record survives from
 * one call and one test to the next, while the fixture zeroes the registers before each test. A
 * test that depends on a first identification therefore has to call forget_identification()
 * beforehand.
 */
#include <cstring>
#include <string>

#include "ktest.h"
#include <arch/cputable.h>
#include <arch/reg.h>

// Flash invalidation completes at once in this model: the self-clearing bits
// read back clear, so the set-up's poll loop ends.
static void l1csr0_write(unsigned int spr, unsigned long v) { host_sprs[spr] = v & ~0x102UL; }

// Clears the running record, so the next call is a first identification
// (nothing remembered from an earlier row).
static void forget_identification()
{
	// The pointer may still be null if nothing has been identified yet. The record is cleared in
	// place and the pointer stays valid.
	if (cur_cpu_spec)
		*cur_cpu_spec = {};
}

struct cputable : ::testing::Test {
	void SetUp() override
	{
		for (auto &r : host_sprs)
			r = 0;
		host_spr_write_hook[SPRN_L1CSR0] = l1csr0_write;
	}
	// Also removes the counting hook that the data-cache test below installs in its place.
	void TearDown() override { host_spr_write_hook[SPRN_L1CSR0] = nullptr; }
};

TEST_F(cputable, pvr_selects_row_by_upper_half)
{
	// The first two rows differ only in the lower half and must give the same name. A PVR without
	// a row of its own falls back to the generic one, which has no counters and no set-up.
	struct {
		unsigned long pvr;
		const char *name;
		u32 pmcs;
		bool has_setup;
	} cases[] = {
		{ 0x80210022, "e500v2", 4, true },  { 0x8021ffff, "e500v2", 4, true },
		{ 0x80200010, "e500", 4, true },    { 0x80230000, "(generic E500 PPC)", 0, false },
		{ 0x00000000, "(generic E500 PPC)", 0, false },
	};
	for (auto &c : cases) {
		// Without this, the counter count of the row before would carry over and the generic rows
		// would not show 0.
		forget_identification();
		struct cpu_spec *s = identify_cpu_spec(0, c.pvr);
		EXPECT_EQ(std::string(s->cpu_name), c.name) << std::hex << c.pvr;
		EXPECT_EQ(s->num_pmcs, c.pmcs);
		EXPECT_EQ(s->cpu_setup != nullptr, c.has_setup);
		EXPECT_TRUE(s->mmu_features & MMU_FTR_KUAP) << "user-access protection is always added";
		EXPECT_EQ(cur_cpu_spec, s);
	}
}

TEST_F(cputable, logical_pvr_keeps_counters_and_platform)
{
	forget_identification();
	identify_cpu_spec(0, 0x80210022);
	const char *platform = base_platform_name;
	// The generic row itself has 0 counters, so the 4 below can only come from the identification
	// before it.
	struct cpu_spec *s = identify_cpu_spec(0, 0x0f000000); // a logical PVR: the generic row
	EXPECT_EQ(std::string(s->cpu_name), "(generic E500 PPC)");
	EXPECT_EQ(s->num_pmcs, 4u) << "the counters the real PVR found stay";
	EXPECT_EQ(base_platform_name, platform) << "set once, by the first identification";
}

TEST_F(cputable, e500_setup_enables_caches_and_vectors)
{
	identify_cpu_spec(0, 0x80210022);
	// No hook is set for this register, so the self-clearing bits 0x102 stay visible. In L1CSR0
	// the fixture's hook strips them, which leaves 0x00010001.
	EXPECT_EQ(host_sprs[SPRN_L1CSR1], 0x00010103ul) << "icache: parity, lock reset, invalidate, enable";
	EXPECT_EQ(host_sprs[SPRN_L1CSR0], 0x00010001ul) << "dcache enabled after invalidation";
	EXPECT_EQ(host_sprs[415], 0x2380ul);
	EXPECT_EQ(host_sprs[528], 0x1820ul);
	EXPECT_EQ(host_sprs[529], 0x1980ul);
	EXPECT_EQ(host_sprs[530], 0x1b20ul);
	EXPECT_EQ(host_sprs[531], 0x1cc0ul);
	EXPECT_EQ(host_sprs[SPRN_HID1] & 0x00020000ul, 0x00020000ul);
}

TEST_F(cputable, enabled_data_cache_is_left_alone)
{
	int writes = 0;
	// The hook is a plain function pointer, so the lambda cannot capture the local counter and
	// reaches it through this static.
	static int *counter;
	counter = &writes;
	host_sprs[SPRN_L1CSR0] = 0x00010001; // already on: invalidating would lose dirty lines
	host_spr_write_hook[SPRN_L1CSR0] = [](unsigned int spr, unsigned long v) {
		++*counter;
		host_sprs[spr] = v;
	};
	identify_cpu_spec(0, 0x80210022);
	EXPECT_EQ(writes, 0);
	EXPECT_EQ(host_sprs[SPRN_L1CSR0], 0x00010001ul);
}

TEST_F(cputable, enabled_instruction_cache_is_left_alone)
{
	static int writes;
	writes = 0;
	host_sprs[SPRN_L1CSR1] = 0x00010001;
	host_spr_write_hook[SPRN_L1CSR1] = [](unsigned int spr, unsigned long v) {
		writes++;
		host_sprs[spr] = v;
	};
	// Called directly, without an identification, so the count covers this one function.
	l1_icache_enable();
	host_spr_write_hook[SPRN_L1CSR1] = nullptr;
	EXPECT_EQ(writes, 0);
}

TEST_F(cputable, backside_l2_presence_by_system_version)
{
	// The first and third rows differ in the low byte alone. 0x82180000 adds bit 0x00080000, which
	// a rotation right by 8 moves to 0x800.
	struct {
		unsigned long svr;
		int present;
	} cases[] = {
		{ 0x82100000, 0 }, // the version without one
		{ 0x82180000, 0 }, // its variant: bit 0x800 after the rotation
		{ 0x82100001, 1 }, // any non-zero low byte
		{ 0x80e20010, 1 },
	};
	for (auto &c : cases) {
		host_sprs[SPRN_SVR] = c.svr;
		EXPECT_EQ(l2_cache_present(), c.present) << std::hex << c.svr;
	}
}

// The flush is one write of the flush bit, then a wait until it reads clear.
TEST_F(cputable, backside_l2_flush_waits_for_the_cache)
{
	static int polls;
	polls = 0;
	host_sprs[SPRN_SVR] = 0x80e20010;
	// A bit outside the flush bit is set beforehand, to show that the flush keeps the rest of the
	// register.
	host_sprs[SPRN_L2CSR0] = 0x80000000;
	// The model's cache finishes at once: the bit reads back clear.
	host_spr_write_hook[SPRN_L2CSR0] = [](unsigned int spr, unsigned long v) {
		polls++;
		host_sprs[spr] = v & ~0x800UL;
	};
	backside_l2_flush();
	host_spr_write_hook[SPRN_L2CSR0] = nullptr;
	EXPECT_EQ(polls, 1) << "one write of the flush bit";
	EXPECT_EQ(host_sprs[SPRN_L2CSR0], 0x80000000ul);

	host_sprs[SPRN_SVR] = 0x82100000;
	host_sprs[SPRN_L2CSR0] = 0;
	backside_l2_flush();
	EXPECT_EQ(host_sprs[SPRN_L2CSR0], 0ul) << "no L2 cache: nothing written";
}

TEST_F(cputable, power_management_fields)
{
	// Starting from all ones shows which bits are cleared, and starting from 0 below shows which
	// are set. The delay of 50 is 0x32: in the field 0x3f00 it leaves 0xf2ff, and in 0x3f0000 it
	// gives 0x00320000 next to the enable bit 0x00400000.
	host_sprs[SPRN_PWRMGTCR0] = 0xffffffff;
	pw20_idle_setup();
	EXPECT_EQ(host_sprs[SPRN_PWRMGTCR0], 0xfffff2fful) << "wait-state entry on, delay 50";
	host_sprs[SPRN_PWRMGTCR0] = 0;
	altivec_idle_setup();
	EXPECT_EQ(host_sprs[SPRN_PWRMGTCR0], 0x00720000ul);

	u32 v = 0;
	pw20_state_set(&v);
	EXPECT_EQ(host_sprs[SPRN_PWRMGTCR0] & 0x4000, 0ul);
	// Any non-zero value counts as on; the 5 itself is not stored.
	v = 5;
	pw20_state_set(&v);
	EXPECT_EQ(host_sprs[SPRN_PWRMGTCR0] & 0x4000, 0x4000ul);
	// The fields hold 63 less the argument, so 60 is stored as 3.
	v = 60;
	pw20_wait_entry_set(&v);
	EXPECT_EQ(host_sprs[SPRN_PWRMGTCR0] & 0x3f00, 3ul << 8) << "63 - count";
	altivec_idle_wait_entry_set(&v);
	EXPECT_EQ(host_sprs[SPRN_PWRMGTCR0] & 0x3f0000, 3ul << 16);
	v = 0;
	altivec_idle_set(&v);
	EXPECT_EQ(host_sprs[SPRN_PWRMGTCR0] & 0x00400000, 0ul);
	u32 out = 0;
	pwrmgtcr0_read(&out);
	EXPECT_EQ(out, (u32)host_sprs[SPRN_PWRMGTCR0]);
}
