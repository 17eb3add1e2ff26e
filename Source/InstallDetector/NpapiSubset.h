#pragma once
// The part of the browser plug-in interface (the Netscape Plugin API) that the install detector implements: the
// entry points a browser calls and the plug-in function table it has them fill, in the layout of a 64-bit
// browser. Every type that the detector only passes on is opaque here.

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int16_t NPError;
typedef int16_t NPReason;
typedef uint8_t NPBool;
typedef char* NPMIMEType;

enum : NPError {
    NPERR_NO_ERROR = 0,
    NPERR_GENERIC_ERROR = 1,
    NPERR_INVALID_FUNCTABLE_ERROR = 3,
};

// Stream types: the detector takes any stream as a file only.
enum : uint16_t { NP_ASFILEONLY = 4 };

typedef struct NPP_t {
    void* pdata;  // the plug-in's own
    void* ndata;  // the browser's own
} NPP_t, *NPP;

typedef struct NPNetscapeFuncs NPNetscapeFuncs;
typedef struct NPSavedData NPSavedData;
typedef struct NPWindow NPWindow;
typedef struct NPStream NPStream;
typedef struct NPPrint NPPrint;
typedef int NPPVariable;
typedef int NPNVariable;

// Values a browser asks for through NP_GetValue.
enum : int { NPPVpluginNameString = 1, NPPVpluginDescriptionString = 2 };

typedef struct NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPError (*newp)(NPMIMEType type, NPP instance, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                    NPSavedData* saved);
    NPError (*destroy)(NPP instance, NPSavedData** save);
    NPError (*setwindow)(NPP instance, NPWindow* window);
    NPError (*newstream)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype);
    NPError (*destroystream)(NPP instance, NPStream* stream, NPReason reason);
    void (*asfile)(NPP instance, NPStream* stream, const char* fname);
    int32_t (*writeready)(NPP instance, NPStream* stream);
    int32_t (*write)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
    void (*print)(NPP instance, NPPrint* platformPrint);
    int16_t (*event)(NPP instance, void* event);
    void (*urlnotify)(NPP instance, const char* url, NPReason reason, void* notifyData);
    void* javaClass;  // not the plug-in's: left as the browser set it
    NPError (*getvalue)(NPP instance, NPPVariable variable, void* value);
    NPError (*setvalue)(NPP instance, NPNVariable variable, void* value);
    // Later entries (focus, redirects, ...) are not used by the detector.
} NPPluginFuncs;

// What a table must hold for the detector: everything up to and including the set-value entry.
static_assert(offsetof(NPPluginFuncs, setvalue) + sizeof(void*) == 120);

}  // extern "C"
