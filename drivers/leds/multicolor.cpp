// Multicolour LEDs: several colour channels behind one brightness. Each
// sub-LED has an intensity set through "multi_intensity"; the driver asks
// for each channel's brightness as the LED's brightness scaled by it.
#include <zelvo/leds.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/sprintf.h>
#include <zelvo/sysfs.h>

// Keeps one weight per colour channel and turns it into that channel's level, brightness *
// intensity / max_brightness; at 128 of 255, an intensity of 200 gives (25600 + 127) / 255 = 100.
// Registration attaches two sysfs files to the LED: one lists the colours, the other reads and
// writes the weights in the same order. A write stores the weights under led_access and then sets
// the brightness again, so that the channel levels can be worked out afresh. The devm variants tie
// unregistering to the parent device.
int led_mc_calc_color_components(struct led_multicolor_dev *mcled_cdev, u32 brightness)
{
	struct led_classdev *led_cdev = &mcled_cdev->led;

	// Rounded to the nearest level, in 32-bit arithmetic.
	for (u32 i = 0; i < mcled_cdev->color_count; i++)
		mcled_cdev->subleds[i].brightness = (brightness * mcled_cdev->subleds[i].intensity +
						     led_cdev->max_brightness / 2) /
						    led_cdev->max_brightness;
	return 0;
}
EXPORT_SYMBOL_GPL(led_mc_calc_color_components);

static struct led_multicolor_dev *multicolor_of(struct device *dev)
{
	return led_to_multicolor((struct led_classdev *)dev_get_drvdata(dev));
}

// The numbers go into a local array first, so a malformed write fails with -EINVAL and leaves
// every intensity as it was. The array cannot overrun, because registration refuses a color_count
// above LED_COLOR_ID_MAX.
static ssize_t multi_intensity_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	struct led_multicolor_dev *mcled_cdev = multicolor_of(dev);
	struct led_classdev *led_cdev = &mcled_cdev->led;
	int intensity[LED_COLOR_ID_MAX];
	size_t offset = 0;
	ssize_t ret;
	int nrchars;

	mutex_lock(&led_cdev->led_access);
	// Exactly one number per sub-LED, then at most the newline.
	for (u32 i = 0; i < mcled_cdev->color_count; i++) {
		// %n does not count in the result, so 1 means a number was read; nrchars is then the
		// distance to the next one, leading blanks included.
		ret = sscanf(buf + offset, "%i%n", &intensity[i], &nrchars);
		if (ret != 1) {
			ret = -EINVAL;
			goto err_out;
		}
		offset += (size_t)nrchars;
	}
	// With three sub-LEDs, "255 0 10" and a newline make size 9 and offset 8, which passes; a
	// fourth number leaves more than one byte and is refused.
	if (offset + 1 < size) {
		ret = -EINVAL;
		goto err_out;
	}
	for (u32 i = 0; i < mcled_cdev->color_count; i++)
		mcled_cdev->subleds[i].intensity = (u32)intensity[i];
	// The driver recomputes the mix at the brightness it has, unless a blink owns the level.
	if (!test_bit(LED_WORK_SOFT_BLINK, &led_cdev->work_flags))
		led_set_brightness(led_cdev, led_cdev->brightness);
	ret = (ssize_t)size;
err_out:
	mutex_unlock(&led_cdev->led_access);
	return ret;
}

static ssize_t multi_intensity_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct led_multicolor_dev *mcled_cdev = multicolor_of(dev);
	int len = 0;

	for (u32 i = 0; i < mcled_cdev->color_count; i++)
		len += sprintf(buf + len, i ? " %d" : "%d", (int)mcled_cdev->subleds[i].intensity);
	buf[len++] = '\n';
	return len;
}
static struct device_attribute dev_attr_multi_intensity = __ATTR_RW(multi_intensity);

static ssize_t multi_index_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct led_multicolor_dev *mcled_cdev = multicolor_of(dev);
	int len = 0;

	// Same order as multi_intensity: the nth name belongs to the nth number there.
	for (u32 i = 0; i < mcled_cdev->color_count; i++) {
		u32 id = mcled_cdev->subleds[i].color_id;

		len += sprintf(buf + len, i ? " %s" : "%s", id < LED_COLOR_ID_MAX ? led_colors[id] : "");
	}
	buf[len++] = '\n';
	return len;
}
static struct device_attribute dev_attr_multi_index = __ATTR_RO(multi_index);

static struct attribute *led_multicolor_files[] = {&dev_attr_multi_intensity.attr, &dev_attr_multi_index.attr, nullptr};
static const struct attribute_group led_multicolor_group = {.attrs = led_multicolor_files};
static const struct attribute_group *led_multicolor_groups[] = {&led_multicolor_group, nullptr};

int led_classdev_multicolor_register_ext(struct device *parent, struct led_multicolor_dev *mcled_cdev,
					 struct led_naming_data *init_data)
{
	if (!mcled_cdev)
		return -EINVAL;
	if (mcled_cdev->color_count == 0 || mcled_cdev->color_count > LED_COLOR_ID_MAX)
		return -EINVAL;
	// Must be set before registering, which is handed only the embedded LED. It replaces any
	// groups the driver had put there.
	mcled_cdev->led.groups = led_multicolor_groups;
	return led_classdev_register_ext(parent, &mcled_cdev->led, init_data);
}
EXPORT_SYMBOL_GPL(led_classdev_multicolor_register_ext);

void led_classdev_multicolor_unregister(struct led_multicolor_dev *mcled_cdev)
{
	if (!mcled_cdev)
		return;
	led_classdev_unregister(&mcled_cdev->led);
}
EXPORT_SYMBOL_GPL(led_classdev_multicolor_unregister);

static void devm_led_classdev_multicolor_release(struct device *dev, void *res)
{
	led_classdev_multicolor_unregister(*(struct led_multicolor_dev **)res);
}

int devm_led_classdev_multicolor_register_ext(struct device *parent, struct led_multicolor_dev *mcled_cdev,
					      struct led_naming_data *init_data)
{
	struct led_multicolor_dev **dr;
	int ret;

	// The record is allocated before the LED is registered, so running out of memory leaves
	// nothing to undo.
	dr = (struct led_multicolor_dev **)devres_alloc(devm_led_classdev_multicolor_release, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;
	ret = led_classdev_multicolor_register_ext(parent, mcled_cdev, init_data);
	if (ret) {
		// The record was not added to the device yet, so it is freed directly and the LED is not
		// unregistered.
		devres_free(dr);
		return ret;
	}
	*dr = mcled_cdev;
	devres_add(parent, dr);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_led_classdev_multicolor_register_ext);

static int devm_led_multicolor_record_match(struct device *dev, void *res, void *data)
{
	struct led_multicolor_dev **p = (struct led_multicolor_dev **)res;

	if (WARN_ON(!p || !*p))
		return 0;
	// The record holds a pointer to the LED, not the LED itself, hence the comparison of the
	// stored pointer.
	return *p == data;
}

void devm_led_classdev_multicolor_unregister(struct device *dev, struct led_multicolor_dev *mcled_cdev)
{
	// devres_release finds the record and runs the release callback, which unregisters the LED.
	// The warning fires when no record matches, as on a second call for the same LED.
	WARN_ON(devres_release(dev, devm_led_classdev_multicolor_release, devm_led_multicolor_record_match,
			       mcled_cdev));
}
EXPORT_SYMBOL_GPL(devm_led_classdev_multicolor_unregister);
