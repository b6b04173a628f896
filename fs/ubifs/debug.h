/*
 * Dumps, debugfs switches and power-cut emulation of the flash file
 * system (fs/ubifs/debug.cpp).
 */
#pragma once

#include <zelvo/prandom.h>

#include <zelvo/types.h>

struct dentry;
struct ubifs_info;
struct znode;

/* Room for one key's text. */
#define DBG_KEY_BUF_LEN 48

/* The switches of one mount; the global set ubifs_dbg has the same. */
struct ubifs_debug_info {
	unsigned int chk_gen : 1;
	unsigned int chk_index : 1;
	unsigned int chk_orph : 1;
	unsigned int chk_lprops : 1;
	unsigned int chk_fs : 1;
	unsigned int tst_rcvry : 1;

	/* Power-cut emulation. */
	unsigned int pc_happened : 1;
	int pc_delay;
	unsigned long pc_timeout;
	unsigned int pc_cnt;
	unsigned int pc_cnt_max;

	int new_ihead_lnum;
	int new_ihead_offs;
	/* The index root of the last commit, for the old-index check. */
	int old_zroot_lnum;
	int old_zroot_offs;
	int old_zroot_len;
	int old_zroot_level;
	unsigned long long old_zroot_sqnum;
	/* What the LPT commit wrote, counted by the size check (the layout's, then the write's). */
	long long chk_lpt_sz;
	long long chk_lpt_sz2;
	long long chk_lpt_wastage;
	int chk_lpt_lebs;
	int new_nhead_offs;
	/* Draws of the index check, which now and then forces the in-the-gaps layout. */
	struct rnd_state chk_index_rnd;

	char dfs_dir_name[10];
	struct dentry *dfs_dir;
	struct dentry *dfs_dump_lprops;
	struct dentry *dfs_dump_budg;
	struct dentry *dfs_dump_tnc;
	struct dentry *dfs_chk_gen;
	struct dentry *dfs_chk_index;
	struct dentry *dfs_chk_orph;
	struct dentry *dfs_chk_lprops;
	struct dentry *dfs_chk_fs;
	struct dentry *dfs_tst_rcvry;
	struct dentry *dfs_ro_error;
};

struct ubifs_global_debug_info {
	unsigned int chk_gen : 1;
	unsigned int chk_index : 1;
	unsigned int chk_orph : 1;
	unsigned int chk_lprops : 1;
	unsigned int chk_fs : 1;
	unsigned int tst_rcvry : 1;
};

extern struct ubifs_global_debug_info ubifs_dbg;

const char *dbg_ntype(int type);
const char *dbg_cstate(int cmt_state);
const char *dbg_jhead(int jhead);
union ubifs_key;
const char *dbg_snprintf_key(const struct ubifs_info *c, const union ubifs_key *key, char *buffer, int len);
void ubifs_dump_node(const struct ubifs_info *c, const void *node, int node_len);
void dbg_print_leb(const struct ubifs_info *c, int lnum);
void dbg_print_tnc(struct ubifs_info *c);
void ubifs_dump_lprops(struct ubifs_info *c);
struct ubifs_lp_stats;
struct ubifs_lprops;
struct ubifs_pnode;
struct ubifs_nnode;
struct ubifs_lpt_heap;
void ubifs_dump_lstats(const struct ubifs_lp_stats *lst);
void ubifs_dump_lprop(const struct ubifs_info *c, const struct ubifs_lprops *lp);
void ubifs_dump_lpt_info(struct ubifs_info *c);
void ubifs_dump_pnode(struct ubifs_info *c, const struct ubifs_pnode *pnode, const struct ubifs_nnode *parent,
		      int iip);
void ubifs_dump_heap(struct ubifs_info *c, const struct ubifs_lpt_heap *heap, int cat);
void ubifs_dump_lpt_lebs(const struct ubifs_info *c);
void ubifs_dump_budg(struct ubifs_info *c, const struct ubifs_budg_info *bi);

int ubifs_debugging_init(struct ubifs_info *c);
void ubifs_debugging_exit(struct ubifs_info *c);
void ubifs_debugfs_init(void);
void ubifs_debugfs_exit(void);
void ubifs_debugfs_init_fs(struct ubifs_info *c);
void ubifs_debugfs_exit_fs(struct ubifs_info *c);

bool dbg_is_chk_gen(const struct ubifs_info *c);
bool dbg_is_chk_index(const struct ubifs_info *c);
bool dbg_is_chk_orph(const struct ubifs_info *c);
bool dbg_is_chk_lprops(const struct ubifs_info *c);
bool dbg_is_chk_fs(const struct ubifs_info *c);
bool dbg_is_tst_rcvry(const struct ubifs_info *c);
bool dbg_is_power_cut(const struct ubifs_info *c);

int dbg_leb_write(struct ubifs_info *c, int lnum, const void *buf, int offs, int len);
int dbg_leb_change(struct ubifs_info *c, int lnum, const void *buf, int len);
int dbg_leb_unmap(struct ubifs_info *c, int lnum);
int dbg_leb_map(struct ubifs_info *c, int lnum);

/* Index dumps, the whole-index walk and the index checks. */
struct inode;
struct list_head;
struct zbranch;
typedef int (*dbg_leaf_callback)(struct ubifs_info *c, struct zbranch *zbr, void *priv);
typedef int (*dbg_znode_callback)(struct ubifs_info *c, struct znode *znode, void *priv);
void dbg_print_znode(const struct ubifs_info *c, const struct znode *znode);
void dbg_print_inode(struct ubifs_info *c, const struct inode *inode);
int dbg_index_walk(struct ubifs_info *c, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void *priv);
int dbg_verify_tnc(struct ubifs_info *c, int extra);
int dbg_old_index_check_init(struct ubifs_info *c, struct zbranch *zroot);
int dbg_verify_collision_order(struct ubifs_info *c, struct zbranch *zbr1, struct zbranch *zbr2);
int dbg_verify_index_size(struct ubifs_info *c, long long size);
int dbg_check_data_beyond_size(struct ubifs_info *c, struct inode *inode, loff_t size);
int dbg_verify_directory(struct ubifs_info *c, const struct inode *dir);
int dbg_verify_filesystem(struct ubifs_info *c);
int dbg_verify_data_order(struct ubifs_info *c, struct list_head *head);
int dbg_verify_entry_order(struct ubifs_info *c, struct list_head *head);

/* Space consistency checks: LEB properties, their categories, the LPT area and synced sizes. */
struct ubifs_cnode;
int dbg_check_heap(struct ubifs_info *c, struct ubifs_lpt_heap *heap, int cat, int add_pos);
int dbg_check_cats(struct ubifs_info *c);
int dbg_check_lprops(struct ubifs_info *c);
int dbg_check_lpt_nodes(struct ubifs_info *c, struct ubifs_cnode *cnode, int row, int col);
int dbg_chk_lpt_free_spc(struct ubifs_info *c);
int dbg_check_ltab(struct ubifs_info *c);
int dbg_chk_lpt_sz(struct ubifs_info *c, int action, int len);
int dbg_check_synced_i_size(const struct ubifs_info *c, struct inode *inode);
/* The free space before a remount, and its comparison after it (-EINVAL when it changed). */
void dbg_save_space_info(struct ubifs_info *c);
int dbg_check_space_info(struct ubifs_info *c);
int dbg_check_old_index(struct ubifs_info *c, struct zbranch *zroot);
