// Server-side-copy registration: a network file-system client that can
// copy between servers registers its operations here for a file server in
// the same kernel to find. The slots are set at the client's load and
// cleared at its unload, so they need no lock.
#include <zelvo/nfs_ssc.h>

struct nfs_ssc_client_ops_tbl nfs_ssc_client_tbl;

void nfs42_ssc_register(const struct nfs4_ssc_client_ops *ops) { nfs_ssc_client_tbl.ssc_nfs4_ops = ops; }

void nfs42_ssc_unregister(const struct nfs4_ssc_client_ops *ops)
{
	if (nfs_ssc_client_tbl.ssc_nfs4_ops == ops)
		nfs_ssc_client_tbl.ssc_nfs4_ops = nullptr;
}

void nfs_ssc_register(const struct nfs_ssc_client_ops *ops) { nfs_ssc_client_tbl.ssc_nfs_ops = ops; }

void nfs_ssc_unregister(const struct nfs_ssc_client_ops *ops)
{
	if (nfs_ssc_client_tbl.ssc_nfs_ops == ops)
		nfs_ssc_client_tbl.ssc_nfs_ops = nullptr;
}
