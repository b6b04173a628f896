/*
 * Whole-file helpers for test programs that drive control files (cgroup,
 * sysfs, proc): write a text in one call, read back the first line or
 * the whole text, and take the fields of a listing's line one by one.
 */
#pragma once

#include <ulib/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes text to the file in one write: the byte count, or the error of the open or write. */
long file_put(const char *path, const char *text);
/* The file's first line without its newline, or "?" when it cannot be read; the buffer is reused. */
const char *file_first_line(const char *path);
/* The whole file (as much as fits before a NUL) in buf: its length, or the error of the open or a read. */
long file_read_text(const char *path, char *buf, size_t size);
/* The unsigned decimal number at *p (spaces skipped first); *p moves past it. */
unsigned long text_number(const char **p);
/* The word at *p (spaces skipped first, up to a space or newline) into out, cut to size - 1 characters; *p moves past it. */
void text_word(const char **p, char *out, size_t size);

#ifdef __cplusplus
}
#endif
