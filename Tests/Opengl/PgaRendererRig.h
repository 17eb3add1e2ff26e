#pragma once
// The renderer itself in a test program: its server (PgaServerInit), started once per process in a sandbox of its
// own (HOME and rendezvous root) that stays for the program's life, so that guest programs started by the tests
// find its socket. Without an X display the renderer is headless: its GL view is a pbuffer of the given size,
// which PgaCtlReadPixels reads back.

#include <string>

namespace PgaRendererRig {

// Starts the server with a GL view of width x height the first time; whether it listens.
bool Start(int width = 64, int height = 64);
// The sandbox's folder, for files the test and its guest programs exchange.
const std::string& Root();

}  // namespace PgaRendererRig
