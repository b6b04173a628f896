// Unhandled and spurious interrupts.
#include <zelvo/init.h>

// Spurious-interrupt handling: the switches that choose how unhandled
// interrupts are treated.
int irqfixup;
bool noirqdebug;

static int irqfixup_setup(char *str)
{
	irqfixup = 1;
	return 1;
}
boot_switch(irqfixup, irqfixup_setup);

static int irqpoll_setup(char *str)
{
	irqfixup = 2;
	return 1;
}
boot_switch(irqpoll, irqpoll_setup);

static int noirqdebug_setup(char *str)
{
	noirqdebug = true;
	return 1;
}
boot_switch(noirqdebug, noirqdebug_setup);
