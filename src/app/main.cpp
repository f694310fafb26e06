/*
 * Hands control to run(), which ends the process with its status.
 */
#include "app/run.h"

int main() { velanto::app::run(); }
