/*
 * Hands over to run, which ends in _exit or execv and never returns here.
 */
#include "platform/linux/application/application.hpp"

int main(int argc, char** argv) {
  return vantor::linux_edition::run(argc, argv);
}
