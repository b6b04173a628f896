/*
 * Option-pattern matching for mount options and similar option strings
 * (lib/parser.cpp). A table of patterns in priority order, ended by an
 * entry with a null pattern whose token is the no-match result.
 */
#pragma once

#include <zelvo/types.h>

/* A slice of the caller's string: [from, to), not terminated. */
struct substring {
	char *from;
	char *to;
};
typedef struct substring substring_t;

struct match_table_entry {
	int token;
	const char *pattern;
};
typedef struct match_table_entry match_table_t[];

/* A pattern fills at most this many argument slices. */
#define MAX_OPT_ARGS 3

int match_token(char *s, const match_table_t table, substring_t args[]);
int match_int(substring_t *s, int *result);
int match_uint(substring_t *s, unsigned int *result);
int match_u64(substring_t *s, u64 *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);
