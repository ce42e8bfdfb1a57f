/*
 * Hands the command line to run_node_process and returns its exit status.
 */
#include "main/node_main.h"

int main(int argc, char** argv) { return kovra::daemon::run_node_process(argc, argv); }
