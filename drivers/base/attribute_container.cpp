// Attribute containers: each registered container may give a device a
// class device, a child in the container's class with the container's
// files. Every walk holds the registry's mutex across its callbacks, so a
// callback must not register or unregister containers; class devices sit
// on klists so that a walk tolerates the removal of others.
#include <zelvo/attribute_container.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>

// Ties class devices to the devices they stand for by walking the registry and asking each
// container's match. Attaching a device makes a container_classdev for each matching container,
// publishes it or leaves that to fn, and puts it on the container's list; detaching takes it off
// again and unregisters it or leaves that to fn. The reference count of the embedded class device
// owns the whole record: the list holds one reference through its get and put hooks, and the
// release function frees the record. Containers marked as having no class devices are passed over
// by attach and detach, while the callback walks call them once with a null class device.
static LIST_HEAD(attribute_container_registry);
static DEFINE_MUTEX(attribute_container_lock);

static struct container_classdev *to_container_classdev(struct device *classdev)
{
	return container_of(classdev, struct container_classdev, classdev);
}

struct attribute_container *attribute_container_classdev_to_container(struct device *classdev)
{
	return to_container_classdev(classdev)->cont;
}

// The klist calls this when a node is added, so a listed class device holds a reference and cannot
// be freed under a walk.
static void classdev_list_get(struct klist_node *n)
{
	get_device(&container_of(n, struct container_classdev, node)->classdev);
}

// Runs when the node's last klist reference goes, which can be later than klist_del if an iterator
// still stands on the node. The put may free the record.
static void classdev_list_put(struct klist_node *n)
{
	put_device(&container_of(n, struct container_classdev, node)->classdev);
}

int attribute_container_register(struct attribute_container *cont)
{
	INIT_LIST_HEAD(&cont->node);
	klist_init(&cont->classdev_list, classdev_list_get, classdev_list_put);
	mutex_lock(&attribute_container_lock);
	list_add_tail(&cont->node, &attribute_container_registry);
	mutex_unlock(&attribute_container_lock);
	return 0;
}

// Succeeds only when no class device is listed; otherwise it returns -EBUSY and the container
// stays registered, so its memory must stay too.
int attribute_container_unregister(struct attribute_container *cont)
{
	int ret = -EBUSY;

	mutex_lock(&attribute_container_lock);
	// The klist's own lock keeps the emptiness test from racing with a node that is just leaving
	// the list.
	spin_lock(&cont->classdev_list.k_lock);
	if (list_empty(&cont->classdev_list.k_list)) {
		list_del(&cont->node);
		ret = 0;
	}
	spin_unlock(&cont->classdev_list.k_lock);
	mutex_unlock(&attribute_container_lock);
	return ret;
}

static void attribute_container_classdev_release(struct device *classdev)
{
	struct container_classdev *cdev = to_container_classdev(classdev);
	// Read before the kfree, because classdev lies inside the record being freed. The put at the
	// end pairs with the get_device(dev) in attach.
	struct device *parent = classdev->parent;

	kfree(cdev);
	put_device(parent);
}

void attribute_container_attach_device(struct device *dev, attribute_container_fn fn)
{
	struct attribute_container *cont;

	mutex_lock(&attribute_container_lock);
	list_for_each_entry(cont, &attribute_container_registry, node) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		struct container_classdev *cdev = (struct container_classdev *)kzalloc(sizeof(*cdev), GFP_KERNEL);
		// A failed allocation costs only this container its class device; the walk goes on, and
		// the log is the only report.
		if (!cdev) {
			dev_err(dev, "failed to allocate class container\n");
			continue;
		}
		cdev->cont = cont;
		device_initialize(&cdev->classdev);
		// The class device holds its parent for its whole life, so classdev.parent stays valid
		// until the release function gives the reference back.
		cdev->classdev.parent = get_device(dev);
		cdev->classdev.dev_class = cont->dev_class;
		cont->dev_class->dev_release = attribute_container_classdev_release;
		// The record's own release, even before the class is consulted.
		cdev->classdev.release = attribute_container_classdev_release;
		dev_set_name(&cdev->classdev, "%s", dev_name(dev));
		if (fn)
			fn(cont, dev, &cdev->classdev);
		else
			attribute_container_publish_classdev(&cdev->classdev);
		// The list takes a second reference here, beside the initial one from device_initialize.
		// Detach drops them separately: klist_del gives up the list's, device_unregister the
		// initial one.
		klist_add_tail(&cdev->node, &cont->classdev_list);
	}
	mutex_unlock(&attribute_container_lock);
}

