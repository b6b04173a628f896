/*
 * Directory notification (fcntl F_NOTIFY): the owner of a directory's
 * descriptor is signalled when entries of the directory change.
 */
#pragma once

#include <zelvo/types.h>

struct file;

#define DN_ACCESS 0x00000001
#define DN_MODIFY 0x00000002
#define DN_CREATE 0x00000004
#define DN_DELETE 0x00000008
#define DN_RENAME 0x00000010
#define DN_ATTRIB 0x00000020
#define DN_MULTISHOT 0x80000000

/* "dir-notify-enable": 0 refuses every request. */
extern int dir_notify_enable;

int fcntl_dirnotify(int fd, struct file *filp, unsigned int arg);
/* Drops the watch of this (descriptor table, file) pair; every close calls it. */
void dnotify_flush(struct file *filp, void *id);
int dnotify_init(void);
