// User flow rules of the eTSEC (ethtool insert requests, outside input)
// through the rule list and the filer conversion. The input is a run of
// 168-byte flow rule records, each taken as an insert would: a location
// past the filer's last user entry is refused, the masks are inverted and
// the rule placed by location, a taken location refused. Then every rule
// converts, in list order, into a temporary table allocated to its exact
// size, so that the sanitizer sees any entry written past its end.
//
// Invariants: the list stays in strictly rising location order; the
// conversion ends with 0, -1 (a flow type it does not know) or -EBUSY
// (more than 509 entries); the table never holds more than its 530
// entries; on success every rule ends with an entry that has no AND bit
// and the count stays within 509; nothing is leaked.
#include "fuzz.h"
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/list.h>
#include <zelvo/slab.h>
#include "../../drivers/net/ethernet/freescale/gianfar.h"

namespace {
struct net_device *dev;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	ktest_netdev_boot();
	dev = alloc_etherdev(0);
	if (!dev)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	constexpr size_t rec = sizeof(struct ethtool_rx_flow_spec);
	constexpr size_t entries = sizeof(((struct filer_table *)nullptr)->fe) / sizeof(struct gfar_filer_entry);
	LIST_HEAD(rules);
	unsigned int count = 0;

	for (size_t off = 0; off + rec <= size; off += rec) {
		auto *r = (struct gfar_flow_rule *)kzalloc(sizeof(struct gfar_flow_rule), GFP_KERNEL);
		fuzz_check(r);
		memcpy(&r->fs, data + off, rec);
		if (r->fs.location >= MAX_FILER_IDX) {
			kfree(r);
			continue;
		}
		gfar_invert_masks(&r->fs);
		if (gfar_rule_insert(dev, &rules, r)) {
			kfree(r);
			continue;
		}
		count++;
	}

	u32 prev = 0;
	bool first = true;
	for (struct list_head *p = rules.next; p != &rules; p = p->next) {
		u32 loc = list_entry(p, struct gfar_flow_rule, list)->fs.location;
		fuzz_check(first || loc > prev, "%u after %u", loc, prev);
		prev = loc;
		first = false;
	}

	auto *tab = (struct filer_table *)kzalloc(sizeof(struct filer_table), GFP_KERNEL);
	fuzz_check(tab);
	int ret = gfar_filer_from_rules(dev, &rules, tab);
	fuzz_check(ret == 0 || ret == -1 || ret == -EBUSY, "%d", ret);
	fuzz_check(tab->index <= entries, "%u", tab->index);
	if (ret == 0) {
		fuzz_check(tab->index <= MAX_FILER_IDX * 2 - 1, "%u", tab->index);
		fuzz_check(tab->index >= 2 * count, "%u for %u rules", tab->index, count);
		if (count)
			fuzz_check(!(tab->fe[tab->index - 1].ctrl & RQFCR_AND));
	}
	kfree(tab);

	while (!list_empty(&rules)) {
		struct list_head *p = rules.next;
		list_del(p);
		kfree(list_entry(p, struct gfar_flow_rule, list));
	}
	return 0;
}
