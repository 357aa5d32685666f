// The import slots of the host operations, for the module's code that a
// host executable links into itself (the channel of --explain, and the
// tests that run it): compiled for the DLL, that code calls each operation
// through the slot __imp__<name>, which here holds the executable's own
// definition.
#include "host/qel_host.h"

#define QEL_IMPORT_SLOT(name) extern "C" decltype(&name) const qel_import_slot_##name __asm__("__imp__" #name) = &name;

QEL_IMPORT_SLOT(GetParam)
QEL_IMPORT_SLOT(ParseChannelId)
QEL_IMPORT_SLOT(ChannelConstruct)
QEL_IMPORT_SLOT(ChannelDestruct)
QEL_IMPORT_SLOT(SetInfoText)
QEL_IMPORT_SLOT(RequestEvents)
QEL_IMPORT_SLOT(NewMessage)
QEL_IMPORT_SLOT(DeliverMessage)
QEL_IMPORT_SLOT(WriteLog)
QEL_IMPORT_SLOT(ChannelSlot0)
QEL_IMPORT_SLOT(ChannelSlot1)
QEL_IMPORT_SLOT(ChannelSlot4)
