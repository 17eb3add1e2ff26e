// Qor-InstallDetector: a browser plug-in that does nothing but be there. A web page learns through the browser's
// list of plug-ins and MIME types that the product is installed. No instance ever takes data, draws or handles an
// event.

#include "InstallDetector/NpapiSubset.h"

#define QOR_EXPORT extern "C" __attribute__((visibility("default")))

// A browser's table must reach up to and including the set-value entry.
constexpr uint16_t kRequiredTableSize = 120;

QOR_EXPORT NPError NPP_New(NPMIMEType, NPP, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
    return NPERR_NO_ERROR;
}
QOR_EXPORT NPError NPP_Destroy(NPP, NPSavedData**) { return NPERR_NO_ERROR; }
QOR_EXPORT NPError NPP_SetWindow(NPP, NPWindow*) { return NPERR_NO_ERROR; }
QOR_EXPORT NPError NPP_NewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t* stype) {
    if (stype != nullptr) *stype = NP_ASFILEONLY;
    return NPERR_NO_ERROR;
}
QOR_EXPORT NPError NPP_DestroyStream(NPP, NPStream*, NPReason) { return NPERR_NO_ERROR; }
QOR_EXPORT void NPP_StreamAsFile(NPP, NPStream*, const char*) {}
QOR_EXPORT int32_t NPP_WriteReady(NPP, NPStream*) { return 0; }  // accepts no data
QOR_EXPORT int32_t NPP_Write(NPP, NPStream*, int32_t, int32_t, void*) { return 0; }
QOR_EXPORT void NPP_Print(NPP, NPPrint*) {}
QOR_EXPORT int16_t NPP_HandleEvent(NPP, void*) { return 0; }  // not handled
QOR_EXPORT void NPP_URLNotify(NPP, const char*, NPReason, void*) {}
// No value is supported.
QOR_EXPORT NPError NPP_GetValue(NPP, NPPVariable, void*) { return NPERR_GENERIC_ERROR; }
QOR_EXPORT NPError NPP_SetValue(NPP, NPNVariable, void*) { return NPERR_GENERIC_ERROR; }

QOR_EXPORT NPError NP_Initialize(NPNetscapeFuncs*) { return NPERR_NO_ERROR; }

QOR_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* table) {
    if (table == nullptr || table->size < kRequiredTableSize) return NPERR_INVALID_FUNCTABLE_ERROR;
    table->newp = NPP_New;
    table->destroy = NPP_Destroy;
    table->setwindow = NPP_SetWindow;
    table->newstream = NPP_NewStream;
    table->destroystream = NPP_DestroyStream;
    table->asfile = NPP_StreamAsFile;
    table->writeready = NPP_WriteReady;
    table->write = NPP_Write;
    table->print = NPP_Print;
    table->event = NPP_HandleEvent;
    table->urlnotify = NPP_URLNotify;
    table->getvalue = NPP_GetValue;
    table->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

QOR_EXPORT void NP_Shutdown() {}

// Where a bundle's property list would declare them, browsers on Linux ask the plug-in for its MIME type, name and
// description.
QOR_EXPORT const char* NP_GetMIMEDescription() {
    return "application/x-tervalonix-orvanta-installed::Tervalonix Orvanta installation";
}

QOR_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value) {
    if (value == nullptr) return NPERR_GENERIC_ERROR;
    switch (variable) {
        case NPPVpluginNameString: *static_cast<const char**>(value) = "Tervalonix Install Detector"; break;
        case NPPVpluginDescriptionString:
            *static_cast<const char**>(value) = "Tells web pages that Tervalonix Orvanta is installed.";
            break;
        default: return NPERR_GENERIC_ERROR;
    }
    return NPERR_NO_ERROR;
}

