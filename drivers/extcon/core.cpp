// External connector devices: the class "extcon", registration with the
// provider's cable list, cable states and properties under an
// interrupt-safe lock, notifier chains per cable and for all cables, the
// change uevent, and lookups of a provider by name or device-tree node.
#include <zelvo/extcon.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/kobject.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// Devices whose registration has finished. Both lookups walk it under extcon_dev_list_lock.
static LIST_HEAD(extcon_dev_list);
static DEFINE_MUTEX(extcon_dev_list_lock);
// Numbers for the "extcon%u" device names; a number returns here on unregistration or a failed
// registration and can be given out again.
static DEFINE_IDA(extcon_dev_ids);

// The longest uevent variable a change carries.
#define EXTCON_UEVENT_VAR_LEN 120

// The bound comes before the table access; an id outside the table gives null, not a placeholder
// text.
static const char *cable_name(unsigned int id) { return id < EXTCON_CABLE_SLOTS ? extcon_cable_kinds.slot[id].name : nullptr; }

// The position found here is the cable's number everywhere else: its bit in state, its entry in
// cables and its chain in nh. Before registration max_supported is 0, so every id is refused.
static int find_cable_index_by_id(struct extcon_dev *edev, unsigned int id)
{
	for (int i = 0; i < edev->max_supported; i++)
		if (edev->supported_cable[i] == id)
			return i;
	return -EINVAL;
}

// The index of a supported cable; -EINVAL for a null device or an id it lacks.
static int cable_index(struct extcon_dev *edev, unsigned int id)
{
	if (!edev)
		return -EINVAL;
	return find_cable_index_by_id(edev, id);
}

// The type a property id belongs to, 0 for an invalid id.
static unsigned int property_type(unsigned int prop)
{
	// This test has no lower bound, so any id up to EXTCON_PROPERTY_USB_LAST counts as USB.
	if (prop <= EXTCON_PROPERTY_USB_LAST)
		return EXTCON_KIND_USB;
	// Charger and jack have one property id each, hence the test for equality instead of a range.
	if (prop == EXTCON_PROPERTY_CHARGER_FIRST)
		return EXTCON_KIND_CHARGER;
	if (prop == EXTCON_PROPERTY_JACK_FIRST)
		return EXTCON_KIND_JACK;
	if (prop >= EXTCON_PROPERTY_DISPLAY_FIRST && prop <= EXTCON_PROPERTY_DISPLAY_LAST)
		return EXTCON_KIND_DISPLAY;
	return 0;
}

// The cable index after the property check, or -EINVAL.
static int property_cable_index(struct extcon_dev *edev, unsigned int id, unsigned int prop)
{
	unsigned int type = property_type(prop);

	// The order matters: id must be known to lie inside the table before its slot is read. A cable
	// kind can have several type bits, and one shared with the property is enough.
	if (!type || id >= EXTCON_CABLE_SLOTS || !(extcon_cable_kinds.slot[id].type & type))
		return -EINVAL;
	return cable_index(edev, id);
}

// The value slot and capability word of a property on a cable.
static s32 *property_value(struct extcon_cable *cable, unsigned int prop, unsigned long **caps, unsigned int *bit)
{
	// The property must have passed property_cable_index first, since everything that is not USB,
	// charger or jack is treated as display here. The bit number is the offset in its group and
	// serves twice: the third USB property has bit 2, value usb_values[2] and capability mask 4.
	switch (property_type(prop)) {
	case EXTCON_KIND_USB:
		*caps = &cable->usb_caps;
		*bit = prop - EXTCON_PROPERTY_USB_FIRST;
		return &cable->usb_values[*bit];
	case EXTCON_KIND_CHARGER:
		*caps = &cable->chg_caps;
		*bit = prop - EXTCON_PROPERTY_CHARGER_FIRST;
		return &cable->chg_values[*bit];
	case EXTCON_KIND_JACK:
		*caps = &cable->jack_caps;
		*bit = prop - EXTCON_PROPERTY_JACK_FIRST;
		return &cable->jack_values[*bit];
	default:
		*caps = &cable->disp_caps;
		*bit = prop - EXTCON_PROPERTY_DISPLAY_FIRST;
		return &cable->disp_values[*bit];
	}
}

// Bit number index of state stands for the cable: state 0x5 means cables 0 and 2 are attached. It
// takes no lock itself.
static bool cable_attached(struct extcon_dev *edev, int index) { return edev->state & (1u << index); }

// Whether a state breaks one of the device's mutual-exclusion masks.
static bool breaks_exclusion(struct extcon_dev *edev, u32 state)
{
	if (!edev->mutually_exclusive)
		return false;
	// The list ends at a zero mask. With mask 0x3, state 0x5 shares one bit and is allowed, while
	// 0x7 shares two and is refused.
	for (const u32 *m = edev->mutually_exclusive; *m; m++)
		if (__builtin_popcount(state & *m) > 1)
			return true;
	return false;
}

