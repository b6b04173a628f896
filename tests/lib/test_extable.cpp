#include <algorithm>
#include <random>

#include "ktest.h"
#include <zelvo/extable.h>

namespace {
// Stand-ins for code addresses: slots of an array the entries point into.
char code[4096];
} // namespace

// Entries point at code relative to themselves; after sorting, each still
// resolves to the same instruction and fix-up, in instruction order.
TEST(extable, sort_keeps_absolute_addresses_and_search_finds)
{
	std::mt19937 gen(4);
	const int n = 300;
	std::vector<std::pair<unsigned long, unsigned long>> want;
	std::vector<exception_table_entry> t(n);
	std::vector<int> order(n);
	for (int i = 0; i < n; i++)
		order[i] = i;
	std::shuffle(order.begin(), order.end(), gen);
	for (int i = 0; i < n; i++) {
		unsigned long insn = (unsigned long)&code[order[i] * 8];
		unsigned long fix = (unsigned long)&code[(order[i] * 8 + 4) % 4096] + 2048;
		t[i].insn = (int)(insn - (unsigned long)&t[i].insn);
		t[i].fixup = (int)(fix - (unsigned long)&t[i].fixup);
		want.push_back({ insn, fix });
	}
	sort_extable(t.data(), t.data() + n);
	std::sort(want.begin(), want.end());
	for (int i = 0; i < n; i++) {
		ASSERT_EQ(ex_to_insn(&t[i]), want[i].first) << i;
		ASSERT_EQ(ex_to_fixup(&t[i]), want[i].second) << i;
	}
	for (int i = 0; i < n; i++) {
		const exception_table_entry *e = search_extable(t.data(), n, want[i].first);
		ASSERT_EQ(e, &t[i]);
	}
	EXPECT_EQ(search_extable(t.data(), n, (unsigned long)&code[3]), nullptr);
	EXPECT_EQ(search_extable(t.data(), n, (unsigned long)&code[4000]), nullptr);
	EXPECT_EQ(search_extable(t.data(), 0, want[0].first), nullptr);
}

#include <zelvo/module.h>

// Start-up entries are dropped from both ends of a module's table; those in
// between are left alone.
TEST(extable, module_trim_init)
{
	static char init_text[64], core_text[64];
	exception_table_entry t[6];
	char *targets[6] = { &init_text[0], &init_text[8], &core_text[0], &init_text[16], &core_text[8],
			     &init_text[24] };
	for (int i = 0; i < 6; i++) {
		t[i].insn = (int)((unsigned long)targets[i] - (unsigned long)&t[i].insn);
		t[i].fixup = 0;
	}
	struct module m = {};
	m.mem[MOD_INIT_TEXT].base = init_text;
	m.mem[MOD_INIT_TEXT].size = sizeof(init_text);
	m.extable = t;
	m.num_exentries = 6;
	module_extable_trim_init(&m);
	EXPECT_EQ(m.extable, &t[2]);
	EXPECT_EQ(m.num_exentries, 3u);

	// A table of start-up entries only ends empty.
	m.extable = t;
	m.num_exentries = 2;
	module_extable_trim_init(&m);
	EXPECT_EQ(m.num_exentries, 0u);
}
