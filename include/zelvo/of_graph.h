/*
 * The device-tree graph: a device's "port" children (optionally under
 * "ports") hold "endpoint" children whose "remote-endpoint" names the
 * endpoint at the other end. Ports and endpoints are numbered by "reg".
 */
#pragma once

#include <zelvo/of.h>

struct of_endpoint {
	unsigned int port;
	unsigned int id;
	const struct device_node *local_node;
};

bool of_graph_is_present(const struct device_node *node);
int of_graph_parse_endpoint(const struct device_node *node, struct of_endpoint *endpoint);
int of_graph_get_endpoint_count(const struct device_node *np);
struct device_node *of_graph_get_port_by_id(struct device_node *node, u32 id);
struct device_node *of_graph_get_next_endpoint(const struct device_node *parent, struct device_node *prev);
/* -1 for either number matches any. */
struct device_node *of_graph_get_endpoint_by_regs(const struct device_node *parent, int port_reg, int reg);
struct device_node *of_graph_get_remote_endpoint(const struct device_node *node);
struct device_node *of_graph_get_port_parent(struct device_node *node);
struct device_node *of_graph_get_remote_port_parent(const struct device_node *node);
struct device_node *of_graph_get_remote_port(const struct device_node *node);
/* The available device at the other end of that endpoint, or null. */
struct device_node *of_graph_get_remote_node(const struct device_node *node, u32 port, u32 endpoint);

#define for_each_endpoint_of_node(parent, child) \
	for (child = of_graph_get_next_endpoint(parent, nullptr); child; child = of_graph_get_next_endpoint(parent, child))
