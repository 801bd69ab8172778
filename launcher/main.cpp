/*
 * Program entry point: all start-up work happens in launcher::run.
 */
#include "launcher/src/app/startup.h"

int main() { launcher::run(); }
