/*
 * Interrupt-controller drivers probed as platform devices: the match data
 * of their table is the controller's set-up (node, parent node), called
 * once the parent controller's domain exists.
 */
#pragma once

struct platform_device;
struct device_node;

typedef int (*of_irq_init_cb_t)(struct device_node *np, struct device_node *parent);

/* 0, the set-up's error, -EINVAL without set-up, -EPROBE_DEFER while the parent is missing. */
int platform_irqchip_probe(struct platform_device *pdev);
