// Allocation-failure injection for tests: without arming, every check
// answers false and allocations behave normally.
#include <zelvo/fault_inject.h>
#include <zelvo/gfp.h>

// Decides whether an allocation should be made to fail, from settings held in file-level
// variables. Each setter stores its setting and recomputes the armed flag; alloc_fault_inject_fire
// then combines all settings into one answer, counts failures and recomputes the flag again.
static unsigned long inject_nth;
static gfp_t inject_gfp_bits;
static unsigned long inject_failed;
static bool inject_all;
static void (*inject_callback)(void *arg);
static void *inject_callback_arg;
static bool (*inject_filter)(gfp_t gfp, unsigned int order, void *arg);
static void *inject_filter_arg;

// Whether any of the above is set: what the allocators' inline check reads.
bool alloc_fault_inject_armed;

static void inject_rearm(void)
{
	WRITE_ONCE(alloc_fault_inject_armed, inject_nth || inject_gfp_bits || inject_all || inject_callback || inject_filter);
}

// One-shot countdown: 1 fails the next check, 3 the third from now, and 0 turns it off.
void alloc_fault_inject_nth(unsigned long nth)
{
	inject_nth = nth;
	inject_rearm();
}

// A request fails only if it has all of these bits: 0x3 matches 0x7 but not 0x1. Zero disables the
// test.
void alloc_fault_inject_flags(gfp_t gfp_bits)
{
	inject_gfp_bits = gfp_bits;
	inject_rearm();
}

void alloc_fault_inject_all(bool on)
{
	inject_all = on;
	inject_rearm();
}

void alloc_fault_inject_callback(void (*fn)(void *arg), void *arg)
{
	inject_callback = fn;
	inject_callback_arg = arg;
	inject_rearm();
}

void alloc_fault_inject_filter(bool (*fn)(gfp_t gfp, unsigned int order, void *arg), void *arg)
{
	inject_filter = fn;
	inject_filter_arg = arg;
	inject_rearm();
}

void alloc_fault_inject_reset(void)
{
	inject_nth = 0;
	inject_gfp_bits = 0;
	inject_all = false;
	inject_failed = 0;
	inject_callback = nullptr;
	inject_filter = nullptr;
	inject_rearm();
}

unsigned long alloc_fault_inject_count(void) { return inject_failed; }

bool alloc_fault_inject_fire(gfp_t gfp, unsigned int order)
{
	if (inject_callback) {
		// Disarmed first: the callback may allocate itself.
		void (*fn)(void *) = inject_callback;
		inject_callback = nullptr;
		inject_rearm();
		// Runs before the settings are read, so whatever the callback changes already applies to
		// this check.
		fn(inject_callback_arg);
	}
	bool fail = inject_all;
	if (inject_nth && --inject_nth == 0)
		fail = true;
	if (inject_gfp_bits && (gfp & inject_gfp_bits) == inject_gfp_bits)
		fail = true;
	// Called even when failure is already decided, so a filter sees every check that gets here.
	if (inject_filter && inject_filter(gfp, order, inject_filter_arg))
		fail = true;
	if (fail)
		inject_failed++;
	// The countdown may just have reached 0, and with nothing else set the flag must drop.
	inject_rearm();
	return fail;
}