// The container's class devices of dev, one at a time; the iterator pins
// the current one.
#define for_each_classdev_of(cont, dev, iter, cdev)                                                   \
	for (klist_iter_init(&(cont)->classdev_list, &(iter));                                          \
	     ((cdev) = classdev_next(&(iter), (dev))) != nullptr || (klist_iter_exit(&(iter)), false);)

// Moves on to the next class device whose parent is dev, since the list mixes those of all
// attached devices. A null result makes the macro end the iterator; a loop that is left early with
// break has to call klist_iter_exit itself.
static struct container_classdev *classdev_next(struct klist_iter *iter, struct device *dev)
{
	struct klist_node *n;

	while ((n = klist_next(iter)) != nullptr) {
		struct container_classdev *cdev = container_of(n, struct container_classdev, node);
		if (cdev->classdev.parent == dev)
			return cdev;
	}
	return nullptr;
}

// When fn is given, removing the files and dropping the initial reference are left to it; only the
// list's reference is dropped here.
void attribute_container_detach_device(struct device *dev, attribute_container_fn fn)
{
	struct attribute_container *cont;

	mutex_lock(&attribute_container_lock);
	list_for_each_entry(cont, &attribute_container_registry, node) {
		struct container_classdev *cdev;
		struct klist_iter iter;

		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		for_each_classdev_of(cont, dev, iter, cdev) {
			// The iterator's reference keeps it alive through fn.
			klist_del(&cdev->node);
			if (fn) {
				fn(cont, dev, &cdev->classdev);
			} else {
				// The files go first, while the class device still has its directory.
				attribute_container_remove_files(&cdev->classdev);
				device_unregister(&cdev->classdev);
			}
		}
	}
	mutex_unlock(&attribute_container_lock);
}

// fn is called without a test, so it must not be null.
void attribute_container_for_each_classdev(struct device *dev, attribute_container_fn fn)
{
	struct attribute_container *cont;

	mutex_lock(&attribute_container_lock);
	list_for_each_entry(cont, &attribute_container_registry, node) {
		struct container_classdev *cdev;
		struct klist_iter iter;

		if (!cont->match(cont, dev))
			continue;
		if (attribute_container_no_classdevs(cont)) {
			fn(cont, dev, nullptr);
			continue;
		}
		for_each_classdev_of(cont, dev, iter, cdev)
			fn(cont, dev, &cdev->classdev);
	}
	mutex_unlock(&attribute_container_lock);
}

// undo on what the checked walk handled in cont before stop (null: all of it).
static void classdev_undo(struct attribute_container *cont, struct device *dev, struct container_classdev *stop,
			  attribute_container_checked_fn undo)
{
	struct container_classdev *cdev;
	struct klist_iter iter;

	// Such a container had a single fn call with a null class device, so it gets a single undo
	// call of the same form.
	if (attribute_container_no_classdevs(cont)) {
		if (!stop)
			undo(cont, dev, nullptr);
		return;
	}
	for_each_classdev_of(cont, dev, iter, cdev) {
		// stop is where fn failed, so neither it nor the class devices after it have anything to
		// undo.
		if (cdev == stop) {
			klist_iter_exit(&iter);
			break;
		}
		undo(cont, dev, &cdev->classdev);
	}
}

