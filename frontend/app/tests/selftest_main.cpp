// The self-test alone, for linking against a core that fails.
#include "self_test.h"

int main() { return selfTest(); }
