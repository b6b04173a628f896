// Interrupt handler for Freescale's 16550 variants. Their UART reports a
// break once per character time and only clears it with the next valid
// character, so a break takes two interrupts: one that reports it and one
// that drains the data register without reading LSR.
#include <zelvo/serial_8250.h>
#include <zelvo/serial_core.h>
#include <zelvo/spinlock.h>
#include <zelvo/workqueue.h>
#include <zelvo/jiffies.h>

#include "8250.h"

int fsl8250_handle_irq(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	u16 lsr, orig_lsr;
	unsigned int iir;

	spin_lock_irqsave(&port->lock, flags);
	iir = port->serial_in(port, UART_IIR);
	if (iir & UART_IIR_NO_INT) {
		spin_unlock_irqrestore(&port->lock, flags);
		return 0;
	}

	if (up->lsr_saved_flags & UART_LSR_BI) {
		up->lsr_saved_flags &= ~UART_LSR_BI;
		// Clears data-ready, so no FIFO timeout interrupt follows.
		port->serial_in(port, UART_RX);
		spin_unlock_irqrestore(&port->lock, flags);
		return 1;
	}

	lsr = orig_lsr = (u16)port->serial_in(port, UART_LSR);
	if ((lsr & (UART_LSR_DR | UART_LSR_BI)) && (up->ier & (UART_IER_RLSI | UART_IER_RDI)))
		lsr = serial8250_rx_chars(up, lsr);

	// An overrun pauses reception for the configured time; one seen
	// during the pause starts the pause again.
	if ((orig_lsr & UART_LSR_OE) && up->overrun_backoff_time_ms > 0) {
		unsigned long delay;

		up->ier = (u8)port->serial_in(port, UART_IER);
		if (up->ier & (UART_IER_RLSI | UART_IER_RDI))
			port->ops->stop_rx(port);
		else
			cancel_delayed_work(&up->overrun_backoff);
		delay = msecs_to_jiffies(up->overrun_backoff_time_ms);
		schedule_delayed_work(&up->overrun_backoff, delay);
	}

	serial8250_modem_status(up);
	if ((lsr & UART_LSR_THRE) && (up->ier & UART_IER_THRI))
		serial8250_tx_chars(up);

	up->lsr_saved_flags |= orig_lsr & UART_LSR_BI;
	spin_unlock_irqrestore(&port->lock, flags);
	return 1;
}
