// Device-managed interrupt requests and descriptor ranges: released with
// the device's other managed resources when its driver detaches.
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/gfp.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>

// Each managed call allocates its devres record first, takes the interrupt or descriptor range
// next, and only then fills the record and adds it to the device. A failed allocation therefore
// leaves nothing to undo, and a failed request only has to free a record the device never saw. The
// release callbacks read the record back to learn what to give up.
struct irq_devres {
	unsigned int irq;
	void *cookie;
};

static void devm_irq_release(struct device *dev, void *res)
{
	struct irq_devres *dr = (struct irq_devres *)res;

	(void)dev;
	free_irq(dr->irq, dr->cookie);
}

static int devm_irq_match(struct device *dev, void *res, void *data)
{
	struct irq_devres *this_ = (struct irq_devres *)res, *match = (struct irq_devres *)data;

	(void)dev;
	// Both must agree: on a shared line several records carry the same irq and differ only in
	// cookie.
	return this_->irq == match->irq && this_->cookie == match->cookie;
}

// Requests through request and records {irq, cookie} on the device; a null
// name means the device's.
template <typename F>
static int devm_irq_request(struct device *dev, unsigned int irq, const char *name, void *cookie, F request)
{
	struct irq_devres *dr;
	int ret;

	dr = (struct irq_devres *)__devres_alloc_node(devm_irq_release, sizeof(*dr), GFP_KERNEL, NUMA_NO_NODE,
						      "devm_irq_release");
	if (!dr)
		return -ENOMEM;
	if (!name)
		name = dev_name(dev);
	ret = request(name);
	// Only negative results are failures; a positive one is kept as success and returned
	// unchanged.
	if (ret < 0) {
		devres_free(dr);
		return ret;
	}
	dr->irq = irq;
	dr->cookie = cookie;
	devres_add(dev, dr);
	return ret;
}

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
			      irq_handler_t thread_fn, unsigned long flags, const char *name, void *cookie)
{
	return devm_irq_request(dev, irq, name, cookie, [&](const char *n) {
		return request_threaded_irq(irq, handler, thread_fn, flags, n, cookie);
	});
}

int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				 unsigned long flags, const char *name, void *cookie)
{
	return devm_irq_request(dev, irq, name, cookie, [&](const char *n) {
		return request_any_context_irq(irq, handler, flags, n, cookie);
	});
}

void devm_free_irq(struct device *dev, unsigned int irq, void *cookie)
{
	struct irq_devres match = {irq, cookie};

	// Destroying drops the record without running devm_irq_release, so the line is freed
	// explicitly below, and detaching will not free it a second time.
	WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match));
	free_irq(irq, cookie);
}

struct irq_desc_devres {
	unsigned int from;
	unsigned int cnt;
};

static void devm_irq_desc_release(struct device *dev, void *res)
{
	struct irq_desc_devres *dr = (struct irq_desc_devres *)res;

	(void)dev;
	irq_free_descs(dr->from, dr->cnt);
}

int __devm_irq_alloc_descs(struct device *dev, int irq, unsigned int from, unsigned int cnt, int node,
			   struct module *owner, const struct irq_affinity_desc *affinity)
{
	struct irq_desc_devres *dr;
	int base;

	dr = (struct irq_desc_devres *)__devres_alloc_node(devm_irq_desc_release, sizeof(*dr), GFP_KERNEL,
							   NUMA_NO_NODE, "devm_irq_desc_release");
	if (!dr)
		return -ENOMEM;
	base = __irq_alloc_descs(irq, from, cnt, node, owner, affinity);
	if (base < 0) {
		devres_free(dr);
		return base;
	}
	// Record the base actually allocated, not the from argument: with from 16, cnt 4 and a
	// returned base of 20, release calls irq_free_descs(20, 4).
	dr->from = (unsigned int)base;
	dr->cnt = cnt;
	devres_add(dev, dr);
	return base;
}
