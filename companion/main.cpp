// "Hotspot.exe": opens the temporary Wi-Fi network for Movinara Dora and holds it until its
// standard input ends. Ends with status 1 when the network was lost before that, 0 otherwise.

#include "protocol.h"

int main() {
  auto network = movinara::companion::systemNetwork();
  auto ending = movinara::companion::serve(*network, movinara::companion::readStandardInput,
                                           movinara::companion::writeStandardOutput);
  return ending == movinara::companion::Ending::networkLost ? 1 : 0;
}
