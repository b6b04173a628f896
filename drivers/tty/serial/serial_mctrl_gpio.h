/*
 * Modem-control lines wired to GPIO pins instead of the UART's own: found
 * from the device's "<line>-gpios" properties, driven and read together
 * with the UART's lines. Every operation accepts a null record (a port
 * without such pins).
 */
#pragma once

#include <zelvo/types.h>

struct device;
struct uart_port;
struct gpio_desc;

enum mctrl_gpio_idx {
	UART_GPIO_CTS,
	UART_GPIO_DSR,
	UART_GPIO_DCD,
	UART_GPIO_RNG,
	UART_GPIO_RI = UART_GPIO_RNG,
	UART_GPIO_RTS,
	UART_GPIO_DTR,
	UART_GPIO_MAX,
};

struct mctrl_gpios;

struct mctrl_gpios *mctrl_gpio_init_noauto(struct device *dev, unsigned int idx);
struct mctrl_gpios *mctrl_gpio_init(struct uart_port *port, unsigned int idx);
void mctrl_gpio_free(struct device *dev, struct mctrl_gpios *gpios);
void mctrl_gpio_set(struct mctrl_gpios *gpios, unsigned int mctrl);
unsigned int mctrl_gpio_get(struct mctrl_gpios *gpios, unsigned int *mctrl);
unsigned int mctrl_gpio_get_outputs(struct mctrl_gpios *gpios, unsigned int *mctrl);
struct gpio_desc *mctrl_gpio_to_gpiod(struct mctrl_gpios *gpios, enum mctrl_gpio_idx gidx);
void mctrl_gpio_enable_ms(struct mctrl_gpios *gpios);
void mctrl_gpio_disable_ms_sync(struct mctrl_gpios *gpios);
void mctrl_gpio_disable_ms_no_sync(struct mctrl_gpios *gpios);
void mctrl_gpio_enable_irq_wake(struct mctrl_gpios *gpios);
void mctrl_gpio_disable_irq_wake(struct mctrl_gpios *gpios);