static ssize_t state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct extcon_dev *edev = (struct extcon_dev *)dev_get_drvdata(dev);
	int count = 0;

	// Without a cable list there are no names to print, so the raw state word is shown.
	if (edev->max_supported == 0)
		return sprintf(buf, "%u\n", edev->state);
	// Each round appends after the text so far, giving one line per cable in the order of the
	// provider's list.
	for (int i = 0; i < edev->max_supported; i++)
		count += sprintf(buf + count, "%s=%d\n", cable_name(edev->supported_cable[i]),
				 cable_attached(edev, i) ? 1 : 0);
	return count;
}
// extcon_sync also calls this attribute's show function directly, so its text ends up in the STATE
// variable of the uevent.
static struct device_attribute dev_attr_state = __ATTR_RO(state);

static ssize_t name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct extcon_dev *edev = (struct extcon_dev *)dev_get_drvdata(dev);

	return sprintf(buf, "%s\n", edev->name);
}
static struct device_attribute dev_attr_name = __ATTR_RO(name);

static struct attribute *extcon_attrs[] = {&dev_attr_state.attr, &dev_attr_name.attr, nullptr};
static const struct attribute_group extcon_group = {.attrs = extcon_attrs};
static const struct attribute_group *extcon_groups[] = {&extcon_group, nullptr};

static struct device_class extcon_class = {
	.name = "extcon",
	.dev_groups = extcon_groups,
};

// Runs as an initcall and again on each device registration. The first caller registers the class,
// so a provider may come before the initcall.
int extcon_class_init(void)
{
	if (class_is_registered(&extcon_class))
		return 0;
	return class_register(&extcon_class);
}
subsys_initcall(extcon_class_init);

static ssize_t cable_name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// The attribute is embedded in its cable, so the cable, its index and its device follow from
	// the attribute's address alone.
	struct extcon_cable *cable = container_of(attr, struct extcon_cable, attr_name);

	return sprintf(buf, "%s\n", cable_name(cable->edev->supported_cable[cable->cable_index]));
}

static ssize_t cable_state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct extcon_cable *cable = container_of(attr, struct extcon_cable, attr_state);
	struct extcon_dev *edev = cable->edev;
	unsigned long flags;
	int attached;

	spin_lock_irqsave(&edev->lock, flags);
	attached = cable_attached(edev, cable->cable_index);
	spin_unlock_irqrestore(&edev->lock, flags);
	return sprintf(buf, "%d\n", attached);
}

// The mutual-exclusion files carry their information in their names.
static ssize_t mutex_file_show(struct device *, struct device_attribute *, char *buf)
{
	// Makes the read an empty text instead of leaving the buffer as it was.
	buf[0] = 0;
	return 0;
}

// Returns 1 for attached, 0 for detached or a negative error, so callers must not treat the result
// as a plain truth value.
int extcon_get_state(struct extcon_dev *edev, unsigned int id)
{
	unsigned long flags;
	int index = cable_index(edev, id), state;

	if (index < 0)
		return index;
	spin_lock_irqsave(&edev->lock, flags);
	state = cable_attached(edev, index);
	spin_unlock_irqrestore(&edev->lock, flags);
	return state;
}
EXPORT_SYMBOL_GPL(extcon_get_state);

// Changes the state without telling anyone; listeners hear of it from extcon_sync. It returns 0
// both for a change and for a state that already held.
int extcon_set_state(struct extcon_dev *edev, unsigned int id, bool attached)
{
	unsigned long flags;
	int index = cable_index(edev, id);

	if (index < 0)
		return index;
	spin_lock_irqsave(&edev->lock, flags);
	// Leaving here also keeps the property values as they are when a detached cable is detached
	// again.
	if (cable_attached(edev, index) == attached) {
		spin_unlock_irqrestore(&edev->lock, flags);
		return 0;
	}
	// Worked out aside first, so a refused change leaves nothing altered. From state 0x5,
	// attaching cable 1 gives 0x7 and detaching cable 0 gives 0x4.
	u32 state = attached ? edev->state | 1u << index : edev->state & ~(1u << index);
	if (breaks_exclusion(edev, state)) {
		spin_unlock_irqrestore(&edev->lock, flags);
		return -EPERM;
	}
	if (!attached) {
		// A detached cable carries no properties; its capabilities stay.
		struct extcon_cable *cable = &edev->cables[index];
		// A kind may carry several types at once, so each is tested separately and all matching
		// values are cleared.
		u8 type = extcon_cable_kinds.slot[id].type;

		if (type & EXTCON_KIND_USB)
			memset(cable->usb_values, 0, sizeof(cable->usb_values));
		if (type & EXTCON_KIND_CHARGER)
			memset(cable->chg_values, 0, sizeof(cable->chg_values));
		if (type & EXTCON_KIND_JACK)
			memset(cable->jack_values, 0, sizeof(cable->jack_values));
		if (type & EXTCON_KIND_DISPLAY)
			memset(cable->disp_values, 0, sizeof(cable->disp_values));
	}
	edev->state = state;
	spin_unlock_irqrestore(&edev->lock, flags);
	return 0;
}
EXPORT_SYMBOL_GPL(extcon_set_state);

