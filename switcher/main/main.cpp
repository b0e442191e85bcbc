/*
 * Hands the command line to orvelSwitcherMain and returns its result as the exit status.
 */
#include "switcher/switcher_main.h"

int main(int argc, char** argv) { return orvelSwitcherMain(argc, argv); }
