// The e500 watchdog model: see booke_wdt.h.
#include "sim/booke_wdt.h"

#include <zelvo/timekeeping.h>
#include <arch/reg.h>
#include <arch/timex.h>

namespace {

// The register hooks get no context argument, so they find the model through this pointer, which
// allows one live model at a time.
booke_wdt_model *model;

constexpr unsigned long STATUS_ENW = 0x80000000UL;
constexpr unsigned long STATUS_WIS = 0x40000000UL;
constexpr unsigned long CONTROL_WIE = 0x08000000UL;
constexpr unsigned long CONTROL_WRC = 0x30000000UL;

unsigned long status_read(unsigned int)
{
	model->update();
	return model->tsr;
}

void status_write(unsigned int, unsigned long value)
{
	// Pending expiries run first, so this write also clears a bit they have just set. With
	// 0xc0000000 held, writing 0x40000000 leaves 0x80000000.
	model->update();
	if (value & (STATUS_ENW | STATUS_WIS))
		model->status_clears++;
	model->tsr &= ~value;
}

unsigned long control_read(unsigned int)
{
	model->update();
	return model->tcr;
}

void control_write(unsigned int, unsigned long value)
{
	// Expiries up to now count with the period that was set.
	model->update();
	model->tcr = value;
}

} // namespace

booke_wdt_model::booke_wdt_model(unsigned long hz) : tb_hz(hz), saved_tb_freq(ppc_tb_freq)
{
	model = this;
	ppc_tb_freq = hz;
	tb_seen = tb_at(sched_clock());
	host_spr_read_hook[SPRN_TSR] = status_read;
	host_spr_write_hook[SPRN_TSR] = status_write;
	host_spr_read_hook[SPRN_TCR] = control_read;
	host_spr_write_hook[SPRN_TCR] = control_write;
}

booke_wdt_model::~booke_wdt_model()
{
	host_spr_read_hook[SPRN_TSR] = nullptr;
	host_spr_write_hook[SPRN_TSR] = nullptr;
	host_spr_read_hook[SPRN_TCR] = nullptr;
	host_spr_write_hook[SPRN_TCR] = nullptr;
	host_sprs[SPRN_TSR] = 0;
	host_sprs[SPRN_TCR] = 0;
	ppc_tb_freq = saved_tb_freq;
	model = nullptr;
}

u64 booke_wdt_model::tb_at(u64 ns) const
{
	// Whole seconds and the remainder are scaled separately, since ns * tb_hz would overflow 64
	// bits after about 46 seconds at 400 MHz.
	return ns / 1000000000ULL * tb_hz + ns % 1000000000ULL * tb_hz / 1000000000ULL;
}

// Control 0x80120000 gives 2 from the top field and 36 from the lower one, so the period is 38.
unsigned int booke_wdt_model::period() const { return (unsigned int)(((tcr >> 30) & 3) | ((tcr >> 15) & 0x3c)); }

void booke_wdt_model::update()
{
	u64 now = tb_at(sched_clock());
	unsigned int p = period();

	// Time spent with period 0 still moves tb_seen on, so a period set later does not replay it.
	if (p == 0 || now <= tb_seen) {
		tb_seen = now > tb_seen ? now : tb_seen;
		return;
	}
	u64 interval = p == 1 ? 1ULL << 63 : 1ULL << (64 - p);
	// The watched bit rises halfway through each interval. With p = 62 the interval is 4 and
	// expiries fall at 2, 6 and 10; tb_seen = 6 gives k = 2, so the next is 10 and 6 is not run
	// twice.
	u64 offset = interval / 2;
	// The first expiry after what was seen, then each one up to now.
	u64 k = tb_seen >= offset ? (tb_seen - offset) / interval + 1 : 0;
	for (u64 at = offset + k * interval; at <= now && at >= offset; at += interval) {
		if (!(tsr & STATUS_ENW)) {
			tsr |= STATUS_ENW;
		} else if (!(tsr & STATUS_WIS)) {
			tsr |= STATUS_WIS;
			if (tcr & CONTROL_WIE)
				interrupts++;
		} else if (tcr & CONTROL_WRC) {
			// The chip resets: both registers return to 0.
			u64 secs = at / tb_hz, rest = at % tb_hz;
			resets_ns.push_back(secs * 1000000000ULL + rest * 1000000000ULL / tb_hz);
			tsr = 0;
			tcr = 0;
			break;
		}
	}
	tb_seen = now;
}