// Renders a sysfs file of the device into page and formats "key=<text>"
// into var, without the text's trailing newline; whether it gave any text.
static bool uevent_var(struct device *dev, struct device_attribute *attr, char *page, const char *key, char *var)
{
	ssize_t n;

	// The same page serves NAME and then STATE; clearing it keeps the first text from showing
	// behind the second and ends the text with a zero.
	memset(page, 0, PAGE_SIZE);
	n = attr->show(dev, attr, page);
	if (n <= 0)
		return false;
	// Just the last newline goes. With several cables the STATE text keeps the newlines between
	// them.
	if (page[n - 1] == '\n')
		page[n - 1] = 0;
	// Cuts the text at 119 characters plus the final zero, so a long cable list is shortened
	// rather than overrunning var.
	snprintf(var, EXTCON_UEVENT_VAR_LEN, "%s=%s", key, page);
	return true;
}

// Tells kernel listeners first, those of the cable and then those of all cables, and user space
// last through a change uevent. It does not check whether anything changed.
int extcon_sync(struct extcon_dev *edev, unsigned int id)
{
	char name_var[EXTCON_UEVENT_VAR_LEN], state_var[EXTCON_UEVENT_VAR_LEN];
	// Room for NAME, STATE and the closing null.
	char *envp[3];
	unsigned long flags;
	int index = cable_index(edev, id), state, n = 0;
	char *page;

	if (index < 0)
		return index;
	// The state is copied and the lock dropped before the chains run. A callback may then call
	// extcon_get_state, which takes the same lock and would deadlock if it were still held.
	spin_lock_irqsave(&edev->lock, flags);
	state = cable_attached(edev, index);
	spin_unlock_irqrestore(&edev->lock, flags);

	// Listeners get the copied state as the event and edev as the data. For a cable with index 2
	// that is chain nh[2], then nh_all.
	raw_notifier_call_chain(&edev->nh[index], state, edev);
	raw_notifier_call_chain(&edev->nh_all, state, edev);

	// Providers sync from their interrupt handlers: never sleep here.
	page = (char *)get_zeroed_page(GFP_ATOMIC);
	// The chains have already run by now. User space still gets a change event, without NAME and
	// STATE, and the caller gets -ENOMEM although the listeners were told.
	if (!page) {
		pr_err("out of memory in extcon_set_state\n");
		kobject_uevent(&edev->dev.kobj, KOBJ_CHANGE);
		return -ENOMEM;
	}
	if (uevent_var(&edev->dev, &dev_attr_name, page, "NAME", name_var))
		envp[n++] = name_var;
	if (uevent_var(&edev->dev, &dev_attr_state, page, "STATE", state_var))
		envp[n++] = state_var;
	envp[n] = nullptr;
	kobject_uevent_env(&edev->dev.kobj, KOBJ_CHANGE, envp);
	free_page((unsigned long)page);
	return 0;
}
EXPORT_SYMBOL_GPL(extcon_sync);

// Setting a state that already holds returns 0 from the first step, so listeners and user space
// are told again. A refused change stops before anyone is told.
int extcon_set_state_sync(struct extcon_dev *edev, unsigned int id, bool attached)
{
	int ret = extcon_set_state(edev, id, attached);

	if (ret < 0)
		return ret;
	return extcon_sync(edev, id);
}
EXPORT_SYMBOL_GPL(extcon_set_state_sync);

// A detached cable reads as 0 with success; -EPERM means the provider has not declared the
// property with extcon_set_property_capability.
int extcon_get_property(struct extcon_dev *edev, unsigned int id, unsigned int prop, s32 *value)
{
	unsigned long flags, *caps;
	unsigned int bit;
	int index, ret = 0;

	if (!value)
		return -EINVAL;
	*value = 0;
	// The result was set to 0 before this check, so the caller finds a defined value on these
	// errors too.
	index = property_cable_index(edev, id, prop);
	if (index < 0)
		return index;
	struct extcon_cable *cable = &edev->cables[index];
	s32 *slot = property_value(cable, prop, &caps, &bit);

	spin_lock_irqsave(&edev->lock, flags);
	// The shift binds tighter than the mask: for bit 2 this tests caps against 4.
	if (!(*caps & 1ul << bit))
		ret = -EPERM;
	else if (cable_attached(edev, index))
		*value = *slot;
	spin_unlock_irqrestore(&edev->lock, flags);
	return ret;
}
EXPORT_SYMBOL_GPL(extcon_get_property);

