// Interrupt controllers that are platform devices start only after their
// parent controller has registered its domain; until then their probe is
// deferred and retried.
#include <zelvo/irqchip.h>
#include <zelvo/platform_device.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/of_irq.h>
#include <zelvo/irqdomain.h>
#include <zelvo/errno.h>

int platform_irqchip_probe(struct platform_device *pdev)
{
	struct device_node *np = pdev->dev.of_node;
	struct device_node *par_np = of_irq_find_parent(np);
	of_irq_init_cb_t irq_init_cb = (of_irq_init_cb_t)of_device_get_match_data(&pdev->dev);
	int ret;

	if (!irq_init_cb) {
		of_node_put(par_np);
		return -EINVAL;
	}
	// A node that is its own parent is a root controller.
	if (par_np == np) {
		of_node_put(par_np);
		par_np = nullptr;
	}
	if (par_np && !irq_find_matching_fwnode(of_fwnode_handle(par_np), IRQ_BUS_ANY)) {
		of_node_put(par_np);
		return -EPROBE_DEFER;
	}
	ret = irq_init_cb(np, par_np);
	of_node_put(par_np);
	return ret;
}
