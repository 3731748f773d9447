// The program Orvix on the machine: the program's body with the production options.
#include "program/ProgramMain.h"

int main(int argc, char** argv) { return RunOrvixProgram(argc, argv); }