// Needs the capability but not an attached cable. A value set while detached is kept, reads as 0
// until the cable is attached and then shows.
int extcon_set_property(struct extcon_dev *edev, unsigned int id, unsigned int prop, s32 value)
{
	unsigned long flags, *caps;
	unsigned int bit;
	int index = property_cable_index(edev, id, prop), ret = 0;

	if (index < 0)
		return index;
	struct extcon_cable *cable = &edev->cables[index];
	s32 *slot = property_value(cable, prop, &caps, &bit);

	spin_lock_irqsave(&edev->lock, flags);
	if (!(*caps & 1ul << bit))
		ret = -EPERM;
	else
		*slot = value;
	spin_unlock_irqrestore(&edev->lock, flags);
	return ret;
}
EXPORT_SYMBOL_GPL(extcon_set_property);

// Sends the same cable notification as a state change, with the attached state and not the
// property as the event; listeners have to read the property themselves.
int extcon_set_property_sync(struct extcon_dev *edev, unsigned int id, unsigned int prop, s32 value)
{
	int ret = extcon_set_property(edev, id, prop, value);

	if (ret < 0)
		return ret;
	return extcon_sync(edev, id);
}
EXPORT_SYMBOL_GPL(extcon_set_property_sync);

// Returns 1 or 0, or a negative error for a property that does not fit the cable.
int extcon_get_property_capability(struct extcon_dev *edev, unsigned int id, unsigned int prop)
{
	unsigned long *caps;
	unsigned int bit;
	int index = property_cable_index(edev, id, prop);

	if (index < 0)
		return index;
	property_value(&edev->cables[index], prop, &caps, &bit);
	return (*caps >> bit) & 1;
}
EXPORT_SYMBOL_GPL(extcon_get_property_capability);

// Has to come before extcon_set_property for this property. It works on a registered device alone,
// because the cables that hold the capabilities are built by registration and start with none.
int extcon_set_property_capability(struct extcon_dev *edev, unsigned int id, unsigned int prop)
{
	unsigned long flags, *caps;
	unsigned int bit;
	int index = property_cable_index(edev, id, prop);

	if (index < 0)
		return index;
	property_value(&edev->cables[index], prop, &caps, &bit);
	spin_lock_irqsave(&edev->lock, flags);
	*caps |= 1ul << bit;
	spin_unlock_irqrestore(&edev->lock, flags);
	return 0;
}
EXPORT_SYMBOL_GPL(extcon_set_property_capability);

// A notifier chain changed with interrupts off, as states are.
static int change_chain(struct extcon_dev *edev, struct raw_notifier_head *nh, struct notifier_block *nb, bool add)
{
	unsigned long flags;
	int ret;

	// Raw notifier chains have no locking of their own, so changes to them are serialised here.
	spin_lock_irqsave(&edev->lock, flags);
	ret = add ? raw_notifier_chain_register(nh, nb) : raw_notifier_chain_unregister(nh, nb);
	spin_unlock_irqrestore(&edev->lock, flags);
	return ret;
}

int extcon_register_notifier(struct extcon_dev *edev, unsigned int id, struct notifier_block *nb)
{
	int index;

	// The device is tested here because the index search below reads it without a check of its
	// own.
	if (!edev || !nb)
		return -EINVAL;
	index = find_cable_index_by_id(edev, id);
	if (index < 0)
		return index;
	return change_chain(edev, &edev->nh[index], nb, true);
}
EXPORT_SYMBOL_GPL(extcon_register_notifier);

// The id must be the one given at registration, since it selects the chain that is searched for
// nb.
int extcon_unregister_notifier(struct extcon_dev *edev, unsigned int id, struct notifier_block *nb)
{
	int index;

	if (!edev || !nb)
		return -EINVAL;
	index = find_cable_index_by_id(edev, id);
	if (index < 0)
		return index;
	return change_chain(edev, &edev->nh[index], nb, false);
}
EXPORT_SYMBOL_GPL(extcon_unregister_notifier);

// This chain is set up by extcon_dev_register, so a listener can join once the device is
// registered.
int extcon_register_notifier_all(struct extcon_dev *edev, struct notifier_block *nb)
{
	if (!edev || !nb)
		return -EINVAL;
	return change_chain(edev, &edev->nh_all, nb, true);
}
EXPORT_SYMBOL_GPL(extcon_register_notifier_all);

