/*
 * Several MTD devices laid end to end as one master (drivers/mtd/mtdconcat.cpp):
 * every operation is split at the sub-devices' boundaries and forwarded
 * through their entry points. The caller registers the result like any
 * master and destroys it after unregistering it.
 */
#pragma once

struct mtd_info;

/* The concatenation of the num_devs devices, named name, or none (incompatible devices, no memory). */
struct mtd_info *mtd_concat_create(struct mtd_info *subdev[], int num_devs, const char *name);
void mtd_concat_destroy(struct mtd_info *mtd);
