/*
 * Program entry: passes the arguments on and returns FrontendMain's result.
 */
#include "Frontend/Console/AppDelegate.h"

int main(int argc, char** argv) { return FrontendMain(argc, argv); }
