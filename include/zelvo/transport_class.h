/*
 * Transport classes (drivers/base/transport_class.cpp): a device class
 * whose class devices an attribute container makes, with steps run as the
 * device is set up, added, configured, removed and destroyed.
 */
#pragma once

#include <zelvo/attribute_container.h>

struct transport_attr_container;

struct transport_class {
	struct device_class cls;
	/* Optional; each gets the container, the device and its class device. */
	int (*setup)(struct transport_attr_container *tc, struct device *dev, struct device *classdev);
	int (*configure)(struct transport_attr_container *tc, struct device *dev, struct device *classdev);
	int (*remove)(struct transport_attr_container *tc, struct device *dev, struct device *classdev);
};

struct transport_attr_container {
	struct attribute_container ac;
	/* Added to each class device after its own files, or null. */
	const struct attribute_group *statistics;
};

/* A class whose container makes no class devices: only the steps run. */
struct anon_transport_class {
	struct transport_class tclass;
	struct transport_attr_container container;
};

static inline struct transport_attr_container *attribute_container_to_transport_container(
	struct attribute_container *ac)
{
	return container_of(ac, struct transport_attr_container, ac);
}

int transport_class_register(struct transport_class *tclass);
void transport_class_unregister(struct transport_class *tclass);
int anon_transport_class_register(struct anon_transport_class *atc);
void anon_transport_class_unregister(struct anon_transport_class *atc);

/* Makes the device's class devices, unpublished, and runs setup on each. */
void transport_setup_device(struct device *dev);
/* Publishes them: 0, or the first failure with what was added already removed. */
int transport_add_device(struct device *dev);
void transport_configure_device(struct device *dev);
void transport_remove_device(struct device *dev);
/* Drops the class devices made by transport_setup_device. */
void transport_destroy_device(struct device *dev);
