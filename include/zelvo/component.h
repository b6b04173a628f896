/*
 * Component aggregation (drivers/base/component.cpp): an aggregate device
 * is brought up once every component its match list names has registered,
 * and taken down when any of them goes.
 */
#pragma once

#include <zelvo/types.h>

struct device;
struct device_node;

struct component_bind_ops {
	int (*bind)(struct device *comp, struct device *parent, void *data);
	void (*unbind)(struct device *comp, struct device *parent, void *data);
};

struct aggregate_ops {
	int (*bind)(struct device *parent);
	void (*unbind)(struct device *parent);
};

struct component_match_list;

/*
 * Appends an entry to *matchptr (null at first: the list is made as a
 * managed resource of parent); after a failure *matchptr is an error
 * pointer and later calls do nothing.
 */
void component_match_add_release(struct device *parent, struct component_match_list **matchptr,
				 void (*release)(struct device *parent, void *data),
				 int (*compare)(struct device *dev, void *data), void *data);
void component_match_add_typed(struct device *parent, struct component_match_list **matchptr,
			       int (*compare_typed)(struct device *dev, int subcomponent, void *data), void *data);
static inline void component_match_add(struct device *parent, struct component_match_list **matchptr,
				       int (*compare)(struct device *dev, void *data), void *data)
{
	component_match_add_release(parent, matchptr, nullptr, compare, data);
}

int component_master_add_with_match(struct device *parent, const struct aggregate_ops *ops,
				    struct component_match_list *match);
void component_master_del(struct device *parent, const struct aggregate_ops *ops);

int component_add(struct device *dev, const struct component_bind_ops *ops);
/* subcomponent 0 is refused (-EINVAL): it marks untyped components. */
int component_add_typed(struct device *dev, const struct component_bind_ops *ops, int subcomponent);
void component_del(struct device *dev, const struct component_bind_ops *ops);

/* From the aggregate's own bind and unbind, with the component lock held. */
int component_bind_all(struct device *parent, void *data);
void component_unbind_all(struct device *parent, void *data);

int component_compare_dev(struct device *dev, void *data);
int component_compare_dev_name(struct device *dev, void *data);
int component_compare_of(struct device *dev, void *data);
void component_release_of(struct device *dev, void *data);
