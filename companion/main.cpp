// "Hotspot.exe": opens the temporary Wi-Fi network for Movinara Dora and holds it until its
// standard input ends.

#include "protocol.h"

int main() {
  auto network = movinara::companion::systemNetwork();
  movinara::companion::serve(*network, movinara::companion::readStandardInput,
                             movinara::companion::writeStandardOutput);
  return 0;
}
