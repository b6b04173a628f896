/*
 * Sysfs (fs/sysfs/): the attribute record every subsystem's attribute
 * starts with, and the text contract of show methods, which write into the
 * one-page buffer they are given.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>

/* Requests a preallocated buffer for the file. */
#define SYSFS_MODE_PREALLOC 0x1000

struct attribute {
	const char *name;
	umode_t mode;
};

/* Characters written into a show buffer (at most 4095), or 0 for a buffer that is not one. */
int sysfs_emit(char *buf, const char *fmt, ...) __printf(2, 3);
/* The same at offset at of the buffer; callers add the results up. */
int sysfs_emit_at(char *buf, int at, const char *fmt, ...) __printf(3, 4);

/* Start-up of sysfs, called by the mount-tree set-up: 0 or an error, which is only reported. */
int sysfs_start(void);
