#include "startup.h"
#include "system.h"

int main(int argc, char** argv) { return movinara::runProgram(movinara::programArguments(argc, argv)); }
