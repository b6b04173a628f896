// What the power-supply class's files share.
#pragma once

#include <zelvo/power_supply.h>

struct kobj_uevent_env;

// The class start-up, and the property attributes it prepares.
int power_supply_class_init(void);
void power_supply_init_attrs(void);
extern const struct attribute_group *power_supply_attr_groups[];
int power_supply_uevent(const struct device *dev, struct kobj_uevent_env *env);

// Whether the driver lists the property.
bool power_supply_has_property(const struct power_supply_desc *desc, enum power_supply_property psp);

// The class's texts: properties by number, and the values of the enumerated ones.
const char *power_supply_property_name(enum power_supply_property psp);
