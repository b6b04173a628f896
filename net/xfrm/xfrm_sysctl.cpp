// The IPsec settings under /proc/sys/net/core, one private copy per
// namespace. A namespace owned by another user namespace shows none of
// them: they steer traffic of the whole namespace.
#include <net/xfrm.h>
#include <net/net_sysctl.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/user_namespace.h>

// Gives each network namespace its own heap copy of this template, with data pointers aimed at
// that namespace's settings. Init sets the defaults, fills in the copy and registers it. The
// header stored at the end is how fini finds the copy again to free it.
static const struct ctl_table xfrm_table[] = {
	{"xfrm_aevent_etime", nullptr, sizeof(u32), 0644, 0, proc_douintvec, nullptr, nullptr, nullptr},
	{"xfrm_aevent_rseqth", nullptr, sizeof(u32), 0644, 0, proc_douintvec, nullptr, nullptr, nullptr},
	{"xfrm_larval_drop", nullptr, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
	{"xfrm_acq_expires", nullptr, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};

int xfrm_sysctl_init(struct net_namespace *net)
{
	struct netns_xfrm_settings *s = &net->xfrm.settings;
	struct ctl_table *table;
	size_t entries = ARRAY_SIZE(xfrm_table) - 1;

	s->aevent_etime = 10;
	s->aevent_rseqth = 2;
	s->larval_drop = 1;
	s->acq_expires = 30;

	table = (struct ctl_table *)kmemdup(xfrm_table, sizeof(xfrm_table), GFP_KERNEL);
	if (!table)
		return -ENOMEM;
	// The indices follow the row order of xfrm_table, so moving a row there means changing these
	// too.
	table[0].data = &s->aevent_etime;
	table[1].data = &s->aevent_rseqth;
	table[2].data = &s->larval_drop;
	table[3].data = &s->acq_expires;

	// Even with no entries the table is registered, so fini has a header to free it through.
	if (net->owner_user_ns != &init_user_ns) {
		table[0].procname = nullptr;
		entries = 0;
	}
	s->header = register_net_sysctl_sz(net, "net/core", table, entries);
	if (!s->header) {
		kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void xfrm_sysctl_fini(struct net_namespace *net)
{
	struct ctl_table_header *h = net->xfrm.settings.header;
	const struct ctl_table *table;

	if (!h)
		return;
	// Fetched first because unregistering may release the header.
	table = h->ctl_table_arg;
	unregister_net_sysctl_table(h);
	net->xfrm.settings.header = nullptr;
	kfree(table);
}
