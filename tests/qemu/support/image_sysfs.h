/* What the test images on the sysfs image share (support/image_sysfs.cpp). */
#pragma once

#include <zelvo/types.h>

/* A file read whole by its path, NUL-ended, its trailing newlines dropped: its length or a negative error. */
ssize_t image_sysfs_read(const char *path, char *text, size_t size);
