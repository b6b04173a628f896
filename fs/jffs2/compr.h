/*
 * The compressor registry: data chunks are compressed by the first
 * registered compressor that shrinks them (priority order) and stored
 * data is decompressed by the compressor of its type.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

#include "records.h"

#define JFFS2_PRIORITY_RTIME 50
#define JFFS2_PRIORITY_LZMA 70

#define JFFS2_COMPR_MODE_NONE 0
#define JFFS2_COMPR_MODE_PRIORITY 1

struct jffs2_compressor {
	struct list_head list;
	int priority;
	const char *name;
	u8 compr;
	int (*compress)(unsigned char *data_in, unsigned char *cpage_out, u32 *srclen, u32 *destlen);
	int (*decompress)(unsigned char *cdata_in, unsigned char *data_out, u32 cdatalen, u32 datalen);
	int usecount;
	int disabled;
};

[[nodiscard]] int jffs2_register_compressor(struct jffs2_compressor *comp);
int jffs2_unregister_compressor(struct jffs2_compressor *comp);

[[nodiscard]] int jffs2_compressors_init(void);
void jffs2_compressors_exit(void);

u16 jffs2_compress(struct jffs2_sb_info *c, struct jffs2_inode_info *f, unsigned char *data_in,
		   unsigned char **cpage_out, u32 *datalen, u32 *cdatalen);
int jffs2_decompress(struct jffs2_sb_info *c, struct jffs2_inode_info *f, u16 comprtype, unsigned char *cdata_in,
		     unsigned char *data_out, u32 cdatalen, u32 datalen);
void jffs2_free_comprbuf(unsigned char *comprbuf, unsigned char *orig);

/* The two compressors' records, registered by jffs2_compressors_init. */
extern struct jffs2_compressor jffs2_rtime_compressor;
extern struct jffs2_compressor jffs2_lzma_compressor;

[[nodiscard]] int jffs2_rtime_init(void);
void jffs2_rtime_exit(void);
[[nodiscard]] int jffs2_lzma_init(void);
void jffs2_lzma_exit(void);
