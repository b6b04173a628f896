/*
 * Keys of the simple key format: 8 bytes, the inode number then a word
 * whose top three bits are the key type and whose low 29 bits are a name
 * hash or a block number. Both words are little-endian on flash, so keys
 * compare as (inode number, second word) unsigned.
 */
#pragma once

#include "ubifs.h"

/*
 * R5 name hash. The bytes are taken as signed values on every build (the
 * build's chars are unsigned), so names with bytes of 0x80 and above hash
 * as the format wants them to.
 */
static inline u32 key_r5_hash(const char *s, int len)
{
	u32 a = 0;
	const signed char *str = (const signed char *)s;

	while (len--) {
		s32 b = *str++;
		a += (u32)(b << 4) + (u32)(b >> 4);
		a *= 11;
	}
	a &= UBIFS_S_KEY_HASH_MASK;
	/* 0, 1 and 2 name the lowest entry keys of a directory. */
	if (a <= 2)
		a += 3;
	return a;
}

/*
 * Test hash: the first four bytes of the name, the first byte highest, as
 * they lie in memory on this big-endian processor (spelled out so that the
 * host build gives the same value).
 */
static inline u32 key_test_hash(const char *str, int len)
{
	u32 a = 0;
	const u8 *p = (const u8 *)str;
	int n = len < 4 ? len : 4;

	for (int i = 0; i < n; i++)
		a |= (u32)p[i] << (24 - 8 * i);
	a &= UBIFS_S_KEY_HASH_MASK;
	if (a <= 2)
		a += 3;
	return a;
}

static inline void ino_key_init(const struct ubifs_info *, union ubifs_key *key, unsigned long inum)
{
	key->words[0] = (u32)inum;
	key->words[1] = (u32)UBIFS_INO_KEY << UBIFS_S_KEY_BLOCK_BITS;
}

static inline void data_key_init(const struct ubifs_info *, union ubifs_key *key, unsigned long inum, unsigned int block)
{
	key->words[0] = (u32)inum;
	key->words[1] = (block & UBIFS_S_KEY_BLOCK_MASK) | ((u32)UBIFS_DATA_KEY << UBIFS_S_KEY_BLOCK_BITS);
}

static inline void dent_key_init_hash(const struct ubifs_info *, union ubifs_key *key, unsigned long inum, u32 hash)
{
	key->words[0] = (u32)inum;
	key->words[1] = (hash & UBIFS_S_KEY_HASH_MASK) | ((u32)UBIFS_DENT_KEY << UBIFS_S_KEY_HASH_BITS);
}

static inline void xent_key_init_hash(const struct ubifs_info *, union ubifs_key *key, unsigned long inum, u32 hash)
{
	key->words[0] = (u32)inum;
	key->words[1] = (hash & UBIFS_S_KEY_HASH_MASK) | ((u32)UBIFS_XENT_KEY << UBIFS_S_KEY_HASH_BITS);
}

static inline void dent_key_init(const struct ubifs_info *c, union ubifs_key *key, unsigned long inum, const char *name,
				 int len)
{
	dent_key_init_hash(c, key, inum, c->key_hash(name, len));
}

/* The invalid key of nodes that have none. */
static inline void invalid_key_init(const struct ubifs_info *, union ubifs_key *key)
{
	key->words[0] = 0xDEADBEAF;
	key->words[1] = UBIFS_INVALID_KEY;
}

static inline unsigned long key_inum(const struct ubifs_info *, const union ubifs_key *key) { return key->words[0]; }
static inline int key_type(const struct ubifs_info *, const union ubifs_key *key)
{
	return (int)(key->words[1] >> UBIFS_S_KEY_BLOCK_BITS);
}
static inline u32 key_hash(const struct ubifs_info *, const union ubifs_key *key)
{
	return key->words[1] & UBIFS_S_KEY_HASH_MASK;
}
static inline unsigned int key_block(const struct ubifs_info *, const union ubifs_key *key)
{
	return key->words[1] & UBIFS_S_KEY_BLOCK_MASK;
}

/* Keys as nodes and branches store them. */
static inline void key_read(const struct ubifs_info *, const void *from, union ubifs_key *to)
{
	const __le32 *f = (const __le32 *)from;

	to->words[0] = le32_to_cpu(f[0]);
	to->words[1] = le32_to_cpu(f[1]);
}

static inline void key_write(const struct ubifs_info *, const union ubifs_key *from, void *to)
{
	__le32 *t = (__le32 *)to;

	t[0] = cpu_to_le32(from->words[0]);
	t[1] = cpu_to_le32(from->words[1]);
	memset(t + 2, 0, UBIFS_MAX_KEY_LEN - UBIFS_SK_LEN);
}

static inline void key_write_idx(const struct ubifs_info *, const union ubifs_key *from, void *to)
{
	__le32 *t = (__le32 *)to;

	t[0] = cpu_to_le32(from->words[0]);
	t[1] = cpu_to_le32(from->words[1]);
}

static inline int keys_cmp(const struct ubifs_info *, const union ubifs_key *a, const union ubifs_key *b)
{
	if (a->words[0] != b->words[0])
		return a->words[0] < b->words[0] ? -1 : 1;
	if (a->words[1] != b->words[1])
		return a->words[1] < b->words[1] ? -1 : 1;
	return 0;
}

/* Where every keyed node keeps its key. */
#define UBIFS_KEY_OFFSET offsetof(struct ubifs_ino_node, key)

/* Entry keys are name hashes, so different nodes may share one. */
static inline bool is_hash_key(const struct ubifs_info *c, const union ubifs_key *key)
{
	int type = key_type(c, key);

	return type == UBIFS_DENT_KEY || type == UBIFS_XENT_KEY;
}

/* The lowest directory-entry key of an inode. */
static inline void lowest_dent_key(const struct ubifs_info *c, union ubifs_key *key, unsigned long inum)
{
	dent_key_init_hash(c, key, inum, 0);
}

/* The highest data key of an inode. */
static inline void highest_data_key(const struct ubifs_info *c, union ubifs_key *key, unsigned long inum)
{
	data_key_init(c, key, inum, UBIFS_S_KEY_BLOCK_MASK);
}

static inline void key_copy(const struct ubifs_info *, const union ubifs_key *from, union ubifs_key *to)
{
	to->whole = from->whole;
}
