#pragma once
// The front-end's loopback commands, which the guest's agent calls at 10.0.2.2 on the announced port; both answer
// "ok":
//   /switchorientation?orientation=<0..3>   the guest's display turned (a missing value counts as 0)
//   /topActivityInfo  body "packageName=<package>&activityName=<activity>"   the application in the foreground; its
//                     package selects the input mapper's mapping file (InputMapper::setPackage, which takes
//                     package names only). Both values are logged escaped.
// The commands run on the listener's own thread (Common/HttpListener.h), never waiting for the console's main thread;
// their lines go through the logger's suppression, as the guest may send them in a stream.

#include <functional>

#include <QString>

#include "Common/CommandProcessor.h"

class InputMapper;

class FrontendCommandProcessor {
public:
    FrontendCommandProcessor();

    // Both before Listen: the commands read them on the listener's thread.
    void SetInputMapper(InputMapper* inputMapper) { mInputMapper = inputMapper; }
    // Who hears of /switchorientation (the console session); called on the listener's thread.
    void SetOrientationHandler(std::function<void(int orientation)> handler) { mOrientationHandler = std::move(handler); }
    // Listens on the first free port from 10000 to 10999; true when the listener is up.
    bool Listen() { return mCommandProcessor.listen(); }
    int GetPort() const { return mCommandProcessor.port(); }

private:
    InputMapper* mInputMapper = nullptr;
    std::function<void(int)> mOrientationHandler;
    CommandProcessor mCommandProcessor;  // last: its thread ends before the rest goes
};
