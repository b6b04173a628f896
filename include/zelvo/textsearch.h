/*
 * Text search framework (lib/textsearch.cpp): a registry of pattern-search
 * algorithms, provided by modules, behind one interface. The framework
 * never searches itself.
 */
#pragma once

#include <zelvo/types.h>

struct module;
struct textsearch_config;

/* Search flags: bit 0 asks for the algorithm's module to be loaded; the rest go to the algorithm. */
#define TEXTSEARCH_AUTOLOAD 1

/* Per-search state, owned by the caller; the block source keeps its cursor in cb. */
struct textsearch_state {
	unsigned int offset;
	char cb[40];
};

struct textsearch_ops {
	const char *name;
	struct textsearch_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	unsigned int (*find)(struct textsearch_config *conf, struct textsearch_state *state);
	void (*destroy)(struct textsearch_config *conf);
	void *(*pattern_bytes)(struct textsearch_config *conf);
	unsigned int (*pattern_length)(struct textsearch_config *conf);
	struct module *owner;
	struct list_head list;
};

/* A prepared search, allocated by the algorithm's init; the private data follows it. */
struct textsearch_config {
	struct textsearch_ops *ops;
	int flags;
	/* The length of the next block (its data in *dst), 0 at the end of the data. */
	unsigned int (*next_block)(unsigned int consumed, const u8 **dst,
				   struct textsearch_config *conf, struct textsearch_state *state);
	void (*finish)(struct textsearch_config *conf, struct textsearch_state *state);
};

int textsearch_register(struct textsearch_ops *ops);
int textsearch_unregister(struct textsearch_ops *ops);
struct textsearch_config *textsearch_prepare(const char *algo, const void *pattern,
					     unsigned int len, gfp_t gfp, int flags);
unsigned int textsearch_find_continuous(struct textsearch_config *conf,
					struct textsearch_state *state, const void *data,
					unsigned int len);
void textsearch_destroy(struct textsearch_config *conf);
