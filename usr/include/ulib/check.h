/*
 * Checks for test programs: a value that is not the one wanted prints
 * "<program>: <what> gave <got>, not <want>" and is counted, so a program
 * reports every mismatch of a run and still ends with one verdict.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Mismatches so far (a program may also count its own). */
extern int check_failed;

void check(const char *what, long got, long want);
/* The same for texts: "<program>: <what> gave \"<got>\", not \"<want>\"". */
void check_text(const char *what, const char *got, const char *want);

#ifdef __cplusplus
}
#endif
