/*
 * Firmware images for drivers (drivers/base/firmware_loader/): looked up
 * by name in the linked-in table, read from the firmware directories, or
 * handed over by a user-space agent through /sys/class/firmware.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>

struct device;
struct module;
struct firmware_buf;

/* A loaded image; the caller frees it with release_firmware. */
struct firmware {
	size_t size;
	const u8 *data;
	/* The shared loader record behind the image; null for a linked-in image. */
	struct firmware_buf *priv;
};

/* A linked-in image. */
struct builtin_fw {
	const char *name;
	const void *data;
	unsigned long size;
};

int request_firmware(const struct firmware **fw, const char *name, struct device *device);
/* As request_firmware, without the warning when the direct load fails. */
int firmware_request_nowarn(const struct firmware **fw, const char *name, struct device *device);
/* Files only: no warning and never the user-space fallback. */
int request_firmware_direct(const struct firmware **fw, const char *name, struct device *device);
/* May take a platform-provided copy; this system has none. */
int firmware_request_platform(const struct firmware **fw, const char *name, struct device *device);
/* Into the caller's buffer of size bytes; never shared. */
int request_firmware_into_buf(const struct firmware **fw, const char *name, struct device *device, void *buf,
			      size_t size);
/* Part of the file from offset into the caller's buffer; no fallback. */
int request_partial_firmware_into_buf(const struct firmware **fw, const char *name, struct device *device,
				      void *buf, size_t size, size_t offset);
/*
 * The request from the system workqueue: cont(fw or null, context) runs
 * there and owns the result. uevent chooses an announced fallback (with the
 * loading time-out) over a plain user-helper one. 0 once queued, -ENOMEM,
 * or -EFAULT when the module is going away.
 */
int request_firmware_nowait(struct module *module, bool uevent, const char *name, struct device *device, gfp_t gfp,
			    void *context, void (*cont)(const struct firmware *fw, void *context));
/* Frees the record and drops its image; null is fine. */
void release_firmware(const struct firmware *fw);
/* Nothing is cached across suspend here: 0. */
int firmware_request_cache(struct device *device, const char *name);
/* Fills fw from the linked-in image of that name: true when there is one. */
bool firmware_request_builtin(struct firmware *fw, const char *name);
