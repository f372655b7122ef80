#include "startup.h"

int main() { return movinara::runProgram(); }
