// The wrapper's entry point: the client starts it in the task's slot.

#include "corvane.h"

int main(int argc, char** argv) { corvane_main(argc, argv); }
