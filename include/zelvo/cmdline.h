/*
 * Small parsers for boot-command-line values and option strings
 * (lib/cmdline.cpp), and argument vectors (lib/argv_split.cpp). All are
 * lenient: malformed numbers read as 0 or end a list.
 */
#pragma once

#include <zelvo/types.h>

/* 0: no number; 1: the last number; 2: a number and a comma; 3: a range follows. */
int get_option(char **str, int *pint);
/* ints[0] = count, ints[1..] the numbers with ranges expanded; nints 0 only counts. */
char *get_options(const char *str, int nints, int *ints);
/* A size with an optional binary suffix K, M, G, T, P or E. */
unsigned long long memparse(const char *ptr, char **retptr);
/* Splits off one param[=value] token, honouring double quotes; returns the rest. */
char *next_arg(char *args, char **param, char **val);
bool option_list_contains(const char *str, const char *option);

/* A NULL-terminated vector of the words of str, in one allocation; argv_free releases it. */
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
