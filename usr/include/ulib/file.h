/*
 * Whole-file helpers for test programs that drive control files (cgroup,
 * sysfs, proc): write a text in one call, read back the first line.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Writes text to the file in one write: the byte count, or the error of the open or write. */
long file_put(const char *path, const char *text);
/* The file's first line without its newline, or "?" when it cannot be read; the buffer is reused. */
const char *file_first_line(const char *path);

#ifdef __cplusplus
}
#endif
