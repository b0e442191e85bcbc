/*
 * Passes the arguments to orvelHomeMain and exits with its result.
 */
#include "runtime/home_main.h"

int main(int argc, char** argv) { return orvelHomeMain(argc, argv); }
