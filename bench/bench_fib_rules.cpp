/*
 * The policy-rule lookup walk (fib_rules_lookup) over lists of 3 and 64
 * rules of the test-only rule family, where only the last rule's table
 * answers, so that every lookup visits every rule: the common selectors,
 * the family's match and its action per rule. Nanoseconds per lookup;
 * there is no independent library that does the same job.
 */
#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "bench_memory.h"
#include "support/rule_fixture.h"
#include <net/fib_rules.h>
#include <net/net_namespace.h>
#include <zelvo/err.h>

static struct net_namespace bench_net;

static struct fib_rules_ops *rules_of(int n)
{
	static bool booted;
	if (!booted) {
		booted = true;
		bench_boot_memory(64UL << 20);
		INIT_LIST_HEAD(&bench_net.rule_families);
		for (auto &t : rule_fixture_tables)
			t = {};
		rule_fixture_tables[0] = {10, 24};
	}
	struct fib_rules_ops tmpl = rule_fixture_ops_template;
	tmpl.family = n;
	struct fib_rules_ops *ops = fib_rules_register(&tmpl, &bench_net);
	if (IS_ERR(ops))
		abort();
	// Tables 100 and up answer nothing: the walk goes on to the last rule.
	for (int i = 0; i < n; i++)
		if (fib_default_rule_add(ops, (u32)i, i == n - 1 ? 10u : 100u + (u32)i, 0))
			abort();
	return ops;
}

static void BM_fib_rules_lookup(benchmark::State &state)
{
	static struct fib_rules_ops *ops[65];
	int n = (int)state.range(0);
	if (!ops[n])
		ops[n] = rules_of(n);
	struct rule_fixture_flow fl = {};
	fl.daddr = 0x0100000a;
	for (auto _ : state) {
		u32 table = 0;
		if (rule_fixture_lookup(ops[n], &fl, &table) || table != 10)
			state.SkipWithError("wrong table");
		benchmark::DoNotOptimize(table);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_fib_rules_lookup)->Arg(3)->Arg(64);

int main(int argc, char **argv) { return bench_main(argc, argv); }
