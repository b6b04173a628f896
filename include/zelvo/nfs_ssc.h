/*
 * Server-side-copy client registration (fs/nfs_ssc.cpp): two slots, the
 * version-4.2 client's copy operations and the version-agnostic client's.
 * The tables belong to the registering client and are opaque here.
 */
#pragma once

struct nfs4_ssc_client_ops;
struct nfs_ssc_client_ops;

struct nfs_ssc_client_ops_tbl {
	const struct nfs4_ssc_client_ops *ssc_nfs4_ops;
	const struct nfs_ssc_client_ops *ssc_nfs_ops;
};

extern struct nfs_ssc_client_ops_tbl nfs_ssc_client_tbl;

void nfs42_ssc_register(const struct nfs4_ssc_client_ops *ops);
void nfs42_ssc_unregister(const struct nfs4_ssc_client_ops *ops);
void nfs_ssc_register(const struct nfs_ssc_client_ops *ops);
void nfs_ssc_unregister(const struct nfs_ssc_client_ops *ops);