int extcon_unregister_notifier_all(struct extcon_dev *edev, struct notifier_block *nb)
{
	if (!edev || !nb)
		return -EINVAL;
	return change_chain(edev, &edev->nh_all, nb, false);
}
EXPORT_SYMBOL_GPL(extcon_unregister_notifier_all);

// Embedded devices belong to their provider: nothing to free here.
static void extcon_dev_release(struct device *) {}

// Keeps the pointer and not a copy, so the id list must live as long as the device. It must end
// with EXTCON_CABLE_NONE, which registration looks for. Errors come back as error pointers, not
// null.
struct extcon_dev *extcon_dev_allocate(const unsigned int *supported_cable)
{
	struct extcon_dev *edev;

	if (!supported_cable)
		return (struct extcon_dev *)ERR_PTR(-EINVAL);
	edev = (struct extcon_dev *)kzalloc(sizeof(*edev), GFP_KERNEL);
	if (!edev)
		return (struct extcon_dev *)ERR_PTR(-ENOMEM);
	edev->max_supported = 0;
	edev->supported_cable = supported_cable;
	return edev;
}
EXPORT_SYMBOL_GPL(extcon_dev_allocate);

// Frees the structure alone; a registered device must be unregistered first, as it is still on the
// list and has its parts attached.
void extcon_dev_free(struct extcon_dev *edev) { kfree(edev); }
EXPORT_SYMBOL_GPL(extcon_dev_free);

// What registration built beside the device: mutual-exclusion files, cable
// group names, the group list, cables and chains.
static void free_registration_parts(struct extcon_dev *edev)
{
	// Works on a half-built device too. An entry of mutex_attrs is filled in after its name
	// exists, so the first null ends the names to free.
	if (edev->mutex_files) {
		for (int i = 0; edev->mutex_attrs && edev->mutex_attrs[i]; i++)
			kfree(edev->mutex_files[i].attr.name);
	}
	kfree(edev->mutex_files);
	kfree(edev->mutex_attrs);
	// Cleared so that a second call finds nothing to free.
	edev->mutex_files = nullptr;
	edev->mutex_attrs = nullptr;
	// The cables come from zeroed memory, so names not reached by a failed build are null and
	// kfree ignores them.
	if (edev->cables)
		for (int i = 0; i < edev->max_supported; i++)
			kfree(edev->cables[i].group.name);
	kfree(edev->type.groups);
	edev->type.groups = nullptr;
	kfree(edev->cables);
	edev->cables = nullptr;
	kfree(edev->nh);
	edev->nh = nullptr;
}

// The cable directories, mutual-exclusion files, group list and chains.
static int build_registration_parts(struct extcon_dev *edev)
{
	// One group for each cable, plus one more below if there are exclusion masks.
	int groups = edev->max_supported, masks = 0;
	const struct attribute_group **list;

	// On any failure this returns with the parts made so far still in edev; the caller passes them
	// to free_registration_parts.
	edev->cables = (struct extcon_cable *)kcalloc(edev->max_supported, sizeof(struct extcon_cable), GFP_KERNEL);
	if (!edev->cables)
		return -ENOMEM;
	for (int i = 0; i < edev->max_supported; i++) {
		struct extcon_cable *cable = &edev->cables[i];

		// The show functions reach the device and the cable id through these two fields.
		cable->edev = edev;
		cable->cable_index = i;
		// Becomes the directory name, such as cable.0, with the cable's files "name" and "state"
		// in it.
		cable->group.name = kasprintf(GFP_KERNEL, "cable.%d", i);
		if (!cable->group.name)
			return -ENOMEM;
		cable->attr_name = {{"name", 0444}, cable_name_show, nullptr};
		cable->attr_state = {{"state", 0444}, cable_state_show, nullptr};
		cable->attrs[0] = &cable->attr_name.attr;
		cable->attrs[1] = &cable->attr_state.attr;
		cable->attrs[2] = nullptr;
		cable->group.attrs = cable->attrs;
	}
	if (edev->mutually_exclusive) {
		// Counts up to the zero that ends the list, as breaks_exclusion reads it.
		while (edev->mutually_exclusive[masks])
			masks++;
		edev->mutex_files =
			(struct device_attribute *)kcalloc(masks, sizeof(struct device_attribute), GFP_KERNEL);
		// One entry more than there are masks: the zeroed last one ends the attribute list.
		edev->mutex_attrs = (struct attribute **)kcalloc(masks + 1, sizeof(struct attribute *), GFP_KERNEL);
		if (!edev->mutex_files || !edev->mutex_attrs)
			return -ENOMEM;
		for (int i = 0; i < masks; i++) {
			// The mask itself is the file name: 0x3 gives a file called 0x3.
			char *name = kasprintf(GFP_KERNEL, "0x%x", edev->mutually_exclusive[i]);

			if (!name)
				return -ENOMEM;
			// Mode 0, as there is no content to read.
			edev->mutex_files[i] = {{name, 0}, mutex_file_show, nullptr};
			edev->mutex_attrs[i] = &edev->mutex_files[i].attr;
		}
		edev->mutex_group.name = "mutually_exclusive";
		edev->mutex_group.attrs = edev->mutex_attrs;
		groups++;
	}
	// Three cables with exclusion masks need 4 groups and so 5 entries, the last staying null as
	// the end mark.
	list = (const struct attribute_group **)kcalloc(groups + 1, sizeof(*list), GFP_KERNEL);
	if (!list)
		return -ENOMEM;
	for (int i = 0; i < edev->max_supported; i++)
		list[i] = &edev->cables[i].group;
	if (edev->mutually_exclusive)
		list[edev->max_supported] = &edev->mutex_group;
	// The group list depends on the provider's cables, so every device has a type of its own
	// instead of a shared one.
	edev->type.groups = list;
	edev->type.name = edev->name;
	edev->type.release = extcon_dev_release;
	edev->dev.type = &edev->type;

	// One chain per cable, at the same index as the cable.
	edev->nh = (struct raw_notifier_head *)kcalloc(edev->max_supported, sizeof(*edev->nh), GFP_KERNEL);
	if (!edev->nh)
		return -ENOMEM;
	for (int i = 0; i < edev->max_supported; i++)
		RAW_INIT_NOTIFIER_HEAD(&edev->nh[i]);
	return 0;
}

