// Transport classes: a device class plus the attribute container that
// makes its class devices, driven through five steps of a device's life.
// An anonymous class makes no class devices: only its steps run.
#include <zelvo/transport_class.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>

int transport_class_register(struct transport_class *tclass) { return class_register(&tclass->cls); }

void transport_class_unregister(struct transport_class *tclass) { class_unregister(&tclass->cls); }

static int anon_transport_dummy_function(struct transport_attr_container *tc, struct device *dev,
					 struct device *classdev)
{
	return 0;
}

int anon_transport_class_register(struct anon_transport_class *atc)
{
	atc->container.ac.dev_class = &atc->tclass.cls;
	atc->container.ac.flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
	int error = attribute_container_register(&atc->container.ac);
	if (error)
		return error;
	atc->tclass.setup = anon_transport_dummy_function;
	atc->tclass.remove = anon_transport_dummy_function;
	return 0;
}

void anon_transport_class_unregister(struct anon_transport_class *atc)
{
	BUG_ON(attribute_container_unregister(&atc->container.ac));
}

static struct transport_class *container_tclass(struct attribute_container *cont)
{
	return container_of(cont->dev_class, struct transport_class, cls);
}

static void transport_setup_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_class *tclass = container_tclass(cont);

	if (tclass->setup)
		tclass->setup(attribute_container_to_transport_container(cont), dev, classdev);
}

void transport_setup_device(struct device *dev) { attribute_container_attach_device(dev, transport_setup_classdev); }

static int transport_add_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_class *tclass = container_tclass(cont);
	struct transport_attr_container *tc = attribute_container_to_transport_container(cont);

	// An anonymous class has nothing to publish.
	if (attribute_container_no_classdevs(cont))
		return 0;
	int error = attribute_container_publish_classdev(classdev);

	if (!error && tc->statistics) {
		error = sysfs_create_group(&classdev->kobj, tc->statistics);
		if (error)
			attribute_container_unpublish_classdev(classdev);
	}
	if (error && tclass->remove)
		tclass->remove(tc, dev, classdev);
	return error;
}

static int transport_remove_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_class *tclass = container_tclass(cont);
	struct transport_attr_container *tc = attribute_container_to_transport_container(cont);

	if (tclass->remove)
		tclass->remove(tc, dev, classdev);
	if (!attribute_container_no_classdevs(cont)) {
		if (tc->statistics)
			sysfs_remove_group(&classdev->kobj, tc->statistics);
		attribute_container_unpublish_classdev(classdev);
	}
	return 0;
}

int transport_add_device(struct device *dev)
{
	return attribute_container_for_each_classdev_checked(dev, transport_add_classdev, transport_remove_classdev);
}

static void transport_configure_classdev(struct attribute_container *cont, struct device *dev,
					 struct device *classdev)
{
	struct transport_class *tclass = container_tclass(cont);

	if (tclass->configure)
		tclass->configure(attribute_container_to_transport_container(cont), dev, classdev);
}

void transport_configure_device(struct device *dev)
{
	attribute_container_for_each_classdev(dev, transport_configure_classdev);
}

static void transport_remove_step(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	transport_remove_classdev(cont, dev, classdev);
}

void transport_remove_device(struct device *dev) { attribute_container_for_each_classdev(dev, transport_remove_step); }

static void transport_destroy_classdev(struct attribute_container *cont, struct device *dev,
				       struct device *classdev)
{
	if (!attribute_container_no_classdevs(cont))
		put_device(classdev);
}

void transport_destroy_device(struct device *dev)
{
	attribute_container_detach_device(dev, transport_destroy_classdev);
}
