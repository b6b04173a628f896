// MPTCP's event counters: one array per namespace, installed by its first
// connection socket, and their "MPTcpExt:" lines in /proc/net/netstat.
#include "protocol.h"

#include <zelvo/slab.h>
#include <zelvo/seq_file.h>
#include <zelvo/irqflags.h>
#include <zelvo/atomic.h>

namespace {

// Counts events in an array reached through an atomically published pointer and prints it as a
// line of names and a line of values. Before mptcp_counters_alloc has installed the array,
// additions are dropped and reads give 0. The acquire load pairs with the release in the exchange,
// so whoever sees the pointer also sees the zeroed memory.
struct mptcp_counter_name {
	const char *name;
	int entry;
};

const struct mptcp_counter_name mptcp_counter_list[] = {
#define MPTCP_COUNTER_ENTRY(n) {#n, MPTCP_CNT_##n},
	MPTCP_COUNTER_NAMES(MPTCP_COUNTER_ENTRY)
#undef MPTCP_COUNTER_ENTRY
	{nullptr, 0},
};
// The terminator is counted too, so the list holds MPTCP_CNT_MAX - 1 names; a list of another
// length stops the build.
static_assert(ARRAY_SIZE(mptcp_counter_list) == MPTCP_CNT_MAX);

unsigned long *mptcp_counters_of(const struct net_namespace *net)
{
	return __atomic_load_n(&net->ipv4.mib.mptcp_statistics, __ATOMIC_ACQUIRE);
}

} // namespace

// The loser of the race also returns true, since an array is then in place; false means only that
// memory ran out.
bool mptcp_counters_alloc(struct net_namespace *net)
{
	unsigned long *mib = (unsigned long *)kzalloc(MPTCP_CNT_MAX * sizeof(unsigned long), GFP_KERNEL);
	unsigned long *none = nullptr;

	if (!mib)
		return false;
	// Two first sockets may race here: one array wins, the other goes.
	if (!__atomic_compare_exchange_n(&net->ipv4.mib.mptcp_statistics, &none, mib, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		kfree(mib);
	return true;
}

void mptcp_count_add(const struct net_namespace *net, enum mptcp_counter c, long n)
{
	unsigned long *mib = mptcp_counters_of(net);
	unsigned long flags;

	if (!mib)
		return;
	local_irq_save(flags);
	// A negative n subtracts, by unsigned wraparound.
	mib[c] += (unsigned long)n;
	local_irq_restore(flags);
}

unsigned long mptcp_counter_read(const struct net_namespace *net, enum mptcp_counter c)
{
	unsigned long *mib = mptcp_counters_of(net);

	return mib ? READ_ONCE(mib[c]) : 0;
}

void mptcp_counters_show(struct seq_file *seq)
{
	const struct net_namespace *net = (const struct net_namespace *)seq->private_;
	const unsigned long *mib = mptcp_counters_of(net);

	seq_puts(seq, "MPTcpExt:");
	for (int i = 0; mptcp_counter_list[i].name; i++)
		seq_printf(seq, " %s", mptcp_counter_list[i].name);
	seq_puts(seq, "\nMPTcpExt:");
	// Walks the list in the same order as the names, because the two lines are matched by
	// position.
	for (int i = 0; mptcp_counter_list[i].name; i++)
		seq_printf(seq, " %lu", mib ? mib[mptcp_counter_list[i].entry] : 0UL);
	seq_putc(seq, '\n');
}
