// Server-side-copy registration: each slot holds what was registered and
// is cleared only by the one that registered it.
#include "ktest.h"
#include <zelvo/nfs_ssc.h>

// Fills the two independent slots of nfs_ssc_client_tbl, tries to clear them with pointers that
// were not registered and then with the right ones, which shows that unregistering compares before
// it clears.
TEST(nfs_ssc, slots_are_cleared_only_by_their_owner)
{
	// Only distinct non-null addresses are needed here: the test compares these pointers and does
	// not follow them.
	auto *v42 = (const struct nfs4_ssc_client_ops *)0x1000;
	auto *other42 = (const struct nfs4_ssc_client_ops *)0x2000;
	auto *any = (const struct nfs_ssc_client_ops *)0x3000;
	auto *other = (const struct nfs_ssc_client_ops *)0x4000;

	EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, nullptr);
	EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, nullptr);
	nfs42_ssc_register(v42);
	nfs_ssc_register(any);
	EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, v42);
	EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, any);

	nfs42_ssc_unregister(other42);
	nfs_ssc_unregister(other);
	EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, v42) << "another client's unregistration leaves the slot";
	EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, any);
	nfs42_ssc_unregister(v42);
	nfs_ssc_unregister(any);
	EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, nullptr);
	EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, nullptr);
}
