/*
 * Hands the command line to driver_main; main yields 0 should that return.
 */
#include "driver/driver.h"

int main(int argc, char** argv) { driver_main(argc, argv); }
