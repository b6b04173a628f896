/*
 * Helpers shared by the flattened-tree and live-tree code. Property texts
 * come from the blob and need not be terminated: every comparison stays
 * within the value's length.
 */
#pragma once

#include <zelvo/string.h>

static inline int of_ascii_lower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

/* A property text equals text when it ends (or the value ends) right after the same bytes. */
static inline bool of_text_eq(const char *s, int len, const char *text)
{
	size_t n = strlen(text);
	return len > 0 && strnlen(s, (size_t)len) == n && memcmp(s, text, n) == 0;
}

/* The same, ignoring ASCII case. */
static inline bool of_text_caseeq(const char *s, int len, const char *text)
{
	size_t n = strlen(text);
	if (len <= 0 || strnlen(s, (size_t)len) != n)
		return false;
	for (size_t i = 0; i < n; i++)
		if (of_ascii_lower(s[i]) != of_ascii_lower(text[i]))
			return false;
	return true;
}
