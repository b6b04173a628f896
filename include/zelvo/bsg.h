/*
 * bsg character devices (block/bsg.cpp): one node "bsg/<name>" per
 * registered queue, whose ioctls report and set the queue's pass-through
 * parameters and hand command headers to the queue owner's function.
 */
#pragma once

#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/idr.h>
#include <uapi/bsg.h>

struct request_queue;

/* Runs one command: 0 or a negative errno; the header's outputs filled in. */
typedef int(bsg_sg_io_fn)(struct request_queue *q, struct bsg_io_header *hdr, bool open_for_write,
			  unsigned int timeout);

struct bsg_device {
	struct request_queue *queue;
	struct device device;
	struct cdev cdev;
	/* The command-queue depth reported to user space. */
	int max_queue;
	/* Jiffies; 0: unset. */
	unsigned int timeout;
	unsigned int reserved_size;
	bsg_sg_io_fn *sg_io_fn;
};

/* Minors 0 to 0xfffff. */
#define BSG_MAX_DEVS (1u << 20)
/* Default and least command time-outs, in jiffies. */
#define BSG_DEFAULT_TIMEOUT 6000u
#define BSG_MIN_TIMEOUT 700u

/* ioctl numbers. */
#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SG_EMULATED_HOST 0x2203
#define SG_GET_COMMAND_Q 0x2270
#define SG_SET_COMMAND_Q 0x2271
#define SG_GET_RESERVED_SIZE 0x2272
#define SG_SET_RESERVED_SIZE 0x2275
#define SG_GET_VERSION_NUM 0x2282
#define SG_IO BSG_IOCTL_IO
#define SCSI_IOCTL_SEND_COMMAND 1
#define SCSI_IOCTL_GET_IDLUN 0x5382
#define SCSI_IOCTL_GET_BUS_NUMBER 0x5386

/* The minor-number allocator of the bsg nodes. */
extern struct ida bsg_minor_ida;

/* The device or an error pointer (-ENOMEM, -ENOSPC when every minor is taken). */
struct bsg_device *bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
				      bsg_sg_io_fn *sg_io_fn);
void bsg_unregister_queue(struct bsg_device *bd);
/* The major number reserved at start-up. */
unsigned int bsg_major_number(void);
int bsg_init(void);