// Returns 0 or the first error from fn, after undoing the calls that succeeded. The failing
// container is undone first, then the matching ones before it, in registry order. With container A
// holding a1 and B holding b1 and b2, a failure on b2 calls undo on b1 and then on a1.
int attribute_container_for_each_classdev_checked(struct device *dev, attribute_container_checked_fn fn,
						  attribute_container_checked_fn undo)
{
	struct attribute_container *cont, *failed = nullptr;
	struct container_classdev *failed_cdev = nullptr;
	int ret = 0;

	mutex_lock(&attribute_container_lock);
	list_for_each_entry(cont, &attribute_container_registry, node) {
		struct container_classdev *cdev;
		struct klist_iter iter;

		if (!cont->match(cont, dev))
			continue;
		if (attribute_container_no_classdevs(cont)) {
			ret = fn(cont, dev, nullptr);
			if (ret) {
				// The failing call was this container's only one, so failed_cdev stays null and
				// just the earlier containers are undone.
				failed = cont;
				break;
			}
			continue;
		}
		for_each_classdev_of(cont, dev, iter, cdev) {
			ret = fn(cont, dev, &cdev->classdev);
			if (ret) {
				failed = cont;
				failed_cdev = cdev;
				// Pinned until the undo walk has passed it.
				get_device(&cdev->classdev);
				klist_iter_exit(&iter);
				break;
			}
		}
		// The break above left only the class device loop; this one leaves the registry walk.
		if (failed)
			break;
	}
	if (failed) {
		// undo may be null only for an fn that does not fail: without it the earlier calls stand,
		// and a warning is raised.
		if (!undo) {
			WARN_ON(1);
		} else {
			if (failed_cdev)
				classdev_undo(failed, dev, failed_cdev, undo);
			list_for_each_entry(cont, &attribute_container_registry, node) {
				if (cont == failed)
					break;
				if (cont->match(cont, dev))
					classdev_undo(cont, dev, nullptr, undo);
			}
		}
		if (failed_cdev)
			put_device(&failed_cdev->classdev);
	}
	mutex_unlock(&attribute_container_lock);
	return ret;
}

int attribute_container_publish_classdev(struct device *classdev)
{
	int error = device_add(classdev);

	if (error)
		return error;
	// A class device is published whole or not at all.
	error = attribute_container_create_files(classdev);
	// create_files stops at its first error and leaves the files made so far, so they are removed
	// here. device_del, not device_unregister, because the initial reference still belongs to the
	// caller.
	if (error) {
		attribute_container_remove_files(classdev);
		device_del(classdev);
	}
	return error;
}

int attribute_container_create_files(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	int error = 0;

	// A container describes its files either by a group or by an array of attributes; having both
	// is a programming error.
	BUG_ON(cont->grp && cont->attrs);
	if (cont->grp)
		return sysfs_create_group(&classdev->kobj, cont->grp);
	// The array ends with a null entry and may itself be null, which gives no files and a result
	// of 0.
	for (struct device_attribute **a = cont->attrs; a && *a && !error; a++)
		error = device_create_file(classdev, *a);
	return error;
}

void attribute_container_remove_files(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);

	if (cont->grp) {
		sysfs_remove_group(&classdev->kobj, cont->grp);
		return;
	}
	for (struct device_attribute **a = cont->attrs; a && *a; a++)
		device_remove_file(classdev, *a);
}

// The class device stays allocated, because device_del does not drop the initial reference.
void attribute_container_unpublish_classdev(struct device *classdev)
{
	attribute_container_remove_files(classdev);
	device_del(classdev);
}

// Returns the first class device of dev in the container, or null. The iterator's reference ends
// before the return, so the result is valid only as long as something else, such as its place on
// the list, keeps it alive.
struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev)
{
	struct container_classdev *cdev;
	struct klist_iter iter;
	struct device *found = nullptr;

	for_each_classdev_of(cont, dev, iter, cdev) {
		found = &cdev->classdev;
		klist_iter_exit(&iter);
		break;
	}
	return found;
}
