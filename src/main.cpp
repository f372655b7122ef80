/*
 * Passes the converted command line to runProgram, whose result becomes the exit status.
 */
#include "platform/system.h"
#include "startup.h"

int main(int argc, char** argv) { return movinara::runProgram(movinara::programArguments(argc, argv)); }
