/*
 * The trigger fan-out (led_trigger_event) over 1, 8 and 64 LEDs with a
 * non-sleeping brightness operation, as network or disk activity calls it:
 * a walk of the trigger's LEDs under RCU and one brightness call each.
 * Nanoseconds per LED (the items processed); there is no independent
 * library that does the same job.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_report.h"
#include <zelvo/leds.h>
#include <zelvo/rculist.h>

static unsigned long bench_led_writes;

static void bench_led_set(struct led_classdev *cdev, u32 value) { bench_led_writes += value; }

static struct led_trigger *trigger_of(int n)
{
	auto *trig = new led_trigger{};
	trig->name = "bench";
	INIT_LIST_HEAD(&trig->leds);
	for (int i = 0; i < n; i++) {
		auto *led = new led_classdev{};
		led->set_brightness = bench_led_set;
		led->max_brightness = 255;
		led_init_core(led);
		list_add_tail_rcu(&led->trigger_link, &trig->leds);
		led->trigger = trig;
	}
	return trig;
}

static void BM_led_trigger_event(benchmark::State &state)
{
	static struct led_trigger *trigs[65];
	int n = (int)state.range(0);
	if (!trigs[n])
		trigs[n] = trigger_of(n);
	u32 level = 0;
	unsigned long before = bench_led_writes;
	for (auto _ : state) {
		level = (level + 1) & 0xff;
		led_trigger_event(trigs[n], level);
	}
	if (n && state.iterations() > 1 && bench_led_writes == before)
		state.SkipWithError("no LED was written");
	state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_led_trigger_event)->Arg(1)->Arg(8)->Arg(64);

int main(int argc, char **argv) { return bench_main(argc, argv); }
