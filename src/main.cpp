#include "startup.h"
#include "platform/system.h"

int main(int argc, char** argv) { return movinara::runProgram(movinara::programArguments(argc, argv)); }
