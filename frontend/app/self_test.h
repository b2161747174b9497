// The program's self-test: the core's version through the C interface, answered before any
// application object exists.
#pragma once

// True when an argument after the program name is exactly "--selftest".
bool wantsSelfTest(int argc, char** argv);

// Prints the version payload as compact JSON (no line break) and returns 0, or prints
// "version failed: " and the error to standard error and returns 1.
int selfTest();
