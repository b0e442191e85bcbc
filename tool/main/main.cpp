/*
 * Passes the arguments to oenvToolMain and returns its exit status.
 */
#include "tool/oenv_tool.h"

int main(int argc, char** argv) { return oenvToolMain(argc, argv); }
