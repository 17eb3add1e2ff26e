#pragma once
// Interrupts of the uniprocessor the guest kernel sees. A kernel thread that disables interrupts takes the one
// interrupt token and holds it until it enables them again; host threads that deliver interrupts (the clock, the
// message bus) hold the delivery lock around the guest's handler.
//
// Lock order: delivery lock, then the token, then the CPU lock. No thread waits for the token while it holds the
// CPU lock: InterruptDisable lets go of the CPU lock while it waits.

void InterruptEnable();
void InterruptDisable();
int InterruptIsEnabled();

void InterruptDeliveryLockAcquire();
void InterruptDeliveryLockRelease();