// The device must have its parent set, as the name is taken from it. On failure edev still belongs
// to the caller and may be freed.
int extcon_dev_register(struct extcon_dev *edev)
{
	int ret, index = 0;

	ret = extcon_class_init();
	if (ret)
		return ret;
	if (!edev || !edev->supported_cable)
		return -EINVAL;
	while (edev->supported_cable[index] != EXTCON_CABLE_NONE) {
		// The step comes before the test, so exactly EXTCON_MAX_CABLES ids followed by the end
		// mark are accepted and one more is refused.
		if (++index > EXTCON_MAX_CABLES) {
			pr_err("exceed the maximum number of supported cables\n");
			return -EINVAL;
		}
	}
	edev->max_supported = index;

	edev->dev.dev_class = &extcon_class;
	edev->dev.release = extcon_dev_release;
	// This is the name that extcon_get_extcon_dev compares. It is the provider's device name, not
	// the "extcon%u" name given below.
	edev->name = edev->dev.parent ? dev_name(edev->dev.parent) : nullptr;
	if (!edev->name || !edev->name[0]) {
		pr_err("extcon device name is null\n");
		return -EINVAL;
	}

	ret = ida_alloc(&extcon_dev_ids, GFP_KERNEL);
	if (ret < 0)
		return ret;
	edev->id = ret;

	// Cleared so that a failed build frees its own parts and not pointers left from before.
	edev->cables = nullptr;
	edev->nh = nullptr;
	edev->mutex_files = nullptr;
	edev->mutex_attrs = nullptr;
	edev->type = {};
	// With an empty cable list none of these parts exist, nh stays null, and calls that take a
	// cable id are refused.
	if (edev->max_supported) {
		ret = build_registration_parts(edev);
		if (ret) {
			free_registration_parts(edev);
			ida_free(&extcon_dev_ids, edev->id);
			return -ENOMEM;
		}
	}

	// The lock, driver data and state have to be ready before device_add, because the sysfs files
	// can be read as soon as they appear.
	spin_lock_init(&edev->lock);
	RAW_INIT_NOTIFIER_HEAD(&edev->nh_all);
	dev_set_drvdata(&edev->dev, edev);
	edev->state = 0;
	device_initialize(&edev->dev);
	ret = dev_set_name(&edev->dev, "extcon%u", edev->id);
	if (!ret)
		ret = device_add(&edev->dev);
	if (ret) {
		// After device_initialize the device is given up with a put. The release function frees
		// nothing, so edev is still valid for the two lines that follow.
		put_device(&edev->dev);
		free_registration_parts(edev);
		ida_free(&extcon_dev_ids, edev->id);
		return ret;
	}

	// Comes last, so a lookup cannot find a device that is not fully registered.
	mutex_lock(&extcon_dev_list_lock);
	list_add(&edev->entry, &extcon_dev_list);
	mutex_unlock(&extcon_dev_list_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(extcon_dev_register);

void extcon_dev_unregister(struct extcon_dev *edev)
{
	if (!edev)
		return;
	// Off the list first, so no new lookup finds a device that is being taken down.
	mutex_lock(&extcon_dev_list_lock);
	list_del(&edev->entry);
	mutex_unlock(&extcon_dev_list_lock);

	// This extra reference keeps the device from its final release until the put at the end, after
	// its parts are freed.
	if (!get_device(&edev->dev)) {
		pr_err("Failed to unregister extcon_dev\n");
		return;
	}
	ida_free(&extcon_dev_ids, edev->id);
	device_unregister(&edev->dev);
	// Must follow device_unregister: the sysfs files being removed there use the attributes and
	// names that this frees.
	free_registration_parts(edev);
	put_device(&edev->dev);
}
EXPORT_SYMBOL_GPL(extcon_dev_unregister);

// Takes no reference on the device it returns. A name not found gives -EPROBE_DEFER and not
// -ENODEV, so that a consumer's probe is tried again once the provider may have registered.
struct extcon_dev *extcon_get_extcon_dev(const char *name)
{
	struct extcon_dev *sd;

	if (!name)
		return (struct extcon_dev *)ERR_PTR(-EINVAL);
	mutex_lock(&extcon_dev_list_lock);
	list_for_each_entry(sd, &extcon_dev_list, entry) {
		if (!strcmp(sd->name, name)) {
			mutex_unlock(&extcon_dev_list_lock);
			return sd;
		}
	}
	mutex_unlock(&extcon_dev_list_lock);
	return (struct extcon_dev *)ERR_PTR(-EPROBE_DEFER);
}
EXPORT_SYMBOL_GPL(extcon_get_extcon_dev);

struct extcon_dev *extcon_find_edev_by_node(struct device_node *node)
{
	struct extcon_dev *edev;

	mutex_lock(&extcon_dev_list_lock);
	list_for_each_entry(edev, &extcon_dev_list, entry) {
		// The node belongs to the provider, which is the parent; the extcon device itself is not
		// compared.
		if (edev->dev.parent && edev->dev.parent->of_node == node) {
			mutex_unlock(&extcon_dev_list_lock);
			return edev;
		}
	}
	mutex_unlock(&extcon_dev_list_lock);
	return (struct extcon_dev *)ERR_PTR(-EPROBE_DEFER);
}
EXPORT_SYMBOL_GPL(extcon_find_edev_by_node);

// index picks the entry in the "extcon" property of the consumer's node. A missing entry gives
// -ENODEV, while a provider that is named but not yet registered gives -EPROBE_DEFER.
struct extcon_dev *extcon_get_edev_by_phandle(struct device *dev, int index)
{
	struct device_node *node;
	struct extcon_dev *edev;

	if (!dev || !dev->of_node)
		return (struct extcon_dev *)ERR_PTR(-EINVAL);
	node = of_parse_phandle(dev->of_node, "extcon", index);
	if (!node)
		return (struct extcon_dev *)ERR_PTR(-ENODEV);
	edev = extcon_find_edev_by_node(node);
	// The reference from of_parse_phandle was needed for the comparison alone and is dropped
	// whether or not a device was found.
	of_node_put(node);
	return edev;
}
EXPORT_SYMBOL_GPL(extcon_get_edev_by_phandle);

const char *extcon_get_edev_name(struct extcon_dev *edev) { return edev ? edev->name : nullptr; }
EXPORT_SYMBOL_GPL(extcon_get_edev_name);

// Managed forms: the device's resources release what was taken.
static void devm_extcon_dev_release(struct device *, void *res) { extcon_dev_free(*(struct extcon_dev **)res); }
// Managed resources are released last in, first out. A device allocated and then registered in
// managed form on the same dev is thus unregistered before it is freed.
static void devm_extcon_dev_unreg(struct device *, void *res) { extcon_dev_unregister(*(struct extcon_dev **)res); }

// The resource holds a pointer to the device, so one step through res gives the value to compare
// with data.
static int devm_extcon_dev_match(struct device *, void *res, void *data)
{
	struct extcon_dev **r = (struct extcon_dev **)res;

	if (WARN_ON(!r || !*r))
		return 0;
	return *r == data;
}

struct extcon_dev *devm_extcon_dev_allocate(struct device *dev, const unsigned int *supported_cable)
{
	struct extcon_dev **ptr, *edev;

	// The record is allocated before the device, so no step that can fail is left once the device
	// exists.
	ptr = (struct extcon_dev **)devres_alloc(devm_extcon_dev_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct extcon_dev *)ERR_PTR(-ENOMEM);
	edev = extcon_dev_allocate(supported_cable);
	if (IS_ERR(edev)) {
		devres_free(ptr);
		return edev;
	}
	// Gives registration the parent it needs for the device's name.
	edev->dev.parent = dev;
	*ptr = edev;
	devres_add(dev, ptr);
	return edev;
}
EXPORT_SYMBOL_GPL(devm_extcon_dev_allocate);

void devm_extcon_dev_free(struct device *dev, struct extcon_dev *edev)
{
	// Finds the record, removes it and runs its release function, which does the real freeing. The
	// warning appears if dev has no such record.
	WARN_ON(devres_release(dev, devm_extcon_dev_release, devm_extcon_dev_match, edev));
}
EXPORT_SYMBOL_GPL(devm_extcon_dev_free);

int devm_extcon_dev_register(struct device *dev, struct extcon_dev *edev)
{
	struct extcon_dev **ptr;
	int ret;

	ptr = (struct extcon_dev **)devres_alloc(devm_extcon_dev_unreg, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	ret = extcon_dev_register(edev);
	// The record was never added to dev, so it is freed without running its release function.
	if (ret) {
		devres_free(ptr);
		return ret;
	}
	*ptr = edev;
	devres_add(dev, ptr);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_extcon_dev_register);

void devm_extcon_dev_unregister(struct device *dev, struct extcon_dev *edev)
{
	WARN_ON(devres_release(dev, devm_extcon_dev_unreg, devm_extcon_dev_match, edev));
}
EXPORT_SYMBOL_GPL(devm_extcon_dev_unregister);

// Serves both as the stored record and as the key that the unregister functions search with.
struct extcon_dev_notifier_devres {
	struct extcon_dev *edev;
	unsigned int id;
	struct notifier_block *nb;
};

static void devm_extcon_dev_notifier_unreg(struct device *, void *res)
{
	auto *dr = (struct extcon_dev_notifier_devres *)res;

	extcon_unregister_notifier(dr->edev, dr->id, dr->nb);
}

static void devm_extcon_dev_notifier_all_unreg(struct device *, void *res)
{
	auto *dr = (struct extcon_dev_notifier_devres *)res;

	extcon_unregister_notifier_all(dr->edev, dr->nb);
}

// All three fields must agree, as one notifier block pointer could be paired with different
// cables. The records for all cables carry id 0 on both sides.
static int devm_extcon_notifier_match(struct device *, void *res, void *data)
{
	auto *dr = (struct extcon_dev_notifier_devres *)res;
	auto *want = (struct extcon_dev_notifier_devres *)data;

	return dr->edev == want->edev && dr->nb == want->nb && dr->id == want->id;
}

int devm_extcon_register_notifier(struct device *dev, struct extcon_dev *edev, unsigned int id,
				  struct notifier_block *nb)
{
	struct extcon_dev_notifier_devres *ptr;
	int ret;

	ptr = (struct extcon_dev_notifier_devres *)devres_alloc(devm_extcon_dev_notifier_unreg, sizeof(*ptr),
								GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	// The record joins dev only after this succeeds, so the later release never removes a notifier
	// that was not registered.
	ret = extcon_register_notifier(edev, id, nb);
	if (ret) {
		devres_free(ptr);
		return ret;
	}
	*ptr = {edev, id, nb};
	devres_add(dev, ptr);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_extcon_register_notifier);

int devm_extcon_register_notifier_all(struct device *dev, struct extcon_dev *edev, struct notifier_block *nb)
{
	struct extcon_dev_notifier_devres *ptr;
	int ret;

	ptr = (struct extcon_dev_notifier_devres *)devres_alloc(devm_extcon_dev_notifier_all_unreg, sizeof(*ptr),
								GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	// A null device or notifier is refused here, and the unused record is then freed.
	ret = extcon_register_notifier_all(edev, nb);
	if (ret) {
		devres_free(ptr);
		return ret;
	}
	*ptr = {edev, 0, nb};
	devres_add(dev, ptr);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_extcon_register_notifier_all);

void devm_extcon_unregister_notifier(struct device *dev, struct extcon_dev *edev, unsigned int id,
				     struct notifier_block *nb)
{
	// A key on the stack is enough, because the search compares its fields and does not keep it.
	struct extcon_dev_notifier_devres want = {edev, id, nb};

	WARN_ON(devres_release(dev, devm_extcon_dev_notifier_unreg, devm_extcon_notifier_match, &want));
}
EXPORT_SYMBOL_GPL(devm_extcon_unregister_notifier);

void devm_extcon_unregister_notifier_all(struct device *dev, struct extcon_dev *edev, struct notifier_block *nb)
{
	struct extcon_dev_notifier_devres want = {edev, 0, nb};

	// The release function given here tells these records apart from those of a single cable, even
	// one whose id is 0.
	WARN_ON(devres_release(dev, devm_extcon_dev_notifier_all_unreg, devm_extcon_notifier_match, &want));
}
EXPORT_SYMBOL_GPL(devm_extcon_unregister_notifier_all);
