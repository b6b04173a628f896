/*
 * Managed GPIO requests and chips: each is a resource of the device,
 * released when the device lets go of its resources. No resource is ever
 * left without its line, nor a line without its resource.
 */
#include "gpiolib.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gpio.h>

// Ties each requested line, line array or added chip to a device, so that it is given back when
// the device's resources go. The getters pair a request with a devres entry holding the pointer or
// number, and a failure of either step undoes the other before the error returns. Nothing is
// released automatically until devres_add has run. The put functions end an entry early and
// release what it holds, while unhinge drops the entry and leaves the line requested.
static void devm_gpiod_release(struct device *dev, void *res) { gpiod_put(*(struct gpio_desc **)res); }

static void devm_gpiod_release_array(struct device *dev, void *res)
{
	gpiod_put_array(*(struct gpio_desc_array **)res);
}

static void devm_gpio_release(struct device *dev, void *res) { gpio_release(*(int *)res); }

// Serves single descriptors and arrays alike, since both kinds of entry hold one pointer. The
// release function passed beside it to devres keeps the two kinds apart.
static int devm_gpiod_match(struct device *dev, void *res, void *data) { return *(void **)res == data; }

struct gpio_desc *devm_gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx,
				       enum gpiod_flags flags)
{
	struct gpio_desc **dr;
	struct gpio_desc *desc = gpiod_get_index(dev, con_id, idx, flags);

	if (IS_ERR(desc))
		return desc;
	// A shared line this device already holds keeps its one resource.
	if ((flags & GPIOD_FLAGS_BIT_NONEXCLUSIVE) && devres_find(dev, devm_gpiod_release, devm_gpiod_match, desc))
		return desc;
	// Allocated after the lookup, unlike in the other getters, because a shared line already held
	// needs no new entry. A failure here must therefore put the descriptor.
	dr = (struct gpio_desc **)devres_alloc(devm_gpiod_release, sizeof(*dr), GFP_KERNEL);
	if (!dr) {
		gpiod_put(desc);
		return (struct gpio_desc *)ERR_PTR(-ENOMEM);
	}
	*dr = desc;
	devres_add(dev, dr);
	return desc;
}

struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return devm_gpiod_get_index(dev, con_id, 0, flags);
}

struct gpio_desc *devm_gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index,
						enum gpiod_flags flags)
{
	struct gpio_desc *desc = devm_gpiod_get_index(dev, con_id, index, flags);

	// Only -ENOENT turns into null. Other errors, such as -EPROBE_DEFER, still reach the caller,
	// so a line that exists but is not ready is not mistaken for an absent one.
	return desc == ERR_PTR(-ENOENT) ? nullptr : desc;
}

struct gpio_desc *devm_gpiod_get_optional(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return devm_gpiod_get_index_optional(dev, con_id, 0, flags);
}

struct gpio_desc *devm_fwnode_gpiod_get_index(struct device *dev, struct fwnode_handle *fwnode,
					      const char *con_id, int index, enum gpiod_flags flags,
					      const char *label)
{
	// The entry is allocated before the line is requested, so after a successful request nothing
	// can fail any more. A failed request only has to free the unused entry.
	struct gpio_desc **dr = (struct gpio_desc **)devres_alloc(devm_gpiod_release, sizeof(*dr), GFP_KERNEL);
	struct gpio_desc *desc;

	if (!dr)
		return (struct gpio_desc *)ERR_PTR(-ENOMEM);
	desc = fwnode_gpiod_get_index(fwnode, con_id, index, flags, label);
	if (IS_ERR(desc)) {
		devres_free(dr);
		return desc;
	}
	*dr = desc;
	devres_add(dev, dr);
	return desc;
}

struct gpio_desc_array *devm_gpiod_get_array(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	struct gpio_desc_array **dr =
		(struct gpio_desc_array **)devres_alloc(devm_gpiod_release_array, sizeof(*dr), GFP_KERNEL);
	struct gpio_desc_array *descs;

	if (!dr)
		return (struct gpio_desc_array *)ERR_PTR(-ENOMEM);
	descs = gpiod_get_array(dev, con_id, flags);
	if (IS_ERR(descs)) {
		devres_free(dr);
		return descs;
	}
	*dr = descs;
	devres_add(dev, dr);
	return descs;
}

struct gpio_desc_array *devm_gpiod_get_array_optional(struct device *dev, const char *con_id,
						      enum gpiod_flags flags)
{
	struct gpio_desc_array *descs = devm_gpiod_get_array(dev, con_id, flags);

	return descs == ERR_PTR(-ENOENT) ? nullptr : descs;
}

void devm_gpiod_put(struct device *dev, struct gpio_desc *desc)
{
	// Warns when the device has no entry for this descriptor, as on a second put of the same line.
	WARN_ON(devres_release(dev, devm_gpiod_release, devm_gpiod_match, desc));
}

void devm_gpiod_put_array(struct device *dev, struct gpio_desc_array *descs)
{
	WARN_ON(devres_release(dev, devm_gpiod_release_array, devm_gpiod_match, descs));
}

void devm_gpiod_unhinge(struct device *dev, struct gpio_desc *desc)
{
	int ret;

	if (IS_ERR_OR_NULL(desc))
		return;
	// devres_destroy frees the entry without calling its release function, so the caller now owns
	// the line and must put it.
	ret = devres_destroy(dev, devm_gpiod_release, devm_gpiod_match, desc);
	// Two nonexclusive gets of one line share a single entry, so the second unhinge finds none,
	// which is no error.
	if (ret == -ENOENT)
		return;
	WARN_ON(ret);
}

int devm_gpio_request(struct device *dev, int gpio, const char *label)
{
	// Holds the number itself, not a descriptor. A negative number that the request accepts is
	// recorded too, and gpio_release later ignores it.
	int *dr = (int *)devres_alloc(devm_gpio_release, sizeof(*dr), GFP_KERNEL);
	int rc;

	if (!dr)
		return -ENOMEM;
	rc = gpio_request(gpio, label);
	if (rc) {
		devres_free(dr);
		return rc;
	}
	*dr = gpio;
	devres_add(dev, dr);
	return 0;
}

int devm_gpio_request_one(struct device *dev, int gpio, unsigned long flags, const char *label)
{
	int *dr = (int *)devres_alloc(devm_gpio_release, sizeof(*dr), GFP_KERNEL);
	int rc;

	if (!dr)
		return -ENOMEM;
	rc = gpio_request_one(gpio, flags, label);
	if (rc) {
		devres_free(dr);
		return rc;
	}
	*dr = gpio;
	devres_add(dev, dr);
	return 0;
}

static void devm_gpio_chip_release(void *data) { gpiochip_remove((struct gpio_chip *)data); }

int devm_gpiochip_add_data_with_key(struct device *dev, struct gpio_chip *gc, void *data,
				    struct lock_class_key *lock_key, struct lock_class_key *request_key)
{
	int ret = gpiochip_add_data_with_key(gc, data, lock_key, request_key);

	if (ret < 0)
		return ret;
	// The chip is live by now, so if the removal cannot be recorded it is removed at once and the
	// error returned.
	ret = __devm_add_action(dev, devm_gpio_chip_release, gc, "devm_gpio_chip_release");
	if (ret)
		gpiochip_remove(gc);
	return ret;
}
