/*
 * Attribute containers (drivers/base/attribute_container.cpp): a container
 * decides for each device whether it gets a class device (a child in the
 * container's class) carrying the container's attributes.
 */
#pragma once

#include <zelvo/device.h>
#include <zelvo/klist.h>
#include <zelvo/list.h>

struct attribute_container {
	struct list_head node;
	/* This container's class devices; the list holds a reference on each. */
	struct klist classdev_list;
	struct device_class *dev_class;
	/* One group for each class device, or a null-terminated array of attributes: not both. */
	const struct attribute_group *grp;
	struct device_attribute **attrs;
	/* Non-zero when the device belongs to this container. */
	int (*match)(struct attribute_container *cont, struct device *dev);
	unsigned long flags;
};

/* The container never creates class devices: only its callbacks run. */
#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x1

static inline bool attribute_container_no_classdevs(const struct attribute_container *cont)
{
	return cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

/* One class device: allocated zeroed by attach, freed by its release. */
struct container_classdev {
	struct klist_node node;
	struct attribute_container *cont;
	struct device classdev;
};

/* A step run on a device's class device (null for a container without class devices). */
typedef void (*attribute_container_fn)(struct attribute_container *cont, struct device *dev,
				       struct device *classdev);
typedef int (*attribute_container_checked_fn)(struct attribute_container *cont, struct device *dev,
					      struct device *classdev);

int attribute_container_register(struct attribute_container *cont);
/* 0, or -EBUSY while the container still has class devices (it stays registered). */
int attribute_container_unregister(struct attribute_container *cont);

/* Makes a class device in each matching container; fn (null: publish it) runs on each. */
void attribute_container_attach_device(struct device *dev, attribute_container_fn fn);
/* Takes the device's class devices off their containers; fn (null: unpublish and unregister) runs on each. */
void attribute_container_detach_device(struct device *dev, attribute_container_fn fn);
void attribute_container_for_each_classdev(struct device *dev, attribute_container_fn fn);
/*
 * The same, stopping at the first step that fails: undo then runs on every
 * class device fn already handled, and that result is returned (0 when
 * every step succeeded).
 */
int attribute_container_for_each_classdev_checked(struct device *dev, attribute_container_checked_fn fn,
						  attribute_container_checked_fn undo);

/* Adds the class device and then its files: 0 or a negative error. */
int attribute_container_publish_classdev(struct device *classdev);
int attribute_container_create_files(struct device *classdev);
void attribute_container_remove_files(struct device *classdev);
/* Removes its files and takes it out of sysfs (the record stays). */
void attribute_container_unpublish_classdev(struct device *classdev);
/* The container's first class device of dev, or null. */
struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev);
struct attribute_container *attribute_container_classdev_to_container(struct device *classdev);
