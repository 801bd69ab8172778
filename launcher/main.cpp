#include "launcher/src/startup.h"

int main() { launcher::run(); }
