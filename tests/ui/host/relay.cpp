// The relay the UI's pairing journeys go through: the relay client tests' model relay on
// 127.0.0.1 as a program of its own, shared by the host device's and the new device's test hosts.
//
//   ui_test_relay           prints "port N" once listening; ends when standard input closes
#include <cstdio>
#include <iostream>
#include <string>

#include "fixtures/test_relay.hpp"

int main() {
  vault_core::testing::TestRelay relay;
  std::printf("port %d\n", relay.port());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
