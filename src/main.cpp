/*
 * Hands the command line to RunApp, whose result becomes the exit status.
 */
#include "service/app.h"

int main(int argc, char** argv) { return vorn::RunApp(argc, argv); }
